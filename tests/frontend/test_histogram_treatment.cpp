// A picture's histogram as the front ends treat it: the library's counts, thinned, normalised,
// counted in cells and raised to a power in that order, and the border check's words.
#include "histogram_treatment.h"

#include <libTESK/CImage.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>
#include <libTESK/CDescriptor.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskGrid.h>

#include <gtest/gtest.h>

#include <QMap>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

// Checks the front ends' treatment of histograms by doing the same steps by hand with the library
// and comparing the bins exactly. Pictures of repeatable noise go through treatedHistogram for a
// single system, or through buildSet and then treatedSetHistogram for several histograms at once,
// and the expected bins come from the library's own counts or grid cells. Other tests cover what
// is not a histogram: refusals, which give a null result with a code and a message, the choice
// between a set and a single system, and the wording of the border check.
CImage noisePicture(int width, int height, unsigned seed)
{
    // The standard fixes the sequence of mt19937 for a seed, and the plain remainder below avoids
    // a distribution, whose results may differ between standard libraries. The same seed therefore
    // gives the same picture everywhere.
    std::mt19937 random(seed);
    std::vector<char> bytes(size_t(width) * size_t(height));
    for (char& byte : bytes)
        byte = char(random() % 256);
    return CImage(bytes.data(), width, height, IT_GRAY);
}

class HistogramTreatment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // system without checking it again.
        system.reset(CSpecification::parse(QStringLiteral("Lx(1,8)+Ly(1,8)")).createSystem());
        ASSERT_TRUE(system);
    }

    // The library's counts of the picture, treated by hand.
    QMap<int, double> counted(const std::function<void(CTesk&)>& treat) const
    {
        // The histogram returned belongs to the caller, so it is held here until its bins have
        // been returned.
        std::unique_ptr<CTesk> tesk(system->computeHistogram(picture, border));
        treat(*tesk);
        return tesk->histogram;
    }

    std::unique_ptr<CSystem> system;
    const CImage picture = noisePicture(40, 30, 5);
    // Taken off every side, this leaves 34 x 24 = 816 of the 40 x 30 pixels to be counted.
    const int border = 3;
};

TEST_F(HistogramTreatment, ThinsThenNormalisesThenRaises)
{
    // About 16 of the 816 counted pixels, while the 64 bins hold 12.75 on average, so the
    // threshold falls among the counts of noise.
    const double fraction = 0.02;
    const struct
    {
        const char* name;
        // The rows fill this by position: normalize, thin, fraction, grid, power. A field added
        // between these would shift the values after it.
        tesk::Treatment treatment;
        std::function<void(CTesk&)> byHand;
    } cases[] = {
        {"counts as the library gives them", {}, [](CTesk&) {}},
        // Thinning compares with counts: after dividing it would drop every bin.
        {"thinned by a fraction of the counted pixels, then normalised",
         {true, true, fraction, 0, 1.0},
         [&](CTesk& t) {
             t.filter(fraction);
             t.normalize();
         }},
        {"normalised, then raised to a power",
         {true, false, 0.0, 0, 0.5},
         [](CTesk& t) {
             t.normalize();
             // Bins are compared for equality, so a power of 0.5 has to round just as std::sqrt
             // does.
             for (double& value : t.histogram)
                 value = std::sqrt(value);
         }},
        {"raised without normalising",
         {false, false, 0.0, 0, 2.0},
         [](CTesk& t) {
             for (double& value : t.histogram)
                 value = std::pow(value, 2.0);
         }},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<CTesk> treated = tesk::treatedHistogram(*system, picture, border, c.treatment, nullptr);
        ASSERT_TRUE(treated) << c.name;
        EXPECT_EQ(treated->histogram, counted(c.byHand)) << c.name;
    }
}

TEST_F(HistogramTreatment, AGridIsCountedInCellsEachNormalisedThenRaised)
{
    const std::unique_ptr<CTeskGrid> grid(CTeskGrid::compute(*system, picture, border, 2));
    ASSERT_TRUE(grid);
    // concatenated() gives the cells' bins in one histogram with each cell already normalised, so
    // only the power is left to apply by hand.
    QMap<int, double> expected = grid->concatenated().histogram;
    for (double& value : expected)
        value = std::sqrt(value);
    // With a grid the cells are normalised either way, so both values must give the same bins.
    for (bool normalize : {false, true}) {
        tesk::Treatment treatment;
        treatment.normalize = normalize;
        treatment.grid = 2;
        treatment.power = 0.5;
        CStatus status;
        status.code = SC_BAD_STATE;   // left from an earlier call
        const std::unique_ptr<CTesk> treated = tesk::treatedHistogram(*system, picture, border, treatment, &status);
        ASSERT_TRUE(treated);
        EXPECT_EQ(status.code, SC_OK);
        EXPECT_EQ(treated->histogram, expected) << "normalize " << normalize;
    }
}

