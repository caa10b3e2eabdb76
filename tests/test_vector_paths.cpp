// Every vector path the processor offers, forced in turn, against plain references bit for bit:
// the correlation (row, column and two-dimensional kernels; padded and clipped borders; groups of
// rows; rows copied aside for widths near a multiple of 4 KiB), the fused two-pass form, the
// filters built on it, and the histogram's counting.
#include <libTESK/CChannelCache.h>
#include <libTESK/CDescriptor.h>
#include <libTESK/CDescriptorList.h>
#include <libTESK/CFilterCache.h>
#include <libTESK/CFilter.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CScaleSpaceCache.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

#include "AoutCapture.h"
#include "ChildProcess.h"
#include "ConvolutionReference.h"
#include "PlainScaleSpace.h"

#include <gtest/gtest.h>

#include <QList>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every path the library may run on; each test skips, and says so, the ones the processor lacks.
const VectorPath kPaths[] = {VP_BASELINE, VP_AVX2, VP_AVX512};

const char* pathName(VectorPath path)
{
    return path == VP_AVX512 ? "Avx512" : path == VP_AVX2 ? "Avx2" : "Baseline";
}

// Whether the processor offers the instruction set of a path (the baseline always).
bool processorHas(VectorPath path)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (path == VP_AVX2)
        return __builtin_cpu_supports("avx2");
    if (path == VP_AVX512)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
#endif
    return path == VP_BASELINE;
}

// The path VP_AUTO should choose here.
VectorPath processorsBestPath()
{
    return processorHas(VP_AVX512) ? VP_AVX512 : processorHas(VP_AVX2) ? VP_AVX2 : VP_BASELINE;
}

// Forces a path for the test (false when the processor lacks it) and goes back to the
// processor's choice afterwards.
class PathTest
{
protected:
    bool forcePath(VectorPath path)
    {
        return CMatrix::setVectorPath(path) && CMatrix::vectorPath() == path;
    }
    ~PathTest() { CMatrix::setVectorPath(VP_AUTO); }
};

#define TESK_FORCE_PATH(path)                                                                     \
    if (!forcePath(path))                                                                         \
    GTEST_SKIP() << "the processor has no " << pathName(path) << " path"

// Values of widely different magnitudes and both signs, so that any change in the order of a sum
// changes its rounding; with `special`, one element in 40 is an infinity, a NaN, a signed zero, a
// subnormal or the largest double.
void fillRandom(CMatrix& m, std::mt19937_64& rng, bool special)
{
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::uniform_int_distribution<int> pick(0, 39);
    const double specials[] = {kInf, -kInf, kNaN, -0.0, 0.0, 4.9e-324,
                               std::numeric_limits<double>::max()};
    const size_t count = static_cast<size_t>(m.rows) * m.cols;
    for (size_t i = 0; i < count; ++i) {
        const int p = pick(rng);
        if (special && p < 7) {
            m.data[i] = specials[p];
            continue;
        }
        const double v = std::ldexp(mantissa(rng), exponent(rng));
        m.data[i] = (p & 1) ? -v : v;
    }
}

std::vector<double> elements(const CMatrix& m)
{
    return std::vector<double>(m.data, m.data + static_cast<size_t>(m.rows) * m.cols);
}

std::string firstDifferenceText(const std::vector<double>& expected, const CMatrix& actual)
{
    if (!actual.data || size_t(actual.rows) * actual.cols != expected.size())
        return "wrong size";
    const long long at = firstDifference(expected, actual.data);
    if (at < 0)
        return "";
    return "element " + std::to_string(at) + ": " + std::to_string(actual.data[at]) + " instead of "
           + std::to_string(expected[at]);
}

// ---------------------------------------------------------------------------------------------
// One correlation

struct KernelShape
{
    const char* name;
    int rows, cols;
    int kernelRows, kernelCols;
    double oddTap;   // written into the kernel's first element when not 0
};

void PrintTo(const KernelShape& c, std::ostream* os) { *os << c.name; }

class CorrelationOnPath : public PathTest,
                          public ::testing::TestWithParam<std::tuple<VectorPath, KernelShape>>
{
};

TEST_P(CorrelationOnPath, MatchesTheReference)
{
    TESK_FORCE_PATH(std::get<0>(GetParam()));
    const KernelShape& s = std::get<1>(GetParam());
    std::mt19937_64 rng(std::hash<std::string>()(s.name));
    for (bool special : {false, true}) {
        SCOPED_TRACE(special ? "with special values" : "finite values");
        CMatrix input(s.rows, s.cols);
        fillRandom(input, rng, special);
        CMatrix kernel(s.kernelRows, s.kernelCols);
        fillRandom(kernel, rng, false);
        if (s.oddTap != 0.0)
            kernel.data[0] = s.oddTap;
        const std::vector<double> expected = referenceCorrelation(input, kernel);

        AoutCapture capture;
        std::unique_ptr<CMatrix> out(CMatrix::convolve(input, kernel));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(firstDifferenceText(expected, *out), "");
        input.convolveWith(kernel);
        EXPECT_EQ(firstDifferenceText(expected, input), "");
        EXPECT_EQ(capture.text(), QString());
    }
}

