// Grid histograms against a pixel-by-pixel count into cells found by search, and the refusals.
#include <libTESK/CDescriptorList.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskGrid.h>

#include "AoutCapture.h"

#include <gtest/gtest.h>

#include <QMap>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

CImage noisePicture(int width, int height, unsigned seed)
{
    // The bytes come from the raw engine, whose sequence the C++ standard fixes, so a seed gives
    // the same picture with every standard library.
    std::mt19937 random(seed);
    std::vector<char> bytes(size_t(width) * size_t(height));
    for (char& byte : bytes)
        byte = char(random() & 0xff);
    return CImage(bytes.data(), width, height, IT_GRAY);
}

// Owns the matrices that computeDescriptorOutputs returns as bare pointers and frees them even
// when an assertion leaves the test early. A copy would free them twice.
struct Outputs
{
    QList<CMatrix*> list;
    // Null entries are harmless to delete, which the missing-output case further down relies on.
    ~Outputs() { qDeleteAll(list); }
};

// Every interior pixel's key counted into the cell whose row and column ranges hold it, the
// ranges taken as floor(i * extent / n) by a plain search; each cell then normalised by its pixels.
QMap<int, double> naiveGrid(const QList<CMatrix*>& outputs, const CDescriptorList& list, int border, int n)
{
    // The first output sets the size for all of them, so the list must not be empty and the
    // outputs must share one size.
    const int rows = outputs[0]->rows, cols = outputs[0]->cols;
    const int height = rows - 2 * border, width = cols - 2 * border;
    qint64 cellKeys = 1;
    for (const CDescriptor* d : list.descriptors)
        cellKeys *= d->bins;
    // Finds the cell by trying each range in turn. An interior 17 pixels wide in 4 cells has edges
    // 0, 4, 8, 12 and 17, so offset 12 falls in cell 3, which is five pixels wide. The ranges join
    // without gaps, so the search ends for any offset inside the extent.
    const auto cellOf = [n](int offset, int extent) {
        int cell = 0;
        while (!(qint64(cell) * extent / n <= offset && offset < qint64(cell + 1) * extent / n))
            ++cell;
        return cell;
    };
    std::vector<QMap<int, double>> counts(size_t(n) * n);
    std::vector<double> pixels(size_t(n) * n, 0.0);
    for (int r = border; r < rows - border; ++r)
        for (int c = border; c < cols - border; ++c) {
            // The key is a mixed-radix number with the first descriptor as its lowest digit. With
            // 8 bins each, indices 3 and 5 give 3 + 5 * 8 = 43.
            qint64 key = 0, weight = 1;
            for (qsizetype t = 0; t < list.descriptors.size(); ++t) {
                const CDescriptor* d = list.descriptors[t];
                double index = (outputs[t]->data[r * cols + c] - d->min) * ((d->bins - 0x1p-52) / (d->max - d->min));
                // Values beyond either end count in the end bins. For 3 bins over -5 to 5, the
                // value 7 gives about 3.6 and is held at 2, while -7 gives about -0.6 and is held
                // at 0.
                index = std::min(std::max(index, 0.0), double(d->bins - 1));
                key += qint64(index) * weight;
                weight *= d->bins;
            }
            // Cells are numbered row by row, the order in which their keys are joined below.
            const size_t cell = size_t(cellOf(r - border, height)) * n + size_t(cellOf(c - border, width));
            counts[cell][int(key)] += 1.0;
            // Each cell keeps its own pixel total because cells can differ in size. Dividing by it
            // makes the bins of every cell sum to 1.
            pixels[cell] += 1.0;
        }
    // Each cell gets its own block of cellKeys keys, so bins of different cells cannot collide.
    // With 64 keys per cell, key 10 of cell 3 becomes 3 * 64 + 10 = 202.
    QMap<int, double> joined;
    for (size_t cell = 0; cell < counts.size(); ++cell)
        for (auto it = counts[cell].cbegin(); it != counts[cell].cend(); ++it)
            joined.insert(int(qint64(cell) * cellKeys + it.key()), it.value() / pixels[cell]);
    return joined;
}

struct GridCase
{
    const char* name;
    const char* spec;
    int width, height, border, n;
};

class GridCounting : public ::testing::TestWithParam<GridCase>
{
};

