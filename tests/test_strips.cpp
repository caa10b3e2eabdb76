// computeHistogram by bands of rows against the whole-matrix path (computeDescriptorOutputs, then
// CTesk over the whole outputs) bit for bit: histogram, pixel count, largest count and every line
// on aout, over pictures from one pixel to many bands, bands forced down to one row, every kind,
// scales whose halos differ, borders from none to more than the picture, ranges, both counting
// tables and every vector path; and the cases where the bands must step aside for the whole path.
#include "AoutCapture.h"
#include "PlainScaleSpace.h"

#include <libTESK/CDescriptor.h>
#include <libTESK/CFilter.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CRangeFit.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskGrid.h>
#include <libTESK/histogram_strips.h>

#include <gtest/gtest.h>

#include <QList>

#include <cfenv>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Result
{
    std::map<int, double> bins;
    double pixelCount = 0.0;
    double maxValue = 0.0;
    QString lines;
};

// What computeHistogram gave before it was formed by bands: the outputs whole, then counted.
Result wholeMatrixPath(const CSystem& system, const CImage& image, int border)
{
    Result result;
    AoutCapture capture;
    const QList<CMatrix*> outputs = system.computeDescriptorOutputs(image);
    {
        const CTesk histogram(outputs, system.descriptorList, border);
        result.bins = histogram.histogram.toStdMap();
        result.pixelCount = histogram.pixelCount;
        result.maxValue = histogram.maxValue;
    }
    qDeleteAll(outputs);
    result.lines = capture.text();
    return result;
}

Result computed(const CSystem& system, const CImage& image, int border)
{
    Result result;
    AoutCapture capture;
    std::unique_ptr<CTesk> histogram(system.computeHistogram(image, border));
    if (histogram) {
        result.bins = histogram->histogram.toStdMap();
        result.pixelCount = histogram->pixelCount;
        result.maxValue = histogram->maxValue;
    }
    result.lines = capture.text();
    return result;
}

void expectSame(const Result& actual, const Result& expected)
{
    EXPECT_EQ(actual.bins, expected.bins);
    EXPECT_EQ(actual.pixelCount, expected.pixelCount);
    EXPECT_EQ(actual.maxValue, expected.maxValue);
    EXPECT_EQ(actual.lines, expected.lines);
}

CImage picture(int width, int height, bool rgb, std::uint32_t seed)
{
    const std::vector<unsigned char> bytes = plainTestPicture(width, height, rgb, seed);
    return CImage(reinterpret_cast<const char*>(bytes.data()), width, height, rgb ? IT_RGB : IT_GRAY);
}

// Band height and kernel limit for one test, back to the automatic ones afterwards.
class StripLimits
{
public:
    StripLimits(int bandRows, int kernelRows) { tesk_testing::setStripLimits(bandRows, kernelRows); }
    ~StripLimits() { tesk_testing::setStripLimits(0, 0); }
    StripLimits(const StripLimits&) = delete;
    StripLimits& operator=(const StripLimits&) = delete;
};

// --- the bands against the whole matrices ------------------------------------------------------

struct BandCase
{
    const char* name;
    const char* specification;   // read by CSpecification, so that ranges may be given
    int width;
    int height;
    bool rgb;
    int border;
    int bandRows;   // 0: chosen from the width
};

void PrintTo(const BandCase& c, std::ostream* os)
{
    *os << c.name;
}

const char* const kEveryKind = "L(1,4)+Lx(2,6)+Ly(2,6)+Lxx(4,4)+Lyy(4,4)+Lxy(9,4)";

