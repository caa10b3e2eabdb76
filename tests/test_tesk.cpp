/*
 * Checks that CTesk turns a list of filter outputs and a matching list of descriptors into a joint
 * histogram, with one mixed-radix integer key per pixel. Most tests build descriptors from plain
 * ranges and matrices held by a local owner, start capturing the log, and only then construct
 * CTesk, because counting and error reporting both happen in its constructor. Expected results
 * come from hand-computed keys or from a slow pixel-by-pixel count over the same matrices. Later
 * tests work on an already counted histogram and check serializing, the export to a node array,
 * normalizing and filtering.
 */
#include <libTESK/CDescriptorList.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CTesk.h>

#include "AoutCapture.h"

#include <gtest/gtest.h>

#include <QString>
#include <QTextStream>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One descriptor's value interval and its number of bins. Nothing here enforces min < max or bins
// > 0, so cases can carry empty, reversed or binless ranges on purpose.
struct Range
{
    double min;
    double max;
    int bins;
};

// The histogram reads only min, max and bins; the pipeline operations are never called on it.
class RangeDescriptor : public CDescriptor
{
public:
    // DT_L and 1.0 are the same for every range, so two test descriptors differ only in their
    // interval and bin count.
    RangeDescriptor(const Range& range)
        : CDescriptor(DT_L, range.min, range.max, 1.0, range.bins)
    {
    }
    void createRequiredFilters(CFilterCache&) override {}
    void createRequiredScales(CScaleSpaceCache&) override {}
    void createRequiredChannels(CChannelCache&) override {}
    CMatrix* apply(const CChannelCache&, const CScaleSpaceCache&, const CFilterCache&, CMatrix* output) override
    {
        return output;
    }
};

// The order of the ranges matters: the first one appended supplies the least significant digit of
// the key, and it has to pair with the first output matrix.
void appendRanges(CDescriptorList& list, const std::vector<Range>& ranges)
{
    for (const Range& range : ranges)
        list.descriptors.append(new RangeDescriptor(range));
}

// Outputs owned by the test; null entries stay null.
struct Outputs
{
    std::vector<std::unique_ptr<CMatrix>> matrices;

    // The returned pointer stays valid when further matrices are added, because the vector moves
    // only the unique_ptrs and not the matrices they own. Callers use it to overwrite single
    // elements after the fill.
    CMatrix* add(int rows, int cols, double fill = 0.0)
    {
        matrices.push_back(std::make_unique<CMatrix>(rows, cols));
        CMatrix* m = matrices.back().get();
        for (int i = 0; i < m->rows * m->cols; ++i)
            m->data[i] = fill;
        return m;
    }
    void addNull() { matrices.push_back(nullptr); }
    // Hands out borrowed pointers in the order of the add calls, so this object has to outlive
    // every use of the list. A null entry comes through as a null pointer.
    QList<CMatrix*> list() const
    {
        QList<CMatrix*> result;
        for (const auto& m : matrices)
            result.append(m.get());
        return result;
    }
};

// What counting pixel by pixel into a map gives: truncate toward zero, then clamp into
// 0 .. bins - 1 (a NaN to 0), digits from the last descriptor down, maxValue updated per pixel.
struct Reference
{
    QMap<int, double> histogram;
    // Stays at -1 when no pixel is counted; the first counted pixel raises it to 1.
    double maxValue = -1.0;
    double pixelCount = 0.0;
};

// Needs at least one output, and as many outputs as ranges, since it takes the size from
// outputs[0] and indexes both lists with the same i. Pixels closer than border to an edge are left
// out on all four sides.
Reference countPixelByPixel(const QList<CMatrix*>& outputs, const std::vector<Range>& ranges, int border)
{
    Reference ref;
    const int rows = outputs[0]->rows, cols = outputs[0]->cols;
    for (int r = border; r < rows - border; ++r) {
        for (int c = border; c < cols - border; ++c) {
            long long key = 0;
            // Going from the last descriptor to the first makes the first one the lowest digit.
            // With two 16-bin digits 3 and 5, key runs 0, 5, then 5 * 16 + 3 = 83.
            for (int i = int(ranges.size()) - 1; i >= 0; --i) {
                const Range& q = ranges[i];
                // The tiny subtraction only matters for very small bin counts: 1 - 2^-52 and 2 -
                // 2^-52 are representable, but 16 - 2^-52 rounds back to 16. A value equal to max
                // can therefore still reach index 16, and the clamp below is what brings it to 15.
                // When max equals min, the division gives infinity.
                const double factor = (q.bins - 0x1p-52) / (q.max - q.min);
                const double t = std::trunc((outputs[i]->data[r * cols + c] - q.min) * factor);
                // The comparisons are made on the double before the cast, because converting an
                // infinity, a NaN or 1e300 to an integer is undefined. NaN needs its own test,
                // since it fails both comparisons and would otherwise reach the cast.
                long long b = 0;
                if (!std::isnan(t))
                    b = t < 0.0 ? 0 : (t > q.bins - 1 ? q.bins - 1 : (long long)t);
                key = key * q.bins + b;
            }
            // Guards the narrowing to int on the next line: the ranges of a case must have a bin
            // product whose highest key still fits.
            EXPECT_LE(key, INT_MAX);
            // operator[] inserts 0.0 for a key not seen before, so only bins that were hit appear
            // in the map.
            double& value = ref.histogram[int(key)];
            value += 1.0;
            if (value > ref.maxValue)
                ref.maxValue = value;
            ref.pixelCount += 1.0;
        }
    }
    return ref;
}

