#include "pnm_reader.h"

#include <libTESK/CImage.h>
#include <libTESK/pnm_words.h>

#include <QByteArray>
#include <QIODevice>
#include <QList>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace tesk {

namespace {

constexpr qint64 maxHeaderBytes = 1 << 20;
// Numbers in a file are read up to this and no further, so that no digit string can overflow.
constexpr qint64 numberCeiling = qint64(1) << 40;

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The header rules of this reader: every blank of the C locale, and a "#" ends a number and begins
// a comment (the library's loader keeps a "#" inside a word, and takes fewer blanks).
struct HeaderRules
{
    static bool isBlank(int c) { return tesk::isBlank(c); }
    static constexpr bool commentEndsWord = true;
};

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

// The device read through a buffer of its own: header and plain rasters are read a byte at a time.
class Input
{
public:
    explicit Input(QIODevice& device)
        : device(device), buffer(1 << 16, Qt::Uninitialized)
    {
    }

    // The next byte, or -1 at the end (or once `limit` bytes were taken).
    int get()
    {
        if (consumed >= limit || (at == end && !fill()))
            return -1;
        ++consumed;
        return static_cast<unsigned char>(buffer[at++]);
    }

    // The next byte that is neither blank nor part of a comment, or -1 at the end.
    int skipBlanks() { return tesk_detail::skipPnmBlanks<HeaderRules>(*this); }

    // `count` bytes into `to`; false when the input ends first.
    bool read(char* to, qint64 count)
    {
        const qint64 buffered = std::min(count, end - at);
        std::memcpy(to, buffer.constData() + at, size_t(buffered));
        at += buffered;
        qint64 done = buffered;
        while (done < count) {
            const qint64 got = device.read(to + done, std::min<qint64>(count - done, qint64(1) << 30));
            if (got <= 0)
                return false;
            done += got;
        }
        return true;
    }

    // The bytes left to read, or -1 when the device cannot tell (a pipe).
    qint64 remaining() const
    {
        if (device.isSequential())
            return -1;
        return (end - at) + std::max<qint64>(0, device.size() - device.pos());
    }

    // Bytes taken with get() so far, and how many may be: a header is a few dozen bytes, and an
    // endless comment (or an endless device behind a PNM name) must not keep the reader busy.
    qint64 consumed = 0;
    qint64 limit = maxHeaderBytes;

private:
    bool fill()
    {
        const qint64 got = device.read(buffer.data(), buffer.size());
        if (got <= 0)
            return false;
        at = 0;
        end = got;
        return true;
    }

