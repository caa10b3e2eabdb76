// The settings tesk train and HistogramTransformer take when given none: a table of training sets
// (pictures, smallest class, picture size) and what the rule gives them, and the set text built.
#include "default_settings.h"
#include "histogram_treatment.h"

#include <libTESK/CSystemSet.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Checks the settings chosen for training when none are given against a table whose rows hold a
// picture count, a smallest class, a picture size and the settings expected. One parameterised
// test runs over the rows and asks for the settings in grey and in colour, expecting the same
// answer. Rows sit on both sides of the rule's turning points, such as 10000 and 10001 pictures
// for the solver, or 4 and 5 pictures in the smallest class for the search. Plain tests then pin
// the descriptor text, by building the set it names, and the text form of an exponent range.
struct Case
{
    const char* name;
    long long pictures;
    long long smallestClass;
    int width;
    int height;
    // expected
    int grid;
    tesk::ModelFile::Solver solver;
    bool search;
    // Exponents of two as first:last:step, so "0:6:3" stands for C at 1, 8 and 64.
    const char* cRange;
    const char* gammaRange;   // "" for LIBLINEAR
    double holdout;
    double c;                 // trained when there is no search
    // The power of two at the middle of gammaRange: a grid of 7 gives 6 x 49 = 294 cells, log2 of
    // that is about 8.2, hence 1/256 between the exponents -9 and -7.
    double gamma;
};

// ctest lists a case by its name rather than its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const tesk::ModelFile::Solver svm = tesk::ModelFile::LibSvm;
const tesk::ModelFile::Solver linear = tesk::ModelFile::LibLinear;

// 6 histograms x grid^2 cells: gamma's range straddles the whole number nearest -log2 of that.
const Case cases[] = {
    {"clothing_10000_of_28x28", 10000, 1000, 28, 28, 7, svm, true, "0:6:3", "-9:-7:2", 0.2, 8, 1.0 / 256},
    {"clothing_60000_of_28x28", 60000, 6000, 28, 28, 7, linear, true, "-9:-3:2", "", 0.1, 1.0 / 32, 0},
    {"first_count_for_the_linear_solver", 10001, 1000, 28, 28, 7, linear, true, "-9:-3:2", "", 0.1, 1.0 / 32, 0},
    {"faces_100_of_25x25", 100, 50, 25, 25, 6, svm, true, "0:6:3", "-9:-7:2", 0.2, 8, 1.0 / 256},
    {"textures_384_of_32x32", 384, 128, 32, 32, 8, svm, true, "0:6:3", "-10:-8:2", 0.2, 8, 1.0 / 512},
    {"large_pictures_keep_8_cells", 500, 100, 640, 480, 8, svm, true, "0:6:3", "-10:-8:2", 0.2, 8, 1.0 / 512},
    {"a_strip_follows_its_short_side", 500, 100, 200, 9, 2, svm, true, "0:6:3", "-6:-4:2", 0.2, 8, 1.0 / 32},
    {"tiny_pictures_have_one_cell", 500, 100, 3, 3, 1, svm, true, "0:6:3", "-4:-2:2", 0.2, 8, 1.0 / 8},
    {"seven_pixels_have_one_cell", 500, 100, 7, 64, 1, svm, true, "0:6:3", "-4:-2:2", 0.2, 8, 1.0 / 8},
    {"no_size_counts_as_the_smallest", 500, 100, 0, -5, 1, svm, true, "0:6:3", "-4:-2:2", 0.2, 8, 1.0 / 8},
    {"a_class_of_four_trains_at_once", 500, 4, 28, 28, 7, svm, false, "0:6:3", "-9:-7:2", 0.2, 8, 1.0 / 256},
    {"a_class_of_five_searches", 500, 5, 28, 28, 7, svm, true, "0:6:3", "-9:-7:2", 0.2, 8, 1.0 / 256},
    {"linear_with_a_small_class_at_once", 20000, 2, 28, 28, 7, linear, false, "-9:-3:2", "", 0.1, 1.0 / 32, 0},
    {"no_pictures", 0, 0, 28, 28, 7, svm, false, "0:6:3", "-9:-7:2", 0.2, 8, 1.0 / 256},
};

