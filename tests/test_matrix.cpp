/*
 * Exercises CMatrix through its public interface: ownership and moves, size validation, resizing,
 * copying, transposing, reductions, scaling and correlation with a kernel. Tests that care about
 * error reports start an AoutCapture once the set-up is done, so that its text holds just what the
 * tested call printed. The correlation tests build on each other: small results worked out by hand
 * check both the library and referenceCorrelation, and that reference then supplies the expected
 * bits for many shapes and ways of calling. Random data comes from seeded generators, and expected
 * values are computed from the same matrices before the tested call can overwrite them.
 */
#include <libTESK/CMatrix.h>

#include "AoutCapture.h"
#include "ChildProcess.h"
#include "ConvolutionReference.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Compared as a whole string, trailing newline included, so this text has to match the library's
// output character for character. Equality also proves that the message was printed once and not
// twice.
const QString kBadSize = QStringLiteral("ERROR: Incorrect sie of a matrix!\n");
// NaN is not equal to itself, so tests that use this value compare with sameBits, memcmp or
// std::isnan instead of ==.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A rows x cols matrix holding `values` in storage order.
void fill(CMatrix& m, std::initializer_list<double> values)
{
    // The cast comes before the multiplication, so the product is computed in size_t. A fatal
    // assertion returns from this helper alone: the calling test carries on with the matrix
    // unfilled, although it is already marked as failed.
    ASSERT_EQ(static_cast<size_t>(m.rows) * m.cols, values.size());
    size_t i = 0;
    for (double v : values)
        m.data[i++] = v;
}

// Copies the elements out in storage order, row after row, so that the result stays valid when the
// matrix is later changed or deleted. A matrix without storage gives an empty vector, whatever its
// dimensions are.
std::vector<double> elements(const CMatrix& m)
{
    if (!m.data)
        return {};
    return std::vector<double>(m.data, m.data + static_cast<size_t>(m.rows) * m.cols);
}

// Values of widely different magnitudes and both signs, so that any change in the order of a sum
// changes its rounding.
double randomValue(std::mt19937_64& rng)
{
    // A mantissa in [1, 2) scaled by 2^-20 to 2^20 gives magnitudes from about 1e-6 to about 2e6.
    // Zero, infinity and NaN cannot occur, so random data may be compared with == as well; special
    // values have to be planted by hand.
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::bernoulli_distribution negative(0.5);
    const double v = std::ldexp(mantissa(rng), exponent(rng));
    return negative(rng) ? -v : v;
}

void fillRandom(CMatrix& m, std::mt19937_64& rng)
{
    for (size_t i = 0; i < static_cast<size_t>(m.rows) * m.cols; ++i)
        m.data[i] = randomValue(rng);
}

// Stricter than comparing the vectors with ==, which accepts 0.0 for -0.0, and also more lenient,
// because == rejects two identical NaNs.
bool allSameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameBits(a[i], b[i]))
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Construction, ownership and sizes

static_assert(!std::is_copy_constructible<CMatrix>::value, "copies go through getDeepCopy");
static_assert(!std::is_copy_assignable<CMatrix>::value, "copies go through getDeepCopy");
static_assert(std::is_nothrow_move_constructible<CMatrix>::value, "moves are cheap");
static_assert(std::is_nothrow_move_assignable<CMatrix>::value, "moves are cheap");

TEST(MatrixLifetime, DefaultMatrixIsEmptyAndSilent)
{
    // Started before the matrix is constructed, so that a message from the constructor would be
    // caught too.
    AoutCapture capture;
    CMatrix m;
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(capture.text(), QString());
}

TEST(MatrixLifetime, MovingHandsOverTheBlockAndEmptiesTheSource)
{
    CMatrix a(2, 3);
    fill(a, {1, 2, 3, 4, 5, 6});
    // The address is kept to show that a move transfers the block itself: equal contents alone
    // would also be found after a copy.
    double* block = a.data;

    CMatrix b(std::move(a));
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.rows, 2);
    EXPECT_EQ(b.cols, 3);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.rows, 0);
    EXPECT_EQ(a.cols, 0);

    // The target already owns a block of 16 elements, which covers assignment over existing
    // storage. Afterwards it must hold the 2 x 3 block that began in the first matrix.
    CMatrix c(4, 4);
    c = std::move(b);
    EXPECT_EQ(c.data, block);
    EXPECT_EQ(c.rows, 2);
    EXPECT_EQ(c.cols, 3);
    EXPECT_EQ(elements(c), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.rows, 0);
}