TEST_P(GridCounting, MatchesCountingEveryPixelIntoItsCell)
{
    const GridCase& c = GetParam();
    const CSpecification spec = CSpecification::parse(c.spec);
    ASSERT_TRUE(spec.isValid()) << spec.error().toStdString();
    const std::unique_ptr<CSystem> system(spec.createSystem());
    const CImage picture = noisePicture(c.width, c.height, unsigned(c.width * 31 + c.n));
    Outputs outputs;
    outputs.list = system->computeDescriptorOutputs(picture);

    // Captures from before the grid is built, so that an unexpected message from the constructor
    // fails the test.
    AoutCapture capture;
    const CTeskGrid grid(outputs.list, system->descriptorList, c.border, c.n);
    EXPECT_EQ(capture.str(), "");
    ASSERT_EQ(grid.size, c.n);
    ASSERT_EQ(grid.cells.size(), qsizetype(c.n) * c.n);
    EXPECT_EQ(grid.cellKeys, spec.jointBins());
    const CTesk joined = grid.concatenated();
    // The maps are compared exactly. The reference divides a whole count once by the pixels of its
    // cell, so the grid has to arrive at the same rounded quotient.
    EXPECT_EQ(joined.histogram, naiveGrid(outputs.list, system->descriptorList, c.border, c.n));
    // Although each cell is normalised by itself, the joined histogram reports the pixels of the
    // whole interior: 20 * 20 = 400 for the even split.
    EXPECT_EQ(joined.pixelCount, double(c.width - 2 * c.border) * (c.height - 2 * c.border));
    double largest = 0.0;
    for (const CTesk& cell : grid.cells)
        for (double count : cell.histogram)
            largest = std::max(largest, count);
    // The maximum is taken over the normalised bins of all cells, not over raw counts.
    EXPECT_EQ(joined.maxValue, largest);

    // One cell is the whole interior's histogram, normalised.
    CTesk whole(outputs.list, system->descriptorList, c.border);
    whole.normalize();
    const CTesk single = CTeskGrid(outputs.list, system->descriptorList, c.border, 1).concatenated();
    EXPECT_EQ(single.histogram, whole.histogram);

    // The static route starts from the picture and has to agree with the grid built from outputs
    // computed separately. The caller owns the result.
    const std::unique_ptr<CTeskGrid> computed(CTeskGrid::compute(*system, picture, c.border, c.n));
    ASSERT_TRUE(computed);
    EXPECT_EQ(computed->concatenated().histogram, joined.histogram);
}

