// CImage::fromBuffer: strided pixels in every order against a plain per-byte loop.
#include <libTESK/CImage.h>

#include "AoutCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A width x height picture stored in a larger block: where each byte of pixel (x, y), channel k
// lies is given by the strides, starting at `origin` bytes into the block.
struct Layout
{
    const char* name;
    qptrdiff origin;
    qptrdiff rowStride;
    qptrdiff pixelStride;
    qptrdiff channelStride;
};

constexpr int W = 5;
constexpr int H = 3;
constexpr int Block = 4 * W * H * 4 + 64;

// Layouts for a pixel of up to 4 channels. Each stays inside Block bytes.
const Layout layouts[] = {
    {"packed", 0, 4 * W, 4, 1},           // channels adjacent, rows adjacent (RGBA-sized pixels)
    {"packed3", 0, 3 * W, 3, 1},          // rows exactly 3 * W bytes: the whole-row copy
    {"paddedRows", 0, 4 * W + 7, 4, 1},
    {"planar", 0, W, 1, W * H},           // one plane per channel
    {"transposed", 0, 4, 4 * H, 1},       // a column-major view
    {"negativeRows", (H - 1) * (4 * W), -(4 * W), 4, 1},   // flipped vertically
    {"negativeAll", (H - 1) * 4 * W + (W - 1) * 4 + 3, -(4 * W), -4, -1},   // rotated, channels reversed
    {"broadcastRow", 0, 0, 4, 1},         // every row the same bytes
};

struct Order
{
    const char* name;
    PixelOrder order;
    ImageType type;
    int red, green, blue;   // source channel of each output byte
};

const Order orders[] = {
    {"gray", PO_GRAY, IT_GRAY, 0, 0, 0},
    {"rgb", PO_RGB, IT_RGB, 0, 1, 2},
    {"bgr", PO_BGR, IT_RGB, 2, 1, 0},
    {"rgba", PO_RGBA, IT_RGB, 0, 1, 2},
    {"bgra", PO_BGRA, IT_RGB, 2, 1, 0},
};

std::vector<unsigned char> patternBlock()
{
    std::vector<unsigned char> block(Block);
    for (int i = 0; i < Block; ++i)
        block[size_t(i)] = static_cast<unsigned char>((i * 37 + 11) & 0xff);
    return block;
}

std::vector<unsigned char> expectedPixels(const unsigned char* start, const Layout& l, const Order& o)
{
    std::vector<unsigned char> pixels;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const unsigned char* p = start + y * l.rowStride + x * l.pixelStride;
            if (o.type == IT_GRAY) {
                pixels.push_back(p[0]);
            } else {
                pixels.push_back(p[o.red * l.channelStride]);
                pixels.push_back(p[o.green * l.channelStride]);
                pixels.push_back(p[o.blue * l.channelStride]);
            }
        }
    return pixels;
}

std::vector<unsigned char> pixelsOf(const CImage& image)
{
    const size_t bytes = size_t(image.width) * size_t(image.height) * size_t(image.getPixelSize(image.type));
    return std::vector<unsigned char>(image.data, image.data + bytes);
}

TEST(ImageFromBuffer, EveryOrderAndLayoutMatchesThePlainLoop)
{
    const std::vector<unsigned char> block = patternBlock();
    for (const Layout& layout : layouts)
        for (const Order& order : orders) {
            SCOPED_TRACE(std::string(layout.name) + " " + order.name);
            const unsigned char* start = block.data() + layout.origin;
            AoutCapture capture;
            CImage* image = CImage::fromBuffer(start, W, H, order.order, layout.rowStride, layout.pixelStride,
                                               layout.channelStride);
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->width, W);
            EXPECT_EQ(image->height, H);
            EXPECT_EQ(image->type, order.type);
            EXPECT_EQ(pixelsOf(*image), expectedPixels(start, layout, order));
            EXPECT_EQ(capture.text(), "");
            delete image;
        }
}

TEST(ImageFromBuffer, OutputIsResizedAndReturned)
{
    const std::vector<unsigned char> block = patternBlock();
    CImage out(40, 40, IT_GRAY);
    CImage* result = CImage::fromBuffer(block.data(), W, H, PO_BGR, 3 * W, 3, 1, &out);
    EXPECT_EQ(result, &out);
    EXPECT_EQ(out.type, IT_RGB);
    EXPECT_EQ(pixelsOf(out), expectedPixels(block.data(), {"", 0, 3 * W, 3, 1}, orders[2]));
}

TEST(ImageFromBuffer, SourceInsideTheOutputsOwnBlock)
{
    // BGR to RGB in place: the pixels must be read before any is written.
    const std::vector<unsigned char> block = patternBlock();
    CImage out(W, H, IT_RGB);
    std::copy(block.begin(), block.begin() + 3 * W * H, out.data);
    const std::vector<unsigned char> expected = expectedPixels(out.data, {"", 0, 3 * W, 3, 1}, orders[2]);
    ASSERT_EQ(CImage::fromBuffer(out.data, W, H, PO_BGR, 3 * W, 3, 1, &out), &out);
    EXPECT_EQ(pixelsOf(out), expected);
}

TEST(ImageFromBuffer, FlippedViewOfTheOutputsOwnBlock)
{
    // Rows read bottom up from the last row: every source byte lies in the block being written.
    const std::vector<unsigned char> block = patternBlock();
    CImage out(W, H, IT_RGB);
    std::copy(block.begin(), block.begin() + 3 * W * H, out.data);
    const unsigned char* lastRow = out.data + 3 * W * (H - 1);
    const std::vector<unsigned char> expected = expectedPixels(lastRow, {"", 0, -3 * W, 3, 1}, orders[1]);
    ASSERT_EQ(CImage::fromBuffer(lastRow, W, H, PO_RGB, -3 * W, 3, 1, &out), &out);
    EXPECT_EQ(pixelsOf(out), expected);
}

TEST(ImageFromBuffer, RefusalsLeaveTheOutputUntouched)
{
    const std::vector<unsigned char> block = patternBlock();
    struct Case
    {
        const char* name;
        const unsigned char* buffer;
        int width, height;
        PixelOrder order;
    } cases[] = {
        {"nullBuffer", nullptr, W, H, PO_RGB},
        {"zeroWidth", block.data(), 0, H, PO_RGB},
        {"negativeHeight", block.data(), W, -1, PO_GRAY},
        {"unknownOrder", block.data(), W, H, static_cast<PixelOrder>(9)},
        {"beyondIntBytes", block.data(), 40000, 20000, PO_RGB},   // 2.4e9 bytes: refused, never read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CImage out(2, 2, IT_GRAY);
        out.data[0] = 7;
        AoutCapture capture;
        EXPECT_EQ(CImage::fromBuffer(c.buffer, c.width, c.height, c.order, 3 * W, 3, 1, &out), nullptr);
        EXPECT_EQ(capture.text(), "ERROR: Incorrect pixel buffer!\n");
        EXPECT_EQ(out.width, 2);
        EXPECT_EQ(out.type, IT_GRAY);
        EXPECT_EQ(out.data[0], 7);
    }
}

} // namespace
