#include "picture_loading.h"

#include "decoder_complaints.h"
#include "histogram_treatment.h"
#include "library_messages.h"
#include "memory_bound.h"
#include "pictures.h"

#include <libTESK/CImage.h>

#include <chrono>
#include <mutex>

namespace binding {

namespace {

// The memory available, for the bound on a picture's size. Reading it costs tens of microseconds, as
// much as the histogram of a small picture, so a figure read less than a second ago serves a
// picture that needs less than a quarter of it.
qint64 availableMemory(double needed)
{
    static std::mutex mutex;
    static qint64 available = -1;
    static std::chrono::steady_clock::time_point readAt;
    std::lock_guard<std::mutex> guard(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (available <= 0 || now - readAt > std::chrono::seconds(1) || needed > double(available) / 4) {
        available = tesk::availableMemory();
        readAt = now;
    }
    return available;
}

} // namespace

Reading readingOf(bool orientation, double maxMegapixels, qint64 bytesPerPixel, int jobs)
{
    return {orientation, maxMegapixels, bytesPerPixel, jobs};
}

void useWords(Reading& reading, const std::string& words, tesk::BorderOrigin border)
{
    reading.borderOrigin = border;
    if (words == "package")
        return;
    reading.boundWording = tesk::BoundWording::Tool;
    if (words == "tool" && border == tesk::BorderOrigin::Argument)
        reading.borderOrigin = tesk::BorderOrigin::Option;
    else if (words == "model")
        reading.borderOrigin = tesk::BorderOrigin::Model;
    else if (words != "tool")
        throw pybind11::value_error("words are 'package', 'tool' or 'model', not '" + words + "'");
}

bool loadPicture(const Picture& picture, const Reading& how, CImage& image, QString& reason, bool& tooLarge,
                 CStatus& status)
{
    status = CStatus();
    tesk::MemoryBound bound;
    bound.maxMegapixels = how.maxMegapixels;
    bound.bytesPerPixel = how.bytesPerPixel;
    bound.jobs = how.jobs;
    const tesk::SizeCheck check = tesk::sizeCheck(bound, &availableMemory, how.boundWording);
    tooLarge = false;
    tesk::PictureReading reading;
    reading.orientation = how.orientation;
    if (check)
        reading.check = [&check, &tooLarge](qint64 width, qint64 height, int channels, qint64 decoderBytes) {
            const QString refusal = check(width, height, channels, decoderBytes);
            tooLarge = !refusal.isEmpty();
            return refusal;
        };
    if (!picture.isPath() && check) {
        // An array may view far fewer bytes than it spans (a zero stride): its shape is what counts.
        reason = check(picture.width, picture.height, picture.order == PO_GRAY ? 1 : 3, 0);
        tooLarge = !reason.isEmpty();
        if (tooLarge)
            return false;
    }
    if (picture.isPath()) {
        const bool loaded = tesk::loadPictureWithComplaints(picture.path, reading, image, reason,
                                                            tesk::DecoderComplaints::QtOnly);
        if (!loaded) {
            // Told before the path goes in front: a path may hold any words.
            tooLarge = tooLarge || tesk::isMemoryReason(reason);
            reason = picture.path + QStringLiteral(": ") + reason;
        }
        return loaded;
    }
    if (!CImage::fromBuffer(picture.bytes, picture.width, picture.height, picture.order, picture.rowStride,
                            picture.pixelStride, picture.channelStride, &image, &status)) {
        reason = QStringLiteral("the picture could not be copied");
        return false;
    }
    return true;
}

bool loadInsideBorder(const Picture& picture, const Reading& how, int border, CImage& image, QString& reason,
                      bool& tooLarge, CStatus& status)
{
    if (!loadPicture(picture, how, image, reason, tooLarge, status))
        return false;
    if (tesk::insideBorder(image, border, reason, how.borderOrigin))
        return true;
    status.code = SC_NO_INTERIOR;
    status.message = reason;
    return false;
}

} // namespace binding
