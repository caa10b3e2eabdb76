#include "CSystemSet.h"

#include "CDescriptorList.h"
#include "CImage.h"
#include "CMatrix.h"
#include "CSystem.h"
#include "CTesk.h"
#include "CTeskGrid.h"
#include "allocation.h"
#include "global.h"
#include "histogram_bands.h"
#include "histogram_keys.h"
#include "histogram_strips.h"
#include "matrix_blocks.h"
#include "status_scope.h"
#include "vector_lanes.h"

#include <QLocale>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>

// One histogram of the set: its own terms' quantisation (descriptors that never register a filter
// nor compute an output) and, for each term, the shared output it reads.
struct CSystemSet::Part
{
    CDescriptorList quantisers;
    std::vector<int> outputOf;
    CHistogramLayout layout;
    qint64 cellKeys = 1;
    qint64 offset = 0;

    qint64 cells() const { return layout.grid == 0 ? 1 : qint64(layout.grid) * layout.grid; }
};

namespace {

// A scale written so that CSystem(QString) reads back the same double: the shortest such text,
// without "+", at which the system's string is split.
QString scaleText(double value)
{
    if (value == 0.0)
        return std::signbit(value) ? QStringLiteral("-0") : QStringLiteral("0");
    return QString::number(value, 'g', QLocale::FloatingPointShortest).remove(QLatin1Char('+'));
}

// A histogram with no bins, pixelCount 0 and maxValue -1.0: CTesk's silent case of two empty lists.
CTesk* emptyHistogram()
{
    const CDescriptorList none;
    CTesk* histogram = new (std::nothrow) CTesk(QList<CMatrix*>(), none, 0);
    if (!histogram)
        tesk_detail::reportOutOfMemory();
    return histogram;
}

// Subtracted from the bin count so that a value just below `max` stays in the last bin, as CTesk
// quantises.
constexpr double kEpsilon = 2.220446049250313e-16;   // 2^-52

// Up to this many counters (cells times joint bins) a histogram's cells are counted in one array
// indexed by cell and key, 1 MiB at most: small cells of small joint histograms, the common case,
// then cost neither a table per cell nor a pass over each cell's table. Beyond it each cell is
// counted by its own KeyCounter, as CTeskGrid counts it.
constexpr qint64 kDenseCells = qint64(1) << 18;
// And so many for all the histograms of a set together (16 MiB), whatever their number.
constexpr qint64 kDenseTotal = qint64(1) << 22;

// The joint histogram of the set, built in key order: each histogram's cells in turn.
class Joined
{
public:
    // Appends cell c of histogram `part`: its bins, counted over `pixels` pixels.
    void addCell(const CSystemSet::Part& part, qint64 c, const QMap<int, double>& bins, double pixels,
                 double maxValue)
    {
        const qint64 offset = part.offset + c * part.cellKeys;
        for (auto it = bins.cbegin(); it != bins.cend(); ++it)
            histogram.insert(histogram.cend(), int(offset + it.key()),
                             part.layout.normalize ? it.value() / pixels : it.value());
        largest = std::max(largest, maxValue);
    }

    // Appends the counts[key] of cell c, `pixels` pixels, that are not 0.
    void addCounts(const CSystemSet::Part& part, qint64 c, const std::uint32_t* counts, double pixels)
    {
        const qint64 offset = part.offset + c * part.cellKeys;
        std::uint32_t most = 0;
        for (qint64 key = 0; key < part.cellKeys; ++key) {
            const std::uint32_t count = counts[key];
            if (!count)
                continue;
            // As CTesk holds a count, and as CTeskGrid::concatenated divides it.
            const double value = double(count);
            histogram.insert(histogram.cend(), int(offset + key), part.layout.normalize ? value / pixels : value);
            most = std::max(most, count);
        }
        if (most)
            largest = std::max(largest, double(most));
    }

