// The caches: channels computed once per image, samples smoothed once per (channel, scale), and
// filters built once per key.
#include "AoutCapture.h"
#include "FilterReference.h"
#include "PlainScaleSpace.h"

#include <libTESK/CChannelCache.h>
#include <libTESK/CFilter.h>
#include <libTESK/CFilterCache.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CScaleSpaceCache.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

// Checks at compile time that the caches cannot be copied, then drives each through its create and
// lookup calls and compares the resulting matrices with the plain computations of the support
// headers. Data runs from pixel bytes to an image, to a matrix held by the channel cache, and on
// to samples that the scale-space cache smooths with a filter from the filter cache. The tests
// read the public lists as well as the returned pointers, since one entry after two requests is
// the evidence of reuse. Messages count as behaviour too, so AoutCapture redirects the global
// stream and the texts are compared exactly.
static_assert(!std::is_copy_constructible_v<CChannelCache> && !std::is_copy_assignable_v<CChannelCache>,
              "the channel cache owns its matrices");
static_assert(!std::is_copy_constructible_v<CScaleSpaceCache> && !std::is_copy_assignable_v<CScaleSpaceCache>,
              "the scale-space cache owns its samples");
static_assert(!std::is_copy_constructible_v<CFilterCache>, "the cache owns its filters");
static_assert(!std::is_copy_assignable_v<CFilterCache>, "the cache owns its filters");

namespace {

// The caller supplies width * height bytes for IT_GRAY and three times as many for IT_RGB. The
// cast is needed because the pictures are made of unsigned char while the constructor is given a
// const char pointer.
CImage imageOf(const std::vector<unsigned char>& bytes, int width, int height, ImageType type)
{
    return CImage(reinterpret_cast<const char*>(bytes.data()), width, height, type);
}

// A failed ASSERT leaves only this helper, so the calling test carries on after it. A tolerance of
// 0.0 demands equal values.
void expectGridNear(const CMatrix* actual, const PlainGrid& expected, double tolerance)
{
    ASSERT_NE(actual, nullptr);
    // The shape is settled before any element is read, because the loop indexes the actual data by
    // the expected size. Elements are row-major: in a 3 x 5 grid, (1, 2) is element 1 * 5 + 2 = 7.
    ASSERT_EQ(actual->rows, expected.rows);
    ASSERT_EQ(actual->cols, expected.cols);
    for (int r = 0; r < expected.rows; ++r)
        for (int c = 0; c < expected.cols; ++c)
            ASSERT_NEAR(actual->data[r * actual->cols + c], expected(r, c), tolerance) << "at " << r << ", " << c;
}

// --- channel cache ---------------------------------------------------------------------------

TEST(ChannelCache, ComputesTheIntensityOnceAndLeavesTheImageAlone)
{
    // Unequal sides make a mix-up of rows and columns visible. In colour this picture takes 5 * 3
    // * 3 = 45 bytes.
    const int width = 5, height = 3;
    const std::vector<unsigned char> bytes = plainTestPicture(width, height, true, 11);
    const CImage image = imageOf(bytes, width, height, IT_RGB);
    // The capture outlives the cache in the inner block, so the empty text expected below also
    // covers the cache's destructor.
    AoutCapture capture;
    {
        CChannelCache cache(image);
        cache.createChannel(CT_L);
        CMatrix* first = cache.getChannel(CT_L);
        cache.createChannel(CT_L);
        CMatrix* second = cache.getChannel(CT_L);

        EXPECT_EQ(cache.channels.size(), 1);
        ASSERT_EQ(cache.channelTypes, QList<ChannelType>{CT_L});
        EXPECT_EQ(first, second);
        EXPECT_EQ(first, cache.channels.front());
        // With zero tolerance the channel must equal the sum of the three bytes divided by 3.0
        // exactly, row by row.
        expectGridNear(first, plainIntensity(bytes, width, height, true), 0.0);
    }
    EXPECT_EQ(capture.text(), "");
    // The dimensions are asserted first because they justify the byte count passed to memcmp. The
    // cache is already gone here, so its destruction is covered as well.
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    EXPECT_EQ(std::memcmp(image.data, bytes.data(), bytes.size()), 0);
}

TEST(ChannelCache, FreshCacheHasNoChannel)
{
    const CImage image = imageOf({1, 2, 3, 4}, 2, 2, IT_GRAY);
    CChannelCache cache(image);
    AoutCapture capture;
    // A lookup does not compute the channel on demand: without an earlier createChannel it reports
    // and gives null.
    EXPECT_EQ(cache.getChannel(CT_L), nullptr);
    EXPECT_EQ(capture.text(), "ERROR: No such channel!\n");
    EXPECT_TRUE(cache.channels.isEmpty());
    EXPECT_TRUE(cache.channelTypes.isEmpty());
}

// The lists are public: a type recorded without its matrix reads as missing, not past the end.
TEST(ChannelCache, TypeWithoutItsMatrixCountsAsMissing)
{
    const CImage image = imageOf({1, 2, 3, 4}, 2, 2, IT_GRAY);
    CChannelCache cache(image);
    // This leaves one entry in channelTypes and none in channels, so the type is found at index 0
    // where no matrix exists.
    cache.channelTypes.append(CT_L);
    AoutCapture capture;
    EXPECT_EQ(cache.getChannel(CT_L), nullptr);
    EXPECT_EQ(capture.text(), "ERROR: No such channel!\n");
}

TEST(ChannelCache, RecordsWhateverTheImageGivesWithoutLookingAtItsType)
{
    const CImage empty;
    CChannelCache cache(empty);
    AoutCapture capture;
    cache.createChannel(CT_L);
    // This message ends without a newline, unlike the one for a missing channel.
    EXPECT_EQ(capture.text(), "ERROR: Image type not supported!");
    const CMatrix* channel = cache.getChannel(CT_L);
    // An unsupported image still yields a matrix, of size 0 x 0, and the cache records it. Callers
    // therefore cannot take a non-null channel as a sign that there are pixels.
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->rows, 0);
    EXPECT_EQ(channel->cols, 0);
    EXPECT_EQ(cache.channels.size(), 1);
}

