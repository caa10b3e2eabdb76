#include "histogram_treatment.h"

#include "bin_power.h"

#include <libTESK/CImage.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTeskGrid.h>

namespace tesk {

Treatment featureTreatment(int grid, double power)
{
    Treatment treatment;
    treatment.normalize = true;
    treatment.grid = grid;
    treatment.power = power;
    return treatment;
}

bool insideBorder(const CImage& image, int border, QString& reason, BorderOrigin origin)
{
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

std::unique_ptr<CTesk> treatedHistogram(const CSystem& system, const CImage& image, int border,
                                        const Treatment& treatment, CStatus* status)
{
    std::unique_ptr<CTesk> histogram;
    if (treatment.grid > 0) {
        const std::unique_ptr<CTeskGrid> grid(CTeskGrid::compute(system, image, border, treatment.grid, status));
        if (grid && !grid->cells.isEmpty())
            histogram = std::make_unique<CTesk>(grid->concatenated());
    } else {
        histogram.reset(system.computeHistogram(image, border, status));
    }
    if (!histogram || histogram->histogram.isEmpty())
        return nullptr;
    if (treatment.thin)
        histogram->filter(treatment.fraction);
    if (treatment.normalize && treatment.grid <= 0)
        histogram->normalize();
    if (treatment.power != 1.0)
        for (double& value : histogram->histogram)
            value = raised(value, treatment.power);
    return histogram;
}

} // namespace tesk