// Values of every sort a descriptor output can hold: mostly in range, some beyond either end,
// exact bin edges, and a few that are not finite.
void fillRandom(CMatrix& m, const Range& range, std::mt19937& rng)
{
    // The generator is passed in by reference, so consecutive matrices of one test get different
    // values while a fixed seed keeps the sequence repeatable.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The upper bound is inclusive, so the pick range.bins lands on the upper end of the range as
    // well as on the edges between bins.
    std::uniform_int_distribution<int> edge(0, range.bins);
    const double width = range.max - range.min;
    for (int i = 0; i < m.rows * m.cols; ++i) {
        // Cumulative shares: 70% spread from 10% below the range to 10% above it, 10% on bin
        // edges, 5% at max, 3% NaN, 3% infinite, 3% at plus or minus 1e300, and the remaining 6%
        // at min. For -128 to 128 the spread covers -153.6 to 153.6.
        const double pick = unit(rng);
        double v;
        if (pick < 0.70)
            v = range.min + (unit(rng) * 1.2 - 0.1) * width;
        else if (pick < 0.80)
            v = range.min + edge(rng) * (width / range.bins);
        else if (pick < 0.85)
            v = range.max;
        else if (pick < 0.88)
            v = kNaN;
        else if (pick < 0.91)
            v = unit(rng) < 0.5 ? kInf : -kInf;
        else if (pick < 0.94)
            v = unit(rng) < 0.5 ? 1e300 : -1e300;
        else
            v = range.min;
        m.data[i] = v;
    }
}

// Sums of whole counts are exact in a double at these sizes, so callers may compare them with
// equality; sums of normalized values need a tolerance.
double sumOf(const QMap<int, double>& histogram)
{
    double sum = 0.0;
    for (double v : histogram)
        sum += v;
    return sum;
}

// The state of a CTesk that counted nothing. It applies to refused input and equally to accepted
// input without interior pixels, so the caller has to check the captured log to tell the two
// apart.
void expectRefused(const CTesk& tesk)
{
    EXPECT_TRUE(tesk.histogram.isEmpty());
    EXPECT_EQ(tesk.pixelCount, 0.0);
    EXPECT_EQ(tesk.maxValue, -1.0);
}

// ---------------------------------------------------------------------------------------------
// The key of a single pixel.

