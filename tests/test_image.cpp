// CImage: the image model and its geometry, the colour channels, PNM input and output.
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/global.h>

#include "AoutCapture.h"
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These non-finite matrix elements feed the scaling cases below. A NaN element is expected to give
// pixel 0, and an infinite maximum is expected to turn the whole result to 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Takes ints so that a list can hold values above 127: with a signed char, 255 in a braced list
// would be a narrowing error. The cast keeps the low eight bits.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

QByteArray pixelsOf(const CImage& image)
{
    // The cast comes first so that the whole product is formed in long long. An image may carry a
    // refused size such as 50000x50000 RGB, whose 7,500,000,000 bytes would overflow an int.
    const long long n = static_cast<long long>(image.width) * image.height * image.getPixelSize(image.type);
    // An image without a block gives an empty array, whatever its fields say, so EXPECT_IMAGE can
    // be used on refused and empty images with QByteArray() as the expected pixels.
    if (!image.data || n <= 0)
        return QByteArray();
    // This constructor copies n bytes, zeros included, so the result is a snapshot that stays
    // valid when the image is later changed or destroyed.
    return QByteArray(reinterpret_cast<const char*>(image.data), static_cast<qsizetype>(n));
}

// The constructor receives only a pointer, so `pixels` must hold at least width * height * pixel
// size bytes; nothing here checks it. Temporaries may be passed, since the image holds its own
// copy.
CImage imageOf(int width, int height, ImageType type, const QByteArray& pixels)
{
    return CImage(pixels.constData(), width, height, type);
}

// Distinct, reproducible pixel bytes.
QByteArray noise(int count, unsigned seed)
{
    // The standard fixes the sequence mt19937 produces for a seed, so a failing case repeats
    // exactly on another machine. Each call starts a new generator: the same seed gives the same
    // bytes again.
    std::mt19937 rng(seed);
    QByteArray out(count, '\0');
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<char>(rng() & 0xFF);
    return out;
}

// Returns void because the ASSERT macros return from the function they stand in. A failure here
// leaves only this helper; the calling test is marked as failed but goes on.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so the failure shows in the caller's comparison
// with the expected bytes.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// A macro, so that a failure is reported at the line of the test that used it. The do/while
// wrapper makes it one statement. `image` is evaluated several times, so pass a variable rather
// than a call. Only contents are compared: tests that care whether the block is kept, copied or
// null check `data` themselves.
#define EXPECT_IMAGE(image, w, h, t, pixels)                                                       \
    do {                                                                                           \
        EXPECT_EQ((image).width, (w));                                                             \
        EXPECT_EQ((image).height, (h));                                                            \
        EXPECT_EQ((image).type, (t));                                                              \
        EXPECT_EQ(pixelsOf(image), (pixels));                                                      \
    } while (0)

// Writes `bytes` into a FIFO from a thread, in small pieces, as a slow producer would.
class FifoWriter
{
public:
    // `bytes` and `piece` are copied into the thread, while `path_` is read through `this`; the
    // object must therefore stay in place until the destructor has joined the thread.
    FifoWriter(const QString& path, QByteArray bytes, int piece = 997)
        : path_(path.toLocal8Bit())
    {
        thread_ = std::thread([this, bytes, piece] {
            // Opening a FIFO for writing waits until someone opens it for reading. That is why it
            // happens in the thread: the test itself has to go on and become the reader.
            const int fd = ::open(path_.constData(), O_WRONLY);
            if (fd < 0)
                return;
            // Advances by what write() accepted, not by what was offered, so a partial write is
            // continued at the right byte. With full writes, 2500 bytes go out as 997, 997 and
            // 506.
            for (qsizetype done = 0; done < bytes.size();) {
                const qsizetype n = std::min<qsizetype>(piece, bytes.size() - done);
                const ssize_t wrote = ::write(fd, bytes.constData() + done, static_cast<size_t>(n));
                // After the reader has closed its end, write() returns -1, provided SIGPIPE is
                // ignored as ImageFiles arranges; with the default action the signal would end the
                // whole test program.
                if (wrote <= 0)
                    break; // the reader has gone
                done += wrote;
            }
            ::close(fd);
        });
    }
    // The FIFO must still exist here, because the destructor opens it by name. A writer that is
    // local to a test body meets this, since the fixture's directory outlives the body.
    ~FifoWriter()
    {
        // A writer still waiting for a reader is released by a reader that opens and leaves.
        const int fd = ::open(path_.constData(), O_RDONLY | O_NONBLOCK);
        // O_NONBLOCK lets a read-only open of a FIFO return at once even when nobody is writing,
        // so this open cannot itself block.
        if (fd >= 0)
            ::close(fd);
        // Destroying a thread that is still joinable terminates the program, and the thread reads
        // `path_`, so it has to end before the members go.
        thread_.join();
    }

private:
    // Kept in the local 8-bit encoding that ::open takes. Both the thread and the destructor use
    // it, so it must not change after construction.
    QByteArray path_;
    std::thread thread_;
};

// Each test gets its own temporary directory, which is removed with the fixture object, so the
// tests may reuse simple file names without meeting each other's files.
class ImageFiles : public ::testing::Test
{
protected:
    // The setting holds for the whole process. A load that refuses its input may close a FIFO
    // while FifoWriter still has bytes to send, and the writer must then see an error return
    // instead of a deadly signal.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. If mkfifo
    // fails, the path is returned all the same and the test continues with it.
    QString makeFifo(const char* name) const
    {
        const QString p = path(name);
        EXPECT_EQ(::mkfifo(p.toLocal8Bit().constData(), 0600), 0);
        return p;
    }
    QTemporaryDir dir;
};

} // namespace

// ---------------------------------------------------------------- model and geometry

TEST(ImageModel, PixelSizeAndEmptyImage)
{
    CImage image;
    EXPECT_EQ(image.getPixelSize(IT_NONE), 0);
    EXPECT_EQ(image.getPixelSize(IT_RGB), 3);
    EXPECT_EQ(image.getPixelSize(IT_GRAY), 1);
    // A value outside the named types counts as zero bytes per pixel. The later cases with type 7
    // rely on this: zero bytes per pixel means that no block is held.
    EXPECT_EQ(image.getPixelSize(static_cast<ImageType>(7)), 0);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.height, 0);
    EXPECT_EQ(image.type, IT_NONE);
}

TEST(ImageModel, SizedConstructorsHoldABlockOnlyForAPositiveByteCount)
{
    // The capture spans the whole test and must stay empty: these constructors accept an
    // impossible size silently, whereas resize() reports the same kind of size with a message.
    AoutCapture capture;
    CImage rgb(4, 3, IT_RGB);
    EXPECT_NE(rgb.data, nullptr);
    const QByteArray six = bytesOf({1, 2, 3, 4, 5, 6});
    CImage copied(six.constData(), 2, 1, IT_RGB);
    EXPECT_IMAGE(copied, 2, 1, IT_RGB, six);
    // Equal contents at a different address show that the constructor copied the buffer instead of
    // keeping the caller's pointer.
    EXPECT_NE(reinterpret_cast<const char*>(copied.data), six.constData());

    struct Empty { int w, h; ImageType t; };
    // Each entry has no usable byte count for a different reason. -2 * -3 is a positive 6, so
    // checking the product alone is not enough; 50000 * 50000 * 3 is 7,500,000,000, above the int
    // limit of 2,147,483,647. `six` has only six bytes, so the buffered constructor must not read
    // from it for the large size.
    for (const Empty e : {Empty{0, 3, IT_RGB}, Empty{-2, -3, IT_GRAY}, Empty{4, 4, IT_NONE},
                          Empty{50000, 50000, IT_RGB}}) {
        CImage sized(e.w, e.h, e.t);
        CImage buffered(six.constData(), e.w, e.h, e.t);
        // Both constructors must behave alike: no block, yet the requested width, height and type
        // stay in the fields. Code that uses an image therefore has to test `data`, not the
        // fields.
        for (const CImage* image : {&sized, &buffered}) {
            EXPECT_EQ(image->data, nullptr) << e.w << "x" << e.h;
            EXPECT_EQ(image->width, e.w);
            EXPECT_EQ(image->height, e.h);
            EXPECT_EQ(image->type, e.t);
        }
    }
    EXPECT_EQ(capture.str(), "");
}