    // The result, `pixels` the interior's pixel count; null when memory is exhausted (reported).
    CTesk* take(double pixels)
    {
        CTesk* result = emptyHistogram();
        if (!result)
            return nullptr;
        result->histogram.swap(histogram);
        result->pixelCount = pixels;
        result->maxValue = largest;
        return result;
    }

private:
    QMap<int, double> histogram;
    double largest = -1.0;
};

// Every histogram's cells, counted (histogram h's in cells[h], row-major), joined in key order.
// Null when memory is exhausted (reported).
CTesk* joined(const std::vector<std::unique_ptr<CSystemSet::Part>>& parts, const std::vector<QList<CTesk>>& cells)
{
    try {
        Joined result;
        for (size_t h = 0; h < parts.size(); ++h)
            for (qsizetype c = 0; c < cells[h].size(); ++c)
                result.addCell(*parts[h], c, cells[h][c].histogram, cells[h][c].pixelCount, cells[h][c].maxValue);
        double pixels = 0.0;
        for (const CTesk& cell : cells[0])
            pixels += cell.pixelCount;
        return result.take(pixels);
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return nullptr;
    }
}

// Counts the bands of the shared outputs into every histogram's cells, as CTeskGrid::compute
// counts them by bands: the same cuts, the same quantisation, the same counts. Each step may throw
// std::bad_alloc.
class SetCounter : public tesk_detail::BandVisitor
{
public:
    SetCounter(const std::vector<std::unique_ptr<CSystemSet::Part>>& parts, qint64 height, qint64 width, int border)
        : parts(parts), height(height), width(width), border(border), row(border), states(parts.size())
    {
        qint64 denseTotal = 0;
        for (size_t h = 0; h < parts.size(); ++h) {
            const CSystemSet::Part& part = *parts[h];
            State& state = states[h];
            const int n = std::max(1, part.layout.grid);
            state.firsts.resize(part.outputOf.size());
            const qint64 counters = part.cells() * part.cellKeys;
            state.dense = counters <= kDenseCells && denseTotal + counters <= kDenseTotal;
            if (state.dense) {
                denseTotal += counters;
                const QList<CDescriptor*>& descriptors = part.quantisers.descriptors;
                state.quantisers.resize(size_t(descriptors.size()));
                for (qsizetype i = 0; i < descriptors.size(); ++i) {
                    const CDescriptor& d = *descriptors[i];
                    tesk_detail::Quantiser& q = state.quantisers[size_t(i)];
                    q.min = d.min;
                    q.factor = (d.bins - kEpsilon) / (d.max - d.min);
                    q.top = d.bins - 1;
                    q.bins = d.bins;
                }
                state.counts.assign(size_t(counters), 0);
                if (keys.empty())
                    keys.resize(size_t(width));
                state.bottom = border + height / n;
            } else {
                state.cellFirsts.resize(part.outputOf.size());
                state.counters.resize(size_t(n));
                state.cells.reserve(qsizetype(part.cells()));
                startCellRow(h);
            }
        }
    }

    void visit(const double* const* firsts, qint64 rows, qint64 stride) override
    {
        for (size_t h = 0; h < parts.size(); ++h) {
            const CSystemSet::Part& part = *parts[h];
            State& state = states[h];
            for (size_t t = 0; t < part.outputOf.size(); ++t)
                state.firsts[t] = firsts[part.outputOf[t]];
            if (state.dense)
                countDense(part, state, rows, stride);
            else
                countCells(h, rows, stride);
        }
        row += rows;
    }

