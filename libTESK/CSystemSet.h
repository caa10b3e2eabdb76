// Several joint histograms of one picture side by side, as one descriptor: a set such as
// "Lx(1,8)+Ly(1,8); Lxx(1,6)+Lyy(1,6)+Lxy(1,6)" (CSpecification::parseSet), where a single joint
// histogram of all five terms would have bins beyond counting.
//
//     const CSpecification specification = CSpecification::parseSet("Lx(1,8)+Ly(1,8);Lxx(1,6)+Lyy(1,6)+Lxy(1,6)");
//     CSystemSet* set = CSystemSet::create(specification, 7, true);   // null after an ERROR line
//     CTesk* features = set->computeHistogram(image, 0);   // the caller deletes it
//     CSvmNode* nodes = features->getLibSvmVector();        // released with free()
//     delete features;
//     delete set;                                           // the caller deletes it
//
// What is shared. The picture is read once: one intensity channel, one smoothed sample for each
// distinct scale, and one output for each distinct kind at each scale, however many histograms
// use it (the two histograms above need one sample and five outputs); the filters are built once,
// when the set is. Each histogram then quantises the outputs it names with its own terms' bins and
// ranges, so Lx(1,8) in one histogram and Lx(1,4) in another read the same output.
//
// Layout per histogram (CHistogramLayout): grid 0 counts the whole interior as one histogram, as
// CSystem::computeHistogram does; grid N >= 1 cuts the interior into N x N cells as CTeskGrid
// does. The border is one for the whole set, counted in the picture's coordinates as ever.
// `normalize` divides each cell's bins (the whole interior's, for grid 0) by that cell's own
// pixel count, as CTeskGrid::concatenated and CTesk::normalize do; without it the bins are counts.
// There is no thinning, no weighting and no power: a caller that raises the values to a power (as
// the front ends do with theirs) does it to the result, after normalising.
//
// Keys: histogram-major, then cell, then the joint key. Histogram h spans cells_h * J_h keys
// from offset_h = the spans of the histograms before it, cells_h being 1 for grid 0 and N * N
// otherwise and J_h the product of its bin counts; bin `key` of its cell c is offset_h + c * J_h +
// key, exactly the key CTeskGrid::concatenated gives it within the histogram. So the result is,
// bit for bit, each histogram computed alone by a CSystem of its own terms (computeHistogram,
// normalised when asked; or CTeskGrid::compute, then its cells as concatenated() joins them, or
// their counts) with its keys moved up by offset_h. Every key stays within 2^31 - 1: a set whose
// keys (the sum of the spans) would pass 2^31 - 1 is refused by create, before any picture.
// pixelCount of the result is the interior's pixel count (what each histogram counted), maxValue
// the largest count of any histogram's cell.
//
// Memory: the outputs are formed a band of rows at a time as CSystem::computeHistogram forms
// them, each band feeding every histogram's counts, so a picture takes a few dozen rows of each
// distinct output whatever its height, not matrices of its size. Each histogram's counts: the
// cells of a histogram of at most 2^18 cells times joint bins in one array of 32-bit counts (up
// to 2^22 counts for the whole set, 16 MiB); the others a table per cell of the row of cells
// being counted, as CTeskGrid counts them. Where the bands step aside (a
// Gaussian of more than 1025 taps, a picture of another type than IT_RGB and IT_GRAY or without
// its block) the set takes the whole-matrix path: the channel, the samples and the distinct
// outputs whole, each histogram counted from them by CTesk or CTeskGrid, with the same result;
// its peak then is that of all distinct outputs at once (CSpecification::bytesPerPixel).
//
// Refusals write one line beginning "ERROR: " on aout. create: a refused specification, a count
// of layouts other than the histograms', a negative grid, keys beyond 2^31 - 1 (null). Per
// picture, the first that applies, with an empty histogram (pixelCount 0, maxValue -1.0): a
// negative border ("ERROR: the border must not be negative. "); a grid with more cells across
// than the interior has pixels ("ERROR: the grid has more cells across than the interior has
// pixels. "); on the whole-matrix path, what the caches, CTesk and CTeskGrid write for the first
// histogram they refuse. A border that leaves no interior gives an empty histogram silently, as
// CSystem's does. Null only when memory is exhausted ("ERROR: Out of memory!").
//
// Each of create and computeHistogram has an overload taking a CStatus* last (may be null), which
// gets the code of the first line (CStatus.h): SC_BAD_SPECIFICATION for a refused specification,
// SC_BAD_ARGUMENT for a count of layouts other than the histograms', a negative grid, a negative
// border and a grid finer than the interior, SC_TOO_MANY_BINS for keys beyond 2^31 - 1, on the
// whole-matrix path the code of the line the caches, CTesk or CTeskGrid wrote, and
// SC_OUT_OF_MEMORY.
//
// The blocks released by computeHistogram are kept for the next call, as CSystem's are (CSystem.h).
// Not copyable: it owns its systems. Used from one thread at a time, as the whole library.
#ifndef LIBTESK_CSYSTEMSET_H
#define LIBTESK_CSYSTEMSET_H

