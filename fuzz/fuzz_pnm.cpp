// Arbitrary bytes as a PNM file: readNotCommentedWord must cut the same words as a plain reader,
// loadFromFile must agree with a plain reference reader on the
// result code and the pixels, must leave the image untouched when it refuses the file, and a loaded
// image must survive its channels, a crop and a save/load round trip.
#include "FuzzCheck.h"
#include "PnmReference.h"

#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/global.h>

#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Set once in LLVMFuzzerInitialize and reused for every input. It has file scope because the exit
// handler takes no arguments.
std::string directory;
QString inputPath;
QString savedPath;

void removeFiles()
{
    // rmdir removes only an empty directory, so both files have to go first.
    unlink((directory + "/input.pnm").c_str());
    unlink((directory + "/saved.ppm").c_str());
    rmdir(directory.c_str());
}

bool writeInput(const uint8_t* data, size_t size)
{
    FILE* file = std::fopen((directory + "/input.pnm").c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    // fclose stands first so that the file is closed even after a short write, and a failure to
    // flush counts too.
    return std::fclose(file) == 0 && ok;
}

// Four bytes counted back from the end of the input (the raster, for a file that loads), as an int.
int readInt(const uint8_t* data, size_t size, size_t fromEnd)
{
    // The byte nearest the end becomes the highest, and positions before the start of the input
    // count as 0. An input ending in 01 02 03 04 gives 0x04030201 for fromEnd 0, which cropAmount
    // turns into INT_MAX - 2.
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | (fromEnd + i < size ? data[size - 1 - fromEnd - i] : 0u);
    return int(value);
}

// Crop amounts: mostly small, sometimes hostile (negative, or large enough to overflow a
// subtraction from the width).
int cropAmount(int raw)
{
    switch (raw & 7) {
    case 0:
        return raw;
    case 1:
        return INT_MAX - (raw >> 8 & 3);
    default:
        return (raw >> 8) & 7;
    }
}

void checkChannels(const CImage& image)
{
    // Cannot overflow: the reference reader refuses sizes whose byte count exceeds INT_MAX, and
    // the image has already matched its result.
    const int pixels = image.width * image.height;
    CMatrix* l = image.getL(nullptr);
    CHECK(l && l->rows == image.height && l->cols == image.width);
    if (image.type == IT_RGB) {
        CMatrix* c1 = image.getC1(nullptr);
        CMatrix* c2 = image.getC2(l);   // a reused output of the right size
        CHECK(c2 == l);
        CHECK(c1->rows == image.height && c1->cols == image.width);
        for (int i = 0; i < pixels; ++i) {
            const int r = image.data[3 * i], g = image.data[3 * i + 1], b = image.data[3 * i + 2];
            // Halves of small integers are exact in a double, so == is the right comparison: r 10,
            // g 13, b 4 give -1.5 here and 7.5 for C2.
            CHECK(c1->data[i] == (r - g) * 0.5);
            CHECK(c2->data[i] == (r + g) * 0.5 - b);
        }
        // Overwrites c1, so it has to come after the C1 values are checked.
        CMatrix* again = image.getL(c1);
        for (int i = 0; i < pixels; ++i) {
            const int sum = image.data[3 * i] + image.data[3 * i + 1] + image.data[3 * i + 2];
            CHECK(again->data[i] == double(sum) / 3.0);
        }
        delete c1;
    } else {
        for (int i = 0; i < pixels; ++i)
            CHECK(l->data[i] == double(image.data[i]));
    }
    delete l;
}

void checkCrop(const CImage& image, const uint8_t* data, size_t size)
{
    const int left = cropAmount(readInt(data, size, 0));
    const int top = cropAmount(readInt(data, size, 4));
    const int right = cropAmount(readInt(data, size, 8));
    const int bottom = cropAmount(readInt(data, size, 12));
    const bool refused = left < 0 || top < 0 || right < 0 || bottom < 0;

    // Its size and type are valid but arbitrary, so that a refused crop that touched it would
    // show. Only inputs of odd size pass it; otherwise getCropped allocates the result.
    CImage out(3, 2, IT_GRAY);
    CImage* cropped = image.getCropped(left, top, right, bottom, (size & 1) ? &out : nullptr);
    if (refused) {
        CHECK(cropped == nullptr);
        CHECK(out.width == 3 && out.height == 2 && out.type == IT_GRAY && out.data);
        return;
    }
    CHECK(cropped);
    // Widened before subtracting, as two amounts near INT_MAX would overflow an int. Zero or less
    // means that nothing is left, which is no refusal: the result exists but has no data.
    const long long w = (long long)image.width - left - right;
    const long long h = (long long)image.height - top - bottom;
    const int ps = image.getPixelSize(image.type);
    if (w > 0 && h > 0) {
        CHECK(cropped->width == w && cropped->height == h && cropped->type == image.type);
        CHECK(cropped->data);
        // Row y of the crop starts at column left of source row y + top. With width 4, left 1, top
        // 1 and 3 bytes a pixel, row 0 starts at byte 15.
        for (int y = 0; y < h; ++y)
            CHECK(std::memcmp(cropped->data + size_t(y) * w * ps,
                              image.data + (size_t(y + top) * image.width + left) * ps,
                              size_t(w) * ps) == 0);
    } else {
        CHECK(cropped->data == nullptr);
    }
    // Only a matrix-free result of its own is ours to delete; out lives on the stack.
    if (cropped != &out)
        delete cropped;
}

void checkRoundTrip(const CImage& image)
{
    CHECK(image.saveToFile(savedPath) == 0);
    CImage back;
    CHECK(back.loadFromFile(savedPath) == 0);
    // A gray image comes back as RGB too, each gray value repeated in the three channels.
    CHECK(back.type == IT_RGB && back.width == image.width && back.height == image.height);
    const int pixels = image.width * image.height;
    if (image.type == IT_RGB) {
        CHECK(std::memcmp(back.data, image.data, size_t(pixels) * 3) == 0);
    } else {
        for (int i = 0; i < pixels; ++i)
            for (int k = 0; k < 3; ++k)
                CHECK(back.data[3 * i + k] == image.data[i]);
    }
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tesk-fuzz-pnm-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    directory = pattern;
    inputPath = QString::fromStdString(directory + "/input.pnm");
    savedPath = QString::fromStdString(directory + "/saved.ppm");
    // Registered after directory is constructed and filled, so the handler runs before that string
    // is destroyed.
    std::atexit(removeFiles);
    // Static because aout keeps writing to it after this function returns.
    static QString discarded;
    aout.setString(&discarded);   // the library's messages are not under test here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!writeInput(data, size))
        return 0;
    const PnmReferenceResult expected = PnmReferenceReader(data, size).read();

    {
        const std::vector<QByteArray> words = PnmReferenceReader::allWords(data, size);
        QFile file(inputPath);
        CHECK(file.open(QIODevice::ReadOnly));
        CImage reader;
        size_t count = 0;
        // An empty word marks the end of the file; the reference's words hold at least one byte
        // each, so none can end the loop early.
        for (QByteArray word = reader.readNotCommentedWord(file); !word.isEmpty();
             word = reader.readNotCommentedWord(file)) {
            CHECK(count < words.size() && word == words[count]);
            ++count;
        }
        // Catches a reader that stops before the last word, which the loop alone would miss.
        CHECK(count == words.size());
        CHECK(reader.data == nullptr && reader.width == 0 && reader.type == IT_NONE);
    }

    const unsigned char sentinel[6] = {1, 2, 3, 4, 5, 6};
    CImage image(reinterpret_cast<const char*>(sentinel), 2, 1, IT_RGB);
    // Kept to show that a refused file leaves the very same block in place, not just equal pixels.
    const unsigned char* oldBlock = image.data;
    const int code = image.loadFromFile(inputPath);
    if (code != expected.code) {
        std::fprintf(stderr, "loadFromFile returned %d, the reference reader %d\n", code, expected.code);
        std::abort();
    }
    if (code != 0) {
        CHECK(image.data == oldBlock && image.width == 2 && image.height == 1 && image.type == IT_RGB);
        CHECK(std::memcmp(image.data, sentinel, 6) == 0);
        return 0;
    }
    CHECK(image.width == expected.width && image.height == expected.height);
    CHECK(image.type == (expected.pixelSize == 3 ? IT_RGB : IT_GRAY));
    // The size and type checks above make the raster's length equal to the image's byte count, so
    // the comparison stays within both.
    CHECK(std::memcmp(image.data, expected.raster.data(), expected.raster.size()) == 0);

    checkChannels(image);
    checkCrop(image, data, size);
    checkRoundTrip(image);
    return 0;
}
