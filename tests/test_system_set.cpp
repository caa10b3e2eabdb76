// Sets of joint histograms: how CSpecification reads them, and CSystemSet against the same
// histograms computed one CSystem at a time (computeHistogram, CTeskGrid::compute) with their keys
// moved up, bit for bit, over sets of one to three histograms, shared and separate scales, grids,
// borders, grey and RGB, bands forced thin, the whole-matrix path and every vector path.
#include "AoutCapture.h"
#include "PlainScaleSpace.h"

#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskGrid.h>
#include <libTESK/histogram_strips.h>

#include <gtest/gtest.h>

#include <QList>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

CImage picture(int width, int height, bool rgb, std::uint32_t seed)
{
    const std::vector<unsigned char> bytes = plainTestPicture(width, height, rgb, seed);
    return CImage(reinterpret_cast<const char*>(bytes.data()), width, height, rgb ? IT_RGB : IT_GRAY);
}

// Holds the strip limits for one scope. The destructor runs when an ASSERT returns early too, so a
// forced band height cannot leak into the next test. It sets both limits to 0 and does not bring
// back earlier values, so two of these must not be nested.
class StripLimits
{
public:
    StripLimits(int bandRows, int kernelRows) { tesk_testing::setStripLimits(bandRows, kernelRows); }
    ~StripLimits() { tesk_testing::setStripLimits(0, 0); }
    // A copy would reset the limits when it is destroyed, while the first object's scope still
    // counts on them.
    StripLimits(const StripLimits&) = delete;
    StripLimits& operator=(const StripLimits&) = delete;
};

// What both ways of computing are reduced to before they are compared. std::map keeps the keys in
// order, so rbegin() is the largest key, and its == compares the doubles without tolerance. The
// default maxValue of -1 is also what an empty histogram reports.
struct Result
{
    std::map<int, double> bins;
    double pixelCount = 0.0;
    double maxValue = -1.0;
};

// Each histogram alone, by a system of its own terms, its keys moved up past the ones before.
Result oneSystemAtATime(const CSpecification& set, const QList<CHistogramLayout>& layouts, const CImage& image,
                        int border)
{
    Result result;
    // Kept in 64 bits, as are the spans, because a grid multiplies the joint bins by its cells.
    // With 64 joint bins and a 7 x 7 grid the first histogram spans 3136 keys, so the second one's
    // key 5 becomes 3141.
    qint64 offset = 0;
    for (int h = 0; h < set.histogramCount(); ++h) {
        const CSpecification one = set.histogram(h);
        const std::unique_ptr<CSystem> system(one.createSystem());
        const CHistogramLayout layout = layouts[h];
        // The keys a histogram takes up whether or not they are filled: the next offset has to
        // depend on the layout alone, not on the picture.
        qint64 span = one.jointBins();
        QMap<int, double> bins;
        // Grid 0 is one histogram of the whole interior and bypasses CTeskGrid. Grid 1 is a grid
        // of a single cell and takes the other branch.
        if (layout.grid == 0) {
            const std::unique_ptr<CTesk> whole(system->computeHistogram(image, border));
            // Normalizing comes before the bins and the maximum are read, so that both describe
            // the same state of the histogram.
            if (layout.normalize)
                whole->normalize();
            bins = whole->histogram;
            // Overwritten by each histogram, so the last one's count stands, whereas maxValue
            // gathers the largest over all of them. The set is held to the same convention.
            result.pixelCount = whole->pixelCount;
            result.maxValue = std::max(result.maxValue, whole->maxValue);
        } else {
            const std::unique_ptr<CTeskGrid> grid(CTeskGrid::compute(*system, image, border, layout.grid));
            span *= qint64(layout.grid) * layout.grid;
            const CTesk joined = grid->concatenated();
            // The joined histogram supplies the bins only for a normalized layout. For plain
            // counts the cells are read one by one, with the cell index times cellKeys added to
            // each key: key 5 of cell 2 with 64 keys per cell becomes 133.
            if (layout.normalize) {
                bins = joined.histogram;
            } else {
                for (qsizetype c = 0; c < grid->cells.size(); ++c)
                    for (auto it = grid->cells[c].histogram.cbegin(); it != grid->cells[c].histogram.cend(); ++it)
                        bins.insert(int(c * grid->cellKeys + it.key()), it.value());
            }
            // Count and maximum come from the joined histogram in both branches, so for counted
            // cells too the set must report the joined maximum and not one taken from the bins
            // copied above.
            result.pixelCount = joined.pixelCount;
            result.maxValue = std::max(result.maxValue, joined.maxValue);
        }
        // The cast to int is exact as long as the whole set's keys fit an int, a bound that
        // CSystemSet::create enforces by refusing larger sets.
        for (auto it = bins.cbegin(); it != bins.cend(); ++it)
            result.bins[int(offset + it.key())] = it.value();
        offset += span;
    }
    return result;
}