const KernelShape kKernelShapes[] = {
    // Row kernels: zero-padded border copies, blocks of vectors, single vectors, single elements.
    {"Row_1040_Taps13", 9, 1040, 1, 13, 0.0},
    {"Row_37_Taps7", 5, 37, 1, 7, 0.0},
    {"Row_EvenTaps", 6, 50, 1, 6, 0.0},
    {"Row_AsWideAsTheInput", 3, 9, 1, 9, 0.0},
    {"Row_WiderThanTheInput", 4, 10, 1, 25, 0.0},
    {"Row_TwoTaps", 4, 19, 1, 2, 0.0},
    // An infinite tap times a padding zero would be NaN: such kernels keep clipped borders.
    {"Row_InfiniteTap", 6, 50, 1, 7, kInf},
    {"Row_NaNTap", 6, 23, 1, 3, kNaN},
    // Column kernels: groups of four rows, the rows left over, rows copied aside at 1024 columns.
    {"Column_1024_Taps13", 40, 1024, 13, 1, 0.0},
    {"Column_1040_Taps25", 60, 1040, 25, 1, 0.0},
    {"Column_1024_Taps3", 23, 1024, 3, 1, 0.0},
    {"Column_TwoTaps", 20, 33, 2, 1, 0.0},
    {"Column_64Taps", 80, 21, 64, 1, 0.0},
    {"Column_65Taps", 80, 21, 65, 1, 0.0},
    {"Column_TallerThanTheInput", 5, 30, 9, 1, 0.0},
    {"Column_EvenTaps", 31, 27, 8, 1, 0.0},
    {"Column_InfiniteTap", 30, 40, 7, 1, -kInf},
    {"Column_OneTap", 7, 45, 1, 1, 0.0},
    // Two-dimensional kernels: vectors inside, clipped windows at the left and right.
    {"Plane_5x7", 30, 45, 5, 7, 0.0},
    {"Plane_2x2", 9, 17, 2, 2, 0.0},
    {"Plane_WiderThanTheInput", 10, 6, 3, 9, 0.0},
    {"Plane_InfiniteTap", 12, 40, 3, 3, kInf},
};

std::string pathAndName(VectorPath path, const char* name)
{
    return std::string(pathName(path)) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CorrelationOnPath,
    ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::ValuesIn(kKernelShapes)),
    [](const ::testing::TestParamInfo<std::tuple<VectorPath, KernelShape>>& info) {
        return pathAndName(std::get<0>(info.param), std::get<1>(info.param).name);
    });

// Many random shapes, each way of calling: row, column and two-dimensional kernels from 1 to 70
// taps, inputs from a single element to rows of 1100 (and widths next to multiples of 512),
// against the reference, and the two passes against the reference applied twice.
class RandomShapesOnPath : public PathTest, public ::testing::TestWithParam<VectorPath>
{
};

TEST_P(RandomShapesOnPath, MatchTheReference)
{
    TESK_FORCE_PATH(GetParam());
    std::mt19937_64 rng(2718);
    std::uniform_int_distribution<int> die(0, 9), small(1, 12), taps(1, 70), wide(1, 1100);
    auto kernelShape = [&](int& rows, int& cols) {
        const int kind = die(rng);
        if (kind < 4) {
            rows = 1;
            cols = taps(rng);
        } else if (kind < 8) {
            rows = taps(rng);
            cols = 1;
        } else {
            rows = small(rng) % 6 + 1;
            cols = small(rng) % 6 + 1;
        }
    };
    for (int iteration = 0; iteration < 300; ++iteration) {
        const int kind = die(rng);
        int m = small(rng), n = small(rng);
        if (kind < 2)
            n = wide(rng);
        else if (kind == 2)
            n = 512 * (1 + die(rng) % 2) + die(rng) % 3 - 1;
        else if (kind < 5)
            m += 20;
        int kr1, kc1, kr2, kc2;
        kernelShape(kr1, kc1);
        kernelShape(kr2, kc2);
        SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n) + ", kernels "
                     + std::to_string(kr1) + " x " + std::to_string(kc1) + " and "
                     + std::to_string(kr2) + " x " + std::to_string(kc2));
        CMatrix input(m, n), first(kr1, kc1), second(kr2, kc2);
        fillRandom(input, rng, die(rng) < 3);
        fillRandom(first, rng, false);
        fillRandom(second, rng, false);
        const std::vector<double> once = referenceCorrelation(input, first);
        const std::vector<double> twice =
            referenceCorrelation(once.data(), m, n, second.data, kr2, kc2);

        std::unique_ptr<CMatrix> out(CMatrix::convolve(input, first));
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(firstDifferenceText(once, *out), "");
        out.reset(CMatrix::convolveSeparable(input, first, second));
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(firstDifferenceText(twice, *out), "");
        input.convolveWith(first);
        ASSERT_EQ(firstDifferenceText(once, input), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RandomShapesOnPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<VectorPath>& info) {
                             return std::string(pathName(info.param));
                         });

