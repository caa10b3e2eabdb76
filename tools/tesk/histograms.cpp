#include "histograms.h"

#include "bin_power.h"
#include "commands.h"
#include "console.h"
#include "folder_listing.h"
#include "pictures.h"
#include "workers.h"

#include <libTESK/CDescriptorList.h>
#include <libTESK/CImage.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTeskGrid.h>

#include <QDataStream>
#include <QFile>
#include <QIODevice>

#include <cmath>

#include <sys/stat.h>

namespace tesk {

std::unique_ptr<CSystem> buildSystem(const QString& specification, QString& error)
{
    const CSpecification parsed = CSpecification::parse(specification);
    if (!parsed.isValid()) {
        error = parsed.error();
        return nullptr;
    }
    std::unique_ptr<CSystem> system(parsed.createSystem());
    if (!system)
        error = QStringLiteral("the specification '%1' could not be built: out of memory").arg(specification);
    return system;
}

QString kindName(const CDescriptor& descriptor)
{
    return CSpecification::kindName(descriptor.type);
}

int defaultBorder(const CSystem& system)
{
    return CSpecification::border(system);
}

CTesk PictureResult::toTesk() const
{
    // An empty pair of lists makes an empty histogram without a message; the bins are then set.
    static const CDescriptorList noDescriptors;
    CTesk tesk(QList<CMatrix*>(), noDescriptors, 0);
    tesk.histogram = histogram;
    tesk.pixelCount = pixelCount;
    tesk.maxValue = maxValue;
    return tesk;
}

PictureResult PictureResult::lost(const QString& why)
{
    PictureResult result;
    result.error = why;
    return result;
}

QDataStream& operator<<(QDataStream& stream, const PictureResult& result)
{
    return stream << result.ok << result.error << result.messages << result.histogram << result.pixelCount
                  << result.maxValue;
}

QDataStream& operator>>(QDataStream& stream, PictureResult& result)
{
    return stream >> result.ok >> result.error >> result.messages >> result.histogram >> result.pixelCount
                  >> result.maxValue;
}

bool loadWithBorder(const QString& path, const PictureReading& reading, int border, CImage& image, QString& reason,
                    BorderOrigin origin)
{
    bool loaded = false;
    QStringList complaints;
    {
        DecoderMessages decoders;
        // The library reports a failed allocation on aout; the reason says it already.
        MessageCapture library;
        loaded = loadPicture(path, reading, image, reason);
        complaints = decoders.finish();
    }
    if (!loaded) {
        if (!complaints.isEmpty())
            reason += QStringLiteral(" (%1)").arg(complaints.join(QStringLiteral("; ")));
        return false;
    }
    if (qint64(image.width) <= 2 * qint64(border) || qint64(image.height) <= 2 * qint64(border)) {
        reason = (origin == BorderOrigin::Model
                      ? QStringLiteral("%1x%2 pixels leave nothing inside the model's border of %3 pixels")
                      : QStringLiteral("%1x%2 pixels leave nothing inside a border of %3 (--border)"))
                     .arg(image.width).arg(image.height).arg(border);
        return false;
    }
    return true;
}

PictureResult computePicture(const CSystem& system, const QString& path, int border, const Treatment& treatment,
                             const PictureReading& reading, BorderOrigin origin)
{
    PictureResult result;
    CImage image;
    if (!loadWithBorder(path, reading, border, image, result.error, origin))
        return result;
    MessageCapture capture;
    CTesk* histogram = nullptr;
    if (treatment.grid > 0) {
        const std::unique_ptr<CTeskGrid> grid(CTeskGrid::compute(system, image, border, treatment.grid));
        if (grid && !grid->cells.isEmpty())
            histogram = new CTesk(grid->concatenated());
    } else {
        histogram = system.computeHistogram(image, border);
    }
    // The library's refusal is the picture's reason, said once; its other lines are kept beside it.
    const QStringList reasons = libraryReasons(capture.lines(), result.messages);
    if (!histogram || histogram->histogram.isEmpty() || !reasons.isEmpty()) {
        result.error = reasons.isEmpty() ? QStringLiteral("the histogram was refused")
                                         : reasons.join(QStringLiteral("; "));
        delete histogram;
        return result;
    }
    if (treatment.thin)
        histogram->filter(treatment.fraction);
    if (treatment.normalize && treatment.grid <= 0)
        histogram->normalize();
    if (treatment.power != 1.0)
        for (double& value : histogram->histogram)
            value = raised(value, treatment.power);
    result.ok = true;
    result.histogram = histogram->histogram;
    result.pixelCount = histogram->pixelCount;
    result.maxValue = histogram->maxValue;
    delete histogram;
    return result;
}

double pictureCost(const QString& path)
{
    // About what reading, counting and sending back a histogram costs beyond the pixels, in bytes
    // of pixels taking the same time.
    constexpr double fixedCost = 4096.0;
    struct stat info{};
    if (::stat(bytesOfName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return fixedCost;
    return fixedCost + double(info.st_size);
}

bool reportPicture(const QString& path, const PictureResult& result)
{
    for (const QString& line : result.messages)
        printError(QStringLiteral("%1: %2").arg(path, line));
    if (!result.ok)
        printError(QStringLiteral("%1: %2").arg(path, result.error));
    return result.ok;
}

HistogramSet histogramsOf(const QStringList& paths, const CommonOptions& options)
{
    HistogramSet set;
    set.histograms.reserve(size_t(paths.size()));
    Treatment treatment;
    treatment.normalize = true;
    Progress progress(paths.size(), QStringLiteral("pictures"));
    const CSystem& system = *options.system;
    runInOrder<PictureResult>(
        int(paths.size()), options.jobs,
        [&](int i) { return computePicture(system, paths[i], options.border, treatment, options.reading); },
        [&](int i, const PictureResult& result) {
            progress.step();
            if (!reportPicture(paths[i], result)) {
                set.failed = true;
                return;
            }
            set.histograms.push_back(result.toTesk());
            set.kept.append(i);
        });
    return set;
}

} // namespace tesk
