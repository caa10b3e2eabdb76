#include "picture_headers.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>

#include <algorithm>

namespace tesk {

namespace {

// The device read at given offsets, put back where it was when this goes.
class Bytes
{
public:
    explicit Bytes(QIODevice& device) : device(device), start(device.pos()), size(device.size()) {}
    ~Bytes() { device.seek(start); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    // The bytes from `offset` to the end of the file.
    qint64 left(qint64 offset) const { return std::max<qint64>(0, size - offset); }

    // `count` bytes at `offset` (from the start of the file); fewer at its end.
    QByteArray at(qint64 offset, qint64 count)
    {
        if (count <= 0 || !device.seek(offset))
            return QByteArray();
        return device.read(std::min(count, left(offset)));
    }

private:
    QIODevice& device;
    qint64 start;
    qint64 size;
};

quint32 bigEndian32(const QByteArray& bytes, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return quint32(quint8(bytes[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

quint32 bigEndian16(const QByteArray& bytes, qsizetype at)
{
    return quint32(quint8(bytes[at])) << 8 | quint8(bytes[at + 1]);
}

} // namespace

PngLayout readPngLayout(QIODevice& device)
{
    PngLayout layout;
    Bytes file(device);
    constexpr qint64 signature = 8;
    qint64 offset = signature;
    while (true) {
        if (file.left(offset) == 0) {   // no end chunk
            layout.truncated = true;
            return layout;
        }
        const QByteArray header = file.at(offset, 8);
        if (header.size() < 8) {
            layout.refusal = QStringLiteral("truncated: the file ends inside a chunk header");
            return layout;
        }
        const quint32 length = bigEndian32(header, 0);
        const QByteArray type = header.mid(4, 4);
        // Length, type, data and checksum.
        const qint64 whole = 12 + qint64(length);
        if (whole > file.left(offset)) {
            if (type == "IDAT") {
                layout.truncated = true;
                return layout;
            }
            layout.refusal = QStringLiteral("damaged: a chunk runs past the end of the file");
            return layout;
        }
        if (type == "IEND")
            return layout;
        offset += whole;
    }
}

JpegLayout readJpegLayout(QIODevice& device)
{
    JpegLayout layout;
    Bytes file(device);
    const qint64 size = device.size();
    layout.endsWhole = size >= 4 && file.at(size - 2, 2) == QByteArray("\xff\xd9", 2);
    const QString truncated = QStringLiteral("truncated: the file ends inside a marker segment");
    // Per component of the frame: horizontal and vertical sampling factors.
    struct Component
    {
        int h = 1;
        int v = 1;
    };
    QList<Component> components;
    qint64 width = 0;
    qint64 height = 0;
    bool progressive = false;
    // Huffman-coded (SOF0, SOF1, SOF2): every block of every component costs its scans at least a
    // bit (a DC code of a progressive first scan) or two (a DC code and an end of block).
    int bitsEachBlock = 0;
    qint64 offset = 2;   // after the start-of-image marker
    while (true) {
        // Markers may be preceded by fill bytes 0xFF.
        QByteArray marker = file.at(offset, 2);
        while (marker.size() == 2 && quint8(marker[0]) == 0xFF && quint8(marker[1]) == 0xFF)
            marker = file.at(++offset, 2);
        if (marker.size() < 2) {
            layout.refusal = truncated;
            return layout;
        }
        if (quint8(marker[0]) != 0xFF)
            return layout;   // not a marker: the decoder says what is wrong
        const quint8 code = quint8(marker[1]);
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {   // markers without a segment
            offset += 2;
            continue;
        }
        if (code == 0xD9)   // the end of the picture before any scan
            return layout;
        const QByteArray lengthBytes = file.at(offset + 2, 2);
        if (lengthBytes.size() < 2) {
            layout.refusal = truncated;
            return layout;
        }
        const qint64 length = bigEndian16(lengthBytes, 0);
        if (length < 2)
            return layout;
        if (length > file.left(offset + 2)) {
            layout.refusal = truncated;
            return layout;
        }
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame && components.isEmpty()) {
            const QByteArray segment = file.at(offset + 4, length - 2);
            if (segment.size() < 6)
                return layout;
            height = bigEndian16(segment, 1);
            width = bigEndian16(segment, 3);
            const int count = quint8(segment[5]);
            for (int i = 0; i < count && 6 + 3 * i + 2 < segment.size(); ++i) {
                const quint8 factors = quint8(segment[6 + 3 * i + 1]);
                components.append({std::max(1, factors >> 4), std::max(1, factors & 15)});
            }
            // Progressive: SOF2, SOF6, SOF10 and SOF14.
            progressive = (code & 3) == 2;
            // Arithmetic coding can spend less than a bit on a block, and lossless coding has no
            // blocks: no least size is known for them.
            bitsEachBlock = code == 0xC0 || code == 0xC1 ? 2 : code == 0xC2 ? 1 : 0;
        }
        if (code == 0xDA) {   // start of scan
            if (components.isEmpty())
                return layout;
            const QByteArray segment = file.at(offset + 4, 1);
            const bool partial = segment.size() == 1 && quint8(segment[0]) < components.size();
            int hMax = 1, vMax = 1;
            for (const Component& c : components) {
                hMax = std::max(hMax, c.h);
                vMax = std::max(vMax, c.v);
            }
            // A decoder allocates the whole picture (and a progressive one every coefficient) from
            // the frame's size before it finds the data missing: a file of a few kilobytes that
            // declares 20000 x 20000 pixels would cost gigabytes. The blocks are counted without
            // the padding of interleaved scans, the least any coding of the frame has.
            qint64 leastBits = 0;
            for (const Component& c : components) {
                const qint64 columns = (width * c.h + hMax - 1) / hMax;
                const qint64 rows = (height * c.v + vMax - 1) / vMax;
                leastBits += (columns + 7) / 8 * ((rows + 7) / 8) * bitsEachBlock;
            }
            const qint64 data = size - (offset + 2 + length);
            if ((leastBits + 7) / 8 > data) {
                layout.refusal = QStringLiteral("truncated: the file is too short for the %1x%2 picture it declares "
                                                "(%3 bytes of picture data, where it needs at least %4)")
                                     .arg(width)
                                     .arg(height)
                                     .arg(std::max<qint64>(data, 0))
                                     .arg((leastBits + 7) / 8);
                return layout;
            }
            if (progressive || partial) {
                // As the decoder sizes its buffers: each component's blocks, rounded up to whole
                // groups of its sampling factors.
                for (const Component& c : components) {
                    const qint64 columns = (width * c.h + hMax - 1) / hMax;
                    const qint64 rows = (height * c.v + vMax - 1) / vMax;
                    const qint64 blocksAcross = ((columns + 7) / 8 + c.h - 1) / c.h * c.h;
                    const qint64 blocksDown = ((rows + 7) / 8 + c.v - 1) / c.v * c.v;
                    layout.coefficientBytes += blocksAcross * blocksDown * 64 * 2;
                }
            }
            return layout;
        }
        offset += 2 + length;
    }
}

} // namespace tesk