Result ofSet(const CSystemSet& set, const CImage& image, int border)
{
    Result result;
    // The caller owns the returned histogram. EXPECT is used because ASSERT can only return from a
    // void function; after a null the default Result goes back, and the caller's comparison with
    // filled bins fails as well.
    const std::unique_ptr<CTesk> histogram(set.computeHistogram(image, border));
    EXPECT_NE(histogram, nullptr);
    if (histogram) {
        result.bins = histogram->histogram.toStdMap();
        result.pixelCount = histogram->pixelCount;
        result.maxValue = histogram->maxValue;
    }
    return result;
}

// --- the set against one system at a time ---------------------------------------------------------

struct SetCase
{
    // Also becomes the test's name through the generator lambda, so it must be unique within its
    // table and hold only letters, digits and underscores.
    const char* name;
    const char* specification;
    // One layout per histogram, in the order of the text; create() refuses a list that is shorter
    // than the set.
    std::vector<CHistogramLayout> layouts;
    int width;
    int height;
    bool rgb;
    int border;
    int bandRows;     // 0: chosen from the width
    int kernelRows;   // 0: the library's limit; small: the whole-matrix path
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* os)
{
    *os << c.name;
}

// Five different outputs at one scale, with 8 * 8 = 64 and 6 * 6 * 6 = 216 joint bins. The spaces
// around the ';' are there to be ignored by the parser.
const char* const kTwoSharingAScale = "Lx(1,8)+Ly(1,8) ; Lxx(1,6)+Lyy(1,6)+Lxy(1,6)";

// The sizes are picked for their remainders. 13 x 11 with border 1 leaves 11 x 9, so a grid of 9
// has cells one row high and one or two columns wide. 57 rows in 7 cells give cells of about 8
// rows, which bands of 5 rows cut through. A grid of 9 over 64 * 64 bins needs 81 * 4096 = 331776
// counters. A kernelRows of 3 is small enough to turn the strips off.
const SetCase setCases[] = {
    {"OneHistogramWhole", "Lx(2,16)+Ly(2,16)", {{0, true}}, 40, 30, false, 6, 0, 0},
    {"OneHistogramCounts", "L(1,4)+Lxy(2,5)", {{0, false}}, 33, 27, true, 3, 0, 0},
    {"TwoSharingAScaleGridSeven", kTwoSharingAScale, {{7, true}, {7, true}}, 28, 28, false, 0, 0, 0},
    {"TwoSharingAScaleRgbBorder", kTwoSharingAScale, {{3, true}, {3, true}}, 31, 26, true, 2, 0, 0},
    {"TwoOnSeparateScales", "Lx(1,8)+Ly(1,8);Lx(2,4)+Ly(4,4)+L(0.5,3)", {{3, true}, {1, true}}, 37, 41, true, 2, 0, 0},
    {"ThreeMixedLayouts", "L(1,4)+Lx(1,8,-20,20);Lx(1,4)+Lyy(2,6);Lxy(4,5)+L(0,3)",
     {{0, true}, {3, false}, {1, true}}, 45, 38, true, 3, 0, 0},
    {"ThreeCountedInCells", "Lx(2,6)+Ly(2,6);Lxx(2,4);Lx(2,3)+Lyy(9,3)", {{3, false}, {0, false}, {2, false}},
     29, 35, false, 1, 0, 0},
    {"OneTermTwiceInAHistogram", "Lx(1,8)+Lx(1,8);Ly(1,4)+Lx(1,2)", {{2, true}, {0, true}}, 20, 22, false, 0, 0, 0},
    {"CellsBeyondOneCountArray", "Lx(1,64)+Ly(1,64);Lxx(1,4)", {{9, true}, {9, false}}, 30, 33, false, 1, 4, 0},
    {"CellsOfOnePixel", "Lx(1,4)+Ly(1,4);Lxy(1,3)", {{9, true}, {9, false}}, 13, 11, true, 1, 0, 0},
    {"BandsOfOneRow", "Lx(1,8)+Ly(1,8);Lxx(2,6)+Lyy(4,6);L(0,5)", {{3, true}, {0, true}, {2, false}}, 23, 40, true, 2,
     1, 0},
    {"BandsCutAcrossCells", kTwoSharingAScale, {{7, true}, {3, false}}, 28, 57, false, 0, 5, 0},
    {"WholeMatrixPath", "Lx(1,8)+Ly(1,8);Lxx(1,6)+Lyy(2,6);L(0,4)", {{3, true}, {0, false}, {2, true}}, 27, 31, true, 2,
     0, 3},
};