struct MatrixCase
{
    const char* name;
    int rows;
    int cols;
    // Row by row, rows * cols values. The border is the width of the ring left out on every side,
    // so width is cols - 2 * border and height is rows - 2 * border: the 4x6 matrix with border 1
    // gives a 4x2 image.
    std::vector<double> values;
    int border;
    int width;
    int height;
    QByteArray pixels;
};
// GoogleTest finds this overload by the argument's type and prints the case name in its messages
// instead of a dump of the struct's bytes. The other PrintTo functions serve the same purpose.
void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

class ImageFromMatrix : public ::testing::TestWithParam<MatrixCase>
{
};

// In OuterRingIgnored the interior runs from 0 to 7, so the factor is 255 / 7. Element 3 gives
// 109.29, plus 0.5 is 109.79, stored as 109. The huge values in the ring would flatten this range
// if they counted towards the minimum or maximum.
TEST_P(ImageFromMatrix, ScalesTheInteriorToTheByteRange)
{
    const MatrixCase& c = GetParam();
    CMatrix matrix(c.rows, c.cols);
    // Must hold before the copy below, which writes straight into the matrix block with no bounds
    // check of its own.
    ASSERT_EQ(c.values.size(), static_cast<size_t>(c.rows) * c.cols);
    std::copy(c.values.begin(), c.values.end(), matrix.data);
    AoutCapture capture;
    CImage image(matrix, c.border);
    EXPECT_IMAGE(image, c.width, c.height, IT_GRAY, c.pixels);
    EXPECT_EQ(capture.str(), "");
}

// Pixel v maps to (v - min) * 255 / (max - min) + 0.5, truncated.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFromMatrix,
    ::testing::Values(
        MatrixCase{"TwoByTwo", 2, 2, {0, 1, 2, 3}, 0, 2, 2, bytesOf({0, 85, 170, 255})},
        MatrixCase{"HalfwayRoundsUp", 1, 3, {0, 1, 2}, 0, 3, 1, bytesOf({0, 128, 255})},
        MatrixCase{"NegativeRange", 1, 3, {-2, 2, 0}, 0, 3, 1, bytesOf({0, 255, 128})},
        MatrixCase{"OuterRingIgnored", 4, 6,
                   {1e300, 1e300, 1e300, 1e300, 1e300, 1e300,
                    -1e300, 0, 1, 2, 3, 1e300,
                    1e300, 4, 5, 6, 7, -1e300,
                    1e300, 1e300, 1e300, 1e300, 1e300, 1e300},
                   1, 4, 2, bytesOf({0, 36, 73, 109, 146, 182, 219, 255})},
        MatrixCase{"ConstantSingleInterior", 3, 3, {9, 9, 9, 9, 5, 9, 9, 9, 9}, 1, 1, 1, bytesOf({0})},
        MatrixCase{"ConstantInterior", 2, 2, {7, 7, 7, 7}, 0, 2, 2, bytesOf({0, 0, 0, 0})},
        MatrixCase{"NaNElementIsZero", 2, 2, {0, kNaN, 10, 5}, 0, 2, 2, bytesOf({0, 0, 255, 128})},
        MatrixCase{"NaNFirstElementGivesZeros", 1, 3, {kNaN, 1, 2}, 0, 3, 1, bytesOf({0, 0, 0})},
        MatrixCase{"InfiniteMaximum", 1, 3, {0, kInf, 1}, 0, 3, 1, bytesOf({0, 0, 0})},
        // 255 / 5e-324 overflows to an infinite factor: the maximum still maps to 255.
        MatrixCase{"SubnormalRange", 1, 2, {0, 5e-324}, 0, 2, 1, bytesOf({0, 255})}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) { return std::string(info.param.name); });

TEST(ImageFromMatrix, RefusedBorderGivesTheEmptyImage)
{
    struct Refused { int rows, cols, border; };
    // A border is refused when it is negative or leaves no interior: 3 - 2 * 2 is -1, and border 1
    // takes both columns of 4x2 or both rows of 2x4. Doubling 1 << 30 gives 2^31, which no longer
    // fits an int, so that case also covers the arithmetic of the check.
    for (const Refused r : {Refused{3, 3, -1}, Refused{3, 3, 2}, Refused{4, 2, 1}, Refused{2, 4, 1},
                            Refused{0, 0, 0}, Refused{3, 3, 1 << 30}}) {
        CMatrix matrix(r.rows, r.cols);
        for (int i = 0; i < r.rows * r.cols; ++i)
            matrix.data[i] = i;
        // Starts after the matrix is built, so that the comparison sees the output of the CImage
        // constructor alone, also for the 0x0 matrix.
        AoutCapture capture;
        CImage image(matrix, r.border);
        EXPECT_EQ(capture.str(), "ERROR: Incorrect border for the matrix!\n") << r.rows << "x" << r.cols << " b" << r.border;
        EXPECT_IMAGE(image, 0, 0, IT_NONE, QByteArray());
        EXPECT_EQ(image.data, nullptr);
    }
}

TEST(ImageResize, SameByteCountKeepsTheBlock)
{
    // 36 bytes serve all three shapes: 6 * 2 * 3, 4 * 3 * 3 and 12 * 3 * 1. What decides whether
    // the block is kept is the byte count, not the width, height or type.
    const QByteArray pixels = noise(36, 1);
    CImage image = imageOf(6, 2, IT_RGB, pixels);
    // Remembered only to compare addresses. An unchanged address together with unchanged bytes
    // shows that resize() reinterprets the pixels in place and does not rearrange them.
    unsigned char* block = image.data;
    AoutCapture capture;
    image.resize(4, 3, IT_RGB);
    EXPECT_EQ(image.data, block);
    EXPECT_IMAGE(image, 4, 3, IT_RGB, pixels);
    image.resize(12, 3, IT_GRAY);
    EXPECT_EQ(image.data, block);
    EXPECT_IMAGE(image, 12, 3, IT_GRAY, pixels);
    EXPECT_EQ(capture.str(), "");
}

TEST(ImageResize, GrowingAndShrinkingKeepTheLeadingBytes)
{
    CImage image = imageOf(3, 1, IT_GRAY, bytesOf({7, 8, 9}));
    image.resize(2, 1, IT_GRAY);
    EXPECT_IMAGE(image, 2, 1, IT_GRAY, bytesOf({7, 8}));
    // From 2 bytes to 3 * 2 * 3 = 18. Only the two leading bytes are compared afterwards, because
    // the test makes no claim about the contents of the 16 added ones.
    image.resize(3, 2, IT_RGB);
    ASSERT_NE(image.data, nullptr);
    EXPECT_EQ(pixelsOf(image).left(2), bytesOf({7, 8}));
    EXPECT_EQ(pixelsOf(image).size(), 18);
}

struct ResizeCase
{
    const char* name;
    int width;
    int height;
    ImageType type;
    // The exact output, which quotes the pixel size of the requested type and the requested width
    // and height, negative signs included.
    const char* message;
};
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class ImageResizeRefused : public ::testing::TestWithParam<ResizeCase>
{
};

