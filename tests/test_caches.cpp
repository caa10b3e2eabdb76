// The per-image caches: channels computed once, samples smoothed once per (channel, scale).
#include "AoutCapture.h"
#include "PlainScaleSpace.h"

#include <libTESK/CChannelCache.h>
#include <libTESK/CFilterCache.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CScaleSpaceCache.h>

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

static_assert(!std::is_copy_constructible_v<CChannelCache> && !std::is_copy_assignable_v<CChannelCache>,
              "the channel cache owns its matrices");
static_assert(!std::is_copy_constructible_v<CScaleSpaceCache> && !std::is_copy_assignable_v<CScaleSpaceCache>,
              "the scale-space cache owns its samples");

namespace {

CImage imageOf(const std::vector<unsigned char>& bytes, int width, int height, ImageType type)
{
    return CImage(reinterpret_cast<const char*>(bytes.data()), width, height, type);
}

void expectGridNear(const CMatrix* actual, const PlainGrid& expected, double tolerance)
{
    ASSERT_NE(actual, nullptr);
    ASSERT_EQ(actual->rows, expected.rows);
    ASSERT_EQ(actual->cols, expected.cols);
    for (int r = 0; r < expected.rows; ++r)
        for (int c = 0; c < expected.cols; ++c)
            ASSERT_NEAR(actual->data[r * actual->cols + c], expected(r, c), tolerance) << "at " << r << ", " << c;
}

// --- channel cache ---------------------------------------------------------------------------

TEST(ChannelCache, ComputesTheIntensityOnceAndLeavesTheImageAlone)
{
    const int width = 5, height = 3;
    const std::vector<unsigned char> bytes = plainTestPicture(width, height, true, 11);
    const CImage image = imageOf(bytes, width, height, IT_RGB);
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
        expectGridNear(first, plainIntensity(bytes, width, height, true), 0.0);
    }
    EXPECT_EQ(capture.text(), "");
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    EXPECT_EQ(std::memcmp(image.data, bytes.data(), bytes.size()), 0);
}

TEST(ChannelCache, FreshCacheHasNoChannel)
{
    const CImage image = imageOf({1, 2, 3, 4}, 2, 2, IT_GRAY);
    CChannelCache cache(image);
    AoutCapture capture;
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
    EXPECT_EQ(capture.text(), "ERROR: Image type not supported!");
    const CMatrix* channel = cache.getChannel(CT_L);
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
    static constexpr int height = 10;
    static constexpr double nearTwo = 2.0000001;

    ScaleSpaceCacheTest()
        : bytes(plainTestPicture(width, height, false, 5)), image(imageOf(bytes, width, height, IT_GRAY)),
          channels(image)
    {
        channels.createChannel(CT_L);
        filters.createFilter(CGaussianFilterInfo(2.0));
        filters.createFilter(CGaussianFilterInfo(nearTwo));
    }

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
    expectGridNear(cache.samples[0].sample, plainSmooth(plainIntensity(bytes, width, height, false), 2.0), 1e-9);
}

TEST_F(ScaleSpaceCacheTest, RepeatedRequestSmoothsOnce)
{
    CScaleSpaceCache cache(channels, filters);
    cache.createScaleSpaceSample(CT_L, 2.0);
    CMatrix* first = cache.getScaleSpaceSample(CT_L, 2.0);
    cache.createScaleSpaceSample(CT_L, 2.0);
    EXPECT_EQ(cache.samples.size(), 1);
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
    ASSERT_EQ(channels.channels.size(), 2);
    CScaleSpaceCache cache(channels, filters);
    AoutCapture capture;
    cache.createScaleSpaceSample(CT_L, 2.0);
    cache.createScaleSpaceSample(other, 2.0);
    EXPECT_EQ(capture.text(), "");
    ASSERT_EQ(cache.samples.size(), 2);
    EXPECT_EQ(cache.samples[1].channel, other);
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
    EXPECT_EQ(cache.getScaleSpaceSample(CT_L, 2.0), nullptr);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ScaleSpaceCacheTest, MissingChannelIsNotFilteredAndRecordedAsMissing)
{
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
        AoutCapture capture;
        CScaleSpaceCache cache(channels, filters);
        cache.createScaleSpaceSample(CT_L, 2.0);
        cache.createScaleSpaceSample(CT_L, nearTwo);
        cache.createScaleSpaceSample(CT_L, 5.0);   // a null sample among the held ones
        ASSERT_EQ(cache.samples.size(), 3);
    }
    EXPECT_EQ(channels.channels.size(), 1);
    expectGridNear(channels.getChannel(CT_L), plainIntensity(bytes, width, height, false), 0.0);
}

} // namespace
