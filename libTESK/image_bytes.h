// The byte counts of an image's block, shared by the image and its PNM files, and the line both
// write for a type they cannot handle. Internal to the library (not installed), and hidden from its
// exported symbols.
//
//     const int bytes = blockBytes(width, height, pixelSizeOf(type));   // 0: no block to hold
#ifndef LIBTESK_IMAGE_BYTES_H
#define LIBTESK_IMAGE_BYTES_H

#include "CImage.h"

#include <climits>

namespace tesk_detail __attribute__((visibility("hidden"))) {

inline int pixelSizeOf(ImageType type)
{
    switch (type) {
    case IT_RGB:
        return 3;
    case IT_GRAY:
        return 1;
    default:
        return 0;
    }
}

// The byte count of a width x height image of pixel size ps, or 0 when the image holds no block:
// a dimension or the pixel size not positive, or a count beyond the int range.
inline int blockBytes(int width, int height, int ps)
{
    if (width <= 0 || height <= 0 || ps <= 0)
        return 0;
    // width * height fits a long long; multiplying that by ps might not, so it is compared first.
    const long long pixels = static_cast<long long>(width) * height;
    return pixels > INT_MAX / ps ? 0 : static_cast<int>(pixels * ps);
}

// True when the dimensions and the type describe an image that should hold a block it does not
// have: its byte count is positive but beyond the int range.
inline bool sizeBeyondRange(int width, int height, int ps)
{
    return width > 0 && height > 0 && ps > 0 && blockBytes(width, height, ps) == 0;
}

// Writes "ERROR: Image type not supported!" to aout, with no end of line and no flush: the next
// write to aout continues this line.
void reportTypeNotSupported();

} // namespace tesk_detail

#endif