TEST_P(ImageResizeRefused, ReleasesTheBlockAndKeepsTheRequestedFields)
{
    const ResizeCase& c = GetParam();
    // Starts with a real 27-byte block, so that a null pointer afterwards means the block was
    // given up and not that there was none. After a refused resize the old pixels are gone.
    CImage image(3, 3, IT_RGB);
    AoutCapture capture;
    image.resize(c.width, c.height, c.type);
    EXPECT_EQ(capture.str(), c.message);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.type, c.type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageResizeRefused,
    ::testing::Values(
        ResizeCase{"NoType", 4, 4, IT_NONE, "ERROR: Incorrect image type (0 bytes per pixel) or size(4x4)!\n"},
        ResizeCase{"UnknownType", 2, 2, static_cast<ImageType>(7),
                   "ERROR: Incorrect image type (0 bytes per pixel) or size(2x2)!\n"},
        ResizeCase{"ZeroWidth", 0, 5, IT_RGB, "ERROR: Incorrect image type (3 bytes per pixel) or size(0x5)!\n"},
        ResizeCase{"ZeroHeight", 5, 0, IT_GRAY, "ERROR: Incorrect image type (1 bytes per pixel) or size(5x0)!\n"},
        // The product of two negative sizes is positive; still no block.
        ResizeCase{"BothNegative", -2, -3, IT_GRAY,
                   "ERROR: Incorrect image type (1 bytes per pixel) or size(-2x-3)!\n"},
        ResizeCase{"ByteCountBeyondInt", 50000, 50000, IT_RGB,
                   "ERROR: Incorrect image type (3 bytes per pixel) or size(50000x50000)!\n"}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

TEST(ImageBuffer, CreateFromBufferCopiesTheNewByteCount)
{
    // The old image has 25 bytes and the new one needs 2 * 1 * 3 = 6, so a copy sized by the old
    // image would read past the end of `six`.
    CImage image = imageOf(5, 5, IT_GRAY, noise(25, 2));
    const QByteArray six = bytesOf({10, 20, 30, 40, 50, 60});
    image.createFromBuffer(six.constData(), 2, 1, IT_RGB);
    EXPECT_IMAGE(image, 2, 1, IT_RGB, six);

    AoutCapture capture;
    // A refused size goes the same way as in resize(): the same message, and the image loses the
    // block it had, even though a valid buffer was passed.
    image.createFromBuffer(six.constData(), 0, 1, IT_RGB);
    EXPECT_EQ(capture.str(), "ERROR: Incorrect image type (3 bytes per pixel) or size(0x1)!\n");
    EXPECT_EQ(image.data, nullptr);
}

// A null buffer zeroes the pixels: the kept block's old bytes must not show through.
TEST(ImageBuffer, NullBufferGivesZeroPixels)
{
    // The six old bytes are all non-zero and 3 * 2 * 1 is again 6, so the block is reused and any
    // byte left uncleared would show.
    CImage image = imageOf(6, 1, IT_GRAY, bytesOf({7, 8, 9, 10, 11, 12}));
    unsigned char* block = image.data;
    image.createFromBuffer(nullptr, 3, 2, IT_GRAY);
    EXPECT_EQ(image.data, block);
    EXPECT_IMAGE(image, 3, 2, IT_GRAY, QByteArray(6, '\0'));
    const CImage made(nullptr, 2, 2, IT_RGB);
    EXPECT_IMAGE(made, 2, 2, IT_RGB, QByteArray(12, '\0'));
}

// ---------------------------------------------------------------- cropping

struct CropCase
{
    const char* name;
    // Amounts cut off each side, not the corners of a rectangle. On a 4x5 image, OnePixel (3, 0,
    // 0, 4) leaves 4 - 3 = 1 column and 5 - 4 = 1 row.
    int left, top, right, bottom;
};
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class ImageCrop : public ::testing::TestWithParam<std::tuple<CropCase, ImageType>>
{
};

// Oracle: pixel (x, y) of the result is source pixel (x + left, y + top), byte for byte.
TEST_P(ImageCrop, CopiesTheInteriorPixelForPixel)
{
    const CropCase& c = std::get<0>(GetParam());
    const ImageType type = std::get<1>(GetParam());
    // Worked out here instead of through getPixelSize(), so that the expected bytes do not depend
    // on the class under test.
    const int ps = type == IT_RGB ? 3 : 1;
    const int W = 4, H = 5;
    const QByteArray source = noise(W * H * ps, 3);
    const CImage image = imageOf(W, H, type, source);
    const int w = W - c.left - c.right, h = H - c.top - c.bottom;
    // Example for LeftTop (1, 2, 0, 0): the result is 3x3, and its first pixel is source pixel 2 *
    // 4 + 1 = 9, which is bytes 27 to 29 in RGB and byte 9 in grey.
    QByteArray expected;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            expected += source.mid(((y + c.top) * W + x + c.left) * ps, ps);

    AoutCapture capture;
    // With a null output the method returns a new image that the caller has to delete.
    CImage* fresh = image.getCropped(c.left, c.top, c.right, c.bottom, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_IMAGE(*fresh, w, h, type, expected);
    EXPECT_EQ(capture.str(), "");
    delete fresh;

    // The output starts with another size and, for the RGB cases, another type, so a crop that
    // forgot to set a field or to resize the block would show.
    CImage out = imageOf(9, 9, IT_GRAY, noise(81, 4));
    EXPECT_EQ(image.getCropped(c.left, c.top, c.right, c.bottom, &out), &out);
    EXPECT_IMAGE(out, w, h, type, expected);
    // Cropping must leave the source as it was, whichever way the result is returned.
    EXPECT_IMAGE(image, W, H, type, source);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCrop,
    ::testing::Combine(::testing::Values(CropCase{"LeftTop", 1, 2, 0, 0}, CropCase{"Nothing", 0, 0, 0, 0},
                                         CropCase{"Ring", 1, 1, 1, 1}, CropCase{"OnePixel", 3, 0, 0, 4},
                                         CropCase{"RightBottom", 0, 0, 2, 1}),
                       ::testing::Values(IT_RGB, IT_GRAY)),
    [](const ::testing::TestParamInfo<std::tuple<CropCase, ImageType>>& info) {
        // Every crop case is run with both types, and GoogleTest requires distinct test names, so
        // the type becomes a suffix: LeftTopRgb and LeftTopGray.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == IT_RGB ? "Rgb" : "Gray");
    });

TEST(ImageCrop, AmountsThatLeaveNothingGiveAnImageWithoutBlock)
{
    const CImage image = imageOf(4, 4, IT_GRAY, noise(16, 5));
    AoutCapture capture;
    // 4 - 5 - 5 is -6 in both directions. The product 36 is positive, yet no block may result. The
    // call still returns an image rather than null: too large an amount is no error, unlike a
    // negative one.
    CImage* all = image.getCropped(5, 5, 5, 5, nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->data, nullptr);
    EXPECT_EQ(all->width, -6);
    EXPECT_EQ(all->height, -6);
    delete all;
    CImage* column = image.getCropped(4, 0, 0, 0, nullptr);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->data, nullptr);
    EXPECT_EQ(column->width, 0);
    delete column;
    // 4 - 2 * INT_MAX is -4,294,967,290, which does not fit an int. The test therefore asks only
    // for a negative width and no block, not for a particular number.
    CImage* huge = image.getCropped(INT_MAX, 0, INT_MAX, 0, nullptr);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->data, nullptr);
    EXPECT_LT(huge->width, 0);
    delete huge;
    EXPECT_EQ(capture.str(), "");

    // An image passed in by the caller behaves differently from a new one: for the width 4 - 2 - 2
    // = 0 the message known from resize() appears, while the calls above with a null output stay
    // silent.
    CImage out(2, 2, IT_GRAY);
    EXPECT_EQ(image.getCropped(2, 0, 2, 0, &out), &out);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(capture.str(), "ERROR: Incorrect image type (1 bytes per pixel) or size(0x4)!\n");
}

TEST(ImageCrop, RefusedPreconditionsReturnNullAndLeaveTheOutputAlone)
{
    CImage image = imageOf(4, 4, IT_RGB, noise(48, 6));
    const QByteArray outPixels = noise(4, 7);
    CImage out = imageOf(2, 2, IT_GRAY, outPixels);
    // One negative amount per side, plus INT_MIN as the extreme. The names are empty because these
    // entries are looped over here and do not become tests of their own.
    for (const CropCase c : {CropCase{"", -1, 0, 0, 0}, CropCase{"", 0, -1, 0, 0}, CropCase{"", 0, 0, -1, 0},
                             CropCase{"", 0, 0, 0, -1}, CropCase{"", INT_MIN, 0, 0, 0}}) {
        AoutCapture capture;
        EXPECT_EQ(image.getCropped(c.left, c.top, c.right, c.bottom, nullptr), nullptr);
        EXPECT_EQ(image.getCropped(c.left, c.top, c.right, c.bottom, &out), nullptr);
        // Two copies of the message, one for each call: the check comes out the same with and
        // without an output image, and null is returned in both cases.
        EXPECT_EQ(capture.str(), "ERROR: Incorrect crop amounts!\nERROR: Incorrect crop amounts!\n");
        EXPECT_IMAGE(out, 2, 2, IT_GRAY, outPixels);
    }
    // Taken before the call, because source and output are the same object here and a partly done
    // crop would otherwise have nothing to be compared with.
    const QByteArray before = pixelsOf(image);
    AoutCapture capture;
    EXPECT_EQ(image.getCropped(1, 1, 1, 1, &image), nullptr);
    EXPECT_EQ(capture.str(), "ERROR: Cannot crop an image into itself!\n");
    EXPECT_IMAGE(image, 4, 4, IT_RGB, before);
}

// ---------------------------------------------------------------- copies and moves

TEST(ImageValue, CopiesAreIndependentAndMovesEmptyTheSource)
{
    const QByteArray pixels = noise(12, 8);
    CImage original = imageOf(2, 2, IT_RGB, pixels);
    CImage copy(original);
    EXPECT_NE(copy.data, original.data);
    EXPECT_IMAGE(copy, 2, 2, IT_RGB, pixels);
    // XOR with 0xFF changes any byte value, so if the two images shared a block, the check of the
    // original on the next line would fail.
    copy.data[0] ^= 0xFF;
    EXPECT_IMAGE(original, 2, 2, IT_RGB, pixels);

    CImage assigned = imageOf(5, 1, IT_GRAY, noise(5, 9));
    assigned = original;
    EXPECT_NE(assigned.data, original.data);
    EXPECT_IMAGE(assigned, 2, 2, IT_RGB, pixels);
    // Going through a reference assigns the object to itself without writing `assigned =
    // assigned`, which compilers may warn about. An assignment that released its block before
    // copying would lose the pixels here.
    CImage& self = assigned;
    assigned = self;
    EXPECT_IMAGE(assigned, 2, 2, IT_RGB, pixels);
    assigned = CImage();
    EXPECT_IMAGE(assigned, 0, 0, IT_NONE, QByteArray());

    // A move has to hand over this very block. The address is followed from `original` through
    // `moved` to `target`, which would differ if any step made a copy.
    unsigned char* block = original.data;
    CImage moved(std::move(original));
    EXPECT_EQ(moved.data, block);
    EXPECT_IMAGE(moved, 2, 2, IT_RGB, pixels);
    // Looking at a moved-from image is intended: the class is expected to leave it as a proper
    // empty image, with zero sizes, IT_NONE and no block, not merely in some valid state.
    EXPECT_IMAGE(original, 0, 0, IT_NONE, QByteArray());
    EXPECT_EQ(original.data, nullptr);
    CImage target = imageOf(1, 1, IT_GRAY, bytesOf({1}));
    target = std::move(moved);
    EXPECT_EQ(target.data, block);
    EXPECT_EQ(moved.data, nullptr);
}

// ---------------------------------------------------------------- channels

struct PixelCase
{
    const char* name;
    int r, g, b;
    // Expected values: l is (r + g + b) / 3, c1 is (r - g) / 2 and c2 is (r + g) / 2 - b. For
    // Mixed (10, 20, 31) that is 61 / 3, -5 and 15 - 31 = -16. c1 and c2 may be negative.
    double l, c1, c2;
};
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class ImageChannels : public ::testing::TestWithParam<PixelCase>
{
};

TEST_P(ImageChannels, OneRgbPixel)
{
    const PixelCase& c = GetParam();
    const CImage image = imageOf(1, 1, IT_RGB, bytesOf({c.r, c.g, c.b}));
    AoutCapture capture;
    CMatrix* l = image.getL(nullptr);
    CMatrix* c1 = image.getC1(nullptr);
    CMatrix* c2 = image.getC2(nullptr);
    // Exact comparison is meant. Halves of small integers have exact doubles, and the division by
    // three must give the same rounded double as the one written in the case.
    EXPECT_EQ(l->data[0], c.l);
    EXPECT_EQ(c1->data[0], c.c1);
    EXPECT_EQ(c2->data[0], c.c2);
    EXPECT_EQ(capture.str(), "");
    delete l;
    delete c1;
    delete c2;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageChannels,
    ::testing::Values(PixelCase{"Red", 255, 0, 0, 85, 127.5, 127.5}, PixelCase{"Blue", 0, 0, 255, 85, 0, -255},
                      PixelCase{"Green", 0, 255, 0, 85, -127.5, 127.5},
                      // The correctly rounded double of 1/3.
                      PixelCase{"OneThird", 1, 0, 0, 1.0 / 3.0, 0.5, 0.5},
                      PixelCase{"White", 255, 255, 255, 255, 0, 0},
                      PixelCase{"Mixed", 10, 20, 31, 61.0 / 3.0, -5, -16}),
    [](const ::testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

// Oracle: every element (y, x) against the formulas on pixel (x, y), on an odd-sized image.
TEST(ImageChannels, EveryElementComesFromItsPixel)
{
    // Width and height differ, so swapping rows and columns, or using the wrong stride, cannot go
    // unnoticed.
    const int W = 7, H = 5;
    const QByteArray rgb = noise(W * H * 3, 10);
    const QByteArray grey = noise(W * H, 11);
    const CImage colour = imageOf(W, H, IT_RGB, rgb);
    const CImage plain = imageOf(W, H, IT_GRAY, grey);
    CMatrix* l = colour.getL(nullptr);
    CMatrix* c1 = colour.getC1(nullptr);
    CMatrix* c2 = colour.getC2(nullptr);
    CMatrix* v = plain.getL(nullptr);
    // Rows follow the height and columns the width. This is asserted first because the loops below
    // index the matrix blocks directly.
    for (CMatrix* m : {l, c1, c2, v}) {
        ASSERT_EQ(m->rows, H);
        ASSERT_EQ(m->cols, W);
    }
    // char may be signed: without the detour through unsigned char, a stored 200 would be read as
    // -56.
    auto byte = [](const QByteArray& a, int i) { return static_cast<int>(static_cast<unsigned char>(a[i])); };
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // `p` counts bytes in the RGB array, while `e` below counts matrix elements. For pixel
            // (2, 1), e is 1 * 7 + 2 = 9 and p is 27.
            const int p = (y * W + x) * 3;
            const int r = byte(rgb, p), g = byte(rgb, p + 1), b = byte(rgb, p + 2);
            const int e = y * W + x;
            EXPECT_EQ(l->data[e], (r + g + b) / 3.0);
            EXPECT_EQ(c1->data[e], (r - g) / 2.0);
            EXPECT_EQ(c2->data[e], (r + g) / 2.0 - b);
            EXPECT_EQ(v->data[e], byte(grey, y * W + x));
        }
    }
    delete l;
    delete c1;
    delete c2;
    delete v;
}

// Every sum of three bytes, 0 to 765, divided as the pixel's own division gives it in the
// environment of the call: correctly rounded by default, and rounded as the caller asked otherwise.
struct RoundingCase
{
    const char* name;
    // One of the FE_ constants of <cfenv>, passed to fesetround().
    int mode;
};
void PrintTo(const RoundingCase& c, std::ostream* os) { *os << c.name; }

class IntensityRounding : public ::testing::TestWithParam<RoundingCase>
{
};

TEST_P(IntensityRounding, EverySumIsDividedAsItsOwnPixelWouldBe)
{
    const int sums = 766;
    QByteArray bytes;
    for (int sum = 0; sum < sums; ++sum) {
        // Fills red first, then green, then blue, so each part stays within a byte. Sum 300
        // becomes (255, 45, 0) and sum 600 becomes (255, 255, 90).
        const int r = std::min(sum, 255), g = std::min(sum - r, 255), b = sum - r - g;
        bytes.append(char(r)).append(char(g)).append(char(b));
    }
    const CImage image = imageOf(sums, 1, IT_RGB, bytes);
    // The rounding mode is state of the running thread and outlasts the test, so the old one is
    // kept for restoring.
    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(GetParam().mode), 0);
    // The channel and the reference values are both computed while the requested mode is active;
    // moving either one outside would compare different roundings. One third, for example, differs
    // in its last bit between upward and downward.
    CMatrix* l = image.getL(nullptr);
    std::vector<double> expected(sums);
    volatile double three = 3.0;   // divided here and now, not folded by the compiler
    for (int sum = 0; sum < sums; ++sum)
        expected[sum] = static_cast<double>(sum) / three;
    // Restored before the comparisons, so that GoogleTest and the tests that follow work in the
    // mode they expect.
    std::fesetround(saved);
    // Compares the bit patterns: a deviation in the last place fails, and so does a zero of the
    // wrong sign, which == would accept.
    for (int sum = 0; sum < sums; ++sum)
        EXPECT_EQ(std::memcmp(&l->data[sum], &expected[sum], sizeof(double)), 0) << "sum " << sum;
    delete l;
}

