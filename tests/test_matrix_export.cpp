#include <libTESK/CFileWriter.h>
#include <libTESK/CMatrix.h>

#include "AoutCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

void writePlain(const QString& fileName, const QByteArray& bytes)
{
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

bool isCharDevice(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

// Runs `body` in a child process whose files may not grow beyond `limit` bytes, and returns the
// child's exit status (the body's result negated), or -100 when the child did not exit normally.
template <typename Body>
int inChildWithFileSizeLimit(rlim_t limit, Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);   // a write past the limit then fails with EFBIG
        struct rlimit rl;
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(-body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -100;
    return -WEXITSTATUS(status);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESK_NO_ADDRESS_SPACE_LIMIT 1
#else
// The bytes of address space this process holds now.
size_t addressSpaceInUse()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    unsigned long pages = 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    return read ? pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Grows the stack by a generous amount now, so that it needs no new pages later.
void touchStack()
{
    volatile char pages[512 * 1024];
    for (size_t i = 0; i < sizeof pages; i += 4096)
        pages[i] = 1;
}

// For a child process: uses up the memory that is left, so that every further allocation fails.
void exhaustMemory()
{
    touchStack();
    struct rlimit rl;
    ::getrlimit(RLIMIT_AS, &rl);
    rl.rlim_cur = addressSpaceInUse() + (size_t(1) << 20);
    ::setrlimit(RLIMIT_AS, &rl);
    static void* volatile last = nullptr;
    for (size_t size = size_t(1) << 20; size >= sizeof(void*);) {
        void* block = std::malloc(size);
        if (!block) {
            size /= 2;
            continue;
        }
        *static_cast<void**>(block) = last;
        last = block;
    }
}

// Runs `body` (which ends the process itself) in a child and returns its exit status, or -100
// when it did not exit normally: an exception thrown out of the library ends it with abort.
template <typename Body>
int exitStatusOfChild(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(99);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -100;
    return WEXITSTATUS(status);
}
#endif

class FileWriterTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    QStringList entries() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(FileWriterTest, CreatesAMissingFileWithExactlyTheBytes)
{
    ASSERT_TRUE(dir.isValid());
    const QByteArray bytes = pattern(1000);
    EXPECT_EQ(CFileWriter::writeFile(path("new.bin"), bytes), 0);
    EXPECT_EQ(readAll(path("new.bin")), bytes);
    EXPECT_EQ(entries(), QStringList{"new.bin"});

    EXPECT_EQ(CFileWriter::writeFile(path("empty.bin"), QByteArray()), 0);
    EXPECT_TRUE(QFileInfo(path("empty.bin")).isFile());
    EXPECT_EQ(QFileInfo(path("empty.bin")).size(), 0);
}

TEST_F(FileWriterTest, ReplacesAnExistingFileWholeAndKeepsItsPermissions)
{
    writePlain(path("old.bin"), pattern(5000));
    ASSERT_EQ(::chmod(QFile::encodeName(path("old.bin")).constData(), 0640), 0);
    const QByteArray bytes("short");
    EXPECT_EQ(CFileWriter::writeFile(path("old.bin"), bytes), 0);
    EXPECT_EQ(readAll(path("old.bin")), bytes);
    EXPECT_EQ(entries(), QStringList{"old.bin"});   // no temporary file left behind
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path("old.bin")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileWriterTest, ThroughASymbolicLinkReplacesTheTargetAndKeepsTheLink)
{
    writePlain(path("target.bin"), pattern(300));
    ASSERT_TRUE(QFile::link(path("target.bin"), path("link.bin")));
    const QByteArray bytes = pattern(17);
    EXPECT_EQ(CFileWriter::writeFile(path("link.bin"), bytes), 0);
    EXPECT_TRUE(QFileInfo(path("link.bin")).isSymLink());
    EXPECT_EQ(readAll(path("target.bin")), bytes);
}

TEST_F(FileWriterTest, AFileThatCannotBeOpenedGivesMinusOneAndCreatesNothing)
{
    EXPECT_EQ(CFileWriter::writeFile(path("missing/dir/file.bin"), pattern(10)), -1);
    EXPECT_FALSE(QFileInfo::exists(path("missing")));

    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    EXPECT_EQ(CFileWriter::writeFile(path("sub"), pattern(10)), -1);
    EXPECT_TRUE(QFileInfo(path("sub")).isDir());

    EXPECT_EQ(CFileWriter::writeFile(QString(), pattern(10)), -1);
}

TEST_F(FileWriterTest, AFailedWriteGivesMinusTwoAndLeavesTheOldFileIntact)
{
    const QByteArray old = pattern(100);
    writePlain(path("keep.bin"), old);
    const QString target = path("keep.bin");
    const int result = inChildWithFileSizeLimit(4096, [&] {
        return CFileWriter::writeFile(target, pattern(64 * 1024));
    });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(readAll(target), old);
    EXPECT_EQ(entries(), QStringList{"keep.bin"});
}

TEST_F(FileWriterTest, NoMemoryGivesMinusTwoAndLeavesTheOldFileIntact)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
#else
    const QByteArray old = pattern(100);
    writePlain(path("keep.bin"), old);
    const QString target = path("keep.bin");
    const QByteArray bytes = pattern(1000);
    const int status = exitStatusOfChild([&] {
        exhaustMemory();
        ::_exit(-CFileWriter::writeFile(target, bytes));
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(readAll(target), old);
    EXPECT_EQ(entries(), QStringList{"keep.bin"});
#endif
}

TEST(FileWriterDevice, AFullDeviceGivesMinusTwoAndStaysADevice)
{
    if (!isCharDevice("/dev/full"))
        GTEST_SKIP() << "/dev/full is not available";
    EXPECT_EQ(CFileWriter::writeFile("/dev/full", pattern(70)), -2);
    EXPECT_TRUE(isCharDevice("/dev/full"));
}

TEST(FileWriterDevice, TheNullDeviceIsWrittenInPlace)
{
    if (!isCharDevice("/dev/null"))
        GTEST_SKIP() << "/dev/null is not available";
    EXPECT_EQ(CFileWriter::writeFile("/dev/null", pattern(70)), 0);
    EXPECT_TRUE(isCharDevice("/dev/null"));
}

TEST_F(FileWriterTest, AFifoIsWrittenThroughAndStaysAFifo)
{
    const QByteArray fifo = QFile::encodeName(path("pipe"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // A reader that is already open lets the writer open the FIFO without blocking.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const QByteArray bytes = pattern(70);
    EXPECT_EQ(CFileWriter::writeFile(path("pipe"), bytes), 0);
    QByteArray received(200, '\0');
    const ssize_t got = ::read(reader, received.data(), received.size());
    ::close(reader);
    ASSERT_EQ(got, bytes.size());
    received.truncate(got);
    EXPECT_EQ(received, bytes);
    struct stat st;
    ASSERT_EQ(::stat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---------------------------------------------------------------------------------------------
// print

struct PrintCase
{
    const char* name;
    int rows;
    int cols;
    std::vector<double> values;   // row-major
    const char* expected;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

void fillFrom(CMatrix& m, const std::vector<double>& values)
{
    ASSERT_EQ(static_cast<size_t>(m.rows) * m.cols, values.size());
    if (!values.empty())
        std::memcpy(m.data, values.data(), values.size() * sizeof(double));
}

class MatrixPrint : public ::testing::TestWithParam<PrintCase>
{
};

TEST_P(MatrixPrint, WritesBlocksOfSixColumns)
{
    const PrintCase& c = GetParam();
    CMatrix m(c.rows, c.cols);
    fillFrom(m, c.values);
    AoutCapture capture;
    m.print();
    EXPECT_EQ(capture.str(), std::string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixPrint,
    ::testing::Values(
        PrintCase{"TwoByEight", 2, 8,
                  {1, 2, 0.125, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -0.5},
                  "Columns 0 to 5:\n"
                  "1.000000 2.000000 0.125000 4.000000 5.000000 6.000000 \n"
                  "9.000000 10.000000 11.000000 12.000000 13.000000 14.000000 \n"
                  "\n"
                  "Columns 6 to 7:\n"
                  "7.000000 8.000000 \n"
                  "15.000000 -0.500000 \n"
                  "\n"},
        PrintCase{"ThreeBySixIsOneBlock", 3, 6,
                  {0.5, 1, 1.5, 2, 2.5, 3, 1, 2, 3, 4, 5, 6, 1.5, 3, 4.5, 6, 7.5, 9},
                  "Columns 0 to 5:\n"
                  "0.500000 1.000000 1.500000 2.000000 2.500000 3.000000 \n"
                  "1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 \n"
                  "1.500000 3.000000 4.500000 6.000000 7.500000 9.000000 \n"
                  "\n"},
        PrintCase{"ThreeBySevenHasAOneColumnBlock", 3, 7,
                  {0.5, 1, 1.5, 2, 2.5, 3, 3.5, 1, 2, 3, 4, 5, 6, 7, 1.5, 3, 4.5, 6, 7.5, 9, 10.5},
                  "Columns 0 to 5:\n"
                  "0.500000 1.000000 1.500000 2.000000 2.500000 3.000000 \n"
                  "1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 \n"
                  "1.500000 3.000000 4.500000 6.000000 7.500000 9.000000 \n"
                  "\n"
                  "Columns 6 to 6:\n"
                  "3.500000 \n"
                  "7.000000 \n"
                  "10.500000 \n"
                  "\n"},
        PrintCase{"OneByThirteen", 1, 13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                  "Columns 0 to 5:\n"
                  "0.000000 1.000000 2.000000 3.000000 4.000000 5.000000 \n"
                  "\n"
                  "Columns 6 to 11:\n"
                  "6.000000 7.000000 8.000000 9.000000 10.000000 11.000000 \n"
                  "\n"
                  "Columns 12 to 12:\n"
                  "12.000000 \n"
                  "\n"},
        PrintCase{"LargeAndTinyValuesStayFixed", 1, 3, {1234567.891, 1e-7, -2e20},
                  "Columns 0 to 2:\n"
                  "1234567.891000 0.000000 -200000000000000000000.000000 \n"
                  "\n"},
        PrintCase{"ZeroByZeroPrintsNothing", 0, 0, {}, ""},
        PrintCase{"FourByZeroPrintsNothing", 4, 0, {}, ""},
        PrintCase{"ZeroByFourPrintsTheHeaderOnly", 0, 4, {}, "Columns 0 to 3:\n\n"},
        PrintCase{"ZeroBySevenPrintsTwoHeaders", 0, 7, {},
                  "Columns 0 to 5:\n\nColumns 6 to 6:\n\n"}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

// Formatting set on aout beforehand lasts until the end of the first block, where print resets
// the stream; the notation is fixed in every block.
TEST(MatrixPrintFormat, ACallersFormatShowsInTheFirstBlockOnly)
{
    CMatrix m(1, 8);
    fillFrom(m, {1, 2, 3, 4, 5, 6, 7, 8});
    AoutCapture capture;
    aout.setNumberFlags(QTextStream::ForceSign);
    aout.setRealNumberPrecision(2);
    aout.setRealNumberNotation(QTextStream::ScientificNotation);
    m.print();
    EXPECT_EQ(capture.str(),
              "Columns +0 to +5:\n"
              "+1.00 +2.00 +3.00 +4.00 +5.00 +6.00 \n"
              "\n"
              "Columns 6 to 7:\n"
              "7.000000 8.000000 \n"
              "\n");
}

TEST(MatrixPrintFormat, LeavesAoutInItsDefaultFormat)
{
    CMatrix m(2, 2);
    fillFrom(m, {1, 2, 3, 4});
    QString expected;
    QTextStream fresh(&expected);
    fresh << 0.5 << ' ' << 1234567.0 << ' ' << 1e-10 << ' ' << 42;

    AoutCapture capture;
    aout.setNumberFlags(QTextStream::ForceSign | QTextStream::ShowBase);
    aout.setIntegerBase(16);
    aout.setFieldWidth(3);
    aout.setPadChar('*');
    m.print();
    capture.clear();
    EXPECT_EQ(aout.realNumberNotation(), QTextStream::SmartNotation);
    EXPECT_EQ(aout.realNumberPrecision(), 6);
    EXPECT_EQ(aout.fieldWidth(), 0);
    EXPECT_EQ(aout.integerBase(), 0);
    EXPECT_EQ(aout.numberFlags(), QTextStream::NumberFlags());
    aout << 0.5 << ' ' << 1234567.0 << ' ' << 1e-10 << ' ' << 42;
    EXPECT_EQ(capture.text(), expected);
}

// When aout cannot grow, the text stops short and aout is still left in its default format.
TEST(MatrixPrintFormat, NoMemoryStopsTheTextAndResetsAout)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
#else
    const int status = exitStatusOfChild([] {
        CMatrix m(60, 60);
        for (int i = 0; i < 3600; ++i)
            m.data[i] = i;
        AoutCapture capture;
        m.print();
        const qsizetype whole = capture.text().size();
        capture.clear();   // releases the string, so that printing again must allocate
        exhaustMemory();
        aout.setRealNumberPrecision(2);
        m.print();
        const bool stopped = aout.string()->size() < whole;
        const bool reset = aout.realNumberNotation() == QTextStream::SmartNotation
                           && aout.realNumberPrecision() == 6;
        ::_exit(stopped && reset ? 0 : stopped ? 1 : 2);
    });
    EXPECT_EQ(status, 0);
#endif
}

TEST(MatrixPrintFormat, NoColumnsLeavesTheCallersFormatAlone)
{
    CMatrix m(3, 0);
    AoutCapture capture;
    aout.setRealNumberPrecision(3);
    m.print();
    EXPECT_EQ(capture.text(), QString());
    EXPECT_EQ(aout.realNumberPrecision(), 3);
}

// ---------------------------------------------------------------------------------------------
// saveToMatFile

// A reader for the file layout, independent of the host's byte order.
struct MatFile
{
    int32_t type = -1, mrows = -1, ncols = -1, imagf = -1, namlen = -1;
    QByteArray name;
    std::vector<double> columnMajor;
    bool complete = false;   // the size is exactly header + name + elements
};

int32_t littleInt32(const QByteArray& b, qsizetype at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return static_cast<int32_t>(v);
}

double littleDouble(const QByteArray& b, qsizetype at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

MatFile parseMat(const QByteArray& b)
{
    MatFile f;
    if (b.size() < 20)
        return f;
    f.type = littleInt32(b, 0);
    f.mrows = littleInt32(b, 4);
    f.ncols = littleInt32(b, 8);
    f.imagf = littleInt32(b, 12);
    f.namlen = littleInt32(b, 16);
    if (f.namlen < 1 || f.mrows < 0 || f.ncols < 0 || b.size() < 20 + qsizetype(f.namlen))
        return f;
    f.name = b.mid(20, f.namlen);
    const qsizetype count = qsizetype(f.mrows) * f.ncols;
    const qsizetype start = 20 + f.namlen;
    if (b.size() != start + 8 * count)
        return f;
    for (qsizetype i = 0; i < count; ++i)
        f.columnMajor.push_back(littleDouble(b, start + 8 * i));
    f.complete = true;
    return f;
}

bool sameBitsOrBothNaN(double x, double y)
{
    if (std::isnan(x) && std::isnan(y)) {
        uint64_t bx, by;
        std::memcpy(&bx, &x, 8);
        std::memcpy(&by, &y, 8);
        return bx == by;   // a NaN is stored as it is, payload included
    }
    return std::memcmp(&x, &y, 8) == 0;
}

// Checks a saved file against the matrix and name it was saved from.
void expectMatFile(const QString& fileName, const CMatrix& m, const QByteArray& name)
{
    const QByteArray bytes = readAll(fileName);
    const MatFile f = parseMat(bytes);
    ASSERT_TRUE(f.complete) << "size " << bytes.size();
    EXPECT_EQ(f.type, 0);
    EXPECT_EQ(f.mrows, m.rows);
    EXPECT_EQ(f.ncols, m.cols);
    EXPECT_EQ(f.imagf, 0);
    EXPECT_EQ(f.namlen, name.size() + 1);
    EXPECT_EQ(f.name, name + QByteArray(1, '\0'));
    for (int c = 0; c < m.cols; ++c)
        for (int r = 0; r < m.rows; ++r)
            EXPECT_TRUE(sameBitsOrBothNaN(f.columnMajor[size_t(c) * m.rows + r],
                                          m.data[size_t(r) * m.cols + c]))
                << "element (" << r << ", " << c << ")";
}

double randomValue(std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> mantissa(-2.0, 2.0);
    std::uniform_int_distribution<int> exponent(-300, 300);
    return std::ldexp(mantissa(rng), exponent(rng));
}

void fillRandom(CMatrix& m, std::mt19937_64& rng)
{
    for (size_t i = 0; i < size_t(m.rows) * m.cols; ++i)
        m.data[i] = randomValue(rng);
}

class MatFileTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_F(MatFileTest, TheTwoByThreeExampleByteForByte)
{
    CMatrix m(2, 3);
    fillFrom(m, {1, 2, 3, 4, 5, 6});
    AoutCapture capture;
    ASSERT_EQ(m.saveToMatFile(path("a.mat"), "A"), 0);
    const QByteArray expected = QByteArray::fromHex(
        "00000000" "02000000" "03000000" "00000000" "02000000"
        "4100"
        "000000000000f03f"    // 1
        "0000000000001040"    // 4
        "0000000000000040"    // 2
        "0000000000001440"    // 5
        "0000000000000840"    // 3
        "0000000000001840");  // 6
    ASSERT_EQ(expected.size(), 70);
    EXPECT_EQ(readAll(path("a.mat")).toHex(), expected.toHex());
    EXPECT_EQ(capture.text(), QString());
    EXPECT_EQ(m.data[1], 2.0);   // the matrix itself is only read
    EXPECT_EQ(m.data[3], 4.0);
}

TEST_F(MatFileTest, AnEmptyMatrixGivesTheHeaderAndTheName)
{
    CMatrix empty;
    ASSERT_EQ(empty.saveToMatFile(path("e.mat"), "e"), 0);
    EXPECT_EQ(readAll(path("e.mat")).toHex(),
              QByteArray("00000000" "00000000" "00000000" "00000000" "02000000" "6500"));
    CMatrix flat(0, 5);
    ASSERT_EQ(flat.saveToMatFile(path("f.mat"), ""), 0);
    EXPECT_EQ(readAll(path("f.mat")).toHex(),
              QByteArray("00000000" "00000000" "05000000" "00000000" "01000000" "00"));
}

struct MatCase
{
    const char* name;
    int rows;
    int cols;
    QByteArray variable;
};

void PrintTo(const MatCase& c, std::ostream* os) { *os << c.name; }

class MatFileLayout : public ::testing::TestWithParam<MatCase>
{
protected:
    QTemporaryDir dir;
};

TEST_P(MatFileLayout, RereadsAsTheMatrixColumnByColumn)
{
    const MatCase& c = GetParam();
    CMatrix m(c.rows, c.cols);
    std::mt19937_64 rng(std::hash<std::string>()(c.name));
    fillRandom(m, rng);
    const QString fileName = dir.filePath("m.mat");
    ASSERT_EQ(m.saveToMatFile(fileName, c.variable), 0);
    expectMatFile(fileName, m, c.variable);
    EXPECT_EQ(QFileInfo(fileName).size(),
              20 + c.variable.size() + 1 + 8 * qint64(c.rows) * c.cols);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatFileLayout,
    ::testing::Values(MatCase{"OneByOne", 1, 1, "x"}, MatCase{"Row", 1, 9, "row"},
                      MatCase{"Column", 9, 1, "column"}, MatCase{"Wide", 3, 17, "wide"},
                      MatCase{"Tall", 17, 3, "tall"}, MatCase{"Large", 120, 77, "large"},
                      MatCase{"ThreeByZero", 3, 0, "none"}, MatCase{"EmptyName", 2, 2, ""},
                      MatCase{"NameWithAnyBytes", 2, 3, QByteArray("a\0b\xff c", 6)},
                      MatCase{"LongName", 4, 4, QByteArray(1000, 'n')}),
    [](const ::testing::TestParamInfo<MatCase>& info) { return std::string(info.param.name); });

TEST_F(MatFileTest, SpecialValuesAreStoredBitForBit)
{
    CMatrix m(2, 3);
    fillFrom(m, {-0.0, std::numeric_limits<double>::infinity(),
                 -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                 std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()});
    ASSERT_EQ(m.saveToMatFile(path("s.mat"), "s"), 0);
    expectMatFile(path("s.mat"), m, "s");
}

TEST_F(MatFileTest, ASaveReplacesAnExistingFileWhole)
{
    writePlain(path("old.mat"), pattern(10000));
    CMatrix m(1, 1);
    m.data[0] = 2.5;
    ASSERT_EQ(m.saveToMatFile(path("old.mat"), "v"), 0);
    EXPECT_EQ(QFileInfo(path("old.mat")).size(), 20 + 2 + 8);
    expectMatFile(path("old.mat"), m, "v");
}

TEST_F(MatFileTest, AFailedSaveLeavesTheOldFileAsItWas)
{
    const QByteArray old = pattern(500);
    writePlain(path("keep.mat"), old);
    const QString target = path("keep.mat");
    const int result = inChildWithFileSizeLimit(4096, [&] {
        CMatrix m(100, 100);
        for (int i = 0; i < 10000; ++i)
            m.data[i] = i;
        return m.saveToMatFile(target, "big");
    });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(readAll(target), old);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.mat"});
}

TEST_F(MatFileTest, AMissingDirectoryGivesMinusOneAndCreatesNothing)
{
    CMatrix m(2, 2);
    fillFrom(m, {1, 2, 3, 4});
    AoutCapture capture;
    EXPECT_EQ(m.saveToMatFile(path("nowhere/m.mat"), "m"), -1);
    EXPECT_FALSE(QFileInfo::exists(path("nowhere")));
    EXPECT_EQ(capture.text(), QString());
}

TEST(MatFileDevice, AFullDiskGivesMinusTwo)
{
    if (!isCharDevice("/dev/full"))
        GTEST_SKIP() << "/dev/full is not available";
    CMatrix m(2, 3);
    fillFrom(m, {1, 2, 3, 4, 5, 6});
    AoutCapture capture;
    EXPECT_EQ(m.saveToMatFile("/dev/full", "A"), -2);
    EXPECT_TRUE(isCharDevice("/dev/full"));
    EXPECT_EQ(capture.text(), QString());
}

// The sample set that a real reader (SciPy) checks: written to $TESK_MAT_SAMPLE_DIR when set, with
// a manifest of the expected shapes and element bits; otherwise to a temporary folder. Either way
// every file is reread here.
TEST(MatScipySamples, WritesTheSampleSet)
{
    QTemporaryDir temporary;
    QString folder = qEnvironmentVariable("TESK_MAT_SAMPLE_DIR");
    if (folder.isEmpty())
        folder = temporary.path();
    ASSERT_TRUE(QDir().mkpath(folder));

    std::mt19937_64 rng(1);
    CMatrix twoByThree(2, 3);
    fillFrom(twoByThree, {1, 2, 3, 4, 5, 6});
    CMatrix oneByOne(1, 1);
    oneByOne.data[0] = -3.25;
    CMatrix empty;
    CMatrix random(7, 13);
    fillRandom(random, rng);
    random.data[5] = -0.0;
    random.data[17] = std::numeric_limits<double>::infinity();
    random.data[40] = std::numeric_limits<double>::denorm_min();
    random.data[90] = std::numeric_limits<double>::quiet_NaN();
    CMatrix named(3, 2);
    fillRandom(named, rng);
    const QByteArray longName = "a_rather_long_variable_name_" + QByteArray(200, 'x') + "_end";

    struct Sample
    {
        const char* file;
        const CMatrix* matrix;
        QByteArray name;
    };
    const Sample samples[] = {
        {"two_by_three.mat", &twoByThree, "A"},
        {"one_by_one.mat", &oneByOne, "scalar"},
        {"empty.mat", &empty, "nothing"},
        {"random.mat", &random, "noise"},
        {"long_name.mat", &named, longName},
    };

    QString manifest;
    QTextStream out(&manifest);
    for (const Sample& s : samples) {
        const QString fileName = QDir(folder).filePath(s.file);
        ASSERT_EQ(const_cast<CMatrix*>(s.matrix)->saveToMatFile(fileName, s.name), 0) << s.file;
        expectMatFile(fileName, *s.matrix, s.name);
        // file, name, rows, cols, then each element's bits in row-major order
        out << s.file << ' ' << s.name << ' ' << s.matrix->rows << ' ' << s.matrix->cols;
        for (int i = 0; i < s.matrix->rows * s.matrix->cols; ++i) {
            uint64_t bits;
            std::memcpy(&bits, &s.matrix->data[i], 8);
            out << ' ' << QString::number(bits, 16).rightJustified(16, '0');
        }
        out << '\n';
    }
    out.flush();
    EXPECT_EQ(CFileWriter::writeFile(QDir(folder).filePath("manifest.txt"), manifest.toUtf8()), 0);
}

} // namespace
