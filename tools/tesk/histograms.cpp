/*
 * Turns a specification into a system, and pictures into histograms that can be sent back from
 * workers and reported. A picture is loaded and checked against the border, then counted while the
 * library's messages are captured, and the outcome becomes a PictureResult holding either the bins
 * or a reason. Single systems and sets share that path and differ only in the counting call they
 * pass in. histogramsOf runs it over many paths and gathers the successes, while reportPicture
 * prints what each result carries.
 */
#include "histograms.h"

#include "commands.h"
#include "console.h"
#include "decoder_complaints.h"
#include "folder_listing.h"
#include "library_messages.h"
#include "pictures.h"
#include "workers.h"

#include <libTESK/CDescriptorList.h>
#include <libTESK/CImage.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>

#include <QDataStream>
#include <QFile>
#include <QIODevice>

namespace tesk {

// Returns null with `error` filled when parsing or building fails; on success `error` is left
// untouched, so the caller should test the pointer and not the text.
std::unique_ptr<CSystem> buildSystem(const QString& specification, QString& error)
{
    const CSpecification parsed = CSpecification::parse(specification);
    if (!parsed.isValid()) {
        error = parsed.error();
        return nullptr;
    }
    CStatus status;
    std::unique_ptr<CSystem> system(parsed.createSystem(&status));
    if (status.code == SC_OUT_OF_MEMORY)
        error = QStringLiteral("the specification '%1' could not be built: out of memory").arg(specification);
    else if (!status.isOk())
        error = status.message;
    // A status that is not ok discards whatever createSystem handed over, so no system ever comes
    // back together with an error.
    if (!status.isOk())
        system.reset();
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

// The fields must be written in the same order as operator>> reads them; a field added to one has
// to be added to the other at the same place.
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

// On false, `image` may still hold a loaded picture, because the border is checked after loading;
// only the return value says whether it may be counted.
bool loadWithBorder(const QString& path, const PictureReading& reading, int border, CImage& image, QString& reason,
                    BorderOrigin origin)
{
    bool loaded = false;
    {
        // The library reports a failed allocation on aout; the reason says it already.
        MessageCapture library;
        loaded = loadPictureWithComplaints(path, reading, image, reason,
                                           DecoderComplaints::QtAndDecodersStandardError);
    }
    return loaded && insideBorder(image, border, reason, origin);
}

namespace {

// The picture's result from `count`, which counts and treats the loaded image.
template <typename Count>
PictureResult countedPicture(const QString& path, int border, const PictureReading& reading, BorderOrigin origin,
                             const Count& count)
{
    PictureResult result;
    CImage image;
    if (!loadWithBorder(path, reading, border, image, result.error, origin))
        return result;
    // Starts after loading, so only lines from the counting itself can end up as the picture's
    // reason or messages.
    MessageCapture capture;
    CStatus status;
    const std::unique_ptr<CTesk> histogram = count(image, status);
    // The library's refusal lines are the picture's reason, said once; its other lines are shown
    // beside it. Whether the picture was refused is the status's to say.
    const QStringList reasons = libraryReasons(capture.lines(), result.messages);
    if (!status.isOk()) {
        result.error = refusalReason(status, reasons);
        return result;
    }
    // An ok status with a null histogram still has to become a failure, since the lines below
    // dereference the pointer.
    if (!histogram) {
        result.error = QStringLiteral("the histogram was refused");
        return result;
    }
    result.ok = true;
    result.histogram = histogram->histogram;
    result.pixelCount = histogram->pixelCount;
    result.maxValue = histogram->maxValue;
    return result;
}

} // namespace

PictureResult computePicture(const CSystem& system, const QString& path, int border, const Treatment& treatment,
                             const PictureReading& reading, BorderOrigin origin)
{
    return countedPicture(path, border, reading, origin, [&](const CImage& image, CStatus& status) {
        return treatedHistogram(system, image, border, treatment, &status);
    });
}

PictureResult computeSetPicture(const CSystemSet& set, const QString& path, int border, double power,
                                const PictureReading& reading, BorderOrigin origin)
{
    return countedPicture(path, border, reading, origin, [&](const CImage& image, CStatus& status) {
        return treatedSetHistogram(set, image, border, power, &status);
    });
}

// A set wins when both pointers are given, and `system` must not be null when `set` is. Of the
// treatment, a set receives only the power; its other fields have no effect there.
PictureResult computePicture(const CSystem* system, const CSystemSet* set, const QString& path, int border,
                             const Treatment& treatment, const PictureReading& reading, BorderOrigin origin)
{
    return set ? computeSetPicture(*set, path, border, treatment.power, reading, origin)
               : computePicture(*system, path, border, treatment, reading, origin);
}

double pictureCost(const QString& path)
{
    // About what reading, counting and sending back a histogram costs beyond the pixels, in bytes
    // of pixels taking the same time.
    constexpr double fixedCost = 4096.0;
    const qint64 size = regularFileSize(path);
    // A file of 1000 bytes costs 5096; one whose size comes back negative counts as the fixed 4096
    // alone.
    return size < 0 ? fixedCost : fixedCost + double(size);
}

// Messages are printed for successful pictures too, and before the error when there is one.
bool reportPicture(const QString& path, const PictureResult& result)
{
    for (const QString& line : result.messages)
        printError(QStringLiteral("%1: %2").arg(path, line));
    if (!result.ok)
        printError(QStringLiteral("%1: %2").arg(path, result.error));
    return result.ok;
}

HistogramSet histogramsOf(const QStringList& paths, const CommonOptions& options, const Treatment& treatment)
{
    HistogramSet set;
    set.histograms.reserve(size_t(paths.size()));
    Progress progress(paths.size(), QStringLiteral("pictures"));
    runInOrder<PictureResult>(
        int(paths.size()), options.jobs,
        [&](int i) {
            return computePicture(options.system.get(), options.set.get(), paths[i], options.border, treatment,
                                  options.reading);
        },
        [&](int i, const PictureResult& result) {
            progress.step();
            if (!reportPicture(paths[i], result)) {
                set.failed = true;
                return;
            }
            // Both lists grow together, so kept[k] is the index in `paths` of histograms[k]: when
            // the second of three pictures fails, `kept` holds 0 and 2.
            set.histograms.push_back(result.toTesk());
            set.kept.append(i);
        });
    return set;
}

} // namespace tesk