// ---------------------------------------------------------------------------------------------
// A floating-point environment the caller changed: the borders still sum only the positions
// inside the input, as the plain loop does. Reading zero padding there instead would add zero
// products, which is no longer exact: rounding downward, +0.0 + -0.0 is -0.0; flushing subnormal
// results to zero, a sum can become -0.0, and -0.0 + 0.0 is +0.0; with subnormal operands read as
// zero, a subnormal sum plus 0.0 is +0.0.

enum class FloatEnvironment
{
    RoundDownward,
    FlushToZero,
    SubnormalsAreZero
};

// Sets an environment for its lifetime (`ok` false when this machine cannot) and restores the
// caller's afterwards.
class ScopedFloatEnvironment
{
public:
    explicit ScopedFloatEnvironment(FloatEnvironment environment)
        : rounding(std::fegetround())
    {
#if defined(__SSE2_MATH__)
        control = _mm_getcsr();
#endif
        switch (environment) {
        case FloatEnvironment::RoundDownward:
            ok = std::fesetround(FE_DOWNWARD) == 0;
            break;
        case FloatEnvironment::FlushToZero:
        case FloatEnvironment::SubnormalsAreZero:
#if defined(__SSE2_MATH__)
            _mm_setcsr(control | (environment == FloatEnvironment::FlushToZero ? 0x8000u : 0x0040u));
            ok = true;
#endif
            break;
        }
    }
    ~ScopedFloatEnvironment()
    {
        std::fesetround(rounding);
#if defined(__SSE2_MATH__)
        _mm_setcsr(control);
#endif
    }
    ScopedFloatEnvironment(const ScopedFloatEnvironment&) = delete;
    ScopedFloatEnvironment& operator=(const ScopedFloatEnvironment&) = delete;

    bool ok = false;

private:
    int rounding;
#if defined(__SSE2_MATH__)
    unsigned control = 0;
#endif
};

struct FloatEnvironmentCase
{
    const char* name;
    FloatEnvironment environment;
    std::vector<double> input;      // 1 x 4
    std::vector<double> kernel;     // 1 x 3, anchored at its middle
    std::vector<double> expected;   // worked out by hand in that environment
};

void PrintTo(const FloatEnvironmentCase& c, std::ostream* os) { *os << c.name; }

class FloatEnvironmentOnPath
    : public PathTest,
      public ::testing::TestWithParam<std::tuple<VectorPath, FloatEnvironmentCase>>
{
};

TEST_P(FloatEnvironmentOnPath, BordersSumOnlyThePositionsInside)
{
    TESK_FORCE_PATH(std::get<0>(GetParam()));
    const FloatEnvironmentCase& c = std::get<1>(GetParam());
    CMatrix input(1, 4), kernel(1, 3), identity(1, 1);
    std::copy(c.input.begin(), c.input.end(), input.data);
    std::copy(c.kernel.begin(), c.kernel.end(), kernel.data);
    identity.data[0] = 1.0;

    // Everything is computed inside the environment and compared outside it.
    std::vector<double> reference, convolved, twoPasses, inPlace;
    {
        ScopedFloatEnvironment environment(c.environment);
        if (!environment.ok)
            GTEST_SKIP() << "this machine cannot set that environment";
        reference = referenceCorrelation(input, kernel);
        std::unique_ptr<CMatrix> out(CMatrix::convolve(input, kernel));
        convolved = elements(*out);
        // A first pass that changes nothing, so that the second reads the padded rows of its ring.
        out.reset(CMatrix::convolveSeparable(input, identity, kernel));
        twoPasses = elements(*out);
        input.convolveWith(kernel);
        inPlace = elements(input);
    }
    for (size_t j = 0; j < c.expected.size(); ++j) {
        SCOPED_TRACE("element " + std::to_string(j));
        EXPECT_TRUE(sameBits(reference[j], c.expected[j])) << reference[j];
        EXPECT_TRUE(sameBits(convolved[j], c.expected[j])) << convolved[j];
        EXPECT_TRUE(sameBits(twoPasses[j], c.expected[j])) << twoPasses[j];
        EXPECT_TRUE(sameBits(inPlace[j], c.expected[j])) << inPlace[j];
    }
}

