/*
 * Turns an image into a feature histogram along two routes that end in the same power step. A
 * single system is counted whole or in grid cells, then thinned, normalised and raised. A set
 * takes its grid and normalisation when it is built, so only the power is left for counting time
 * and the caller has to pass it again there. Both routes return null for an empty count, and the
 * status tells that from a refusal.
 */
#include "histogram_treatment.h"

#include "bin_power.h"

#include <libTESK/CImage.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>
#include <libTESK/CTeskGrid.h>

namespace tesk {

Treatment featureTreatment(int grid, double power)
{
    Treatment treatment;
    // Read only when the grid is 0; with cells it is cellCounts, left false here, that gets them
    // normalised.
    treatment.normalize = true;
    treatment.grid = grid;
    treatment.power = power;
    return treatment;
}

bool insideBorder(const CImage& image, int border, QString& reason, BorderOrigin origin)
{
    // Strictly greater, as a border of 6 takes 12 pixels: a width of 12 leaves none, 13 leaves
    // one. The 64-bit product keeps a huge border from overflowing.
    if (qint64(image.width) > 2 * qint64(border) && qint64(image.height) > 2 * qint64(border))
        return true;
    const QString text = origin == BorderOrigin::Model
                             ? QStringLiteral("%1x%2 pixels leave nothing inside the model's border of %3 pixels")
                         : origin == BorderOrigin::Option
                             ? QStringLiteral("%1x%2 pixels leave nothing inside a border of %3 (--border)")
                             : QStringLiteral("%1x%2 pixels leave nothing inside a border of %3");
    reason = text.arg(image.width).arg(image.height).arg(border);
    return false;
}

namespace {

void raiseAll(CTesk& histogram, double power)
{
    if (power != 1.0)
        for (double& value : histogram.histogram)
            value = raised(value, power);
}

// The cells side by side as CTeskGrid::concatenated joins them, each keeping its counts.
CTesk joinedCounts(const CTeskGrid& grid)
{
    CTesk joined = grid.concatenated();   // its pixel count and largest count; the bins come again
    joined.histogram.clear();
    for (qsizetype c = 0; c < grid.cells.size(); ++c) {
        // Each cell gets its own range of keys: with cellKeys 100, key 5 of cell 2 becomes 205.
        const qint64 offset = qint64(c) * grid.cellKeys;
        const QMap<int, double>& cell = grid.cells[c].histogram;
        // Cells and their keys are walked in ascending order, so the end is the right hint for
        // each insertion.
        for (auto it = cell.cbegin(); it != cell.cend(); ++it)
            joined.histogram.insert(joined.histogram.cend(), int(offset + it.key()), it.value());
    }
    return joined;
}

} // namespace

std::unique_ptr<CTesk> treatedHistogram(const CSystem& system, const CImage& image, int border,
                                        const Treatment& treatment, CStatus* status)
{
    std::unique_ptr<CTesk> histogram;
    if (treatment.grid > 0) {
        const std::unique_ptr<CTeskGrid> grid(CTeskGrid::compute(system, image, border, treatment.grid, status));
        if (grid && !grid->cells.isEmpty())
            histogram = std::make_unique<CTesk>(treatment.cellCounts ? joinedCounts(*grid) : grid->concatenated());
    } else {
        histogram.reset(system.computeHistogram(image, border, status));
    }
    // Tested before thinning, so a histogram that thinning empties is still returned, not taken
    // for an empty count.
    if (!histogram || histogram->histogram.isEmpty())
        return nullptr;
    if (treatment.thin)
        histogram->filter(treatment.fraction);
    // Grid cells were already normalised when joined, or are meant to stay counts; dividing again
    // by the whole would spoil either.
    if (treatment.normalize && treatment.grid <= 0)
        histogram->normalize();
    raiseAll(*histogram, treatment.power);
    return histogram;
}

bool isSetSpecification(const QString& specification)
{
    int depth = 0;
    for (const QChar c : specification) {
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            depth = depth > 0 ? depth - 1 : 0;
        else if (c == QLatin1Char(';') && depth == 0)
            return true;
    }
    return false;
}

std::unique_ptr<CSystemSet> buildSet(const QString& specification, const Treatment& treatment, QString& error,
                                     CStatus* status)
{
    CStatus own;
    // The outcome is read below even when the caller passes no status, hence the local stand-by.
    CStatus* const outcome = status ? status : &own;
    const CSpecification parsed = CSpecification::parseSet(specification);
    if (!parsed.isValid()) {
        error = parsed.error();
        outcome->code = SC_BAD_SPECIFICATION;
        outcome->message = error;
        return nullptr;
    }
    // With a grid the normalize flag is ignored, as in treatedHistogram: grid 3 without cellCounts
    // normalises even when the flag is false.
    const bool normalize = treatment.grid > 0 ? !treatment.cellCounts : treatment.normalize;
    std::unique_ptr<CSystemSet> set(CSystemSet::create(parsed, treatment.grid, normalize, outcome));
    if (outcome->code == SC_OUT_OF_MEMORY)
        error = QStringLiteral("the specification '%1' could not be built: out of memory").arg(specification);
    else if (!outcome->isOk())
        error = outcome->message;
    if (!outcome->isOk())
        set.reset();
    return set;
}

std::unique_ptr<CTesk> treatedSetHistogram(const CSystemSet& set, const CImage& image, int border, double power,
                                           CStatus* status)
{
    std::unique_ptr<CTesk> histogram(set.computeHistogram(image, border, status));
    if (!histogram || histogram->histogram.isEmpty())
        return nullptr;
    raiseAll(*histogram, power);
    return histogram;
}

} // namespace tesk