class DefaultSettingsTable : public testing::TestWithParam<Case>
{
};

TEST_P(DefaultSettingsTable, TheRuleGivesTheExpectedSettingsInGreyAndColour)
{
    const Case& expected = GetParam();
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        const tesk::DefaultSettings s =
            tesk::defaultSettings(expected.pictures, expected.smallestClass, expected.width, expected.height, colour);
        EXPECT_EQ(s.descriptor.grid, expected.grid);
        EXPECT_EQ(s.descriptor.border, 0);
        EXPECT_EQ(s.descriptor.power, 0.5);
        EXPECT_EQ(s.descriptor.fitQuantile, 0.005);
        // Only agreement with defaultDescriptor is checked here; the text itself is pinned once,
        // in TheSetBuildsSixHistogramsOfTheStatedBins.
        EXPECT_EQ(s.descriptor.specification, tesk::defaultDescriptor(expected.width, expected.height).specification);
        EXPECT_EQ(s.solver, expected.solver);
        EXPECT_EQ(s.rbf, expected.solver == svm);
        EXPECT_EQ(s.search, expected.search);
        EXPECT_EQ(tesk::exponentRangeText(s.cRange), QString::fromLatin1(expected.cRange));
        // Rows for the linear solver hold "" and 0 for gamma as fillers, so these are compared
        // only when there is an RBF kernel.
        if (s.rbf) {
            EXPECT_EQ(tesk::exponentRangeText(s.gammaRange), QString::fromLatin1(expected.gammaRange));
            // Exact comparison holds because the expected gammas are powers of two, which a double
            // represents without rounding.
            EXPECT_EQ(s.gamma, expected.gamma);
        }
        EXPECT_EQ(s.holdout, expected.holdout);
        EXPECT_EQ(s.c, expected.c);
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Sizes, DefaultSettingsTable, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The text must be a set the front ends build, with the histograms the rule's gamma counts.
TEST(DefaultSettings, TheSetBuildsSixHistogramsOfTheStatedBins)
{
    EXPECT_EQ(tesk::defaultDescriptor(28, 28).specification,
              QStringLiteral("Lx(1,8)+Ly(1,8) ; Lxx(1,6)+Lyy(1,6)+Lxy(1,6) ; Lx(2,8)+Ly(2,8) ; "
                             "Lxx(2,6)+Lyy(2,6)+Lxy(2,6) ; Lx(4,8)+Ly(4,8) ; Lxx(4,6)+Lyy(4,6)+Lxy(4,6)"));
    // The text is the same at every size while the grid follows the side: 3 pixels give 1 cell
    // across and 28 give 7.
    for (int side : {3, 28, 640}) {
        const tesk::DefaultDescriptor d = tesk::defaultDescriptor(side, side);
        SCOPED_TRACE(d.specification.toStdString());
        ASSERT_TRUE(tesk::isSetSpecification(d.specification));
        tesk::Treatment treatment;
        treatment.normalize = true;
        treatment.grid = d.grid;
        treatment.power = d.power;
        QString error;
        const std::unique_ptr<CSystemSet> set = tesk::buildSet(d.specification, treatment, error, nullptr);
        ASSERT_NE(set, nullptr) << error.toStdString();
        ASSERT_EQ(set->histogramCount(), 6);
        const qint64 cells = qint64(d.grid) * d.grid;
        for (int h = 0; h < 6; ++h)
            EXPECT_EQ(set->cellKeys(h), h % 2 == 0 ? 8 * 8 : 6 * 6 * 6) << h;
        // The three even histograms have 8 x 8 = 64 bins and the three odd ones 6 x 6 x 6 = 216,
        // so a cell takes 840 keys; a grid of 7 makes that 840 x 49 = 41160.
        EXPECT_EQ(set->keyCount(), 3 * (64 + 216) * cells);
    }
}

TEST(DefaultSettings, TheRangeTextIsTheOptionsForm)
{
    EXPECT_EQ(tesk::exponentRangeText({-9, -3, 2}), QStringLiteral("-9:-3:2"));
    EXPECT_EQ(tesk::exponentRangeText({0, 6, 3}), QStringLiteral("0:6:3"));
}

} // namespace
