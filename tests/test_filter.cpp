// Filter keys, and the Gaussian and derivative filters.
#include <libTESK/CFilter.h>
#include <libTESK/CFilterCache.h>

#include "AoutCapture.h"
#include "FilterReference.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Checks that a key describing a filter leads to the right kernels and the right smoothed or
// differentiated matrix, and to no filter when a Gaussian scale or a key is unusable. Tests build
// a filter from a CFilterInfo key or directly, apply it to a CMatrix and compare the elements with
// known values or with plain reference passes run in the same order, so that even the rounding
// agrees. Passing nullptr as the output asks apply for a new matrix, which the test then owns;
// passing a matrix gets that same pointer back.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Order 1 is half the difference of the two neighbours, order 2 is their sum less twice the
// centre. Other orders return an empty vector, which the caller reads as "no pass along this
// axis".
std::vector<double> referenceDerivative(int order)
{
    if (order == 1)
        return {-0.5, 0.0, 0.5};
    if (order == 2)
        return {1.0, -2.0, 1.0};
    return {};
}

// Destroying a derived key through a CFilterInfo pointer is undefined behaviour without a virtual
// destructor, and the key tests below do exactly that.
static_assert(std::has_virtual_destructor_v<CFilterInfo>, "keys are deleted through the base");
// A memberwise copy would leave two filters holding the same raw info pointer, so copying is ruled
// out at compile time.
static_assert(!std::is_copy_constructible_v<CGaussianFilter>, "a filter owns its key");
static_assert(!std::is_copy_assignable_v<CCartesianFilter>, "a filter owns its key");

} // namespace

// ---------------------------------------------------------------------------------------------
// Gaussian kernels

TEST(GaussianFilter, ScaleOneKernelValuesAndSum)
{
    // The key is a temporary that dies at the end of this statement, so the filter must not depend
    // on it afterwards.
    std::unique_ptr<CFilter> filter(CFilter::createFilter(CGaussianFilterInfo(1.0)));
    auto* gauss = dynamic_cast<CGaussianFilter*>(filter.get());
    ASSERT_NE(gauss, nullptr);
    // Scale 1 gives a half width of 3 and so 2 * 3 + 1 = 7 taps. The taps are normalised over the
    // cut-off window: exp(-k*k/2) summed for k from -3 to 3 is about 2.50595, and 1 / 2.50595
    // gives the centre value 0.399050.
    const double expected[7] = {0.004433, 0.054006, 0.242036, 0.399050, 0.242036, 0.054006, 0.004433};
    ASSERT_EQ(gauss->verticalKernel.rows, 7);
    ASSERT_EQ(gauss->verticalKernel.cols, 1);
    ASSERT_EQ(gauss->horizontalKernel.rows, 1);
    ASSERT_EQ(gauss->horizontalKernel.cols, 7);
    for (int i = 0; i < 7; ++i) {
        // The table is rounded to six decimals, so 5e-7, half a unit in the last place, is the
        // tightest fair tolerance.
        EXPECT_NEAR(gauss->verticalKernel.data[i], expected[i], 5e-7) << i;
        EXPECT_EQ(gauss->horizontalKernel.data[i], gauss->verticalKernel.data[i]) << i;
    }
    EXPECT_NEAR(gauss->verticalKernel.getSum(), 1.0, 1e-15);
}

struct KernelSizeCase
{
    const char* name;
    double scale;
    // The table agrees with 3 * sqrt(scale) rounded up, but at least 1. Scale 0.25 gives 1.5 and
    // so 2; scale 2 gives 4.24 and so 5; scale 0 gives 0 and is raised to 1.
    int halfWidth;
};
// googletest finds this by argument-dependent lookup and uses it in failure messages; without it
// the struct would be printed as raw bytes.
void PrintTo(const KernelSizeCase& c, std::ostream* os) { *os << c.name; }

class GaussianKernelSize : public ::testing::TestWithParam<KernelSizeCase>
{
};