TEST_F(HistogramTreatment, CellCountsKeepEachCellsCountsWhereTheCellsWouldBeThenRaised)
{
    const std::unique_ptr<CTeskGrid> grid(CTeskGrid::compute(*system, picture, border, 3));
    ASSERT_TRUE(grid);
    QMap<int, double> expected;
    // Each cell owns a run of cellKeys keys. With the 64 joint bins of this system, key 5 of cell
    // 2 lands at 2 x 64 + 5 = 133. Squaring the count stands for the power of 2.
    for (qsizetype c = 0; c < grid->cells.size(); ++c)
        for (auto it = grid->cells[c].histogram.cbegin(); it != grid->cells[c].histogram.cend(); ++it)
            expected.insert(int(c * grid->cellKeys + it.key()), it.value() * it.value());
    tesk::Treatment treatment;
    treatment.grid = 3;
    treatment.cellCounts = true;
    treatment.power = 2.0;
    const std::unique_ptr<CTesk> treated = tesk::treatedHistogram(*system, picture, border, treatment, nullptr);
    ASSERT_TRUE(treated);
    EXPECT_EQ(treated->histogram, expected);
    // Keeping the counts changes the bins only: the pixel count and the maximum value stay those
    // of the normalised form.
    const CTesk normalised = grid->concatenated();
    EXPECT_EQ(treated->pixelCount, normalised.pixelCount);
    EXPECT_EQ(treated->maxValue, normalised.maxValue);
    // A set laid out for the same treatment keeps its cells' counts too.
    QString error;
    // The same histogram twice, so the second half of the result must repeat the first with its
    // keys moved up.
    const std::unique_ptr<CSystemSet> set = tesk::buildSet(QStringLiteral("Lx(1,8)+Ly(1,8);Lx(1,8)+Ly(1,8)"),
                                                           treatment, error, nullptr);
    ASSERT_TRUE(set) << error.toStdString();
    // The grid and the cell counts come from the set as it was built, whereas the power is given
    // with each call.
    const std::unique_ptr<CTesk> both = tesk::treatedSetHistogram(*set, picture, border, 2.0, nullptr);
    ASSERT_TRUE(both);
    QMap<int, double> twice = expected;
    // Walks expected rather than twice, which is being inserted into. Its values are already
    // squared and are not raised again.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        twice.insert(int(set->keyOffset(1) + it.key()), it.value());
    EXPECT_EQ(both->histogram, twice);
}

TEST_F(HistogramTreatment, ThinningMayLeaveNoBinWhichIsAResult)
{
    tesk::Treatment treatment;
    treatment.thin = true;
    // A bin would have to hold every counted pixel to be kept, which noise does not give. An empty
    // histogram must still come back as a non-null result with SC_OK, so callers can tell it from
    // a failure.
    treatment.fraction = 1.0;
    CStatus status;
    const std::unique_ptr<CTesk> treated = tesk::treatedHistogram(*system, picture, border, treatment, &status);
    ASSERT_TRUE(treated);
    EXPECT_TRUE(treated->histogram.isEmpty());
    EXPECT_EQ(status.code, SC_OK);
}

