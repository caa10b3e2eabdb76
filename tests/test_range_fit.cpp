// Fitted ranges against quantiles of every interior value sorted in full, the sampled fit, the
// growth of the values' storage, and the refusals.
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CRangeFit.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>

#include "AoutCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// The allocations made while `counting` is set, seen through the replaced global operator new,
// which the library's containers reach as well.
struct AllocationCount
{
    bool counting = false;
    long calls = 0;
    std::size_t largest = 0;
    std::size_t atLeast = 0;   // and the calls for this many bytes or more
    long large = 0;
};
AllocationCount allocations;

} // namespace

// Every form of new and delete is replaced, so that what one allocates the other releases
// (a sanitizer's own operators would otherwise meet these).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (allocations.counting) {
        ++allocations.calls;
        allocations.largest = std::max(allocations.largest, size);
        if (allocations.atLeast && size >= allocations.atLeast)
            ++allocations.large;
    }
    return std::malloc(size ? size : 1);
}

void* operator new(std::size_t size)
{
    if (void* block = operator new(size, std::nothrow))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return operator new(size, std::nothrow);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

namespace {

CImage smoothPicture(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<char> bytes(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bytes[size_t(y) * width + x] =
                char(std::lround(127.5 + 60.0 * std::sin(x * 0.4 + y * 0.1 + seed) + double(random() % 60) - 30.0));
    return CImage(bytes.data(), width, height, IT_GRAY);
}

// Quantile p of all values, sorted in full: linear between the two neighbours of (n - 1) p.
double sortedQuantile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const double h = double(values.size() - 1) * p;
    const size_t i = size_t(h);
    return i + 1 < values.size() ? values[i] + (h - double(i)) * (values[i + 1] - values[i]) : values[i];
}

// Every term's interior values over all the pictures.
std::vector<std::vector<double>> interiorValues(const CSpecification& spec, const std::vector<CImage>& pictures,
                                                int border)
{
    const std::unique_ptr<CSystem> system(spec.createSystem());
    std::vector<std::vector<double>> values(size_t(spec.terms().size()));
    for (const CImage& picture : pictures) {
        const QList<CMatrix*> outputs = system->computeDescriptorOutputs(picture);
        for (size_t t = 0; t < values.size(); ++t)
            for (int r = border; r < outputs[0]->rows - border; ++r)
                for (int c = border; c < outputs[0]->cols - border; ++c)
                    values[t].push_back(outputs[qsizetype(t)]->data[r * outputs[0]->cols + c]);
        qDeleteAll(outputs);
    }
    return values;
}

struct FitCase
{
    const char* name;
    const char* spec;
    int border;
    double quantile;
    int pictures;
};

class ExactFit : public ::testing::TestWithParam<FitCase>
{
};

TEST_P(ExactFit, RangesAreTheQuantilesOfAllInteriorValues)
{
    const FitCase& c = GetParam();
    const CSpecification spec = CSpecification::parse(c.spec);
    std::vector<CImage> pictures;
    for (int i = 0; i < c.pictures; ++i)
        pictures.push_back(smoothPicture(30 + 3 * i, 25 + i, unsigned(i)));
    AoutCapture capture;
    CRangeFit fit(spec, c.border, c.quantile);
    for (const CImage& picture : pictures)
        ASSERT_TRUE(fit.addImage(picture));
    const CSpecification fitted = fit.fitted();
    EXPECT_EQ(capture.str(), "");
    EXPECT_FALSE(fit.isSampled());
    ASSERT_TRUE(fitted.isValid()) << fitted.error().toStdString();

    const auto values = interiorValues(spec, pictures, c.border);
    EXPECT_EQ(fit.pixelCount(), qint64(values[0].size()));
    for (qsizetype t = 0; t < spec.terms().size(); ++t) {
        const CSpecificationTerm& term = fitted.terms()[t];
        EXPECT_TRUE(term.hasRange);
        EXPECT_EQ(term.min, sortedQuantile(values[size_t(t)], c.quantile)) << "term " << t;
        EXPECT_EQ(term.max, sortedQuantile(values[size_t(t)], 1.0 - c.quantile)) << "term " << t;
        EXPECT_EQ((term.type), spec.terms()[t].type);
        EXPECT_EQ(term.bins, spec.terms()[t].bins);
    }
    // What a system built from the fit quantises with, and what its text reads back to.
    const std::unique_ptr<CSystem> system(fitted.createSystem());
    EXPECT_EQ(system->descriptorList.descriptors[0]->min, fitted.terms()[0].min);
    EXPECT_EQ(CSpecification::parse(fitted.canonicalText()).terms()[0].max, fitted.terms()[0].max);
}

INSTANTIATE_TEST_SUITE_P(
    Quantiles, ExactFit,
    ::testing::Values(FitCase{"DefaultLevel", "Lxx(2,6)+Lyy(2,6)+Lxy(2,6)", 6, CRangeFit::defaultQuantile, 3},
                      FitCase{"MinimumAndMaximum", "L(1,8)+Lx(1,8)", 3, 0.0, 2},
                      FitCase{"WideLevelOnePicture", "Ly(4,5)", 7, 0.25, 1},
                      FitCase{"GivenRangesAreReplaced", "Lx(2,16,-1,1)", 6, 0.01, 2}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST(SampledFit, BeyondTheExactLimitASeededSampleGivesNearbyRanges)
{
    const CSpecification spec = CSpecification::parse("Lx(2,8)+Ly(2,8)");
    std::vector<CImage> pictures;
    for (int i = 0; i < 4; ++i)
        pictures.push_back(smoothPicture(60, 60, unsigned(10 + i)));
    const auto fitWith = [&](std::uint64_t seed, qint64 exact, qint64 sample) {
        CRangeFit fit(spec, 6, 0.05, seed, exact, sample);
        for (const CImage& picture : pictures)
            fit.addImage(picture);
        EXPECT_EQ(fit.isSampled(), exact < 4 * 48 * 48);
        return fit.ranges();
    };
    const auto exact = fitWith(1, CRangeFit::exactLimit, CRangeFit::sampleSize);
    // The limit passed inside the second picture, and only after the last one.
    for (qint64 limit : {qint64(3000), qint64(4 * 48 * 48 - 1)}) {
        const auto sampled = fitWith(7, limit, 2000);
        EXPECT_EQ(fitWith(7, limit, 2000), sampled) << "the same seed draws the same sample";
        EXPECT_NE(fitWith(8, limit, 2000), sampled);
        for (int t = 0; t < 2; ++t) {
            const double width = exact[t].second - exact[t].first;
            EXPECT_NEAR(sampled[t].first, exact[t].first, 0.1 * width);
            EXPECT_NEAR(sampled[t].second, exact[t].second, 0.1 * width);
        }
    }
}

// Thousands of pictures must not each grow the values by their own pixels, which copies all the
// values so far every time: the storage grows geometrically, a few dozen allocations in all, none
// beyond the exact limit plus one picture.
TEST(FitStorage, GrowsGeometricallyAndStaysWithinTheExactLimit)
{
    const CSpecification spec = CSpecification::parse("Lx(1,8)+Ly(1,8)");
    const std::unique_ptr<CSystem> system(spec.createSystem());
    const QList<CMatrix*> outputs = system->computeDescriptorOutputs(smoothPicture(30, 30, 3));
    const qint64 interior = 28 * 28;   // border 1
    struct Case
    {
        const char* name;
        qint64 exact, sample;
        int pictures;
        bool sampled;
    };
    for (const Case& c : {Case{"exact", CRangeFit::exactLimit, CRangeFit::sampleSize, 4000, false},
                          Case{"past the limit", 1000000, 5000, 4000, true}}) {
        CRangeFit fit(spec, 1, 0.01, 1, c.exact, c.sample);
        allocations = AllocationCount{true};
        bool added = true;
        for (int i = 0; i < c.pictures; ++i)
            added = fit.addOutputs(outputs) && added;
        allocations.counting = false;
        EXPECT_TRUE(added) << c.name;
        EXPECT_EQ(fit.pixelCount(), c.pictures * interior) << c.name;
        EXPECT_EQ(fit.isSampled(), c.sampled) << c.name;
        // Doubling from one picture up to the limit: 13 growths per term, and one more past it.
        EXPECT_LE(allocations.calls, 2 * 16) << c.name;
        EXPECT_LE(qint64(allocations.largest), (c.exact + interior) * qint64(sizeof(double))) << c.name;
        if (!c.sampled) {
            std::vector<double> all;
            for (int i = 0; i < c.pictures; ++i)
                for (qint64 r = 1; r < 29; ++r)
                    for (qint64 col = 1; col < 29; ++col)
                        all.push_back(outputs[1]->data[r * 30 + col]);
            const auto ranges = fit.ranges();
            ASSERT_EQ(ranges.size(), 2);
            EXPECT_EQ(ranges[1], qMakePair(sortedQuantile(all, 0.01), sortedQuantile(all, 0.99)));
        }
    }
    qDeleteAll(outputs);
}

// The same through addImage, whose bands hand over the values of each picture in pieces: the
// storage still grows geometrically, not by one picture's values per picture. Band buffers are
// smaller than a picture's values, so the allocations of one picture's values or more are the
// storage's own.
TEST(FitStorage, GrowsGeometricallyThroughPictures)
{
    const CSpecification spec = CSpecification::parse("Lx(1,8)+Ly(1,8)");
    const CImage picture = smoothPicture(30, 30, 3);
    const qint64 interior = 28 * 28;   // border 1
    CRangeFit fit(spec, 1, 0.01, 1);
    allocations = AllocationCount{true, 0, 0, std::size_t(interior) * sizeof(double)};
    bool added = true;
    for (int i = 0; i < 4000; ++i)
        added = fit.addImage(picture) && added;
    allocations.counting = false;
    EXPECT_TRUE(added);
    EXPECT_EQ(fit.pixelCount(), 4000 * interior);
    EXPECT_LE(allocations.large, 2 * 16);
}

TEST(ExactFit, AConstantTermIsWidenedAroundItsValue)
{
    const std::vector<char> grey(20 * 20, char(90));
    CRangeFit fit(CSpecification::parse("L(1,4)+Lx(1,4)"), 4);   // no padding reaches the interior
    ASSERT_TRUE(fit.addImage(CImage(grey.data(), 20, 20, IT_GRAY)));
    const auto ranges = fit.ranges();
    ASSERT_EQ(ranges.size(), 2);
    EXPECT_EQ(ranges[0], qMakePair(89.0, 91.0));
    EXPECT_EQ(ranges[1], qMakePair(-1.0, 1.0));
}

struct RefusalCase
{
    const char* name;
    const char* spec;
    int border;
    double quantile;
    const char* line;   // the first line written
};

class FitRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(FitRefusal, NothingIsFittedAndTheReasonIsWritten)
{
    const RefusalCase& c = GetParam();
    AoutCapture capture;
    CRangeFit fit(CSpecification::parse(c.spec), c.border, c.quantile);
    fit.addImage(smoothPicture(16, 16, 1));
    const CSpecification fitted = fit.fitted();
    EXPECT_FALSE(fitted.isValid());
    EXPECT_EQ(capture.str().substr(0, std::string(c.line).size()), c.line);
    EXPECT_EQ(capture.str().rfind("ERROR: ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, FitRefusal,
    ::testing::Values(
        RefusalCase{"RefusedSpecification", "Lx(2)", 6, 0.005, "ERROR: ranges cannot be fitted for a refused specification: term 1"},
        RefusalCase{"QuantileAtOneHalf", "Lx(2,8)", 6, 0.5, "ERROR: the quantile of a range fit must be from 0 up"},
        RefusalCase{"NegativeQuantile", "Lx(2,8)", 6, -0.01, "ERROR: the quantile of a range fit must be from 0 up"},
        RefusalCase{"QuantileNotANumber", "Lx(2,8)", 6, std::nan(""), "ERROR: the quantile of a range fit must be from 0 up"},
        RefusalCase{"BorderLeavesNothing", "Lx(2,8)", 8, 0.005, "ERROR: the border leaves no pixel inside the image. \n"
                                                                 "ERROR: no finite value to fit a range to. \n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(FitRefusal, OutputsMustMatchTheTerms)
{
    CRangeFit fit(CSpecification::parse("Lx(2,8)+Ly(2,8)"), 1);
    CMatrix one(5, 5), other(5, 6);
    for (int i = 0; i < 25; ++i)
        one.data[i] = i;
    AoutCapture capture;
    EXPECT_FALSE(fit.addOutputs({&one}));
    EXPECT_FALSE(fit.addOutputs({&one, &other}));
    EXPECT_FALSE(fit.addOutputs({&one, nullptr}));
    EXPECT_EQ(capture.str(), "ERROR: a range fit needs one output per term. \n"
                             "ERROR: the outputs of a range fit are missing or of different dimensions. \n"
                             "ERROR: the outputs of a range fit are missing or of different dimensions. \n");
    EXPECT_EQ(fit.pixelCount(), 0);
}

} // namespace