// --- scale-space cache -----------------------------------------------------------------------

class ScaleSpaceCacheTest : public ::testing::Test
{
protected:
    static constexpr int width = 13;
    // Scale 2.0 gives d = ceil(3 * 1.414) = 5 and so 11 taps, more than the 10 rows. The zero
    // padding thus takes part in every smoothed element.
    static constexpr int height = 10;
    // Only 1e-7 away from 2.0, so a lookup that rounded scales or compared them loosely would
    // merge the two.
    static constexpr double nearTwo = 2.0000001;

    ScaleSpaceCacheTest()
        : bytes(plainTestPicture(width, height, false, 5)), image(imageOf(bytes, width, height, IT_GRAY)),
          channels(image)
    {
        // The scale-space cache creates neither channels nor filters itself, so both must be
        // registered before a sample is requested. The tests use any other scale, such as 3.0, as
        // an unregistered one.
        channels.createChannel(CT_L);
        filters.createFilter(CGaussianFilterInfo(2.0));
        filters.createFilter(CGaussianFilterInfo(nearTwo));
    }

    // Members are initialised in the order declared here: the image is built from the bytes and
    // the channel cache from the image, so reordering these fields would use one before it is
    // constructed.
    std::vector<unsigned char> bytes;
    CImage image;
    CChannelCache channels;
    CFilterCache filters;
};

TEST_F(ScaleSpaceCacheTest, SampleIsTheChannelSmoothedAtExactlyItsScale)
{
    CScaleSpaceCache cache(channels, filters);
    AoutCapture capture;
    cache.createScaleSpaceSample(CT_L, 2.0);
    EXPECT_EQ(capture.text(), "");
    ASSERT_EQ(cache.samples.size(), 1);
    EXPECT_EQ(cache.samples[0].channel, CT_L);
    EXPECT_EQ(cache.samples[0].scale, 2.0);
    EXPECT_EQ(cache.getScaleSpaceSample(CT_L, 2.0), cache.samples[0].sample);
    // The reference sums the full square kernel while the library's filter works in two
    // one-dimensional passes. Rounding differs between them, hence a small tolerance instead of
    // equality.
    expectGridNear(cache.samples[0].sample, plainSmooth(plainIntensity(bytes, width, height, false), 2.0), 1e-9);
}

TEST_F(ScaleSpaceCacheTest, RepeatedRequestSmoothsOnce)
{
    CScaleSpaceCache cache(channels, filters);
    cache.createScaleSpaceSample(CT_L, 2.0);
    CMatrix* first = cache.getScaleSpaceSample(CT_L, 2.0);
    cache.createScaleSpaceSample(CT_L, 2.0);
    EXPECT_EQ(cache.samples.size(), 1);
    // Two failed requests would also give equal pointers, so the sample must be shown to exist.
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(cache.getScaleSpaceSample(CT_L, 2.0), first);
}