INSTANTIATE_TEST_SUITE_P(Modes, IntensityRounding,
                         ::testing::Values(RoundingCase{"ToNearest", FE_TONEAREST}, RoundingCase{"Upward", FE_UPWARD},
                                           RoundingCase{"Downward", FE_DOWNWARD},
                                           RoundingCase{"TowardZero", FE_TOWARDZERO}),
                         [](const ::testing::TestParamInfo<RoundingCase>& info) { return std::string(info.param.name); });

TEST(ImageChannels, GivenMatrixIsResizedAndReturned)
{
    const CImage image = imageOf(3, 2, IT_GRAY, bytesOf({0, 128, 255, 9, 8, 7}));
    // Starts larger than needed in both directions, so the method has to change it to the 2 rows
    // and 3 columns of the 3x2 image, and does so without any output.
    CMatrix given(5, 5);
    AoutCapture capture;
    EXPECT_EQ(image.getL(&given), &given);
    EXPECT_EQ(capture.str(), "");
    ASSERT_EQ(given.rows, 2);
    ASSERT_EQ(given.cols, 3);
    EXPECT_EQ(given.data[0], 0);
    EXPECT_EQ(given.data[1], 128);
    EXPECT_EQ(given.data[2], 255);
    EXPECT_EQ(given.data[1 * 3 + 0], 9); // element (1, 0) is pixel (0, 1)
}

