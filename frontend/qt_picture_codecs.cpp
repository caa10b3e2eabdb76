#include "qt_picture_codecs.h"

#include "decoder_complaints.h"
#include "picture_headers.h"

#include <libTESK/CImage.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <cstring>
#include <mutex>
#include <thread>

namespace tesk {

namespace {

// The rule 16-bit PNM samples follow, (v * 255 + 32767) / 65535, which is round(v / 257).
unsigned char fromSixteenBits(quint32 v)
{
    return static_cast<unsigned char>((v * 255 + 32767) / 65535);
}

// The decoded picture as an image: grey when every pixel is, RGB otherwise; alpha dropped.
bool fromDecoded(const QImage& decoded, CImage& image, QString& reason)
{
    const int width = decoded.width();
    const int height = decoded.height();
    const QImage::Format format = decoded.format();
    const bool greyFormat = format == QImage::Format_Grayscale8 || format == QImage::Format_Grayscale16;
    CImage converted(width, height, greyFormat ? IT_GRAY : IT_RGB);
    if (!converted.data) {
        reason = QStringLiteral("too large: no memory for its pixels");
        return false;
    }
    unsigned char* out = converted.data;
    if (format == QImage::Format_Grayscale8) {
        for (int y = 0; y < height; ++y, out += width)
            std::memcpy(out, decoded.constScanLine(y), size_t(width));
    } else if (format == QImage::Format_Grayscale16) {
        for (int y = 0; y < height; ++y) {
            const quint16* row = reinterpret_cast<const quint16*>(decoded.constScanLine(y));
            for (int x = 0; x < width; ++x)
                *out++ = fromSixteenBits(row[x]);
        }
    } else if (decoded.depth() == 64) {
        // Qt's own reduction to 8 bits is not documented; 16-bit PNG follows the PNM rule instead.
        const QImage wide = decoded.convertToFormat(QImage::Format_RGBA64);
        for (int y = 0; y < height; ++y) {
            const QRgba64* row = reinterpret_cast<const QRgba64*>(wide.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                *out++ = fromSixteenBits(row[x].red());
                *out++ = fromSixteenBits(row[x].green());
                *out++ = fromSixteenBits(row[x].blue());
            }
        }
    } else {
        // Not premultiplied, so the colours are those stored, whatever the alpha.
        const QImage plain = decoded.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(plain.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                *out++ = static_cast<unsigned char>(qRed(row[x]));
                *out++ = static_cast<unsigned char>(qGreen(row[x]));
                *out++ = static_cast<unsigned char>(qBlue(row[x]));
            }
        }
    }
    if (converted.type == IT_RGB) {
        const size_t pixels = size_t(width) * size_t(height);
        const unsigned char* rgb = converted.data;
        bool grey = true;
        for (size_t i = 0; i < pixels && grey; ++i)
            grey = rgb[3 * i] == rgb[3 * i + 1] && rgb[3 * i] == rgb[3 * i + 2];
        if (grey) {
            CImage single(width, height, IT_GRAY);
            if (single.data) {   // without the memory the RGB image is as good
                for (size_t i = 0; i < pixels; ++i)
                    single.data[i] = rgb[3 * i];
                converted = std::move(single);
            }
        }
    }
    image = std::move(converted);
    return true;
}

// What the decoders report through Qt's message handler while one picture is decoded, watched for
// signs of damage: libjpeg recovers from a truncated or corrupt stream with a warning and grey
// rows, which Qt passes on as a picture. The handler is chained, not replaced: every message still
// reaches the handler installed before (the tool's and the package's collect them for the
// reason). Messages of other threads pass through unwatched.
class DamageWatch
{
public:
    DamageWatch() : thread(std::this_thread::get_id())
    {
        std::lock_guard<std::mutex> guard(watchMutex());
        outer = current;
        current = this;
        previous = qInstallMessageHandler(&watch);
    }
    ~DamageWatch()
    {
        std::lock_guard<std::mutex> guard(watchMutex());
        qInstallMessageHandler(previous);
        current = outer;
    }
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    bool truncated() const { return sawTruncation; }
    bool damaged() const { return sawDamage; }

private:
    static std::mutex& watchMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static void watch(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        QtMessageHandler forward = nullptr;
        {
            std::lock_guard<std::mutex> guard(watchMutex());
            if (!current)
                return;
            forward = current->previous;
            if (current->thread == std::this_thread::get_id()) {
                // libjpeg's words for a stream that ends early, and for data it had to skip or guess.
                if (message.contains(QLatin1String("premature end"), Qt::CaseInsensitive))
                    current->sawTruncation = true;
                else if (message.contains(QLatin1String("Corrupt JPEG data"))
                         || message.contains(QLatin1String("Inconsistent progression sequence")))
                    current->sawDamage = true;
            }
        }
        if (forward)
            forward(type, context, message);
    }