    // The joint histogram of the set, once every band has been visited; null when memory is
    // exhausted (reported).
    CTesk* result()
    {
        try {
            Joined joined;
            for (size_t h = 0; h < parts.size(); ++h) {
                const CSystemSet::Part& part = *parts[h];
                const State& state = states[h];
                if (!state.dense) {
                    for (qsizetype c = 0; c < state.cells.size(); ++c)
                        joined.addCell(part, c, state.cells[c].histogram, state.cells[c].pixelCount,
                                       state.cells[c].maxValue);
                    continue;
                }
                const int n = std::max(1, part.layout.grid);
                for (int i = 0; i < n; ++i) {
                    const qint64 rowsOfCell = (i + 1) * height / n - i * height / n;
                    for (int j = 0; j < n; ++j) {
                        const qint64 c = qint64(i) * n + j;
                        const qint64 columns = (j + 1) * width / n - j * width / n;
                        joined.addCounts(part, c, state.counts.data() + c * part.cellKeys,
                                         double(rowsOfCell * columns));
                    }
                }
            }
            return joined.take(double(height * width));
        } catch (const std::bad_alloc&) {
            tesk_detail::reportOutOfMemory();
            return nullptr;
        }
    }

private:
    struct State
    {
        bool dense = false;
        std::vector<const double*> firsts;   // per term: its output's first value in the band
        int cellRow = 0;
        qint64 top = 0;
        qint64 bottom = 0;   // the rows of the row of cells being counted, in the picture's coordinates
        // Dense: every cell's counts, cell after cell, and what a row's keys need.
        std::vector<tesk_detail::Quantiser> quantisers;
        std::vector<std::uint32_t> counts;
        // Otherwise: one KeyCounter per column of cells, and the cells counted, row-major.
        std::vector<const double*> cellFirsts;
        std::vector<std::unique_ptr<tesk_detail::KeyCounter>> counters;
        QList<CTesk> cells;
    };

    const std::vector<std::unique_ptr<CSystemSet::Part>>& parts;
    const qint64 height;
    const qint64 width;
    const qint64 border;
    qint64 row;   // the picture's row at the top of the next band
    std::vector<State> states;
    std::vector<int> keys;   // one row's keys, for each dense histogram in turn

    static CTesk empty()
    {
        const CDescriptorList none;
        return CTesk(QList<CMatrix*>(), none, 0);
    }

    void countDense(const CSystemSet::Part& part, State& state, qint64 rows, qint64 stride)
    {
        const int n = std::max(1, part.layout.grid);
        const int terms = int(state.quantisers.size());
        for (int t = 0; t < terms; ++t)
            state.quantisers[size_t(t)].data = state.firsts[size_t(t)];
        const auto rowKeys = tesk_detail::vectorKernels().rowKeys;
        int* const k = keys.data();
        for (qint64 r = 0; r < rows; ++r) {
            while (row + r >= state.bottom) {
                ++state.cellRow;
                state.bottom = border + (state.cellRow + 1) * height / n;
            }
            rowKeys(state.quantisers.data(), terms, r * stride, int(width), k);
            std::uint32_t* counts = state.counts.data() + qint64(state.cellRow) * n * part.cellKeys;
            for (int j = 0; j < n; ++j, counts += part.cellKeys)
                for (qint64 c = j * width / n, end = (j + 1) * width / n; c < end; ++c)
                    ++counts[k[c]];
        }
    }

    void countCells(size_t h, qint64 rows, qint64 stride)
    {
        const CSystemSet::Part& part = *parts[h];
        State& state = states[h];
        const int n = std::max(1, part.layout.grid);
        std::vector<const double*>& cellFirsts = state.cellFirsts;
        for (qint64 from = row; from < row + rows;) {
            const qint64 to = std::min(row + rows, state.bottom);
            for (int j = 0; j < n; ++j) {
                const qint64 left = j * width / n;
                for (size_t t = 0; t < cellFirsts.size(); ++t)
                    cellFirsts[t] = state.firsts[t] + (from - row) * stride + left;
                state.counters[size_t(j)]->addRows(cellFirsts.data(), to - from, stride);
            }
            from = to;
            if (to == state.bottom) {
                for (int j = 0; j < n; ++j) {
                    CTesk cell = empty();
                    state.counters[size_t(j)]->finish(cell);
                    state.cells.append(std::move(cell));
                }
                if (++state.cellRow < n)
                    startCellRow(h);
            }
        }
    }