struct UnsupportedCase
{
    const char* name;
    // A captureless lambda converts to this pointer, so the table holds recipes and each test
    // builds its own image when it runs.
    CImage (*make)();
    // A pointer to a const member function, which lets one test body cover getL, getC1 and getC2.
    CMatrix* (CImage::*channel)(CMatrix*) const;
    // The expected matrix size. Rows are the image's height, so a 3x2 image gives 2 and 3.
    int rows, cols;
};
void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.name; }

class ImageChannelsUnsupported : public ::testing::TestWithParam<UnsupportedCase>
{
};

// The message has no line end; the matrix has the image's size and holds zeros.
TEST_P(ImageChannelsUnsupported, WritesTheMessageAndZeros)
{
    const UnsupportedCase& c = GetParam();
    const CImage image = c.make();
    {
        AoutCapture capture;
        CMatrix* fresh = (image.*c.channel)(nullptr);
        // Writes directly behind the message. The joined text on the next line shows that no line
        // end came in between and that `aout` still accepts output.
        aout << "next";
        EXPECT_EQ(capture.str(), "ERROR: Image type not supported!next");
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->rows, c.rows);
        EXPECT_EQ(fresh->cols, c.cols);
        for (int i = 0; i < c.rows * c.cols; ++i)
            EXPECT_EQ(fresh->data[i], 0.0);
        delete fresh;
    }
    // Built with the size the result needs, so the second capture holds no resize message in front
    // of the type message.
    CMatrix given(c.rows, c.cols);
    // 99 in every element shows that an unsupported type really clears a given matrix instead of
    // leaving its old values in place.
    for (int i = 0; i < c.rows * c.cols; ++i)
        given.data[i] = 99.0;
    AoutCapture capture;
    EXPECT_EQ((image.*c.channel)(&given), &given);
    EXPECT_EQ(capture.str(), "ERROR: Image type not supported!");
    for (int i = 0; i < c.rows * c.cols; ++i)
        EXPECT_EQ(given.data[i], 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageChannelsUnsupported,
    ::testing::Values(
        UnsupportedCase{"C1OfGrey", [] { return CImage(3, 2, IT_GRAY); }, &CImage::getC1, 2, 3},
        UnsupportedCase{"C2OfGrey", [] { return CImage(3, 2, IT_GRAY); }, &CImage::getC2, 2, 3},
        UnsupportedCase{"LOfEmpty", [] { return CImage(); }, &CImage::getL, 0, 0},
        UnsupportedCase{"LOfUnknownType", [] { return CImage(2, 2, static_cast<ImageType>(7)); }, &CImage::getL, 2, 2}),
    [](const ::testing::TestParamInfo<UnsupportedCase>& info) { return std::string(info.param.name); });

TEST(ImageChannelsUnsupported, EmptyImageResizesAGivenMatrixFirst)
{
    CImage empty;
    // The image is 0x0, so this matrix has to shrink to nothing. The exact text below fixes the
    // order: the matrix reports its refused size first, then the channel method reports the type.
    CMatrix given(5, 5);
    AoutCapture capture;
    EXPECT_EQ(empty.getL(&given), &given);
    EXPECT_EQ(capture.str(), "ERROR: Incorrect sie of a matrix!\nERROR: Image type not supported!");
    EXPECT_EQ(given.rows, 0);
    EXPECT_EQ(given.cols, 0);
    EXPECT_EQ(given.data, nullptr);
}

// ---------------------------------------------------------------- PNM reading

TEST(ImageWords, ReadNotCommentedWordSplitsAsTheHeaderRulesSay)
{
    struct WordCase { QByteArray file; std::vector<QByteArray> words; };
    // The rules these cases fix: space, tab and line feed separate words, while carriage return,
    // vertical tab and form feed belong to the word. A '#' opens a comment only where a word could
    // begin, so "P6#note" is one word. A long word is returned whole.
    const WordCase cases[] = {
        {"  \t\n# only a comment\n#\n\t", {}},
        {"# comment to the end", {}},
        {"P6#note x", {"P6#note", "x"}},
        {"a\r\nb\x0b\x0c", {"a\r", "b\x0b\x0c"}},
        {"#c1\n#c2\nw1 #c3 w2\n\tw3", {"w1", "w3"}},
        {"last", {"last"}},
        {QByteArray(1000, 'x') + " y", {QByteArray(1000, 'x'), "y"}},
    };
    QTemporaryDir dir;
    int n = 0;
    for (const WordCase& c : cases) {
        const QString p = dir.filePath(QString::number(n++));
        writeBytes(p, c.file);
        QFile file(p);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        CImage image;
        std::vector<QByteArray> words;
        // An empty result means that no word is left, which makes it the natural end of the loop.
        for (QByteArray w = image.readNotCommentedWord(file); !w.isEmpty(); w = image.readNotCommentedWord(file))
            words.push_back(w);
        EXPECT_EQ(words, c.words) << c.file.toStdString();
        // Asking again at the end of the file must stay harmless and give an empty word once more.
        EXPECT_EQ(image.readNotCommentedWord(file), QByteArray());
    }
}

