#include "histogram_strips.h"

#include "CDescriptor.h"
#include "CFilter.h"
#include "CImage.h"
#include "CMatrix.h"
#include "CSystem.h"
#include "CTesk.h"
#include "CTeskGrid.h"
#include "allocation.h"
#include "correlation.h"
#include "descriptor_kinds.h"
#include "histogram_bands.h"
#include "intensity_rows.h"
#include "matrix_blocks.h"

#include <QtGlobal>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

namespace {

// Bytes of one band's rows of one matrix the automatic band height aims at: with the channel,
// a sample and two outputs the band stays within a core's second-level cache.
constexpr qint64 kBandBytes = qint64(128) << 10;
constexpr int kMinBandRows = 8;
constexpr int kMaxBandRows = 512;

int forcedBandRows = 0;
int kernelRowLimit = tesk_detail::kStripKernelRows;
int bandsOfLastCall = 0;

} // namespace

namespace tesk_testing {

void setStripLimits(int bandRows, int kernelRows)
{
    forcedBandRows = std::max(0, bandRows);
    kernelRowLimit = kernelRows > 0 ? kernelRows : tesk_detail::kStripKernelRows;
}

int lastStripBands()
{
    return bandsOfLastCall;
}

} // namespace tesk_testing

namespace tesk_detail {
namespace {

// The kind of one of the six classes, judged by the object's own class (its public `type` may
// say anything); null for any other class, a subclass of the six included.
const DescriptorKind* ownKind(const CDescriptor& descriptor)
{
    const std::type_info& type = typeid(descriptor);
    if (type == typeid(CLDescriptor))
        return descriptorKindOf(DT_L);
    if (type == typeid(CLxDescriptor))
        return descriptorKindOf(DT_Lx);
    if (type == typeid(CLyDescriptor))
        return descriptorKindOf(DT_Ly);
    if (type == typeid(CLxxDescriptor))
        return descriptorKindOf(DT_Lxx);
    if (type == typeid(CLyyDescriptor))
        return descriptorKindOf(DT_Lyy);
    if (type == typeid(CLxyDescriptor))
        return descriptorKindOf(DT_Lxy);
    return nullptr;
}

// Whether every filter the cache holds, and its key, is of the library's own classes: the lookups
// then run no code but the library's.
bool ownFilters(const CFilterCache& cache)
{
    for (const CFilter* filter : cache.filters) {
        if (!filter)
            continue;
        const std::type_info& type = typeid(*filter);
        if (type != typeid(CGaussianFilter) && type != typeid(CCartesianFilter))
            return false;
        if (filter->info) {
            const std::type_info& key = typeid(*filter->info);
            if (key != typeid(CGaussianFilterInfo) && key != typeid(CCartesianFilterInfo))
                return false;
        }
    }
    return true;
}

// The filter the cache applies for the key: its first match, as CFilterCache::applyFilter finds it.
const CFilter* heldFilter(const CFilterCache& cache, const CFilterInfo& key)
{
    for (const CFilter* filter : cache.filters)
        if (filter && filter->info && *filter->info == key)
            return filter;
    return nullptr;
}

bool sameKernel(const CMatrix& a, const CMatrix& b)
{
    if (a.rows != b.rows || a.cols != b.cols || (a.data == nullptr) != (b.data == nullptr))
        return false;
    return !a.data || std::memcmp(a.data, b.data, sizeof(double) * size_t(a.rows) * size_t(a.cols)) == 0;
}

// Whether the Gaussian holds the kernels its scale builds: those built in the default
// floating-point environment (where systems are built) or in the caller's present one.
bool unchangedGaussian(const CGaussianFilter& held, double scale)
{
    const auto same = [&] {
        const CGaussianFilter fresh(scale);
        return fresh.verticalKernel.data && sameKernel(held.verticalKernel, fresh.verticalKernel)
               && sameKernel(held.horizontalKernel, fresh.horizontalKernel);
    };
    if (same())
        return true;
    std::fenv_t caller;
    if (std::fegetenv(&caller) != 0)
        return false;
    std::fesetenv(FE_DFL_ENV);
    const bool built = same();
    std::fesetenv(&caller);
    return built;
}

struct Sample
{
    double scale;
    const CGaussianFilter* filter;
    int halfWidth;   // rows the Gaussian reaches above and below
    int reach;       // rows the derivatives of this sample reach above and below: 0 or 1
};

struct Term
{
    const DescriptorKind* kind;
    int sample;
    double factor;
    const CCartesianFilter* filter;   // null for L
};

// What the strips need of a system, found without a picture; `usable` false when they cannot
// serve it.
struct Plan
{
    bool usable = false;
    std::vector<Sample> samples;
    std::vector<Term> terms;
    int halo = 0;   // the most channel rows any band needs above or below its own
};

Plan planFor(const CSystem& system)
{
    Plan plan;
    const QList<CDescriptor*>& descriptors = system.descriptorList.descriptors;
    if (descriptors.isEmpty() || !ownFilters(system.filterCache))
        return plan;
    try {
        qint64 jointBins = 1;
        for (const CDescriptor* descriptor : descriptors) {
            if (!descriptor || descriptor->bins < 1)
                return plan;
            jointBins *= descriptor->bins;
            if (jointBins > INT_MAX)
                return plan;
            const DescriptorKind* kind = ownKind(*descriptor);
            if (!kind)
                return plan;
            // The sample: one per exactly equal scale, as the scale-space cache holds them.
            int sample = 0;
            while (sample < int(plan.samples.size()) && !(plan.samples[size_t(sample)].scale == descriptor->scale))
                ++sample;
            if (sample == int(plan.samples.size())) {
                const CFilter* held = heldFilter(system.filterCache, CGaussianFilterInfo(descriptor->scale));
                const CGaussianFilter* gauss = dynamic_cast<const CGaussianFilter*>(held);
                if (!gauss || CGaussianFilter::gaussHalfWidth(descriptor->scale) < 0)
                    return plan;
                if (!unchangedGaussian(*gauss, descriptor->scale))
                    return plan;
                if (gauss->verticalKernel.rows > kernelRowLimit)
                    return plan;
                plan.samples.push_back(Sample{descriptor->scale, gauss, (gauss->verticalKernel.rows - 1) / 2, 0});
            }
            Term term{kind, sample, normalisationFactor(*kind, descriptor->scale), nullptr};
            if (kind->isDerivative()) {
                const CFilter* held = heldFilter(system.filterCache, CCartesianFilterInfo(kind->xOrder, kind->yOrder));
                const CCartesianFilter* cartesian = dynamic_cast<const CCartesianFilter*>(held);
                if (!cartesian)
                    return plan;
                const CCartesianFilter fresh(kind->xOrder, kind->yOrder);
                if (!sameKernel(cartesian->xKernel, fresh.xKernel) || !sameKernel(cartesian->yKernel, fresh.yKernel))
                    return plan;
                term.filter = cartesian;
                if (kind->yOrder > 0)
                    plan.samples[size_t(sample)].reach = 1;
            }
            plan.terms.push_back(term);
        }
    } catch (const std::bad_alloc&) {
        return plan;   // the whole path reports what it cannot have
    }
    for (const Sample& sample : plan.samples)
        plan.halo = std::max(plan.halo, sample.halfWidth + sample.reach);
    plan.usable = true;
    return plan;
}

// A matrix over rows held elsewhere, for the correlation's entry points; it never releases them.
class RowsView
{
public:
    RowsView(double* data, qint64 rows, qint64 cols)
    {
        matrix.data = data;
        matrix.rows = int(rows);
        matrix.cols = int(cols);
    }
    ~RowsView()
    {
        matrix.data = nullptr;
        matrix.rows = 0;
        matrix.cols = 0;
    }
    RowsView(const RowsView&) = delete;
    RowsView& operator=(const RowsView&) = delete;

