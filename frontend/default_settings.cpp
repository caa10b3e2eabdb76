/*
 * Derives training options purely from the picture counts and dimensions passed in. The descriptor
 * is settled first because the RBF branch computes gamma from its grid; both solver branches fill
 * in search ranges and fixed values alike, whether or not a search is wanted.
 */
#include "default_settings.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tesk {

namespace {

const double scales[] = {1, 2, 4};
// Must equal the number of entries defaultDescriptor's loop appends per scale: gamma is computed
// from this count, not from the specification text.
constexpr int histogramsPerScale = 2;
constexpr int largestGrid = 8;

} // namespace

QString exponentRangeText(const ExponentRange& range)
{
    return QStringLiteral("%1:%2:%3").arg(range.first).arg(range.last).arg(range.step);
}

DefaultDescriptor defaultDescriptor(int width, int height)
{
    DefaultDescriptor descriptor;
    QStringList histograms;
    for (double scale : scales) {
        const QString s = QString::number(scale);
        // One arg() call replaces every %1 in the string.
        histograms << QStringLiteral("Lx(%1,8)+Ly(%1,8)").arg(s)
                   << QStringLiteral("Lxx(%1,6)+Lyy(%1,6)+Lxy(%1,6)").arg(s);
    }
    descriptor.specification = histograms.join(QStringLiteral(" ; "));
    // Sides below 4 divide to 0 and are raised to 1; 100 x 40 gives 10, cut to 8.
    descriptor.grid = std::clamp(std::min(width, height) / 4, 1, largestGrid);
    return descriptor;
}

DefaultSettings defaultSettings(long long pictures, long long smallestClass, int width, int height, bool colour)
{
    static_cast<void>(colour); // every term reads the intensity: colour changes nothing yet
    DefaultSettings settings;
    settings.descriptor = defaultDescriptor(width, height);
    settings.search = smallestClass >= minimumSearchClass;
    if (pictures >= defaultLinearFrom) {
        settings.solver = ModelFile::LibLinear;
        settings.rbf = false;
        settings.cRange = {-9, -3, 2};
        settings.holdout = 0.1;
        settings.c = std::ldexp(1.0, -5);
    } else {
        settings.solver = ModelFile::LibSvm;
        settings.rbf = true;
        settings.cRange = {0, 6, 3};
        const int histograms = histogramsPerScale * int(std::size(scales));
        const int grid = settings.descriptor.grid;
        // For 28 x 28 pictures, 6 histograms x 7 x 7 cells = 294, log2 is about 8.2, so centre is
        // -8.
        const int centre = int(std::lround(-std::log2(double(histograms) * grid * grid)));
        // Step 2 skips the centre itself: -8 gives -9 and -7.
        settings.gammaRange = {centre - 1, centre + 1, 2};
        settings.holdout = 0.2;
        settings.c = std::ldexp(1.0, 3);
        settings.gamma = std::ldexp(1.0, centre);
    }
    return settings;
}

} // namespace tesk
