// Quantisation ranges fitted to the data: each term's range becomes the Q and 1 - Q quantiles of
// its outputs over the interiors of a set of pictures, so that the bins are spent where the
// values are instead of over the kinds' fixed ranges, which most pictures fill only in the middle.
//
//     CRangeFit fit(CSpecification::parse("Lxx(2,6)+Lyy(2,6)"), 6);   // Q = 0.005
//     for (const CImage& picture : pictures)
//         fit.addImage(picture);
//     CSpecification fitted = fit.fitted();   // Lxx(2,6,-9.25,8.5)+Lyy(2,6,-10.5,9.75), say
//     CSystem* system = fitted.createSystem();
//
// Values: every interior pixel's output of every term, computed by the system of the
// specification (CSystem::computeDescriptorOutputs; ranges play no part in them). A term's
// quantiles are exact, over all its values, while the pictures added hold at most exactLimit
// interior pixels (2^22: 32 MiB of doubles per term). Beyond that the fit keeps a uniform sample
// of sampleSize pixels (2^20) drawn by reservoir sampling from a 64-bit Mersenne Twister seeded
// with `seed`, the same pixels for every term, so a fit of the same pictures in the same order
// is the same on every run. Pixel i (counted from 0 in the order added) beyond the first
// sampleSize replaces slot floor(d (i + 1) / 2^64) when that is below sampleSize, d being the
// generator's draw number i - sampleSize: which pixels the sample ends with follows from the
// count of pixels and the seed alone, and a caller that gathers their values can fit them exactly
// to the same ranges. Memory stays within exactLimit values per term, plus one picture's
// outputs, and the time in proportion to the pixels added (the values' storage grows by doubling).
//
// Quantile of n sorted values x at level p: linear between neighbours, h = (n - 1) p,
// x[floor h] + (h - floor h) (x[floor h + 1] - x[floor h]) (NumPy's default). Values that are not
// finite are left out. When both quantiles coincide (a term constant over the pictures) the
// range is that value widened by max(1, |value| 1e-9) either side, since a range needs LO < HI.
//
// Failures write one line starting "ERROR: " on aout: a specification that is not valid, a
// quantile outside 0 <= Q < 0.5 (both at construction, after which nothing is added), an image
// whose border leaves no interior, outputs that do not match the terms, a fit without any
// finite value, exhausted memory. Not copyable: it owns its system.
#ifndef LIBTESK_CRANGEFIT_H
#define LIBTESK_CRANGEFIT_H

#include "CSpecification.h"

#include <QList>
#include <QPair>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

class CImage;
class CMatrix;
class CStatus;
class CSystem;

class CRangeFit
{
public:
    static constexpr qint64 exactLimit = qint64(1) << 22;
    static constexpr qint64 sampleSize = qint64(1) << 20;
    static constexpr double defaultQuantile = 0.005;

    // `border` pixels in from each edge are left out, as when histograms are counted. `exact` and
    // `sample` replace exactLimit and sampleSize (for tests; sample <= exact). Precondition:
    // 1 <= sample <= exact.
    explicit CRangeFit(const CSpecification& specification, int border, double quantile = defaultQuantile,
                       std::uint64_t seed = 1, qint64 exact = exactLimit, qint64 sample = sampleSize);
    // The same fit; `status` (may be null) gets the refusal (CStatus.h): SC_BAD_SPECIFICATION for
    // an invalid specification, SC_BAD_ARGUMENT for the quantile, SC_OUT_OF_MEMORY. Every
    // parameter is spelt out, so that no call of the constructor above can mean this one.
    CRangeFit(const CSpecification& specification, int border, double quantile, std::uint64_t seed, qint64 exact,
              qint64 sample, CStatus* status);
    ~CRangeFit();
    CRangeFit(const CRangeFit&) = delete;
    CRangeFit& operator=(const CRangeFit&) = delete;

    // Adds the interior values of the image's outputs, formed a band of rows at a time as
    // CSystem::computeHistogram forms a histogram (the whole-matrix path where the bands step
    // aside), in the order addOutputs takes them, so that the fit is the same. The blocks it
    // releases are kept for the next call (CSystem.h). False after the line on aout.
    bool addImage(const CImage& image);
    // The same; `status` (may be null) gets the first refusal of the call (CStatus.h): SC_BAD_STATE
    // for a fit refused when it was made, addOutputs' codes, CSystem::computeHistogram's
    // (SC_UNSUPPORTED_TYPE for a picture of another type), SC_OUT_OF_MEMORY.
    bool addImage(const CImage& image, CStatus* status);
    // Adds the interior values of outputs computed by the caller, one per term in term order
    // (the matrices stay the caller's). False after the line on aout. Precondition: each
    // matrix's block holds its rows * cols elements.
    bool addOutputs(const QList<CMatrix*>& outputs);
    // The same; `status` (may be null) gets SC_BAD_STATE for a fit refused when it was made,
    // SC_MISMATCHED_OUTPUTS for outputs that are not one per term, missing or of different sizes,
    // SC_NO_INTERIOR for a border that leaves no pixel, SC_OUT_OF_MEMORY (CStatus.h).
    bool addOutputs(const QList<CMatrix*>& outputs, CStatus* status);

    // The interior pixels added so far.
    qint64 pixelCount() const;
    // Whether the values are a sample (more than the exact limit were added).
    bool isSampled() const;

    // Each term's (Q quantile, 1 - Q quantile), in term order; empty after the line on aout when
    // nothing can be fitted.
    QList<QPair<double, double>> ranges() const;
    // The same; `status` (may be null) gets SC_BAD_STATE for a fit refused when it was made,
    // SC_NO_FINITE_VALUE for a term without a finite value (nothing added counts), SC_OUT_OF_MEMORY
    // (CStatus.h).
    QList<QPair<double, double>> ranges(CStatus* status) const;
    // The specification with these ranges (CSpecification::withRanges); invalid when nothing can
    // be fitted, after the line on aout.
    CSpecification fitted() const;
    // The same; `status` (may be null) gets the refusals of ranges() (CStatus.h).
    CSpecification fitted(CStatus* status) const;

private:
    CSpecification specification;
    int border;
    double quantile;
    qint64 exact;
    qint64 sample;
    bool usable = false;   // the specification and the quantile were accepted
    std::unique_ptr<CSystem> system;
    std::vector<std::vector<double>> values;   // per term; the sample once sampled
    qint64 seen = 0;
    bool sampled = false;
    std::mt19937_64 random;

    // Adds `rows` rows of `width` interior pixels: term t's first value at firsts[t], the next row
    // `stride` doubles further on. May throw std::bad_alloc.
    void addRows(const double* const* firsts, qint64 rows, qint64 stride, qint64 width);
    // Reservoir slot for the pixel numbered `index` from 0, or -1 when it is not kept.
    qint64 slotFor(qint64 index);
    void startSampling();
};

#endif