struct SizeCase
{
    // Becomes the suffix of the generated test name, so within a suite it must be unique and
    // consist of letters, digits and underscores. The same holds for the name field of the other
    // case structures.
    const char* name;
    int rows;
    int cols;
    int expectedRows;
    int expectedCols;
    // Says whether a block is expected. The constructor and resize agree on the resulting
    // dimensions and storage, and differ in what they report: 0 x 5 keeps its dimensions and has
    // no block, which is silent in the constructor but gives the size error in resize.
    bool storage;
    bool refused;   // refused sizes report at construction too; zero dimensions only in resize
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// messages; without it the raw bytes of the structure would be printed.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class MatrixSize : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(MatrixSize, Constructor)
{
    const SizeCase& c = GetParam();
    AoutCapture capture;
    CMatrix m(c.rows, c.cols);
    EXPECT_EQ(m.rows, c.expectedRows);
    EXPECT_EQ(m.cols, c.expectedCols);
    EXPECT_EQ(m.data != nullptr, c.storage);
    EXPECT_EQ(capture.text(), c.refused ? kBadSize : QString());
}

TEST_P(MatrixSize, ResizeFromTwoByTwo)
{
    const SizeCase& c = GetParam();
    CMatrix m(2, 2);
    fill(m, {1, 2, 3, 4});
    // Started after the matrix has been built and filled, so the text belongs to resize alone.
    AoutCapture capture;
    m.resize(c.rows, c.cols);
    EXPECT_EQ(m.rows, c.expectedRows);
    EXPECT_EQ(m.cols, c.expectedCols);
    EXPECT_EQ(m.data != nullptr, c.storage);
    // Here the message depends on storage and not on refused, because resize reports a zero
    // dimension as well as an invalid size.
    EXPECT_EQ(capture.text(), c.storage ? QString() : kBadSize);
    if (c.storage) {
        EXPECT_EQ(m.data[3], 4.0);
    }   // every case with storage keeps at least four elements
}

// The large sizes are chosen around a limit of INT_MAX elements, 2147483647. 65536 * 32768 is
// 2147483648, one too many, and 46341 squared is 2147488281, while 46340 squared would still fit.
// INT_MAX squared is 1 modulo 2^32 and INT_MIN squared is 0, so a check on a product truncated to
// 32 bits would let them through. For 0 x -2 the product is 0, so the signs have to be examined
// separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixSize,
    ::testing::Values(
        SizeCase{"TwoByThree", 2, 3, 2, 3, true, false},
        SizeCase{"ZeroByFive", 0, 5, 0, 5, false, false},
        SizeCase{"FiveByZero", 5, 0, 5, 0, false, false},
        SizeCase{"ZeroByZero", 0, 0, 0, 0, false, false},
        SizeCase{"NegativeRows", -1, 3, 0, 0, false, true},
        SizeCase{"NegativeCols", 3, -1, 0, 0, false, true},
        SizeCase{"NegativeBesideZero", 0, -2, 0, 0, false, true},
        SizeCase{"BothMostNegative", INT_MIN, INT_MIN, 0, 0, false, true},
        SizeCase{"CountIsTwoToThe31", 65536, 32768, 0, 0, false, true},
        SizeCase{"SquareJustTooLarge", 46341, 46341, 0, 0, false, true},
        SizeCase{"IntMaxByTwo", INT_MAX, 2, 0, 0, false, true},
        SizeCase{"IntMaxByIntMax", INT_MAX, INT_MAX, 0, 0, false, true}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// The largest valid count needs 16 GiB, which may or may not be granted: it must not be refused as
// a size, and if the memory is not there the failure is the allocation's.
TEST(MatrixSizeLimit, TheLargestCountIsNotRefusedAsASize)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the sanitizer runtime aborts on a failed allocation of this size";
#endif
    AoutCapture capture;
    CMatrix m(INT_MAX, 1);
    // Read once, straight after construction, because which message is right depends on whether
    // the block was granted.
    const QString text = capture.text();
    if (m.data) {
        EXPECT_EQ(m.rows, INT_MAX);
        EXPECT_EQ(text, QString());
    } else {
        EXPECT_EQ(m.rows, 0);
        EXPECT_EQ(text, QStringLiteral("ERROR: Out of memory!\n"));
    }
}

// In a child process with a small address space, every large allocation fails.
TEST(MatrixMemory, AFailedAllocationReportsAndLeavesAnEmptyMatrix)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
#else
    // Expectations recorded in a child process would not reach the parent's test result. The
    // lambda therefore counts mismatches and returns the count, and the parent expects 0.
    const int status = exitStatusInChild([] {
        // 20000 x 20000 is 400 million elements, well below INT_MAX, so the size is valid and the
        // failure comes from the allocation. The cast to size_t matters: 2 << 30 does not fit in a
        // 32-bit int.
        limitAddressSpace(size_t(2) << 30);   // 2 GiB; the matrices below need 3.2 GB
        int failures = 0;
        {
            AoutCapture capture;
            CMatrix big(20000, 20000);
            // The whole condition is evaluated before the addition, so a block contributes at most
            // one mismatch here and one for the text.
            failures += big.data != nullptr || big.rows != 0 || big.cols != 0;
            failures += capture.text() != QStringLiteral("ERROR: Out of memory!\n");
        }
        {
            // This matrix owns a block before the failed resize. The expected outcome is an empty
            // matrix, not the old 2 x 2 contents.
            CMatrix m(2, 2);
            AoutCapture capture;
            m.resize(20000, 20000);
            failures += m.data != nullptr || m.rows != 0 || m.cols != 0;
            failures += capture.text() != QStringLiteral("ERROR: Out of memory!\n");
        }
        return failures;
    });
    EXPECT_EQ(status, 0);
#endif
}

// ---------------------------------------------------------------------------------------------
// resize

