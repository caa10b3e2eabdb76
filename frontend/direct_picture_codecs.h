// The PNG and JPEG codecs the tool reads with: libjpeg-turbo's TurboJPEG and libspng, decoding
// straight into the picture's own block, on Qt Core alone, with Qt Gui's codecs (qt_picture_codecs.h)
// behind them for PNG writing and for what they do not read the same way (CMYK and YCCK JPEG files, which TurboJPEG gives only as
// CMYK, and files whose headers they cannot read, so that such a file fails with Qt's reason).
// Plain 8-bit grey and RGB PNG files (no transparency, not interlaced) are inflated and unfiltered
// here, the rest by libspng. They give the pixels Qt's codecs give, bit for bit: JPEG by the
// accurate integer transform with smooth ("fancy") upsampling, which is what Qt's libjpeg does by
// default; PNG rescaled, turned grey and stripped of alpha by the same rules. The EXIF orientation
// is read as Qt reads it (the APP1 segments of a JPEG file; a PNG's eXIf chunk is not read by Qt
// 6.4, nor here) and applied by the same eight transforms. Where Qt's reader accepted a JPEG file
// cut between its scans or without its end marker, these refuse it as truncated.
//
//     tesk::useQtPictureCodecs(tesk::qtPictureCodecs());   // when Qt's are linked in too
//     tesk::usePictureCodecs(tesk::directPictureCodecs());
//
// Qt's codecs are loaded the first time they are needed, from the Qt codecs module beside the
// binary that holds these (the codecs module: the two are built and installed in one folder), so
// that a process which only reads PNG and JPEG files these decode never loads Qt Gui; a program
// that links Qt's codecs itself hands them over with useQtPictureCodecs. When they cannot be
// loaded, what needs them fails with why ("the Qt Gui codecs could not be loaded (...)"), and
// the rest is read as ever.
//
// Kept between pictures, per thread: the decoder's handle, the file's bytes, the inflater and a
// spare picture block, so that a folder of pictures of one size takes almost no fresh memory after
// the first; blocks beyond 64 MiB are let go after each picture. A picture is decoded into the
// spare block and then swapped with the caller's image: a caller that keeps its image from
// picture to picture (the Python package does) hands its old block back for the next one, and one
// that frees it (the tool) hands it to the allocator, which gives it to the next picture.
//
// TESK_PICTURE_DECODERS=qt in the environment (read once per process) sends every picture through
// Qt's codecs, the reader of earlier versions: the tests compare the two.
#ifndef TESK_TOOL_DIRECT_PICTURE_CODECS_H
#define TESK_TOOL_DIRECT_PICTURE_CODECS_H

#include "picture_codecs.h"

namespace tesk {

// The returned object is owned by the process and lives until it exits.
const PictureCodecs& directPictureCodecs();

// Makes `codecs` the ones the direct codecs hand to Qt's from now on, instead of loading them.
// Precondition: `codecs` lives until the process exits, and are not the direct codecs themselves.
void useQtPictureCodecs(const PictureCodecs& codecs);

} // namespace tesk

#endif
