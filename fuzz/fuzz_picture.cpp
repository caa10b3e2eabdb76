// Arbitrary bytes as a picture file, through the tool's picture reader as the tool calls it: the
// memory rule of a machine with 256 MB to spare for the default specification, every PNM kind,
// PNG and JPEG through the tool's codecs. The bytes are read once from a file and once from a pipe
// standing in for standard input ("-"); both readings must agree on whether the picture loads and
// on its pixels, a failure must leave the image untouched and say why, and the reason must never
// be Qt's "Unknown error". Run with libFuzzer's -malloc_limit_mb (scripts/fuzz.sh sets it): a
// decoder allocating for a length the file cannot hold stops the fuzzer.
#include "FuzzCheck.h"

#include "direct_picture_codecs.h"
#include "memory_bound.h"
#include "picture_codecs.h"
#include "pictures.h"
#include "qt_picture_codecs.h"

#include <libTESK/CImage.h>
#include <libTESK/global.h>

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string directory;
QString inputPath;

// What the default specification, Lx(2,16)+Ly(2,16), takes a pixel.
constexpr qint64 defaultBytesPerPixel = 35;
constexpr qint64 spareMemory = qint64(256) << 20;

void removeFiles()
{
    unlink((directory + "/input").c_str());
    rmdir(directory.c_str());
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

bool writeInput(const uint8_t* data, size_t size)
{
    FILE* file = std::fopen((directory + "/input").c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

// Standard input becomes a pipe holding the bytes, closed behind them. The harness's inputs fit in
// a pipe's buffer, so they are written whole before anything reads them.
bool pipeAsStandardInput(const uint8_t* data, size_t size)
{
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(ends[1], data + written, size - written);
        if (n <= 0)
            break;
        written += size_t(n);
    }
    close(ends[1]);
    const bool ok = written == size && dup2(ends[0], STDIN_FILENO) == STDIN_FILENO;
    close(ends[0]);
    return ok;
}

struct Outcome
{
    bool loaded = false;
    QString reason;
    CImage image;
};

Outcome read(const QString& path, const tesk::PictureReading& reading)
{
    static const unsigned char sentinel[6] = {1, 2, 3, 4, 5, 6};
    Outcome outcome;
    outcome.image = CImage(reinterpret_cast<const char*>(sentinel), 2, 1, IT_RGB);
    const unsigned char* before = outcome.image.data;
    outcome.loaded = tesk::loadPicture(path, reading, outcome.image, outcome.reason);
    if (!outcome.loaded) {
        CHECK(!outcome.reason.isEmpty());
        CHECK(!outcome.reason.contains(QLatin1String("Unknown error")));
        CHECK(outcome.image.data == before && outcome.image.width == 2 && outcome.image.height == 1);
        CHECK(std::memcmp(outcome.image.data, sentinel, 6) == 0);
    } else {
        CHECK(outcome.image.data && outcome.image.width > 0 && outcome.image.height > 0);
        CHECK(outcome.image.type == IT_GRAY || outcome.image.type == IT_RGB);
        CHECK(double(outcome.image.width) * outcome.image.height * defaultBytesPerPixel <= double(spareMemory));
    }
    return outcome;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/tesk-fuzz-picture-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    directory = pattern;
    inputPath = QString::fromStdString(directory + "/input");
    std::atexit(removeFiles);
    static QString discarded;
    aout.setString(&discarded);
    qInstallMessageHandler(quiet);   // the decoders' warnings, thousands of them
    tesk::useQtPictureCodecs(tesk::qtPictureCodecs());
    tesk::usePictureCodecs(tesk::directPictureCodecs());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!writeInput(data, size) || !pipeAsStandardInput(data, size))
        return 0;
    tesk::MemoryBound bound;
    bound.bytesPerPixel = defaultBytesPerPixel;
    tesk::PictureReading reading;
    reading.orientation = size > 0 && (data[size - 1] & 1);
    reading.check = tesk::sizeCheck(bound, [](double) { return spareMemory; }, tesk::BoundWording::Tool);

    const Outcome file = read(inputPath, reading);
    const Outcome piped = read(QStringLiteral("-"), reading);
    if (file.loaded != piped.loaded) {
        std::fprintf(stderr, "from the file: %s\nfrom the pipe: %s\n", qPrintable(file.reason),
                     qPrintable(piped.reason));
        std::abort();
    }
    if (file.loaded) {
        const CImage& a = file.image;
        const CImage& b = piped.image;
        CHECK(a.width == b.width && a.height == b.height && a.type == b.type);
        const size_t bytes = size_t(a.width) * size_t(a.height) * (a.type == IT_RGB ? 3 : 1);
        CHECK(std::memcmp(a.data, b.data, bytes) == 0);
    }
    return 0;
}
