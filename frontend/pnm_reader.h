// A reader for every kind of PNM file in use: plain and binary bitmaps, grey maps and colour maps
// (P1 to P6) and PAM (P7), with any maxval up to 65535.
//
//     QFile file("picture.pgm");
//     file.open(QIODevice::ReadOnly);
//     CImage image;
//     QString reason;
//     if (!tesk::readPnm(file, {}, image, reason))
//         tesk::printError("picture.pgm: " + reason);
//
// The library's own loader stores 8-bit samples as they are; this one gives every picture the
// 0 .. 255 range a histogram's bins are laid over. A sample s of a file with maxval m becomes
// (min(s, m) * 255 + floor(m / 2)) / m in integers, halves rounding up: nothing changes for
// maxval 255, 1-, 2- and 4-bit samples are bit-replicated as PNG does it, a 16-bit sample v becomes
// round(v / 257). A bitmap's 1 is black (0), its 0 white (255).
//
// Grey kinds (P1, P2, P4, P5, PAM of depth 1 or 2) give a grey image, the others an RGB image; a
// PAM alpha channel is dropped, not blended. Blank characters are those of the C locale (space,
// tab, line feed, carriage return, vertical tab, form feed); a "#" outside a number begins a
// comment that runs to the end of its line, in the header and in a plain raster alike. The raster
// of a binary file begins after the one blank that ends the header; bytes after it are not read.
#ifndef TESK_TOOL_PNM_READER_H
#define TESK_TOOL_PNM_READER_H

#include <QString>

#include <functional>

class CImage;
class QIODevice;

namespace tesk {

// What the caller decides about a picture's declared size once the header is read and before any
// memory is taken for its pixels: empty to go on, otherwise the reason it is refused. `channels`
// is the pixel size of the image that would be made, 1 for grey and 3 for RGB; `decoderBytes` what
// the decoder keeps besides while it decodes, in bytes (the coefficients of a progressive JPEG; 0
// for PNM and PNG, which are decoded row by row).
using SizeCheck = std::function<QString(qint64 width, qint64 height, int channels, qint64 decoderBytes)>;

// The most bytes of pixels a picture may have: the library's images count their bytes in an int.
constexpr qint64 maxRasterBytes = 2147483647;

// Empty when a picture of this size fits the library's images, otherwise the refusal, which names
// the size.
QString rasterRefusal(qint64 width, qint64 height, int channels);

// True when the two bytes begin a PNM file this reader knows (P1 to P7).
bool isPnmMagic(const char* bytes, qint64 size);

// Reads one picture from the device's current position into `image`. On failure `image` is
// untouched and `reason` says why, for a user. An empty `check` admits every size. Precondition:
// the device is open for reading.
bool readPnm(QIODevice& device, const SizeCheck& check, CImage& image, QString& reason);

} // namespace tesk

#endif
