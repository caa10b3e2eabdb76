/*
 * Holds a block of pixel bytes with its width, height and type, and converts between that block
 * and matrices of doubles. Pixels come in from a raw buffer, a PNM file, another image or a matrix
 * stretched to grey, and go out as intensity or colour-opponent channels. The block is obtained
 * with malloc or realloc and released with free, so whatever is stored in `data` has to come from
 * the same allocator. An image can carry a size and type without a block, which is why the readers
 * check `data` before touching pixels. Overloads taking a status open a scope and call the plain
 * overload inside it.
 */
#include "CImage.h"

#include "CMatrix.h"
#include "allocation.h"
#include "global.h"
#include "image_bytes.h"
#include "intensity_rows.h"
#include "pnm_files.h"
#include "status_scope.h"
#include "vector_lanes.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

using tesk_detail::blockBytes;
using tesk_detail::loadPnmFile;
using tesk_detail::pixelSizeOf;
using tesk_detail::prepareOutput;
using tesk_detail::readPnmHeaderWord;
using tesk_detail::reportOutOfMemory;
using tesk_detail::reportTypeNotSupported;
using tesk_detail::savePnmFile;

void tesk_detail::reportTypeNotSupported()
{
    // No end of line and no flush: the next write to aout continues this line.
    tesk_detail::Refusal(SC_UNSUPPORTED_TYPE) << "ERROR: Image type not supported!";
}

namespace {

// Crop amounts can push a size below the int range: width 0 with left and right both INT_MAX gives
// -4294967294, which becomes INT_MIN here instead of wrapping round to a plausible positive size.
int clampToInt(long long value)
{
    if (value < INT_MIN)
        return INT_MIN;
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value);
}

// One grey pixel from a scaled value: NaN gives 0; the top is held at 255 so that an infinite
// factor (a range so small that 255 / range overflows) cannot reach an out-of-range conversion.
unsigned char scaledPixel(double t)
{
    if (!(t >= 0.0))
        return 0;
    if (t >= 255.0)
        return 255;
    // The conversion truncates, so the caller adds 0.5 beforehand to round to nearest: 127.6
    // arrives as 128.1 and gives 128.
    return static_cast<unsigned char>(static_cast<int>(t));
}

// Elements a prepared channel matrix can take: none without storage, none for a null matrix (so
// that the channel methods hand a failed preparation back as null without writing).
long long channelElements(const CMatrix* matrix)
{
    if (!matrix || !matrix->data || matrix->rows <= 0 || matrix->cols <= 0)
        return 0;
    return static_cast<long long>(matrix->rows) * matrix->cols;
}

void zeroChannel(CMatrix* matrix)
{
    const long long n = channelElements(matrix);
    for (long long i = 0; i < n; ++i)
        matrix->data[i] = 0.0;
}

} // namespace

CImage::CImage()
    : data(nullptr), width(0), height(0), type(IT_NONE)
{
}

CImage::CImage(int width, int height, ImageType type)
    : data(nullptr), width(width), height(height), type(type)
{
    // A size or type that yields no bytes leaves `data` null but keeps the width, height and type
    // as given; only a failed allocation resets them. The new block is not initialised.
    const int bytes = blockBytes(width, height, pixelSizeOf(type));
    if (bytes > 0) {
        data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes)));
        if (!data) {
            this->width = 0;
            this->height = 0;
            this->type = IT_NONE;
            reportOutOfMemory();
        }
    }
}

CImage::CImage(const char* buffer, int width, int height, ImageType type)
    : CImage(width, height, type)
{
    // The members are read through `this`, not the parameters that hide them: after a failed
    // allocation the delegated constructor has reset them to an empty image.
    const int bytes = blockBytes(this->width, this->height, pixelSizeOf(this->type));
    if (data && bytes > 0) {
        if (buffer)
            std::memcpy(data, buffer, static_cast<size_t>(bytes));
        else
            std::memset(data, 0, static_cast<size_t>(bytes));
    }
}

CImage::CImage(const CMatrix& matrix, int border)
    : CImage(matrix, border, nullptr)
{
}