struct KeyCase
{
    const char* name;
    std::vector<Range> ranges;
    std::vector<double> values;   // one per descriptor
    int key;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as KeyCase. A failing case is then reported by its name.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class SinglePixelKey : public ::testing::TestWithParam<KeyCase>
{
};

// A 1 x 1 matrix per descriptor with border 0 leaves exactly one pixel, so the whole histogram
// must be one entry of value 1 under the expected key.
TEST_P(SinglePixelKey, CountsThePixelUnderItsKey)
{
    const KeyCase& tc = GetParam();
    CDescriptorList list;
    appendRanges(list, tc.ranges);
    Outputs outputs;
    for (double v : tc.values)
        outputs.add(1, 1, v);

    // Has to exist before CTesk is constructed, since the constructor writes its messages while it
    // runs.
    AoutCapture capture;
    CTesk tesk(outputs.list(), list, 0);
    EXPECT_EQ(capture.str(), "");
    QMap<int, double> expected;
    expected.insert(tc.key, 1.0);
    EXPECT_EQ(tesk.histogram, expected);
    EXPECT_EQ(tesk.pixelCount, 1.0);
    EXPECT_EQ(tesk.maxValue, 1.0);
}

// Each bin is 256 / 16 = 16 wide, so -79 falls in bin 49 / 16 = 3 and -43 in bin 85 / 16 = 5.
const Range kSigned16{-128.0, 128.0, 16};
// Each bin is 255 / 16 wide, just under 16. The value 255 scales to about 16, one past the last
// index, and depends on the clamp.
const Range kIntensity16{0.0, 255.0, 16};

// Two 16-bin digits 3 and 5 give 3 + 16 * 5 = 83. White would become key 16 if it were not
// clamped, which is the second descriptor's bin 1. -150 scales to -1.375 and clamps to 0, leaving
// 16 * 3 = 48. The single-bin case adds a digit that is always 0 and multiplies by 1, so its key
// is 2 + 4 * 3 = 14. 46340 squared is 2147395600, the largest square of a bin count that fits in
// an int.
INSTANTIATE_TEST_SUITE_P(
    Tesk, SinglePixelKey,
    ::testing::Values(
        KeyCase{"OneDescriptorKeyIsItsIndex", {kSigned16}, {0.0}, 8},
        KeyCase{"LowestCornerIsKeyZero", {kSigned16, kSigned16}, {-128.0, -128.0}, 0},
        KeyCase{"FirstDescriptorIsLeastSignificant", {kSigned16, kSigned16}, {-79.0, -43.0}, 83},
        KeyCase{"ExactMaxClampsToLastBin", {kSigned16, kSigned16}, {128.0, -128.0}, 15},
        KeyCase{"JustBelowMaxIsLastBin", {kSigned16, kSigned16}, {127.999, -128.0}, 15},
        KeyCase{"LessThanOneBinBelowMinIsBinZero", {kSigned16, kSigned16}, {-130.0, -128.0}, 0},
        KeyCase{"FarBelowMinClampsToBinZero", {kSigned16, kSigned16}, {-150.0, -79.0}, 48},
        KeyCase{"HugeValuesClampToEndBins", {kSigned16, kSigned16}, {-1e300, 1e300}, 240},
        KeyCase{"InfinitiesClampToEndBins", {kSigned16, kSigned16}, {kInf, -kInf}, 15},
        KeyCase{"NotANumberCountsInBinZero", {kSigned16, kSigned16}, {kNaN, -79.0}, 48},
        KeyCase{"WhitePixelDoesNotCarryIntoNextDigit", {kIntensity16, kSigned16}, {255.0, -128.0}, 15},
        KeyCase{"DigitsFollowListOrder", {{0, 2, 2}, {0, 3, 3}, {0, 4, 4}}, {1.5, 2.5, 3.5}, 1 + 2 * (2 + 3 * 3)},
        KeyCase{"SingleBinDescriptorKeepsLaterDigits", {{0, 4, 4}, {0, 1, 1}, {0, 4, 4}}, {2.5, 0.7, 3.5}, 2 + 4 * 3},
        KeyCase{"LargestBinCountTopKey", {{0.0, 1.0, INT_MAX}}, {1.0}, INT_MAX - 1},
        KeyCase{"LargestBinCountMiddleKey", {{0.0, 1.0, INT_MAX}}, {0.5}, 1073741823},
        KeyCase{"LargestJointRangeTopKey", {{0.0, 1.0, 46340}, {0.0, 1.0, 46340}}, {1.0, 1.0}, 46340 * 46340 - 1}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The ranges the real descriptors carry, through the list's own factory.
TEST(Tesk, RealDescriptorRangesGiveTheDocumentedKeys)
{
    CDescriptorList list;
    list.addDescriptor("L", 1.0, 16);
    list.addDescriptor("Lx", 2.0, 16);
    list.addDescriptor("Ly", 2.0, 16);
    ASSERT_EQ(list.descriptors.size(), 3);
    Outputs outputs;
    CMatrix* l = outputs.add(1, 2);
    CMatrix* lx = outputs.add(1, 2);
    CMatrix* ly = outputs.add(1, 2);
    // Here 255 and 128 sit exactly on the upper ends and have to fall in bin 15. The two pixels
    // get keys 1343 and 4080.
    l->data[0] = 255.0;  lx->data[0] = -79.0; ly->data[0] = -43.0;   // 15 + 16 * (3 + 16 * 5)
    l->data[1] = 0.0;    lx->data[1] = 128.0; ly->data[1] = 128.0;   // 0 + 16 * (15 + 16 * 15)

    AoutCapture capture;
    CTesk tesk(outputs.list(), list, 0);
    EXPECT_EQ(capture.str(), "");
    QMap<int, double> expected;
    expected.insert(15 + 16 * (3 + 16 * 5), 1.0);
    expected.insert(16 * (15 + 16 * 15), 1.0);
    EXPECT_EQ(tesk.histogram, expected);
}

// ---------------------------------------------------------------------------------------------
// Against counting pixel by pixel, on both counting paths (a count array for small joint ranges,
// a growing hash table for large ones).

struct OracleCase
{
    const char* name;
    std::vector<Range> ranges;
    int rows;
    int cols;
    int border;
    // Fixed per case so that a failure can be repeated. The expected histogram is computed from
    // the same matrices, so no stored result depends on the numbers drawn.
    unsigned seed;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class CountingOracle : public ::testing::TestWithParam<OracleCase>
{
};

// Compares the histogram, maximum and pixel count exactly, which works because all of them are
// whole numbers.
TEST_P(CountingOracle, MatchesPixelByPixelCounting)
{
    const OracleCase& tc = GetParam();
    std::mt19937 rng(tc.seed);
    CDescriptorList list;
    appendRanges(list, tc.ranges);
    Outputs outputs;
    // One matrix per range, filled against its own range, so every descriptor gets its own edge
    // and out-of-range values.
    for (const Range& range : tc.ranges)
        fillRandom(*outputs.add(tc.rows, tc.cols), range, rng);

    AoutCapture capture;
    CTesk tesk(outputs.list(), list, tc.border);
    EXPECT_EQ(capture.str(), "");

    const Reference ref = countPixelByPixel(outputs.list(), tc.ranges, tc.border);
    EXPECT_EQ(tesk.histogram, ref.histogram);
    EXPECT_EQ(tesk.maxValue, ref.maxValue);
    EXPECT_EQ(tesk.pixelCount, ref.pixelCount);
    // Checks the count without going through the reference loop. For 61 x 67 with border 6 it is
    // 49 * 55 = 2695.
    EXPECT_EQ(tesk.pixelCount, double(tc.rows - 2 * tc.border) * (tc.cols - 2 * tc.border));
    EXPECT_EQ(sumOf(tesk.histogram), tesk.pixelCount);
}

// The two cases with 16 * 16 * 8 * 8 * 8 = 131072 joint bins differ only in size and seed: 196 *
// 196 = 38416 interior pixels against 36 * 36 = 1296. Five times 64 bins gives 2^30 possible keys,
// still within int. In the empty range 3 to 3 the factor is infinite, so a value of exactly 3
// gives 0 * infinity, a NaN, and counts in bin 0. The reversed range has a negative factor: 128
// maps to bin 0, and -128 scales to 16 and clamps to 15.
INSTANTIATE_TEST_SUITE_P(
    Tesk, CountingOracle,
    ::testing::Values(
        OracleCase{"TwoBy16NoBorder", {kSigned16, kSigned16}, 64, 64, 0, 1},
        OracleCase{"TwoBy16Border", {kSigned16, kSigned16}, 61, 67, 6, 2},
        OracleCase{"IntensityAndDerivative", {kIntensity16, kSigned16}, 40, 50, 1, 3},
        OracleCase{"OneDescriptor", {{-1.0, 3.0, 7}}, 33, 17, 2, 4},
        OracleCase{"FiveDescriptorsLargeInterior", {kSigned16, kSigned16, {-128, 128, 8}, {-128, 128, 8}, {-128, 128, 8}},
                   200, 200, 2, 5},
        OracleCase{"FiveDescriptorsSmallInterior", {kSigned16, kSigned16, {-128, 128, 8}, {-128, 128, 8}, {-128, 128, 8}},
                   40, 40, 2, 6},
        OracleCase{"FiveBy64", {{-128, 128, 64}, {-128, 128, 64}, {0, 255, 64}, {-128, 128, 64}, {-128, 128, 64}},
                   300, 300, 0, 7},
        OracleCase{"LargestSingleBinCount", {{0.0, 1.0, INT_MAX}}, 80, 90, 3, 8},
        OracleCase{"LargestJointRange", {{0.0, 1.0, 46340}, {0.0, 1.0, 46340}}, 120, 100, 1, 9},
        OracleCase{"SingleBinsBetweenOthers", {{0, 1, 1}, {-5, 5, 3}, {0, 1, 1}, {0, 1000, 1000}}, 50, 70, 4, 10},
        OracleCase{"EmptyAndReversedRanges", {{3.0, 3.0, 5}, {128.0, -128.0, 16}}, 30, 30, 0, 11},
        OracleCase{"SinglePixelInterior", {kSigned16, kSigned16}, 5, 5, 2, 12}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Refused constructions: one exact line, an empty histogram, pixelCount 0 and maxValue -1.

struct Scenario
{
    // Starts without descriptors or outputs and with border 0, so each build function adds only
    // what its refusal needs.
    CDescriptorList list;
    Outputs outputs;
    int border = 0;
};

struct RefusalCase
{
    const char* name;
    std::function<void(Scenario&)> build;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<RefusalCase>
{
};

// The comparison covers the entire captured text, so a second message or a missing line end fails
// as well.
TEST_P(Refusal, WritesOneLineAndLeavesAnEmptyHistogram)
{
    const RefusalCase& tc = GetParam();
    Scenario s;
    tc.build(s);

    AoutCapture capture;
    CTesk tesk(s.outputs.list(), s.list, s.border);
    EXPECT_EQ(capture.str(), std::string(tc.message) + "\n");
    expectRefused(tesk);
}

// The blank before the closing quote is part of the expected text in each of these messages; the
// line end is added by the test.
const char* const kCountMessage =
    "ERROR: The size of the descriptor list does not match the size of the outputs list. ";
const char* const kDimensionMessage = "ERROR: the filter outputs have different dimensions. ";
const char* const kBinsMessage = "ERROR: every descriptor needs at least one bin. ";
const char* const kTooManyMessage = "ERROR: too many bins for one histogram. ";
const char* const kMissingMessage = "ERROR: a filter output is missing. ";
const char* const kBorderMessage = "ERROR: the border must not be negative. ";

// The fault may sit in any list position, so the cases also place it behind valid entries.
INSTANTIATE_TEST_SUITE_P(
    Tesk, Refusal,
    ::testing::Values(
        RefusalCase{"MoreOutputsThanDescriptors",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16, kSigned16});
                        for (int i = 0; i < 3; ++i)
                            s.outputs.add(4, 4);
                    },
                    kCountMessage},
        RefusalCase{"OutputsWithoutDescriptors", [](Scenario& s) { s.outputs.add(4, 4); }, kCountMessage},
        RefusalCase{"DescriptorsWithoutOutputs", [](Scenario& s) { appendRanges(s.list, {kSigned16}); },
                    kCountMessage},
        RefusalCase{"DifferentColumns",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16, kSigned16});
                        s.outputs.add(10, 10);
                        s.outputs.add(10, 12);
                    },
                    kDimensionMessage},
        RefusalCase{"DifferentRowsInALaterOutput",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16, kSigned16, kSigned16});
                        s.outputs.add(10, 10);
                        s.outputs.add(10, 10);
                        s.outputs.add(11, 10);
                    },
                    kDimensionMessage},
        RefusalCase{"NullOutput",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16, kSigned16});
                        s.outputs.add(4, 4);
                        s.outputs.addNull();
                    },
                    kMissingMessage},
        RefusalCase{"NullFirstOutput",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16, kSigned16});
                        s.outputs.addNull();
                        s.outputs.add(4, 4);
                    },
                    kMissingMessage},
        RefusalCase{"ElementsWithoutStorage",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16});
                        CMatrix* m = s.outputs.add(0, 0);
                        // The size has to be changed after construction so that the matrix keeps
                        // its 0 x 0 storage. An honest 0 x 0 matrix is not refused; it appears
                        // among the silent cases further down.
                        m->rows = 3;   // a hand-made matrix that claims elements it does not hold
                        m->cols = 3;
                    },
                    kMissingMessage},
        RefusalCase{"ZeroBins",
                    [](Scenario& s) {
                        // A zero bin count makes the product of all bins 0, which no upper limit
                        // on the product would catch, so this needs its own refusal.
                        appendRanges(s.list, {kSigned16, {-128, 128, 0}});
                        s.outputs.add(4, 4);
                        s.outputs.add(4, 4);
                    },
                    kBinsMessage},
        RefusalCase{"NegativeBins",
                    [](Scenario& s) {
                        appendRanges(s.list, {{-128, 128, -3}});
                        s.outputs.add(4, 4);
                    },
                    kBinsMessage},
        RefusalCase{"NullDescriptorEntry",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16});
                        // A null descriptor is reported with the bins message, as it has no bin
                        // count to offer.
                        s.list.descriptors.append(nullptr);
                        s.outputs.add(4, 4);
                        s.outputs.add(4, 4);
                    },
                    kBinsMessage},
        RefusalCase{"JointRangeJustBeyondInt",
                    [](Scenario& s) {
                        // 46341 squared is 2147488281, which exceeds INT_MAX by 4634. The accepted
                        // case with 46340 is its neighbour on the other side of the limit.
                        appendRanges(s.list, {{0, 1, 46341}, {0, 1, 46341}});
                        s.outputs.add(2, 2);
                        s.outputs.add(2, 2);
                    },
                    kTooManyMessage},
        RefusalCase{"PowerOfTwoBeyondInt",
                    [](Scenario& s) {
                        // The product is exactly 2^31, one more than INT_MAX.
                        appendRanges(s.list, {{0, 1, 65536}, {0, 1, 32768}});
                        s.outputs.add(2, 2);
                        s.outputs.add(2, 2);
                    },
                    kTooManyMessage},
        RefusalCase{"ProductThatWouldWrapAround",
                    [](Scenario& s) {
                        // Two factors of INT_MAX still fit in a signed 64-bit integer, but the
                        // third does not. The limit therefore has to be applied while multiplying
                        // and not to the finished product.
                        for (int i = 0; i < 8; ++i) {
                            appendRanges(s.list, {{0, 1, INT_MAX}});
                            s.outputs.add(2, 2);
                        }
                    },
                    kTooManyMessage},
        RefusalCase{"NegativeBorder",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16});
                        s.outputs.add(4, 4);
                        s.border = -1;
                    },
                    kBorderMessage},
        RefusalCase{"MostNegativeBorder",
                    [](Scenario& s) {
                        appendRanges(s.list, {kSigned16});
                        s.outputs.add(4, 4);
                        // Doubling or negating INT_MIN overflows an int, so the sign has to be
                        // tested before any arithmetic on the border.
                        s.border = INT_MIN;
                    },
                    kBorderMessage},
        RefusalCase{"OnlyTheFirstFaultIsReported",
                    [](Scenario& s) {
                        // Combines a count mismatch, a descriptor without bins, a null output and
                        // a negative border. The expected message fixes the count check as the
                        // first one.
                        appendRanges(s.list, {{0, 1, 0}});
                        s.outputs.add(4, 4);
                        s.outputs.addNull();
                        s.border = -2;
                    },
                    kCountMessage}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Borders that leave no pixel: silent, empty, pixelCount 0, maxValue -1.