class SetAgainstSystems : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(SetAgainstSystems, GivesEachSystemsHistogramWithItsKeysMovedUp)
{
    const SetCase& c = GetParam();
    // Must stand before any computing and live to the end of the test, so that the single systems
    // and the set run under the same limits.
    const StripLimits limits(c.bandRows, c.kernelRows);
    const CSpecification specification = CSpecification::parseSet(QString::fromUtf8(c.specification));
    ASSERT_TRUE(specification.isValid()) << specification.error().toStdString();
    const QList<CHistogramLayout> layouts(c.layouts.begin(), c.layouts.end());
    // Opened before create() so that lines written while the set is made are caught too; the last
    // check wants none from either step.
    AoutCapture capture;
    const std::unique_ptr<CSystemSet> set(CSystemSet::create(specification, layouts));
    ASSERT_NE(set, nullptr);
    // Two pictures go through the same set object, so anything left over from the first call would
    // show in the second.
    for (std::uint32_t seed : {1u, 2u}) {
        const CImage image = picture(c.width, c.height, c.rgb, seed);
        const Result expected = oneSystemAtATime(specification, layouts, image, c.border);
        const Result actual = ofSet(*set, image, c.border);
        // Reads the bands of the latest computation, so it has to follow ofSet() with nothing
        // computed in between. Zero bands means the whole-matrix path, expected exactly where the
        // case lowers the kernel limit.
        EXPECT_EQ(tesk_testing::lastStripBands() == 0, c.kernelRows != 0);
        // Two empty maps would compare equal and prove nothing.
        ASSERT_FALSE(expected.bins.empty());
        EXPECT_EQ(actual.bins, expected.bins);
        EXPECT_EQ(actual.pixelCount, expected.pixelCount);
        EXPECT_EQ(actual.maxValue, expected.maxValue);
        EXPECT_LT(actual.bins.rbegin()->first, set->keyCount());
    }
    EXPECT_EQ(capture.text(), QString());
}

