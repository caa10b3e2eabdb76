// Hostile input: files and specification strings made to break a reader. Every one must give its
// documented result, leave the image as it was, and never make the library ask for memory that
// the file cannot fill.
#include "AoutCapture.h"
#include "ChildProcess.h"

#include <libTESK/CDescriptor.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------------------------
// The largest single block requested while tracking is on. Under AddressSanitizer its allocator
// hooks report every request; otherwise malloc and its relatives are replaced for this program
// by thin wrappers around the C library's own allocator, which the shared libraries reach too.

namespace {
// Feeds broken and oversized input to the picture loader and to the histogram system, and checks
// result codes, messages and what state is left. In the first half a PnmCase becomes a file, a
// FIFO or a device, is loaded into an image that already holds a picture, and must leave that
// picture alone when refused, while an AllocationWatch records the largest block requested. In the
// second half a specification string builds a CSystem, whose histogram of a small fixed picture is
// checked in memory and in both exported forms. The two atomics here are shared by all threads,
// because a FIFO is fed by a thread of its own.
std::atomic<bool> tracking{false};
std::atomic<size_t> largestRequest{0};

// Runs inside the allocator, so it must not allocate or it would call itself. Two atomics are all
// it touches, and relaxed order is enough because no other data depends on them.
void noteRequest(size_t size)
{
    if (!tracking.load(std::memory_order_relaxed))
        return;
    size_t seen = largestRequest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends as soon as another thread has stored
    // something at least as large. With size 100 and seen 40, if another thread stores 200 first,
    // the exchange fails, seen becomes 200 and nothing is written.
    while (size > seen && !largestRequest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}
}   // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESK_HOSTILE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Compilers announce AddressSanitizer either through __has_feature or through this macro. Should
// both apply, repeating an identical definition is allowed.
#define TESK_HOSTILE_ASAN 1
#endif

#ifdef TESK_HOSTILE_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
void onMalloc(const volatile void*, size_t size) { noteRequest(size); }
void onFree(const volatile void*) {}
// Initialising a namespace-scope constant installs the hooks before main starts, and therefore
// before any test runs.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}   // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

// May be called before this program's own constructors have run. That works because both atomics
// are initialised with constants and need no start-up code.
void* malloc(size_t size)
{
    noteRequest(size);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    // A product that would wrap is recorded as SIZE_MAX, since a wrapped one would look small:
    // 2^33 blocks of 2^32 bytes wrap to 0 in 64 bits. Testing size for 0 first avoids a division
    // by zero.
    noteRequest(size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size)
{
    // Records the full new size, not the growth, because the whole block may have to be allocated
    // afresh.
    noteRequest(size);
    return __libc_realloc(block, size);
}
// Replaced together with the other three so that a block goes back to the allocator it came from.
void free(void* block) { __libc_free(block); }
}
#endif

namespace {

// Reading a header, a pipe's chunks and a stream buffer need a little; a block sized by a claim
// the file cannot back (hundreds of megabytes in every case below) does not fit under this.
constexpr size_t kSlack = 16u << 20;

// Records the largest request made between its construction and destruction. The figures are
// global, so two watches must not overlap: the second would reset the first one's maximum, and
// whichever ended first would stop the tracking for both.
class AllocationWatch
{
public:
    AllocationWatch()
    {
        // Reset before tracking is switched on; the other way round, a request from another thread
        // could be recorded and then erased.
        largestRequest = 0;
        tracking = true;
    }
    ~AllocationWatch() { tracking = false; }
    size_t largest() const { return largestRequest.load(); }
};

// ---------------------------------------------------------------------------------------------
// Files

enum class Source
{
    File,         // the bytes in a regular file
    Pipe,         // the bytes through a FIFO, written by another thread
    Unreadable,   // the bytes in a file without read permission
    Directory,
    Missing,
    // This source has no end, so the reader must give up by itself.
    DevZero,
    DevNull,
};

struct PnmCase
{
    // Becomes part of the test name, so it may contain only letters, digits and underscores and
    // must be unique within the table.
    std::string name;
    Source source = Source::File;
    std::string bytes;
    // The table uses 0 for a load, -1 for a source that cannot be read as a file, -2 for a bad or
    // missing magic, -3 for the size, -4 for the maximum value and -5 for too few raster bytes.
    int expected = 0;
    // For a file that loads: the picture it holds.
    int width = 0;
    int height = 0;
    ImageType type = IT_NONE;
    std::string raster;
};

std::ostream& operator<<(std::ostream& os, const PnmCase& c) { return os << c.name; }

std::string bytesOf(size_t count, char value) { return std::string(count, value); }

// Leaves the picture fields at their defaults, because after a refusal the test compares with the
// image's earlier contents instead.
PnmCase refused(std::string name, Source source, std::string bytes, int expected)
{
    PnmCase c;
    c.name = std::move(name);
    c.source = source;
    c.bytes = std::move(bytes);
    c.expected = expected;
    return c;
}

PnmCase fileCase(std::string name, std::string bytes, int expected)
{
    return refused(std::move(name), Source::File, std::move(bytes), expected);
}

PnmCase loads(std::string name, std::string bytes, int width, int height, ImageType type, std::string raster,
              Source source = Source::File)
{
    PnmCase c = refused(std::move(name), source, std::move(bytes), 0);
    c.width = width;
    c.height = height;
    c.type = type;
    c.raster = std::move(raster);
    return c;
}

const std::string kMiB = bytesOf(1u << 20, 'x');

// The size cases sit around the range of int. 46341 * 46341 is 2147488281, just above 2147483647.
// 26755 * 26755 fits, but three channels make it 2147490075. 65537 * 65537 wraps in 32 bits to
// 131073, and that case supplies 200000 bytes, so a wrapped check would accept it. 40000 * 40000
// does fit in int and is refused as -5, for lack of data.
std::vector<PnmCase> pnmCases()
{
    // Header words may have 64 bytes: 63 zeros and a 3 load as width 3, while 64 zeros and a 3 are
    // refused although the value is the same. Rasters containing zero bytes are given with an
    // explicit length, since a string built from a bare literal would end at the first zero.
    std::vector<PnmCase> cases = {
        fileCase("Empty", "", -2),
        fileCase("OnlyWhitespaceAndComments", " \t\n# a comment\n\n  # another, unterminated", -2),
        fileCase("CommentRunningToTheEnd", "#P6 1 1 255\n#", -2),
        fileCase("MagicOnly", "P6", -3),
        fileCase("MagicAndLineFeed", "P5\n", -3),
        fileCase("WidthOnly", "P6 3", -3),
        fileCase("NoMaxval", "P6 3 2", -4),
        fileCase("PlainTextMagic", "P3 1 1 255\n0 0 0\n", -2),
        fileCase("CarriageReturnInMagic", std::string("P6\r\n1 1\r\n255\r\n") + "abc", -2),
        fileCase("MagicOfSixtyFiveBytes", bytesOf(65, 'P'), -2),
        fileCase("NegativeWidth", "P5 -4 2 255\n" + bytesOf(8, 'a'), -3),
        fileCase("NegativeHeight", "P5 4 -2 255\n" + bytesOf(8, 'a'), -3),
        fileCase("ZeroWidth", "P5 0 2 255\n", -3),
        fileCase("ZeroHeight", "P6 2 0 255\n", -3),
        fileCase("NonNumericWidth", "P5 abc 2 255\n" + bytesOf(8, 'a'), -3),
        fileCase("WidthWithTrailingLetter", "P5 3x 2 255\n" + bytesOf(6, 'a'), -3),
        fileCase("WidthBeyondInt", "P5 2147483648 1 255\n" + bytesOf(8, 'a'), -3),
        fileCase("PixelsBeyondInt", "P5 46341 46341 255\n", -3),
        fileCase("LargestWidthAndHeight", "P6 2147483647 2147483647 255\n", -3),
        fileCase("BytesBeyondIntOnlyWithThreeChannels", "P6 26755 26755 255\n", -3),
        fileCase("ProductWrapsToZero", "P6 65536 65536 255\n", -3),
        fileCase("ProductWrapsNegative", "P5 65536 32768 255\n", -3),
        fileCase("ProductWrapsSmallPositive", "P5 65537 65537 255\n" + bytesOf(200000, 'a'), -3),
        fileCase("GreySizeBeyondFile", "P5 40000 40000 255\n", -5),
        fileCase("ColourSizeBeyondFile", "P6 20000 20000 255\n" + bytesOf(100, 'a'), -5),
        fileCase("WidthWordOfSixtyFiveBytes", "P5 " + bytesOf(64, '0') + "3 1 255\n" + bytesOf(3, 'a'), -3),
        fileCase("MaxvalWordOfSixtyFiveBytes", "P5 1 1 " + bytesOf(62, '0') + "255\n" + "a", -4),
        fileCase("HeaderCommentsBeyondOneMiBBeforeMagic", "#" + kMiB + "\n#" + kMiB + "\nP5 1 1 255\na", -2),
        fileCase("HeaderCommentsBeyondOneMiBInSize", "P5 1\n#" + kMiB + "\n#" + kMiB + "\n1 255\na", -3),
        fileCase("MaxvalZero", "P5 1 1 0\na", -4),
        fileCase("Maxval256", "P5 1 1 256\na", -4),
        fileCase("Maxval65535", "P5 2 1 65535\n" + bytesOf(4, 'a'), -4),
        fileCase("MaxvalNegative", "P5 1 1 -1\na", -4),
        fileCase("MaxvalNonNumeric", "P5 1 1 max\na", -4),
        fileCase("RasterOneByteShort", "P6 2 1 255\n" + bytesOf(5, 'a'), -5),
        fileCase("HeaderWithoutRaster", "P6 2 1 255\n", -5),
        fileCase("MaxvalEndsTheFile", "P5 1 1 255", -5),
        loads("MaxvalOne", std::string("P5 4 1 1\n") + std::string("\0\1\1\0", 4), 4, 1, IT_GRAY,
              std::string("\0\1\1\0", 4)),
        loads("ExtraBytesIgnored", "P5 2 1 255\n\x01\x02\x03\x04", 2, 1, IT_GRAY, "\x01\x02"),
        loads("CommentAfterMaxvalIsRaster", "P5 2 1 255\n#a", 2, 1, IT_GRAY, "#a"),
        loads("WidthWordOfSixtyFourBytes", "P5 " + bytesOf(63, '0') + "3 1 255\nabc", 3, 1, IT_GRAY, "abc"),
        loads("LongCommentSkipped", "#" + bytesOf(100000, 'c') + "\nP6 1 1 255\nrgb", 1, 1, IT_RGB, "rgb"),
        loads("PipeLoads", "P6\n2 1\n255\n" + std::string("\0\1\2\3\4\5", 6), 2, 1, IT_RGB,
              std::string("\0\1\2\3\4\5", 6), Source::Pipe),
        refused("PipeSizeBeyondData", Source::Pipe, "P5 40000 40000 255\n" + bytesOf(100, 'a'), -5),
        refused("PipeEmpty", Source::Pipe, "", -2),
        refused("DevZero", Source::DevZero, "", -2),
        refused("DevNull", Source::DevNull, "", -2),
        refused("Directory", Source::Directory, "", -1),
        refused("Missing", Source::Missing, "", -1),
        refused("WithoutReadPermission", Source::Unreadable, "P5 1 1 255\na", -1),
    };
    return cases;
}

// Writes `bytes` into a FIFO once a reader opens it; gives up after ten seconds without one.
void feedFifo(const std::string& path, const std::string& bytes)
{
    int fd = -1;
    // 1000 attempts with a pause of 10000 microseconds make up the ten seconds.
    for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
        // Without a reader, a non-blocking open for writing fails at once instead of waiting, so a
        // loader that never opens the FIFO cannot hang this thread for good. Once it is open the
        // flag is cleared, so that writes wait for room in a full pipe.
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            usleep(10000);
    }
    if (fd < 0)
        return;
    ::fcntl(fd, F_SETFL, 0);
    size_t written = 0;
    // A pipe may accept part of the data, so the loop continues from the first byte not yet taken.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;   // the reader has gone
        written += size_t(n);
    }
    ::close(fd);
}