struct NoInteriorCase
{
    const char* name;
    int rows;
    int cols;
    int border;
};

void PrintTo(const NoInteriorCase& c, std::ostream* os) { *os << c.name; }

class NoInterior : public ::testing::TestWithParam<NoInteriorCase>
{
};

// The capture is read last so that it also covers normalize and filter, both of which have to
// accept an empty histogram with pixelCount 0 without writing anything.
TEST_P(NoInterior, CountsNothingSilently)
{
    const NoInteriorCase& tc = GetParam();
    CDescriptorList list;
    appendRanges(list, {kSigned16, kSigned16});
    Outputs outputs;
    outputs.add(tc.rows, tc.cols, 1.0);
    outputs.add(tc.rows, tc.cols, 2.0);

    AoutCapture capture;
    CTesk tesk(outputs.list(), list, tc.border);
    expectRefused(tesk);
    tesk.normalize();
    tesk.filter(0.0);
    EXPECT_TRUE(tesk.histogram.isEmpty());
    EXPECT_EQ(capture.str(), "");
}

// With 3 x 3 and border 5 both extents are 3 - 10 = -7, and their product 49 is positive, so each
// extent has to be tested by itself. With 3 x 8 and border 2 only the rows run out: -1 against 4.
// INT_MAX as a border would overflow an int when doubled.
INSTANTIATE_TEST_SUITE_P(Tesk, NoInterior,
                         ::testing::Values(NoInteriorCase{"BorderMeetsInTheMiddle", 4, 4, 2},
                                           NoInteriorCase{"RowsRunOutFirst", 3, 8, 2},
                                           NoInteriorCase{"BothExtentsNegative", 3, 3, 5},
                                           NoInteriorCase{"OnePixelBorderOne", 1, 1, 1},
                                           NoInteriorCase{"EmptyOutputs", 0, 0, 0},
                                           NoInteriorCase{"LargestBorder", 5, 5, INT_MAX}),
                         [](const ::testing::TestParamInfo<NoInteriorCase>& info) {
                             return std::string(info.param.name);
                         });