INSTANTIATE_TEST_SUITE_P(Sets, SetAgainstSystems, ::testing::ValuesIn(setCases),
                         [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

TEST(SystemSet, ManyLargeHistogramsGiveEachSystemsHistogram)
{
    // Seventeen histograms of 8 x 8 cells of 4096 joint bins: more counters than the set counts
    // in arrays, so that the last ones are counted cell by cell.
    QString text = QStringLiteral("Lx(1,64)+Ly(1,64)");
    // Starts at 1 because the first histogram is already in the text, giving 17 in all. Odd ones
    // mix scales 1 and 2, even ones bring in second derivatives, so the 34 terms come down to five
    // outputs. Together the histograms span 17 * 64 * 4096 = 4456448 keys.
    for (int i = 1; i < 17; ++i)
        text += i % 2 ? QStringLiteral(";Lx(1,64)+Ly(2,64)") : QStringLiteral(";Lxx(1,64)+Lyy(1,64)");
    const CSpecification specification = CSpecification::parseSet(text);
    ASSERT_EQ(specification.histogramCount(), 17);
    const QList<CHistogramLayout> layouts(17, CHistogramLayout{8, true});
    const std::unique_ptr<CSystemSet> set(CSystemSet::create(specification, layouts));
    ASSERT_NE(set, nullptr);
    const CImage image = picture(21, 19, true, 4);
    const Result expected = oneSystemAtATime(specification, layouts, image, 1);
    const Result actual = ofSet(*set, image, 1);
    EXPECT_EQ(actual.bins, expected.bins);
    EXPECT_EQ(actual.maxValue, expected.maxValue);
}

TEST(SystemSet, EveryVectorPathGivesTheSameSet)
{
    const CSpecification specification = CSpecification::parseSet(kTwoSharingAScale);
    // This overload gives every histogram the same grid and normalization, equal to the {7, true}
    // pairs passed to the reference below.
    const std::unique_ptr<CSystemSet> set(CSystemSet::create(specification, 7, true));
    ASSERT_NE(set, nullptr);
    const CImage image = picture(28, 28, false, 7);
    // Computed once, before a path is forced, so that every path is held against one and the same
    // result.
    const Result expected = oneSystemAtATime(specification, {{7, true}, {7, true}}, image, 0);
    for (VectorPath path : {VP_BASELINE, VP_AVX2, VP_AVX512}) {
        // Both checks are needed to skip a path: the setter may decline, or another path may be in
        // force afterwards.
        if (!CMatrix::setVectorPath(path) || CMatrix::vectorPath() != path)
            continue;   // the processor lacks it
        EXPECT_EQ(ofSet(*set, image, 0).bins, expected.bins) << int(path);
    }
    // The path is set through a static call and outlasts this test, so it is handed back to the
    // automatic choice. The loop uses EXPECT, so a mismatch does not return before this line.
    CMatrix::setVectorPath(VP_AUTO);
}

TEST(SystemSet, ComputesEachKindAtEachScaleOnceAndLaysOutTheKeys)
{
    // Lx(1,...) in both histograms, Ly(1,...) and Lx(2,...) once each.
    const std::unique_ptr<CSystemSet> set(
        CSystemSet::create(CSpecification::parseSet("Lx(1,8)+Ly(1,8);Lx(1,4)+Lx(2,3)"), {{7, true}, {0, false}}));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->outputCount(), 3);
    EXPECT_EQ(set->histogramCount(), 2);
    EXPECT_EQ(set->cellKeys(0), 64);
    // 4 * 3 joint bins. With grid 0 the histogram adds them once to the key count, whereas the
    // first one adds its 64 keys for each of 49 cells: 3136 + 12 = 3148.
    EXPECT_EQ(set->cellKeys(1), 12);
    EXPECT_EQ(set->keyOffset(0), 0);
    EXPECT_EQ(set->keyOffset(1), 49 * 64);
    EXPECT_EQ(set->keyCount(), 49 * 64 + 12);
    // The layout comes back as it was given; grid 0 is not turned into 1.
    EXPECT_EQ(set->layout(1).grid, 0);
    EXPECT_FALSE(set->layout(1).normalize);
}

// --- refusals -------------------------------------------------------------------------------------

struct RefusedSet
{
    const char* name;
    const char* specification;
    std::vector<CHistogramLayout> layouts;
    // Everything expected on aout, newline included, so a second message would fail the case as
    // well.
    const char* line;
};

void PrintTo(const RefusedSet& c, std::ostream* os)
{
    *os << c.name;
}

// The two key cases sit just past the limit. 65536 * 32767 = 2147418112, and another 65536 makes
// 2147483648, one more than an int holds. 16384 * 16384 cells of 8 keys reach 2147483648 by
// themselves, and the second histogram adds 2. Bins or grid alone would pass; only their sum over
// the set is refused.
const RefusedSet refusedSets[] = {
    {"RefusedSpecification", "Lx(1,8);Ly(1,0)", {{0, true}, {0, true}},
     "ERROR: a set of histograms cannot be made of a refused specification: term 2 ('Ly(1,0)') has no bins: write "
     "NAME(SCALE,BINS), for example Lx(2,16)\n"},
    {"FewerLayoutsThanHistograms", "Lx(1,8);Ly(1,8);L(1,2)", {{0, true}, {0, true}},
     "ERROR: 2 layouts for the 3 joint histograms of 'Lx(1,8);Ly(1,8);L(1,2)'\n"},
    {"NegativeGrid", "Lx(1,8);Ly(1,8)", {{2, true}, {-1, true}},
     "ERROR: the grid of joint histogram 2 must not be negative, not -1\n"},
    {"KeysOneBeyondTheLargest", "Lx(1,65536)+Ly(1,32767);Lx(1,65536)", {{0, true}, {0, true}},
     "ERROR: the set spans 2147483648 keys; a histogram key holds at most 2147483647\n"},
    {"CellsTakeTheKeysBeyond", "Lx(1,8);Ly(1,2)", {{16384, true}, {0, true}},
     "ERROR: the set spans 2147483650 keys; a histogram key holds at most 2147483647\n"},
};

class SetRefused : public ::testing::TestWithParam<RefusedSet>
{
};

TEST_P(SetRefused, IsNullWithOneLine)
{
    const RefusedSet& c = GetParam();
    AoutCapture capture;
    const std::unique_ptr<CSystemSet> set(CSystemSet::create(CSpecification::parseSet(QString::fromUtf8(c.specification)),
                                                             QList<CHistogramLayout>(c.layouts.begin(), c.layouts.end())));
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(capture.text(), QString::fromUtf8(c.line));
}

INSTANTIATE_TEST_SUITE_P(Sets, SetRefused, ::testing::ValuesIn(refusedSets),
                         [](const ::testing::TestParamInfo<RefusedSet>& info) { return std::string(info.param.name); });

TEST(SystemSet, TakesKeysUpToTheLargest)
{
    // 2147418112 + 65535 = 2147483647, one bin fewer than the refused neighbour in the table
    // above. The key count equals INT_MAX, so the largest possible key is INT_MAX - 1.
    const std::unique_ptr<CSystemSet> set(
        CSystemSet::create(CSpecification::parseSet("Lx(1,65536)+Ly(1,32767);Lx(1,65535)"), 0, true));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->keyCount(), qint64(INT_MAX));
    // The last histogram's keys start where the first one's end.
    const CImage image = picture(9, 8, false, 3);
    const std::unique_ptr<CTesk> histogram(set->computeHistogram(image, 0));
    ASSERT_NE(histogram, nullptr);
    // The product is the second histogram's offset and still fits an int. A last key below it
    // would mean that the second histogram's keys were lost or wrapped around.
    EXPECT_GE(histogram->histogram.lastKey(), 65536 * 32767);
}