TEST_F(ScaleSpaceCacheTest, NearbyScalesAreSeparateSamples)
{
    CScaleSpaceCache cache(channels, filters);
    cache.createScaleSpaceSample(CT_L, 2.0);
    cache.createScaleSpaceSample(CT_L, nearTwo);
    ASSERT_EQ(cache.samples.size(), 2);
    CMatrix* a = cache.getScaleSpaceSample(CT_L, 2.0);
    CMatrix* b = cache.getScaleSpaceSample(CT_L, nearTwo);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(cache.samples[1].scale, nearTwo);
}

// An entry is keyed by the pair: the same scale of another channel is another sample.
TEST_F(ScaleSpaceCacheTest, SameScaleOfAnotherChannelIsAnotherSample)
{
    const ChannelType other = static_cast<ChannelType>(2);
    channels.createChannel(other);
    // Two entries confirm that the cast value differs from CT_L. Otherwise the second request
    // would count as a repeat and the test would compare a key with itself.
    ASSERT_EQ(channels.channels.size(), 2);
    CScaleSpaceCache cache(channels, filters);
    AoutCapture capture;
    cache.createScaleSpaceSample(CT_L, 2.0);
    cache.createScaleSpaceSample(other, 2.0);
    EXPECT_EQ(capture.text(), "");
    ASSERT_EQ(cache.samples.size(), 2);
    EXPECT_EQ(cache.samples[1].channel, other);
    // Both samples must exist before they are compared, since a null one would differ from the
    // other too.
    ASSERT_NE(cache.samples[0].sample, nullptr);
    ASSERT_NE(cache.samples[1].sample, nullptr);
    EXPECT_NE(cache.samples[0].sample, cache.samples[1].sample);
    EXPECT_EQ(cache.getScaleSpaceSample(CT_L, 2.0), cache.samples[0].sample);
    EXPECT_EQ(cache.getScaleSpaceSample(other, 2.0), cache.samples[1].sample);
}

TEST_F(ScaleSpaceCacheTest, UnregisteredScaleIsReportedOnceAndStaysMissing)
{
    CScaleSpaceCache cache(channels, filters);
    AoutCapture capture;
    cache.createScaleSpaceSample(CT_L, 3.0);
    EXPECT_EQ(capture.text(), "ERROR: filter not found\n");
    // The failure is stored as an entry with a null sample. That entry is what keeps the repeated
    // request below silent, and it means a listed sample may be null.
    ASSERT_EQ(cache.samples.size(), 1);
    EXPECT_EQ(cache.samples[0].sample, nullptr);
    capture.clear();
    cache.createScaleSpaceSample(CT_L, 3.0);
    EXPECT_EQ(cache.getScaleSpaceSample(CT_L, 3.0), nullptr);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(cache.samples.size(), 1);
}

TEST_F(ScaleSpaceCacheTest, FreshCacheAnswersNullSilently)
{
    CScaleSpaceCache cache(channels, filters);
    AoutCapture capture;
    // Unlike the channel cache, this lookup prints nothing when it finds no entry.
    EXPECT_EQ(cache.getScaleSpaceSample(CT_L, 2.0), nullptr);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ScaleSpaceCacheTest, MissingChannelIsNotFilteredAndRecordedAsMissing)
{
    // The filter for 2.0 is registered in the fixture, so the channel is the only thing missing.
    CChannelCache noChannels(image);
    CScaleSpaceCache cache(noChannels, filters);
    AoutCapture capture;
    cache.createScaleSpaceSample(CT_L, 2.0);
    // Only the channel cache speaks: no smoothing was attempted.
    EXPECT_EQ(capture.text(), "ERROR: No such channel!\n");
    ASSERT_EQ(cache.samples.size(), 1);
    EXPECT_EQ(cache.samples[0].sample, nullptr);
    capture.clear();
    cache.createScaleSpaceSample(CT_L, 2.0);
    EXPECT_EQ(cache.getScaleSpaceSample(CT_L, 2.0), nullptr);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ScaleSpaceCacheTest, DestructionLeavesTheChannelsIntact)
{
    {
        // Declared before the cache, the capture swallows the message for the unregistered scale
        // 5.0 and is destroyed after the cache.
        AoutCapture capture;
        CScaleSpaceCache cache(channels, filters);
        cache.createScaleSpaceSample(CT_L, 2.0);
        cache.createScaleSpaceSample(CT_L, nearTwo);
        cache.createScaleSpaceSample(CT_L, 5.0);   // a null sample among the held ones
        ASSERT_EQ(cache.samples.size(), 3);
    }
    EXPECT_EQ(channels.channels.size(), 1);
    // Exact equality shows that neither smoothing nor the destruction of the samples changed the
    // channel they were made from.
    expectGridNear(channels.getChannel(CT_L), plainIntensity(bytes, width, height, false), 0.0);
}