#include "CSpecification.h"

#include <QList>
#include <QtGlobal>

#include <memory>
#include <vector>

class CImage;
class CStatus;
class CSystem;
class CTesk;

struct CHistogramLayout
{
    int grid = 0;            // 0: the interior as one histogram; N >= 1: N x N cells
    bool normalize = true;   // each cell's bins divided by its pixel count; otherwise counts
};

class CSystemSet
{
public:
    // The set of the specification's joint histograms (one or more), every histogram with the same
    // layout. The caller owns the returned set and deletes it; null after the line on aout when it
    // is refused (see above) or memory is exhausted.
    static CSystemSet* create(const CSpecification& specification, int grid, bool normalize);
    // As above, histogram h laid out by layouts[h].
    static CSystemSet* create(const CSpecification& specification, const QList<CHistogramLayout>& layouts);
    // The two above; `status` gets the refusal's code (see above).
    static CSystemSet* create(const CSpecification& specification, int grid, bool normalize, CStatus* status);
    static CSystemSet* create(const CSpecification& specification, const QList<CHistogramLayout>& layouts,
                              CStatus* status);

    ~CSystemSet();
    CSystemSet(const CSystemSet&) = delete;
    CSystemSet& operator=(const CSystemSet&) = delete;

    const CSpecification& specification() const;
    int histogramCount() const;
    // Precondition for the three below: 0 <= h < histogramCount().
    CHistogramLayout layout(int h) const;
    // J_h, the product of histogram h's bin counts: the keys one of its cells spans.
    qint64 cellKeys(int h) const;
    // offset_h, its first key.
    qint64 keyOffset(int h) const;
    // The keys of the whole set: every key of a result lies in 0 .. keyCount() - 1.
    qint64 keyCount() const;
    // The outputs one picture needs: one per distinct kind and scale over all histograms.
    int outputCount() const;

    // The set's histogram of the picture, counting pixels at least `border` from each edge (see
    // above for the keys, the values and the refusals). The image is only read. The caller owns
    // the returned histogram and deletes it.
    CTesk* computeHistogram(const CImage& image, int border) const;
    // The same; `status` gets the refusal's code (see above).
    CTesk* computeHistogram(const CImage& image, int border, CStatus* status) const;

    // One histogram of the set, defined and used only inside the library.
    struct Part;

private:

    explicit CSystemSet(const CSpecification& specification);

    CSpecification spec;
    std::unique_ptr<CSystem> outputs;        // one descriptor per distinct kind and scale
    std::vector<std::unique_ptr<Part>> parts;   // per histogram
    qint64 keys = 0;

    CTesk* wholeMatrixHistogram(const CImage& image, int border) const;
};

#endif