// Zero outputs match zero descriptors, so this is no count error. It also means that there is no
// first output from which a size could be read.
TEST(Tesk, EmptyListsGiveAnEmptyHistogramSilently)
{
    CDescriptorList list;
    AoutCapture capture;
    CTesk tesk(QList<CMatrix*>(), list, 3);
    EXPECT_EQ(capture.str(), "");
    expectRefused(tesk);
}

// ---------------------------------------------------------------------------------------------
// Reading a counted histogram. `counted` holds bins 12 (3 pixels) and 40 (1 pixel) of 4.

class CountedTesk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Bins are 1 wide here, so a value of 12.5 lies in the middle of bin 12, away from any
        // edge.
        appendRanges(list, {{0.0, 64.0, 64}});
        CMatrix* m = outputs.add(2, 2, 12.5);
        m->data[3] = 40.5;
        counted = std::make_unique<CTesk>(outputs.list(), list, 0);
        // A failed assertion in SetUp keeps the test body from running, so the tests can rely on
        // both bins being there.
        ASSERT_EQ(counted->histogram.size(), 2);
    }

    // Declared before counted, so the list and the matrices are destroyed after the CTesk built
    // from them.
    CDescriptorList list;
    Outputs outputs;
    std::unique_ptr<CTesk> counted;
};