    QIODevice& device;
    QByteArray buffer;
    qint64 at = 0;
    qint64 end = 0;
};

enum class Number
{
    Ok,
    End,    // the input ended before a digit
    Junk    // something other than a digit where a number begins, or right after one
};

// A decimal number after any blanks and comments, and the one character that ends it (a blank, or
// a comment with its line feed). A number ended by the end of the input is whole when `endMayClose`.
Number readNumber(Input& input, qint64& value, bool endMayClose)
{
    using tesk_detail::PnmWordEnd;
    value = 0;
    const PnmWordEnd end = tesk_detail::readPnmWord<HeaderRules>(input, [&](int c) {
        if (!isDigit(c))
            return false;
        value = std::min(numberCeiling, value * 10 + (c - '0'));
        return true;
    });
    switch (end) {
    case PnmWordEnd::None:
        return Number::End;
    case PnmWordEnd::Blank:
    case PnmWordEnd::Comment:
        return Number::Ok;
    case PnmWordEnd::CommentToEnd:
    case PnmWordEnd::End:
        return endMayClose ? Number::Ok : Number::End;
    case PnmWordEnd::Stopped:
        break;
    }
    return Number::Junk;
}

struct Header
{
    int kind = 0;          // the digit of the magic
    qint64 width = 0;
    qint64 height = 0;
    qint64 depth = 0;      // samples in a pixel of the file
    qint64 maxval = 0;
    bool plain = false;
};

const QString badSize = QStringLiteral("bad size in the header (width and height must be positive whole numbers)");
const QString badMaxval = QStringLiteral("bad maxval in the header (a whole number from 1 to 65535)");
const QString truncated = QStringLiteral("truncated: fewer pixel bytes than the header announces");

bool readPnmHeader(Input& input, Header& header, QString& reason)
{
    header.plain = header.kind <= 3;
    header.depth = header.kind == 3 || header.kind == 6 ? 3 : 1;
    Number number = readNumber(input, header.width, false);
    if (number == Number::Ok)
        number = readNumber(input, header.height, false);
    if (number != Number::Ok || header.width < 1 || header.height < 1) {
        reason = number == Number::End ? truncated : badSize;
        return false;
    }
    if (header.kind == 1 || header.kind == 4) {
        header.maxval = 1;
        return true;
    }
    number = readNumber(input, header.maxval, false);
    if (number != Number::Ok || header.maxval < 1 || header.maxval > 65535) {
        reason = number == Number::End ? truncated : badMaxval;
        return false;
    }
    return true;
}

// One line of a PAM header, without its line feed; false at the end of the input.
bool readLine(Input& input, QByteArray& line)
{
    line.clear();
    for (;;) {
        const int c = input.get();
        if (c == -1)
            return false;
        if (c == '\n')
            return true;
        if (line.size() < 1024)
            line.append(char(c));
    }
}

struct TupleType
{
    const char* name;
    int depth;
};

// The tuple types whose pixels are grey or colour, possibly with alpha.
const TupleType tupleTypes[] = {
    {"BLACKANDWHITE", 1}, {"GRAYSCALE", 1},           {"BLACKANDWHITE_ALPHA", 2},
    {"GRAYSCALE_ALPHA", 2}, {"RGB", 3},              {"RGB_ALPHA", 4},
};

bool readPamHeader(Input& input, Header& header, QString& reason)
{
    const QString badHeader = QStringLiteral("bad PAM header (%1)");
    QByteArray line;
    QByteArray tupleType;
    // P7 is followed by its line feed: "P7 332" is another format.
    if (input.get() != '\n') {
        reason = badHeader.arg(QStringLiteral("the magic P7 must end its line"));
        return false;
    }
    // A field that is absent stays -1; one whose value is not a number becomes `malformed`.
    constexpr qint64 malformed = -2;
    header.width = header.height = header.depth = header.maxval = -1;
    for (;;) {
        if (!readLine(input, line)) {
            reason = truncated;
            return false;
        }
        const QList<QByteArray> words = line.simplified().split(' ');
        const QByteArray& key = words.constFirst();
        if (key.isEmpty() || key.startsWith('#'))
            continue;
        if (key == "ENDHDR")
            break;
        if (key == "TUPLTYPE") {
            tupleType += (tupleType.isEmpty() ? QByteArray() : QByteArray(" ")) + line.simplified().mid(9);
            continue;
        }
        qint64* field = key == "WIDTH" ? &header.width
                        : key == "HEIGHT" ? &header.height
                        : key == "DEPTH" ? &header.depth
                        : key == "MAXVAL" ? &header.maxval
                                          : nullptr;
        if (!field) {
            reason = badHeader.arg(QStringLiteral("unknown line '%1'").arg(QString::fromLatin1(line.left(40))));
            return false;
        }
        // Read as the other kinds read their numbers: decimal digits only, no sign, point or
        // prefix, held at numberCeiling. What is not such a number is a bad value of its field.
        const bool digits = words.size() == 2
                            && std::all_of(words[1].cbegin(), words[1].cend(), [](char c) { return isDigit(c); });
        qint64 value = 0;
        for (const char c : digits ? words[1] : QByteArray())
            value = std::min(numberCeiling, value * 10 + (c - '0'));
        *field = digits ? value : malformed;
    }
    if (header.width == -1 || header.height == -1 || header.depth == -1 || header.maxval == -1) {
        reason = badHeader.arg(QStringLiteral("WIDTH, HEIGHT, DEPTH and MAXVAL are all needed"));
        return false;
    }
    if (header.width < 1 || header.height < 1) {
        reason = badSize;
        return false;
    }
    if (header.maxval < 1 || header.maxval > 65535) {
        reason = badMaxval;
        return false;
    }
    if (header.depth == malformed || header.depth == numberCeiling) {
        reason = QStringLiteral("bad depth in the header (a whole number from 1 to 4)");
        return false;
    }
    if (header.depth < 1 || header.depth > 4) {
        reason = QStringLiteral("a PAM file of depth %1: only grey (1), grey and alpha (2), RGB (3) and RGB and "
                                "alpha (4) are read")
                     .arg(header.depth);
        return false;
    }
    if (!tupleType.isEmpty()) {
        const auto known = std::find_if(std::begin(tupleTypes), std::end(tupleTypes),
                                        [&](const TupleType& t) { return tupleType == t.name; });
        if (known == std::end(tupleTypes) || known->depth != header.depth) {
            reason = QStringLiteral("a PAM file of tuple type %1 and depth %2: only grey and RGB, with or without "
                                    "alpha, are read")
                         .arg(QString::fromLatin1(tupleType.left(40)))
                         .arg(header.depth);
            return false;
        }
    }
    // The one line feed after ENDHDR is the blank that ends the header.
    return true;
}

// Sample -> byte for an 8-bit maxval (the whole table) or the rule itself for 16-bit samples.
class Rescale
{
public:
    explicit Rescale(qint64 maxval)
        : maxval(quint32(maxval))
    {
        if (maxval < 256)
            for (quint32 s = 0; s < 256; ++s)
                table[s] = (*this)(s);
    }
    unsigned char operator()(quint32 sample) const
    {
        return static_cast<unsigned char>((std::min(sample, maxval) * 255 + maxval / 2) / maxval);
    }
    unsigned char byte(unsigned char sample) const { return table[sample]; }

private:
    quint32 maxval;
    unsigned char table[256] = {};
};

// The raster of a binary file, row by row, the kept channels rescaled.
bool readBinaryRaster(Input& input, const Header& header, int channels, CImage& image, QString& reason)
{
    unsigned char* out = image.data;
    const qint64 width = header.width;
    if (header.kind == 4) {
        const qint64 rowBytes = (width + 7) / 8;
        std::vector<char> row(static_cast<size_t>(rowBytes));
        for (qint64 y = 0; y < header.height; ++y) {
            if (!input.read(row.data(), rowBytes)) {
                reason = truncated;
                return false;
            }
            for (qint64 x = 0; x < width; ++x)
                *out++ = (static_cast<unsigned char>(row[size_t(x / 8)]) >> (7 - x % 8)) & 1 ? 0 : 255;
        }
        return true;
    }
    const int sampleBytes = header.maxval < 256 ? 1 : 2;
    if (sampleBytes == 1 && header.maxval == 255 && header.depth == channels) {
        if (!input.read(reinterpret_cast<char*>(out), width * header.height * channels)) {
            reason = truncated;
            return false;
        }
        return true;
    }
    const Rescale rescale(header.maxval);
    const qint64 rowBytes = width * header.depth * sampleBytes;
    std::vector<unsigned char> row(static_cast<size_t>(rowBytes));
    for (qint64 y = 0; y < header.height; ++y) {
        if (!input.read(reinterpret_cast<char*>(row.data()), rowBytes)) {
            reason = truncated;
            return false;
        }
        const unsigned char* pixel = row.data();
        for (qint64 x = 0; x < width; ++x, pixel += header.depth * sampleBytes)
            for (int c = 0; c < channels; ++c) {
                if (sampleBytes == 1)
                    *out++ = rescale.byte(pixel[c]);
                else
                    *out++ = rescale(quint32(pixel[2 * c]) << 8 | pixel[2 * c + 1]);
            }
    }
    return true;
}

bool readPlainRaster(Input& input, const Header& header, int channels, CImage& image, QString& reason)
{
    unsigned char* out = image.data;
    const qint64 pixels = header.width * header.height;
    if (header.kind == 1) {
        for (qint64 i = 0; i < pixels; ++i) {
            const int c = input.skipBlanks();
            if (c != '0' && c != '1') {
                reason = c == -1 ? truncated : QStringLiteral("bad pixel data (a plain bitmap holds 0 and 1)");
                return false;
            }
            *out++ = c == '1' ? 0 : 255;
        }
        return true;
    }
    const Rescale rescale(header.maxval);
    for (qint64 i = 0; i < pixels * channels; ++i) {
        qint64 sample = 0;
        const Number number = readNumber(input, sample, i + 1 == pixels * channels);
        if (number != Number::Ok) {
            reason = number == Number::End ? truncated : QStringLiteral("bad pixel data (a plain file holds decimal numbers)");
            return false;
        }
        *out++ = rescale(quint32(std::min<qint64>(sample, 65535)));
    }
    return true;
}

} // namespace