const BandCase bandCases[] = {
    {"OnePixel", "Lx(2,16)+Ly(2,16)", 1, 1, false, 0, 0},
    {"OnePixelRgbEveryKind", kEveryKind, 1, 1, true, 0, 0},
    {"SmallerThanTheBorder", "Lx(2,16)+Ly(2,16)", 5, 5, false, 3, 0},
    {"BorderLeavesOneRow", "Lx(2,16)+Ly(2,16)", 9, 7, false, 3, 2},
    {"ExactlyOneBand", "Lx(2,16)+Ly(2,16)", 20, 16, false, 0, 16},
    {"OneBandAndOneRow", "Lx(2,16)+Ly(2,16)", 20, 17, false, 0, 16},
    {"OneBandAndOneRowInsideTheBorder", "Lx(2,16)+Ly(2,16)", 20, 29, false, 6, 16},
    {"ManyBands", kEveryKind, 37, 61, true, 4, 8},
    {"BandsOfOneRow", kEveryKind, 23, 30, false, 2, 1},
    {"BandsOfTwoRowsUnderAWideGaussian", "Lxx(16,8)+Lxy(16,8)+L(0.25,4)", 31, 40, true, 0, 2},
    {"BandsOfThreeRowsBorderZero", "Ly(1,8)+Lyy(1,8)+Lxy(1,8)", 19, 50, false, 0, 3},
    {"ScalesWithDifferentHalos", "L(0,4)+Lx(0.5,4)+Ly(4,4)+Lyy(9,4)+Lxy(25,2)", 40, 45, true, 3, 5},
    {"ZeroAndMinusZeroShareASample", "Lx(-0,8)+Ly(0,8)+L(-0,4)", 17, 21, false, 1, 4},
    {"EqualScalesWrittenApart", "Lx(2,8)+Ly(2.0,8)+Lxy(2.00,8)", 25, 33, true, 2, 7},
    {"GaussianTallerThanThePicture", "Lx(64,8)+Lyy(64,8)", 12, 9, false, 0, 4},
    {"OneColumn", kEveryKind, 1, 50, false, 0, 6},
    {"OneRow", kEveryKind, 50, 1, true, 0, 0},
    {"BorderZeroTwoBands", "Lx(2,16)+Ly(2,16)", 64, 64, false, 0, 32},
    {"LargeBorder", "Lx(2,16)+Ly(2,16)+L(4,8)", 80, 70, true, 30, 3},
    {"BorderTakesEverything", "Lx(2,16)+Ly(2,16)", 40, 40, false, 20, 0},
    {"Ranges", "Lx(2,8,-5,5)+L(1,4,100,140)+Lxy(4,6,-0.5,0.5)", 33, 47, true, 2, 5},
    {"HashedTable", "Lx(1,128)+Ly(1,128)+L(1,64)", 30, 41, true, 1, 4},
    {"AutomaticBandsWide", "Lx(2,16)+Ly(2,16)+Lxy(4,8)", 700, 90, false, 6, 0},
    {"AutomaticBandsNarrow", kEveryKind, 100, 300, true, 5, 0},
    // Rows of 4 KiB would crowd a few sets of the cache: the channel's rows are laid out apart.
    {"RowsFourKibibytesLong", kEveryKind, 512, 40, false, 3, 8},
};

class Bands : public ::testing::TestWithParam<BandCase>
{
};

TEST_P(Bands, GiveTheWholeMatricesHistogramBitForBit)
{
    const BandCase& c = GetParam();
    // Through CSpecification for its ranges; scales it refuses (a derivative at -0) straight.
    const QString text = QString::fromUtf8(c.specification);
    const CSpecification specification = CSpecification::parse(text);
    std::unique_ptr<CSystem> system(specification.isValid() ? specification.createSystem() : new CSystem(text));
    ASSERT_NE(system, nullptr);
    ASSERT_EQ(system->descriptorList.descriptors.size(), text.count(QLatin1Char('+')) + 1);
    const CImage image = picture(c.width, c.height, c.rgb, 11);
    const StripLimits limits(c.bandRows, 0);

    const Result expected = wholeMatrixPath(*system, image, c.border);
    const Result actual = computed(*system, image, c.border);
    const bool interior = c.width > 2 * c.border && c.height > 2 * c.border;
    // No interior: nothing to form, and nothing was.
    EXPECT_EQ(tesk_testing::lastStripBands() > 0, interior) << "the bands were not the path taken";
    expectSame(actual, expected);
    EXPECT_EQ(actual.lines, QString());
}

INSTANTIATE_TEST_SUITE_P(Table, Bands, ::testing::ValuesIn(bandCases),
                         [](const ::testing::TestParamInfo<BandCase>& info) { return info.param.name; });