TEST(MatrixResize, TheSameSizeDoesNothing)
{
    CMatrix m(2, 3);
    fill(m, {1, 2, 3, 4, 5, 6});
    double* block = m.data;
    CMatrix empty;
    // Covers a size that has a zero dimension but is not 0 x 0: it must keep its 5 columns.
    CMatrix flat(0, 5);
    AoutCapture capture;
    m.resize(2, 3);
    empty.resize(0, 0);
    // Resizing to a zero dimension normally prints the size error. The matrix already is 0 x 5, so
    // the comparison with the current size has to come before that report.
    flat.resize(0, 5);
    EXPECT_EQ(m.data, block);
    EXPECT_EQ(elements(m), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(flat.rows, 0);
    EXPECT_EQ(flat.cols, 5);
    EXPECT_EQ(capture.text(), QString());
}

// resize keeps the order of the flat block, not the row and column of an element. In the 2 x 3
// matrix the value 4 sits at index 3, which is row 1, column 0; after the change to 3 x 2 index 3
// is row 1, column 1.
TEST(MatrixResize, ReshapesTheFlatBlockKeepingItsLeadingElements)
{
    CMatrix m(2, 3);
    fill(m, {1, 2, 3, 4, 5, 6});
    AoutCapture capture;
    m.resize(3, 2);
    EXPECT_EQ(elements(m), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    m.resize(2, 4);   // grows: row 0 is 1 2 3 4, row 1 starts 5 6
    ASSERT_NE(m.data, nullptr);
    // The comparison stops after six elements because nothing is expected of the two that were
    // added.
    EXPECT_EQ(std::vector<double>(m.data, m.data + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    m.resize(1, 3);   // shrinks to the first three
    EXPECT_EQ(elements(m), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(capture.text(), QString());
}

TEST(MatrixResize, AZeroDimensionReleasesTheBlockAndReportsOnce)
{
    // The contents do not matter here; the matrix just needs a block that can be released.
    CMatrix m(2, 2);
    AoutCapture capture;
    m.resize(0, 3);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 3);
    EXPECT_EQ(capture.text(), kBadSize);

    // Drops the report of the first resize, so that the check at the end covers the second one
    // alone.
    capture.clear();
    m.resize(4, 2);   // an empty matrix gets a fresh block, silently
    ASSERT_NE(m.data, nullptr);
    // Index 7 is the last of 4 * 2 elements, so the write needs a block of the full new size.
    m.data[7] = 1.0;
    EXPECT_EQ(capture.text(), QString());
}

// ---------------------------------------------------------------------------------------------
// getDeepCopy and getTransposed

TEST(MatrixDeepCopy, IntoANewMatrix)
{
    // The values include an infinity, a negative zero and a NaN, so a copy that altered any
    // special value would show up.
    CMatrix m(2, 3);
    fill(m, {1, -2, 3, kInf, -0.0, kNaN});
    AoutCapture capture;
    CMatrix* copy = m.getDeepCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->data, m.data);
    EXPECT_EQ(copy->rows, 2);
    EXPECT_EQ(copy->cols, 3);
    // Bytes are compared because == would fail on the NaN and would overlook a lost sign on -0.0.
    EXPECT_EQ(std::memcmp(copy->data, m.data, 6 * sizeof(double)), 0);
    EXPECT_EQ(capture.text(), QString());
    // Without an output argument getDeepCopy returns a new matrix that belongs to the caller.
    delete copy;
}

TEST(MatrixDeepCopy, IntoAnOutputOfTheSameSizeReusesItsBlock)
{
    CMatrix m(3, 2);
    fill(m, {1, 2, 3, 4, 5, 6});
    CMatrix out(3, 2);
    double* block = out.data;
    // With an output argument the returned pointer is that same argument, so here it must not be
    // deleted.
    EXPECT_EQ(m.getDeepCopy(&out), &out);
    EXPECT_EQ(out.data, block);
    EXPECT_EQ(elements(out), elements(m));
}

TEST(MatrixDeepCopy, IntoAnOutputOfAnotherSizeResizesIt)
{
    CMatrix m(3, 2);
    fill(m, {1, 2, 3, 4, 5, 6});
    // Seven elements in one row differ from the source in both dimensions and in the count, so the
    // output cannot be used as it is.
    CMatrix out(1, 7);
    AoutCapture capture;
    EXPECT_EQ(m.getDeepCopy(&out), &out);
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out.cols, 2);
    EXPECT_EQ(elements(out), elements(m));
    EXPECT_EQ(capture.text(), QString());
}

// When source and output are the same object, releasing or resizing the output first would destroy
// the data still to be copied. The unchanged address and contents show that this does not happen.
TEST(MatrixDeepCopy, IntoItselfChangesNothing)
{
    CMatrix m(2, 2);
    fill(m, {1, 2, 3, 4});
    double* block = m.data;
    EXPECT_EQ(m.getDeepCopy(&m), &m);
    EXPECT_EQ(m.data, block);
    EXPECT_EQ(elements(m), (std::vector<double>{1, 2, 3, 4}));
}

// The two ways of copying differ in what they print: a new matrix without elements is created
// silently, while an output that has a block is resized to a zero dimension and reports it.
TEST(MatrixDeepCopy, OfAnEmptyMatrix)
{
    CMatrix empty;
    CMatrix flat(0, 4);
    {
        AoutCapture capture;
        CMatrix* copy = empty.getDeepCopy();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->data, nullptr);
        EXPECT_EQ(copy->rows, 0);
        EXPECT_EQ(copy->cols, 0);
        delete copy;
        copy = flat.getDeepCopy();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->data, nullptr);
        EXPECT_EQ(copy->cols, 4);
        delete copy;
        EXPECT_EQ(capture.text(), QString());
    }
    // Starts with a block, so copying the empty matrix into it has to release storage and take
    // over the 0 x 0 size.
    CMatrix out(3, 3);
    AoutCapture capture;
    EXPECT_EQ(empty.getDeepCopy(&out), &out);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.rows, 0);
    EXPECT_EQ(out.cols, 0);
    EXPECT_EQ(capture.text(), kBadSize);
}

struct Shape
{
    const char* name;
    int rows;
    int cols;
};

void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

// SetUp runs anew before each test of a shape, so a test may overwrite the source, as the one that
// transposes in place does.
class MatrixTranspose : public ::testing::TestWithParam<Shape>
{
protected:
    void SetUp() override
    {
        const Shape& s = GetParam();
        source.resize(s.rows, s.cols);
        // The seed depends on the shape alone, so a failure can be repeated: 3 x 17 gives 3017 and
        // 17 x 3 gives 17003.
        std::mt19937_64 rng(static_cast<uint64_t>(s.rows) * 1000 + s.cols);
        fillRandom(source, rng);
        // The plain definition: element (j, i) of the result is element (i, j) of the source.
        expected.resize(static_cast<size_t>(s.rows) * s.cols);
        // For a 2 x 3 source, element (0, 2) at index 2 moves to 2 * 2 + 0 = 4, and element (1, 0)
        // at index 3 moves to 0 * 2 + 1 = 1.
        for (int i = 0; i < s.rows; ++i)
            for (int j = 0; j < s.cols; ++j)
                expected[static_cast<size_t>(j) * s.rows + i] = source.data[i * s.cols + j];
    }
    // The dimensions come from the parameter and not from the source, which may itself be the
    // output by now. They need their own check because a 1 x 9 and a 9 x 1 matrix hold the same
    // flat sequence.
    void expectTranspose(const CMatrix& t) const
    {
        EXPECT_EQ(t.rows, GetParam().cols);
        EXPECT_EQ(t.cols, GetParam().rows);
        EXPECT_EQ(elements(t), expected);
    }
    CMatrix source;
    std::vector<double> expected;
};

