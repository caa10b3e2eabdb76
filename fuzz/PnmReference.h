// A plain reader of binary P5/P6 files from a byte string, written for clarity rather than speed,
// to tell the fuzzer what loadFromFile must return for any file. It follows the documented rules:
// words are runs of bytes other than space, tab and line feed; "#" where a word could begin starts
// a comment that runs through the next line feed; number words convert as QByteArray::toInt does;
// a word longer than 64 bytes fails with the code of its field; sizes that are not positive or
// whose byte count does not fit an int give -3; a maxval outside 1 .. 255 gives -4; the raster
// starts after the one whitespace byte that ends the maxval word and must hold every pixel (-5).
// The 1 MiB bound on the whole header is not modelled: the fuzzer's inputs are far shorter.
#ifndef TESK_FUZZ_PNMREFERENCE_H
#define TESK_FUZZ_PNMREFERENCE_H

#include <QByteArray>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

struct PnmReferenceResult
{
    int code = 0;
    int width = 0;
    int height = 0;
    int pixelSize = 0;   // 3 for P6, 1 for P5
    std::vector<unsigned char> raster;
};

class PnmReferenceReader
{
public:
    PnmReferenceReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

    PnmReferenceResult read()
    {
        PnmReferenceResult result;
        QByteArray word;
        if (!nextWord(word) || (word != "P6" && word != "P5")) {
            result.code = -2;
            return result;
        }
        result.pixelSize = word == "P6" ? 3 : 1;

        QByteArray widthWord;
        QByteArray heightWord;
        const bool widthFits = nextWord(widthWord);
        if (!widthFits || !nextWord(heightWord)) {
            result.code = -3;
            return result;
        }
        const long long width = widthWord.toInt();
        const long long height = heightWord.toInt();
        if (width <= 0 || height <= 0 || width > INT_MAX / result.pixelSize / height) {
            result.code = -3;
            return result;
        }

        QByteArray maxvalWord;
        if (!nextWord(maxvalWord)) {
            result.code = -4;
            return result;
        }
        const int maxval = maxvalWord.toInt();
        if (maxval < 1 || maxval > 255) {
            result.code = -4;
            return result;
        }

        const size_t count = size_t(width) * size_t(height) * size_t(result.pixelSize);
        if (size_ - position_ < count) {
            result.code = -5;
            return result;
        }
        result.width = int(width);
        result.height = int(height);
        result.raster.assign(bytes_ + position_, bytes_ + position_ + count);
        return result;
    }

    // Every word of the input in order, with no length bound (as readNotCommentedWord reads them).
    static std::vector<QByteArray> allWords(const uint8_t* bytes, size_t size)
    {
        std::vector<QByteArray> words;
        size_t at = 0;
        while (at < size) {
            const uint8_t c = bytes[at++];
            if (isSpace(c))
                continue;
            if (c == '#') {
                while (at < size && bytes[at++] != '\n') {
                }
                continue;
            }
            QByteArray word(1, char(c));
            while (at < size && !isSpace(bytes[at]))
                word.append(char(bytes[at++]));
            if (at < size)
                ++at;
            words.push_back(word);
        }
        return words;
    }

private:
    static bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n'; }

    // The next word into `word` (empty at the end of the input); false when it is longer than
    // 64 bytes. The position ends just past the whitespace byte that ended the word.
    bool nextWord(QByteArray& word)
    {
        word.clear();
        while (position_ < size_) {
            const uint8_t c = bytes_[position_++];
            if (isSpace(c))
                continue;
            if (c == '#') {
                while (position_ < size_ && bytes_[position_++] != '\n') {
                }
                continue;
            }
            word.append(char(c));
            while (position_ < size_) {
                const uint8_t d = bytes_[position_++];
                if (isSpace(d))
                    break;
                word.append(char(d));
                if (word.size() > 64)
                    return false;
            }
            return true;
        }
        return true;
    }

    const uint8_t* bytes_;
    size_t size_;
    size_t position_ = 0;
};

#endif