TEST_P(GaussianKernelSize, HalfWidthAndShape)
{
    const KernelSizeCase& c = GetParam();
    EXPECT_EQ(CGaussianFilter::gaussHalfWidth(c.scale), c.halfWidth);
    CGaussianFilter filter(c.scale);
    const int taps = 2 * c.halfWidth + 1;
    EXPECT_EQ(filter.verticalKernel.rows, taps);
    EXPECT_EQ(filter.verticalKernel.cols, 1);
    EXPECT_EQ(filter.horizontalKernel.rows, 1);
    EXPECT_EQ(filter.horizontalKernel.cols, taps);
    const std::vector<double> reference = referenceGauss(c.scale);
    // The vectors are compared with exact equality of doubles, so the reference has to compute and
    // normalise its taps in the same order as the filter.
    EXPECT_EQ(elements(filter.verticalKernel), reference);
    EXPECT_EQ(elements(filter.horizontalKernel), reference);
}

// The zero, negative zero and near-zero scales must all end up with three taps, not one. 5e-324 is
// the smallest positive double, so it tests that any positive scale is accepted however small it
// is.
INSTANTIATE_TEST_SUITE_P(
    Scales, GaussianKernelSize,
    ::testing::Values(KernelSizeCase{"quarter", 0.25, 2}, KernelSizeCase{"one", 1.0, 3},
                      KernelSizeCase{"two", 2.0, 5}, KernelSizeCase{"four", 4.0, 6},
                      KernelSizeCase{"sixteen", 16.0, 12}, KernelSizeCase{"zero", 0.0, 1},
                      KernelSizeCase{"negativeZero", -0.0, 1},
                      KernelSizeCase{"tiny", 1e-300, 1},
                      KernelSizeCase{"smallestDenormal", 5e-324, 1}),
    [](const ::testing::TestParamInfo<KernelSizeCase>& info) { return std::string(info.param.name); });

TEST(GaussianFilter, HalfWidthLimitIsTwoToTheTwentyThird)
{
    // Checked on the rule alone: a kernel at the limit would take 134 MB.
    const double justInside = std::pow((8388608.0 - 0.5) / 3.0, 2.0);
    // Inverts the half width rule: 3 * sqrt(justInside) is 8388607.5 and rounds up to 8388608, the
    // last width allowed, while 3 * sqrt(justOutside) is 8388608.5 and rounds up to 8388609, one
    // too many.
    const double justOutside = std::pow((8388608.0 + 0.5) / 3.0, 2.0);
    EXPECT_EQ(CGaussianFilter::gaussHalfWidth(justInside), 8388608);
    EXPECT_EQ(CGaussianFilter::gaussHalfWidth(justOutside), -1);
    EXPECT_EQ(CFilter::createFilter(CGaussianFilterInfo(justOutside)), nullptr);
}

TEST(GaussianFilter, ScaleZeroPassesFiniteValuesThrough)
{
    std::unique_ptr<CFilter> filter(CFilter::createFilter(CGaussianFilterInfo(0.0)));
    ASSERT_NE(filter, nullptr);
    auto input = randomMatrix(6, 9, 7);
    // The three taps must act as 0, 1, 0. Multiplying DBL_MAX by 0 or 1 and adding zeros neither
    // overflows nor rounds, so even the extremes come back exactly. An infinity would not, because
    // 0 times infinity is NaN.
    input->data[4] = DBL_MAX;
    input->data[5] = -DBL_MAX;
    input->data[6] = DBL_MIN;
    std::unique_ptr<CMatrix> out(filter->apply(*input, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(elements(*out), elements(*input));
}

TEST(GaussianFilter, OnesStayOneInsideAndDarkenNearTheBorder)
{
    const int n = 11;
    CMatrix ones(n, n);
    for (int i = 0; i < n * n; ++i)
        ones.data[i] = 1.0;
    std::unique_ptr<CFilter> filter(CFilter::createFilter(CGaussianFilterInfo(1.0)));
    ASSERT_NE(filter, nullptr);
    std::unique_ptr<CMatrix> out(filter->apply(ones, nullptr));
    ASSERT_NE(out, nullptr);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const double v = out->data[r * n + c];
            // The distance to the nearest edge decides whether the 7-tap window fits. With n = 11
            // that holds for rows and columns 3 to 7. Elements outside the matrix count as 0, so
            // at distance 2 one outer tap of 0.0044 is lost, which already exceeds the 1e-3 margin
            // below.
            const int borderDistance = std::min(std::min(r, c), std::min(n - 1 - r, n - 1 - c));
            if (borderDistance >= 3)
                EXPECT_NEAR(v, 1.0, 1e-14) << r << "," << c;
            else
                EXPECT_LT(v, 1.0 - 1e-3) << r << "," << c;
        }
    }
    // The corner loses weight along both axes, the edge midpoint along one.
    EXPECT_LT(out->data[0], out->data[n / 2]);
}