    static inline DamageWatch* current = nullptr;
    DamageWatch* outer = nullptr;
    QtMessageHandler previous = nullptr;
    std::thread::id thread;
    bool sawTruncation = false;
    bool sawDamage = false;
};

// Why a picture the decoder gave up on or warned of failed, for a user: truncated, damaged or
// unsupported. `cut` says the file lacks its end (PNG's end chunk, JPEG's end marker): a stream that
// ends early in a file that does end whole was cut short by damage inside it.
QString decodingFailure(const QString& name, const QImageReader& reader, const DamageWatch& watch, bool png, bool cut)
{
    const QString prefix = QStringLiteral("cannot be decoded as %1: ").arg(name);
    if (cut && (png || watch.truncated()))
        return prefix + QStringLiteral("truncated: the file ends before the picture does");
    if (watch.truncated() || watch.damaged())
        return prefix + QStringLiteral("damaged: the decoder met corrupt data");
    switch (reader.error()) {
    case QImageReader::UnsupportedFormatError:
        return prefix + QStringLiteral("unsupported: a kind of %1 the decoder does not read").arg(name);
    case QImageReader::DeviceError:
        return prefix + QStringLiteral("the file cannot be read: %1").arg(reader.errorString());
    default:
        // Qt says "Unknown error" or "Unable to read image data" for every damage it meets.
        return prefix + QStringLiteral("damaged: not a valid %1 file").arg(name);
    }
}

bool loadWithQt(QIODevice& device, const char* format, const PictureReading& reading, CImage& image, QString& reason)
{
    const QString name = QString::fromLatin1(format).toUpper();
    const bool png = qstrcmp(format, "png") == 0;
    // The file's own lengths are judged before the decoder allocates for them.
    bool cut = false;
    qint64 decoderBytes = 0;
    if (png) {
        const PngLayout layout = readPngLayout(device);
        reason = layout.refusal;
        cut = layout.truncated;
    } else {
        const JpegLayout layout = readJpegLayout(device);
        reason = layout.refusal;
        cut = !layout.endsWhole;
        decoderBytes = layout.coefficientBytes;
    }
    if (!reason.isEmpty())
        return false;
    const DamageWatch watch;
    QImageReader reader(&device, format);
    reader.setAutoTransform(reading.orientation);
    const QSize size = reader.size();
    if (!size.isValid()) {
        reason = decodingFailure(name, reader, watch, png, cut);
        return false;
    }
    const QImage::Format declared = reader.imageFormat();
    const int channels = declared == QImage::Format_Grayscale8 || declared == QImage::Format_Grayscale16 ? 1 : 3;
    QString refusal = rasterRefusal(size.width(), size.height(), channels);
    if (refusal.isEmpty() && reading.check)
        refusal = reading.check(size.width(), size.height(), channels, decoderBytes);
    if (!refusal.isEmpty()) {
        reason = refusal;
        return false;
    }
    // Qt refuses to decode into more than its allocation limit, 128 MB unless told otherwise; the
    // size was judged above, so the limit is the size itself at 8 bytes a pixel, the deepest buffer
    // a decoder makes (16-bit RGBA).
    const qint64 bufferBytes = qint64(size.width()) * size.height() * 8;
    reader.setAllocationLimit(int((bufferBytes >> 20) + 2));
    const QImage decoded = reader.read();
    if (decoded.isNull() || watch.truncated() || watch.damaged()) {
        reason = decodingFailure(name, reader, watch, png, cut);
        return false;
    }
    return fromDecoded(decoded, image, reason);
}

class QtPictureCodecs final : public PictureCodecs
{
public:
    bool decode(QIODevice& device, const char* format, const PictureReading& reading, CImage& image,
                QString& reason) const override
    {
        if (!reading.collectStandardError)
            return loadWithQt(device, format, reading, image, reason);
        // libpng writes its errors to standard error, Qt's reader lets it.
        const StandardErrorCollection collecting;
        return loadWithQt(device, format, reading, image, reason);
    }

    QByteArray encodePng(const CImage& image, QString& reason) const override
    {
        const QString failed = QStringLiteral("the PNG writer failed");
        if (!image.data || (image.type != IT_GRAY && image.type != IT_RGB)) {
            reason = failed;
            return QByteArray();
        }
        const bool grey = image.type == IT_GRAY;
        const qsizetype rowBytes = qsizetype(image.width) * (grey ? 1 : 3);
        // The image's own rows, not copied: the writer only reads them.
        const QImage picture(static_cast<const uchar*>(image.data), image.width, image.height, rowBytes,
                             grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        if (writer.write(picture))
            return bytes;
        reason = failed;
        return QByteArray();
    }
};

} // namespace

const PictureCodecs& qtPictureCodecs()
{
    static const QtPictureCodecs codecs;
    return codecs;
}

} // namespace tesk