QString rasterRefusal(qint64 width, qint64 height, int channels)
{
    // Each side is bounded first, so that the product cannot overflow.
    if (width <= maxRasterBytes && height <= maxRasterBytes && width * height <= maxRasterBytes / channels)
        return QString();
    return QStringLiteral("too large: %1x%2 pixels take more than %3 bytes").arg(width).arg(height).arg(maxRasterBytes);
}

bool isPnmMagic(const char* bytes, qint64 size)
{
    return size >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7';
}

bool readPnm(QIODevice& device, const SizeCheck& check, CImage& image, QString& reason)
{
    Input input(device);
    char magic[2];
    magic[0] = char(input.get());
    magic[1] = char(input.get());
    if (!isPnmMagic(magic, 2)) {
        reason = QStringLiteral("not a PNM file (P1 to P7)");
        return false;
    }
    Header header;
    header.kind = magic[1] - '0';
    if (!(header.kind == 7 ? readPamHeader(input, header, reason) : readPnmHeader(input, header, reason))) {
        if (input.consumed >= input.limit)
            reason = QStringLiteral("bad header (longer than %1 bytes)").arg(maxHeaderBytes);
        return false;
    }
    input.limit = std::numeric_limits<qint64>::max();
    const int channels = header.depth >= 3 ? 3 : 1;
    QString refusal = rasterRefusal(header.width, header.height, channels);
    if (refusal.isEmpty() && check)
        refusal = check(header.width, header.height, channels, 0);
    if (!refusal.isEmpty()) {
        reason = refusal;
        return false;
    }
    // A file that cannot hold its raster fails before memory is taken for it.
    const qint64 remaining = input.remaining();
    if (remaining >= 0) {
        // A plain sample takes a digit and a blank, the last one only its digit; a bit, one digit.
        const qint64 samples = header.width * header.height * header.depth;
        const qint64 least = header.kind == 4 ? (header.width + 7) / 8 * header.height
                             : header.kind == 1 ? samples
                             : header.plain     ? 2 * samples - 1
                                                : samples * (header.maxval < 256 ? 1 : 2);
        if (remaining < least) {
            reason = truncated;
            return false;
        }
    }
    CImage loaded(int(header.width), int(header.height), channels == 3 ? IT_RGB : IT_GRAY);
    if (!loaded.data) {
        reason = QStringLiteral("too large: no memory for its pixels");
        return false;
    }
    const bool read = header.plain ? readPlainRaster(input, header, channels, loaded, reason)
                                   : readBinaryRaster(input, header, channels, loaded, reason);
    if (!read)
        return false;
    image = std::move(loaded);
    return true;
}

} // namespace tesk