const FloatEnvironmentCase kFloatEnvironmentCases[] = {
    // Element 0 adds only +0.0 products: +0.0. A padding zero times the tap -1 would make it -0.0.
    {"RoundDownward", FloatEnvironment::RoundDownward, {0.0, 0.0, 0.0, 0.0}, {-1, 1, 1},
     {0.0, -0.0, -0.0, -0.0}},
    // Element 3: DBL_MIN - 1.5 DBL_MIN is flushed to -0.0, which a padding zero would make +0.0.
    {"FlushToZero", FloatEnvironment::FlushToZero, {0.0, 0.0, DBL_MIN, -1.5 * DBL_MIN}, {1, 1, 1},
     {0.0, DBL_MIN, -0.0, -0.0}},
    // Element 3: 1.5 DBL_MIN - DBL_MIN is the subnormal DBL_MIN / 2, which plus a padding zero
    // would be read as zero.
    {"SubnormalsAreZero", FloatEnvironment::SubnormalsAreZero,
     {0.0, 0.0, 1.5 * DBL_MIN, -DBL_MIN}, {1, 1, 1}, {0.0, 1.5 * DBL_MIN, DBL_MIN / 2, DBL_MIN / 2}},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, FloatEnvironmentOnPath,
    ::testing::Combine(::testing::ValuesIn(kPaths),
                       ::testing::ValuesIn(kFloatEnvironmentCases)),
    [](const ::testing::TestParamInfo<std::tuple<VectorPath, FloatEnvironmentCase>>& info) {
        return pathAndName(std::get<0>(info.param), std::get<1>(info.param).name);
    });

// ---------------------------------------------------------------------------------------------
// Two passes at once

struct TwoPassCase
{
    const char* name;
    int rows, cols;
    int firstRows, firstCols;
    int secondRows, secondCols;
    double oddSecondTap;   // written into the second kernel's last element when not 0
};

void PrintTo(const TwoPassCase& c, std::ostream* os) { *os << c.name; }

class TwoPassesOnPath : public PathTest,
                        public ::testing::TestWithParam<std::tuple<VectorPath, TwoPassCase>>
{
};

enum class Into
{
    New,
    Reused,
    Resized,
    Input,
    First,
    Second
};

TEST_P(TwoPassesOnPath, MatchesTwoReferencePasses)
{
    TESK_FORCE_PATH(std::get<0>(GetParam()));
    const TwoPassCase& s = std::get<1>(GetParam());
    std::mt19937_64 rng(std::hash<std::string>()(s.name));
    for (bool special : {false, true}) {
        for (Into into : {Into::New, Into::Reused, Into::Resized, Into::Input, Into::First, Into::Second}) {
            SCOPED_TRACE(std::string(special ? "special values, " : "finite values, ") + "output "
                         + std::to_string(int(into)));
            CMatrix input(s.rows, s.cols), first(s.firstRows, s.firstCols),
                second(s.secondRows, s.secondCols);
            fillRandom(input, rng, special);
            fillRandom(first, rng, false);
            fillRandom(second, rng, false);
            if (s.oddSecondTap != 0.0)
                second.data[s.secondRows * s.secondCols - 1] = s.oddSecondTap;
            const std::vector<double> once = referenceCorrelation(input, first);
            const std::vector<double> expected =
                referenceCorrelation(once.data(), s.rows, s.cols, second.data, s.secondRows, s.secondCols);

            AoutCapture capture;
            CMatrix out;
            CMatrix* target = nullptr;
            std::unique_ptr<CMatrix> fresh;
            switch (into) {
            case Into::New: break;
            case Into::Reused: out.resize(s.rows, s.cols); target = &out; break;
            case Into::Resized: out.resize(s.rows + 2, s.cols + 1); target = &out; break;
            case Into::Input: target = &input; break;
            case Into::First: target = &first; break;
            case Into::Second: target = &second; break;
            }
            double* block = into == Into::Reused ? out.data : nullptr;
            CMatrix* result = CMatrix::convolveSeparable(input, first, second, target);
            if (!target)
                fresh.reset(result);
            else
                EXPECT_EQ(result, target);
            ASSERT_NE(result, nullptr);
            if (block) {
                EXPECT_EQ(result->data, block);   // written straight into the caller's block
            }
            EXPECT_EQ(firstDifferenceText(expected, *result), "");
            EXPECT_EQ(capture.text(), QString());
        }
    }
}