// The interior has to offer at least n pixels each way. In OnePixelPerCell it is 5 wide and 7
// high, so each cell is one pixel wide and one or two high, with row edges 0, 1, 2, 4, 5 and 7.
INSTANTIATE_TEST_SUITE_P(
    Cells, GridCounting,
    ::testing::Values(GridCase{"EvenSplit", "Lx(2,8)+Ly(2,8)", 32, 32, 6, 2},
                      GridCase{"UnevenRowsAndColumns", "Lxx(1,5)+Lyy(1,5)+Lxy(1,5)", 19, 16, 2, 3},
                      GridCase{"NarrowRangesClampIntoEndBins", "L(1,4,100,150)+Lx(1,3,-5,5)", 23, 17, 3, 4},
                      GridCase{"OnePixelPerCell", "L(1,16)", 9, 11, 2, 5},
                      GridCase{"NoBorder", "Ly(3,7)", 13, 13, 0, 4}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

struct RefusalCase
{
    const char* name;
    const char* spec;
    int border, n;
    // The exact text expected, including the space before the line break; empty where the grid is
    // refused silently.
    const char* line;
};

class GridRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(GridRefusal, LeavesNoCellsAndSaysWhy)
{
    const RefusalCase& c = GetParam();
    const std::unique_ptr<CSystem> system(CSpecification::parse(c.spec).createSystem());
    ASSERT_TRUE(system);
    Outputs outputs;
    // The picture is 20 wide and 14 high, so the height is what limits the border and the number
    // of cells in the cases below.
    outputs.list = system->computeDescriptorOutputs(noisePicture(20, 14, 5));
    AoutCapture capture;
    const CTeskGrid grid(outputs.list, system->descriptorList, c.border, c.n);
    EXPECT_EQ(capture.str(), c.line);
    EXPECT_EQ(grid.size, 0);
    EXPECT_TRUE(grid.cells.isEmpty());
    // A refused grid can still be joined: the result has no bins, no pixels and the maximum -1.
    const CTesk joined = grid.concatenated();
    EXPECT_TRUE(joined.histogram.isEmpty());
    EXPECT_EQ(joined.pixelCount, 0.0);
    EXPECT_EQ(joined.maxValue, -1.0);
}

// Border 2 leaves 14 - 4 = 10 rows, too few for 11 cells although the 16 columns would do. One
// cell of 23171 * 23171 = 536895241 keys fits an int, but four need 2147580964, above 2147483647.
// Border 7 leaves 14 - 14 = 0 rows, which is refused without a message.
INSTANTIATE_TEST_SUITE_P(
    Refused, GridRefusal,
    ::testing::Values(RefusalCase{"NoCells", "Lx(1,4)", 2, 0, "ERROR: the grid needs at least one cell across. \n"},
                      RefusalCase{"MoreCellsThanRows", "Lx(1,4)", 2, 11,
                                  "ERROR: the grid has more cells across than the interior has pixels. \n"},
                      // 46341^2 passes 2^31 - 1 only with the four cells' offsets.
                      RefusalCase{"KeysBeyondTheLargestKey", "L(1,23171)+Lx(1,23171)", 1, 2,
                                  "ERROR: too many bins for one histogram. \n"},
                      RefusalCase{"NegativeBorder", "Lx(1,4)", -1, 2, "ERROR: the border must not be negative. \n"},
                      RefusalCase{"BorderLeavesNothing", "Lx(1,4)", 7, 2, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(GridRefusal, OutputsThatDoNotMatchTheListAreRefusedInTheHistogramsWords)
{
    const std::unique_ptr<CSystem> system(CSpecification::parse("Lx(1,4)+Ly(1,4)").createSystem());
    Outputs outputs;
    outputs.list = system->computeDescriptorOutputs(noisePicture(12, 12, 2));
    // takeLast removes the pointer from the list before it is deleted, so Outputs does not free it
    // again. One output then faces two descriptors.
    delete outputs.list.takeLast();
    AoutCapture capture;
    const CTeskGrid grid(outputs.list, system->descriptorList, 1, 2);
    EXPECT_EQ(capture.str(),
              "ERROR: The size of the descriptor list does not match the size of the outputs list. \n");
    EXPECT_TRUE(grid.cells.isEmpty());
}

// Outputs a histogram does not count, each refused by the grid in exactly the histogram's lines
// (or, for outputs of no pixels, as silently), whatever the grid's own settings.
TEST(GridRefusal, RefusesWhatTheHistogramRefusesInItsWords)
{
    struct Fault
    {
        const char* name;
        // Damages the outputs or the descriptor list in place. A plain function pointer is enough
        // because the lambdas capture nothing.
        void (*spoil)(QList<CMatrix*>& outputs, CDescriptorList& list);
        // Zero marks the case that is expected to be silent, and it also shows that empty outputs
        // are handled before a cell count of 0 could be reported.
        int n;
    };
    const Fault faults[] = {
        {"MissingOutput", [](QList<CMatrix*>& outputs, CDescriptorList&) { delete outputs[1]; outputs[1] = nullptr; }, 2},
        {"OutputsOfTwoSizes", [](QList<CMatrix*>& outputs, CDescriptorList&) { outputs[1]->resize(9, 12); }, 2},
        {"DescriptorWithoutBins", [](QList<CMatrix*>&, CDescriptorList& list) { list.descriptors[0]->bins = 0; }, 2},
        // Empty outputs without blocks are admitted and count nothing, before the cell count is looked at.
        {"OutputsOfNoPixels", [](QList<CMatrix*>& outputs, CDescriptorList&) {
             // The loop variable refers to the list's own slot, so the new empty matrix replaces
             // the deleted one and is freed by Outputs.
             for (CMatrix*& output : outputs) {
                 delete output;
                 output = new CMatrix();
             }
         }, 0},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Built afresh for each fault, because the faults alter the descriptor list and the
        // outputs.
        const std::unique_ptr<CSystem> system(CSpecification::parse("Lx(1,4)+Ly(1,4)").createSystem());
        Outputs outputs;
        outputs.list = system->computeDescriptorOutputs(noisePicture(12, 12, 2));
        CDescriptorList& list = system->descriptorList;
        fault.spoil(outputs.list, list);
        std::string expected;
        {
            // The inner scope ends this capture before the grid's begins, which keeps the two sets
            // of messages apart.
            AoutCapture histogramLines;
            const CTesk histogram(outputs.list, list, 1);
            expected = histogramLines.str();
            EXPECT_EQ(histogram.pixelCount, 0.0);
        }
        // Without this check, a fault that neither constructor reported would pass as a match of
        // two empty texts.
        EXPECT_EQ(expected.empty(), fault.n == 0);
        AoutCapture gridLines;
        const CTeskGrid grid(outputs.list, list, 1, fault.n);
        EXPECT_EQ(gridLines.str(), expected);
        EXPECT_TRUE(grid.cells.isEmpty());
    }
}

} // namespace