TEST_P(MatrixTranspose, IntoANewMatrix)
{
    AoutCapture capture;
    CMatrix* t = source.getTransposed();
    ASSERT_NE(t, nullptr);
    expectTranspose(*t);
    delete t;
    EXPECT_EQ(capture.text(), QString());
}

TEST_P(MatrixTranspose, IntoAnOutputOfTheTransposedSizeReusesItsBlock)
{
    CMatrix out(source.cols, source.rows);
    double* block = out.data;
    EXPECT_EQ(source.getTransposed(&out), &out);
    EXPECT_EQ(out.data, block);
    expectTranspose(out);
}

TEST_P(MatrixTranspose, IntoAnOutputOfTheSourceSizeResizesIt)
{
    // The extra row guarantees a wrong size even for a square source: 5 x 5 needs a 5 x 5 output
    // and is given 6 x 5.
    CMatrix out(source.rows + 1, source.cols);
    EXPECT_EQ(source.getTransposed(&out), &out);
    expectTranspose(out);
}

// Writing the result directly over the source would lose values that are still needed. In a 2 x 3
// matrix index 1 receives the old index 3, while the old index 1 has yet to move to index 2.
TEST_P(MatrixTranspose, IntoItself)
{
    AoutCapture capture;
    EXPECT_EQ(source.getTransposed(&source), &source);
    expectTranspose(source);
    EXPECT_EQ(capture.text(), QString());
}

// For a single row or column the flat data stays the same and the dimensions swap. The square
// shape has a transposed size equal to its own, so its in-place case needs no change of size.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MatrixTranspose,
    ::testing::Values(Shape{"TwoByThree", 2, 3}, Shape{"OneByOne", 1, 1}, Shape{"Row", 1, 9},
                      Shape{"Column", 9, 1}, Shape{"Square", 5, 5}, Shape{"Wide", 3, 17},
                      Shape{"Tall", 17, 3}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST(MatrixTransposeEmpty, ZeroByFiveBecomesFiveByZero)
{
    CMatrix flat(0, 5);
    {
        AoutCapture capture;
        CMatrix* t = flat.getTransposed();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->rows, 5);
        EXPECT_EQ(t->cols, 0);
        EXPECT_EQ(t->data, nullptr);
        delete t;
        EXPECT_EQ(capture.text(), QString());   // a new matrix with a zero dimension is silent
    }
    AoutCapture capture;
    flat.getTransposed(&flat);   // an existing output is resized, which reports the zero dimension
    EXPECT_EQ(flat.rows, 5);
    EXPECT_EQ(flat.cols, 0);
    EXPECT_EQ(flat.data, nullptr);
    EXPECT_EQ(capture.text(), kBadSize);
}

// ---------------------------------------------------------------------------------------------
// Reductions and scaling

struct ExtremaCase
{
    const char* name;
    std::vector<double> values;
    double max;
    double min;
};

void PrintTo(const ExtremaCase& c, std::ostream* os) { *os << c.name; }

class MatrixExtrema : public ::testing::TestWithParam<ExtremaCase>
{
};

TEST_P(MatrixExtrema, MaxAndMin)
{
    const ExtremaCase& c = GetParam();
    CMatrix m(1, static_cast<int>(c.values.size()));
    // Copies into a block sized from the same vector, so the two lengths match by construction.
    // The case must have at least one value, since the matrix has no block otherwise.
    std::copy(c.values.begin(), c.values.end(), m.data);
    // Compared by bits so that an expected NaN can match and the sign of a zero counts.
    EXPECT_TRUE(sameBits(m.getMax(), c.max)) << m.getMax();
    EXPECT_TRUE(sameBits(m.getMin(), c.min)) << m.getMin();
}

// The running value starts as the first element, and a comparison with NaN is false. A leading NaN
// is therefore never replaced, while a later one never replaces anything: {1, NaN, 5, -2, NaN}
// goes from 1 to 5 for the maximum and from 1 to -2 for the minimum.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixExtrema,
    ::testing::Values(
        ExtremaCase{"Plain", {3, 7, 7, -1}, 7, -1},
        ExtremaCase{"Single", {-2.5}, -2.5, -2.5},
        ExtremaCase{"NaNFirstStays", {kNaN, 1, 2}, kNaN, kNaN},
        ExtremaCase{"LaterNaNIsSkipped", {1, kNaN, 5, -2, kNaN}, 5, -2},
        ExtremaCase{"Infinities", {0, -kInf, kInf, 1}, kInf, -kInf},
        // Only a strictly greater or smaller element replaces the running value, so of two equal
        // zeros the first one is kept.
        ExtremaCase{"PositiveZeroFirst", {0.0, -0.0}, 0.0, 0.0},
        ExtremaCase{"NegativeZeroFirst", {-0.0, 0.0}, -0.0, -0.0}),
    [](const ::testing::TestParamInfo<ExtremaCase>& info) { return std::string(info.param.name); });

TEST(MatrixReductions, EmptyMatricesGiveNaNExtremaAndAZeroSum)
{
    // The matrices are held by pointer because an initializer list hands out copies of its
    // elements and CMatrix cannot be copied. Each one is deleted at the end of its turn.
    for (CMatrix* m : {new CMatrix(), new CMatrix(0, 5), new CMatrix(5, 0)}) {
        EXPECT_TRUE(std::isnan(m->getMax()));
        EXPECT_TRUE(std::isnan(m->getMin()));
        EXPECT_TRUE(sameBits(m->getSum(), 0.0));
        delete m;
    }
}