CImage::CImage(const CMatrix& matrix, int border, CStatus* status)
    : data(nullptr), width(0), height(0), type(IT_NONE)
{
    const tesk_detail::StatusScope scope(status);
    // Doubling the border in 64 bits keeps a huge border from overflowing and slipping past the
    // check. Passing it guarantees at least one interior element, so both sizes below are 1 or
    // more: 5 columns with border 2 leave 1, and border 3 is refused.
    const long long b = border;
    if (border < 0 || !matrix.data || 2 * b >= matrix.rows || 2 * b >= matrix.cols) {
        tesk_detail::Refusal(SC_NO_INTERIOR) << "ERROR: Incorrect border for the matrix!" << Qt::endl;
        return;
    }
    const int w = matrix.cols - 2 * border;
    const int h = matrix.rows - 2 * border;
    data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w) * h));
    if (!data) {
        reportOutOfMemory();
        return;
    }
    // The size and type are set only once the block exists, so a refusal or a failed allocation
    // leaves an empty image.
    width = w;
    height = h;
    type = IT_GRAY;

    const int cols = matrix.cols;
    auto at = [&](int r, int c) { return matrix.data[static_cast<long long>(r) * cols + c]; };
    // The range is taken over the interior alone, so border values cannot compress the contrast.
    // It starts from a real element, which makes it work for all-negative data too. A later NaN
    // fails both comparisons and leaves the range alone; a NaN in this first element stays in both
    // limits and turns every pixel 0.
    double max = at(border, border);
    double min = max;
    for (int r = border; r < border + h; ++r) {
        for (int c = border; c < border + w; ++c) {
            const double v = at(r, c);
            if (v > max)
                max = v;
            if (v < min)
                min = v;
        }
    }
    // A constant interior gives an infinite factor and 0 * inf = NaN: every pixel 0.
    const double factor = 255.0 / (max - min);
    // With an interior from 10 to 20 the factor is 25.5: the value 10 gives 0.5 and so 0, 15 gives
    // 5 * 25.5 + 0.5 = 128, and 20 gives 255.5, held at 255.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            data[static_cast<long long>(r) * w + c]
                = scaledPixel((at(r + border, c + border) - min) * factor + 0.5);
}

CImage::CImage(const CImage& other)
    : data(nullptr), width(other.width), height(other.height), type(other.type)
{
    // A source without a block still passes on its size and type; the copy then has no block
    // either.
    const int bytes = blockBytes(width, height, pixelSizeOf(type));
    if (other.data && bytes > 0) {
        data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes)));
        if (!data) {
            width = 0;
            height = 0;
            type = IT_NONE;
            reportOutOfMemory();
            return;
        }
        std::memcpy(data, other.data, static_cast<size_t>(bytes));
    }
}

CImage& CImage::operator=(const CImage& other)
{
    if (this == &other)
        return *this;
    // The copy is made first and its block is then taken over. If the copy runs out of memory,
    // this image becomes empty instead of keeping its old pixels.
    CImage copy(other);
    std::free(data);
    data = copy.data;
    width = copy.width;
    height = copy.height;
    type = copy.type;
    // Without this the destructor of `copy` would free the block this image now owns.
    copy.data = nullptr;
    return *this;
}

CImage::CImage(CImage&& other) noexcept
    : data(other.data), width(other.width), height(other.height), type(other.type)
{
    // The source ends up like a default-constructed image, so its destructor frees nothing and it
    // can be assigned again.
    other.data = nullptr;
    other.width = 0;
    other.height = 0;
    other.type = IT_NONE;
}

CImage& CImage::operator=(CImage&& other) noexcept
{
    // Moving an image onto itself would otherwise free its own block and then clear its size.
    if (this != &other) {
        std::free(data);
        data = other.data;
        width = other.width;
        height = other.height;
        type = other.type;
        other.data = nullptr;
        other.width = 0;
        other.height = 0;
        other.type = IT_NONE;
    }
    return *this;
}

CImage::~CImage()
{
    std::free(data);
}

int CImage::getPixelSize(ImageType type) const
{
    return pixelSizeOf(type);
}

void CImage::resize(int width, int height, ImageType type, CStatus* status)
{
    const tesk_detail::StatusScope scope(status);
    resize(width, height, type);
}