const TwoPassCase kTwoPassCases[] = {
    // As the Gaussian filter: a column, then a row.
    {"Smoothing_1024_Taps13", 40, 1024, 13, 1, 1, 13, 0.0},
    {"Smoothing_1040_Taps25", 70, 1040, 25, 1, 1, 25, 0.0},
    {"Smoothing_Narrow", 17, 5, 7, 1, 1, 7, 0.0},
    // First columns formed eight rows at a time where the path can: the fewest taps that allows,
    // one tap fewer (four at a time), and a column after it, whose groups of four share the ring.
    {"FirstSevenTaps", 26, 45, 7, 1, 1, 5, 0.0},
    {"FirstSixTaps", 23, 45, 6, 1, 1, 5, 0.0},
    {"TwoColumns", 37, 40, 9, 1, 3, 1, 0.0},
    // As the mixed derivative: a row, then a column (formed four output rows at a time).
    {"RowThenColumn", 30, 50, 1, 3, 3, 1, 0.0},
    {"RowThenColumn_1024", 21, 1024, 1, 3, 3, 1, 0.0},
    {"SecondTwoDimensional", 20, 30, 1, 3, 3, 4, 0.0},
    {"FirstTwoDimensional", 20, 30, 3, 3, 1, 5, 0.0},
    // Second kernels that cannot read zero padding, or that are wider or taller than the input.
    {"SecondInfiniteTap", 20, 30, 5, 1, 1, 5, kInf},
    {"SecondNaNTapInAColumn", 20, 30, 1, 5, 5, 1, kNaN},
    {"SecondWiderThanTheInput", 10, 20, 3, 1, 1, 40, 0.0},
    {"SecondTallerThanTheInput", 10, 20, 1, 3, 30, 1, 0.0},
    {"OneElement", 1, 1, 3, 3, 5, 1, 0.0},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoPassesOnPath,
    ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::ValuesIn(kTwoPassCases)),
    [](const ::testing::TestParamInfo<std::tuple<VectorPath, TwoPassCase>>& info) {
        return pathAndName(std::get<0>(info.param), std::get<1>(info.param).name);
    });

TEST(TwoPasses, WithoutStorageTheyDegradeAsTheTwoCallsWould)
{
    std::mt19937_64 rng(77);
    CMatrix input(6, 7), first(3, 1), empty;
    fillRandom(input, rng, false);
    fillRandom(first, rng, false);
    AoutCapture capture;
    // Without a second kernel: the first pass alone.
    std::unique_ptr<CMatrix> once(CMatrix::convolveSeparable(input, first, empty));
    ASSERT_NE(once, nullptr);
    EXPECT_EQ(firstDifferenceText(referenceCorrelation(input, first), *once), "");
    // Without an input or a first kernel: `out` untouched.
    EXPECT_EQ(CMatrix::convolveSeparable(empty, first, first), nullptr);
    EXPECT_EQ(CMatrix::convolveSeparable(input, empty, first), nullptr);
    CMatrix out(2, 2);
    out.data[0] = 4.0;
    double* block = out.data;
    EXPECT_EQ(CMatrix::convolveSeparable(empty, first, first, &out), &out);
    EXPECT_EQ(out.data, block);
    EXPECT_EQ(out.rows, 2);
    EXPECT_EQ(out.data[0], 4.0);
    EXPECT_EQ(capture.text(), QString());
}

// In a child process whose address space leaves no room for the few rows the two passes keep
// (nor for an intermediate matrix), the result is still exactly the two passes, silently.
TEST(TwoPasses, WithoutRoomForTheirRowsStillGiveTheTwoPasses)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
#else
    const int m = 8, n = 300000;
    const int status = exitStatusInChild([&] {
        std::mt19937_64 rng(31);
        CMatrix input(m, n), first(3, 1), second(1, 5), out(m, n);
        fillRandom(input, rng, true);
        fillRandom(first, rng, false);
        fillRandom(second, rng, false);
        const std::vector<double> expected = referenceCorrelation(
            referenceCorrelation(input, first).data(), m, n, second.data, 1, 5);
        const size_t inUse = addressSpaceInUse();
        if (inUse == 0)
            return 100;
        if (!limitAddressSpace(inUse + (size_t(8) << 20)))   // 8 MiB more; a row of the input is 2.4 MB
            return 101;
        int failures = 0;
        {
            AoutCapture capture;
            double* block = out.data;
            const CMatrix* result = CMatrix::convolveSeparable(input, first, second, &out);
            failures += result != &out || out.data != block;
            failures += !sameBits(expected, out);
            failures += capture.text() != QString();
        }
        {
            // The test means something only if four rows could not be had.
            AoutCapture quiet;
            const CMatrix rows(4, n);
            failures += rows.data ? 10 : 0;
        }
        return failures;
    });
    EXPECT_EQ(status, 0);
#endif
}

// ---------------------------------------------------------------------------------------------
// The filters, which run the two passes at once

class FiltersOnPath : public PathTest, public ::testing::TestWithParam<VectorPath>
{
};

