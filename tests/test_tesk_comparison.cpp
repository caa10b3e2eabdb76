/*
 * Checks the four measures of CTeskComparison in three ways: against values worked by hand,
 * against a plain loop over every key of a range, and by how they rank histograms counted from
 * small matrices. The hand-made and random histograms both start in histogramOf, which fills the
 * bins directly instead of counting pixels. The random tests seed a generator from their case,
 * draw histograms from it in sequence and mostly compare bit for bit. That exactness depends on
 * terms being added in ascending key order on both sides.
 */
#include <libTESK/CDescriptorList.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskComparison.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// A histogram with exactly the given bins.
CTesk histogramOf(std::initializer_list<std::pair<int, double>> bins)
{
    CDescriptorList none;
    // With no outputs and no descriptors there is nothing to count, so the bins inserted below are
    // the whole histogram. A key listed twice would keep its last value, because insert replaces.
    CTesk tesk(QList<CMatrix*>(), none, 0);
    for (const auto& bin : bins)
        tesk.histogram.insert(bin.first, bin.second);
    // The pixel count is not updated for the inserted bins, so a caller that wants to normalise
    // must set it first, as randomHistogram does.
    return tesk;
}

// One expected value per measure serves both argument orders, because the measures are expected to
// be symmetric.
struct HandCase
{
    const char* name;
    CTesk a;
    CTesk b;
    double intersection;
    // Sum of (a - b)^2 / (a + b) without a factor of one half, so two normalised histograms with
    // no shared key reach 2, not 1.
    double chiSquare;
    // Square root of 1 minus the sum of sqrt(a * b), with the difference held at 0 or above. Two
    // empty histograms count as equal and give 0, while one empty histogram gives 1.
    double hellinger;
    double l1;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HandCase.
void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class HandComputed : public ::testing::TestWithParam<HandCase>
{
};

TEST_P(HandComputed, GivesTheWorkedValuesInBothOrders)
{
    const HandCase& tc = GetParam();
    for (int order = 0; order < 2; ++order) {
        const CTesk& x = order == 0 ? tc.a : tc.b;
        const CTesk& y = order == 0 ? tc.b : tc.a;
        SCOPED_TRACE(order == 0 ? "a, b" : "b, a");
        // The comparison allows a few units in the last place, since expected values such as 5 / 6
        // are rounded differently from a sum of terms.
        EXPECT_DOUBLE_EQ(CTeskComparison::intersection(x, y), tc.intersection);
        EXPECT_DOUBLE_EQ(CTeskComparison::chiSquare(x, y), tc.chiSquare);
        EXPECT_DOUBLE_EQ(CTeskComparison::hellinger(x, y), tc.hellinger);
        EXPECT_DOUBLE_EQ(CTeskComparison::l1(x, y), tc.l1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TeskComparison, HandComputed,
    ::testing::Values(
        HandCase{"BothEmpty", histogramOf({}), histogramOf({}), 0.0, 0.0, 0.0, 0.0},
        // Every bin of a is unmatched: (a - 0)^2 / a = a, so chi-square sums a.
        HandCase{"OneEmpty", histogramOf({{1, 0.5}, {2, 0.5}}), histogramOf({}), 0.0, 1.0, 1.0, 1.0},
        HandCase{"DisjointKeys", histogramOf({{0, 0.25}, {3, 0.75}}), histogramOf({{1, 0.5}, {7, 0.5}}),
                 0.0, 2.0, 1.0, 2.0},
        HandCase{"EqualHistograms", histogramOf({{2, 0.25}, {5, 0.75}}), histogramOf({{2, 0.25}, {5, 0.75}}),
                 1.0, 0.0, 0.0, 0.0},
        // Shared keys 2 and 4; key 1 only in a, key 3 only in b.
        // chi-square: 0.25 / 0.5 + 0.0625 / 0.75 + 0.25 + 0 = 5 / 6.
        // Bhattacharyya: sqrt(0.25 * 0.5) + sqrt(0.25 * 0.25) = sqrt(1 / 8) + 1 / 4.
        HandCase{"PartlySharedKeys", histogramOf({{1, 0.5}, {2, 0.25}, {4, 0.25}}),
                 histogramOf({{2, 0.5}, {3, 0.25}, {4, 0.25}}), 0.5, 5.0 / 6.0,
                 std::sqrt(0.75 - std::sqrt(0.125)), 1.0},
        HandCase{"NegativeKeys", histogramOf({{-5, 0.5}, {3, 0.5}}), histogramOf({{-5, 0.5}, {-2, 0.5}}), 0.5,
                 1.0, std::sqrt(0.5), 1.0},
        // Raw counts are read as they are; the Bhattacharyya sum sqrt(3) exceeds 1 and the distance
        // is clamped at 0.
        HandCase{"RawCounts", histogramOf({{10, 3.0}, {20, 1.0}}), histogramOf({{10, 1.0}, {30, 2.0}}), 1.0,
                 4.0 / 4.0 + 1.0 + 2.0, 0.0, 5.0}),
    [](const ::testing::TestParamInfo<HandCase>& info) { return std::string(info.param.name); });

// Random sparse histograms against the same measures computed over every key of the range.
struct RandomCase
{
    const char* name;
    int lowestKey;
    int highestKey;
    // Number of distinct keys wanted. It must not exceed the number of keys in the range, or the
    // filling loop would not end: 0 to 63 offers 64 keys, and the narrow case asks for 55 at most.
    int binsA;
    int binsB;
    bool normalised;
    unsigned seed;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class RandomSparse : public ::testing::TestWithParam<RandomCase>
{
protected:
    // The generator comes in by reference, so successive calls continue one random sequence and
    // give different histograms.
    CTesk randomHistogram(int bins, std::mt19937& rng) const
    {
        const RandomCase& tc = GetParam();
        std::uniform_int_distribution<int> key(tc.lowestKey, tc.highestKey);
        std::uniform_int_distribution<int> count(1, 40);
        CTesk tesk = histogramOf({});
        // A key drawn again replaces its count without growing the map, so the loop runs until
        // enough distinct keys exist. Zero bins leaves the histogram empty.
        while (tesk.histogram.size() < bins)
            tesk.histogram.insert(key(rng), count(rng));
        if (tc.normalised) {
            double total = 0.0;
            for (double v : tesk.histogram)
                total += v;
            // The sum of the counts stands in for the number of pixels, which the directly filled
            // histogram lacks. It is 0 for an empty one.
            tesk.pixelCount = total;
            tesk.normalize();
        }
        return tesk;
    }

    // Spreads the bins over one slot per key, with 0 for absent keys. For keys from -5000 to 5000
    // there are 10001 slots, and key -5000 lands in slot 0. A key outside the range would index
    // outside the vector.
    std::vector<double> dense(const CTesk& tesk) const
    {
        const RandomCase& tc = GetParam();
        std::vector<double> values(tc.highestKey - tc.lowestKey + 1, 0.0);
        for (auto it = tesk.histogram.cbegin(); it != tesk.histogram.cend(); ++it)
            values[it.key() - tc.lowestKey] = it.value();
        return values;
    }
};

TEST_P(RandomSparse, AgreesWithDenseComputation)
{
    const RandomCase& tc = GetParam();
    std::mt19937 rng(tc.seed);
    for (int round = 0; round < 5; ++round) {
        const CTesk a = randomHistogram(tc.binsA, rng);
        const CTesk b = randomHistogram(tc.binsB, rng);
        const std::vector<double> da = dense(a), db = dense(b);
        double intersection = 0.0, chiSquare = 0.0, bhattacharyya = 0.0, l1 = 0.0;
        for (std::size_t k = 0; k < da.size(); ++k) {
            intersection += std::min(da[k], db[k]);
            // A key absent from both histograms would otherwise contribute 0 / 0, a NaN that
            // spoils the whole sum.
            if (da[k] + db[k] > 0.0)
                chiSquare += (da[k] - db[k]) * (da[k] - db[k]) / (da[k] + db[k]);
            bhattacharyya += std::sqrt(da[k] * db[k]);
            l1 += std::fabs(da[k] - db[k]);
        }
        // Two empty histograms need their own branch, because their sum of 0 would otherwise give
        // distance 1.
        const double hellinger =
            a.histogram.isEmpty() && b.histogram.isEmpty() ? 0.0 : std::sqrt(std::max(0.0, 1.0 - bhattacharyya));

        // Both walk the keys in ascending order and add nothing but zeros in between: equal bits.
        EXPECT_EQ(CTeskComparison::intersection(a, b), intersection);
        EXPECT_EQ(CTeskComparison::chiSquare(a, b), chiSquare);
        EXPECT_EQ(CTeskComparison::hellinger(a, b), hellinger);
        EXPECT_EQ(CTeskComparison::l1(a, b), l1);
    }
}

// Exact equality is reasonable here: swapping the arguments leaves each minimum, product, absolute
// difference and squared difference unchanged to the bit.
TEST_P(RandomSparse, IsSymmetric)
{
    const RandomCase& tc = GetParam();
    std::mt19937 rng(tc.seed + 100);
    for (int round = 0; round < 5; ++round) {
        const CTesk a = randomHistogram(tc.binsA, rng);
        const CTesk b = randomHistogram(tc.binsB, rng);
        EXPECT_EQ(CTeskComparison::intersection(a, b), CTeskComparison::intersection(b, a));
        EXPECT_EQ(CTeskComparison::chiSquare(a, b), CTeskComparison::chiSquare(b, a));
        EXPECT_EQ(CTeskComparison::hellinger(a, b), CTeskComparison::hellinger(b, a));
        EXPECT_EQ(CTeskComparison::l1(a, b), CTeskComparison::l1(b, a));
    }
}

TEST_P(RandomSparse, IdentityIsAtDistanceZeroWithFullIntersection)
{
    const RandomCase& tc = GetParam();
    std::mt19937 rng(tc.seed + 200);
    for (int round = 0; round < 5; ++round) {
        const CTesk a = randomHistogram(tc.binsA, rng);
        const CTesk copy = a;
        double total = 0.0;
        for (double v : a.histogram)
            total += v;
        // The minimum of a value with itself is that value, and both sums run in key order, so
        // they agree exactly even where a normalised total is not quite 1.
        EXPECT_EQ(CTeskComparison::intersection(a, copy), total);
        EXPECT_EQ(CTeskComparison::chiSquare(a, copy), 0.0);
        EXPECT_EQ(CTeskComparison::l1(a, copy), 0.0);
        // Only rounding in the sum of a separates the Bhattacharyya sum from 1.
        if (tc.normalised || a.histogram.isEmpty()) {
            // The square root magnifies rounding: a sum short of 1 by 1e-15 already gives a
            // distance of about 3.2e-8, hence a bound this loose.
            EXPECT_LT(CTeskComparison::hellinger(a, copy), 1e-7);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TeskComparison, RandomSparse,
    ::testing::Values(RandomCase{"FewSharedKeysWideRange", -5000, 5000, 60, 80, true, 1},
                      RandomCase{"MostKeysSharedNarrowRange", 0, 63, 50, 55, true, 2},
                      RandomCase{"DifferentSizes", -100, 400, 3, 300, true, 3},
                      RandomCase{"OneEmpty", 0, 1000, 0, 120, true, 4},
                      RandomCase{"RawCounts", -300, 300, 90, 70, false, 5}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

// The measures on histograms counted from pictures: a picture is nearer to itself shifted by a
// little noise than to a different picture, once both are normalised.
TEST(TeskComparison, NormalisedCountedHistogramsRankAsExpected)
{
    // The overrides have nothing to do, since the matrices below are passed to the CTesk
    // constructor as finished outputs.
    class Range : public CDescriptor
    {
    public:
        Range() : CDescriptor(DT_L, 0.0, 256.0, 1.0, 16) {}
        void createRequiredFilters(CFilterCache&) override {}
        void createRequiredScales(CScaleSpaceCache&) override {}
        void createRequiredChannels(CChannelCache&) override {}
        CMatrix* apply(const CChannelCache&, const CScaleSpaceCache&, const CFilterCache&, CMatrix* out) override
        {
            return out;
        }
    };
    CDescriptorList list;
    list.descriptors.append(new Range);
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 2.0);
    CMatrix ramp(40, 40), noisyRamp(40, 40), dark(30, 30);
    for (int i = 0; i < 40 * 40; ++i) {
        ramp.data[i] = (i % 40) * 6.0;
        noisyRamp.data[i] = ramp.data[i] + noise(rng);
    }
    for (int i = 0; i < 30 * 30; ++i)
        dark.data[i] = 10.0 + noise(rng);

    // The pictures have 1600 and 900 pixels, so raw counts would mix the difference in size into
    // the measures. Normalising removes it.
    CTesk a({&ramp}, list, 0), near({&noisyRamp}, list, 0), far({&dark}, list, 0);
    a.normalize();
    near.normalize();
    far.normalize();
    // Intersection measures likeness and grows for the nearer picture, whereas the three distances
    // below shrink.
    EXPECT_GT(CTeskComparison::intersection(a, near), CTeskComparison::intersection(a, far));
    EXPECT_LT(CTeskComparison::chiSquare(a, near), CTeskComparison::chiSquare(a, far));
    EXPECT_LT(CTeskComparison::hellinger(a, near), CTeskComparison::hellinger(a, far));
    EXPECT_LT(CTeskComparison::l1(a, near), CTeskComparison::l1(a, far));
    // Normalised histograms: the intersection is 1 - l1 / 2.
    EXPECT_NEAR(CTeskComparison::intersection(a, far), 1.0 - CTeskComparison::l1(a, far) / 2.0, 1e-12);
    // Per bin, min(a, b) is (a + b - |a - b|) / 2. Summed over two histograms that each total 1,
    // this gives 1 - l1 / 2.
    EXPECT_NEAR(CTeskComparison::intersection(a, near), 1.0 - CTeskComparison::l1(a, near) / 2.0, 1e-12);
}

} // namespace