void CImage::resize(int width, int height, ImageType type)
{
    const int ps = pixelSizeOf(type);
    const int newBytes = blockBytes(width, height, ps);
    // There is no return here: with `data` null the old byte count is 0 too, so the reallocation
    // is skipped and the requested size and type are still recorded, as in the constructor.
    if (newBytes == 0) {
        std::free(data);
        data = nullptr;
        tesk_detail::Refusal(SC_BAD_SIZE)
            << "ERROR: Incorrect image type (" << ps << " bytes per pixel) or size(" << width << "x"
            << height << ")!" << Qt::endl;
    }
    const int oldBytes = data ? blockBytes(this->width, this->height, pixelSizeOf(this->type)) : 0;
    // Equal byte counts reuse the block untouched, so going from 4x6 to 6x4 at one byte per pixel
    // keeps the same 24 bytes in the same order. Pixels are not rearranged for the new width in
    // either case, and bytes gained by growing are uninitialised.
    if (newBytes != oldBytes) {
        void* block = std::realloc(data, static_cast<size_t>(newBytes));
        if (!block) {
            // A failed realloc leaves the old block allocated, so it has to be freed here.
            std::free(data);
            data = nullptr;
            this->width = 0;
            this->height = 0;
            this->type = IT_NONE;
            reportOutOfMemory();
            return;
        }
        data = static_cast<unsigned char*>(block);
    }
    this->width = width;
    this->height = height;
    this->type = type;
}

void CImage::createFromBuffer(const char* buffer, int width, int height, ImageType type)
{
    resize(width, height, type);
    // Computed from the members after the resize, which are all reset when memory ran out.
    const int bytes = blockBytes(this->width, this->height, pixelSizeOf(this->type));
    if (!data || bytes <= 0)
        return;
    if (buffer)
        std::memcpy(data, buffer, static_cast<size_t>(bytes));
    else
        std::memset(data, 0, static_cast<size_t>(bytes));
}

CImage* CImage::getCropped(int left, int top, int right, int bottom, CImage* out, CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return getCropped(left, top, right, bottom, out);
}

CImage* CImage::getCropped(int left, int top, int right, int bottom, CImage* out) const
{
    if (left < 0 || top < 0 || right < 0 || bottom < 0) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT) << "ERROR: Incorrect crop amounts!" << Qt::endl;
        return nullptr;
    }
    // Resizing the output would destroy the source rows before they are copied.
    if (out == this) {
        tesk_detail::Refusal(SC_BAD_ARGUMENT) << "ERROR: Cannot crop an image into itself!" << Qt::endl;
        return nullptr;
    }
    const int w = clampToInt(static_cast<long long>(width) - left - right);
    const int h = clampToInt(static_cast<long long>(height) - top - bottom);
    CImage* result = out;
    if (!result) {
        result = new (std::nothrow) CImage(w, h, type);
        if (!result) {
            reportOutOfMemory();
            return nullptr;
        }
    } else {
        result->resize(w, h, type);
    }

    const int ps = pixelSizeOf(type);
    const int rowBytes = blockBytes(w, 1, ps);
    // The result comes back without copied pixels when the source has no block, nothing remains
    // after cropping, or the result could not get its storage.
    if (!data || !result->data || blockBytes(width, height, ps) == 0 || rowBytes == 0
        || blockBytes(result->width, result->height, pixelSizeOf(result->type)) == 0)
        return result;
    for (int y = 0; y < h; ++y) {
        // For width 10, left 2, top 1 and 3 bytes per pixel, output row 1 starts at source byte (2
        // * 10 + 2) * 3 = 66.
        const long long from = (static_cast<long long>(y + top) * width + left) * ps;
        std::memcpy(result->data + static_cast<long long>(y) * rowBytes, data + from,
                    static_cast<size_t>(rowBytes));
    }
    return result;
}

CMatrix* CImage::getL(CMatrix* matrix, CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return getL(matrix);
}

CMatrix* CImage::getC1(CMatrix* matrix, CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return getC1(matrix);
}

CMatrix* CImage::getC2(CMatrix* matrix, CStatus* status) const
{
    const tesk_detail::StatusScope scope(status);
    return getC2(matrix);
}