struct RefusedPicture
{
    const char* name;
    int width;
    int height;
    ImageType type;
    int border;
    const char* line;   // what begins the lines on aout
};

void PrintTo(const RefusedPicture& c, std::ostream* os)
{
    *os << c.name;
}

// Judged against a grid of 8. 20 x 9 with border 1 leaves 18 x 7: enough columns, but one row too
// few. 20 x 20 with border 10 leaves 0 x 0, which gives an empty histogram without any message.
const RefusedPicture refusedPictures[] = {
    {"NegativeBorder", 20, 20, IT_GRAY, -1, "ERROR: the border must not be negative. \n"},
    {"MoreCellsThanInteriorRows", 20, 9, IT_GRAY, 1,
     "ERROR: the grid has more cells across than the interior has pixels. \n"},
    {"BorderLeavesNothing", 20, 20, IT_RGB, 10, ""},
};

class SetRefusesPicture : public ::testing::TestWithParam<RefusedPicture>
{
};

TEST_P(SetRefusesPicture, WithAnEmptyHistogram)
{
    const RefusedPicture& c = GetParam();
    // The first histogram has no grid and could be computed for the picture with too few rows. The
    // second one's grid still makes the whole result empty, so a set never comes back partly
    // filled there.
    const std::unique_ptr<CSystemSet> set(CSystemSet::create(CSpecification::parseSet(kTwoSharingAScale),
                                                             {{0, true}, {8, true}}));
    ASSERT_NE(set, nullptr);
    const CImage image = picture(c.width, c.height, c.type == IT_RGB, 5);
    AoutCapture capture;
    const std::unique_ptr<CTesk> histogram(set->computeHistogram(image, c.border));
    // A refused picture gives an empty histogram, not null; null is what create() returns for a
    // refused set.
    ASSERT_NE(histogram, nullptr);
    EXPECT_TRUE(histogram->histogram.isEmpty());
    EXPECT_EQ(histogram->pixelCount, 0.0);
    EXPECT_EQ(histogram->maxValue, -1.0);
    // With a text, only the beginning is compared, since more lines may follow. An empty text asks
    // for complete silence.
    if (*c.line)
        EXPECT_TRUE(capture.text().startsWith(QString::fromUtf8(c.line))) << capture.text().toStdString();
    else
        EXPECT_EQ(capture.text(), QString());
}