// Smoothing against the reference: column pass, then row pass, every element bit for bit.
struct SmoothCase
{
    const char* name;
    double scale;
    int rows;
    int cols;
};
void PrintTo(const SmoothCase& c, std::ostream* os) { *os << c.name; }

class GaussianSmoothing : public ::testing::TestWithParam<SmoothCase>
{
};

TEST_P(GaussianSmoothing, MatchesTwoPassReference)
{
    const SmoothCase& c = GetParam();
    // The seed is derived from the shape, so data differs between shapes but repeats from run to
    // run: 16 by 16 uses 1000 + 16 * 31 + 16 = 1512.
    auto input = randomMatrix(c.rows, c.cols, 1000u + static_cast<unsigned>(c.rows * 31 + c.cols));
    const std::vector<double> k = referenceGauss(c.scale);
    // The inner call runs first and is the pass down the columns; the outer one runs along the
    // rows. Swapping them would change the rounding and break the exact comparison.
    const std::vector<double> expected = correlate1d(
        correlate1d(elements(*input), c.rows, c.cols, k, true), c.rows, c.cols, k, false);

    std::unique_ptr<CFilter> filter(CFilter::createFilter(CGaussianFilterInfo(c.scale)));
    ASSERT_NE(filter, nullptr);
    std::unique_ptr<CMatrix> fresh(filter->apply(*input, nullptr));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->rows, c.rows);
    EXPECT_EQ(fresh->cols, c.cols);
    EXPECT_EQ(elements(*fresh), expected);

    // Into the input itself.
    filter->apply(*input, input.get());
    // The input has been overwritten by now, which is why the expected values and the fresh result
    // were computed first. A pass that read elements it had already replaced would fail here.
    EXPECT_EQ(elements(*input), expected);
}

// Scale 16 has a half width of 12, so its 25 taps reach past both ends of a 7 by 10 matrix. In a
// single row or column one of the two passes sees no neighbours and merely multiplies by the
// centre tap.
INSTANTIATE_TEST_SUITE_P(
    Shapes, GaussianSmoothing,
    ::testing::Values(SmoothCase{"square", 1.0, 16, 16}, SmoothCase{"wide", 2.0, 9, 40},
                      SmoothCase{"tall", 0.25, 33, 5}, SmoothCase{"oddScale", 0.7, 12, 13},
                      SmoothCase{"kernelWiderThanInput", 16.0, 7, 10},
                      SmoothCase{"singleRow", 4.0, 1, 30}, SmoothCase{"singleColumn", 4.0, 30, 1},
                      SmoothCase{"singleElement", 2.0, 1, 1}, SmoothCase{"identity", 0.0, 5, 8}),
    [](const ::testing::TestParamInfo<SmoothCase>& info) { return std::string(info.param.name); });

TEST(GaussianFilter, InputWithoutStorageLeavesOutputAlone)
{
    CGaussianFilter filter(1.0);
    CMatrix empty;
    EXPECT_EQ(filter.apply(empty, nullptr), nullptr);
    auto out = makeMatrix(1, 3, {1.0, 5.0, 9.0});
    // Keeping the old data pointer shows that the output was not reallocated, which equal values
    // alone would not prove.
    double* block = out->data;
    EXPECT_EQ(filter.apply(empty, out.get()), out.get());
    EXPECT_EQ(out->data, block);
    EXPECT_EQ(elements(*out), (std::vector<double>{1.0, 5.0, 9.0}));
}

