#include "direct_picture_codecs.h"

#include "picture_headers.h"

#include <libTESK/CImage.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <dlfcn.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace tesk {

namespace {

bool qtForced()
{
    static const bool forced = qgetenv("TESK_PICTURE_DECODERS") == "qt";
    return forced;
}

std::atomic<const PictureCodecs*> givenQt{nullptr};

struct LoadedQt
{
    const PictureCodecs* codecs = nullptr;
    QString reason;
};

// Qt's codecs module lies beside the binary that holds this code: the codecs module, with which it
// is built and installed.
LoadedQt loadQt()
{
    LoadedQt loaded;
    QString why;
    Dl_info info;
    if (dladdr(&givenQt, &info) == 0 || !info.dli_fname || !*info.dli_fname) {
        why = QStringLiteral("where the codecs module lies is not known");
    } else {
        const QString folder = QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
        loaded.codecs = loadCodecsModule(folder + QStringLiteral("/" TESK_QT_CODECS_MODULE), TESK_QT_PICTURE_CODECS_ENTRY,
                                         why);
    }
    if (!loaded.codecs)
        loaded.reason = QStringLiteral("the Qt Gui codecs could not be loaded (%1)").arg(why);
    return loaded;
}

// Qt's codecs, loaded on the first call; null, with why in `reason`, when they cannot be.
const PictureCodecs* qtCodecs(QString& reason)
{
    if (const PictureCodecs* codecs = givenQt.load(std::memory_order_acquire))
        return codecs;
    static const LoadedQt loaded = loadQt();
    if (!loaded.codecs)
        reason = loaded.reason;
    return loaded.codecs;
}

bool decodeWithQt(QIODevice& device, const char* format, const PictureReading& reading, CImage& image, QString& reason)
{
    QString why;
    const PictureCodecs* codecs = qtCodecs(why);
    if (!codecs) {
        reason = QStringLiteral("cannot be decoded as %1: %2").arg(QString::fromLatin1(format).toUpper(), why);
        return false;
    }
    return codecs->decode(device, format, reading, image, reason);
}

// What one thread keeps from picture to picture.
struct Kept
{
    Kept() = default;
    ~Kept()
    {
        if (jpeg)
            tjDestroy(jpeg);
        if (inflating)
            inflateEnd(&stream);
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    tjhandle jpeg = nullptr;
    // The file's bytes, when the device is not a buffer already.
    std::unique_ptr<char[]> file;
    qint64 fileCapacity = 0;
    // The block the next picture is decoded into.
    CImage spare;
    // The stored pixels of a picture that is turned, before they are.
    std::unique_ptr<unsigned char[]> stored;
    qint64 storedCapacity = 0;
    // The samples of a PNG file as it holds them, where they are not the picture's bytes.
    std::unique_ptr<unsigned char[]> samples;
    qint64 samplesCapacity = 0;
    // The inflater of plain PNG files, its window kept, and one filtered row and the zero row
    // above the first.
    z_stream stream{};
    bool inflating = false;
    std::unique_ptr<unsigned char[]> filtered;
    std::unique_ptr<unsigned char[]> zeros;
    qint64 rowCapacity = 0;
};

Kept& kept()
{
    static thread_local Kept state;
    return state;
}

// Blocks beyond this are let go after each picture: kept, one large picture would hold memory the
// pictures after it are not judged with (the memory rule counts a picture's own needs).
constexpr qint64 keptBound = qint64(64) << 20;

// Lets go of every kept block beyond keptBound.
void trimKept()
{
    Kept& state = kept();
    const auto trim = [](auto& block, qint64& capacity) {
        if (capacity > keptBound) {
            block.reset();
            capacity = 0;
        }
    };
    trim(state.file, state.fileCapacity);
    trim(state.stored, state.storedCapacity);
    trim(state.samples, state.samplesCapacity);
    if (state.rowCapacity > keptBound) {
        state.filtered.reset();
        state.zeros.reset();
        state.rowCapacity = 0;
    }
    if (state.spare.data && qint64(state.spare.width) * state.spare.height * state.spare.getPixelSize(state.spare.type) > keptBound)
        state.spare = CImage();
}

// `bytes` bytes at least in `block`, kept when it is large enough already; null without memory.
unsigned char* atLeast(std::unique_ptr<unsigned char[]>& block, qint64& capacity, qint64 bytes)
{
    if (capacity < bytes) {
        block.reset();
        capacity = 0;
        block.reset(new (std::nothrow) unsigned char[size_t(bytes)]);
        if (!block)
            return nullptr;
        capacity = bytes;
    }
    return block.get();
}

// The spare block made width x height of `type`, its memory kept when the byte count is the same.
// False without memory.
bool prepareSpare(CImage& spare, int width, int height, ImageType type)
{
    const qint64 bytes = qint64(width) * height * (type == IT_GRAY ? 1 : 3);
    if (!spare.data || qint64(spare.width) * spare.height * spare.getPixelSize(spare.type) != bytes)
        spare = CImage(width, height, type);
    else
        spare.resize(width, height, type);   // the same bytes: nothing is allocated, nothing said
    return spare.data != nullptr;
}

// The bytes of the device from where it stands to its end, without a copy when it is a buffer.
// `view` refers to them until the next picture of this thread.
bool fileBytes(QIODevice& device, QByteArray& view, QString& reason)
{
    if (auto* buffer = qobject_cast<QBuffer*>(&device)) {
        const QByteArray& data = buffer->data();
        const qint64 from = buffer->pos();
        view = QByteArray::fromRawData(data.constData() + from, qsizetype(data.size() - from));
        return true;
    }
    const qint64 size = device.size() - device.pos();
    if (size > maxRasterBytes) {
        reason = QStringLiteral("too large: more than %1 bytes of input").arg(maxRasterBytes);
        return false;
    }
    Kept& state = kept();
    if (state.fileCapacity < size) {
        state.file.reset();
        // With room to spare: the files of a folder differ in size by a little, and a block made
        // anew for each larger one would cost fresh pages each time.
        const qint64 capacity = std::min(std::max(size, state.fileCapacity + state.fileCapacity / 2), maxRasterBytes);
        state.fileCapacity = 0;
        state.file.reset(new (std::nothrow) char[size_t(capacity)]);
        if (!state.file) {
            reason = QStringLiteral("too large: no memory for the file's bytes");
            return false;
        }
        state.fileCapacity = capacity;
    }
    qint64 got = 0;
    while (got < size) {
        const qint64 read = device.read(state.file.get() + got, size - got);
        if (read <= 0)
            break;
        got += read;
    }
    if (got < size && !device.atEnd()) {
        reason = QStringLiteral("the file cannot be read: %1").arg(device.errorString());
        return false;
    }
    view = QByteArray::fromRawData(state.file.get(), qsizetype(got));
    return true;
}

quint32 readUnsigned(const unsigned char* at, int bytes, bool bigEndian)
{
    quint32 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint32(at[bigEndian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return value;
}

// The EXIF orientation (1 to 8) of a TIFF-structured block that begins "Exif\0\0", as Qt's JPEG
// reader finds it: the first orientation entry of the first ten image directories, followed
// forward only, a single unsigned short from 1 to 8; 1 when there is none or it is not valid.
int exifOrientation(const unsigned char* data, qint64 size)
{
    constexpr qint64 header = 6;
    if (size < header + 8 || std::memcmp(data, "Exif\0\0", 6) != 0)
        return 1;
    const unsigned char* tiff = data + header;
    const qint64 length = size - header;
    bool big;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        big = false;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        big = true;
    else
        return 1;
    if (readUnsigned(tiff + 2, 2, big) != 0x2a)
        return 1;
    qint64 offset = readUnsigned(tiff + 4, 4, big);
    qint64 position = 8;
    for (int directory = 0; directory < 10; ++directory) {
        if (offset < position || offset >= length)
            return 1;   // backwards, or outside
        position = offset;
        if (position + 2 > length)
            return 1;
        qint64 entries = readUnsigned(tiff + position, 2, big);
        position += 2;
        for (; entries > 0; --entries, position += 12) {
            if (position + 12 > length)
                return 1;
            const unsigned char* entry = tiff + position;
            if (readUnsigned(entry, 2, big) != 0x0112)
                continue;
            const quint32 type = readUnsigned(entry + 2, 2, big);
            const quint32 count = readUnsigned(entry + 4, 4, big);
            const quint32 value = readUnsigned(entry + 8, 2, big);
            return type == 3 && count == 1 && value >= 1 && value <= 8 ? int(value) : 1;
        }
        if (position + 4 > length)
            return 1;
        offset = readUnsigned(tiff + position, 4, big);
        position += 4;
        if (offset == 0)
            return 1;
    }
    return 1;
}

// The orientation of a JPEG file: Qt joins the data of every APP1 segment before the first scan and
// reads the join, so a file whose first APP1 segment is not EXIF has none.
int jpegOrientation(const unsigned char* data, qint64 size)
{
    QByteArray joined;
    qint64 offset = 2;
    while (offset + 4 <= size) {
        if (data[offset] != 0xFF)
            break;
        const unsigned char code = data[offset + 1];
        if (code == 0xFF) {
            ++offset;
            continue;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
            offset += 2;
            continue;
        }
        if (code == 0xD9 || code == 0xDA)
            break;
        const qint64 length = readUnsigned(data + offset + 2, 2, true);
        if (length < 2 || offset + 2 + length > size)
            break;
        if (code == 0xE1)
            joined.append(reinterpret_cast<const char*>(data + offset + 4), qsizetype(length - 2));
        offset += 2 + length;
    }
    return exifOrientation(reinterpret_cast<const unsigned char*>(joined.constData()), joined.size());
}

// `stored` (width x height, `channels` bytes a pixel) turned as EXIF orientation `orientation`
// says into `shown`, which is height x width for orientations 5 to 8.
void turn(const unsigned char* stored, int width, int height, int channels, int orientation, unsigned char* shown)
{
    const qptrdiff w = width, h = height;
    // Where pixel (0, 0) of the shown picture lies in the stored one, and the steps, in pixels, of
    // one pixel across and one row down the shown picture.
    qptrdiff start = 0, across = 1, down = w;
    switch (orientation) {
    case 2: start = w - 1; across = -1; down = w; break;                 // mirrored
    case 3: start = (h - 1) * w + w - 1; across = -1; down = -w; break;  // half a turn
    case 4: start = (h - 1) * w; across = 1; down = -w; break;           // flipped
    case 5: start = 0; across = w; down = 1; break;                      // transposed
    case 6: start = (h - 1) * w; across = -w; down = 1; break;           // a quarter turn clockwise
    case 7: start = (h - 1) * w + w - 1; across = -w; down = -1; break;  // transversed
    case 8: start = w - 1; across = w; down = -1; break;                 // a quarter turn anticlockwise
    default: break;
    }
    const bool sideways = orientation >= 5;
    const int shownWidth = sideways ? height : width;
    const int shownHeight = sideways ? width : height;
    for (int y = 0; y < shownHeight; ++y) {
        const unsigned char* from = stored + (start + y * down) * channels;
        if (channels == 1) {
            for (int x = 0; x < shownWidth; ++x, from += across)
                *shown++ = *from;
        } else {
            const qptrdiff step = across * 3;
            for (int x = 0; x < shownWidth; ++x, from += step) {
                shown[0] = from[0];
                shown[1] = from[1];
                shown[2] = from[2];
                shown += 3;
            }
        }
    }
}

// An RGB image whose every pixel is grey made a grey image, in its own block, as Qt's path does.
void greyWhenGrey(CImage& image)
{
    if (image.type != IT_RGB)
        return;
    const size_t pixels = size_t(image.width) * size_t(image.height);
    unsigned char* rgb = image.data;
    for (size_t i = 0; i < pixels; ++i)
        if (rgb[3 * i] != rgb[3 * i + 1] || rgb[3 * i] != rgb[3 * i + 2])
            return;
    for (size_t i = 0; i < pixels; ++i)
        rgb[i] = rgb[3 * i];
    image.resize(image.width, image.height, IT_GRAY);   // shrinks the block; its leading bytes stay
}

// The picture `decode` writes, `channels` bytes a pixel in rows of `width`, turned as `orientation`
// says and swapped into `image`. `decode` gets the block to write and says whether it succeeded.
template <typename Decode>
bool decodeInto(int width, int height, int channels, int orientation, CImage& image, QString& reason,
                const Decode& decode)
{
    Kept& state = kept();
    const ImageType type = channels == 1 ? IT_GRAY : IT_RGB;
    const bool sideways = orientation >= 5;
    if (!prepareSpare(state.spare, sideways ? height : width, sideways ? width : height, type)) {
        reason = QStringLiteral("too large: no memory for its pixels");
        return false;
    }
    if (orientation == 1) {
        if (!decode(state.spare.data))
            return false;
    } else {
        unsigned char* stored = atLeast(state.stored, state.storedCapacity, qint64(width) * height * channels);
        if (!stored) {
            reason = QStringLiteral("too large: no memory for its pixels");
            return false;
        }
        if (!decode(stored))
            return false;
        turn(stored, width, height, channels, orientation, state.spare.data);
    }
    greyWhenGrey(state.spare);
    std::swap(image, state.spare);
    return true;
}

// Qt's reading of the picture, from the bytes already read.
bool withQt(const QByteArray& bytes, const char* format, const PictureReading& reading, CImage& image, QString& reason)
{
    QByteArray view = bytes;
    QBuffer buffer(&view);
    buffer.open(QIODevice::ReadOnly);
    return decodeWithQt(buffer, format, reading, image, reason);
}

// The size checks of loadPicture, as Qt's path makes them.
bool admitted(int width, int height, int channels, qint64 decoderBytes, const PictureReading& reading, QString& reason)
{
    QString refusal = rasterRefusal(width, height, channels);
    if (refusal.isEmpty() && reading.check)
        refusal = reading.check(width, height, channels, decoderBytes);
    if (refusal.isEmpty())
        return true;
    reason = refusal;
    return false;
}

// What the file's own bytes declare, read through a device over them (no copy: the view shares
// the bytes).
template <typename Layout>
Layout layoutOf(const QByteArray& bytes, Layout (*read)(QIODevice&))
{
    QByteArray view = bytes;
    QBuffer buffer(&view);
    buffer.open(QIODevice::ReadOnly);
    return read(buffer);
}

bool decodeJpeg(const QByteArray& bytes, const PictureReading& reading, CImage& image, QString& reason)
{
    const JpegLayout layout = layoutOf(bytes, readJpegLayout);
    if (!layout.refusal.isEmpty()) {
        reason = layout.refusal;
        return false;
    }
    Kept& state = kept();
    if (!state.jpeg)
        state.jpeg = tjInitDecompress();
    if (!state.jpeg)
        return withQt(bytes, "jpeg", reading, image, reason);
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()));
    const unsigned long size = static_cast<unsigned long>(bytes.size());
    int width = 0, height = 0, subsampling = 0, colourSpace = 0;
    // A header TurboJPEG does not read, or colours it gives only as CMYK: Qt's reader decides.
    if (tjDecompressHeader3(state.jpeg, data, size, &width, &height, &subsampling, &colourSpace) != 0
        || colourSpace == TJCS_CMYK || colourSpace == TJCS_YCCK || width <= 0 || height <= 0)
        return withQt(bytes, "jpeg", reading, image, reason);
    const int channels = colourSpace == TJCS_GRAY ? 1 : 3;
    if (!admitted(width, height, channels, layout.coefficientBytes, reading, reason))
        return false;
    const int orientation = reading.orientation ? jpegOrientation(data, qint64(size)) : 1;
    const auto decode = [&](unsigned char* rows) {
        if (tjDecompress2(state.jpeg, data, size, rows, width, width * channels, height,
                          channels == 1 ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING) == 0)
            return true;
        // Qt's reader says the same words through Qt's message handler, where the caller collects
        // them for the reason.
        const QByteArray words(tjGetErrorStr2(state.jpeg));
        qWarning("%s", words.constData());
        const QString prefix = QStringLiteral("cannot be decoded as JPEG: ");
        if (tjGetErrorCode(state.jpeg) == TJERR_WARNING) {
            // Qt's reader goes on after a warning, and meets the end of a file that lacks its end.
            if (!layout.endsWhole)
                reason = prefix + QStringLiteral("truncated: the file ends before the picture does");
            else
                reason = prefix + QStringLiteral("damaged: the decoder met corrupt data");
        } else {
            reason = prefix + QStringLiteral("damaged: not a valid JPEG file");
        }
        return false;
    };
    return decodeInto(width, height, channels, orientation, image, reason, decode);
}

// The rule 16-bit samples follow, as in Qt's path and the PNM reader: round(v / 257).
unsigned char fromSixteenBits(quint32 v)
{
    return static_cast<unsigned char>((v * 255 + 32767) / 65535);
}

struct SpngContext
{
    spng_ctx* context = spng_ctx_new(0);
    SpngContext() = default;
    ~SpngContext() { spng_ctx_free(context); }
    SpngContext(const SpngContext&) = delete;
    SpngContext& operator=(const SpngContext&) = delete;
};

// The Paeth predictor of one byte, as the PNG format defines it: ties go to the left, then up.
inline unsigned char paeth(int left, int up, int upLeft)
{
    const int p = left + up - upLeft;
    const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
    return static_cast<unsigned char>(pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft);
}

// One row of `bytes` bytes unfiltered into `row`, `bpp` bytes a pixel, from its filtered bytes and
// the row above (unfiltered already). False for a filter type that does not exist.
bool unfilter(int filter, const unsigned char* in, const unsigned char* above, unsigned char* row, qptrdiff bytes,
              int bpp)
{
    switch (filter) {
    case 0:
        std::memcpy(row, in, size_t(bytes));
        return true;
    case 1:
        for (qptrdiff i = 0; i < bytes; ++i)
            row[i] = static_cast<unsigned char>(in[i] + (i >= bpp ? row[i - bpp] : 0));
        return true;
    case 2:
        for (qptrdiff i = 0; i < bytes; ++i)
            row[i] = static_cast<unsigned char>(in[i] + above[i]);
        return true;
    case 3:
        for (qptrdiff i = 0; i < bytes; ++i)
            row[i] = static_cast<unsigned char>(in[i] + (((i >= bpp ? row[i - bpp] : 0) + above[i]) >> 1));
        return true;
    case 4:
        break;
    default:
        return false;
    }
    qptrdiff i = 0;
    for (; i < bpp && i < bytes; ++i)   // nothing on the left: the predictor is the byte above
        row[i] = static_cast<unsigned char>(in[i] + above[i]);
#ifdef __SSE2__
    if (bpp == 3) {
        // A pixel at a time, its three bytes side by side in 16-bit lanes: the chain runs from pixel
        // to pixel, not from byte to byte.
        // Four bytes are read for three, in one load (the rows are padded for it); the fourth lane
        // is never written back.
        const __m128i zero = _mm_setzero_si128();
        const auto load = [&](const unsigned char* at) {
            quint32 word;
            std::memcpy(&word, at, 4);
            return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(word)), zero);
        };
        const auto magnitude = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
        __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(row[0] | row[1] << 8 | row[2] << 16), zero);
        __m128i c = load(above);
        for (; i < bytes; i += 3) {
            const __m128i b = load(above + i);
            const __m128i pa = magnitude(_mm_sub_epi16(b, c));          // |p - a| = |b - c|
            const __m128i pb = magnitude(_mm_sub_epi16(a, c));          // |p - b| = |a - c|
            const __m128i pc = magnitude(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
            const __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
            const __m128i takeA = _mm_cmpeq_epi16(pa, smallest);
            const __m128i takeB = _mm_andnot_si128(takeA, _mm_cmpeq_epi16(pb, smallest));
            __m128i nearest = _mm_or_si128(_mm_and_si128(takeA, a), _mm_and_si128(takeB, b));
            nearest = _mm_or_si128(nearest, _mm_andnot_si128(_mm_or_si128(takeA, takeB), c));
            const __m128i x = _mm_and_si128(_mm_add_epi16(nearest, load(in + i)), _mm_set1_epi16(0xFF));
            const quint32 word = quint32(_mm_cvtsi128_si32(_mm_packus_epi16(x, zero)));
            row[i] = static_cast<unsigned char>(word);
            row[i + 1] = static_cast<unsigned char>(word >> 8);
            row[i + 2] = static_cast<unsigned char>(word >> 16);
            a = x;
            c = b;
        }
        return true;
    }
#endif
    for (; i < bytes; ++i)
        row[i] = static_cast<unsigned char>(in[i] + paeth(row[i - bpp], above[i], above[i - bpp]));
    return true;
}