TEST(ImageWords, TheEndingWhitespaceIsConsumed)
{
    QTemporaryDir dir;
    const QString p = dir.filePath("w");
    writeBytes(p, QByteArray("P5 3\n\x01\x02", 7));
    QFile file(p);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    CImage image;
    EXPECT_EQ(image.readNotCommentedWord(file), "P5");
    EXPECT_EQ(image.readNotCommentedWord(file), "3");
    // "P5 3\n" is five bytes. Both separators have been consumed, so the next read would begin at
    // the first raster byte; a reader that left the last one behind would shift the whole image by
    // one byte.
    EXPECT_EQ(file.pos(), 5);
    EXPECT_EQ(image.data, nullptr);
}

struct LoadCase
{
    const char* name;
    QByteArray file;
    // The cases below use 0 for success, -2 for a bad magic word, -3 for a bad size, -4 for a bad
    // maxval and -5 for a raster that is too short. -1, for a file that cannot be opened, has its
    // own test.
    int result;
    // Expected image on success; on failure the image stays as it was.
    int width;
    int height;
    ImageType type;
    QByteArray pixels;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

const QByteArray kSix = bytesOf({0, 9, 10, 32, 35, 255}); // whitespace and '#' among the raster

// The trailer goes into the file but not into the expected pixels, for input that continues after
// the raster.
LoadCase ok(const char* name, const QByteArray& header, int w, int h, ImageType t, const QByteArray& pixels,
            const QByteArray& trailer = QByteArray())
{
    return LoadCase{name, header + pixels + trailer, 0, w, h, t, pixels};
}

// The image fields are placeholders: for a non-zero result, HeaderCases compares with the image as
// it was before the load.
LoadCase fails(const char* name, const QByteArray& file, int result)
{
    return LoadCase{name, file, result, 0, 0, IT_NONE, QByteArray()};
}

// The code tells which header item failed, in reading order. "P6\r" is not a magic word, hence -2,
// although "3\r" passes as a number. 30000 * 30000 * 3 is 2,700,000,000, beyond int, hence -3,
// whereas 20000 * 20000 is 400,000,000, an allowed size that only fails with -5 because the raster
// is missing.
std::vector<LoadCase> loadCases()
{
    // 64 characters with the value 3. Used as it is, it is still accepted; with one more character
    // in front it is refused although the value would be unchanged, which places the limit between
    // 64 and 65 bytes.
    const QByteArray long64 = QByteArray(63, '0') + "3";
    // Too much to skip before a word: 1 MiB of spaces or comment is refused with the code of the
    // word being looked for, while the comment of 200000 bytes above that limit's reach is still
    // skipped.
    const QByteArray mib = QByteArray(1024 * 1024, ' ');
    return {
        ok("OneLineGrey", "P5 3 2 255 ", 3, 2, IT_GRAY, kSix),
        ok("OneLineRgb", "P6 2 1 255\n", 2, 1, IT_RGB, kSix),
        ok("Comments", "# lead\nP5\n# after the magic\n3 2\n#before maxval\n255\n", 3, 2, IT_GRAY, kSix),
        ok("TabsAndRuns", "P6\t\t2  \n\n 1\n\n255\t", 2, 1, IT_RGB, kSix),
        ok("MaxvalOne", "P5 3 2 1\n", 3, 2, IT_GRAY, kSix),
        // Bytes above maxval are stored as they are.
        ok("MaxvalFifteenNotRescaled", "P5 3 2 15\n", 3, 2, IT_GRAY, bytesOf({0, 15, 7, 200, 1, 2})),
        ok("ExtraBytesIgnored", "P5 3 2 255\n", 3, 2, IT_GRAY, kSix, "trailing bytes"),
        // Only the single whitespace after maxval is consumed: the comment is raster.
        ok("CommentAfterMaxvalIsRaster", "P5 2 1 255\n", 2, 1, IT_GRAY, "#\n"),
        ok("CarriageReturnInNumbers", "P5\n3\r\n2\r\n255\n", 3, 2, IT_GRAY, kSix),
        ok("WordOf64Bytes", "P5 " + long64 + " 2 255\n", 3, 2, IT_GRAY, kSix),
        ok("LongCommentSkipped", "P5\n#" + QByteArray(200000, 'c') + "\n3 2 255\n", 3, 2, IT_GRAY, kSix),
        fails("Empty", "", -2),
        fails("OnlyCommentsAndSpace", " \n# P5 3 2 255\n\t", -2),
        fails("CrLf", "P6\r\n2 1\r\n255\r\n" + kSix, -2),
        fails("HashInMagic", "P6#note\n2 1 255\n" + kSix, -2),
        fails("AsciiMagic", "P3 2 1 255\n" + kSix, -2),
        fails("LowerCaseMagic", "p6 2 1 255\n" + kSix, -2),
        fails("MagicOf65Bytes", "P6" + QByteArray(63, 'x') + " 2 1 255\n" + kSix, -2),
        fails("ZeroBytes", QByteArray(5000, '\0'), -2),
        fails("MiBOfSpaceBeforeMagic", mib + "P5 3 2 255\n" + kSix, -2),
        fails("WidthThreeX", "P5 3x 2 255\n" + kSix, -3),
        fails("HeightZero", "P5 3 0 255\n" + kSix, -3),
        fails("HashInsideHeight", "P5 3 2#c\n255\n" + kSix, -3),
        fails("NegativeWidth", "P5 -3 2 255\n" + kSix, -3),
        fails("BothNegative", "P5 -2 -3 255\n" + kSix, -3),
        fails("WidthBeyondInt", "P5 2147483648 1 255\n" + kSix, -3),
        fails("ByteCountBeyondInt", "P6 30000 30000 255\n" + kSix, -3),
        fails("MissingHeight", "P5 3", -3),
        fails("WidthOf65Bytes", "P5 0" + long64 + " 2 255\n" + kSix, -3),
        fails("MiBOfCommentsBeforeHeight", "P5 3\n" + QByteArray(1024 * 1024, '#') + "\n2 255\n" + kSix, -3),
        // The size check comes before maxval is read.
        fails("SizeBeforeMaxval", "P5 0 2 999\n" + kSix, -3),
        fails("MaxvalZero", "P5 3 2 0\n" + kSix, -4),
        fails("Maxval256", "P5 3 2 256\n" + kSix, -4),
        fails("MissingMaxval", "P5 3 2", -4),
        fails("MaxvalOf65Bytes", "P5 3 2 0" + long64 + "\n" + kSix, -4),
        fails("MiBOfSpaceBeforeMaxval", "P5 3 2" + mib + "255\n" + kSix, -4),
        fails("RasterOneShort", "P5 3 2 255\n" + kSix.left(5), -5),
        fails("MaxvalEndsTheFile", "P5 1 1 255", -5),
        fails("HugeClaimTinyFile", "P5 20000 20000 255\n" + kSix, -5),
    };
}

// Every case through a regular file and through a FIFO: both must give the same result.
class ImageLoad : public ImageFiles, public ::testing::WithParamInterface<std::tuple<LoadCase, bool>>
{
};

TEST_P(ImageLoad, HeaderCases)
{
    const LoadCase& c = std::get<0>(GetParam());
    const bool throughFifo = std::get<1>(GetParam());
    // Gives the image known contents before the load, so a failed load can be checked for leaving
    // everything alone, including the address of the block.
    const QByteArray sentinel = bytesOf({1, 2, 3, 4});
    CImage image = imageOf(2, 2, IT_GRAY, sentinel);
    unsigned char* block = image.data;
    AoutCapture capture;
    int result;
    if (throughFifo) {
        const QString p = makeFifo("in.pnm");
        // The writer must be running before the load, because opening the FIFO for reading waits
        // for a writer. It is destroyed at the end of this block, after loadFromFile() has
        // returned, and so never outlives the load it feeds.
        FifoWriter writer(p, c.file);
        result = image.loadFromFile(p);
    } else {
        const QString p = path("in.pnm");
        writeBytes(p, c.file);
        result = image.loadFromFile(p);
    }
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
        EXPECT_IMAGE(image, c.width, c.height, c.type, c.pixels);
    } else {
        EXPECT_EQ(image.data, block);
        EXPECT_IMAGE(image, 2, 2, IT_GRAY, sentinel);
    }
    // Loading reports its failures through the return value alone; nothing is printed for good or
    // bad input.
    EXPECT_EQ(capture.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageLoad, ::testing::Combine(::testing::ValuesIn(loadCases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<LoadCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Fifo" : "File");
                         });

TEST_F(ImageFiles, UnopenableFilesReturnMinusOneAndChangeNothing)
{
    CImage image = imageOf(1, 1, IT_RGB, bytesOf({4, 5, 6}));
    // A missing file, a directory and an empty name all count as files that cannot be opened.
    EXPECT_EQ(image.loadFromFile(path("missing.ppm")), -1);
    EXPECT_EQ(image.loadFromFile(dir.path()), -1);
    EXPECT_EQ(image.loadFromFile(QString()), -1);
    EXPECT_IMAGE(image, 1, 1, IT_RGB, bytesOf({4, 5, 6}));
}

TEST_F(ImageFiles, DevZeroIsRefusedAsAMagicWord)
{
    CImage image;
    // /dev/zero never ends, so the reader has to give up on the magic word by itself. /dev/null
    // ends at once and gives the same code, as a file without any word does.
    EXPECT_EQ(image.loadFromFile("/dev/zero"), -2);
    EXPECT_EQ(image.loadFromFile("/dev/null"), -2);
    EXPECT_EQ(image.data, nullptr);
}

// A raster larger than the chunks the reader asks for, arriving in small pieces.
TEST_F(ImageFiles, LargeRasterThroughAFifo)
{
    // The raster has 301 * 257 * 3 = 232,071 bytes, so with pieces of 4093 bytes the data arrives
    // in dozens of writes whose ends do not fall on row ends.
    const int W = 301, H = 257;
    const QByteArray pixels = noise(W * H * 3, 12);
    const QString p = makeFifo("big.ppm");
    CImage image;
    {
        FifoWriter writer(p, "P6\n301 257\n255\n" + pixels, 4093);
        EXPECT_EQ(image.loadFromFile(p), 0);
    }
    EXPECT_IMAGE(image, W, H, IT_RGB, pixels);
}

#ifndef TESK_NO_ADDRESS_SPACE_LIMIT
// Runs in the child of the memory test: limits the address space, then loads `p`.
[[noreturn]] static void loadUnderAddressLimit(const QString& p, const QByteArray& file, bool throughFifo)
{
    // Held by pointer so that it lives to the end of the function, where _Exit ends the process
    // without running destructors. It is started before the measurement below, so that its
    // thread's stack counts as space already in use.
    std::unique_ptr<FifoWriter> writer;
    if (throughFifo)
        writer = std::make_unique<FifoWriter>(p, file);
    const size_t inUse = addressSpaceInUse();
    // Exit codes 3, 4 and 5 mean that the test could not set up its conditions: usage unknown,
    // limit not set, or limit without effect. They are kept apart from the codes for a wrong load
    // result.
    if (inUse == 0)
        std::_Exit(3);
    if (!limitAddressSpace(inUse + (size_t(256) << 20)))
        std::_Exit(4);
    // Called through a volatile pointer: a compiler may otherwise drop an allocation whose block
    // is never used and pretend it succeeded.
    void* (*volatile allocate)(size_t) = std::malloc;
    // 400,000,000 bytes is the claim of the 20000x20000 header and lies above the 268,435,456
    // bytes of headroom, so this allocation has to fail before the load is worth trying.
    void* probe = allocate(400u * 1000 * 1000);
    if (probe)
        std::_Exit(5); // the limit does not bite: the test would prove nothing
    CImage image;
    const int result = image.loadFromFile(p);
    // 0 only for the expected refusal with an empty image. Otherwise the code shows the result: 10
    // for a load that succeeded, 13 for -3, and 15 for -5 with a block left behind.
    std::_Exit(result == -5 && image.data == nullptr ? 0 : 10 - result);
}

#endif

// A header that claims 400 MB over a few bytes must not obtain that memory: the load runs in a
// child whose address space is limited to what it already uses plus 256 MiB.
class ImageLoadMemory : public ImageFiles, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ImageLoadMemory, HugeClaimIsRefusedWithoutAllocating)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the address-space limit cannot hold under a sanitizer";
#else
    const bool throughFifo = GetParam();
    // The header promises 400,000,000 bytes and 1000 follow, so a reader that allocates by the
    // claim would exceed the limit while one that grows with the data would not.
    const QByteArray file = "P5 20000 20000 255\n" + QByteArray(1000, 'x');
    const QString p = throughFifo ? makeFifo("claim.pgm") : path("claim.pgm");
    // A FIFO is not filled here: its writer must be a thread of the child, which
    // loadUnderAddressLimit() starts.
    if (!throughFifo)
        writeBytes(p, file);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The limit is confined to the child process. In the threadsafe style the child starts the
    // program anew and runs this test from its beginning up to this point, so the lines above are
    // executed in both processes.
    EXPECT_EXIT(loadUnderAddressLimit(p, file, throughFifo), ::testing::ExitedWithCode(0), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Devices, ImageLoadMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Fifo" : "File");
                         });