    // The cuts of CTeskGrid: rows border + floor(i H / N), columns floor(j W / N) of the interior.
    void startCellRow(size_t h)
    {
        const CSystemSet::Part& part = *parts[h];
        State& state = states[h];
        const int n = std::max(1, part.layout.grid);
        state.top = border + state.cellRow * height / n;
        state.bottom = border + (state.cellRow + 1) * height / n;
        for (int j = 0; j < n; ++j) {
            const qint64 left = j * width / n, right = (j + 1) * width / n;
            state.counters[size_t(j)].reset(
                new tesk_detail::KeyCounter(part.quantisers.descriptors, state.bottom - state.top, right - left));
        }
    }
};

} // namespace

CSystemSet::CSystemSet(const CSpecification& specification) : spec(specification)
{
}

CSystemSet::~CSystemSet() = default;

CSystemSet* CSystemSet::create(const CSpecification& specification, int grid, bool normalize)
{
    try {
        const CHistogramLayout layout{grid, normalize};
        return create(specification, QList<CHistogramLayout>(std::max(1, specification.histogramCount()), layout));
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return nullptr;
    }
}

CSystemSet* CSystemSet::create(const CSpecification& specification, int grid, bool normalize, CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    return create(specification, grid, normalize);
}

CSystemSet* CSystemSet::create(const CSpecification& specification, const QList<CHistogramLayout>& layouts,
                               CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    return create(specification, layouts);
}

CSystemSet* CSystemSet::create(const CSpecification& specification, const QList<CHistogramLayout>& layouts)
{
    if (!specification.isValid()) {
        tesk_detail::Refusal(SC_BAD_SPECIFICATION)
            << "ERROR: a set of histograms cannot be made of a refused specification: " << specification.error()
            << Qt::endl;
        return nullptr;
    }
    const int count = specification.histogramCount();
    if (layouts.size() != count) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT)
            << "ERROR: " << layouts.size() << " layouts for the " << count << " joint histograms of '"
            << specification.canonicalText() << "'" << Qt::endl;
        return nullptr;
    }
    // Keys first: nothing is built for a set that could not hold them.
    double span = 0.0;   // exact while it stays below 2^53, which is all the comparison needs
    for (int h = 0; h < count; ++h) {
        if (layouts[h].grid < 0) {
            tesk_detail::Refusal(SC_BAD_ARGUMENT)
                << "ERROR: the grid of joint histogram " << h + 1 << " must not be negative, not "
                << layouts[h].grid << Qt::endl;
            return nullptr;
        }
        const double cells = layouts[h].grid == 0 ? 1.0 : double(layouts[h].grid) * double(layouts[h].grid);
        span += cells * double(specification.histogram(h).jointBins());
    }
    if (span > double(INT_MAX)) {
        tesk_detail::Refusal(SC_TOO_MANY_BINS)
            << "ERROR: the set spans " << QString::number(span, 'g', 17)
            << " keys; a histogram key holds at most " << INT_MAX << Qt::endl;
        return nullptr;
    }

    CSystemSet* set = nullptr;
    try {
        std::unique_ptr<CSystemSet> made(new CSystemSet(specification));
        // The distinct kinds and scales, each once, with one bin: the system only computes outputs.
        QList<const CSpecificationTerm*> distinct;
        QString text;
        qint64 offset = 0;
        qsizetype first = 0;
        for (int h = 0; h < count; ++h) {
            std::unique_ptr<Part> part(new Part);
            const CSpecification one = specification.histogram(h);
            part->layout = layouts[h];
            part->cellKeys = one.jointBins();
            part->offset = offset;
            offset += part->cells() * part->cellKeys;
            for (const CSpecificationTerm& term : one.terms()) {
                qsizetype output = 0;
                while (output < distinct.size()
                       && !(distinct[output]->type == term.type && distinct[output]->scale == term.scale))
                    ++output;
                if (output == distinct.size()) {
                    distinct.append(&specification.terms()[first]);
                    if (!text.isEmpty())
                        text += QLatin1Char('+');
                    text += term.name + QLatin1Char('(') + scaleText(term.scale) + QStringLiteral(",1)");
                }
                part->outputOf.push_back(int(output));
                part->quantisers.addDescriptor(term.type, term.scale, term.bins);
                CDescriptor* quantiser = part->quantisers.descriptors.last();
                quantiser->min = term.min;
                quantiser->max = term.max;
                ++first;
            }
            made->parts.push_back(std::move(part));
        }
        made->keys = offset;
        // Within the kernels' bound: the set's distinct kernels are those parseSet bounded.
        made->outputs.reset(new CSystem(text));
        if (made->outputs->descriptorList.descriptors.size() != distinct.size())
            return nullptr;   // the system has written why
        set = made.release();
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return nullptr;
    }
    return set;
}