// A plain PNG file, 8-bit grey or RGB without transparency nor interlacing, decoded here into
// `out` (rows of width x channels bytes): libspng undoes the Paeth filter, which photographs are
// mostly filtered with, a byte at a time, which costs more than inflating. Every chunk's checksum is
// checked, the picture data must be one run of chunks holding exactly the rows, and the file must
// end with its end chunk; false for anything else, which libspng then decodes or refuses as
// before (what is written to `out` meanwhile is overwritten).
bool decodePlainPng(const unsigned char* file, qint64 size, int width, int height, int channels, unsigned char* out)
{
    Kept& state = kept();
    if (!state.inflating) {
        if (inflateInit(&state.stream) != Z_OK)
            return false;
        state.inflating = true;
    } else if (inflateReset(&state.stream) != Z_OK) {
        return false;
    }
    const qptrdiff rowBytes = qptrdiff(width) * channels;
    // Padded: the Paeth filter reads a byte past a row's last pixel (of the row above, the next
    // row's first byte).
    if (state.rowCapacity < rowBytes + 1) {
        state.filtered.reset(new (std::nothrow) unsigned char[size_t(rowBytes + 1 + 4)]);
        state.zeros.reset(new (std::nothrow) unsigned char[size_t(rowBytes + 1 + 4)]());
        state.rowCapacity = state.filtered && state.zeros ? rowBytes + 1 : 0;
        if (state.rowCapacity == 0)
            return false;
    }
    z_stream& stream = state.stream;
    unsigned char* filtered = state.filtered.get();
    qptrdiff filled = 0;
    int rows = 0;
    bool ended = false, inData = false, afterData = false;
    qint64 offset = 8;
    while (offset + 12 <= size) {
        const unsigned char* chunk = file + offset;
        const qint64 length = readUnsigned(chunk, 4, true);
        if (length > size - offset - 12)
            return false;
        const unsigned char* data = chunk + 8;
        if (crc32(0, chunk + 4, uInt(length + 4)) != readUnsigned(data + length, 4, true))
            return false;
        offset += 12 + length;
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) {
            if (afterData || ended)
                return false;
            inData = true;
            stream.next_in = const_cast<unsigned char*>(data);
            stream.avail_in = uInt(length);
            while (stream.avail_in > 0) {
                unsigned char spare;
                const bool full = rows == height;
                stream.next_out = full ? &spare : filtered + filled;
                stream.avail_out = full ? 1 : uInt(rowBytes + 1 - filled);
                const int result = inflate(&stream, Z_NO_FLUSH);
                if (full && stream.avail_out == 0)
                    return false;   // more rows than the picture has
                if (result != Z_OK && result != Z_STREAM_END)
                    return false;
                if (!full) {
                    filled = rowBytes + 1 - qptrdiff(stream.avail_out);
                    if (filled == rowBytes + 1) {
                        unsigned char* row = out + qptrdiff(rows) * rowBytes;
                        const unsigned char* above = rows == 0 ? state.zeros.get() : row - rowBytes;
                        if (!unfilter(filtered[0], filtered + 1, above, row, rowBytes, channels))
                            return false;
                        ++rows;
                        filled = 0;
                    }
                }
                if (result == Z_STREAM_END) {
                    if (stream.avail_in != 0 || rows != height)
                        return false;
                    ended = true;
                    break;
                }
            }
            continue;
        }
        afterData = inData;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            return ended && length == 0;
        // A critical chunk besides the header (which libspng read already) is left to libspng.
        if (std::memcmp(chunk + 4, "IHDR", 4) != 0 ? (chunk[4] & 0x20) == 0 : offset != 8 + 12 + 13)
            return false;
    }
    return false;
}