TEST_P(FiltersOnPath, MatchTheirTwoPassesOneAfterTheOther)
{
    TESK_FORCE_PATH(GetParam());
    std::mt19937_64 rng(11);
    CMatrix input(37, 1024);
    fillRandom(input, rng, false);
    for (double scale : {0.0, 0.25, 1.0, 4.0, 16.0}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        std::unique_ptr<CGaussianFilter> gauss(
            static_cast<CGaussianFilter*>(CFilter::createFilter(CGaussianFilterInfo(scale))));
        ASSERT_NE(gauss, nullptr);
        const std::vector<double> columns = referenceCorrelation(input, gauss->verticalKernel);
        const std::vector<double> expected = referenceCorrelation(
            columns.data(), input.rows, input.cols, gauss->horizontalKernel.data, 1,
            gauss->horizontalKernel.cols);
        CMatrix out;
        gauss->apply(input, &out);
        EXPECT_EQ(firstDifferenceText(expected, out), "");
    }
    for (auto orders : {std::pair<int, int>{1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 1}}) {
        SCOPED_TRACE("orders " + std::to_string(orders.first) + ", " + std::to_string(orders.second));
        std::unique_ptr<CCartesianFilter> filter(static_cast<CCartesianFilter*>(
            CFilter::createFilter(CCartesianFilterInfo(orders.first, orders.second))));
        ASSERT_NE(filter, nullptr);
        std::vector<double> expected = elements(input);
        if (filter->xKernel.data)
            expected = referenceCorrelation(expected.data(), input.rows, input.cols,
                                            filter->xKernel.data, 1, 3);
        if (filter->yKernel.data)
            expected = referenceCorrelation(expected.data(), input.rows, input.cols,
                                            filter->yKernel.data, 3, 1);
        std::unique_ptr<CMatrix> out(filter->apply(input, nullptr));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(firstDifferenceText(expected, *out), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FiltersOnPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<VectorPath>& info) {
                             return std::string(pathName(info.param));
                         });

// ---------------------------------------------------------------------------------------------
// The derivative descriptors scale each output row as the filter forms it: the same bits as the
// filter's result multiplied by the factor afterwards, in every environment

struct ScaledShape
{
    const char* name;
    int width, height;
};

void PrintTo(const ScaledShape& c, std::ostream* os) { *os << c.name; }

enum class ScaledEnvironment
{
    Default,
    RoundDownward,
    FlushToZero
};

class ScaledDerivativesOnPath
    : public PathTest,
      public ::testing::TestWithParam<std::tuple<VectorPath, ScaledShape, ScaledEnvironment>>
{
};

TEST_P(ScaledDerivativesOnPath, EqualTheFilterThenTheFactor)
{
    TESK_FORCE_PATH(std::get<0>(GetParam()));
    const ScaledShape& shape = std::get<1>(GetParam());
    const ScaledEnvironment environment = std::get<2>(GetParam());
    const std::vector<unsigned char> bytes = plainTestPicture(shape.width, shape.height, true, 23);
    const CImage image(reinterpret_cast<const char*>(bytes.data()), shape.width, shape.height, IT_RGB);
    for (const char* name : {"Lx", "Ly", "Lxx", "Lyy", "Lxy"}) {
        for (double scale : {2.0, 4.0}) {
            SCOPED_TRACE(std::string(name) + " at scale " + std::to_string(scale));
            std::unique_ptr<CDescriptor> descriptor(CDescriptor::createDescriptor(QString(name), scale, 8));
            ASSERT_NE(descriptor, nullptr);
            CFilterCache filters;
            descriptor->createRequiredFilters(filters);
            ASSERT_EQ(filters.filters.size(), 2);
            const int order = std::string(name).size() - 1;
            std::vector<double> expected, scaled, refilled;
            {
                std::unique_ptr<ScopedFloatEnvironment> changed;
                if (environment != ScaledEnvironment::Default) {
                    changed = std::make_unique<ScopedFloatEnvironment>(
                        environment == ScaledEnvironment::RoundDownward ? FloatEnvironment::RoundDownward
                                                                        : FloatEnvironment::FlushToZero);
                    if (!changed->ok)
                        GTEST_SKIP() << "this machine cannot set that environment";
                }
                CChannelCache channels(image);
                descriptor->createRequiredChannels(channels);
                CScaleSpaceCache samples(channels, filters);
                descriptor->createRequiredScales(samples);
                const CMatrix* sample = samples.getScaleSpaceSample(CT_L, scale);
                ASSERT_NE(sample, nullptr);
                // The factor too is formed in the environment, as the descriptor forms it.
                const volatile double t = scale;
                const double factor = order == 1 ? std::sqrt(t) : t;
                std::unique_ptr<CMatrix> plain(filters.filters[1]->apply(*sample, nullptr));
                *plain *= factor;
                expected = elements(*plain);
                std::unique_ptr<CMatrix> out(descriptor->apply(channels, samples, filters, nullptr));
                scaled = elements(*out);
                CMatrix given(shape.height, shape.width);   // of the right size: filled in place
                descriptor->apply(channels, samples, filters, &given);
                refilled = elements(given);
            }
            EXPECT_EQ(firstDifference(expected, scaled.data()), -1);
            EXPECT_EQ(firstDifference(expected, refilled.data()), -1);
        }
    }
}

// Wide rows take the grouped and twin-row forms; narrow and short pictures the clipped borders
// and the rows one at a time.
const ScaledShape kScaledShapes[] = {
    {"Wide", 1040, 23},
    {"Square", 40, 40},
    {"TwoColumns", 2, 9},
    {"OneRow", 11, 1},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ScaledDerivativesOnPath,
    ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::ValuesIn(kScaledShapes),
                       ::testing::Values(ScaledEnvironment::Default, ScaledEnvironment::RoundDownward,
                                         ScaledEnvironment::FlushToZero)),
    [](const ::testing::TestParamInfo<std::tuple<VectorPath, ScaledShape, ScaledEnvironment>>& info) {
        const ScaledEnvironment e = std::get<2>(info.param);
        return pathAndName(std::get<0>(info.param), std::get<1>(info.param).name)
               + (e == ScaledEnvironment::Default ? "" : e == ScaledEnvironment::RoundDownward ? "RoundDownward"
                                                                                                : "FlushToZero");
    });

