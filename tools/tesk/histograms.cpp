#include "histograms.h"

#include "console.h"
#include "pictures.h"

#include <libTESK/CDescriptorList.h>
#include <libTESK/CFilter.h>
#include <libTESK/CImage.h>
#include <libTESK/CSystem.h>

#include <algorithm>
#include <limits>

namespace tesk {

std::unique_ptr<CSystem> buildSystem(const QString& specification, QString& error)
{
    const QStringList terms = specification.split(QLatin1Char('+'), Qt::KeepEmptyParts);
    std::unique_ptr<CSystem> system;
    QStringList libraryErrors;
    {
        MessageCapture capture;
        system = std::make_unique<CSystem>(specification);
        for (const QString& line : capture.lines())
            if (isErrorLine(line))
                libraryErrors << line;
    }
    const QList<CDescriptor*>& descriptors = system->descriptorList.descriptors;
    if (descriptors.size() != terms.size()) {
        // The list skips the terms it refused; the first term whose name is unknown is the culprit.
        for (const QString& term : terms) {
            const QString name = term.left(term.indexOf(QLatin1Char('(')));
            static const QStringList kinds = {QStringLiteral("L"),  QStringLiteral("Lx"),  QStringLiteral("Ly"),
                                              QStringLiteral("Lxx"), QStringLiteral("Lyy"), QStringLiteral("Lxy")};
            if (!kinds.contains(name)) {
                error = QStringLiteral("unknown descriptor '%1' in the specification '%2' (the kinds are L, Lx, "
                                       "Ly, Lxx, Lyy and Lxy, written NAME(SCALE,BINS), terms joined by '+')")
                            .arg(name, specification);
                return nullptr;
            }
        }
        error = QStringLiteral("the specification '%1' was not accepted").arg(specification);
        return nullptr;
    }
    double joint = 1.0;
    for (qsizetype i = 0; i < descriptors.size(); ++i) {
        const CDescriptor& descriptor = *descriptors[i];
        const QString where = QStringLiteral("term %1 ('%2')").arg(i + 1).arg(terms[i]);
        if (descriptor.bins < 1) {
            error = QStringLiteral("%1 has no bins: write NAME(SCALE,BINS), for example Lx(2,16)").arg(where);
            return nullptr;
        }
        if (CGaussianFilter::gaussHalfWidth(descriptor.scale) < 0) {
            error = QStringLiteral("%1 has an unusable scale: it must be a number from 0 up to about 7.8e12, "
                                   "the variance of the Gaussian in pixels squared").arg(where);
            return nullptr;
        }
        joint *= descriptor.bins;
    }
    if (joint > double(std::numeric_limits<int>::max())) {
        error = QStringLiteral("the specification '%1' has %2 joint bins; a histogram key holds at most %3")
                    .arg(specification).arg(joint, 0, 'g', 17).arg(std::numeric_limits<int>::max());
        return nullptr;
    }
    if (!libraryErrors.isEmpty()) {
        error = QStringLiteral("the specification '%1' was refused: %2").arg(specification, libraryErrors.join("; "));
        return nullptr;
    }
    return system;
}

QString kindName(const CDescriptor& descriptor)
{
    switch (descriptor.type) {
    case DT_L:
        return QStringLiteral("L");
    case DT_Lx:
        return QStringLiteral("Lx");
    case DT_Lxx:
        return QStringLiteral("Lxx");
    case DT_Ly:
        return QStringLiteral("Ly");
    case DT_Lyy:
        return QStringLiteral("Lyy");
    case DT_Lxy:
        return QStringLiteral("Lxy");
    }
    return QStringLiteral("D%1").arg(int(descriptor.type));
}

int defaultBorder(const CSystem& system)
{
    // At most 2^23 + 1: buildSystem refuses the scales that build no kernel.
    int border = 0;
    for (const CDescriptor* descriptor : system.descriptorList.descriptors)
        border = std::max(border, CGaussianFilter::gaussHalfWidth(descriptor->scale) + (descriptor->type == DT_L ? 0 : 1));
    return border;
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

bool loadWithBorder(const QString& path, int border, CImage& image, QString& reason)
{
    if (!loadPicture(path, image, reason))
        return false;
    if (qint64(image.width) <= 2 * qint64(border) || qint64(image.height) <= 2 * qint64(border)) {
        reason = QStringLiteral("%1x%2 pixels leave nothing inside a border of %3 (--border)")
                     .arg(image.width).arg(image.height).arg(border);
        return false;
    }
    return true;
}

PictureResult computePicture(const CSystem& system, const QString& path, int border, const Treatment& treatment)
{
    PictureResult result;
    CImage image;
    if (!loadWithBorder(path, border, image, result.error))
        return result;
    MessageCapture capture;
    CTesk* histogram = system.computeHistogram(image, border);
    bool refused = false;
    for (const QString& line : capture.lines()) {
        result.messages << line;
        refused = refused || isErrorLine(line);
    }
    if (!histogram || histogram->histogram.isEmpty() || refused) {
        result.error = QStringLiteral("the histogram was refused");
        delete histogram;
        return result;
    }
    if (treatment.thin)
        histogram->filter(treatment.fraction);
    if (treatment.normalize)
        histogram->normalize();
    result.ok = true;
    result.histogram = histogram->histogram;
    result.pixelCount = histogram->pixelCount;
    result.maxValue = histogram->maxValue;
    delete histogram;
    return result;
}

bool reportPicture(const QString& path, const PictureResult& result)
{
    for (const QString& line : result.messages)
        printError(QStringLiteral("%1: %2").arg(path, line));
    if (!result.ok)
        printError(QStringLiteral("%1: %2").arg(path, result.error));
    return result.ok;
}

} // namespace tesk
