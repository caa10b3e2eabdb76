// CSystem::computeHistogram a band of rows at a time: for each band the channel, the samples, the
// outputs and the keys are formed while the band is in the cache, and counted, so that no matrix
// of the picture's size is ever made. Internal: not installed, apart from the two test hooks at
// the end, which are exported for the library's own tests and belong to no public header.
//
//     bool served = false;
//     CTesk* histogram = stripHistogram(system, image, border, served);
//     if (!served) { /* the whole-matrix path, which gives what it always gave */ }
//
// The histogram is bit for bit the one of computeDescriptorOutputs counted by CTesk:
// - each band of output rows [r0, r1) is formed from sample rows widened by the derivative
//   kernels' reach and channel rows widened by each scale's Gaussian half-width; the bands'
//   matrices are clipped only where the picture ends, so every sum meets exactly the positions
//   it meets in the whole matrices;
// - one count table covers the whole interior (histogram_bands.h); the border is counted in the
//   picture's coordinates.
// Rows already formed for one band are kept for the next (a sample's last rows, the channel rows
// its Gaussian still reaches), so no row is smoothed twice.
//
// The strips serve a system and a picture only when they can keep every observable the same; for
// anything else `served` is false and nothing has been computed or written:
// - a descriptor that is not one of the six kinds' own classes, or a filter or filter key in the
//   filter cache that is not one of the library's own classes (their virtual calls would be
//   skipped), or a descriptor whose filter is not registered (the lookup's line on aout);
// - a filter whose kernels differ from the ones its key builds (changed after construction);
// - a descriptor without bins or joint bins beyond 2^31 - 1, a negative border, a picture type
//   other than IT_RGB and IT_GRAY or a picture without its block (the lines on aout must come in
//   their order, after the outputs they follow);
// - a Gaussian taller than kStripKernelRows rows (a band would be mostly halo);
// - band buffers that cannot be had (the whole path then reports what it cannot have).
#ifndef LIBTESK_HISTOGRAM_STRIPS_H
#define LIBTESK_HISTOGRAM_STRIPS_H

#include <QtGlobal>

class CImage;
class CSystem;
class CTesk;
class CTeskGrid;

namespace tesk_detail __attribute__((visibility("hidden"))) {

// The tallest Gaussian kernel the strips take: d <= 512, scales up to about 29,000.
constexpr int kStripKernelRows = 1025;

// The system's histogram of the picture by bands, with `served` true; or null with `served`
// false (see above). Served, the result is null only when memory is exhausted ("ERROR: Out of
// memory!"). The caller owns the returned histogram and deletes it. Called inside an open
// BlockReuse, whose kept blocks the band buffers use.
CTesk* stripHistogram(const CSystem& system, const CImage& image, int border, bool& served);

// CTeskGrid::compute by bands, as stripHistogram: the grid of the outputs' cells, each counted as
// CTeskGrid counts it; `served` false, with nothing computed or written, also for every refusal
// of the grid and for an empty interior. The caller owns the returned grid and deletes it.
CTeskGrid* stripGrid(const CSystem& system, const CImage& image, int border, int n, bool& served);

// Receives the interior's outputs band by band.
class BandVisitor
{
public:
    // firsts[i]: output i's first interior element in the band (descriptor order); `rows` rows
    // of the interior's width, `stride` doubles apart.
    virtual void visit(const double* const* firsts, qint64 rows, qint64 stride) = 0;

protected:
    ~BandVisitor() = default;
};

// Hands the system's outputs of the picture's interior to `visitor` band by band, top to bottom,
// and returns true; false, with nothing computed or written, where the strips cannot serve (as
// for stripHistogram) and for an empty interior. What `visitor` throws passes through.
bool visitBands(const CSystem& system, const CImage& image, int border, BandVisitor& visitor);

// Whether the strips serve this system for every picture they accept (the checks above that do
// not depend on the picture or the border).
bool stripsServe(const CSystem& system);
// Whether a Gaussian of this scale is short enough for the strips.
bool stripKernelFits(double scale);

} // namespace tesk_detail

namespace tesk_testing {

// Band height in rows (0: chosen from the picture's width) and the tallest Gaussian taken (0:
// kStripKernelRows), for the whole process; so that tests can force tiny bands and the fallback.
void setStripLimits(int bandRows, int kernelRows);
// The bands the last computeHistogram formed; 0 when it took the whole-matrix path.
int lastStripBands();

} // namespace tesk_testing

#endif