// ---------------------------------------------------------------------------------------------
// Counting

struct CountCase
{
    const char* name;
    std::vector<PlainDescriptor> ranges;   // only min, max and bins are used
    int rows, cols, border;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CountingOnPath : public PathTest,
                       public ::testing::TestWithParam<std::tuple<VectorPath, CountCase>>
{
};

TEST_P(CountingOnPath, MatchesPlainCounting)
{
    TESK_FORCE_PATH(std::get<0>(GetParam()));
    const CountCase& c = std::get<1>(GetParam());
    std::mt19937_64 rng(std::hash<std::string>()(c.name));
    CDescriptorList list;
    QList<CMatrix*> outputs;
    std::vector<std::unique_ptr<CMatrix>> owned;
    std::vector<PlainGrid> grids;
    std::uniform_int_distribution<int> pick(0, 99);
    for (const PlainDescriptor& d : c.ranges) {
        list.addDescriptor(DT_Lx, 1.0, d.bins);
        list.descriptors.back()->min = d.min;
        list.descriptors.back()->max = d.max;
        // Mostly inside the range, some beyond either end, a few values that are not finite.
        std::uniform_real_distribution<double> value(d.min - 0.2 * (d.max - d.min),
                                                     d.max + 0.2 * (d.max - d.min));
        owned.push_back(std::make_unique<CMatrix>(c.rows, c.cols));
        PlainGrid grid(c.rows, c.cols);
        for (int i = 0; i < c.rows * c.cols; ++i) {
            const int p = pick(rng);
            const double v = p == 0 ? kNaN : p == 1 ? kInf : p == 2 ? -kInf : p == 3 ? 1e300 : value(rng);
            owned.back()->data[i] = v;
            grid.values[i] = v;
        }
        outputs.append(owned.back().get());
        grids.push_back(grid);
    }

    AoutCapture capture;
    const CTesk tesk(outputs, list, c.border);
    EXPECT_EQ(capture.text(), QString());
    const std::map<int, double> expected = plainHistogram(grids, c.ranges, c.border);
    const std::map<int, double> actual(tesk.histogram.toStdMap());
    EXPECT_EQ(actual, expected);
    double largest = -1.0;
    for (const auto& bin : expected)
        largest = std::max(largest, bin.second);
    EXPECT_EQ(tesk.maxValue, largest);
    EXPECT_EQ(tesk.pixelCount, double(c.rows - 2 * c.border) * (c.cols - 2 * c.border));
}

const CountCase kCountCases[] = {
    // A few hundred joint bins: four copies of the count array.
    {"TwoBy16", {{1, 0, -128, 128, 1, 16}, {0, 1, -128, 128, 1, 16}}, 37, 53, 3},
    // 131072 joint bins over a large interior: one count array.
    {"FiveDescriptors",
     {{1, 0, -128, 128, 1, 16}, {0, 1, -128, 128, 1, 16}, {2, 0, -128, 128, 1, 8},
      {0, 2, -128, 128, 1, 8}, {1, 1, -128, 128, 1, 8}},
     200, 200, 2},
    // Millions of joint bins: the hash table.
    {"HashTable", {{1, 0, -1, 1, 1, 2000}, {0, 1, 0, 255, 1, 3000}}, 40, 41, 1},
    // Keys up to 46340^2 - 1, near INT_MAX: the vector multiply of the key digits at full width.
    {"TopOfTheKeyRange", {{1, 0, 0, 1, 1, 46340}, {0, 1, 0, 1, 1, 46340}}, 30, 33, 1},
    // Rows narrower than a vector, and a remainder after the vectors.
    {"NarrowRows", {{1, 0, 0, 255, 1, 7}}, 9, 9, 3},
    {"Remainders", {{1, 0, 0, 255, 1, 5}, {1, 0, -3, 3, 1, 9}, {1, 0, 0, 1, 1, 1}}, 12, 23, 0},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, CountingOnPath,
    ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::ValuesIn(kCountCases)),
    [](const ::testing::TestParamInfo<std::tuple<VectorPath, CountCase>>& info) {
        return pathAndName(std::get<0>(info.param), std::get<1>(info.param).name);
    });

