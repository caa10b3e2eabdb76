// Printing a matrix and saving it as a MAT file.
#include <libTESK/CMatrix.h>

#include "AoutCapture.h"
#include "ChildProcess.h"
#include "FileBytes.h"
#include "MatSamples.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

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

// GoogleTest finds this overload by argument-dependent lookup and names a failing case by its
// label instead of dumping the struct's bytes.
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

// Copies the values in row-major order, the order of m.data. The assertion returns from this
// helper only, so after a size mismatch the calling test is marked failed but still runs on with
// the matrix unfilled.
void fillFrom(CMatrix& m, const std::vector<double>& values)
{
    ASSERT_EQ(static_cast<size_t>(m.rows) * m.cols, values.size());
    // An empty vector may hand out a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (!values.empty())
        std::memcpy(m.data, values.data(), values.size() * sizeof(double));
}

class MatrixPrint : public ::testing::TestWithParam<PrintCase>
{
};

// Each block has a header, one line per row with a space after every number, and a closing blank
// line. Thirteen columns give blocks 0 to 5, 6 to 11 and 12 to 12.
TEST_P(MatrixPrint, WritesBlocksOfSixColumns)
{
    const PrintCase& c = GetParam();
    CMatrix m(c.rows, c.cols);
    fillFrom(m, c.values);
    AoutCapture capture;
    m.print();
    EXPECT_EQ(capture.str(), std::string(c.expected));
}

// The number of blocks depends on the columns alone: 4 x 0 has no block and prints nothing, while
// 0 x 7 has two and prints both headers without rows. With six fixed decimals 1e-7 shows as
// 0.000000. The lambda turns each label into a test name, so labels must be unique and made of
// letters and digits.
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
    // Eight columns make two blocks, so the text shows the format both before and after the reset.
    CMatrix m(1, 8);
    fillFrom(m, {1, 2, 3, 4, 5, 6, 7, 8});
    AoutCapture capture;
    // The sign flag reaches the integers in the header too, hence "+0 to +5" in the first block.
    aout.setNumberFlags(QTextStream::ForceSign);
    aout.setRealNumberPrecision(2);
    // This setting is the one that must not show: print puts fixed notation in its place but keeps
    // the caller's precision and sign, giving +1.00.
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
    // The reference text comes from an untouched stream. The probe values react to leftovers:
    // 1234567.0 and 1e-10 to notation and precision, 42 to an integer base of 16, and all of them
    // to a forced sign.
    QString expected;
    QTextStream fresh(&expected);
    fresh << 0.5 << ' ' << 1234567.0 << ' ' << 1e-10 << ' ' << 42;

    AoutCapture capture;
    aout.setNumberFlags(QTextStream::ForceSign | QTextStream::ShowBase);
    aout.setIntegerBase(16);
    aout.setFieldWidth(3);
    aout.setPadChar('*');
    m.print();
    // Drops the printed matrix, so that only the probe values written below are compared.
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
    // Memory is exhausted in a child process, so the other tests keep theirs. The exit status
    // carries the verdict: 0 for a shorter text and a reset stream, 1 for a shorter text without
    // the reset, 2 when the second text is not shorter than the first.
    const int status = exitStatusInChild([] {
        CMatrix m(60, 60);
        for (int i = 0; i < 3600; ++i)
            m.data[i] = i;
        AoutCapture capture;
        m.print();
        const qsizetype whole = capture.text().size();
        capture.clear();   // releases the string, so that printing again must allocate
        exhaustMemory();
        // The first print has already left the defaults behind, so a setting must be changed again
        // for the second reset to be visible.
        aout.setRealNumberPrecision(2);
        m.print();
        // Reads the length through the stream's own string pointer, which takes no memory at a
        // point where none is left.
        const bool stopped = aout.string()->size() < whole;
        const bool reset = aout.realNumberNotation() == QTextStream::SmartNotation
                           && aout.realNumberPrecision() == 6;
        ::_exit(stopped && reset ? 0 : stopped ? 1 : 2);
    });
    EXPECT_EQ(status, 0);
#endif
}