TEST(MatrixReductions, SumRunsInStorageOrderFromZero)
{
    // Neighbouring doubles near 1e16 are 2 apart, so 1e16 + 1 rounds back to 1e16. Subtracting
    // 1e16 leaves 0 and the last 1 gives 1. Going down the columns instead would cancel the large
    // values first and give 2.
    CMatrix m(2, 2);
    // In storage order the first 1 is absorbed by 1e16 and the second survives.
    fill(m, {1e16, 1, -1e16, 1});
    EXPECT_EQ(m.getSum(), 1.0);

    CMatrix r(7, 9);
    std::mt19937_64 rng(42);
    fillRandom(r, rng);
    // A plain loop from the first element to the last is the definition being tested. Summing in
    // groups or in another order would round differently on this data.
    double expected = 0.0;
    for (int i = 0; i < 63; ++i)
        expected += r.data[i];
    EXPECT_TRUE(sameBits(r.getSum(), expected));

    // The sum of two negative zeros is -0.0, but +0.0 plus -0.0 is +0.0, so the sign of the result
    // reveals the starting value.
    CMatrix zeros(1, 2);
    fill(zeros, {-0.0, -0.0});
    EXPECT_TRUE(sameBits(zeros.getSum(), 0.0));   // starts from +0.0
}

TEST(MatrixScaling, MultiplyAndDivideEveryElement)
{
    CMatrix m(1, 2);
    // The values and factors give exact binary results, so == on the vectors is enough here.
    fill(m, {1, 3});
    CMatrix& same = (m /= 2.0);
    EXPECT_EQ(&same, &m);
    EXPECT_EQ(elements(m), (std::vector<double>{0.5, 1.5}));
    EXPECT_EQ(&(m *= 4.0), &m);
    EXPECT_EQ(elements(m), (std::vector<double>{2, 6}));

    // Both operators must accept a matrix without a block and still return the matrix itself.
    CMatrix empty;
    CMatrix flat(0, 3);
    EXPECT_EQ(&(empty *= 2.0), &empty);
    EXPECT_EQ(&(flat /= 2.0), &flat);
    EXPECT_EQ(flat.data, nullptr);
}

TEST(MatrixScaling, DivisionIsATrueDivision)
{
    CMatrix m(8, 8);
    std::mt19937_64 rng(7);
    fillRandom(m, rng);
    const std::vector<double> before = elements(m);
    // The reciprocal of 10 is not exact in binary, so multiplying by it rounds twice and often
    // misses the quotient. With a power of two as the divisor both ways would agree and the test
    // would prove nothing.
    const double divisor = 10.0;
    m /= divisor;
    int differsFromReciprocal = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_TRUE(sameBits(m.data[i], before[i] / divisor)) << i;
        differsFromReciprocal += !sameBits(before[i] / divisor, before[i] * (1.0 / divisor));
    }
    // The test only means something if a multiplication by the reciprocal would have differed.
    EXPECT_GT(differsFromReciprocal, 0);

    const double factor = 1.0 / 3.0;
    // The multiplication works in place, so its operands have to be saved first.
    const std::vector<double> divided = elements(m);
    m *= factor;
    for (size_t i = 0; i < divided.size(); ++i)
        EXPECT_TRUE(sameBits(m.data[i], divided[i] * factor)) << i;
}

// ---------------------------------------------------------------------------------------------
// Convolution: small cases worked out by hand

struct HandCase
{
    const char* name;
    int rows, cols;
    std::vector<double> input;
    int kernelRows, kernelCols;
    // Input, kernel and expected values are listed row by row. The expected list has as many
    // elements as the input, because the result takes the size of the input and not that of the
    // kernel.
    std::vector<double> kernel;
    std::vector<double> expected;
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class ConvolutionByHand : public ::testing::TestWithParam<HandCase>
{
protected:
    void SetUp() override
    {
        const HandCase& c = GetParam();
        input.resize(c.rows, c.cols);
        std::copy(c.input.begin(), c.input.end(), input.data);
        kernel.resize(c.kernelRows, c.kernelCols);
        std::copy(c.kernel.begin(), c.kernel.end(), kernel.data);
    }
    void expectResult(const std::vector<double>& actual) const
    {
        const std::vector<double>& expected = GetParam().expected;
        // The sizes must agree before the loop indexes both vectors.
        ASSERT_EQ(actual.size(), expected.size());
        // EXPECT_DOUBLE_EQ allows a few units in the last place, which sums of ninths need. Exact
        // bits are left to the comparison with the reference.
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_DOUBLE_EQ(actual[i], expected[i]) << "element " << i;
    }
    CMatrix input;
    CMatrix kernel;
};

TEST_P(ConvolutionByHand, Convolve)
{
    CMatrix* out = CMatrix::convolve(input, kernel);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->rows, input.rows);
    EXPECT_EQ(out->cols, input.cols);
    expectResult(elements(*out));
    delete out;
}

TEST_P(ConvolutionByHand, ConvolveWith)
{
    // The in-place form has to give the same values as the one that creates a new matrix, although
    // it overwrites its own input.
    input.convolveWith(kernel);
    expectResult(elements(input));
}

// The reference used for the bit-for-bit comparisons below agrees with the hand results too.
TEST_P(ConvolutionByHand, Reference)
{
    expectResult(referenceCorrelation(input, kernel));
}

const double kNinth = 1.0 / 9.0;