// Files written by another program (Pillow, see data/make_pil_images.py), each beside the raw
// pixel bytes that program held for it.
TEST(ImagePil, LoadsPillowFilesPixelForPixel)
{
    struct PilCase { const char* file; const char* raw; int w, h; ImageType type; };
    for (const PilCase c : {PilCase{"pil_rgb.ppm", "pil_rgb.raw", 37, 23, IT_RGB},
                            PilCase{"pil_gray.pgm", "pil_gray.raw", 41, 19, IT_GRAY},
                            PilCase{"pil_rgb_row.ppm", "pil_rgb_row.raw", 300, 1, IT_RGB},
                            PilCase{"pil_gray_column.pgm", "pil_gray_column.raw", 1, 50, IT_GRAY}}) {
        const QString dir = QStringLiteral(TESK_TEST_DATA_DIR "/");
        const QByteArray raw = readBytes(dir + c.raw);
        // Checked against the expected dimensions before any loading. A raw file that is missing
        // reads as empty and fails here under its own name, not as a puzzling pixel difference.
        ASSERT_EQ(raw.size(), c.w * c.h * (c.type == IT_RGB ? 3 : 1)) << c.raw;
        CImage image;
        EXPECT_EQ(image.loadFromFile(dir + c.file), 0) << c.file;
        EXPECT_IMAGE(image, c.w, c.h, c.type, raw);
    }
    CImage image;
    // Refused with the code for maxval, the same one the header case with maxval 256 gives.
    EXPECT_EQ(image.loadFromFile(QStringLiteral(TESK_TEST_DATA_DIR "/pil_gray16.pgm")), -4);
}

// ---------------------------------------------------------------- PNM writing

TEST_F(ImageFiles, GreyImageIsWrittenAsA50ByteRgbFile)
{
    const CImage image = imageOf(2, 1, IT_GRAY, bytesOf({10, 20}));
    AoutCapture capture;
    ASSERT_EQ(image.saveToFile(path("g.ppm")), 0);
    const QByteArray expected = QByteArray("P6\n# Created by the libTESK library\n2 1\n255\n")
                                + bytesOf({10, 10, 10, 20, 20, 20});
    // 3 bytes of magic line, 33 of comment, 4 of size, 4 of maxval and 2 * 3 of raster. Each grey
    // value is written three times, since the output is RGB for both image types.
    EXPECT_EQ(expected.size(), 50);
    EXPECT_EQ(readBytes(path("g.ppm")), expected);
    EXPECT_EQ(capture.str(), "");
}