// --- filter cache ----------------------------------------------------------------------------

TEST(FilterCache, SameKeyTwiceHoldsOneFilter)
{
    CFilterCache cache;
    // True means that the filter is available, not that it was added: the repeated call returns
    // true as well.
    EXPECT_TRUE(cache.createFilter(CGaussianFilterInfo(2.0)));
    EXPECT_TRUE(cache.createFilter(CGaussianFilterInfo(2.0)));
    EXPECT_TRUE(cache.createFilter(CCartesianFilterInfo(1, 0)));
    EXPECT_TRUE(cache.createFilter(CCartesianFilterInfo(1, 0)));
    EXPECT_EQ(cache.filters.size(), 2);
    // Zero and minus zero are one scale.
    EXPECT_TRUE(cache.createFilter(CGaussianFilterInfo(0.0)));
    // The two zeros compare equal but differ in their sign bit, so comparing the scales' bits
    // would hold a fourth filter.
    EXPECT_TRUE(cache.createFilter(CGaussianFilterInfo(-0.0)));
    EXPECT_EQ(cache.filters.size(), 3);
}

TEST(FilterCache, DistinctKeysGetDistinctFiltersInRegistrationOrder)
{
    CFilterCache cache;
    // The next double above 2.0, which is 2 + 2^-51: the closest distinct scale on that side.
    const double nearTwo = std::nextafter(2.0, 3.0);
    EXPECT_TRUE(cache.createFilter(CGaussianFilterInfo(2.0)));
    EXPECT_TRUE(cache.createFilter(CGaussianFilterInfo(nearTwo)));
    EXPECT_TRUE(cache.createFilter(CCartesianFilterInfo(1, 0)));
    EXPECT_TRUE(cache.createFilter(CCartesianFilterInfo(0, 1)));
    ASSERT_EQ(cache.filters.size(), 4);
    EXPECT_TRUE(*cache.filters.at(0)->info == CGaussianFilterInfo(2.0));
    EXPECT_TRUE(*cache.filters.at(1)->info == CGaussianFilterInfo(nearTwo));
    EXPECT_TRUE(*cache.filters.at(2)->info == CCartesianFilterInfo(1, 0));
    EXPECT_TRUE(*cache.filters.at(3)->info == CCartesianFilterInfo(0, 1));

    // Each key reaches its own filter: the two near scales smooth differently.
    auto input = randomMatrix(9, 9, 11);
    // With a null output the result is a new matrix that the caller must delete, so a unique_ptr
    // takes it.
    std::unique_ptr<CMatrix> a(cache.applyFilter(CGaussianFilterInfo(2.0), *input, nullptr));
    std::unique_ptr<CMatrix> b(cache.applyFilter(CGaussianFilterInfo(nearTwo), *input, nullptr));
    std::unique_ptr<CMatrix> direct(cache.filters.at(1)->apply(*input, nullptr));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(elements(*b), elements(*direct));
    // Even the smallest step in scale must show in some element, which it would not if both keys
    // reached one filter.
    EXPECT_NE(elements(*a), elements(*b));
}

