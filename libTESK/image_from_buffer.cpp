// CImage::fromBuffer: a caller's strided pixels copied once into the image's packed layout.
#include "CImage.h"

#include "allocation.h"
#include "global.h"
#include "status_scope.h"

#include <climits>
#include <cstring>
#include <functional>
#include <new>

namespace {

struct OrderLayout
{
    ImageType type;
    int channels;    // bytes a source pixel holds (alpha included)
    int red;         // the source channel of each output byte; grey uses `red` only
    int green;
    int blue;
};

bool layoutOf(PixelOrder order, OrderLayout& layout)
{
    switch (order) {
    case PO_GRAY:
        layout = {IT_GRAY, 1, 0, 0, 0};
        return true;
    case PO_RGB:
        layout = {IT_RGB, 3, 0, 1, 2};
        return true;
    case PO_BGR:
        layout = {IT_RGB, 3, 2, 1, 0};
        return true;
    case PO_RGBA:
        layout = {IT_RGB, 4, 0, 1, 2};
        return true;
    case PO_BGRA:
        layout = {IT_RGB, 4, 2, 1, 0};
        return true;
    }
    return false;
}

void copyPixels(const unsigned char* buffer, int width, int height, const OrderLayout& layout,
                qptrdiff rowStride, qptrdiff pixelStride, qptrdiff channelStride, unsigned char* target)
{
    const int outSize = layout.type == IT_GRAY ? 1 : 3;
    const size_t rowBytes = size_t(width) * size_t(outSize);
    // Rows already packed the way the image keeps them are copied whole.
    const bool packedRows = pixelStride == outSize && layout.red == 0
                            && (outSize == 1 || (channelStride == 1 && layout.blue == 2 && layout.channels == 3));
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = buffer + qptrdiff(y) * rowStride;
        unsigned char* out = target + size_t(y) * rowBytes;
        if (packedRows) {
            std::memcpy(out, row, rowBytes);
            continue;
        }
        if (outSize == 1) {
            for (int x = 0; x < width; ++x)
                out[x] = row[qptrdiff(x) * pixelStride];
            continue;
        }
        const qptrdiff r = layout.red * channelStride;
        const qptrdiff g = layout.green * channelStride;
        const qptrdiff b = layout.blue * channelStride;
        for (int x = 0; x < width; ++x) {
            const unsigned char* pixel = row + qptrdiff(x) * pixelStride;
            out[3 * x] = pixel[r];
            out[3 * x + 1] = pixel[g];
            out[3 * x + 2] = pixel[b];
        }
    }
}

} // namespace

CImage* CImage::fromBuffer(const unsigned char* buffer, int width, int height, PixelOrder order,
                           qptrdiff rowStride, qptrdiff pixelStride, qptrdiff channelStride, CImage* out,
                           CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    return fromBuffer(buffer, width, height, order, rowStride, pixelStride, channelStride, out);
}

CImage* CImage::fromBuffer(const unsigned char* buffer, int width, int height, PixelOrder order,
                           qptrdiff rowStride, qptrdiff pixelStride, qptrdiff channelStride, CImage* out)
{
    OrderLayout layout;
    const bool known = layoutOf(order, layout);
    const int outSize = known && layout.type == IT_GRAY ? 1 : 3;
    if (!buffer || !known || width <= 0 || height <= 0
        || static_cast<long long>(width) * height > INT_MAX / outSize) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT) << "ERROR: Incorrect pixel buffer!" << Qt::endl;
        return nullptr;
    }
    // The source may lie in the target's own block, which resizing could move or overwrite: the
    // pixels then go through an image of their own, handed over at the end. The source spans
    // from its lowest to its highest byte, whichever way its strides run.
    bool overlaps = false;
    if (out && out->data) {
        qptrdiff low = 0;
        qptrdiff high = 0;
        for (const qptrdiff reach : {qptrdiff(height - 1) * rowStride, qptrdiff(width - 1) * pixelStride,
                                     qptrdiff(layout.channels - 1) * channelStride})
            (reach < 0 ? low : high) += reach;
        const unsigned char* first = buffer + low;
        const unsigned char* last = buffer + high;   // inclusive
        const unsigned char* begin = out->data;
        const unsigned char* end = begin + size_t(out->getPixelSize(out->type)) * size_t(out->width)
                                               * size_t(out->height);
        overlaps = std::less<const unsigned char*>()(first, end) && std::less_equal<const unsigned char*>()(begin, last);
    }
    if (!out || overlaps) {
        CImage* image = new (std::nothrow) CImage(width, height, layout.type);
        if (!image || !image->data) {
            delete image;
            tesk_detail::reportOutOfMemory();
            return nullptr;
        }
        copyPixels(buffer, width, height, layout, rowStride, pixelStride, channelStride, image->data);
        if (!out)
            return image;
        *out = std::move(*image);
        delete image;
        return out;
    }
    out->resize(width, height, layout.type);
    if (!out->data)
        return nullptr;   // resize has written why
    copyPixels(buffer, width, height, layout, rowStride, pixelStride, channelStride, out->data);
    return out;
}