// A kernel of k taps is anchored at tap (k - 1) / 2, rounded down, and taps that fall outside the
// input are left out. In CentralDifference the last element is -0.5 * 4 + 0 * 5 = -2. In FourTaps
// the anchor is tap 1, so the first element is 2 * 1 + 3 * 10 + 4 * 100 = 432. In
// KernelWiderThanInput the anchor is tap 2, which gives 3 * 1 + 4 * 2 = 11 and 2 * 1 + 3 * 2 = 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvolutionByHand,
    ::testing::Values(
        HandCase{"CentralDifference", 1, 5, {1, 2, 3, 4, 5}, 1, 3, {-0.5, 0, 0.5}, {1, 1, 1, 1, -2}},
        HandCase{"ColumnCentralDifference", 5, 1, {1, 2, 4, 8, 16}, 3, 1, {-0.5, 0, 0.5},
                 {1, 1.5, 3, 6, -4}},
        HandCase{"TwoTapsAnchorAtTheFirst", 1, 3, {1, 2, 3}, 1, 2, {1, 2}, {5, 8, 3}},
        // Four taps cover the columns j - 1 to j + 2.
        HandCase{"FourTaps", 1, 5, {1, 10, 100, 1000, 10000}, 1, 4, {1, 2, 3, 4},
                 {432, 4321, 43210, 32100, 21000}},
        HandCase{"OneByOneScales", 2, 2, {1, -2, 0.5, 4}, 1, 1, {2.5}, {2.5, -5, 1.25, 10}},
        HandCase{"BoxBlurDarkensTheBorder", 3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 3, 3,
                 {kNinth, kNinth, kNinth, kNinth, kNinth, kNinth, kNinth, kNinth, kNinth},
                 {4.0 / 9, 6.0 / 9, 4.0 / 9, 6.0 / 9, 1, 6.0 / 9, 4.0 / 9, 6.0 / 9, 4.0 / 9}},
        // Correlation, not convolution: an impulse picks up the kernel turned by half a turn.
        HandCase{"ImpulseShowsTheKernelUnmirrored", 3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, 3,
                 {1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        HandCase{"KernelWiderThanInput", 1, 2, {1, 2}, 1, 5, {1, 2, 3, 4, 5}, {11, 8}},
        HandCase{"KernelLargerThanOnePixel", 1, 1, {2}, 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}}),
    [](const ::testing::TestParamInfo<HandCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Convolution: bit for bit against the reference, every kernel shape and every way of calling

struct ConvolutionShape
{
    const char* name;
    int rows, cols;
    int kernelRows, kernelCols;
};

void PrintTo(const ConvolutionShape& c, std::ostream* os) { *os << c.name; }

// Names where the result goes. The last four modes let the output share storage with an operand,
// where writing too early would corrupt values that are still to be read.
enum class CallMode
{
    NewOutput,
    ReusedOutput,
    ResizedOutput,
    OutputIsInput,
    OutputIsKernel,
    InPlace,
    InPlaceWithItself,
};

// The returned text is part of both the test name and the random seed, so changing a string also
// changes the data used for that mode.
const char* modeName(CallMode mode)
{
    switch (mode) {
    case CallMode::NewOutput: return "NewOutput";
    case CallMode::ReusedOutput: return "ReusedOutput";
    case CallMode::ResizedOutput: return "ResizedOutput";
    case CallMode::OutputIsInput: return "OutputIsInput";
    case CallMode::OutputIsKernel: return "OutputIsKernel";
    case CallMode::InPlace: return "InPlace";
    case CallMode::InPlaceWithItself: return "InPlaceWithItself";
    }
    // Reached for a value outside the enumerators. The switch has no default, so compilers that
    // check enum switches can point out an enumerator without a case.
    return "?";
}

void PrintTo(CallMode mode, std::ostream* os) { *os << modeName(mode); }

class ConvolutionMatchesReference
    : public ::testing::TestWithParam<std::tuple<ConvolutionShape, CallMode>>
{
};

TEST_P(ConvolutionMatchesReference, BitForBit)
{
    const ConvolutionShape& s = std::get<0>(GetParam());
    const CallMode mode = std::get<1>(GetParam());
    // Shape and mode together pick the seed, so the data of a case does not depend on its place in
    // the table. std::hash may differ between standard libraries, which does no harm because the
    // expected values come from the same input.
    std::mt19937_64 rng(std::hash<std::string>()(std::string(s.name) + modeName(mode)));
    CMatrix input(s.rows, s.cols);
    fillRandom(input, rng);
    CMatrix kernel(s.kernelRows, s.kernelCols);
    fillRandom(kernel, rng);
    // Taken before the call, since several modes overwrite one of the operands.
    const std::vector<double> inputBefore = elements(input);
    const std::vector<double> kernelBefore = elements(kernel);
    // Also computed before the call, for the same reason. In the last mode the input serves as its
    // own kernel, and the separate kernel matrix just has to stay unchanged.
    const std::vector<double> expected = mode == CallMode::InPlaceWithItself
                                             ? referenceCorrelation(input, input)
                                             : referenceCorrelation(input, kernel);

    AoutCapture capture;
    const CMatrix* result = nullptr;
    CMatrix out;
    CMatrix* fresh = nullptr;
    switch (mode) {
    case CallMode::NewOutput:
        fresh = CMatrix::convolve(input, kernel);
        result = fresh;
        break;
    case CallMode::ReusedOutput: {
        out.resize(s.rows, s.cols);
        // Fills the output with old values, so a result that was added to them instead of
        // replacing them would be noticed.
        fillRandom(out, rng);
        double* block = out.data;
        EXPECT_EQ(CMatrix::convolve(input, kernel, &out), &out);
        EXPECT_EQ(out.data, block);   // written straight into the caller's block
        result = &out;
        break;
    }
    case CallMode::ResizedOutput:
        // Both dimensions are too large whatever the shape, so the output has to be resized.
        out.resize(s.rows + 1, s.cols + 2);
        fillRandom(out, rng);
        EXPECT_EQ(CMatrix::convolve(input, kernel, &out), &out);
        result = &out;
        break;
    case CallMode::OutputIsInput:
        EXPECT_EQ(CMatrix::convolve(input, kernel, &input), &input);
        result = &input;
        break;
    case CallMode::OutputIsKernel:
        // The kernel has to take on the size of the input as well as the result: with a 16 x 16
        // input and a 1 x 7 kernel it grows from 7 elements to 256, while its old taps are still
        // needed for the sums.
        EXPECT_EQ(CMatrix::convolve(input, kernel, &kernel), &kernel);
        result = &kernel;
        break;
    case CallMode::InPlace:
        input.convolveWith(kernel);
        result = &input;
        break;
    case CallMode::InPlaceWithItself:
        // Input, kernel and output are one object here, so neither operand can be overwritten
        // until the sums have been formed.
        input.convolveWith(input);
        result = &input;
        break;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->rows, s.rows);
    EXPECT_EQ(result->cols, s.cols);
    ASSERT_TRUE(result->data);
    // Gives the index of the first element whose bits differ, or -1 if there is none. The test has
    // made sure of the result's dimensions and block beforehand.
    const long long at = firstDifference(expected, result->data);
    EXPECT_EQ(at, -1) << "first difference at element " << at << ": "
                      << (at >= 0 ? result->data[at] : 0.0) << " instead of "
                      << (at >= 0 ? expected[at] : 0.0);
    // What the call did not write to stays as it was.
    if (result != &input) {
        EXPECT_EQ(std::memcmp(input.data, inputBefore.data(), inputBefore.size() * 8), 0);
    }
    if (result != &kernel) {
        EXPECT_EQ(std::memcmp(kernel.data, kernelBefore.data(), kernelBefore.size() * 8), 0);
    }
    EXPECT_EQ(capture.text(), QString());
    // Null unless the mode created a new matrix; deleting a null pointer does nothing.
    delete fresh;
}

// Mixes single rows and columns, odd and even kernels, and kernels larger than the input in one or
// both directions. Even sizes have an off-centre anchor. In the 5 x 5 input with a 1 x 31 kernel,
// offsets run from -15 to 15 but no element can use more than -4 to 4, so the outermost taps must
// be skipped. The names also go into the seeds and test names.
const ConvolutionShape kConvolutionShapes[] = {
    {"OneByOne_Kernel1x1", 1, 1, 1, 1},
    {"OneByOne_Kernel2x2", 1, 1, 2, 2},
    {"OneByOne_Kernel5x5", 1, 1, 5, 5},
    {"Input7x9_Kernel1x1", 7, 9, 1, 1},
    {"Row1x17_Kernel1x3", 1, 17, 1, 3},
    {"Row1x17_Kernel1x4", 1, 17, 1, 4},
    {"Row1x1000_Kernel1x49", 1, 1000, 1, 49},
    {"Row1x8_Kernel3x3", 1, 8, 3, 3},
    {"Column13x1_Kernel5x1", 13, 1, 5, 1},
    {"Column13x1_Kernel6x1", 13, 1, 6, 1},
    {"Column8x1_Kernel3x3", 8, 1, 3, 3},
    {"Input16x16_Kernel1x7", 16, 16, 1, 7},
    {"Input16x16_Kernel7x1", 16, 16, 7, 1},
    {"Input16x16_Kernel1x2", 16, 16, 1, 2},
    {"Input16x16_Kernel2x1", 16, 16, 2, 1},
    {"Input12x15_Kernel3x3", 12, 15, 3, 3},
    {"Input12x15_Kernel4x4", 12, 15, 4, 4},
    {"Input12x15_Kernel5x2", 12, 15, 5, 2},
    {"Input12x15_Kernel2x5", 12, 15, 2, 5},
    {"Input2x2_Kernel2x2", 2, 2, 2, 2},
    {"Input9x11_KernelOfTheSameSize", 9, 11, 9, 11},
    {"Input4x5_LargerKernel9x13", 4, 5, 9, 13},
    {"Input6x7_LargerEvenKernel6x8", 6, 7, 6, 8},
    {"Input3x20_TallerKernel7x1", 3, 20, 7, 1},
    {"Input20x3_WiderKernel1x8", 20, 3, 1, 8},
    {"Input5x5_Kernel1x31", 5, 5, 1, 31},
    {"Input31x37_Kernel13x13", 31, 37, 13, 13},
    {"Input33x65_Kernel1x9", 33, 65, 1, 9},
    {"Input64x64_Kernel25x1", 64, 64, 25, 1},
};

// Runs the 29 shapes in each of the 7 modes, 203 tests in total. A new mode has to be added to
// this list as well as to the enumeration.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvolutionMatchesReference,
    ::testing::Combine(::testing::ValuesIn(kConvolutionShapes),
                       ::testing::Values(CallMode::NewOutput, CallMode::ReusedOutput,
                                         CallMode::ResizedOutput, CallMode::OutputIsInput,
                                         CallMode::OutputIsKernel, CallMode::InPlace,
                                         CallMode::InPlaceWithItself)),
    [](const ::testing::TestParamInfo<std::tuple<ConvolutionShape, CallMode>>& info) {
        // Joins both names, for example Input7x9_Kernel1x1_InPlace, because a shape name alone
        // would repeat for each mode.
        return std::string(std::get<0>(info.param).name) + "_" + modeName(std::get<1>(info.param));
    });

// Special values: every element starts from +0.0 (a kernel of -0.0 gives +0.0, not -0.0), and
// positions outside the input contribute nothing (not 0 * kernel, which is NaN for an infinite
// tap).
TEST(ConvolutionSpecialValues, SignedZerosInfinitiesAndNaNsMatchTheReference)
{
    CMatrix input(9, 10);
    std::mt19937_64 rng(2024);
    fillRandom(input, rng);
    // The special values sit in the first and last elements as well as inside the matrix, so both
    // the border and the interior are covered. Index 13 is row 1, column 3 of the 9 x 10 input.
    input.data[0] = kInf;
    input.data[13] = -kInf;
    input.data[27] = kNaN;
    input.data[44] = -0.0;
    // The smallest positive double, a subnormal. It would turn into zero if subnormals were
    // flushed.
    input.data[45] = 4.9e-324;
    input.data[89] = std::numeric_limits<double>::max();

    CMatrix zeros(3, 3);
    fill(zeros, {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0});
    // With strictly positive inputs every product with a -0.0 tap is -0.0, so a positive zero in
    // the result can come just from the starting value of the sum.
    CMatrix positive(4, 5);
    for (int i = 0; i < 20; ++i)
        positive.data[i] = 1.0 + i;
    CMatrix* out = CMatrix::convolve(positive, zeros);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(std::signbit(out->data[i])) << i;
    EXPECT_TRUE(sameBits(referenceCorrelation(positive, zeros), *out));
    delete out;

    CMatrix infiniteTap(3, 4);
    fillRandom(infiniteTap, rng);
    // Index 0 is the top left tap. Index 5 is row 1, column 1 of the 3 x 4 kernel, which is its
    // anchor: (3 - 1) / 2 = 1 and (4 - 1) / 2 = 1.
    infiniteTap.data[0] = kInf;
    infiniteTap.data[5] = -0.0;
    infiniteTap.data[11] = 0.0;
    CMatrix single(1, 1);
    fill(single, {3.0});
    // The last kernel is the input itself, so infinities and a NaN appear on both sides of the
    // products.
    for (const CMatrix* kernel : {&infiniteTap, &zeros, &input}) {
        const std::vector<double> expected = referenceCorrelation(input, *kernel);
        CMatrix* result = CMatrix::convolve(input, *kernel);
        ASSERT_NE(result, nullptr);
        EXPECT_TRUE(sameBits(expected, *result));
        delete result;
        // The in-place call works on a copy because the original is needed as input, and in one
        // round as kernel, for the comparisons that follow.
        CMatrix copy;
        input.getDeepCopy(&copy);
        copy.convolveWith(*kernel);
        EXPECT_TRUE(sameBits(expected, copy));
    }
    // Over a 1 x 1 input only the anchor tap (-0.0) meets an element: the infinite tap would give
    // NaN if the outside were read as zeros.
    CMatrix* result = CMatrix::convolve(single, infiniteTap);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(sameBits(referenceCorrelation(single, infiniteTap), *result));
    EXPECT_FALSE(std::isnan(result->data[0]));   // the infinite tap lies outside the 1 x 1 input
    delete result;
}

// ---------------------------------------------------------------------------------------------
// Convolution without storage, and the transform variant

struct EmptyCase
{
    const char* name;
    int rows, cols;
    int kernelRows, kernelCols;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class ConvolutionWithoutStorage : public ::testing::TestWithParam<EmptyCase>
{
};

TEST_P(ConvolutionWithoutStorage, ChangesNothingAndAllocatesNothing)
{
    const EmptyCase& c = GetParam();
    CMatrix input(c.rows, c.cols);
    if (input.data)
        input.data[0] = 5.0;
    CMatrix kernel(c.kernelRows, c.kernelCols);
    if (kernel.data)
        kernel.data[0] = 2.0;
    CMatrix out(2, 2);
    fill(out, {1, 2, 3, 4});
    double* block = out.data;
    double* inputBlock = input.data;

    AoutCapture capture;
    // Without an output argument the result is a null pointer and not an empty matrix, so callers
    // have to test for it before using the result.
    EXPECT_EQ(CMatrix::convolve(input, kernel), nullptr);
    // A supplied output is returned with its size, block and contents untouched. The pointer
    // therefore does not tell the caller whether anything was computed.
    EXPECT_EQ(CMatrix::convolve(input, kernel, &out), &out);
    EXPECT_EQ(out.data, block);
    EXPECT_EQ(out.rows, 2);
    EXPECT_EQ(elements(out), (std::vector<double>{1, 2, 3, 4}));

    input.convolveWith(kernel);
    // For an input without a block both pointers are null, so the check also proves that none was
    // allocated.
    EXPECT_EQ(input.data, inputBlock);
    EXPECT_EQ(input.rows, c.rows);
    EXPECT_EQ(input.cols, c.cols);
    if (input.data) {
        EXPECT_EQ(input.data[0], 5.0);
    }
    EXPECT_EQ(capture.text(), QString());
}

// Covers a missing block on either side and on both. The operands keep dimensions such as 0 x 5 or
// 3 x 0, so a test for rows equal to 0 alone would not catch them all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvolutionWithoutStorage,
    ::testing::Values(EmptyCase{"EmptyInput", 0, 0, 3, 3}, EmptyCase{"ZeroRowInput", 0, 5, 1, 3},
                      EmptyCase{"ZeroColumnInput", 4, 0, 3, 1}, EmptyCase{"EmptyKernel", 3, 3, 0, 0},
                      EmptyCase{"ZeroColumnKernel", 3, 3, 3, 0},
                      EmptyCase{"BothEmpty", 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

TEST(ConvolutionWithFft, HasNoEffect)
{
    CMatrix m(3, 4);
    std::mt19937_64 rng(5);
    fillRandom(m, rng);
    CMatrix kernel(3, 3);
    fillRandom(kernel, rng);
    const std::vector<double> before = elements(m);
    const std::vector<double> kernelBefore = elements(kernel);
    // The address is compared as well as the contents, so that replacing the block by an equal one
    // would also be noticed.
    double* block = m.data;
    AoutCapture capture;
    m.convolveWithFft(kernel);
    m.convolveWithFft(m);
    EXPECT_EQ(m.data, block);
    EXPECT_EQ(m.rows, 3);
    EXPECT_EQ(m.cols, 4);
    EXPECT_TRUE(allSameBits(elements(m), before));
    EXPECT_TRUE(allSameBits(elements(kernel), kernelBefore));
    EXPECT_EQ(capture.text(), QString());
}

} // namespace