struct SerializeCase
{
    const char* name;
    bool normalizeFirst;
    std::function<void(QTextStream&)> configure;
    const char* expected;
};

void PrintTo(const SerializeCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because CountedTesk already derives from Test; TestWithParam would bring
// in a second Test base.
class Serialize : public CountedTesk, public ::testing::WithParamInterface<SerializeCase>
{
};

// The configure step runs on the same stream before serialize, so the cases can show that existing
// text is kept and that the stream's number settings apply.
TEST_P(Serialize, WritesKeyColonValueBlank)
{
    const SerializeCase& tc = GetParam();
    if (tc.normalizeFirst)
        counted->normalize();
    QString text;
    QTextStream stream(&text);
    tc.configure(stream);
    counted->serialize(stream);
    stream.flush();
    EXPECT_EQ(text.toStdString(), tc.expected);
}

// The keys follow the stream's integer base, so 12 and 40 become c and 28 in hexadecimal, while
// the values follow its real-number notation and precision.
INSTANTIATE_TEST_SUITE_P(
    Tesk, Serialize,
    ::testing::Values(
        SerializeCase{"Counts", false, [](QTextStream&) {}, "12:3 40:1 "},
        SerializeCase{"Normalised", true, [](QTextStream&) {}, "12:0.75 40:0.25 "},
        SerializeCase{"AppendsWithoutLineEnd", false, [](QTextStream& s) { s << "x"; }, "x12:3 40:1 "},
        SerializeCase{"StreamFormatting", false,
                      [](QTextStream& s) {
                          s.setIntegerBase(16);
                          s.setRealNumberNotation(QTextStream::FixedNotation);
                          s.setRealNumberPrecision(2);
                      },
                      "c:3.00 28:1.00 "}),
    [](const ::testing::TestParamInfo<SerializeCase>& info) { return std::string(info.param.name); });

TEST(Tesk, EmptyHistogramSerialisesToNothingAndExportsOnlyTheTerminator)
{
    CDescriptorList list;
    CTesk tesk(QList<CMatrix*>(), list, 0);
    QString text;
    QTextStream stream(&text);
    tesk.serialize(stream);
    stream.flush();
    EXPECT_TRUE(text.isEmpty());

    CSvmNode* nodes = tesk.getLibSvmVector();
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes[0].index, -1);
    EXPECT_EQ(nodes[0].value, 0.0);
    // The caller owns the returned array and releases it with free, not delete.
    free(nodes);
}