// The reset belongs to the end of the first block. Without columns there is no block, so the
// precision of 3 survives.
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
    // The -1 defaults differ from the 0 that expectMatFile wants in type and imagf, so a header
    // that was never read cannot pass for a real one.
    int32_t type = -1, mrows = -1, ncols = -1, imagf = -1, namlen = -1;
    // Holds namlen bytes, the terminating zero included.
    QByteArray name;
    std::vector<double> columnMajor;
    bool complete = false;   // the size is exactly header + name + elements
};

// Builds the value from the highest byte down, so 02 00 00 00 gives 2. The cast to unsigned char
// stops a byte such as ff from being sign-extended over the bits already gathered. The caller must
// make sure that four bytes exist at the offset.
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
    // Copying the bits turns the integer pattern into a double without breaking the aliasing
    // rules: 00 00 00 00 00 00 f0 3f becomes 1.0.
    std::memcpy(&d, &v, sizeof d);
    return d;
}

// Any early return leaves complete false, with the fields read so far still filled in.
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
    // A name length counts its terminator, so even an empty name has length 1. Negative dimensions
    // are refused before they enter the size arithmetic below.
    if (f.namlen < 1 || f.mrows < 0 || f.ncols < 0 || b.size() < 20 + qsizetype(f.namlen))
        return f;
    f.name = b.mid(20, f.namlen);
    const qsizetype count = qsizetype(f.mrows) * f.ncols;
    const qsizetype start = 20 + f.namlen;
    // An exact match refuses trailing bytes as well as a cut file. For 2 x 3 and a one-letter name
    // it is 22 + 8 * 6 = 70.
    if (b.size() != start + 8 * count)
        return f;
    for (qsizetype i = 0; i < count; ++i)
        f.columnMajor.push_back(littleDouble(b, start + 8 * i));
    f.complete = true;
    return f;
}

// Both branches compare all 64 bits, so 0.0 and -0.0 differ here although == calls them equal, and
// a NaN matches an identical NaN although == would deny it.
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
    // Must come before the element loop, which indexes columnMajor on the strength of the sizes
    // checked by parseMat.
    ASSERT_TRUE(f.complete) << "size " << bytes.size();
    EXPECT_EQ(f.type, 0);
    EXPECT_EQ(f.mrows, m.rows);
    EXPECT_EQ(f.ncols, m.cols);
    EXPECT_EQ(f.imagf, 0);
    EXPECT_EQ(f.namlen, name.size() + 1);
    EXPECT_EQ(f.name, name + QByteArray(1, '\0'));
    // The file runs down the columns, the matrix along the rows. In a 2 x 3 matrix element (1, 0)
    // is number 0 * 2 + 1 = 1 in the file and 1 * 3 + 0 = 3 in memory.
    for (int c = 0; c < m.cols; ++c)
        for (int r = 0; r < m.rows; ++r)
            EXPECT_TRUE(sameBitsOrBothNaN(f.columnMajor[size_t(c) * m.rows + r],
                                          m.data[size_t(r) * m.cols + c]))
                << "element (" << r << ", " << c << ")";
}

// GoogleTest builds a new fixture for each test, so each gets its own directory, removed with the
// fixture, and file names can repeat between tests.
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
    // Five little-endian 32-bit integers come first: type 0, 2 rows, 3 columns, imaginary flag 0
    // and name length 2. Then follow "A" with its zero byte and the elements column by column.
    const QByteArray expected = QByteArray::fromHex(
        "00000000" "02000000" "03000000" "00000000" "02000000"
        "4100"
        "000000000000f03f"    // 1
        "0000000000001040"    // 4
        "0000000000000040"    // 2
        "0000000000001440"    // 5
        "0000000000000840"    // 3
        "0000000000001840");  // 6
    // Guards the literal itself, since fromHex skips characters that are not hexadecimal digits
    // and a typing slip would only shorten it.
    ASSERT_EQ(expected.size(), 70);
    EXPECT_EQ(readAll(path("a.mat")).toHex(), expected.toHex());
    EXPECT_EQ(capture.text(), QString());
    // A transposition done in place would have left 4 and 5 in these two positions.
    EXPECT_EQ(m.data[1], 2.0);   // the matrix itself is only read
    EXPECT_EQ(m.data[3], 4.0);
}