// ---------------------------------------------------------------------------------------------
// Scales that build no filter

struct BadScaleCase
{
    const char* name;
    double scale;
};
void PrintTo(const BadScaleCase& c, std::ostream* os) { *os << c.name; }

class GaussianBadScale : public ::testing::TestWithParam<BadScaleCase>
{
};

TEST_P(GaussianBadScale, BuildsNothingAndLeavesKernelsAlone)
{
    const double scale = GetParam().scale;
    // Starts before the calls under test, so that the check at the end covers all of them:
    // refusing a scale must not print a message.
    AoutCapture capture;
    EXPECT_EQ(CGaussianFilter::gaussHalfWidth(scale), -1);
    EXPECT_EQ(CFilter::createFilter(CGaussianFilterInfo(scale)), nullptr);

    CFilterCache cache;
    EXPECT_FALSE(cache.createFilter(CGaussianFilterInfo(scale)));
    EXPECT_TRUE(cache.filters.isEmpty());

    CGaussianFilter filter(1.0);
    const std::vector<double> before = elements(filter.verticalKernel);
    // Rebuilding with an unusable scale must keep the earlier kernels, so both still have the 7
    // taps of scale 1.
    filter.createGaussVerticalKernel(scale);
    filter.createGaussHorizontalKernel(scale);
    EXPECT_EQ(filter.verticalKernel.rows, 7);
    EXPECT_EQ(filter.horizontalKernel.cols, 7);
    EXPECT_EQ(elements(filter.verticalKernel), before);
    EXPECT_EQ(elements(filter.horizontalKernel), before);

    // Built directly, the filter has no kernels and hands the output back untouched.
    CGaussianFilter bare(scale);
    EXPECT_EQ(bare.verticalKernel.data, nullptr);
    EXPECT_EQ(bare.horizontalKernel.data, nullptr);
    CMatrix input(2, 2);
    EXPECT_EQ(bare.apply(input, nullptr), nullptr);

    EXPECT_EQ(capture.text(), "");
}