TEST_F(CountedTesk, LibSvmVectorHoldsTheBinsInKeyOrderThenTheTerminator)
{
    // Snapshot taken to show that the export leaves the histogram unchanged.
    const QMap<int, double> before = counted->histogram;
    CSvmNode* nodes = counted->getLibSvmVector();
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes[0].index, 12);
    EXPECT_EQ(nodes[0].value, 3.0);
    EXPECT_EQ(nodes[1].index, 40);
    EXPECT_EQ(nodes[1].value, 1.0);
    EXPECT_EQ(nodes[2].index, -1);
    EXPECT_EQ(nodes[2].value, 0.0);
    free(nodes);
    EXPECT_EQ(counted->histogram, before);
}

// Up to 64 * 64 * 64 = 262144 keys are possible for 3000 pixels. Exact comparison of the
// normalized values works because the export copies them without further arithmetic.
TEST(Tesk, LibSvmVectorOfALargeHistogramFollowsTheMap)
{
    std::mt19937 rng(21);
    const std::vector<Range> ranges{{-128, 128, 64}, {-128, 128, 64}, {-128, 128, 64}};
    CDescriptorList list;
    appendRanges(list, ranges);
    Outputs outputs;
    for (const Range& range : ranges)
        fillRandom(*outputs.add(50, 60), range, rng);
    CTesk tesk(outputs.list(), list, 0);
    tesk.normalize();

    CSvmNode* nodes = tesk.getLibSvmVector();
    ASSERT_NE(nodes, nullptr);
    int i = 0;
    // The assertions are fatal so that a mismatch stops the walk before it could read past the end
    // of a shorter array. Afterwards i equals the number of bins and points at the terminator.
    for (auto it = tesk.histogram.cbegin(); it != tesk.histogram.cend(); ++it, ++i) {
        ASSERT_EQ(nodes[i].index, it.key());
        ASSERT_EQ(nodes[i].value, it.value());
        ASSERT_GE(nodes[i].index, 0);   // no key can end the array early
    }
    EXPECT_EQ(nodes[i].index, -1);
    EXPECT_EQ(nodes[i].value, 0.0);
    free(nodes);
}