const CSpecification& CSystemSet::specification() const
{
    return spec;
}

int CSystemSet::histogramCount() const
{
    return int(parts.size());
}

CHistogramLayout CSystemSet::layout(int h) const
{
    return parts[size_t(h)]->layout;
}

qint64 CSystemSet::cellKeys(int h) const
{
    return parts[size_t(h)]->cellKeys;
}

qint64 CSystemSet::keyOffset(int h) const
{
    return parts[size_t(h)]->offset;
}

qint64 CSystemSet::keyCount() const
{
    return keys;
}

int CSystemSet::outputCount() const
{
    return int(outputs->descriptorList.descriptors.size());
}

CTesk* CSystemSet::computeHistogram(const CImage& image, int border, CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return computeHistogram(image, border);
}

CTesk* CSystemSet::computeHistogram(const CImage& image, int border) const
{
    // One call: the blocks the bands release are kept for the next picture.
    const tesk_detail::BlockReuse call;
    if (border < 0) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT) << "ERROR: the border must not be negative. " << Qt::endl;
        return emptyHistogram();
    }
    const bool readable = (image.type == IT_RGB || image.type == IT_GRAY) && image.data && image.width > 0
                          && image.height > 0;
    if (!readable)
        return wholeMatrixHistogram(image, border);   // with the lines the caches write
    const qint64 height = qint64(image.height) - 2 * qint64(border);
    const qint64 width = qint64(image.width) - 2 * qint64(border);
    if (height <= 0 || width <= 0)
        return emptyHistogram();
    for (const std::unique_ptr<Part>& part : parts) {
        if (part->layout.grid > height || part->layout.grid > width) {
            tesk_detail::Refusal(SC_BAD_ARGUMENT)
                << "ERROR: the grid has more cells across than the interior has pixels. " << Qt::endl;
            return emptyHistogram();
        }
    }
    try {
        SetCounter counter(parts, height, width, border);
        if (!tesk_detail::visitBands(*outputs, image, border, counter))
            return wholeMatrixHistogram(image, border);
        return counter.result();
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return nullptr;
    }
}

CTesk* CSystemSet::wholeMatrixHistogram(const CImage& image, int border) const
{
    const QList<CMatrix*> all = outputs->computeDescriptorOutputs(image);
    CTesk* result = nullptr;
    try {
        std::vector<QList<CTesk>> cells(parts.size());
        bool refused = false;
        for (size_t h = 0; h < parts.size() && !refused; ++h) {
            const Part& part = *parts[h];
            QList<CMatrix*> mine;
            for (int output : part.outputOf)
                mine.append(all.value(output));
            if (part.layout.grid == 0) {
                CTesk whole(mine, part.quantisers, border);
                // Refused (its line written) or an empty interior: the set has nothing to count.
                refused = whole.pixelCount <= 0.0;
                cells[h].append(std::move(whole));
            } else {
                CTeskGrid grid(mine, part.quantisers, border, part.layout.grid);
                refused = grid.cells.isEmpty();
                cells[h] = std::move(grid.cells);
            }
        }
        result = refused ? emptyHistogram() : joined(parts, cells);
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        result = nullptr;
    }
    qDeleteAll(all);
    return result;
}