class ImageRoundTrip : public ImageFiles, public ::testing::WithParamInterface<ImageType>
{
};

TEST_P(ImageRoundTrip, SaveThenLoad)
{
    const ImageType type = GetParam();
    const int W = 13, H = 7;
    const QByteArray pixels = noise(W * H * (type == IT_RGB ? 3 : 1), 13);
    const CImage image = imageOf(W, H, type, pixels);
    ASSERT_EQ(image.saveToFile(path("r.ppm")), 0);
    // Starts as a grey image of another size, so that the type, the sizes and the pixels all have
    // to come from the file.
    CImage back = imageOf(1, 1, IT_GRAY, bytesOf({0}));
    ASSERT_EQ(back.loadFromFile(path("r.ppm")), 0);
    // A grey image does not come back as grey: the file holds RGB, so each original byte is
    // expected three times in a row.
    QByteArray expected = pixels;
    if (type == IT_GRAY) {
        expected.clear();
        for (char v : pixels)
            expected += QByteArray(3, v);
    }
    EXPECT_IMAGE(back, W, H, IT_RGB, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ImageRoundTrip, ::testing::Values(IT_RGB, IT_GRAY),
                         [](const ::testing::TestParamInfo<ImageType>& info) {
                             return std::string(info.param == IT_RGB ? "Rgb" : "Gray");
                         });

// A real reader for the written files: Pillow opens them and hands back its pixel bytes.
TEST_F(ImageFiles, PillowReadsTheWrittenFiles)
{
    const int W = 11, H = 6;
    const QByteArray rgb = noise(W * H * 3, 14);
    const QByteArray grey = noise(W * H, 15);
    ASSERT_EQ(imageOf(W, H, IT_RGB, rgb).saveToFile(path("rgb.ppm")), 0);
    ASSERT_EQ(imageOf(W, H, IT_GRAY, grey).saveToFile(path("grey.ppm")), 0);
    QByteArray greyAsRgb;
    for (char v : grey)
        greyAsRgb += QByteArray(3, v);

    // Prints one text line with mode and size, then the raw pixels. The flush in between is needed
    // because the text layer has a buffer of its own, and the pixel bytes could otherwise overtake
    // the line.
    const QString script = QStringLiteral(
        "import sys\n"
        "from PIL import Image\n"
        "image = Image.open(sys.argv[1])\n"
        "image.load()\n"
        "sys.stdout.write('%s %d %d\\n' % (image.mode, image.width, image.height))\n"
        "sys.stdout.flush()\n"
        "sys.stdout.buffer.write(image.tobytes())\n");
    for (const auto& [file, pixels] : {std::pair{"rgb.ppm", rgb}, std::pair{"grey.ppm", greyAsRgb}}) {
        QProcess python;
        python.start(QStringLiteral(TESK_PYTHON), {QStringLiteral("-c"), script, path(file)});
        // False when Python does not start or is still running after 60 seconds, so a missing
        // interpreter fails here rather than in the comparison of its output.
        ASSERT_TRUE(python.waitForFinished(60000));
        ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        const QByteArray out = python.readAllStandardOutput();
        // Only the first line feed separates text from pixels; later ones may be ordinary pixel
        // bytes.
        const qsizetype eol = out.indexOf('\n');
        EXPECT_EQ(out.left(eol), "RGB 11 6") << file;
        EXPECT_EQ(out.mid(eol + 1), pixels) << file;
    }
}

TEST_F(ImageFiles, SavingReplacesAnExistingFile)
{
    // Much longer than the new file, so an old tail left behind by a save that did not truncate
    // would show up in the comparison.
    writeBytes(path("old.ppm"), QByteArray(5000, 'o'));
    const CImage image = imageOf(1, 1, IT_RGB, bytesOf({1, 2, 3}));
    ASSERT_EQ(image.saveToFile(path("old.ppm")), 0);
    EXPECT_EQ(readBytes(path("old.ppm")),
              QByteArray("P6\n# Created by the libTESK library\n1 1\n255\n") + bytesOf({1, 2, 3}));
}

struct RefusedSaveCase
{
    const char* name;
    // A recipe rather than an image, as in UnsupportedCase, so the object is made inside the test.
    CImage (*make)();
    const char* message;
};
void PrintTo(const RefusedSaveCase& c, std::ostream* os) { *os << c.name; }

class ImageSaveRefused : public ImageFiles, public ::testing::WithParamInterface<RefusedSaveCase>
{
};

// Nothing is written: an absent file stays absent, an existing one byte for byte as it was.
TEST_P(ImageSaveRefused, WritesNoFile)
{
    const RefusedSaveCase& c = GetParam();
    const CImage image = c.make();
    const QByteArray old = noise(777, 16);
    writeBytes(path("kept.ppm"), old);
    {
        AoutCapture capture;
        EXPECT_EQ(image.saveToFile(path("absent.ppm")), -3);
        EXPECT_EQ(image.saveToFile(path("kept.ppm")), -3);
        // Two saves, so the message appears twice with nothing in between. For a type that cannot
        // be written it carries no line end; for the size beyond int it does.
        EXPECT_EQ(capture.str(), std::string(c.message) + c.message);
    }
    EXPECT_FALSE(QFile::exists(path("absent.ppm")));
    EXPECT_EQ(readBytes(path("kept.ppm")), old);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageSaveRefused,
    ::testing::Values(RefusedSaveCase{"Empty", [] { return CImage(); }, "ERROR: Image type not supported!"},
                      RefusedSaveCase{"UnknownType", [] { return CImage(2, 2, static_cast<ImageType>(7)); },
                                      "ERROR: Image type not supported!"},
                      // A size whose byte count is beyond the int range holds no block to write.
                      RefusedSaveCase{"SizeBeyondInt", [] { return CImage(30000, 30000, IT_RGB); },
                                      "ERROR: Incorrect image type (3 bytes per pixel) or size(30000x30000)!\n"}),
    [](const ::testing::TestParamInfo<RefusedSaveCase>& info) { return std::string(info.param.name); });

TEST_F(ImageFiles, UnopenableTargetsGiveMinusOne)
{
    const CImage image = imageOf(2, 2, IT_RGB, noise(12, 17));
    // In turn: a directory that does not exist, a target that is itself a directory, and an empty
    // name.
    EXPECT_EQ(image.saveToFile(path("no/such/dir.ppm")), -1);
    EXPECT_EQ(image.saveToFile(dir.path()), -1);
    EXPECT_EQ(image.saveToFile(QString()), -1);
}

// Without the device, saving would create a regular file named /dev/full and succeed.
TEST_F(ImageFiles, AFailedWriteGivesMinusTwo)
{
    struct stat st;
    // Requires a character device, not just an existing name. On it, opening succeeds and writing
    // reports a full disk, which separates this result from the -1 of an unopenable target.
    if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << "/dev/full is not available";
    EXPECT_EQ(imageOf(2, 2, IT_RGB, noise(12, 17)).saveToFile("/dev/full"), -2);
}

TEST_F(ImageFiles, SavingIntoAFifoWritesInPlace)
{
    const int W = 64, H = 64;
    const QByteArray pixels = noise(W * H * 3, 18);
    const QString p = makeFifo("out.ppm");
    QByteArray received;
    // Each end of a FIFO waits in open() for the other, so reading and saving need two threads.
    // readAll() finishes when the saver closes its end.
    std::thread reader([&] {
        QFile in(p);
        if (in.open(QIODevice::ReadOnly))
            received = in.readAll();
    });
    // A save that wrote a temporary file and renamed it over the target would replace the FIFO,
    // and the waiting reader would get none of these bytes.
    const int result = imageOf(W, H, IT_RGB, pixels).saveToFile(p);
    // The join comes before `received` is read, because the thread writes to it without a lock.
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(received, QByteArray("P6\n# Created by the libTESK library\n64 64\n255\n") + pixels);
}
