// Filtering whose every output element is multiplied by a factor once its sum is finished, in
// the same pass rather than in a pass of its own over the whole output: the scale normalisation
// of the derivative descriptors. Internal: not installed.
//
//     const double t = 4.0;
//     CMatrix* lxx = applyCartesianScaled(filter, sample, nullptr, &t);   // filter.apply, then *= t
//
// Each function gives exactly the bits of its unscaled form followed by `*result *= *factor`
// on a non-null result (nothing more with a null `factor`), and the same results otherwise.
#ifndef LIBTESK_SCALED_FILTERING_H
#define LIBTESK_SCALED_FILTERING_H

class CCartesianFilter;
class CMatrix;

namespace tesk_detail __attribute__((visibility("hidden"))) {

// CMatrix::convolve, scaled. Defined with CMatrix. The caller owns the returned matrix and
// deletes it.
CMatrix* convolveScaled(const CMatrix& input, const CMatrix& kernel, CMatrix* out,
                        const double* factor);
// CMatrix::convolveSeparable, scaled. Defined with CMatrix. The caller owns the returned matrix
// and deletes it.
CMatrix* convolveSeparableScaled(const CMatrix& input, const CMatrix& first,
                                 const CMatrix& second, CMatrix* out, const double* factor);
// CCartesianFilter::apply, scaled. Defined with CFilter. The caller owns the returned matrix and
// deletes it.
CMatrix* applyCartesianScaled(const CCartesianFilter& filter, const CMatrix& input, CMatrix* out,
                              const double* factor);

} // namespace tesk_detail

#endif