// What libpng finds wrong with a file's chunks and libspng may not: libspng stops reading picture
// data once it has every row, so it never checks the checksum of the last chunk of them, nor sees
// that chunk cut short.
enum class ChunkFault
{
    None,
    Cut,       // a chunk runs past the end of the file
    Checksum   // a critical chunk fails its checksum
};

ChunkFault pngChunkFault(const unsigned char* file, qint64 size)
{
    qint64 offset = 8;
    while (offset + 12 <= size) {
        const unsigned char* chunk = file + offset;
        const qint64 length = readUnsigned(chunk, 4, true);
        if (length > size - offset - 12)
            return ChunkFault::Cut;
        const bool critical = (chunk[4] & 0x20) == 0;
        if (critical && crc32(0, chunk + 4, uInt(length + 4)) != readUnsigned(chunk + 8 + length, 4, true))
            return ChunkFault::Checksum;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            break;
        offset += 12 + length;
    }
    return ChunkFault::None;
}

bool decodePng(const QByteArray& bytes, const PictureReading& reading, CImage& image, QString& reason)
{
    const PngLayout layout = layoutOf(bytes, readPngLayout);
    if (!layout.refusal.isEmpty()) {
        reason = layout.refusal;
        return false;
    }
    const SpngContext png;
    spng_ctx* context = png.context;
    if (!context)
        return withQt(bytes, "png", reading, image, reason);
    const size_t size = size_t(bytes.size());
    // Every chunk was found to fit in the file above; what the decoder keeps of the chunks it
    // reads besides the picture (text, mostly) is bounded too, with room for compressed text.
    constexpr size_t keptChunkBytes = size_t(64) << 20;
    spng_set_chunk_limits(context, size, keptChunkBytes);
    spng_set_image_limits(context, 0x7fffffff, 0x7fffffff);
    // As libpng: a critical chunk that fails its checksum fails the file, an ancillary one is
    // dropped.
    spng_set_crc_action(context, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_png_buffer(context, bytes.constData(), size);
    spng_ihdr header{};
    // A header libspng does not read, or one that fails its checksum (libspng reads the size from
    // it before it checks): Qt's reader decides, and says why in its words.
    const auto* file = reinterpret_cast<const unsigned char*>(bytes.constData());
    const bool wholeHeader = size >= 33 && readUnsigned(file + 8, 4, true) == 13 && std::memcmp(file + 12, "IHDR", 4) == 0
                             && crc32(0, file + 12, 17) == readUnsigned(file + 29, 4, true);
    if (!wholeHeader || spng_get_ihdr(context, &header) != 0 || header.width == 0 || header.height == 0
        || header.width > 0x7fffffff || header.height > 0x7fffffff)
        return withQt(bytes, "png", reading, image, reason);
    spng_trns transparency{};
    const bool hasTransparency = spng_get_trns(context, &transparency) == 0;
    const int type = header.color_type;
    const int depth = header.bit_depth;
    const bool greyType = type == SPNG_COLOR_TYPE_GRAYSCALE || type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    // What Qt's reader makes of the file decides the size check: grey only for 8- and 16-bit grey
    // without a transparent level. The picture itself is grey for every grey kind, as Qt's path
    // finds every pixel grey.
    const int checkedChannels = type == SPNG_COLOR_TYPE_GRAYSCALE && (depth == 8 || depth == 16) && !hasTransparency ? 1 : 3;
    const int width = int(header.width), height = int(header.height);
    if (!admitted(width, height, checkedChannels, 0, reading, reason))
        return false;
    const int channels = greyType ? 1 : 3;
    // Qt 6.4's PNG reader applies no EXIF orientation (a PNG's eXIf chunk), so the picture stays
    // as stored here too.
    const int orientation = 1;
    const auto failed = [&](int error) {
        qWarning("libspng error: %s", spng_strerror(error));
        reason = QStringLiteral("cannot be decoded as PNG: ")
                 + (layout.truncated ? QStringLiteral("truncated: the file ends before the picture does")
                                     : QStringLiteral("damaged: not a valid PNG file"));
        return false;
    };
    const bool plain = depth == 8 && header.interlace_method == SPNG_INTERLACE_NONE && !hasTransparency
                       && (type == SPNG_COLOR_TYPE_GRAYSCALE || type == SPNG_COLOR_TYPE_TRUECOLOR);
    const auto decode = [&](unsigned char* rows) {
        if (plain && decodePlainPng(file, qint64(size), width, height, channels, rows))
            return true;
        const ChunkFault fault = pngChunkFault(file, qint64(size));
        if (fault != ChunkFault::None) {
            reason = QStringLiteral("cannot be decoded as PNG: ")
                     + (fault == ChunkFault::Cut || layout.truncated
                            ? QStringLiteral("truncated: the file ends before the picture does")
                            : QStringLiteral("damaged: not a valid PNG file"));
            qWarning("%s", fault == ChunkFault::Cut ? "libspng error: a chunk is cut short"
                                                    : "libspng error: a critical chunk fails its checksum");
            return false;
        }
        const size_t pixels = size_t(width) * size_t(height);
        // 8 bits and less, but grey with alpha: the decoder writes the picture's bytes.
        if (depth <= 8 && type != SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) {
            // The file's own samples where they are the picture's bytes already: libspng then
            // copies rows instead of converting them pixel by pixel.
            const bool asStored = depth == 8 && (type == SPNG_COLOR_TYPE_GRAYSCALE || type == SPNG_COLOR_TYPE_TRUECOLOR);
            const int format = asStored ? SPNG_FMT_PNG : greyType ? SPNG_FMT_G8 : SPNG_FMT_RGB8;
            const int error = spng_decode_image(context, rows, pixels * size_t(channels), format, 0);
            if (error != 0)
                return failed(error);
            // Qt's reader gives the transparent grey level of a 2-, 4- or 8-bit grey file as black
            // (its colour table holds it as transparent black); 1-bit files keep it.
            const int levels = 1 << depth;
            if (greyType && depth >= 2 && hasTransparency && transparency.gray < levels) {
                const auto transparent = static_cast<unsigned char>(transparency.gray * 255 / (levels - 1));
                for (size_t i = 0; i < pixels; ++i)
                    if (rows[i] == transparent)
                        rows[i] = 0;
            }
            return true;
        }
        // The file's own samples, host-endian, then the picture's bytes from them.
        size_t length = 0;
        int error = spng_decoded_image_size(context, SPNG_FMT_PNG, &length);
        if (error != 0)
            return failed(error);
        Kept& state = kept();
        unsigned char* samples = atLeast(state.samples, state.samplesCapacity, qint64(length));
        if (!samples) {
            reason = QStringLiteral("too large: no memory for its pixels");
            return false;
        }
        error = spng_decode_image(context, samples, length, SPNG_FMT_PNG, 0);
        if (error != 0)
            return failed(error);
        const int stride = type == SPNG_COLOR_TYPE_GRAYSCALE ? 1 : type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                         : type == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
        if (depth == 16) {
            const auto* wide = reinterpret_cast<const quint16*>(samples);
            for (size_t i = 0; i < pixels; ++i, wide += stride)
                for (int c = 0; c < channels; ++c)
                    *rows++ = fromSixteenBits(wide[c]);
        } else {
            for (size_t i = 0; i < pixels; ++i, samples += stride)
                *rows++ = *samples;
        }
        return true;
    };
    return decodeInto(width, height, channels, orientation, image, reason, decode);
}

class DirectPictureCodecs final : public PictureCodecs
{
public:
    bool decode(QIODevice& device, const char* format, const PictureReading& reading, CImage& image,
                QString& reason) const override
    {
        const bool jpeg = qstrcmp(format, "jpeg") == 0;
        if (qtForced() || (!jpeg && qstrcmp(format, "png") != 0))
            return decodeWithQt(device, format, reading, image, reason);
        QByteArray bytes;
        const bool decoded = fileBytes(device, bytes, reason)
                             && (jpeg ? decodeJpeg(bytes, reading, image, reason) : decodePng(bytes, reading, image, reason));
        trimKept();
        return decoded;
    }

    QByteArray encodePng(const CImage& image, QString& reason) const override
    {
        const PictureCodecs* codecs = qtCodecs(reason);
        return codecs ? codecs->encodePng(image, reason) : QByteArray();
    }
};

} // namespace

const PictureCodecs& directPictureCodecs()
{
    static const DirectPictureCodecs codecs;
    return codecs;
}

void useQtPictureCodecs(const PictureCodecs& codecs)
{
    givenQt.store(&codecs, std::memory_order_release);
}

} // namespace tesk