TEST(Tesk, NormaliseDividesByThePixelCountAndKeepsTheMaximum)
{
    std::mt19937 rng(22);
    const std::vector<Range> ranges{kSigned16, kSigned16};
    CDescriptorList list;
    appendRanges(list, ranges);
    Outputs outputs;
    for (const Range& range : ranges)
        fillRandom(*outputs.add(37, 41), range, rng);
    CTesk tesk(outputs.list(), list, 2);
    // These copies keep the raw counts, since normalize changes the histogram in place.
    const QMap<int, double> counts = tesk.histogram;
    const double maxValue = tesk.maxValue;
    const double pixelCount = tesk.pixelCount;

    tesk.normalize();
    ASSERT_EQ(tesk.histogram.keys(), counts.keys());
    // Exact equality requires the same single division per bin; multiplying by a reciprocal could
    // differ in the last bit.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        EXPECT_EQ(tesk.histogram.value(it.key()), it.value() / pixelCount);
    // The interior has 33 * 37 = 1221 pixels, and fractions of 1221 are rounded in binary, so the
    // sum needs a tolerance.
    EXPECT_NEAR(sumOf(tesk.histogram), 1.0, 1e-12);
    // The maximum remains the raw count from construction and is not scaled along with the bins.
    EXPECT_EQ(tesk.maxValue, maxValue);
    EXPECT_EQ(tesk.pixelCount, pixelCount);
}

struct FilterCase
{
    const char* name;
    bool normalizeFirst;
    double fraction;
    // Keys expected to survive, in ascending order, because they are compared with the ordered key
    // list of the map.
    QList<int> kept;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class Filter : public CountedTesk, public ::testing::WithParamInterface<FilterCase>
{
};

// pixelCount is 4: the threshold is 4 * fraction whether or not the values were normalised.
TEST_P(Filter, RemovesBinsBelowPixelCountTimesFraction)
{
    const FilterCase& tc = GetParam();
    if (tc.normalizeFirst)
        counted->normalize();
    const QMap<int, double> before = counted->histogram;
    counted->filter(tc.fraction);
    EXPECT_EQ(counted->histogram.keys(), tc.kept);
    for (int key : tc.kept)
        EXPECT_EQ(counted->histogram.value(key), before.value(key));
    // Both fields keep their values from counting, even when the filter has removed the largest
    // bin or all bins.
    EXPECT_EQ(counted->pixelCount, 4.0);
    EXPECT_EQ(counted->maxValue, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Tesk, Filter,
    ::testing::Values(FilterCase{"ZeroKeepsEverything", false, 0.0, {12, 40}},
                      FilterCase{"NegativeKeepsEverything", false, -1.0, {12, 40}},
                      FilterCase{"ThresholdEqualToABinKeepsIt", false, 0.25, {12, 40}},
                      FilterCase{"ThresholdBetweenBins", false, 0.5, {12}},
                      FilterCase{"ThresholdEqualToTheLargestBin", false, 0.75, {12}},
                      FilterCase{"ThresholdAboveEveryBin", false, 0.76, {}},
                      FilterCase{"NormalisedStillScaledByPixelCount", true, 0.25, {}},
                      FilterCase{"NormalisedSmallFraction", true, 0.0625, {12, 40}},
                      FilterCase{"NormalisedBetweenBins", true, 0.1, {12}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

} // namespace