TEST_F(MatFileTest, AnEmptyMatrixGivesTheHeaderAndTheName)
{
    CMatrix empty;
    ASSERT_EQ(empty.saveToMatFile(path("e.mat"), "e"), 0);
    EXPECT_EQ(readAll(path("e.mat")).toHex(),
              QByteArray("00000000" "00000000" "00000000" "00000000" "02000000" "6500"));
    // The column count is kept even without rows, and an empty name still takes its one zero byte,
    // so the file has 21 bytes.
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
    // A byte array with its own length can carry zero bytes inside the name, which a plain C
    // string could not.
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
    // Seeding from the label keeps a case's values independent of which cases ran before it.
    std::mt19937_64 rng(std::hash<std::string>()(c.name));
    fillRandom(m, rng);
    const QString fileName = dir.filePath("m.mat");
    ASSERT_EQ(m.saveToMatFile(fileName, c.variable), 0);
    expectMatFile(fileName, m, c.variable);
    // Checks the size without the parser. The Large case takes 20 + 5 + 1 + 8 * 120 * 77 = 73946
    // bytes.
    EXPECT_EQ(QFileInfo(fileName).size(),
              20 + c.variable.size() + 1 + 8 * qint64(c.rows) * c.cols);
}

// The explicit length of 6 keeps the bytes after the embedded zero. The space after \xff ends the
// escape, which would otherwise swallow the c as a further hexadecimal digit.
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
    // The new file needs only 30 bytes. Writing over a longer file without cutting it would leave
    // the old tail behind and fail here.
    EXPECT_EQ(QFileInfo(path("old.mat")).size(), 20 + 2 + 8);
    expectMatFile(path("old.mat"), m, "v");
}

TEST_F(MatFileTest, AFailedSaveLeavesTheOldFileAsItWas)
{
    const QByteArray old = pattern(500);
    writePlain(path("keep.mat"), old);
    const QString target = path("keep.mat");
    // The matrix needs 80000 bytes for its elements alone, far beyond the limit of 4096, so the
    // save fails partway. The limit applies in a child process, and the lambda's result comes back
    // as the return value.
    const int result = inChildWithFileSizeLimit(4096, [&] {
        CMatrix m(100, 100);
        for (int i = 0; i < 10000; ++i)
            m.data[i] = i;
        return m.saveToMatFile(target, "big");
    });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(readAll(target), old);
    // Hidden files are listed too, so a temporary file left behind by the failed save would show
    // up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.mat"});
}

TEST_F(MatFileTest, AMissingDirectoryGivesMinusOneAndCreatesNothing)
{
    CMatrix m(2, 2);
    fillFrom(m, {1, 2, 3, 4});
    AoutCapture capture;
    // -1 stands for a target that cannot be opened, as opposed to the -2 of a write that fails.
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
    // Linux lets this device be opened but fails writes to it with "no space left". The file has
    // only 70 bytes, so an error held back by buffering until the flush must be reported as well.
    EXPECT_EQ(m.saveToMatFile("/dev/full", "A"), -2);
    // A save that renamed a finished file over its target would have replaced the device with a
    // regular file.
    EXPECT_TRUE(isCharDevice("/dev/full"));
    EXPECT_EQ(capture.text(), QString());
}

// The sample set that SciPy reads in the mat_file_scipy test rereads here as its matrices.
TEST(MatFileSamples, EachRereadsAsItsMatrix)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    MatSampleSet set;
    for (const MatSample& s : set.samples) {
        const QString fileName = QDir(folder.path()).filePath(s.file);
        // A failed save ends the whole test, whereas a fatal failure inside expectMatFile returns
        // only from that helper and the loop goes on to the next sample.
        ASSERT_EQ(s.matrix->saveToMatFile(fileName, s.name), 0) << s.file;
        expectMatFile(fileName, *s.matrix, s.name);
    }
}

} // namespace