class HostileFile : public ::testing::TestWithParam<PnmCase>
{
protected:
    // A loader that refuses its input early closes the FIFO while the feeder may still be writing.
    // By default the resulting SIGPIPE would end the whole test program; ignored, it turns into a
    // failed write, which ends the feeder's loop.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    QTemporaryDir dir;
};

TEST_P(HostileFile, GivesItsResultAndLeavesTheImageAlone)
{
    const PnmCase& c = GetParam();
    ASSERT_TRUE(dir.isValid());
    const std::string path = (dir.path() + "/input").toStdString();
    // Destroying a thread that is still joinable terminates the program, and a failing ASSERT
    // returns from the test at once. No assertion that a pipe case can reach may therefore stand
    // between starting this thread and joining it.
    std::thread writer;
    switch (c.source) {
    case Source::File:
    case Source::Unreadable: {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(c.bytes.data(), qint64(c.bytes.size())), qint64(c.bytes.size()));
        file.close();
        if (c.source == Source::Unreadable) {
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            // The temporary directory is private to its owner. The child that gives up root must
            // still be able to pass through it, or the load would fail because of the directory
            // and not because of the file's own mode.
            ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0711), 0);
        }
        break;
    }
    case Source::Pipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Needs a thread of its own because opening a FIFO for reading normally waits until a
        // writer arrives. std::thread copies the path and the bytes for it.
        writer = std::thread(feedFifo, path, c.bytes);
        break;
    case Source::Directory:
        ASSERT_TRUE(QDir(dir.path()).mkdir("input"));
        break;
    case Source::Missing:
        break;
    case Source::DevZero:
    case Source::DevNull:
        break;
    }
    const QString fileName = c.source == Source::DevZero   ? QStringLiteral("/dev/zero")
                             : c.source == Source::DevNull ? QStringLiteral("/dev/null")
                                                           : QString::fromStdString(path);

    const char before[] = "\x10\x20\x30\x40\x50\x60";
    CImage image(before, 2, 1, IT_RGB);
    // Compared after a failed load to show that the image kept the same storage, not just equal
    // bytes.
    const unsigned char* block = image.data;
    int result;
    size_t largest;
    AoutCapture capture;
    if (c.source == Source::Unreadable && geteuid() == 0) {
        // Root reads any file: the load runs in a child that has given up root, and reports its
        // result as its exit status (99: the image changed).
        const int status = exitStatusInChild([&] {
            // The group has to go first: once the user id is no longer root, the process may not
            // change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 98;
            const int code = image.loadFromFile(fileName);
            const bool unchanged = image.data == block && image.width == 2 && image.height == 1 &&
                                   std::memcmp(image.data, before, 6) == 0;
            // Codes from -1 to -5 become exit statuses 1 to 5, well clear of 98 and 99.
            return unchanged ? -code : 99;
        });
        ASSERT_NE(status, kChildDidNotExit);
        ASSERT_NE(status, 98) << "could not give up root";
        ASSERT_NE(status, 99) << "the image changed";
        result = -status;
        largest = 0;
    } else {
        // The watch covers the load and little else, and its figure is read before the scope ends.
        AllocationWatch watch;
        result = image.loadFromFile(fileName);
        largest = watch.largest();
    }
    // The feeder ends when its data is written, when the reader closes, or after its ten seconds,
    // so this wait is bounded even if the load never opened the FIFO.
    if (writer.joinable())
        writer.join();

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(capture.str(), "") << "a failed load writes no message";
    // The allowance follows the bytes really supplied, not the size claimed. A header of 40000 by
    // 40000 claims 1.6 billion bytes, but its few real bytes allow little more than 16 MiB.
    EXPECT_LE(largest, c.bytes.size() + kSlack);
    if (c.expected != 0) {
        EXPECT_EQ(image.data, block);
        EXPECT_EQ(image.width, 2);
        EXPECT_EQ(image.height, 1);
        EXPECT_EQ(image.type, IT_RGB);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data), 6), std::string(before, 6));
    } else {
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.type, c.type);
        ASSERT_NE(image.data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data), c.raster.size()), c.raster);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFile, ::testing::ValuesIn(pnmCases()),
                         [](const ::testing::TestParamInfo<PnmCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Specification strings, each on one small colour picture with a border of 1 (24 pixels counted).

enum class Outcome
{
    Empty,         // no bin, pixelCount 0, maxValue -1
    Counted,       // every interior pixel counted once, in keys below the product of the bins
    SameAs,        // exactly the histogram of `equivalent`
    AllInBinZero,  // one bin, key 0, holding every pixel
};

// One specification with the exact text expected while the system is built and, separately, while
// the histogram is computed.
struct SpecCase
{
    std::string name;
    QString specification;
    // Counts the terms that named a known descriptor. It can be above zero even when the histogram
    // stays empty, since bins and scales are judged later.
    int descriptors;
    QString buildMessages;
    QString computeMessages;
    Outcome outcome;
    QString equivalent = QString();
};

std::ostream& operator<<(std::ostream& os, const SpecCase& c) { return os << c.name; }

QString repeated(const QString& term, int count)
{
    QStringList terms;
    for (int i = 0; i < count; ++i)
        terms << term;
    return terms.join(QLatin1Char('+'));
}

// Scales run from 0.001 upwards in steps of 0.001, so no two terms share a scale and none can
// reuse another's smoothing. One bin each keeps the bin product at 1.
QString manyScales(int count)
{
    QStringList terms;
    for (int i = 1; i <= count; ++i)
        terms << QStringLiteral("L(%1,1)").arg(i * 0.001);
    return terms.join(QLatin1Char('+'));
}

const QString kUnknownEmpty = QStringLiteral("ERROR: Unknown descriptor ''\n");
const QString kNoBins = QStringLiteral("ERROR: every descriptor needs at least one bin. \n");
const QString kTooManyBins = QStringLiteral("ERROR: too many bins for one histogram. \n");
const QString kNoFilter = QStringLiteral("ERROR: filter not found\nERROR: a filter output is missing. \n");

// Terms are split at plus signs and empty ones are reported one by one, so "+" gives two messages
// and "++Lx(2,16)++" gives four around its one good term. A scale that does not parse counts as 0,
// which makes "Lx((2,16))" the same as "Lx(0,16)", while a bin count that does not parse leaves
// the descriptor without bins.
std::vector<SpecCase> specCases()
{
    // The bin product must fit in int. 46340 * 46340 is 2147395600 and fits. In 32 bits 65536 *
    // 65536 would wrap to 0 and 65537 * 65535 to -1, so a check made after a 32-bit multiplication
    // could miss them.
    return {
        {"Empty", "", 0, kUnknownEmpty, "", Outcome::Empty},
        {"OnlyPlus", "+", 0, kUnknownEmpty + kUnknownEmpty, "", Outcome::Empty},
        {"PlusesAround", "++Lx(2,16)++", 1, kUnknownEmpty.repeated(4), "", Outcome::SameAs, "Lx(2,16)"},
        {"UnclosedBracket", "Lx(2,16", 1, "", "", Outcome::SameAs, "Lx(2,16)"},
        {"ExtraClosingBrackets", "Lx(2,16)))", 1, "", "", Outcome::SameAs, "Lx(2,16)"},
        {"DoubleOpeningBracket", "Lx((2,16))", 1, "", "", Outcome::SameAs, "Lx(0,16)"},
        {"BracketsReversed", "Lx)2,16(", 0, "ERROR: Unknown descriptor 'Lx)2,16'\n", "", Outcome::Empty},
        {"NoComma", "Lx(2(16)", 1, "", kNoBins, Outcome::Empty},
        {"DoubleComma", "Lx(2,,16)", 1, "", kNoBins, Outcome::Empty},
        {"OnlyAName", "Ly", 1, "", kNoBins, Outcome::Empty},
        {"EmbeddedNul", QStringLiteral("Lx(2,16)") + QChar(0) + QStringLiteral("junk"), 1, "", "",
         Outcome::SameAs, "Lx(2,16)"},
        {"BlankBeforeName", " Ly(2,16)", 0, "ERROR: Unknown descriptor ' Ly'\n", "", Outcome::Empty},
        {"HugeScale", "L(1e308,8)", 1, "", kNoFilter, Outcome::Empty},
        {"TinyScale", "L(1e-300,8)", 1, "", "", Outcome::Counted},
        {"NegativeScale", "Lx(-2,16)", 1, "", kNoFilter, Outcome::Empty},
        {"NegativeZeroScale", "Lx(-0,16)", 1, "", "", Outcome::SameAs, "Lx(0,16)"},
        {"NanScale", "Lx(nan,16)", 1, "", kNoFilter, Outcome::Empty},
        {"InfiniteScale", "Ly(inf,16)", 1, "", kNoFilter, Outcome::Empty},
        {"MinusInfiniteScale", "Lxx(-inf,16)", 1, "", kNoFilter, Outcome::Empty},
        {"NanBesideGoodTerm", "L(1,4)+Lxy(nan,4)", 2, "", kNoFilter, Outcome::Empty},
        {"BinsBeyondInt", "L(2,99999999999)", 1, "", kNoBins, Outcome::Empty},
        {"LargestBinCount", "L(2,2147483647)", 1, "", "", Outcome::Counted},
        {"NegativeBins", "Lx(2,-16)", 1, "", kNoBins, Outcome::Empty},
        {"LeadingZerosInBins", "L(1," + QString(10000, QLatin1Char('0')) + "4)", 1, "", "", Outcome::SameAs,
         "L(1,4)"},
        {"BinProductOfTwoToThe40", repeated("Lx(1,2)", 40), 40, "", kTooManyBins, Outcome::Empty},
        {"BinProductOfTwoToThe32", "L(1,65536)+L(1,65536)", 2, "", kTooManyBins, Outcome::Empty},
        {"BinProductWrapsToMinusOne", "L(1,65537)+L(1,65535)", 2, "", kTooManyBins, Outcome::Empty},
        {"BinProductJustFits", "L(1,46340)+L(1,46340)", 2, "", "", Outcome::Counted},
        {"ThousandsOfTerms", repeated("L(1,1)", 3000), 3000, "", "", Outcome::AllInBinZero},
        {"AThousandScales", manyScales(1000), 1000, "", "", Outcome::AllInBinZero},
    };
}

CImage testPicture()
{
    // A fixed formula gives the same varied bytes on each run: the first pixel is 0, 53, 106 and
    // its right neighbour 37, 90, 143. With a border of 1 the 8 by 6 picture leaves (8 - 2) * (6 -
    // 2) = 24 pixels.
    std::string bytes;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c)
                bytes.push_back(char((x * 37 + y * 91 + c * 53) % 256));
    return CImage(bytes.data(), 8, 6, IT_RGB);
}