// ---------------------------------------------------------------------------------------------
// A grey picture's intensity is each byte as a double, whole vectors and the few bytes after them

class GreyIntensityOnPath : public PathTest, public ::testing::TestWithParam<VectorPath>
{
};

TEST_P(GreyIntensityOnPath, IsEveryByteExactly)
{
    TESK_FORCE_PATH(GetParam());
    // 37 columns: 32 in whole vectors of every path, then 5 alone; every byte value occurs.
    const int width = 37, height = 9;
    std::vector<unsigned char> bytes(size_t(width) * height);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>((i * 151 + 7) % 256);
    bytes[0] = 255;
    bytes[bytes.size() - 1] = 0;
    const CImage image(reinterpret_cast<const char*>(bytes.data()), width, height, IT_GRAY);
    std::unique_ptr<CMatrix> l(image.getL(nullptr));
    ASSERT_NE(l, nullptr);
    std::vector<double> expected(bytes.begin(), bytes.end());
    EXPECT_EQ(firstDifferenceText(expected, *l), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, GreyIntensityOnPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<VectorPath>& info) {
                             return std::string(pathName(info.param));
                         });

// ---------------------------------------------------------------------------------------------
// The whole pipeline gives the same outputs on every path

TEST(PipelineOnEveryPath, GivesTheSameOutputsBitForBit)
{
    if (processorsBestPath() == VP_BASELINE)
        GTEST_SKIP() << "only the baseline path exists here";
    const std::vector<unsigned char> bytes = plainTestPicture(1040, 48, true, 5);
    const CImage image(reinterpret_cast<const char*>(bytes.data()), 1040, 48, IT_RGB);
    const CSystem system("Lx(2,16)+Ly(2,16)+Lxx(4,8)+Lyy(4,8)+Lxy(4,8)+L(16,4)");
    std::vector<std::vector<double>> baseline;
    for (VectorPath path : kPaths) {
        SCOPED_TRACE(pathName(path));
        if (!CMatrix::setVectorPath(path)) {
            std::printf("the processor has no %s path: not compared\n", pathName(path));
            continue;
        }
        const QList<CMatrix*> outputs = system.computeDescriptorOutputs(image);
        std::vector<std::vector<double>> results;
        for (const CMatrix* output : outputs)
            results.push_back(elements(*output));
        qDeleteAll(outputs);
        ASSERT_EQ(results.size(), 6u);
        if (path == VP_BASELINE) {
            baseline = results;
            continue;
        }
        for (size_t d = 0; d < results.size(); ++d) {
            ASSERT_EQ(results[d].size(), baseline[d].size());
            EXPECT_EQ(firstDifference(baseline[d], results[d].data()), -1) << "output " << d;
        }
    }
    CMatrix::setVectorPath(VP_AUTO);
}

// ---------------------------------------------------------------------------------------------
// Choosing a path

TEST(VectorPathChoice, ForcesAndRestoresAndRefusesWhatIsMissing)
{
    const VectorPath best = processorsBestPath();
    EXPECT_TRUE(CMatrix::setVectorPath(VP_AUTO));
    EXPECT_EQ(CMatrix::vectorPath(), best);
    EXPECT_TRUE(CMatrix::setVectorPath(VP_BASELINE));
    EXPECT_EQ(CMatrix::vectorPath(), VP_BASELINE);
    // Each set is accepted exactly when the processor has it, and a refusal changes nothing.
    for (VectorPath path : {VP_AVX2, VP_AVX512}) {
        SCOPED_TRACE(pathName(path));
        const bool has = processorHas(path);
        CMatrix::setVectorPath(VP_BASELINE);
        EXPECT_EQ(CMatrix::setVectorPath(path), has);
        EXPECT_EQ(CMatrix::vectorPath(), has ? path : VP_BASELINE);
    }
    // A value that names no path is refused and changes nothing.
    CMatrix::setVectorPath(VP_BASELINE);
    EXPECT_FALSE(CMatrix::setVectorPath(static_cast<VectorPath>(7)));
    EXPECT_FALSE(CMatrix::setVectorPath(static_cast<VectorPath>(-1)));
    EXPECT_EQ(CMatrix::vectorPath(), VP_BASELINE);
    EXPECT_TRUE(CMatrix::setVectorPath(VP_AUTO));
    EXPECT_EQ(CMatrix::vectorPath(), best);
}

} // namespace
