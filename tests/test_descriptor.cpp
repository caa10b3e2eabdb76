// The six descriptor kinds and their factories, each run over prepared caches.
#include "AoutCapture.h"
#include "PlainScaleSpace.h"

#include <libTESK/CChannelCache.h>
#include <libTESK/CDescriptor.h>
#include <libTESK/CFilter.h>
#include <libTESK/CFilterCache.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CScaleSpaceCache.h>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <typeinfo>

namespace {

// One row of expectations that drives the parameterized tests. Both orders being 0 marks the
// smoothed intensity itself; a sum above 0 marks a derivative, which needs a second filter. The
// class is held as a pointer because std::type_info cannot be copied.
struct Kind
{
    const char* name;
    DescriptorType type;
    const std::type_info* cls;
    double min;
    double max;
    int xOrder;
    int yOrder;
};

// The L row has to stay first: the derivative suite starts at kinds + 1 to leave it out, so a row
// put before it would bring L into tests that expect a missing derivative filter.
const Kind kinds[] = {
    {"L", DT_L, &typeid(CLDescriptor), 0, 255, 0, 0},
    {"Lx", DT_Lx, &typeid(CLxDescriptor), -128, 128, 1, 0},
    {"Lxx", DT_Lxx, &typeid(CLxxDescriptor), -128, 128, 2, 0},
    {"Ly", DT_Ly, &typeid(CLyDescriptor), -128, 128, 0, 1},
    {"Lyy", DT_Lyy, &typeid(CLyyDescriptor), -128, 128, 0, 2},
    {"Lxy", DT_Lxy, &typeid(CLxyDescriptor), -128, 128, 1, 1},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* os)
{
    *os << kind.name;
}

// The result becomes part of the test name, so names in the table must be unique and made of
// letters, digits or underscores.
std::string kindName(const ::testing::TestParamInfo<Kind>& info)
{
    return info.param.name;
}

// Goes through the factory that takes a name. The caller owns the result, and it is null for a
// name the factory refuses, so only names from the table belong here.
std::unique_ptr<CDescriptor> make(const Kind& kind, double scale, int bins)
{
    return std::unique_ptr<CDescriptor>(CDescriptor::createDescriptor(QString(kind.name), scale, bins));
}

CImage imageOf(const std::vector<unsigned char>& bytes, int width, int height, ImageType type)
{
    return CImage(reinterpret_cast<const char*>(bytes.data()), width, height, type);
}

// The caches of one image, prepared by the descriptor exactly as a system would: filters, then
// the channel, then the sample.
struct Prepared
{
    // Members are initialized in the order of declaration, and samples is built from the other
    // two, so it has to be declared after them.
    CFilterCache filters;
    CChannelCache channels;
    CScaleSpaceCache samples;