TEST(FilterCache, UnregisteredKeyReportsAndHandsOutputBack)
{
    CFilterCache cache;
    auto input = randomMatrix(3, 3, 5);
    {
        AoutCapture capture;
        EXPECT_EQ(cache.applyFilter(CGaussianFilterInfo(1.0), *input, nullptr), nullptr);
        EXPECT_EQ(capture.text(), "ERROR: filter not found\n");
    }
    ASSERT_TRUE(cache.createFilter(CGaussianFilterInfo(1.0)));
    ASSERT_TRUE(cache.createFilter(CCartesianFilterInfo(1, 0)));
    // The 1 x 2 output deliberately differs from the 3 x 3 input, so resizing it before the filter
    // is found would show.
    auto out = makeMatrix(1, 2, {3.0, 4.0});
    double* block = out->data;
    const std::vector<double> inputBefore = elements(*input);
    // One key of each kind, each close to a registered one: 1.5 against 1.0, and the orders (0, 1)
    // against (1, 0).
    const CFilterInfo* asked[] = {new CGaussianFilterInfo(1.5), new CCartesianFilterInfo(0, 1)};
    for (const CFilterInfo* key : asked) {
        // A new capture in each round checks that round's message alone.
        AoutCapture capture;
        EXPECT_EQ(cache.applyFilter(*key, *input, out.get()), out.get());
        EXPECT_EQ(capture.text(), "ERROR: filter not found\n");
        delete key;
    }
    EXPECT_EQ(out->data, block);
    EXPECT_EQ(out->rows, 1);
    EXPECT_EQ(out->cols, 2);
    EXPECT_EQ(elements(*out), (std::vector<double>{3.0, 4.0}));
    EXPECT_EQ(elements(*input), inputBefore);
    EXPECT_EQ(cache.filters.size(), 2);
}

TEST(FilterCache, AppliesHeldFilterThroughTheOutputConvention)
{
    CFilterCache cache;
    ASSERT_TRUE(cache.createFilter(CGaussianFilterInfo(2.0)));
    auto input = randomMatrix(8, 6, 21);
    const std::vector<double> k = referenceGauss(2.0);
    // The column pass runs first and the row pass second. The comparisons below are exact, so the
    // reference has to keep the library's order of passes and additions.
    const std::vector<double> expected =
        correlate1d(correlate1d(elements(*input), 8, 6, k, true), 8, 6, k, false);

    AoutCapture capture;
    std::unique_ptr<CMatrix> fresh(cache.applyFilter(CGaussianFilterInfo(2.0), *input, nullptr));
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh.get(), input.get());
    EXPECT_EQ(elements(*fresh), expected);

    // The right size: the same object, refilled (the in-place row pass swaps its block).
    CMatrix same(8, 6);
    // No stale -1.0 may survive: all 8 * 6 = 48 elements are compared afterwards.
    for (int i = 0; i < 48; ++i)
        same.data[i] = -1.0;
    EXPECT_EQ(cache.applyFilter(CGaussianFilterInfo(2.0), *input, &same), &same);
    EXPECT_EQ(elements(same), expected);

    // Another size: the same object, resized.
    CMatrix other(3, 3);
    EXPECT_EQ(cache.applyFilter(CGaussianFilterInfo(2.0), *input, &other), &other);
    EXPECT_EQ(other.rows, 8);
    EXPECT_EQ(other.cols, 6);
    EXPECT_EQ(elements(other), expected);
    EXPECT_EQ(capture.text(), "");
}

TEST(FilterCache, DestructionDeletesEachFilterAndKeyOnce)
{
    // The counters stand outside the block because the cache's destructor increments them through
    // pointers.
    int filterDeaths = 0, keyDeaths = 0;
    {
        CFilterCache cache;
        ASSERT_TRUE(cache.createFilter(CGaussianFilterInfo(1.0)));
        // Appended directly, since createFilter takes only a key and could not build a counting
        // filter. The cache owns the filter from here on, and the filter owns its key.
        cache.filters.append(new CountingFilter(3.0, &filterDeaths, &keyDeaths));
        cache.filters.append(nullptr);
        cache.filters.append(new CountingFilter(4.0, &filterDeaths, &keyDeaths));
        ASSERT_TRUE(cache.createFilter(CCartesianFilterInfo(1, 1)));

        // Lookups pass over the null entry and reach filters held after it.
        EXPECT_TRUE(cache.createFilter(CGaussianFilterInfo(4.0)));
        // Still five: the request for 4.0 matched the counting filter behind the null entry, so
        // nothing was added.
        EXPECT_EQ(cache.filters.size(), 5);
        EXPECT_EQ(filterDeaths, 0);
        EXPECT_EQ(keyDeaths, 0);
    }
    // Fewer than two would mean a filter was left undeleted, more that one was deleted twice. The
    // keys are counted separately because each is released by its filter.
    EXPECT_EQ(filterDeaths, 2);
    EXPECT_EQ(keyDeaths, 2);

    // An empty cache: nothing to do.
    { CFilterCache empty; }
}

} // namespace
