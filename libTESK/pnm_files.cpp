#include "pnm_files.h"

#include "CFileWriter.h"
#include "CImage.h"
#include "allocation.h"
#include "global.h"
#include "image_bytes.h"
#include "pnm_words.h"
#include "status_scope.h"

#include <cstdlib>
#include <new>

namespace tesk_detail {

namespace {

// The header rules of the library's own files: space, tab and line feed are the blanks (a carriage
// return belongs to a word), and a "#" inside a word is part of it.
struct HeaderRules
{
    static bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n'; }
    static constexpr bool commentEndsWord = false;
};

// Bounds that keep a hostile header from growing a word without end or from being read forever.
constexpr int kMaxWordBytes = 64;
constexpr qint64 kMaxHeaderBytes = 1024 * 1024;

// The file's bytes one at a time. With `used`, which counts the header bytes across words, the
// bytes beyond kMaxHeaderBytes are refused: the source then ends and says so.
struct HeaderBytes
{
    QIODevice& file;
    qint64* used = nullptr;
    bool refused = false;

    int get()
    {
        char c;
        if (!file.getChar(&c))
            return -1;
        if (used && ++*used > kMaxHeaderBytes) {
            refused = true;
            return -1;
        }
        return static_cast<unsigned char>(c);
    }
};

enum class WordResult { Word, End, Refused };

// The next header word with the same rules as readPnmHeaderWord, but refusing a word longer than
// kMaxWordBytes and a header (all bytes read so far, comments and whitespace included) longer than
// kMaxHeaderBytes. `used` counts the header bytes across calls.
WordResult readBoundedWord(QIODevice& file, QByteArray& word, qint64& used)
{
    word.clear();
    HeaderBytes source{file, &used};
    const PnmWordEnd end = readPnmWord<HeaderRules>(source, [&](int c) {
        if (word.size() >= kMaxWordBytes)
            return false;
        word.append(static_cast<char>(c));
        return true;
    });
    if (source.refused || end == PnmWordEnd::Stopped)
        return WordResult::Refused;
    return end == PnmWordEnd::None ? WordResult::End : WordResult::Word;
}

// Reads `count` raster bytes into a new heap block. A device of known size is checked first, so
// that a file shorter than its header claims is refused without allocating. A sequential device
// is read in bounded chunks into a block that grows with the bytes that arrive.
// Returns 0 with *block set (the caller owns it), -5 when fewer bytes arrive, -6 out of memory.
int readRaster(QFile& file, int count, unsigned char** block)
{
    *block = nullptr;
    constexpr qint64 kChunk = 64 * 1024;
    // A file of known size that holds all the bytes gets its whole block at once; a pipe's block
    // starts at one chunk and doubles only as bytes arrive.
    qint64 firstBlock = kChunk;
    if (!file.isSequential()) {
        const qint64 left = file.size() - file.pos();
        if (left < count)
            return -5;
        firstBlock = count;
    }
    qint64 capacity = 0;
    qint64 done = 0;
    unsigned char* buffer = nullptr;
    while (done < count) {
        if (done == capacity) {
            qint64 grown = capacity == 0 ? firstBlock : capacity * 2;
            if (grown > count)
                grown = count;
            void* bigger = std::realloc(buffer, static_cast<size_t>(grown));
            if (!bigger) {
                std::free(buffer);
                return -6;
            }
            buffer = static_cast<unsigned char*>(bigger);
            capacity = grown;
        }
        const qint64 got = file.read(reinterpret_cast<char*>(buffer) + done, capacity - done);
        if (got <= 0)
            break;
        done += got;
    }
    if (done != count) {
        std::free(buffer);
        return -5;
    }
    *block = buffer;
    return 0;
}

} // namespace

int loadPnmFile(const QString& fileName, CImage& image)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return -1;

    qint64 used = 0;
    QByteArray word;
    if (readBoundedWord(file, word, used) == WordResult::Refused)
        return -2;
    ImageType newType;
    if (word == "P6")
        newType = IT_RGB;
    else if (word == "P5")
        newType = IT_GRAY;
    else
        return -2;

    // Both size words are read before either is checked.
    if (readBoundedWord(file, word, used) == WordResult::Refused)
        return -3;
    const int newWidth = word.toInt();
    if (readBoundedWord(file, word, used) == WordResult::Refused)
        return -3;
    const int newHeight = word.toInt();
    const int ps = pixelSizeOf(newType);
    const int count = blockBytes(newWidth, newHeight, ps);
    if (count == 0)
        return -3;

    if (readBoundedWord(file, word, used) == WordResult::Refused)
        return -4;
    const int maxval = word.toInt();
    if (maxval < 1 || maxval > 255)
        return -4;

    unsigned char* block = nullptr;
    const int result = readRaster(file, count, &block);
    if (result != 0)
        return result;
    file.close();

    std::free(image.data);
    image.data = block;
    image.width = newWidth;
    image.height = newHeight;
    image.type = newType;
    return 0;
}

int savePnmFile(const QString& fileName, const CImage& image)
{
    const int width = image.width;
    const int height = image.height;
    const int ps = pixelSizeOf(image.type);
    if (ps == 0) {
        reportTypeNotSupported();
        return -3;
    }
    if (sizeBeyondRange(width, height, ps)) {
        tesk_detail::Refusal(SC_BAD_SIZE)
            << "ERROR: Incorrect image type (" << ps << " bytes per pixel) or size(" << width << "x"
            << height << ")!" << Qt::endl;
        return -3;
    }
    const int bytes = image.data ? blockBytes(width, height, ps) : 0;
    try {
        QByteArray file;
        QByteArray header = "P6\n# Created by the libTESK library\n";
        header += QByteArray::number(width) + ' ' + QByteArray::number(height) + '\n';
        header += "255\n";
        const qsizetype rasterBytes = static_cast<qsizetype>(bytes) * (ps == 1 ? 3 : 1);
        file.reserve(header.size() + rasterBytes);
        file += header;
        if (image.type == IT_RGB) {
            file.append(reinterpret_cast<const char*>(image.data), bytes);
        } else {
            const qsizetype start = file.size();
            file.resize(start + rasterBytes);
            char* out = file.data() + start;
            for (int i = 0; i < bytes; ++i) {
                const char v = static_cast<char>(image.data[i]);
                out[3 * static_cast<qsizetype>(i)] = v;
                out[3 * static_cast<qsizetype>(i) + 1] = v;
                out[3 * static_cast<qsizetype>(i) + 2] = v;
            }
        }
        return CFileWriter::writeFile(fileName, file);
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
        return -2;
    }
}

QByteArray readPnmHeaderWord(QFile& file)
{
    QByteArray word;
    try {
        HeaderBytes source{file};
        readPnmWord<HeaderRules>(source, [&](int c) {
            word.append(static_cast<char>(c));
            return true;
        });
        return word;
    } catch (const std::bad_alloc&) {
        return QByteArray();
    }
}

} // namespace tesk_detail