INSTANTIATE_TEST_SUITE_P(Sets, SetRefusesPicture, ::testing::ValuesIn(refusedPictures),
                         [](const ::testing::TestParamInfo<RefusedPicture>& info) { return std::string(info.param.name); });

TEST(SystemSet, ReadsAPictureOfNoTypeOnceAsEachSystemReadsIt)
{
    // The channel cache says so and reads zeros: the whole-matrix path, its line written once.
    const CSpecification specification = CSpecification::parseSet(kTwoSharingAScale);
    const std::unique_ptr<CSystemSet> set(CSystemSet::create(specification, {{0, false}, {4, true}}));
    ASSERT_NE(set, nullptr);
    CImage image = picture(20, 20, false, 5);
    // Changed after construction, so the image keeps its size and data and only the type is
    // unsupported.
    image.type = IT_NONE;
    Result expected;
    {
        // Keeps the reference's own messages out of the capture that is checked. The inner scope
        // ends it before the second capture opens.
        AoutCapture ignored;
        expected = oneSystemAtATime(specification, {{0, false}, {4, true}}, image, 1);
    }
    AoutCapture capture;
    const Result actual = ofSet(*set, image, 1);
    // Compared as a whole, so the message written twice, once per histogram for example, would
    // fail.
    EXPECT_EQ(capture.text(), QStringLiteral("ERROR: Image type not supported!"));
    EXPECT_EQ(actual.bins, expected.bins);
    EXPECT_EQ(actual.pixelCount, expected.pixelCount);
    EXPECT_EQ(actual.maxValue, expected.maxValue);
}

// --- reading a set --------------------------------------------------------------------------------

TEST(SpecificationSet, ReadsEachHistogramAndWritesItBack)
{
    const CSpecification set = CSpecification::parseSet(" Lx(1,8)+Ly(1,8) ;\n Lxx(1,6)+Lyy(1,6)+Lxy(1,6,-10,10) ");
    ASSERT_TRUE(set.isValid()) << set.error().toStdString();
    EXPECT_EQ(set.histogramCount(), 2);
    // terms() is one flat list over all histograms, so index 2 is the first term of the second
    // histogram.
    ASSERT_EQ(set.terms().size(), 5);
    EXPECT_EQ(set.terms()[2].name, QStringLiteral("Lxx"));
    // The bins of the histograms are added, not multiplied: 8 * 8 + 6 * 6 * 6 = 280.
    EXPECT_EQ(set.jointBins(), 64 + 216);
    // The canonical text drops white space but keeps the range, and reading it again must give the
    // same text. The plain text drops the range too.
    EXPECT_EQ(set.canonicalText(), QStringLiteral("Lx(1,8)+Ly(1,8);Lxx(1,6)+Lyy(1,6)+Lxy(1,6,-10,10)"));
    EXPECT_EQ(set.plainText(), QStringLiteral("Lx(1,8)+Ly(1,8);Lxx(1,6)+Lyy(1,6)+Lxy(1,6)"));
    EXPECT_EQ(CSpecification::parseSet(set.canonicalText()).canonicalText(), set.canonicalText());
    // One scale: the kernels of one histogram of all five terms.
    EXPECT_EQ(set.kernelBytes(), CSpecification::parse("Lx(1,8)+Ly(1,8)+Lxx(1,6)+Lyy(1,6)+Lxy(1,6)").kernelBytes());
    EXPECT_EQ(set.border(), 4);

    const CSpecification second = set.histogram(1);
    ASSERT_TRUE(second.isValid());
    EXPECT_EQ(second.histogramCount(), 1);
    EXPECT_EQ(second.canonicalText(), QStringLiteral("Lxx(1,6)+Lyy(1,6)+Lxy(1,6,-10,10)"));
    EXPECT_EQ(second.jointBins(), 216);
    // Histograms are numbered from 0, so 2 is one past the end; either index out of range gives an
    // invalid specification.
    EXPECT_FALSE(set.histogram(2).isValid());
    EXPECT_FALSE(set.histogram(-1).isValid());

    // One range per term, counted through the whole set. An existing range is replaced: -10,10 on
    // Lxy becomes -5,5.
    const CSpecification ranged = set.withRanges({{-1, 1}, {-2, 2}, {-3, 3}, {-4, 4}, {-5, 5}});
    ASSERT_TRUE(ranged.isValid()) << ranged.error().toStdString();
    EXPECT_EQ(ranged.histogramCount(), 2);
    EXPECT_EQ(ranged.canonicalText(),
              QStringLiteral("Lx(1,8,-1,1)+Ly(1,8,-2,2);Lxx(1,6,-3,3)+Lyy(1,6,-4,4)+Lxy(1,6,-5,5)"));
}