// The thirds of RGB sums and the zero padding of the borders follow the caller's floating-point
// environment; so do the bands, which read it for every band.
TEST(BandsInAnotherRounding, GiveTheWholeMatricesHistogram)
{
    const CSystem system(QString::fromUtf8(kEveryKind));
    const CImage image = picture(29, 37, true, 5);
    const StripLimits limits(3, 0);
    const int previous = std::fegetround();
    for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
        if (std::fesetround(mode) != 0)
            continue;
        const Result expected = wholeMatrixPath(system, image, 1);
        const Result actual = computed(system, image, 1);
        std::fesetround(previous);
        SCOPED_TRACE(mode);
        EXPECT_GT(tesk_testing::lastStripBands(), 0);
        expectSame(actual, expected);
    }
    std::fesetround(previous);
}

// Every vector path through the bands: the spans and the keys of each path meet the bands' rows.
class BandsOnPath : public ::testing::TestWithParam<VectorPath>
{
protected:
    ~BandsOnPath() override { CMatrix::setVectorPath(VP_AUTO); }
};

TEST_P(BandsOnPath, GiveTheWholeMatricesHistogram)
{
    if (!CMatrix::setVectorPath(GetParam()))
        GTEST_SKIP() << "the processor lacks vector path " << int(GetParam());
    const CSystem system(QString::fromUtf8(kEveryKind));
    for (const BandCase& c : bandCases) {
        if (c.rgb && c.width > 200)
            continue;   // the large ones add nothing a path could get wrong
        SCOPED_TRACE(c.name);
        const CImage image = picture(c.width, c.height, c.rgb, 3);
        const StripLimits limits(c.bandRows, 0);
        expectSame(computed(system, image, c.border), wholeMatrixPath(system, image, c.border));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BandsOnPath, ::testing::Values(VP_BASELINE, VP_AVX2, VP_AVX512),
                         [](const ::testing::TestParamInfo<VectorPath>& info) {
                             return std::string(info.param == VP_AVX512 ? "Avx512"
                                                : info.param == VP_AVX2 ? "Avx2"
                                                                        : "Baseline");
                         });

// The bands hold a few rows of each matrix: kept blocks show what a call held at once, and a
// whole matrix made anywhere in the call would be among them.
TEST(BandsMemory, NoMatrixOfThePicturesSizeIsMade)
{
    CSystem::releaseKeptMemory();
    const CSystem system("Lx(2,16)+Ly(2,16)+Lxy(4,8)");
    const int side = 1024;
    const CImage image = picture(side, side, false, 2);
    delete system.computeHistogram(image, 6);
    const size_t kept = CSystem::keptMemory();
    EXPECT_GT(tesk_testing::lastStripBands(), 1);
    EXPECT_LT(kept, size_t(side) * side * sizeof(double) / 2);
    delete system.computeHistogram(image, 6);
    EXPECT_EQ(CSystem::keptMemory(), kept) << "taken back, not added to";
    CSystem::releaseKeptMemory();
}

// --- grids by bands ------------------------------------------------------------------------------

struct GridResult
{
    int size = -1;
    qint64 cellKeys = -1;
    std::vector<Result> cells;
    QString lines;
};

GridResult gridOf(const CTeskGrid* grid, const QString& lines)
{
    GridResult result;
    result.lines = lines;
    if (!grid)
        return result;
    result.size = grid->size;
    result.cellKeys = grid->cellKeys;
    for (const CTesk& cell : grid->cells)
        result.cells.push_back(Result{cell.histogram.toStdMap(), cell.pixelCount, cell.maxValue, QString()});
    return result;
}

void expectSameGrid(const GridResult& actual, const GridResult& expected)
{
    EXPECT_EQ(actual.size, expected.size);
    EXPECT_EQ(actual.cellKeys, expected.cellKeys);
    ASSERT_EQ(actual.cells.size(), expected.cells.size());
    for (size_t c = 0; c < actual.cells.size(); ++c) {
        SCOPED_TRACE(c);
        expectSame(actual.cells[c], expected.cells[c]);
    }
    EXPECT_EQ(actual.lines, expected.lines);
}

GridResult wholeMatrixGrid(const CSystem& system, const CImage& image, int border, int n)
{
    AoutCapture capture;
    const QList<CMatrix*> outputs = system.computeDescriptorOutputs(image);
    const CTeskGrid grid(outputs, system.descriptorList, border, n);
    qDeleteAll(outputs);
    return gridOf(&grid, capture.text());
}

GridResult computedGrid(const CSystem& system, const CImage& image, int border, int n)
{
    AoutCapture capture;
    std::unique_ptr<CTeskGrid> grid(CTeskGrid::compute(system, image, border, n));
    return gridOf(grid.get(), capture.text());
}

struct GridCase
{
    const char* name;
    int width;
    int height;
    int border;
    int n;
    int bandRows;
    bool banded;   // false: a refusal or an empty interior, left to the whole path
};

void PrintTo(const GridCase& c, std::ostream* os)
{
    *os << c.name;
}

const GridCase gridCases[] = {
    {"OneCell", 30, 20, 2, 1, 4, true},
    {"CellRowsCutInsideBands", 31, 47, 3, 3, 5, true},
    {"BandsOfOneRow", 20, 23, 1, 4, 1, true},
    {"OneRowPerCell", 12, 9, 2, 5, 2, true},
    {"CellsOfOnePixel", 11, 13, 4, 3, 3, true},
    {"AutomaticBands", 300, 200, 6, 2, 0, true},
    {"MoreCellsThanRows", 30, 10, 3, 5, 2, false},
    {"NoCells", 30, 30, 3, 0, 2, false},
    {"NoInterior", 10, 30, 5, 2, 2, false},
};

class GridBands : public ::testing::TestWithParam<GridCase>
{
};

TEST_P(GridBands, GiveTheWholeMatricesGridBitForBit)
{
    const GridCase& c = GetParam();
    const CSystem system(QString::fromUtf8(kEveryKind));
    const CImage image = picture(c.width, c.height, true, 17);
    const StripLimits limits(c.bandRows, 0);
    const GridResult expected = wholeMatrixGrid(system, image, c.border, c.n);
    const GridResult actual = computedGrid(system, image, c.border, c.n);
    EXPECT_EQ(tesk_testing::lastStripBands() > 0, c.banded);
    expectSameGrid(actual, expected);
    if (c.banded) {
        EXPECT_EQ(actual.lines, QString());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GridBands, ::testing::ValuesIn(gridCases),
                         [](const ::testing::TestParamInfo<GridCase>& info) { return info.param.name; });

TEST(GridBands, TooManyBinsAndTheWholePathsReasonsStepAside)
{
    const CImage image = picture(60, 60, false, 4);
    const StripLimits limits(3, 0);
    // 2^20 bins in each of 50 x 50 cells pass 2^31 - 1 keys; a descriptor without bins.
    const std::pair<const char*, int> cases[] = {{"Lx(1,1024)+Ly(1,1024)", 50}, {"Lx(2)+Ly(2,8)", 2}};
    for (const auto& [specification, n] : cases) {
        SCOPED_TRACE(specification);
        const CSystem system(specification);
        const GridResult expected = wholeMatrixGrid(system, image, 1, n);
        const GridResult actual = computedGrid(system, image, 1, n);
        EXPECT_EQ(tesk_testing::lastStripBands(), 0);
        expectSameGrid(actual, expected);
        EXPECT_NE(actual.lines, QString());
    }
}

// --- range fits by bands ---------------------------------------------------------------------------

// The values in the order addOutputs takes them, so that the reservoir keeps the same pixels: the
// fit of pictures added by bands equals that of their whole outputs, sampled or exact.
TEST(RangeFitBands, FitWhatTheWholeOutputsFit)
{
    const CSpecification specification = CSpecification::parse("Lxx(2,6)+Lyy(2,6)+L(1,4,0,255)+Lxy(9,4)");
    ASSERT_TRUE(specification.isValid());
    const CImage pictures[] = {picture(40, 33, true, 1), picture(25, 61, false, 2), picture(37, 12, true, 3)};
    for (qint64 exact : {qint64(1) << 20, qint64(2000)}) {
        SCOPED_TRACE(exact);
        CRangeFit byBands(specification, 3, 0.01, 7, exact, std::min<qint64>(exact, 500));
        CRangeFit whole(specification, 3, 0.01, 7, exact, std::min<qint64>(exact, 500));
        std::unique_ptr<CSystem> system(specification.createSystem());
        const StripLimits limits(4, 0);
        for (const CImage& image : pictures) {
            EXPECT_TRUE(byBands.addImage(image));
            EXPECT_GT(tesk_testing::lastStripBands(), 0);
            const QList<CMatrix*> outputs = system->computeDescriptorOutputs(image);
            EXPECT_TRUE(whole.addOutputs(outputs));
            qDeleteAll(outputs);
        }
        EXPECT_EQ(byBands.pixelCount(), whole.pixelCount());
        EXPECT_EQ(byBands.isSampled(), whole.isSampled());
        EXPECT_EQ(byBands.ranges(), whole.ranges());
    }
}

TEST(RangeFitBands, APictureWithoutInteriorIsRefusedAsBefore)
{
    const CSpecification specification = CSpecification::parse("Lx(2,6)+Ly(2,6)");
    CRangeFit fit(specification, 10);
    AoutCapture capture;
    EXPECT_FALSE(fit.addImage(picture(15, 40, false, 1)));
    EXPECT_EQ(tesk_testing::lastStripBands(), 0);
    EXPECT_EQ(capture.text(), QString("ERROR: the border leaves no pixel inside the image. \n"));
}

// --- where the bands step aside ------------------------------------------------------------------

// An Lx whose output is shifted: the whole path runs its apply, the bands would not.
class ShiftedLx : public CLxDescriptor
{
public:
    ShiftedLx()
        : CLxDescriptor(2.0, 8)
    {
    }
    CMatrix* apply(const CChannelCache& channels, const CScaleSpaceCache& samples, const CFilterCache& filters,
                   CMatrix* output) override
    {
        CMatrix* result = CLxDescriptor::apply(channels, samples, filters, output);
        if (result && result->data)
            for (int i = 0; i < result->rows * result->cols; ++i)
                result->data[i] += 7.0;
        return result;
    }
};

// A Gaussian that says so on aout each time it smooths, and smooths twice as bright.
class LoudGaussian : public CGaussianFilter
{
public:
    explicit LoudGaussian(double scale)
        : CGaussianFilter(scale)
    {
    }
    CMatrix* apply(const CMatrix& input, CMatrix* out) const override
    {
        aout << "smoothing" << Qt::endl;
        CMatrix* result = CGaussianFilter::apply(input, out);
        if (result)
            *result *= 2.0;
        return result;
    }
};

struct AsideCase
{
    const char* name;
    const char* specification;
    ImageType type;
    int border;
    std::function<void(CSystem&)> change;   // done to the system after it was built
    int kernelRows;                          // 0: the default limit
    const char* lines;                       // what aout shows, nullptr when not checked
};

void PrintTo(const AsideCase& c, std::ostream* os)
{
    *os << c.name;
}

CGaussianFilter* heldGaussian(CSystem& system)
{
    for (CFilter* filter : system.filterCache.filters)
        if (auto* gauss = dynamic_cast<CGaussianFilter*>(filter))
            return gauss;
    return nullptr;
}

CCartesianFilter* heldCartesian(CSystem& system)
{
    for (CFilter* filter : system.filterCache.filters)
        if (auto* cartesian = dynamic_cast<CCartesianFilter*>(filter))
            return cartesian;
    return nullptr;
}

const AsideCase asideCases[] = {
    {"DescriptorOfAnotherClass", "Lx(2,8)+Ly(2,8)", IT_GRAY, 2,
     [](CSystem& s) { s.descriptorList.descriptors.append(new ShiftedLx); }, 0, ""},
    {"FilterOfAnotherClassFoundFirst", "Lx(2,8)+Ly(2,8)", IT_GRAY, 2,
     [](CSystem& s) { s.filterCache.filters.prepend(new LoudGaussian(2.0)); }, 0, "smoothing\n"},
    {"FilterOfAnotherClassNeverFound", "Lx(2,8)+Ly(2,8)", IT_RGB, 2,
     [](CSystem& s) { s.filterCache.filters.append(new LoudGaussian(3.0)); }, 0, ""},
    {"GaussianChangedAfterConstruction", "Lx(2,8)+Ly(2,8)", IT_GRAY, 1,
     [](CSystem& s) { heldGaussian(s)->horizontalKernel.data[0] += 0.125; }, 0, ""},
    {"GaussianResizedAfterConstruction", "Lx(2,8)+L(2,8)", IT_GRAY, 1,
     [](CSystem& s) { heldGaussian(s)->verticalKernel.resize(3, 1); }, 0, ""},
    {"DerivativeChangedAfterConstruction", "Lx(2,8)+Ly(2,8)", IT_RGB, 1,
     [](CSystem& s) { heldCartesian(s)->xKernel.data[2] = 0.75; }, 0, ""},
    {"DerivativeGivenASecondKernel", "Lxx(2,8)", IT_GRAY, 1,
     [](CSystem& s) { heldCartesian(s)->createYKernel(1); }, 0, ""},
    {"GaussianTallerThanTheLimit", "Lx(1,8)+Ly(4,8)", IT_GRAY, 0, nullptr, 9, ""},
    {"TypeWithoutPixels", "Lx(2,8)+Ly(2,8)", ImageType(7), 0, nullptr, 0, "ERROR: Image type not supported!"},
    {"NegativeBorder", "Lx(2,8)+Ly(2,8)", IT_GRAY, -1, nullptr, 0, "ERROR: the border must not be negative. \n"},
    {"NoBins", "Lx(2)+Ly(2,8)", IT_GRAY, 0, nullptr, 0, "ERROR: every descriptor needs at least one bin. \n"},
    {"TooManyBins", "Lx(1,65536)+Ly(1,65536)", IT_GRAY, 0, nullptr, 0,
     "ERROR: too many bins for one histogram. \n"},
    {"ScaleWithoutAFilter", "Lx(-1,8)", IT_GRAY, 0, nullptr, 0,
     "ERROR: filter not found\nERROR: a filter output is missing. \n"},
    {"NoDescriptors", "", IT_GRAY, 0, nullptr, 0, ""},
};

class Aside : public ::testing::TestWithParam<AsideCase>
{
};

TEST_P(Aside, TheWholePathRunsAndWritesItsLinesOnceInOrder)
{
    const AsideCase& c = GetParam();
    std::unique_ptr<CSystem> system;
    {
        AoutCapture building;   // an empty specification reports its unknown descriptor here
        system.reset(new CSystem(QString::fromUtf8(c.specification)));
    }
    if (c.change)
        c.change(*system);
    const StripLimits limits(0, c.kernelRows);
    CImage image = picture(24, 30, c.type == IT_RGB, 9);
    if (c.type != IT_RGB && c.type != IT_GRAY)
        image = CImage(24, 30, c.type);

    const Result expected = wholeMatrixPath(*system, image, c.border);
    const Result actual = computed(*system, image, c.border);
    EXPECT_EQ(tesk_testing::lastStripBands(), 0) << "the bands were taken";
    expectSame(actual, expected);
    if (c.lines) {
        EXPECT_EQ(actual.lines, QString::fromUtf8(c.lines));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Aside, ::testing::ValuesIn(asideCases),
                         [](const ::testing::TestParamInfo<AsideCase>& info) { return info.param.name; });

// A picture without its block, of either size the image refuses: the whole path's lines.
TEST(AsideForPicturesWithoutPixels, WriteTheWholePathsLines)
{
    const CSystem system("Lx(2,8)+Ly(2,8)");
    const CImage empty;
    const CImage zeroWide(0, 10, IT_GRAY);
    for (const CImage* image : {&empty, &zeroWide}) {
        const Result expected = wholeMatrixPath(system, *image, 0);
        const Result actual = computed(system, *image, 0);
        EXPECT_EQ(tesk_testing::lastStripBands(), 0);
        expectSame(actual, expected);
    }
}

} // namespace