// The library's refusal reaches the caller as its code, for a plain count and for a grid alike.
TEST(HistogramTreatmentRefusal, TheLibrarysCodeReachesTheCaller)
{
    const CImage picture = noisePicture(40, 30, 5);
    const struct
    {
        const char* name;
        const char* specification;
        int border;
        // Zero counts the interior whole. In the last row 30 cells fit the interior's width of 34
        // pixels but not its height of 24.
        int grid;
        StatusCode code;
    } cases[] = {
        {"a negative border, counted whole", "Lx(1,8)", -1, 0, SC_BAD_ARGUMENT},
        // 2^30 joint bins are a histogram; four cells of them are not.
        {"too many bins for the cells of a grid", "Lx(1,65536)+Ly(1,16384)", 3, 2, SC_TOO_MANY_BINS},
        {"more cells across than the interior has pixels", "Lx(1,8)", 3, 30, SC_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<CSystem> system(
            CSpecification::parse(QString::fromUtf8(c.specification)).createSystem());
        ASSERT_TRUE(system) << c.name;
        tesk::Treatment treatment;
        treatment.grid = c.grid;
        CStatus status;
        const std::unique_ptr<CTesk> treated = tesk::treatedHistogram(*system, picture, c.border, treatment, &status);
        EXPECT_FALSE(treated) << c.name;
        EXPECT_EQ(status.code, c.code) << c.name;
        EXPECT_FALSE(status.message.isEmpty()) << c.name;
    }
}

// A set's treated histogram is each of its histograms treated alone as a single system's would be,
// its keys moved up by the spans of the histograms before it.
TEST(SetTreatment, EachHistogramIsTreatedAsASingleSystemWithItsKeysMovedUp)
{
    const CImage picture = noisePicture(40, 30, 5);
    // The two differ in their number of bins, 64 and 216, so an offset worked out from the wrong
    // histogram would show.
    const QString histograms[] = {QStringLiteral("Lx(1,8)+Ly(1,8)"), QStringLiteral("Lxx(1,6)+Lyy(1,6)+Lxy(2,6)")};
    const struct
    {
        const char* name;
        int grid;
        bool normalize;
        double power;
    } cases[] = {
        {"counts of the whole interior", 0, false, 1.0},
        {"the whole interior normalised and raised", 0, true, 0.5},
        {"cells, normalised whatever normalize says", 3, false, 0.5},
    };
    for (const auto& c : cases) {
        tesk::Treatment treatment;
        treatment.grid = c.grid;
        treatment.normalize = c.normalize;
        treatment.power = c.power;
        QString error;
        CStatus status;
        const std::unique_ptr<CSystemSet> set =
            tesk::buildSet(histograms[0] + QStringLiteral(" ; ") + histograms[1], treatment, error, &status);
        ASSERT_TRUE(set) << c.name << ": " << error.toStdString();
        // The border of 2 and the power must match those given to treatedHistogram below, or the
        // two sides would not be comparable.
        const std::unique_ptr<CTesk> treated = tesk::treatedSetHistogram(*set, picture, 2, c.power, &status);
        ASSERT_TRUE(treated) << c.name;
        EXPECT_TRUE(status.isOk()) << c.name;

        QMap<int, double> expected;
        qint64 offset = 0;
        for (const QString& text : histograms) {
            const std::unique_ptr<CSystem> system(CSpecification::parse(text).createSystem());
            ASSERT_TRUE(system);
            const std::unique_ptr<CTesk> alone = tesk::treatedHistogram(*system, picture, 2, treatment, nullptr);
            ASSERT_TRUE(alone) << c.name;
            for (auto bin = alone->histogram.cbegin(); bin != alone->histogram.cend(); ++bin)
                expected.insert(int(offset + bin.key()), bin.value());
            qint64 cellKeys = 1;
            for (const CDescriptor* descriptor : system->descriptorList.descriptors)
                cellKeys *= descriptor->bins;
            // The span grows with the number of cells: the second histogram starts at key 64 when
            // the interior is counted whole, and at 64 x 9 = 576 with a grid of 3.
            offset += cellKeys * (c.grid > 0 ? c.grid * c.grid : 1);
        }
        EXPECT_EQ(treated->histogram, expected) << c.name;
    }
}

TEST(SetTreatment, TheTextDecidesBetweenASetAndASingleSystemAndARefusalHasItsWords)
{
    EXPECT_TRUE(tesk::isSetSpecification(QStringLiteral("Lx(1,8)+Ly(1,8) ; Lxx(1,6)")));
    EXPECT_FALSE(tesk::isSetSpecification(QStringLiteral("Lx(1,8)+Ly(1,8)")));
    // Between brackets a ";" separates nothing: the single system refuses the term.
    EXPECT_FALSE(tesk::isSetSpecification(QStringLiteral("Lx(2;16)")));

    QString error;
    CStatus status;
    // The closing ";" leaves an empty histogram after it, which refuses the whole set.
    EXPECT_FALSE(tesk::buildSet(QStringLiteral("Lx(1,8);"), tesk::Treatment(), error, &status));
    EXPECT_EQ(status.code, SC_BAD_SPECIFICATION);
    EXPECT_FALSE(error.isEmpty());
    // The same words reach callers that read the error text and those that read the status.
    EXPECT_EQ(status.message, error);
}

TEST(BorderCheck, APictureTheBorderLeavesEmptyIsRefusedInTheWordsOfItsOrigin)
{
    const CImage picture(13, 20, IT_GRAY);
    QString reason;
    // A border of 6 leaves one column of the 13, as 13 - 12 = 1, which is enough; a border of 7
    // would need 14. Success leaves the reason empty.
    EXPECT_TRUE(tesk::insideBorder(picture, 6, reason, tesk::BorderOrigin::Option));
    EXPECT_TRUE(reason.isEmpty());
    const struct
    {
        tesk::BorderOrigin origin;
        const char* reason;
    } cases[] = {
        {tesk::BorderOrigin::Option, "13x20 pixels leave nothing inside a border of 7 (--border)"},
        {tesk::BorderOrigin::Model, "13x20 pixels leave nothing inside the model's border of 7 pixels"},
        {tesk::BorderOrigin::Argument, "13x20 pixels leave nothing inside a border of 7"},
    };
    // The reason is reused from one case to the next, so each refusal has to replace the words
    // before it rather than add to them.
    for (const auto& c : cases) {
        EXPECT_FALSE(tesk::insideBorder(picture, 7, reason, c.origin));
        EXPECT_EQ(reason, QString::fromUtf8(c.reason));
    }
    // A border far beyond the picture is counted without overflow.
    EXPECT_FALSE(tesk::insideBorder(picture, 2147483647, reason, tesk::BorderOrigin::Argument));
}

} // namespace