TEST(SpecificationSet, OneHistogramIsReadAsParseReadsIt)
{
    // Refused texts belong here as much as good ones, since error text and term number must agree
    // too. The ';' inside the parentheses of the second text must lead both readers to the same
    // answer, and 65536 * 32768 is one joint bin over the limit.
    for (const char* text : {"Lx(2,16)+Ly(2,16)", "Lx(2;16)", "Lx(2,16)+", "Lzz(1,2)+Lx(1,0)", "Lx(1,65536)+Ly(1,32768)",
                             " L(0,4) + Lxy(2,3,-1,1)", "Lx(1e+2,4)", ""}) {
        const CSpecification set = CSpecification::parseSet(QString::fromUtf8(text));
        const CSpecification one = CSpecification::parse(QString::fromUtf8(text));
        EXPECT_EQ(set.isValid(), one.isValid()) << text;
        EXPECT_EQ(set.error(), one.error()) << text;
        EXPECT_EQ(set.errorTerm(), one.errorTerm()) << text;
        EXPECT_EQ(set.canonicalText(), one.canonicalText()) << text;
        EXPECT_EQ(set.histogramCount(), one.isValid() ? 1 : 0) << text;
    }
}

TEST(SpecificationSet, ParseTakesOneHistogramAndCreateSystemOneSystem)
{
    const CSpecification refused = CSpecification::parse(kTwoSharingAScale);
    EXPECT_FALSE(refused.isValid());
    // Term 0 means that the trouble lies with the text as a whole, not with one term.
    EXPECT_EQ(refused.errorTerm(), 0);
    EXPECT_TRUE(refused.error().contains(QStringLiteral("holds 2 joint histograms separated by ';'")))
        << refused.error().toStdString();

    AoutCapture capture;
    // A valid set is still no single system: the call returns null and writes its reason to aout.
    EXPECT_EQ(CSpecification::parseSet(kTwoSharingAScale).createSystem(), nullptr);
    EXPECT_TRUE(capture.text().startsWith(QStringLiteral("ERROR: 'Lx(1,8)+Ly(1,8);Lxx(1,6)+Lyy(1,6)+Lxy(1,6)' holds 2 "
                                                         "joint histograms")))
        << capture.text().toStdString();
}

struct RefusedText
{
    const char* name;
    const char* text;
    // Counted from 1 through the whole text, across the ';'. 0 stands for the whole.
    int errorTerm;
    // Null leaves the wording unchecked; the term number is compared either way.
    const char* error;
};

void PrintTo(const RefusedText& c, std::ostream* os)
{
    *os << c.name;
}