class HostileSpecification : public ::testing::TestWithParam<SpecCase>
{
};

TEST_P(HostileSpecification, BuildsADefinedSystemAndHistogram)
{
    const SpecCase& c = GetParam();
    const CImage picture = testPicture();
    AoutCapture capture;
    CSystem system(c.specification);
    EXPECT_EQ(system.descriptorList.descriptors.size(), c.descriptors);
    EXPECT_EQ(capture.text(), c.buildMessages);
    // Cleared so that messages from computing are not mixed with those from building.
    capture.clear();

    CTesk* histogram = system.computeHistogram(picture, 1);
    // Even a system that cannot count returns a histogram, an empty one, and the test has to
    // delete it.
    ASSERT_NE(histogram, nullptr);
    EXPECT_EQ(capture.text(), c.computeMessages);
    capture.clear();

    switch (c.outcome) {
    case Outcome::Empty:
        EXPECT_TRUE(histogram->histogram.isEmpty());
        EXPECT_EQ(histogram->pixelCount, 0.0);
        EXPECT_EQ(histogram->maxValue, -1.0);
        break;
    case Outcome::Counted: {
        // Wider than int, so the bound itself cannot wrap while the bins are multiplied.
        long long product = 1;
        for (const CDescriptor* d : system.descriptorList.descriptors)
            product *= d->bins;
        double sum = 0.0;
        for (auto it = histogram->histogram.cbegin(); it != histogram->histogram.cend(); ++it) {
            EXPECT_GE(it.key(), 0);
            EXPECT_LT(it.key(), product);
            sum += it.value();
        }
        EXPECT_EQ(histogram->pixelCount, 24.0);
        // Whole numbers this small are exact in a double, so the sum can be compared without a
        // tolerance.
        EXPECT_EQ(sum, 24.0);
        break;
    }
    case Outcome::SameAs: {
        CSystem reference(c.equivalent);
        CTesk* expected = reference.computeHistogram(picture, 1);
        EXPECT_EQ(reference.descriptorList.descriptors.size(), system.descriptorList.descriptors.size());
        // Two empty histograms would compare equal and prove nothing, so the reference must have
        // counted something.
        EXPECT_FALSE(expected->histogram.isEmpty());
        EXPECT_EQ(histogram->histogram, expected->histogram);
        EXPECT_EQ(histogram->pixelCount, expected->pixelCount);
        EXPECT_EQ(histogram->maxValue, expected->maxValue);
        delete expected;
        break;
    }
    case Outcome::AllInBinZero:
        // One bin per descriptor leaves 0 as the single possible key, whatever the pixels hold, so
        // it collects all 24.
        EXPECT_EQ(histogram->histogram, (QMap<int, double>{{0, 24.0}}));
        EXPECT_EQ(histogram->maxValue, 24.0);
        break;
    }

    // Whatever was counted, the text form and the LibSVM array describe the same bins.
    QString text;
    QTextStream stream(&text);
    histogram->serialize(stream);
    // QTextStream buffers its output; without the flush the string could still be incomplete when
    // it is compared.
    stream.flush();
    QString expectedText;
    // QMap iterates in ascending key order, so this comparison also fixes the order of the
    // serialized bins. Each pair is followed by a blank, the last one included.
    for (auto it = histogram->histogram.cbegin(); it != histogram->histogram.cend(); ++it)
        expectedText += QStringLiteral("%1:%2 ").arg(it.key()).arg(it.value());
    EXPECT_EQ(text, expectedText);
    CSvmNode* nodes = histogram->getLibSvmVector();
    ASSERT_NE(nodes, nullptr);
    const qsizetype count = histogram->histogram.size();
    // The array holds one node per bin and then an end mark with index -1. For an empty histogram
    // the mark is the first node.
    EXPECT_EQ(nodes[count].index, -1);
    EXPECT_EQ(nodes[count].value, 0.0);
    // An empty map has no first or last key to ask for.
    if (count > 0) {
        EXPECT_EQ(nodes[0].index, histogram->histogram.firstKey());
        EXPECT_EQ(nodes[count - 1].index, histogram->histogram.lastKey());
    }
    // The array is released with free, not delete, while the histogram itself is a C++ object and
    // needs delete.
    std::free(nodes);
    delete histogram;
    EXPECT_EQ(capture.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Specifications, HostileSpecification, ::testing::ValuesIn(specCases()),
                         [](const ::testing::TestParamInfo<SpecCase>& info) { return info.param.name; });

}   // namespace