    Prepared(CDescriptor& descriptor, const CImage& image) : channels(image), samples(channels, filters)
    {
        descriptor.createRequiredFilters(filters);
        descriptor.createRequiredChannels(channels);
        descriptor.createRequiredScales(samples);
    }
    // With a null output the matrix returned is new and belongs to the caller; with a given one
    // the same pointer comes back, so it must not be wrapped in an owner a second time.
    CMatrix* apply(CDescriptor& descriptor, CMatrix* output)
    {
        return descriptor.apply(channels, samples, filters, output);
    }
};

// Every pixel at least `margin` from each edge.
template <typename Check>
void forInterior(const CMatrix& m, int margin, Check check)
{
    // Rows are stored one after another, hence r * cols + c. A matrix no larger than twice the
    // margin in either direction yields no checks at all and passes, so callers must choose
    // pictures big enough. An ASSERT inside the check leaves only the lambda, and the loop goes
    // on.
    for (int r = margin; r < m.rows - margin; ++r)
        for (int c = margin; c < m.cols - margin; ++c)
            check(m.data[r * m.cols + c], r, c);
}

class DescriptorKind : public ::testing::TestWithParam<Kind>
{
};

TEST_P(DescriptorKind, FactoriesByNameAndByKindAgree)
{
    const Kind& kind = GetParam();
    AoutCapture capture;
    // The second pair, a negative scale with no bins, shows that the factories store both values
    // as given and do not reject them.
    for (const auto& [scale, bins] : {std::pair<double, int>{2.0, 16}, {-3.5, 0}}) {
        std::unique_ptr<CDescriptor> byName(CDescriptor::createDescriptor(QString(kind.name), scale, bins));
        std::unique_ptr<CDescriptor> byKind(CDescriptor::createDescriptor(kind.type, scale, bins));
        for (const CDescriptor* d : {byName.get(), byKind.get()}) {
            ASSERT_NE(d, nullptr);
            // Dereferencing makes typeid report the dynamic class, so a base or sibling class with
            // the right field values would still fail.
            EXPECT_EQ(typeid(*d), *kind.cls);
            EXPECT_EQ(d->type, kind.type);
            EXPECT_EQ(d->min, kind.min);
            EXPECT_EQ(d->max, kind.max);
            EXPECT_EQ(d->scale, scale);
            EXPECT_EQ(d->bins, bins);
        }
    }
    EXPECT_EQ(capture.text(), "");
}

TEST_P(DescriptorKind, RegistersItsGaussianThenItsDerivative)
{
    const Kind& kind = GetParam();
    std::unique_ptr<CDescriptor> d = make(kind, 1.5, 8);
    CFilterCache filters;
    d->createRequiredFilters(filters);
    // Mixed orders still need just one derivative filter: Lxy has 1 + 1 = 2, yet the cache holds
    // two filters, not three.
    const bool derivative = kind.xOrder + kind.yOrder > 0;
    ASSERT_EQ(filters.filters.size(), derivative ? 2 : 1);
    // The index is part of the check, as the Gaussian must come first. The cast gives null when
    // another kind of filter sits there.
    const auto* gaussian = dynamic_cast<const CGaussianFilterInfo*>(filters.filters[0]->info);
    ASSERT_NE(gaussian, nullptr);
    EXPECT_EQ(gaussian->scale, 1.5);
    if (derivative) {
        const auto* orders = dynamic_cast<const CCartesianFilterInfo*>(filters.filters[1]->info);
        ASSERT_NE(orders, nullptr);
        EXPECT_EQ(orders->xOrder, kind.xOrder);
        EXPECT_EQ(orders->yOrder, kind.yOrder);
    }
    // Registering again adds nothing: the keys are shared.
    d->createRequiredFilters(filters);
    EXPECT_EQ(filters.filters.size(), derivative ? 2 : 1);
}

TEST_P(DescriptorKind, OutputMatchesThePlainComputation)
{
    const Kind& kind = GetParam();
    // Unequal sides make swapped rows and columns show up, both in the size checks and in the
    // indexing.
    const int width = 14, height = 11;
    const double scale = 1.5;
    const std::vector<unsigned char> bytes = plainTestPicture(width, height, true, 21);
    const CImage image = imageOf(bytes, width, height, IT_RGB);
    std::unique_ptr<CDescriptor> d = make(kind, scale, 8);
    Prepared prepared(*d, image);
    ASSERT_EQ(prepared.channels.channelTypes, QList<ChannelType>{CT_L});
    ASSERT_EQ(prepared.samples.samples.size(), 1);

    AoutCapture capture;
    std::unique_ptr<CMatrix> fresh(prepared.apply(*d, nullptr));
    ASSERT_NE(fresh, nullptr);
    const PlainGrid expected = plainDescriptor(plainIntensity(bytes, width, height, true),
                                               {kind.xOrder, kind.yOrder, kind.min, kind.max, scale, 8});
    ASSERT_EQ(fresh->rows, height);
    ASSERT_EQ(fresh->cols, width);
    // Margin 0 takes in the border pixels, so the handling of the edges has to agree with the
    // plain computation too.
    forInterior(*fresh, 0, [&](double v, int r, int c) { ASSERT_NEAR(v, expected(r, c), 1e-9) << r << ", " << c; });

    // A caller's matrix, of another size and then of the right one, is refilled and returned.
    CMatrix given(2, 2);
    // Round 0 starts from 2 by 2 and must end at 11 by 14. Round 1 meets a matrix of the right
    // size still holding the previous result, which would show up if new values were added to old
    // ones. Equality is exact because the same computation is repeated.
    for (int round = 0; round < 2; ++round) {
        CMatrix* result = prepared.apply(*d, &given);
        ASSERT_EQ(result, &given);
        ASSERT_EQ(given.rows, height);
        ASSERT_EQ(given.cols, width);
        forInterior(given, 0, [&](double v, int r, int c) { ASSERT_EQ(v, fresh->data[r * width + c]); });
    }
    EXPECT_EQ(capture.text(), "");
}

TEST_P(DescriptorKind, ConstantPictureGivesTheConstantOrZero)
{
    const Kind& kind = GetParam();
    const int side = 30;
    const unsigned char c = 77;
    // The parentheses matter: they make 900 bytes of value 77, where braces would make a list of
    // two bytes.
    const CImage image = imageOf(std::vector<unsigned char>(side * side, c), side, side, IT_GRAY);
    std::unique_ptr<CDescriptor> d = make(kind, 4.0, 8);
    Prepared prepared(*d, image);
    std::unique_ptr<CMatrix> out(prepared.apply(*d, nullptr));
    ASSERT_NE(out, nullptr);
    // Smoothing a constant leaves it at 77, while its derivatives of either order vanish. With
    // side 30 and margin 7, rows and columns 7 to 22 are compared.
    const double expected = kind.xOrder + kind.yOrder == 0 ? c : 0.0;
    // Half-width of the Gaussian at scale 4 is 6; the derivative reaches one further.
    forInterior(*out, 7, [&](double v, int r, int col) { ASSERT_NEAR(v, expected, 1e-9) << r << ", " << col; });
}

TEST_P(DescriptorKind, WithoutSampleReturnsTheOutputAsPassed)
{
    const Kind& kind = GetParam();
    const CImage image = imageOf({10, 20, 30, 40, 50, 60}, 3, 2, IT_GRAY);
    std::unique_ptr<CDescriptor> d = make(kind, 2.0, 8);
    CFilterCache filters;
    d->createRequiredFilters(filters);
    CChannelCache channels(image);
    d->createRequiredChannels(channels);
    CScaleSpaceCache samples(channels, filters);   // no sample requested

    AoutCapture capture;
    EXPECT_EQ(d->apply(channels, samples, filters, nullptr), nullptr);
    CMatrix given(1, 2);
    // Two nonzero values of opposite sign reveal clearing, scaling or clamping at zero.
    given.data[0] = 7.0;
    given.data[1] = -7.0;
    EXPECT_EQ(d->apply(channels, samples, filters, &given), &given);
    EXPECT_EQ(given.rows, 1);
    EXPECT_EQ(given.cols, 2);
    EXPECT_EQ(given.data[0], 7.0);
    EXPECT_EQ(given.data[1], -7.0);
    EXPECT_EQ(capture.text(), "");
}

INSTANTIATE_TEST_SUITE_P(AllKinds, DescriptorKind, ::testing::ValuesIn(kinds), kindName);

// A suite of its own, because L asks for no derivative filter and so cannot fail for want of one.
class DerivativeKind : public ::testing::TestWithParam<Kind>
{
};

TEST_P(DerivativeKind, WithoutDerivativeFilterReturnsTheOutputUnscaled)
{
    const Kind& kind = GetParam();
    const CImage image = imageOf({10, 20, 30, 40, 50, 60}, 3, 2, IT_GRAY);
    std::unique_ptr<CDescriptor> d = make(kind, 2.0, 8);
    CFilterCache filters;
    // The scale must equal that of the descriptor, or the sample lookup below would fail first and
    // the derivative step would never be reached.
    filters.createFilter(CGaussianFilterInfo(2.0));   // the sample can be made, the derivative not
    CChannelCache channels(image);
    d->createRequiredChannels(channels);
    CScaleSpaceCache samples(channels, filters);
    d->createRequiredScales(samples);
    ASSERT_NE(samples.getScaleSpaceSample(CT_L, 2.0), nullptr);

    AoutCapture capture;
    EXPECT_EQ(d->apply(channels, samples, filters, nullptr), nullptr);
    EXPECT_EQ(capture.text(), "ERROR: filter not found\n");
    // Drops the first message so that the second call is compared with exactly one line of its
    // own.
    capture.clear();
    CMatrix given(1, 1);
    // A value of 7 tells whether the scale factor was applied regardless: for Lxy at scale 2 it
    // would turn into 14.
    given.data[0] = 7.0;
    EXPECT_EQ(d->apply(channels, samples, filters, &given), &given);
    EXPECT_EQ(given.rows, 1);
    EXPECT_EQ(given.data[0], 7.0);
    EXPECT_EQ(capture.text(), "ERROR: filter not found\n");
}

INSTANTIATE_TEST_SUITE_P(DerivativeKinds, DerivativeKind, ::testing::ValuesIn(kinds + 1, std::end(kinds)), kindName);

TEST(DescriptorFactory, RefusesOtherNamesAndKindsSilently)
{
    AoutCapture capture;
    // Near misses of valid names: the match is exact in case, blanks and length, and parameters in
    // brackets are not parsed.
    for (const char* name : {"lx", "LX", " Lx", "Lx ", "", "Lx(2,16)", "Lxyz", "l"})
        EXPECT_EQ(CDescriptor::createDescriptor(QString(name), 2.0, 16), nullptr) << "'" << name << "'";
    EXPECT_EQ(CDescriptor::createDescriptor(QString(), 2.0, 16), nullptr);
    for (int kind : {0, 7, -1, 1000})
        EXPECT_EQ(CDescriptor::createDescriptor(static_cast<DescriptorType>(kind), 2.0, 16), nullptr) << kind;
    EXPECT_EQ(capture.text(), "");
}

// Intensity rising by 1 from each column to the next: at scale 4, Lx is the slope times sqrt(4)
// and Ly is 0 wherever no kernel reaches past the edges.
TEST(DerivativeValues, RampGivesItsScaledSlope)
{
    // The largest intensity is 39, which fits a byte, so the ramp never wraps. Margin 7 leaves
    // rows 7 to 12 and columns 7 to 32 to compare.
    const int width = 40, height = 20;
    std::vector<unsigned char> bytes(width * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bytes[y * width + x] = static_cast<unsigned char>(x);
    const CImage image = imageOf(bytes, width, height, IT_GRAY);
    for (const auto& row : {std::pair<DescriptorType, double>{DT_Lx, 2.0}, {DT_Ly, 0.0}}) {
        const DescriptorType kind = row.first;
        const double expected = row.second;
        std::unique_ptr<CDescriptor> d(CDescriptor::createDescriptor(kind, 4.0, 16));
        Prepared prepared(*d, image);
        std::unique_ptr<CMatrix> out(prepared.apply(*d, nullptr));
        ASSERT_NE(out, nullptr);
        forInterior(*out, 7, [&](double v, int r, int c) { ASSERT_NEAR(v, expected, 1e-9) << kind << ": " << r << ", " << c; });
    }
}

// Intensity x * y has the mixed derivative 1 everywhere: Lxy at scale 2 is 1 times 2, not sqrt(2).
TEST(DerivativeValues, MixedDerivativeIsMultipliedByTheScale)
{
    // The largest product is 15 * 15 = 225 and fits a byte; a side of 17 would reach 256 and wrap
    // to 0. Margin 6 leaves the 4 by 4 pixels from 6 to 9.
    const int side = 16;
    std::vector<unsigned char> bytes(side * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            bytes[y * side + x] = static_cast<unsigned char>(x * y);
    const CImage image = imageOf(bytes, side, side, IT_GRAY);
    std::unique_ptr<CDescriptor> d(CDescriptor::createDescriptor(DT_Lxy, 2.0, 16));
    Prepared prepared(*d, image);
    std::unique_ptr<CMatrix> out(prepared.apply(*d, nullptr));
    ASSERT_NE(out, nullptr);
    // Half-width 5 at scale 2, plus one for the derivative.
    forInterior(*out, 6, [&](double v, int r, int c) { ASSERT_NEAR(v, 2.0, 1e-9) << r << ", " << c; });
}

} // namespace
