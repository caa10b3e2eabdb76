// What a PNG or JPEG file declares, read from its own bytes before a decoder sees it: the decoders
// believe the lengths a file gives and allocate for them (libpng took 2 GB for the text chunk of a
// 141-byte file that said it was that long, and Qt owns libpng's state, so its chunk limit cannot
// be set), and the decoder's working set depends on how the picture is coded, which the size Qt
// reports does not say.
//
//     const tesk::PngLayout layout = tesk::readPngLayout(device);
//     if (!layout.refusal.isEmpty())
//         return fail(layout.refusal);        // "damaged: a chunk runs past the end of the file"
//
// Both readers leave the device where they found it. Precondition: the device is open for reading
// and allows seeking.
#ifndef TESK_TOOL_PICTURE_HEADERS_H
#define TESK_TOOL_PICTURE_HEADERS_H

#include <QString>

class QIODevice;

namespace tesk {

struct PngLayout
{
    // Empty when every chunk header up to the picture data is whole and every chunk fits in the
    // file; otherwise why the file is refused.
    QString refusal;
    // The file ends inside its picture data, or before its end chunk: a decoder's failure is then
    // the file's truncation.
    bool truncated = false;
};

// Walks the chunk headers after the signature. A chunk longer than what is left of the file is
// refused, except picture data (IDAT), which decoders read piece by piece: a file cut inside it is
// truncated, and left to the decoder to fail on. Nothing is allocated for a chunk's length.
PngLayout readPngLayout(QIODevice& device);

struct JpegLayout
{
    // Empty when the marker segments up to the first scan fit in the file; otherwise why the file
    // is refused ("truncated: ...").
    QString refusal;
    // The bytes of coefficients the decoder keeps of the whole picture at once: a progressive
    // picture, or one whose first scan holds fewer components than the frame (so later scans
    // complete it), is decoded from a buffer of every block's 64 coefficients of 2 bytes each.
    // 0 when the picture is decoded row by row, or when no frame header was found (the decoder
    // then fails on its own).
    qint64 coefficientBytes = 0;
    // The file's last two bytes are the end-of-image marker.
    bool endsWhole = false;
};

// Walks the marker segments from the start-of-image marker to the first scan.
JpegLayout readJpegLayout(QIODevice& device);

} // namespace tesk

#endif
