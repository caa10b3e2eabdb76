#include "CRangeFit.h"

#include "CImage.h"
#include "CMatrix.h"
#include "CSystem.h"
#include "allocation.h"
#include "global.h"
#include "histogram_strips.h"
#include "matrix_blocks.h"
#include "status_scope.h"

#include <QVarLengthArray>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Grows every term's storage ahead of a picture of `pixels` values, so that no term is left longer
// than another when memory runs out; doubled, so that a fit over n pixels copies O(n) values in
// all, but not past the exact limit, which sampling shrinks back from.
void growAhead(std::vector<std::vector<double>>& values, qint64 pixels, qint64 exact)
{
    const size_t needed = values[0].size() + size_t(pixels);
    for (std::vector<double>& term : values)
        if (term.capacity() < needed)
            term.reserve(std::max(needed, std::min(2 * term.capacity(), size_t(exact))));
}

// Level p of the values (reordered in place), linear between neighbours. Precondition: not empty.
double quantileOf(std::vector<double>& sorted, double p)
{
    const double h = double(sorted.size() - 1) * p;
    const size_t below = size_t(std::floor(h));
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(below), sorted.end());
    const double low = sorted[below];
    if (below + 1 >= sorted.size())
        return low;
    // The next value up is the smallest of those after `below`, which nth_element left unordered.
    const double high = *std::min_element(sorted.begin() + std::ptrdiff_t(below) + 1, sorted.end());
    return low + (h - double(below)) * (high - low);
}

} // namespace

CRangeFit::CRangeFit(const CSpecification& specification, int border, double quantile, std::uint64_t seed,
                     qint64 exact, qint64 sample)
    : CRangeFit(specification, border, quantile, seed, exact, sample, nullptr)
{
}

CRangeFit::CRangeFit(const CSpecification& specification, int border, double quantile, std::uint64_t seed,
                     qint64 exact, qint64 sample, CStatus* status)
    : specification(specification), border(border), quantile(quantile), exact(exact), sample(sample), random(seed)
{
    const tesk_detail::StatusScope scope(status);
    if (!specification.isValid()) {
        tesk_detail::Refusal(SC_BAD_SPECIFICATION)
            << "ERROR: ranges cannot be fitted for a refused specification: " << specification.error() << Qt::endl;
        return;
    }
    if (!(quantile >= 0.0 && quantile < 0.5)) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT)
            << "ERROR: the quantile of a range fit must be from 0 up to below 0.5, not " << quantile << Qt::endl;
        return;
    }
    system.reset(specification.createSystem());
    if (!system)
        return;   // reported by createSystem
    try {
        values.resize(size_t(specification.terms().size()));
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return;
    }
    usable = true;
}

CRangeFit::~CRangeFit() = default;

bool CRangeFit::addImage(const CImage& image, CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    return addImage(image);
}

bool CRangeFit::addImage(const CImage& image)
{
    if (!usable) {
        tesk_detail::Refusal(SC_BAD_STATE) << "ERROR: this range fit was refused when it was made. " << Qt::endl;
        return false;
    }
    // One call, as computeHistogram: the blocks it releases are kept for the next picture.
    const tesk_detail::BlockReuse call;
    // The outputs band by band where the bands serve, in the order of addOutputs.
    struct Adder : tesk_detail::BandVisitor
    {
        CRangeFit& fit;
        qint64 width;
        qint64 height;
        bool started = false;
        Adder(CRangeFit& fit, qint64 width, qint64 height)
            : fit(fit), width(width), height(height)
        {
        }
        void visit(const double* const* firsts, qint64 rows, qint64 stride) override
        {
            if (!started && !fit.sampled)
                growAhead(fit.values, width * height, fit.exact);
            started = true;
            fit.addRows(firsts, rows, stride, width);
        }
    } adder(*this, qint64(image.width) - 2 * qint64(border), qint64(image.height) - 2 * qint64(border));
    try {
        if (tesk_detail::visitBands(*system, image, border, adder)) {
            if (!sampled && seen > exact)
                startSampling();
            return true;
        }
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return false;
    }
    const QList<CMatrix*> outputs = system->computeDescriptorOutputs(image);
    const bool added = addOutputs(outputs);
    qDeleteAll(outputs);
    return added;
}

qint64 CRangeFit::slotFor(qint64 index)
{
    if (!sampled)
        return index;
    // Lemire's multiply-shift maps the draw onto 0 .. index; its bias below 2^-20 for any count a
    // fit can see does not matter here, and it is the same on every platform, unlike the standard
    // distributions.
    const unsigned __int128 product = static_cast<unsigned __int128>(random()) * std::uint64_t(index + 1);
    const qint64 slot = qint64(product >> 64);
    return slot < sample ? slot : -1;
}