    CMatrix matrix;
};

// Consecutive rows of a matrix of the picture's size, [lo, hi) of it held one after another,
// `stride` doubles apart, in a block of `capacity` rows. Bands move down the picture: the rows a
// band shares with the next are kept, and moved to the top of the block only when the next band
// would pass its end.
class RowBand
{
public:
    double* block = nullptr;
    qint64 capacity = 0;
    qint64 cols = 0;
    qint64 stride = 0;
    qint64 base = 0;   // the row at the top of the block
    qint64 lo = 0;
    qint64 hi = 0;

    double* row(qint64 r) const { return block + (r - base) * stride; }

    // Holds rows [from, to), keeping those held already; the rows from the result on are the
    // caller's to form. Precondition: to - from <= capacity. Bands only move down; a band that
    // started above the rows held would have them all formed again.
    qint64 hold(qint64 from, qint64 to)
    {
        if (from < lo || from >= hi) {
            base = from;
            hi = from;
        } else if (to <= hi) {
            lo = from;
            return hi;
        } else if (to - base > capacity) {
            std::memmove(block, row(from), sizeof(double) * size_t((hi - from) * stride));
            base = from;
        }
        lo = from;
        const qint64 first = hi;
        hi = to;
        return first;
    }
};

// The bands of one picture, formed one at a time as the counting asks for them.
class Strips : public OutputBands
{
public:
    Strips(const Plan& plan, const CImage& image, int border, int bandRows)
        : plan(plan), intensity(image), height(image.height), width(image.width), border(border),
          bandRows(bandRows), next(border)
    {
    }
    ~Strips()
    {
        for (const Block& block : blocks)
            releaseBlock(block.data, block.count);
    }
    Strips(const Strips&) = delete;
    Strips& operator=(const Strips&) = delete;

