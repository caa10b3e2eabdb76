// The correlation engine behind CMatrix::convolve, convolveWith and convolveSeparable: the row,
// column and plane passes over the vector kernels of the current path, the treatment of the
// borders, and the fused two-pass form. Internal: not installed.
//
//     correlate(input, kernel, out.data);                  // out is input.rows x input.cols
//     correlateSeparable(input, first, second, out.data);  // correlate by first, then by second
//
// Every element is the sum the plain loop forms: from +0.0, kernel row by kernel row, left to
// right, over the positions inside the input (zero padding, no mirroring, no renormalisation),
// bit for bit on every path and in every floating-point environment. With a `factor`, each
// finished sum is then multiplied by it, as a later pass over the result would do, but while the
// sum is still in a register.
// Preconditions: every matrix has storage; `dst` holds input.rows x input.cols doubles and is
// distinct from every matrix's block.
#ifndef LIBTESK_CORRELATION_H
#define LIBTESK_CORRELATION_H

#include <cstddef>

class CMatrix;

namespace tesk_detail __attribute__((visibility("hidden"))) {

// The correlation of `input` with `kernel`, anchored at ((kr - 1) / 2, (kc - 1) / 2). Scratch
// that cannot be had makes it slower, never wrong.
void correlate(const CMatrix& input, const CMatrix& kernel, double* dst,
               const double* factor = nullptr);

// Exactly correlate(input, first) followed by a correlation of that with `second`, formed a few
// rows at a time in a small ring; without room for the ring, element by element with no memory
// at all.
void correlateSeparable(const CMatrix& input, const CMatrix& first, const CMatrix& second,
                        double* dst, const double* factor = nullptr);

// The small buffers of the passes (row pointers, border copies, rings), kept from one call to the
// next by a caller that filters many bands of one picture, instead of being obtained and released
// by every call: each grows to the largest size asked of it and is freed with the object.
class CorrelationScratch
{
public:
    CorrelationScratch() = default;
    ~CorrelationScratch();
    CorrelationScratch(const CorrelationScratch&) = delete;
    CorrelationScratch& operator=(const CorrelationScratch&) = delete;

    // At least `bytes` for the use `slot`, its old contents gone; null when it cannot be had.
    void* get(int slot, size_t bytes);

private:
    void* blocks[5] = {};
    size_t sizes[5] = {};
};

// Rows [from, to) of correlate and correlateSeparable, the first of them at `dst` (which holds
// (to - from) x input.cols doubles): each element exactly as the whole correlation forms it, and
// only the input rows those output rows reach are read. The windows are clipped at the input's
// own first and last rows, so an input that is a band of a taller matrix gives that matrix's rows
// wherever the band reaches as far as the kernel does or to the matrix's edge. With `keep`, the
// passes' buffers come from it. A positive `inputStride` reads the input's rows that many doubles
// apart (at least input.cols) instead of input.cols: rows laid out so that a window of them does
// not crowd a few sets of the cache need no copy. Precondition: 0 <= from <= to <= input.rows.
void correlateRows(const CMatrix& input, const CMatrix& kernel, ptrdiff_t from, ptrdiff_t to,
                   double* dst, const double* factor = nullptr, CorrelationScratch* keep = nullptr,
                   ptrdiff_t inputStride = 0);
void correlateSeparableRows(const CMatrix& input, const CMatrix& first, const CMatrix& second,
                            ptrdiff_t from, ptrdiff_t to, double* dst,
                            const double* factor = nullptr, CorrelationScratch* keep = nullptr,
                            ptrdiff_t inputStride = 0);

// A row length of at least `minimum` doubles for rows read together in a window: 128 to 256
// bytes past a multiple of 4 KiB, so that successive rows start in different sets of the
// first-level cache.
ptrdiff_t spreadStride(ptrdiff_t minimum);
// The distance between input rows of n doubles at which a column pass of `kernelRows` rows reads
// them in place: n, or spreadStride(n) where rows n apart would crowd a few sets of the cache (the
// passes then copy each row to a spread ring first).
ptrdiff_t uncrowdedStride(ptrdiff_t n, ptrdiff_t kernelRows);

} // namespace tesk_detail

#endif