// Negative numbers are refused right down to the one nearest zero, although -0.0 is accepted as
// zero. 7.9e12 is positive and finite but gives a half width of about 8432082, above the limit of
// 8388608.
INSTANTIATE_TEST_SUITE_P(
    Scales, GaussianBadScale,
    ::testing::Values(BadScaleCase{"minusOne", -1.0}, BadScaleCase{"tinyNegative", -5e-324},
                      BadScaleCase{"notANumber", kNaN}, BadScaleCase{"infinity", kInf},
                      BadScaleCase{"minusInfinity", -kInf}, BadScaleCase{"beyondHalfWidthLimit", 7.9e12},
                      BadScaleCase{"largest", DBL_MAX}),
    [](const ::testing::TestParamInfo<BadScaleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Derivative filters

struct DerivativeCase
{
    const char* name;
    int xOrder;
    int yOrder;
    int rows;
    int cols;
    // Elements are listed row by row, as in CMatrix::data.
    std::vector<double> input;
    std::vector<double> expected;
};
void PrintTo(const DerivativeCase& c, std::ostream* os) { *os << c.name; }

class CartesianKnownValues : public ::testing::TestWithParam<DerivativeCase>
{
};

TEST_P(CartesianKnownValues, Apply)
{
    const DerivativeCase& c = GetParam();
    std::unique_ptr<CFilter> filter(CFilter::createFilter(CCartesianFilterInfo(c.xOrder, c.yOrder)));
    ASSERT_NE(filter, nullptr);
    auto input = makeMatrix(c.rows, c.cols, c.input);
    std::unique_ptr<CMatrix> out(filter->apply(*input, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->rows, c.rows);
    EXPECT_EQ(out->cols, c.cols);
    EXPECT_EQ(elements(*out), c.expected);
}

// Neighbours outside the matrix count as 0. For 1 2 3 4 5 the first x derivative is (2 - 0) / 2 =
// 1 and the last is (0 - 4) / 2 = -2; for the squares the last second derivative is 16 - 2 * 25 +
// 0 = -34. In the plane's top left corner the x pass gives 0.5 and, one row below, 5.5; the y pass
// then gives (5.5 - 0) / 2 = 2.75.
INSTANTIATE_TEST_SUITE_P(
    Orders, CartesianKnownValues,
    ::testing::Values(
        DerivativeCase{"xOnRow", 1, 0, 1, 5, {1, 2, 3, 4, 5}, {1, 1, 1, 1, -2}},
        DerivativeCase{"yOnColumn", 0, 1, 5, 1, {1, 2, 3, 4, 5}, {1, 1, 1, 1, -2}},
        DerivativeCase{"xOnColumnSeesNoNeighbours", 1, 0, 5, 1, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}},
        DerivativeCase{"xxOnSquares", 2, 0, 1, 5, {1, 4, 9, 16, 25}, {2, 2, 2, 2, -34}},
        DerivativeCase{"yyOnSquares", 0, 2, 5, 1, {1, 4, 9, 16, 25}, {2, 2, 2, 2, -34}},
        // x + 10y: the mixed derivative of a plane is 0 where the whole window is inside.
        DerivativeCase{"xyOnPlane", 1, 1, 3, 3, {0, 1, 2, 10, 11, 12, 20, 21, 22},
                       {2.75, 0.5, -2.75, 5, 0, -5, -2.75, -0.5, 2.75}}),
    [](const ::testing::TestParamInfo<DerivativeCase>& info) { return std::string(info.param.name); });

// Every pair of orders against the reference: x pass along rows, then y pass down columns.
struct OrdersCase
{
    const char* name;
    int xOrder;
    int yOrder;
};
void PrintTo(const OrdersCase& c, std::ostream* os) { *os << c.name; }

std::string ordersName(const ::testing::TestParamInfo<OrdersCase>& info)
{
    return info.param.name;
}

class CartesianAgainstReference : public ::testing::TestWithParam<OrdersCase>
{
};

TEST_P(CartesianAgainstReference, BitForBit)
{
    const int xOrder = GetParam().xOrder, yOrder = GetParam().yOrder;
    const int rows = 7, cols = 11;
    // A negative sum wraps in the cast and the addition wraps back, so orders -3 and 2 give 77 - 7
    // = 70, a well-defined seed.
    auto input = randomMatrix(rows, cols, 77u + static_cast<unsigned>(xOrder * 3 + yOrder));
    // Starts as the input and passes through one correlation for each supported order. With orders
    // 1 and 7 the y pass is skipped and the x derivative alone remains.
    std::vector<double> expected = elements(*input);
    if (!referenceDerivative(xOrder).empty())
        expected = correlate1d(expected, rows, cols, referenceDerivative(xOrder), false);
    if (!referenceDerivative(yOrder).empty())
        expected = correlate1d(expected, rows, cols, referenceDerivative(yOrder), true);

    std::unique_ptr<CFilter> filter(CFilter::createFilter(CCartesianFilterInfo(xOrder, yOrder)));
    ASSERT_NE(filter, nullptr);
    std::unique_ptr<CMatrix> out(filter->apply(*input, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(elements(*out), expected);

    // A reused output of another size is resized and refilled.
    CMatrix reused(2, 2);
    // The matrix starts as 2 by 2 and must come back as 7 by 11, with the same CMatrix object
    // returned.
    EXPECT_EQ(filter->apply(*input, &reused), &reused);
    EXPECT_EQ(reused.rows, rows);
    EXPECT_EQ(reused.cols, cols);
    EXPECT_EQ(elements(reused), expected);
}

// The last two cases pair a supported order with an unsupported one: the unsupported axis is
// ignored and does not make the whole filter useless.
INSTANTIATE_TEST_SUITE_P(
    Orders, CartesianAgainstReference,
    ::testing::Values(OrdersCase{"x", 1, 0}, OrdersCase{"y", 0, 1}, OrdersCase{"xx", 2, 0},
                      OrdersCase{"yy", 0, 2}, OrdersCase{"xy", 1, 1}, OrdersCase{"xxy", 2, 1},
                      OrdersCase{"xyy", 1, 2}, OrdersCase{"xxyy", 2, 2},
                      OrdersCase{"xWithUnknownY", 1, 7}, OrdersCase{"yyWithUnknownX", -3, 2}),
    ordersName);

class CartesianWithoutKernels : public ::testing::TestWithParam<OrdersCase>
{
};

TEST_P(CartesianWithoutKernels, ReturnsOutputUnchanged)
{
    AoutCapture capture;
    std::unique_ptr<CFilter> filter(
        CFilter::createFilter(CCartesianFilterInfo(GetParam().xOrder, GetParam().yOrder)));
    // With neither order supported the factory still returns a filter, unlike for an unusable
    // Gaussian scale. It has no kernels, and apply then hands back whatever output it was given,
    // nullptr included.
    auto* cartesian = dynamic_cast<CCartesianFilter*>(filter.get());
    ASSERT_NE(cartesian, nullptr);
    EXPECT_EQ(cartesian->xKernel.data, nullptr);
    EXPECT_EQ(cartesian->yKernel.data, nullptr);

    auto input = randomMatrix(4, 4, 3);
    EXPECT_EQ(filter->apply(*input, nullptr), nullptr);
    auto out = makeMatrix(1, 2, {7.0, -7.0});
    double* block = out->data;
    EXPECT_EQ(filter->apply(*input, out.get()), out.get());
    EXPECT_EQ(out->data, block);
    EXPECT_EQ(out->rows, 1);
    EXPECT_EQ(out->cols, 2);
    EXPECT_EQ(elements(*out), (std::vector<double>{7.0, -7.0}));
    EXPECT_EQ(capture.text(), "");
}

// The extreme orders would expose code that computes with an order, or indexes by it, before
// checking it.
INSTANTIATE_TEST_SUITE_P(
    Orders, CartesianWithoutKernels,
    ::testing::Values(OrdersCase{"zeroZero", 0, 0}, OrdersCase{"threeZero", 3, 0},
                      OrdersCase{"minusOneFive", -1, 5},
                      OrdersCase{"extremes", INT32_MIN, INT32_MAX}),
    ordersName);

TEST(CartesianFilter, KernelBuildersIgnoreOtherOrders)
{
    CCartesianFilter filter(1, 2);
    // Orders 0 and 3 have no kernel, so these calls must leave the kernels for orders 1 and 2 from
    // the constructor in place.
    filter.createXKernel(0);
    filter.createYKernel(3);
    // The x kernel is a single row and the y kernel a single column, which fits the axis each one
    // runs along.
    EXPECT_EQ(filter.xKernel.rows, 1);
    EXPECT_EQ(filter.yKernel.cols, 1);
    EXPECT_EQ(elements(filter.xKernel), referenceDerivative(1));
    EXPECT_EQ(elements(filter.yKernel), referenceDerivative(2));

    // A supported order replaces the kernel.
    filter.createXKernel(2);
    filter.createYKernel(1);
    EXPECT_EQ(elements(filter.xKernel), referenceDerivative(2));
    EXPECT_EQ(elements(filter.yKernel), referenceDerivative(1));
}

// ---------------------------------------------------------------------------------------------
// Keys

TEST(FilterKey, FilterKeepsItsOwnCopyOfTheKey)
{
    int keyDeaths = 0;
    CFilter* filter = nullptr;
    {
        // The key lives in this inner scope and is gone before the filter's info is read below; a
        // filter that kept a pointer to it would be left dangling.
        CountingKey key(2.5, &keyDeaths);
        filter = CFilter::createFilter(key);
        ASSERT_NE(filter, nullptr);
        EXPECT_NE(filter->info, &key);
    }
    EXPECT_EQ(keyDeaths, 1);
    auto* copy = dynamic_cast<CGaussianFilterInfo*>(filter->info);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type, FT_GAUSSIAN);
    EXPECT_EQ(copy->scale, 2.5);
    // The filter's own copy is not counted when it dies: the count is 1 here and reaches 2 below
    // solely through the key deleted there.
    delete filter;

    std::unique_ptr<CFilter> derivative(CFilter::createFilter(CCartesianFilterInfo(2, 1)));
    ASSERT_NE(derivative, nullptr);
    auto* orders = dynamic_cast<CCartesianFilterInfo*>(derivative->info);
    ASSERT_NE(orders, nullptr);
    EXPECT_EQ(orders->type, FT_CARTESIAN);
    EXPECT_EQ(orders->xOrder, 2);
    EXPECT_EQ(orders->yOrder, 1);

    // The whole key goes when deleted through the base.
    CFilterInfo* base = new CountingKey(1.0, &keyDeaths);
    delete base;
    EXPECT_EQ(keyDeaths, 2);
}

// Test parameters must be copyable, which a unique_ptr is not, so the tables hold this plain
// description and each call of make builds a new key from it.
struct KeyRecipe
{
    int kind;   // 1 Gaussian, 2 derivative, 0 bare key of type `x`
    double scale;
    int x;
    int y;

    std::unique_ptr<CFilterInfo> make() const
    {
        if (kind == 1)
            return std::make_unique<CGaussianFilterInfo>(scale);
        if (kind == 2)
            return std::make_unique<CCartesianFilterInfo>(x, y);
        // The cast lets a bare key carry any type number. Such a key is a plain CFilterInfo with
        // no scale or orders behind it.
        return std::make_unique<CFilterInfo>(static_cast<FilterType>(x));
    }
};

KeyRecipe gaussKey(double scale) { return KeyRecipe{1, scale, 0, 0}; }
KeyRecipe orderKey(int x, int y) { return KeyRecipe{2, 0.0, x, y}; }
KeyRecipe bareKey(int type) { return KeyRecipe{0, 0.0, type, 0}; }

struct EqualityCase
{
    const char* name;
    // The left operand of the comparison, whose class decides how much is compared. A bare key on
    // the left looks at the type alone and equals any key of that type, while a bare key on the
    // right does not equal a Gaussian or derivative key.
    KeyRecipe held;
    KeyRecipe asked;
    bool equal;
};
void PrintTo(const EqualityCase& c, std::ostream* os) { *os << c.name; }

class FilterKeyEquality : public ::testing::TestWithParam<EqualityCase>
{
};

TEST_P(FilterKeyEquality, HeldKeyDecides)
{
    const EqualityCase& c = GetParam();
    // Both temporary keys live until the end of the full expression, so the comparison reads live
    // objects.
    EXPECT_EQ(*c.held.make() == *c.asked.make(), c.equal);
}

// Scales are compared exactly: nextafter moves 2.0 up by a single representable step, and that
// already makes another key. Ordinary double rules hold too, so 0.0 equals -0.0 and a NaN key does
// not even equal a second NaN key.
INSTANTIATE_TEST_SUITE_P(
    Keys, FilterKeyEquality,
    ::testing::Values(
        EqualityCase{"sameScale", gaussKey(2.0), gaussKey(2.0), true},
        EqualityCase{"nearScale", gaussKey(2.0), gaussKey(2.0000001), false},
        EqualityCase{"nextDouble", gaussKey(2.0), gaussKey(std::nextafter(2.0, 3.0)), false},
        EqualityCase{"zeroAndNegativeZero", gaussKey(0.0), gaussKey(-0.0), true},
        EqualityCase{"notANumber", gaussKey(kNaN), gaussKey(kNaN), false},
        EqualityCase{"gaussAskedForOrders", gaussKey(2.0), orderKey(1, 0), false},
        EqualityCase{"ordersAskedForGauss", orderKey(1, 0), gaussKey(2.0), false},
        EqualityCase{"sameOrders", orderKey(1, 0), orderKey(1, 0), true},
        EqualityCase{"swappedOrders", orderKey(1, 0), orderKey(0, 1), false},
        EqualityCase{"otherYOrder", orderKey(1, 1), orderKey(1, 2), false},
        // A key of the right type but the wrong class: compared by class, never misread.
        EqualityCase{"gaussAskedWithBareGaussType", gaussKey(2.0), bareKey(FT_GAUSSIAN), false},
        EqualityCase{"ordersAskedWithBareCartesianType", orderKey(0, 0), bareKey(FT_CARTESIAN), false},
        // A bare key compares kinds only.
        EqualityCase{"bareHeldSameKind", bareKey(FT_GAUSSIAN), gaussKey(5.0), true},
        EqualityCase{"bareHeldOtherKind", bareKey(FT_GAUSSIAN), orderKey(1, 0), false}),
    [](const ::testing::TestParamInfo<EqualityCase>& info) { return std::string(info.param.name); });

// Keys that name no filter: unknown types, and keys whose class does not match their type.
struct UnknownKeyCase
{
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. It keeps the case
    // copyable and gives each test a key of its own.
    std::unique_ptr<CFilterInfo> (*make)();
};
void PrintTo(const UnknownKeyCase& c, std::ostream* os) { *os << c.name; }

class FilterUnknownKey : public ::testing::TestWithParam<UnknownKeyCase>
{
};

TEST_P(FilterUnknownKey, BuildsNothingSilently)
{
    AoutCapture capture;
    std::unique_ptr<CFilterInfo> key = GetParam().make();
    EXPECT_EQ(CFilter::createFilter(*key), nullptr);

    CFilterCache cache;
    // The cache already holds a good filter, so the refused key has something it could disturb.
    // Size and pointer are compared afterwards to show that the entry was neither dropped nor
    // rebuilt.
    ASSERT_TRUE(cache.createFilter(CGaussianFilterInfo(1.0)));
    CFilter* held = cache.filters.at(0);
    EXPECT_FALSE(cache.createFilter(*key));
    ASSERT_EQ(cache.filters.size(), 1);
    EXPECT_EQ(cache.filters.at(0), held);
    EXPECT_EQ(capture.text(), "");
}

// The first three keys carry types that name no filter. The two bare keys carry a real type but
// lack the scale or the orders, so casting by type alone would read past the object.
INSTANTIATE_TEST_SUITE_P(
    Keys, FilterUnknownKey,
    ::testing::Values(
        UnknownKeyCase{"typeZero", [] { return std::make_unique<CFilterInfo>(static_cast<FilterType>(0)); }},
        UnknownKeyCase{"typeThree", [] { return std::make_unique<CFilterInfo>(static_cast<FilterType>(3)); }},
        UnknownKeyCase{"typeNegative", [] { return std::make_unique<CFilterInfo>(static_cast<FilterType>(-1)); }},
        UnknownKeyCase{"bareGaussType", [] { return std::make_unique<CFilterInfo>(FT_GAUSSIAN); }},
        UnknownKeyCase{"bareCartesianType", [] { return std::make_unique<CFilterInfo>(FT_CARTESIAN); }},
        UnknownKeyCase{"gaussRelabelled",
                       [] {
                           // Declared as a pointer to the base so that the lambda's deduced return
                           // type matches the table's function pointer.
                           std::unique_ptr<CFilterInfo> key = std::make_unique<CGaussianFilterInfo>(1.0);
                           // The object stays a Gaussian key while its type claims derivative
                           // orders. The class has to be checked as well, or the scale would be
                           // read as orders.
                           key->type = FT_CARTESIAN;
                           return key;
                       }},
        UnknownKeyCase{"ordersRelabelledAsOtherKind",
                       [] {
                           std::unique_ptr<CFilterInfo> key = std::make_unique<CCartesianFilterInfo>(1, 0);
                           key->type = static_cast<FilterType>(7);
                           return key;
                       }}),
    [](const ::testing::TestParamInfo<UnknownKeyCase>& info) { return std::string(info.param.name); });