void CRangeFit::startSampling()
{
    // The reservoir as it stands after the first `seen` pixels: the first `sample` kept, each later
    // one replacing a drawn slot.
    sampled = true;
    for (qint64 i = sample; i < seen; ++i) {
        const qint64 slot = slotFor(i);
        if (slot >= 0)
            for (std::vector<double>& term : values)
                term[size_t(slot)] = term[size_t(i)];
    }
    for (std::vector<double>& term : values) {
        term.resize(size_t(sample));
        term.shrink_to_fit();
    }
}

bool CRangeFit::addOutputs(const QList<CMatrix*>& outputs, CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    return addOutputs(outputs);
}

bool CRangeFit::addOutputs(const QList<CMatrix*>& outputs)
{
    if (!usable) {
        tesk_detail::Refusal(SC_BAD_STATE) << "ERROR: this range fit was refused when it was made. " << Qt::endl;
        return false;
    }
    if (outputs.size() != qsizetype(values.size())) {
        tesk_detail::Refusal(SC_MISMATCHED_OUTPUTS) << "ERROR: a range fit needs one output per term. " << Qt::endl;
        return false;
    }
    for (const CMatrix* output : outputs)
        if (!output || !output->data || output->rows != outputs[0]->rows || output->cols != outputs[0]->cols) {
            tesk_detail::Refusal(SC_MISMATCHED_OUTPUTS)
                << "ERROR: the outputs of a range fit are missing or of different dimensions. " << Qt::endl;
            return false;
        }
    const qint64 rows = outputs[0]->rows;
    const qint64 cols = outputs[0]->cols;
    if (border < 0 || rows - 2 * qint64(border) <= 0 || cols - 2 * qint64(border) <= 0) {
        tesk_detail::Refusal(SC_NO_INTERIOR) << "ERROR: the border leaves no pixel inside the image. " << Qt::endl;
        return false;
    }
    try {
        if (!sampled)
            growAhead(values, (rows - 2 * border) * (cols - 2 * border), exact);
        // On the stack for the usual few terms: a fit over many small pictures allocates nothing
        // per picture but its values.
        QVarLengthArray<const double*, 8> firsts;
        for (const CMatrix* output : outputs)
            firsts.push_back(output->data + qint64(border) * cols + border);
        addRows(firsts.data(), rows - 2 * qint64(border), cols, cols - 2 * qint64(border));
        if (!sampled && seen > exact)
            startSampling();
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return false;
    }
    return true;
}

void CRangeFit::addRows(const double* const* firsts, qint64 rows, qint64 stride, qint64 width)
{
    for (qint64 r = 0; r < rows; ++r)
        for (qint64 c = 0; c < width; ++c) {
            const qint64 slot = slotFor(seen);
            ++seen;
            if (slot < 0)
                continue;
            for (size_t t = 0; t < values.size(); ++t) {
                const double value = firsts[t][r * stride + c];
                if (sampled)
                    values[t][size_t(slot)] = value;
                else
                    values[t].push_back(value);
            }
        }
}

qint64 CRangeFit::pixelCount() const
{
    return seen;
}

bool CRangeFit::isSampled() const
{
    return sampled;
}

QList<QPair<double, double>> CRangeFit::ranges(CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return ranges();
}

QList<QPair<double, double>> CRangeFit::ranges() const
{
    QList<QPair<double, double>> fitted;
    if (!usable) {
        tesk_detail::Refusal(SC_BAD_STATE) << "ERROR: this range fit was refused when it was made. " << Qt::endl;
        return fitted;
    }
    try {
        for (const std::vector<double>& term : values) {
            std::vector<double> finite;
            finite.reserve(term.size());
            for (double value : term)
                if (std::isfinite(value))
                    finite.push_back(value);
            if (finite.empty()) {
                tesk_detail::Refusal(SC_NO_FINITE_VALUE) << "ERROR: no finite value to fit a range to. " << Qt::endl;
                return QList<QPair<double, double>>();
            }
            double low = quantileOf(finite, quantile);
            double high = quantileOf(finite, 1.0 - quantile);
            if (!(low < high)) {
                const double middle = low;
                const double widening = std::max(1.0, std::fabs(middle) * 1e-9);
                low = middle - widening;
                high = middle + widening;
            }
            fitted.append(qMakePair(low, high));
        }
    } catch (const std::bad_alloc&) {
        tesk_detail::reportOutOfMemory();
        return QList<QPair<double, double>>();
    }
    return fitted;
}

CSpecification CRangeFit::fitted() const
{
    return specification.withRanges(ranges());
}

CSpecification CRangeFit::fitted(CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return fitted();
}