    // Obtains every buffer; false when one cannot be had.
    bool prepare()
    {
        try {
            samples.resize(plan.samples.size());
            firstFresh.resize(plan.samples.size());
            outputs.assign(plan.terms.size(), nullptr);
            blocks.reserve(plan.samples.size() + plan.terms.size() + 1);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // The channel rows one band needs, and room for a few bands more, so that the rows it
        // shares with the next are seldom moved.
        const qint64 window = std::min<qint64>(height, bandRows + 2 * qint64(plan.halo) + 2);
        // The channel's rows lie where the smoothing reads them in place.
        int tallest = 1;
        for (const Sample& sample : plan.samples)
            tallest = std::max(tallest, 2 * sample.halfWidth + 1);
        if (!take(channel, std::min<qint64>(height, window + 3 * qint64(bandRows)), uncrowdedStride(width, tallest)))
            return false;
        for (size_t s = 0; s < samples.size(); ++s)
            if (!take(samples[s], std::min<qint64>(height, bandRows + 2 * qint64(plan.samples[s].reach))))
                return false;
        for (size_t t = 0; t < plan.terms.size(); ++t) {
            if (!plan.terms[t].filter)
                continue;   // L is its sample
            RowBand rows;
            if (!take(rows, bandRows))
                return false;
            outputs[t] = rows.block;
        }
        return true;
    }

    int bands() const { return formed; }

    bool nextBand(const double** firsts, qint64& rows, qint64& stride) override
    {
        const qint64 end = height - qint64(border);
        if (next >= end)
            return false;
        const qint64 r0 = next;
        const qint64 r1 = std::min(end, r0 + bandRows);
        form(r0, r1);
        for (size_t t = 0; t < plan.terms.size(); ++t) {
            const double* first = plan.terms[t].filter ? outputs[t] : samples[size_t(plan.terms[t].sample)].row(r0);
            firsts[t] = first + border;
        }
        rows = r1 - r0;
        stride = width;
        next = r1;
        ++formed;
        return true;
    }

private:
    struct Block
    {
        double* data;
        size_t count;
    };

    const Plan& plan;
    const IntensityRows intensity;
    const qint64 height;
    const qint64 width;
    const int border;
    const qint64 bandRows;
    qint64 next;   // the first output row of the next band
    int formed = 0;
    RowBand channel;
    std::vector<RowBand> samples;
    std::vector<double*> outputs;   // per term: bandRows rows; null for L
    std::vector<Block> blocks;

    bool take(RowBand& rows, qint64 count, qint64 stride = 0)
    {
        if (stride < width)
            stride = width;
        const size_t doubles = size_t(count) * size_t(stride);
        double* data = obtainBlock(doubles);
        if (!data)
            return false;
        blocks.push_back(Block{data, doubles});   // reserved: cannot throw
        rows.block = data;
        rows.capacity = count;
        rows.cols = width;
        rows.stride = stride;
        return true;
    }

    // The outputs of rows [r0, r1), and every sample and channel row they need.
    void form(qint64 r0, qint64 r1)
    {
        // The sample rows each scale still has to smooth, and the channel rows that takes.
        qint64 channelFrom = height, channelTo = 0;
        std::vector<qint64>& fresh = firstFresh;
        for (size_t s = 0; s < samples.size(); ++s) {
            const Sample& sample = plan.samples[s];
            const qint64 from = std::max<qint64>(0, r0 - sample.reach);
            const qint64 to = std::min(height, r1 + sample.reach);
            fresh[s] = samples[s].hold(from, to);
            if (fresh[s] < to) {
                channelFrom = std::min(channelFrom, std::max<qint64>(0, fresh[s] - sample.halfWidth));
                channelTo = std::max(channelTo, std::min(height, to + sample.halfWidth));
            }
        }
        if (channelFrom < channelTo) {
            const qint64 first = channel.hold(channelFrom, channelTo);
            if (first < channelTo && channel.stride == width)
                intensity.rows(first, channelTo - first, channel.row(first));
            else
                for (qint64 r = first; r < channelTo; ++r)
                    intensity.rows(r, 1, channel.row(r));
        }
        // Smoothing: the channel band is clipped only at the picture's edges, where the rows it
        // holds reach as far as each Gaussian does.
        for (size_t s = 0; s < samples.size(); ++s) {
            RowBand& rows = samples[s];
            if (fresh[s] >= rows.hi)
                continue;
            const RowsView in(channel.row(channel.lo), channel.hi - channel.lo, width);
            const CGaussianFilter& gauss = *plan.samples[s].filter;
            correlateSeparableRows(in.matrix, gauss.verticalKernel, gauss.horizontalKernel,
                                   fresh[s] - channel.lo, rows.hi - channel.lo, rows.row(fresh[s]), nullptr,
                                   &scratch, channel.stride);
        }
        // Derivatives, scaled as they are formed, as CCartesianFilter applies them.
        for (size_t t = 0; t < plan.terms.size(); ++t) {
            const Term& term = plan.terms[t];
            if (!term.filter)
                continue;
            const RowBand& rows = samples[size_t(term.sample)];
            const RowsView in(rows.row(rows.lo), rows.hi - rows.lo, width);
            const CMatrix& x = term.filter->xKernel;
            const CMatrix& y = term.filter->yKernel;
            const qint64 from = r0 - rows.lo, to = r1 - rows.lo;
            if (x.data && x.cols > 0) {
                if (y.data && y.rows > 0)
                    correlateSeparableRows(in.matrix, x, y, from, to, outputs[t], &term.factor, &scratch);
                else
                    correlateRows(in.matrix, x, from, to, outputs[t], &term.factor, &scratch);
            } else {
                correlateRows(in.matrix, y, from, to, outputs[t], &term.factor, &scratch);
            }
        }
    }

    std::vector<qint64> firstFresh;
    CorrelationScratch scratch;
};

int bandRowsFor(qint64 width)
{
    if (forcedBandRows > 0)
        return forcedBandRows;
    const qint64 rows = kBandBytes / (qint64(sizeof(double)) * std::max<qint64>(1, width));
    return int(std::clamp<qint64>(rows, kMinBandRows, kMaxBandRows));
}

// The plan for the picture, or an unusable one when the bands cannot serve it.
Plan planFor(const CSystem& system, const CImage& image, int border)
{
    bandsOfLastCall = 0;
    if ((image.type != IT_RGB && image.type != IT_GRAY) || !image.data || image.width <= 0 || image.height <= 0
        || border < 0)
        return Plan();
    return planFor(system);
}

} // namespace

CTeskGrid* stripGrid(const CSystem& system, const CImage& image, int border, int n, bool& served)
{
    served = false;
    const Plan plan = planFor(system, image, border);
    if (!plan.usable || n < 1)
        return nullptr;
    const QList<CDescriptor*>& descriptors = system.descriptorList.descriptors;
    const qint64 height = qint64(image.height) - 2 * qint64(border);
    const qint64 width = qint64(image.width) - 2 * qint64(border);
    qint64 jointBins = 1;
    for (const CDescriptor* descriptor : descriptors)
        jointBins *= descriptor->bins;
    // Every refusal of the grid, and an empty interior, are left to the whole path, in its words.
    if (height <= 0 || width <= 0 || n > height || n > width || jointBins > INT_MAX / n
        || jointBins * n > INT_MAX / n)
        return nullptr;
    Strips strips(plan, image, border, int(std::min<qint64>(height, bandRowsFor(image.width))));
    if (!strips.prepare())
        return nullptr;
    served = true;
    const CDescriptorList none;
    CTeskGrid* grid = new (std::nothrow) CTeskGrid(QList<CMatrix*>(), none, 0, n);
    if (!grid) {
        reportOutOfMemory();
        return nullptr;
    }
    try {
        // One row of cells is counted at a time, each cell into its own table, as CTesk counts the
        // cell's copy; the bands are cut where the rows of cells meet.
        const CTesk empty(QList<CMatrix*>(), none, 0);
        QList<CTesk> cells;
        cells.reserve(qsizetype(n) * n);
        std::vector<std::unique_ptr<KeyCounter>> counters;
        counters.resize(size_t(n));
        const size_t terms = size_t(descriptors.size());
        std::vector<const double*> firsts(terms), cellFirsts(terms);
        int cellRow = 0;
        qint64 top = border, bottom = border;   // rows of the row of cells being counted
        const auto startCellRow = [&] {
            top = border + cellRow * height / n;
            bottom = border + (cellRow + 1) * height / n;
            for (int j = 0; j < n; ++j) {
                const qint64 left = j * width / n, right = (j + 1) * width / n;
                counters[size_t(j)].reset(new KeyCounter(descriptors, bottom - top, right - left));
            }
        };
        startCellRow();
        qint64 row = border, rows = 0, stride = 0;
        while (strips.nextBand(firsts.data(), rows, stride)) {
            for (qint64 from = row; from < row + rows;) {
                const qint64 to = std::min(row + rows, bottom);
                for (int j = 0; j < n; ++j) {
                    const qint64 left = j * width / n;
                    for (size_t t = 0; t < terms; ++t)
                        cellFirsts[t] = firsts[t] + (from - row) * stride + left;
                    counters[size_t(j)]->addRows(cellFirsts.data(), to - from, stride);
                }
                from = to;
                if (to == bottom) {
                    for (int j = 0; j < n; ++j) {
                        CTesk cell = empty;
                        counters[size_t(j)]->finish(cell);
                        cells.append(std::move(cell));
                    }
                    if (++cellRow < n)
                        startCellRow();
                }
            }
            row += rows;
        }
        bandsOfLastCall = strips.bands();
        grid->cells = std::move(cells);
        grid->size = n;
        grid->cellKeys = jointBins;
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
    }
    return grid;
}

bool visitBands(const CSystem& system, const CImage& image, int border, BandVisitor& visitor)
{
    const Plan plan = planFor(system, image, border);
    if (!plan.usable)
        return false;
    const qint64 height = qint64(image.height) - 2 * qint64(border);
    const qint64 width = qint64(image.width) - 2 * qint64(border);
    if (height <= 0 || width <= 0)
        return false;
    Strips strips(plan, image, border, int(std::min<qint64>(height, bandRowsFor(image.width))));
    if (!strips.prepare())
        return false;
    std::vector<const double*> firsts(plan.terms.size());
    qint64 rows = 0, stride = 0;
    while (strips.nextBand(firsts.data(), rows, stride))
        visitor.visit(firsts.data(), rows, stride);
    bandsOfLastCall = strips.bands();
    return true;
}

bool stripKernelFits(double scale)
{
    const int d = CGaussianFilter::gaussHalfWidth(scale);
    return d >= 0 && 2 * qint64(d) + 1 <= kernelRowLimit;
}

bool stripsServe(const CSystem& system)
{
    return planFor(system).usable;
}

CTesk* stripHistogram(const CSystem& system, const CImage& image, int border, bool& served)
{
    served = false;
    const Plan plan = planFor(system, image, border);
    if (!plan.usable)
        return nullptr;

    const qint64 height = qint64(image.height) - 2 * qint64(border);
    const qint64 width = qint64(image.width) - 2 * qint64(border);
    const CDescriptorList none;
    if (height <= 0 || width <= 0) {
        // Nothing to count, as CTesk finds for the whole outputs; nothing to compute either.
        served = true;
        CTesk* empty = new (std::nothrow) CTesk(QList<CMatrix*>(), none, 0);
        if (!empty)
            reportOutOfMemory();
        return empty;
    }
    Strips strips(plan, image, border, int(std::min<qint64>(height, bandRowsFor(image.width))));
    if (!strips.prepare())
        return nullptr;
    served = true;
    CTesk* histogram = new (std::nothrow) CTesk(QList<CMatrix*>(), none, 0);
    if (!histogram) {
        reportOutOfMemory();
        return nullptr;
    }
    countBands(*histogram, system.descriptorList.descriptors, height, width, strips);
    bandsOfLastCall = strips.bands();
    return histogram;
}

} // namespace tesk_detail