CMatrix* CImage::getL(CMatrix* matrix) const
{
    // Prepared before the type is checked, so that an unsupported type still hands back a matrix,
    // filled with zeros.
    matrix = prepareOutput(matrix, height, width);
    const int ps = pixelSizeOf(type);
    if (ps == 0) {
        reportTypeNotSupported();
        zeroChannel(matrix);
        return matrix;
    }
    const long long n = channelElements(matrix);
    // An image too large to hold its block has no pixels to read.
    if (!matrix || !data || n != static_cast<long long>(width) * height) {
        zeroChannel(matrix);
        return matrix;
    }
    tesk_detail::IntensityRows(*this).rows(0, height, matrix->data);
    return matrix;
}

namespace tesk_detail {

IntensityRows::IntensityRows(const CImage& image)
    : image(image)
{
    // Only the RGB branch of `rows` reads the table, so it stays unfilled for other types.
    if (image.type != IT_RGB)
        return;
    // A division per pixel bounds the loop; the 766 possible sums are divided once each instead,
    // here and now, so every quotient is the one the pixel's own division gives in the caller's
    // floating-point environment. The divisor is read at run time: a quotient the compiler
    // worked out itself would be rounded to nearest whatever the caller set.
    const volatile double divisor = 3.0;
    const double three = divisor;
    // The largest sum is 3 * 255 = 765, hence 766 entries. The bytes 10, 20 and 40 add up to 70
    // and read 23.33.
    for (int sum = 0; sum < 766; ++sum)
        third[sum] = static_cast<double>(sum) / three;
}

void IntensityRows::rows(qint64 first, qint64 count, double* m) const
{
    // `first` shifts only the source: output starts at m[0], so a caller can convert a band of
    // rows into a small buffer holding `count` * width doubles. With width 4 and `first` 2,
    // reading starts at pixel 8, which is byte 24 in RGB.
    const long long begin = static_cast<long long>(first) * image.width;
    const long long n = static_cast<long long>(count) * image.width;
    if (image.type == IT_RGB) {
        const unsigned char* data = image.data + begin * 3;
        for (long long i = 0; i < n; ++i) {
            const unsigned char* p = data + i * 3;
            m[i] = third[p[0] + p[1] + p[2]];
        }
    } else {
        vectorKernels().bytesToDoubles(image.data + begin, m, n);
    }
}

} // namespace tesk_detail

namespace {

// The colour-opponent channels share their shape: RGB only, one value per pixel from its bytes.
template <typename PixelValue>
CMatrix* opponentChannel(const CImage& image, CMatrix* matrix, PixelValue value)
{
    matrix = prepareOutput(matrix, image.height, image.width);
    if (image.type != IT_RGB) {
        reportTypeNotSupported();
        zeroChannel(matrix);
        return matrix;
    }
    const long long n = channelElements(matrix);
    // A matrix that got no storage counts 0 elements and so fails the size comparison, which keeps
    // the loop below from writing through a null pointer.
    if (!matrix || !image.data || n != static_cast<long long>(image.width) * image.height) {
        zeroChannel(matrix);
        return matrix;
    }
    double* m = matrix->data;
    for (long long i = 0; i < n; ++i)
        m[i] = value(image.data + i * 3);
    return matrix;
}

} // namespace

// Half the difference of the first two bytes, from -127.5 to 127.5. The bytes are promoted to int
// before subtracting, so the result can be negative: 100 and 200 give -50.
CMatrix* CImage::getC1(CMatrix* matrix) const
{
    return opponentChannel(*this, matrix,
                           [](const unsigned char* p) { return static_cast<double>(p[0] - p[1]) * 0.5; });
}

// The mean of the first two bytes minus the third, from -255 to 255: the bytes 200, 100 and 50
// give 150 - 50 = 100, and any grey pixel gives 0.
CMatrix* CImage::getC2(CMatrix* matrix) const
{
    return opponentChannel(*this, matrix,
                           [](const unsigned char* p) { return static_cast<double>(p[0] + p[1]) * 0.5 - p[2]; });
}

int CImage::loadFromFile(QString fileName)
{
    return loadPnmFile(fileName, *this);
}

int CImage::saveToFile(QString fileName) const
{
    return savePnmFile(fileName, *this);
}

QByteArray CImage::readNotCommentedWord(QFile& file)
{
    return readPnmHeaderWord(file);
}