// The pairs show which trouble wins. In "Lx(1,0);Lzz(1,6)" term 1 has no bins, yet term 2 is
// named, because unknown names are reported first. "Lx(1,8);" lacks a whole histogram, while
// "Lx(1,8);+Ly(1,8)" only lacks a term, and the messages differ. Lyy(1,0) is the second term of
// its histogram but term 4 of the text.
const RefusedText refusedTexts[] = {
    {"TermNumberedThroughTheWholeText", "Lx(1,8)+Ly(1,8);Lxx(1,6)+Lyy(1,0)", 4,
     "term 4 ('Lyy(1,0)') has no bins: write NAME(SCALE,BINS), for example Lx(2,16)"},
    {"UnknownNameInTheSecondHistogram", "Lx(1,8)+Zy(1,8);Lzz(1,6)", 2, nullptr},
    {"UnknownNamesBeforeOtherTroubles", "Lx(1,0);Lzz(1,6)", 2, nullptr},
    {"EmptyLastHistogram", "Lx(1,8);", 2,
     "term 2 is empty: joint histogram 2 of the set has no terms (joint histograms are separated by ';', their "
     "terms joined by '+')"},
    {"EmptyMiddleHistogram", "Lx(1,8); ;Ly(1,8)", 2, nullptr},
    {"EmptyTermAfterTheSeparator", "Lx(1,8);+Ly(1,8)", 2,
     "term 2 is empty (terms NAME(SCALE,BINS) are joined by '+')"},
    {"JointBinsPerHistogram", "Lx(1,8);Lx(1,65536)+Ly(1,32768)", 0,
     "joint histogram 2 ('Lx(1,65536)+Ly(1,32768)') of the set has 2147483648 joint bins; a histogram key holds at "
     "most 2147483647"},
    {"KernelsCountedOverTheSet", "L(7.8e12,2);L(7.7e12,2)", 0, nullptr},
};

class SpecificationSetRefused : public ::testing::TestWithParam<RefusedText>
{
};

TEST_P(SpecificationSetRefused, NamesTheTermOrTheWhole)
{
    const RefusedText& c = GetParam();
    const CSpecification set = CSpecification::parseSet(QString::fromUtf8(c.text));
    EXPECT_FALSE(set.isValid());
    EXPECT_EQ(set.errorTerm(), c.errorTerm) << set.error().toStdString();
    if (c.error) {
        EXPECT_EQ(set.error(), QString::fromUtf8(c.error));
    }
    // A refused specification keeps nothing of what was read, not even the histograms before the
    // faulty term.
    EXPECT_EQ(set.histogramCount(), 0);
    EXPECT_TRUE(set.terms().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sets, SpecificationSetRefused, ::testing::ValuesIn(refusedTexts),
                         [](const ::testing::TestParamInfo<RefusedText>& info) { return std::string(info.param.name); });

TEST(SpecificationSet, BoundsEachHistogramsKeysAndTheSetsKernels)
{
    // Each histogram within 2^31 - 1 joint bins; the set as a whole is CSystemSet's to bound.
    EXPECT_TRUE(CSpecification::parseSet("Lx(1,65536)+Ly(1,32767);Lx(1,65536)+Ly(1,32767)").isValid());
    // Each of these wide kernels alone is within the bound, both together are not...
    EXPECT_TRUE(CSpecification::parse("L(7.8e12,2)").isValid());
    EXPECT_TRUE(CSpecification::parse("L(7.7e12,2)").isValid());
    EXPECT_TRUE(CSpecification::parseSet("L(7.8e12,2);L(7.7e12,2)")
                    .error()
                    .startsWith(QStringLiteral("the kernels of this specification need")));
    // ...but a kernel the histograms share is counted once.
    EXPECT_TRUE(CSpecification::parseSet("L(7.8e12,2);Lx(7.8e12,2)").isValid());
}

TEST(SpecificationSet, BytesPerPixelCountsEachOutputOnce)
{
    EXPECT_EQ(CSpecification::parseSet(kTwoSharingAScale).bytesPerPixel(), 4);
    // Set only after the check above, which runs under the library's own limits. From here to the
    // end of the test the whole-matrix path is the one counted.
    const StripLimits wholeMatrices(0, 3);
    // One channel, one sample, three outputs (Lx, Ly, Lxx at scale 1).
    EXPECT_EQ(CSpecification::parseSet("Lx(1,8)+Ly(1,8);Lx(1,4)+Lxx(1,6)").bytesPerPixel(), 3 + 8 * 5);
}

} // namespace
