/*
 * Checks that a library call given a `CStatus` pointer reports one code and message that agree
 * with the text it writes on aout, and that a null pointer leaves that text unchanged. Refusals
 * are table driven: each entry holds a call, its expected code and its exact text, and one
 * parameterised test runs it with a status and again with null. Further tests compare overloads,
 * number formatting, successful calls after stale or refused ones, the specification error that is
 * silent, and the code names. The memory tests run in a child process under an address space limit
 * and report through its exit status. Status objects are deliberately reused or pre-filled, so a
 * call that fails to overwrite them is noticed.
 */
#include <libTESK/CChannelCache.h>
#include <libTESK/CDescriptorList.h>
#include <libTESK/CFilterCache.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CPerformance.h>
#include <libTESK/CRangeFit.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskGrid.h>
#include <libTESK/global.h>

#include "AoutCapture.h"
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <QList>
#include <QSet>
#include <QString>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Owned matrices of one size, every element `value`.
struct Outputs
{
    // Holds the matrices for as long as the `Outputs` lives. A temporary such as `Outputs(3, 4,
    // 4).list` is enough for one call, because the temporary is destroyed only at the end of the
    // full expression, but its list must not be kept beyond that.
    std::vector<std::unique_ptr<CMatrix>> owned;
    // Non-owning view in the form the library takes. Tests may edit it directly, for example to
    // prepend a null pointer, without disturbing ownership; nothing in it may be deleted through
    // this list.
    QList<CMatrix*> list;

    // Starts with `count` matrices of equal size; a case that needs a mismatch calls `add`
    // afterwards with other dimensions.
    Outputs(int count, int rows, int cols, double value = 0.0)
    {
        for (int i = 0; i < count; ++i)
            add(rows, cols, value);
    }
    void add(int rows, int cols, double value = 0.0)
    {
        // `owned` takes the matrix first, so it is already managed when the raw pointer is
        // appended below.
        owned.emplace_back(new CMatrix(rows, cols));
        // Sets every element explicitly, so that the contents are defined and a test can ask for a
        // special value such as NaN throughout.
        for (int k = 0; k < rows * cols; ++k)
            owned.back()->data[k] = value;
        // The raw pointer stays good when `owned` grows: the vector moves its smart pointers,
        // while the matrices themselves stay where they are.
        list.append(owned.back().get());
    }
};

// A list of `count` Lx descriptors of `bins` bins each.
std::unique_ptr<CDescriptorList> descriptors(int count, int bins)
{
    std::unique_ptr<CDescriptorList> list(new CDescriptorList);
    // The bin count is passed on unchecked. Cases with 0 or 65536 bins rely on this list accepting
    // them silently, so that the refusal comes from the histogram built on it.
    for (int i = 0; i < count; ++i)
        list->addDescriptor("Lx", 2.0, bins);
    return list;
}

CImage greyPicture(int width, int height)
{
    CImage image(width, height, IT_GRAY);
    // Gives a repeatable pattern with varied neighbours: 0, 37, 74, 111, 148, 185, 222, then 259 %
    // 251 = 8. Since 251 is prime, the first 251 pixels all differ.
    for (int i = 0; i < width * height; ++i)
        image.data[i] = static_cast<unsigned char>((i * 37) % 251);
    return image;
}

// A set of two joint histograms, each laid out on a `grid` (the caller deletes it).
CSystemSet* twoHistograms(int grid)
{
    // The semicolon separates joint histograms, whereas a plus sign joins terms within one. No
    // status is passed, so a refusal here would show up only as extra text in the capture of the
    // calling case.
    return CSystemSet::create(CSpecification::parseSet("Lx(2,4);Ly(2,4)"), grid, true);
}

// One refusal: the call, made with the status pointer given (null included), the code it gives
// and everything it writes on aout.
struct Refused
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // characters that googletest accepts there.
    const char* name;
    // Run twice by the test, so it has to build or reset whatever it uses and must not depend on
    // being the first run.
    std::function<void(CStatus*)> call;
    StatusCode code;
    // Covers the whole lambda, including lines from set-up steps that were given no status.
    std::string written;
    int line = 0;   // the line of `written` the status names, from 0 (the first of the status's call)
};

// Lets googletest print a failing parameter by its name; without it the struct would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& stream, const Refused& refused)
{
    return stream << refused.name;
}

const std::vector<Refused>& refusals()
{
    // Built once, on the first call, because some expected texts are assembled from what the
    // library itself reports for a specification. The bin limits in the entries are crossed by
    // products: two descriptors of 65536 bins need 65536 * 65536 = 4294967296 bins, more than the
    // 2147483647 a signed 32-bit integer holds.
    static const std::vector<Refused> table = {
        {"SystemWithUnknownName", [](CStatus* s) { CSystem system("Lx(2,16)+Foo(1,4)+Bar(1,4)", s); },
         SC_BAD_SPECIFICATION, "ERROR: Unknown descriptor 'Foo'\nERROR: Unknown descriptor 'Bar'\n"},
        {"ListWithUnknownKind", [](CStatus* s) { CDescriptorList().addDescriptor(DescriptorType(7), 2.0, 16, s); },
         SC_BAD_SPECIFICATION, "ERROR: Unknown descriptor type 7\n"},
        {"ListWithUnknownName", [](CStatus* s) { CDescriptorList().addDescriptor(QString("lx"), 2.0, 16, s); },
         SC_BAD_SPECIFICATION, "ERROR: Unknown descriptor 'lx'\n"},
        {"FilterNeverRegistered",
         [](CStatus* s) {
             // The cache is new and `createFilter` was not called on it, so the lookup has nothing
             // to find whatever the input is.
             const CMatrix input(4, 4);
             CFilterCache().applyFilter(CGaussianFilterInfo(2.0), input, nullptr, s);
         },
         SC_FILTER_NOT_FOUND, "ERROR: filter not found\n"},
        {"HistogramOfMoreOutputsThanDescriptors",
         [](CStatus* s) { CTesk(Outputs(3, 4, 4).list, *descriptors(2, 16), 0, s); }, SC_MISMATCHED_OUTPUTS,
         "ERROR: The size of the descriptor list does not match the size of the outputs list. \n"},
        {"HistogramOfMissingOutput",
         [](CStatus* s) {
             Outputs outputs(1, 4, 4);
             // One null plus one matrix makes two entries, which matches the two descriptors. The
             // count check therefore passes and the missing output is what gets refused.
             outputs.list.prepend(nullptr);
             CTesk(outputs.list, *descriptors(2, 16), 0, s);
         },
         SC_MISSING_OUTPUT, "ERROR: a filter output is missing. \n"},
        {"HistogramOfOutputsOfTwoSizes",
         [](CStatus* s) {
             Outputs outputs(1, 10, 10);
             // Gives 10x10 beside 10x12: the count is right and the rows agree, so only the column
             // count differs.
             outputs.add(10, 12);
             CTesk(outputs.list, *descriptors(2, 16), 0, s);
         },
         SC_MISMATCHED_OUTPUTS, "ERROR: the filter outputs have different dimensions. \n"},
        {"HistogramWithoutBins", [](CStatus* s) { CTesk(Outputs(2, 4, 4).list, *descriptors(2, 0), 0, s); },
         SC_TOO_FEW_BINS, "ERROR: every descriptor needs at least one bin. \n"},
        {"HistogramOfTooManyBins", [](CStatus* s) { CTesk(Outputs(2, 4, 4).list, *descriptors(2, 65536), 0, s); },
         SC_TOO_MANY_BINS, "ERROR: too many bins for one histogram. \n"},
        {"HistogramWithNegativeBorder", [](CStatus* s) { CTesk(Outputs(2, 4, 4).list, *descriptors(2, 16), -1, s); },
         SC_BAD_ARGUMENT, "ERROR: the border must not be negative. \n"},
        {"SystemHistogramWithNegativeBorder",
         [](CStatus* s) { delete CSystem("Lx(2,16)+Ly(2,16)").computeHistogram(greyPicture(8, 8), -2, s); },
         SC_BAD_ARGUMENT, "ERROR: the border must not be negative. \n"},
        {"SystemHistogramOfUntypedPicture",
         [](CStatus* s) { delete CSystem("Lx(2,16)").computeHistogram(CImage(4, 4, IT_NONE), 0, s); },
         SC_UNSUPPORTED_TYPE, "ERROR: Image type not supported!"},
        {"SystemOutputsOfUntypedPicture",
         [](CStatus* s) { qDeleteAll(CSystem("L(1,4)").computeDescriptorOutputs(CImage(4, 4, IT_NONE), s)); },
         SC_UNSUPPORTED_TYPE, "ERROR: Image type not supported!"},
        {"GridWithoutCells", [](CStatus* s) { CTeskGrid(Outputs(2, 6, 6).list, *descriptors(2, 4), 1, 0, s); },
         SC_BAD_ARGUMENT, "ERROR: the grid needs at least one cell across. \n"},
        {"GridFinerThanInterior", [](CStatus* s) { CTeskGrid(Outputs(2, 6, 6).list, *descriptors(2, 4), 1, 5, s); },
         SC_BAD_ARGUMENT, "ERROR: the grid has more cells across than the interior has pixels. \n"},
        {"GridOfTooManyBins",
         [](CStatus* s) { CTeskGrid(Outputs(2, 200, 200).list, *descriptors(2, 256), 0, 200, s); },
         SC_TOO_MANY_BINS, "ERROR: too many bins for one histogram. \n"},
        {"GridRefusedAsHistogram", [](CStatus* s) { CTeskGrid(Outputs(3, 6, 6).list, *descriptors(2, 4), 1, 2, s); },
         SC_MISMATCHED_OUTPUTS,
         "ERROR: The size of the descriptor list does not match the size of the outputs list. \n"},
        {"GridComputedWithNegativeBorder",
         [](CStatus* s) { delete CTeskGrid::compute(CSystem("Lx(2,4)"), greyPicture(8, 8), -1, 2, s); },
         SC_BAD_ARGUMENT, "ERROR: the border must not be negative. \n"},
        {"FitOfRefusedSpecification",
         [](CStatus* s) { CRangeFit(CSpecification::parse("Lq(2,4)"), 1, 0.01, 1, 100, 10, s); },
         SC_BAD_SPECIFICATION,
         "ERROR: ranges cannot be fitted for a refused specification: "
             + CSpecification::parse("Lq(2,4)").error().toStdString() + "\n"},
        {"FitAtHalfQuantile", [](CStatus* s) { CRangeFit(CSpecification::parse("Lx(2,4)"), 1, 0.5, 1, 100, 10, s); },
         SC_BAD_ARGUMENT, "ERROR: the quantile of a range fit must be from 0 up to below 0.5, not 0.5\n"},
        {"FitRefusedThenAdded",
         [](CStatus* s) {
             // The constructor gets no status, so its refusal only writes the first expected line.
             // The status goes to `addOutputs`, whose own line is the second, which is why this
             // entry sets `line` to 1.
             CRangeFit fit(CSpecification::parse("Lx(2,4)"), 1, -0.1);
             fit.addOutputs(Outputs(1, 6, 6).list, s);
         },
         SC_BAD_STATE,
         "ERROR: the quantile of a range fit must be from 0 up to below 0.5, not -0.1\n"
         "ERROR: this range fit was refused when it was made. \n",
         1},
        {"FitOfTooFewOutputs",
         [](CStatus* s) {
             // Two terms need two outputs; the call below supplies one.
             CRangeFit fit(CSpecification::parse("Lx(2,4)+Ly(2,4)"), 1);
             fit.addOutputs(Outputs(1, 6, 6).list, s);
         },
         SC_MISMATCHED_OUTPUTS, "ERROR: a range fit needs one output per term. \n"},
        {"FitOfOutputsOfTwoSizes",
         [](CStatus* s) {
             CRangeFit fit(CSpecification::parse("Lx(2,4)+Ly(2,4)"), 1);
             Outputs outputs(1, 6, 6);
             // The count of two is right, so the refusal comes from 6x6 against 6x7.
             outputs.add(6, 7);
             fit.addOutputs(outputs.list, s);
         },
         SC_MISMATCHED_OUTPUTS, "ERROR: the outputs of a range fit are missing or of different dimensions. \n"},
        {"FitWithoutInterior",
         [](CStatus* s) {
             // A border of 3 on each side of a 6x6 output leaves 6 - 2 * 3 = 0 pixels in each
             // direction.
             CRangeFit fit(CSpecification::parse("Lx(2,4)"), 3);
             fit.addOutputs(Outputs(1, 6, 6).list, s);
         },
         SC_NO_INTERIOR, "ERROR: the border leaves no pixel inside the image. \n"},
        {"FitOfPictureWithoutInterior",
         [](CStatus* s) {
             // Same arithmetic as for the outputs above, but reached through a picture, from which
             // the fit has to get the outputs itself.
             CRangeFit fit(CSpecification::parse("Lx(2,4)"), 3);
             fit.addImage(greyPicture(6, 6), s);
         },
         SC_NO_INTERIOR, "ERROR: the border leaves no pixel inside the image. \n"},
        {"FitOfNothingFinite",
         [](CStatus* s) {
             CRangeFit fit(CSpecification::parse("Lx(2,4)"), 0);
             // Adds nine NaN values without a status. The expected text has no line for this step,
             // so adding them is accepted and only asking for the fitted result is refused.
             fit.addOutputs(Outputs(1, 3, 3, std::numeric_limits<double>::quiet_NaN()).list);
             fit.fitted(s);
         },
         SC_NO_FINITE_VALUE, "ERROR: no finite value to fit a range to. \n"},
        {"FitRangesOfNothing", [](CStatus* s) { CRangeFit(CSpecification::parse("Lx(2,4)"), 0).ranges(s); },
         SC_NO_FINITE_VALUE, "ERROR: no finite value to fit a range to. \n"},
        {"BufferWithoutPixels",
         [](CStatus* s) { delete CImage::fromBuffer(nullptr, 2, 2, PO_GRAY, 2, 1, 1, nullptr, s); }, SC_BAD_ARGUMENT,
         "ERROR: Incorrect pixel buffer!\n"},
        {"CropByNegativeAmount",
         [](CStatus* s) { delete greyPicture(4, 4).getCropped(-1, 0, 0, 0, nullptr, s); }, SC_BAD_ARGUMENT,
         "ERROR: Incorrect crop amounts!\n"},
        {"CropIntoItself",
         [](CStatus* s) {
             // A named picture is needed because it is both source and target. Nothing is deleted
             // here, unlike in the crop case before it, since the target is a local object.
             CImage picture = greyPicture(4, 4);
             picture.getCropped(1, 1, 1, 1, &picture, s);
         },
         SC_BAD_ARGUMENT, "ERROR: Cannot crop an image into itself!\n"},
        {"ImageResizedToNothing", [](CStatus* s) { CImage(2, 2, IT_GRAY).resize(0, 2, IT_GRAY, s); }, SC_BAD_SIZE,
         "ERROR: Incorrect image type (1 bytes per pixel) or size(0x2)!\n"},
        {"ImageOfMatrixWithoutInterior", [](CStatus* s) { CImage(CMatrix(4, 4), 2, s); }, SC_NO_INTERIOR,
         "ERROR: Incorrect border for the matrix!\n"},
        {"IntensityOfUntypedPicture", [](CStatus* s) { delete CImage(2, 2, IT_NONE).getL(nullptr, s); },
         SC_UNSUPPORTED_TYPE, "ERROR: Image type not supported!"},
        {"RedGreenOfGreyPicture", [](CStatus* s) { delete greyPicture(2, 2).getC1(nullptr, s); }, SC_UNSUPPORTED_TYPE,
         "ERROR: Image type not supported!"},
        {"YellowBlueOfGreyPicture", [](CStatus* s) { delete greyPicture(2, 2).getC2(nullptr, s); },
         SC_UNSUPPORTED_TYPE, "ERROR: Image type not supported!"},
        {"MatrixResizedToNothing", [](CStatus* s) { CMatrix(2, 2).resize(0, 3, s); }, SC_BAD_SIZE,
         "ERROR: Incorrect sie of a matrix!\n"},
        {"ChannelNeverCreated",
         [](CStatus* s) {
             const CImage picture = greyPicture(2, 2);
             // The cache was just made and no channel was created in it, so asking for `CT_L` is
             // refused even though the picture is a valid grey one.
             CChannelCache(picture).getChannel(CT_L, s);
         },
         SC_UNSUPPORTED_TYPE, "ERROR: No such channel!\n"},
        {"TocWithoutTic",
         [](CStatus* s) {
             // The stack is static and shared by the whole process. Clearing it keeps a `tic()`
             // left by other code from satisfying the `toc()` below.
             CPerformance::ticStack.clear();
             CPerformance::toc(true, s);
         },
         SC_BAD_STATE, "ERROR: tic() needs to be called before calling toc()\n"},
        {"SeveralHistogramsAsOneSystem",
         [](CStatus* s) { delete CSpecification::parseSet("Lx(2,16);Ly(2,16)").createSystem(s); }, SC_BAD_SPECIFICATION,
         "ERROR: '" + CSpecification::parseSet("Lx(2,16);Ly(2,16)").canonicalText().toStdString()
             + "' holds 2 joint histograms, which one system does not compute: a CSystemSet computes them\n"},
        {"SetOfRefusedSpecification",
         [](CStatus* s) { delete CSystemSet::create(CSpecification::parseSet("Lq(2,4)"), 0, true, s); },
         SC_BAD_SPECIFICATION,
         "ERROR: a set of histograms cannot be made of a refused specification: "
             + CSpecification::parseSet("Lq(2,4)").error().toStdString() + "\n"},
        {"SetOfTooFewLayouts",
         [](CStatus* s) {
             // The list holds one layout while the specification has two joint histograms, and the
             // expected text names both counts.
             delete CSystemSet::create(CSpecification::parseSet("Lx(2,4);Ly(2,4)"), QList<CHistogramLayout>(1), s);
         },
         SC_BAD_ARGUMENT,
         "ERROR: 1 layouts for the 2 joint histograms of '"
             + CSpecification::parseSet("Lx(2,4);Ly(2,4)").canonicalText().toStdString() + "'\n"},
        {"SetOfNegativeGrid",
         [](CStatus* s) { delete CSystemSet::create(CSpecification::parseSet("Lx(2,4);Ly(2,4)"), -1, true, s); },
         SC_BAD_ARGUMENT, "ERROR: the grid of joint histogram 1 must not be negative, not -1\n"},
        {"SetOfTooManyKeys",
         [](CStatus* s) {
             // A grid of 200 gives 200 * 200 = 40000 cells, each with 256 * 256 = 65536 bins, so
             // 2621440000 keys in all, above the limit of 2147483647 that the message quotes.
             delete CSystemSet::create(CSpecification::parseSet("Lx(2,256)+Ly(2,256)"), 200, true, s);
         },
         SC_TOO_MANY_BINS, "ERROR: the set spans 2621440000 keys; a histogram key holds at most 2147483647\n"},
        {"SetHistogramWithNegativeBorder",
         [](CStatus* s) {
             // `create` hands over ownership, so the set is held by a smart pointer while the
             // histogram it may return is deleted directly.
             const std::unique_ptr<CSystemSet> set(twoHistograms(0));
             delete set->computeHistogram(greyPicture(8, 8), -1, s);
         },
         SC_BAD_ARGUMENT, "ERROR: the border must not be negative. \n"},
        {"SetGridFinerThanInterior",
         [](CStatus* s) {
             // The set itself is made without complaint; the grid is refused only against a
             // picture. A border of 1 on 6x6 leaves 4 pixels across, fewer than the 5 cells asked
             // for.
             const std::unique_ptr<CSystemSet> set(twoHistograms(5));
             delete set->computeHistogram(greyPicture(6, 6), 1, s);
         },
         SC_BAD_ARGUMENT, "ERROR: the grid has more cells across than the interior has pixels. \n"},
        {"SetHistogramOfUntypedPicture",
         [](CStatus* s) {
             const std::unique_ptr<CSystemSet> set(twoHistograms(0));
             delete set->computeHistogram(CImage(4, 4, IT_NONE), 0, s);
         },
         SC_UNSUPPORTED_TYPE, "ERROR: Image type not supported!"},
    };
    return table;
}

// Carries no state of its own; it only ties the `Refused` parameter to the test below.
class Refusal : public ::testing::TestWithParam<Refused>
{
};

// The status names the first line the call wrote, in that line's own words; the lines are those of
// the call without a status, byte for byte.
TEST_P(Refusal, GivesTheCodeAndTheWordsOfItsFirstLine)
{
    const Refused& c = GetParam();
    CStatus status;
    // Starts from the opposite of what is expected. A call that leaves the status alone fails on
    // the code, and one that sets only the code fails on the old message.
    status.code = SC_OK;
    status.message = QStringLiteral("left from before");
    std::string written;
    {
        // The block ends this capture before the second one below is made, so each run's text is
        // judged on its own.
        AoutCapture capture;
        c.call(&status);
        written = capture.str();
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(status.code, c.code) << CStatus::codeName(status.code);
    EXPECT_FALSE(status.isOk());
    EXPECT_FALSE(status.message.isEmpty());
    // The lines as written, each from its "ERROR: " on (one of them has no end of line).
    std::vector<std::string> lines;
    // Splits on the prefix rather than on newlines, since a line may lack its newline. For the two
    // unknown descriptors, 'Foo' and 'Bar', the prefix is found at 0 and 32, giving two pieces of
    // 32 characters each. Searching from `at + 1` keeps the same prefix from being found again.
    for (size_t at = written.find("ERROR: "); at != std::string::npos;) {
        const size_t next = written.find("ERROR: ", at + 1);
        // The last piece has no following prefix and runs to the end of the text.
        lines.push_back(written.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    // Must be an assertion that stops the test, because the index is used right after it; with no
    // line written, `lines` is empty.
    ASSERT_LT(size_t(c.line), lines.size());
    // One line, "Image type not supported!", has no end of line.
    const std::string eol = lines[size_t(c.line)].back() == '\n' ? "\n" : "";
    // The message is the line without its "ERROR: " prefix and without its newline, so both are
    // put back before comparing.
    EXPECT_EQ(lines[size_t(c.line)], "ERROR: " + status.message.toStdString() + eol);

    // Without a status, through the null pointer, the same lines.
    AoutCapture capture;
    // Runs the same lambda a second time, which shows both that null is accepted and that the text
    // does not depend on a status being there.
    c.call(nullptr);
    EXPECT_EQ(capture.str(), c.written);
}

// The name function replaces the default numeric suffix, so a failure reads as, for example,
// `Library/Refusal.GivesTheCodeAndTheWordsOfItsFirstLine/CropIntoItself`.
INSTANTIATE_TEST_SUITE_P(Library, Refusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// The overloads without a status write what the status overloads write.
TEST(StatusOverloads, WriteWhatTheOldOverloadsWrite)
{
    // Two forms of one call, with equal arguments apart from the status. Only their text is
    // compared, so each lambda disposes of whatever result it gets.
    struct Pair
    {
        const char* name;
        std::function<void()> old;
        std::function<void()> withStatus;
    };
    const CImage untyped(4, 4, IT_NONE);
    const CSystem system("Lx(2,16)+Ly(2,16)");
    const std::vector<Pair> pairs = {
        {"system", [] { CSystem("Lx(2,16)+Foo(1,4)"); }, [] { CStatus s; CSystem("Lx(2,16)+Foo(1,4)", &s); }},
        {"histogram", [&] { delete system.computeHistogram(untyped, 0); },
         [&] { CStatus s; delete system.computeHistogram(untyped, 0, &s); }},
        {"grid", [&] { delete CTeskGrid::compute(system, greyPicture(8, 8), 1, 0); },
         [&] { CStatus s; delete CTeskGrid::compute(system, greyPicture(8, 8), 1, 0, &s); }},
        {"fit", [] { CRangeFit(CSpecification::parse("Lx(2,4)"), 1, 0.7); },
         [] {
             CStatus s;
             // The status is the last parameter, so the ones before it have to be spelled out
             // here, while the short form above leaves them to their defaults.
             CRangeFit(CSpecification::parse("Lx(2,4)"), 1, 0.7, 1, CRangeFit::exactLimit, CRangeFit::sampleSize, &s);
         }},
    };
    for (const Pair& pair : pairs) {
        AoutCapture capture;
        pair.old();
        // The text is copied before `clear()`, after which the same capture serves the second
        // form.
        const QString old = capture.text();
        capture.clear();
        pair.withStatus();
        EXPECT_EQ(capture.text(), old) << pair.name;
        // Two empty texts would compare equal, so this makes sure that the call was refused at
        // all.
        EXPECT_FALSE(old.isEmpty()) << pair.name;
    }
}

// Numbers in the message are formatted as aout formats them; its field width is not the words'.
TEST(StatusMessage, FormatsNumbersAsAoutDoes)
{
    CStatus status;
    QString written;
    {
        AoutCapture capture;
        // Changes the format of the shared stream, so that the quantile's digits depend on aout's
        // settings: 0.56789 becomes 0.57 with fixed notation and two decimals. The limit 0.5 keeps
        // its single digit because it is part of the literal text.
        aout.setRealNumberNotation(QTextStream::FixedNotation);
        aout.setRealNumberPrecision(2);
        // 0.56789 lies above the allowed range, which makes the constructor write the line that
        // contains the number.
        CRangeFit fit(CSpecification::parse("Lx(2,4)"), 1, 0.56789, 1, 100, 10, &status);
        written = capture.text();
    }
    EXPECT_EQ(written, "ERROR: the quantile of a range fit must be from 0 up to below 0.5, not 0.57\n");
    EXPECT_EQ(status.message, "the quantile of a range fit must be from 0 up to below 0.5, not 0.57");
}

// A call that writes no line gives SC_OK and clears what the status held, whatever came before:
// nothing of a refusal stays in the system, the list or anywhere between calls.
TEST(StatusOk, SuccessAfterARefusalIsOk)
{
    const CSystem system("Lx(2,16)+Ly(2,16)");
    // Unequal sides leave, with a border of 2, an interior of 8 by 5 pixels, so the successful
    // calls below have something to count.
    const CImage picture = greyPicture(12, 9);
    AoutCapture capture;
    CStatus status;
    // Leaves a real refusal in `status`, and the same object is handed to the next call on
    // purpose. The assertion after it makes sure there is something to clear.
    delete system.computeHistogram(picture, -1, &status);
    ASSERT_EQ(status.code, SC_BAD_ARGUMENT);

    std::unique_ptr<CTesk> withStatus(system.computeHistogram(picture, 2, &status));
    EXPECT_EQ(status.code, SC_OK);
    EXPECT_TRUE(status.message.isEmpty());
    // Same picture and border without a status, as the reference: asking for a status must not
    // alter the result.
    const std::unique_ptr<CTesk> without(system.computeHistogram(picture, 2));
    // Stops the test before either pointer is used if one of them is null.
    ASSERT_TRUE(withStatus && without);
    EXPECT_EQ(withStatus->histogram, without->histogram);
    EXPECT_EQ(withStatus->pixelCount, without->pixelCount);
    EXPECT_EQ(withStatus->maxValue, without->maxValue);

    // A refusal by another object in between does not reach a later call either.
    CRangeFit refused(CSpecification::parse("Lx(2,4)"), 1, 0.9);
    CStatus other;
    // The fit was refused for its quantile of 0.9 when it was made, without a status. Asking for
    // its ranges now gives the state error, recorded in `other` and not in `status`.
    refused.ranges(&other);
    ASSERT_EQ(other.code, SC_BAD_STATE);
    delete system.computeHistogram(picture, 2, &status);
    EXPECT_EQ(status.code, SC_OK);

    // And with a null pointer nothing is recorded anywhere: the next call starts clean.
    delete system.computeHistogram(picture, -1, nullptr);
    // The refusal just before had no status to go to; if it were remembered elsewhere, it would
    // surface in this call.
    delete system.computeHistogram(picture, 2, &status);
    EXPECT_EQ(status.code, SC_OK);
    // Two refused histograms, the refused fit and its ranges: every line still written.
    EXPECT_EQ(capture.text().count("ERROR: "), 4);
}

// Runs each successful operation with a stale status and then with null, and requires a good
// result, a cleared status and no text at all.
TEST(StatusOk, EveryOperationThatDoesItsWorkGivesOk)
{
    struct Done
    {
        const char* name;
        // Has to work with a null status too, so a lambda that inspects the status tests the
        // pointer first.
        std::function<bool(CStatus*)> call;   // true when the result is the good one
    };
    const CSystem system("Lx(2,4)+Ly(2,4)");
    // The counts expected below follow from this size: a border of 1 leaves 8 * 8 = 64 pixels, and
    // a border of 5 leaves none.
    const CImage picture = greyPicture(10, 10);
    const std::vector<Done> cases = {
        {"system", [](CStatus* s) { return CSystem("Lx(2,16)+Ly(2,16)", s).descriptorList.descriptors.size() == 2; }},
        {"outputs",
         [&](CStatus* s) {
             // The caller owns the returned matrices, so the count is taken before they are
             // deleted.
             const QList<CMatrix*> outputs = system.computeDescriptorOutputs(picture, s);
             const bool two = outputs.size() == 2;
             qDeleteAll(outputs);
             return two;
         }},
        {"histogram",
         [&](CStatus* s) {
             const std::unique_ptr<CTesk> h(system.computeHistogram(picture, 1, s));
             return h && h->pixelCount == 64;
         }},
        {"histogram without interior",
         [&](CStatus* s) {
             const std::unique_ptr<CTesk> h(system.computeHistogram(picture, 5, s));
             // With no interior the histogram is still returned, only empty, and this counts as
             // success. It differs from the range fit, which refuses with `SC_NO_INTERIOR`.
             return h && h->histogram.isEmpty();
         }},
        {"grid",
         [&](CStatus* s) {
             const std::unique_ptr<CTeskGrid> g(CTeskGrid::compute(system, picture, 1, 2, s));
             // A grid of 2 means two cells in each direction, hence four.
             return g && g->cells.size() == 4;
         }},
        {"counted",
         [](CStatus* s) {
             Outputs outputs(2, 7, 6);
             // Deals the values out alternately: `k % 2` picks the matrix and `k / 2` the element,
             // so each matrix gets its first 21 elements and keeps zeros in the other 21. The
             // values run from -100 at k = 0 to 41 * 5.5 - 100 = 125.5 at k = 41, covering both
             // signs.
             for (int k = 0; k < 42; ++k)
                 outputs.list[k % 2]->data[k / 2] = k * 5.5 - 100.0;
             const std::unique_ptr<CDescriptorList> list = descriptors(2, 8);
             const CTesk with(outputs.list, *list, 1, s);
             const CTesk without(outputs.list, *list, 1);
             const CTeskGrid grid(outputs.list, *list, 1, 2, s);
             const CTeskGrid plain(outputs.list, *list, 1, 2);
             // A border of 1 on 7x6 leaves 5 * 4 = 20 pixels. The objects made without a status
             // are the reference for both the plain histogram and the grid.
             return with.histogram == without.histogram && with.pixelCount == 20 && with.maxValue == without.maxValue
                 && grid.size == 2 && grid.concatenated().histogram == plain.concatenated().histogram;
         }},
        {"list",
         [](CStatus* s) {
             CDescriptorList list;
             list.addDescriptor(DT_Lxy, 1.0, 4, s);
             return list.descriptors.size() == 1;
         }},
        {"fit",
         [&](CStatus* s) {
             CRangeFit fit(CSpecification::parse("Lx(2,4)"), 1, 0.01, 1, 100, 10, s);
             // The status has to be read after each step, since the next call overwrites it and
             // would hide an earlier refusal. With a null status there is nothing to read, and
             // this part counts as passed.
             const bool made = !s || s->isOk();
             const bool added = fit.addImage(picture, s) && (!s || s->isOk());
             return made && added && fit.fitted(s).isValid();
         }},
        {"specification",
         [](CStatus* s) { return std::unique_ptr<CSystem>(CSpecification::parse("L(1,4)").createSystem(s)) != nullptr; }},
        {"set",
         [&](CStatus* s) {
             const CSpecification two = CSpecification::parseSet("Lx(2,4);Ly(2,4)");
             const std::unique_ptr<CSystemSet> set(CSystemSet::create(two, 2, true, s));
             // Checks the creation before the same status is passed on to `computeHistogram`.
             if (!set || (s && !s->isOk()))
                 return false;
             const std::unique_ptr<CTesk> with(set->computeHistogram(picture, 1, s));
             const std::unique_ptr<CTesk> without(set->computeHistogram(picture, 1));
             // The count is 64, the interior of the picture, and is not doubled by the set having
             // two histograms.
             return with && without && with->histogram == without->histogram && with->pixelCount == 64;
         }},
        {"buffer",
         [](CStatus* s) {
             const unsigned char bytes[4] = {1, 2, 3, 4};
             return std::unique_ptr<CImage>(CImage::fromBuffer(bytes, 2, 2, PO_GRAY, 2, 1, 1, nullptr, s)) != nullptr;
         }},
    };
    for (const Done& c : cases) {
        AoutCapture capture;
        CStatus status;
        // Stale contents on purpose: a success has to write `SC_OK` and empty the message, not
        // merely leave the status alone.
        status.code = SC_BAD_STATE;
        status.message = QStringLiteral("stale");
        EXPECT_TRUE(c.call(&status)) << c.name;
        EXPECT_EQ(status.code, SC_OK) << c.name << ": " << status.message.toStdString();
        EXPECT_TRUE(status.message.isEmpty()) << c.name;
        EXPECT_TRUE(c.call(nullptr)) << c.name;
        // Covers both runs, including the reference calls inside the lambdas that were given no
        // status.
        EXPECT_EQ(capture.text(), QString()) << c.name;
    }
}

// The one refusal that writes no line: an invalid specification asked for a system.
TEST(StatusOfSpecification, InvalidGivesItsErrorWithoutALine)
{
    // A term with zero bins makes the specification invalid, yet parsing still returns an object
    // that carries the error text.
    const CSpecification invalid = CSpecification::parse("Lx(2,0)");
    ASSERT_FALSE(invalid.isValid());
    // Starts after the parse, so the empty text checked at the end speaks for `createSystem`
    // alone.
    AoutCapture capture;
    CStatus status;
    EXPECT_EQ(invalid.createSystem(&status), nullptr);
    EXPECT_EQ(status.code, SC_BAD_SPECIFICATION);
    EXPECT_EQ(status.message, invalid.error());
    EXPECT_EQ(capture.text(), QString());
}

// Memory exhaustion has its one line and its own code, the one a binding maps to MemoryError.
TEST(StatusOfMemory, ExhaustedMemoryGivesItsCode)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
#else
    // The limit applies to the whole process, so it is set in a child, and the other tests keep
    // their memory. The lambda's return value comes back as the exit status: 0 for success, 100 to
    // 102 when the conditions for the test were not met, and otherwise a sum of failure bits.
    const int exit = exitStatusInChild([] {
        CFilterCache cache;
        // The filter is registered while memory is still plentiful; otherwise the call below could
        // fail for want of a filter rather than of memory.
        if (!cache.createFilter(CGaussianFilterInfo(2.0)))
            return 100;
        CMatrix input(4000, 4000);   // 128 MB; its filtered copy cannot be had below
        for (int i = 0; i < 4000 * 4000; ++i)
            input.data[i] = i % 7;
        // Measured after the input exists, so the margin of 16 MB counts only what is allocated
        // from here on. The filtered copy needs 4000 * 4000 * 8 = 128000000 bytes and cannot fit.
        const size_t inUse = addressSpaceInUse();
        if (inUse == 0 || !limitAddressSpace(inUse + (size_t(16) << 20)))
            return 101;
        int failures = 0;
        CStatus status;
        {
            AoutCapture capture;
            CMatrix* output = cache.applyFilter(CGaussianFilterInfo(2.0), input, nullptr, &status);
            // The object and its data are tested separately, because a matrix object may exist
            // without having obtained its block.
            const bool filtered = output && output->data;
            delete output;
            if (filtered)
                return 102;   // the limit did not bite: the test means nothing
            failures += capture.text().startsWith("ERROR: Out of memory!\n") ? 0 : 1;
        }
        // Each check adds its own bit, so the exit status tells which ones failed: 6, for
        // instance, is 2 + 4, a wrong code and a wrong message. The sum stays below 100 and cannot
        // be confused with the set-up results.
        failures += status.code == SC_OUT_OF_MEMORY ? 0 : 2;
        failures += status.message == QLatin1String("Out of memory!") ? 0 : 4;
        failures += std::string(CStatus::codeName(status.code)) == "out_of_memory" ? 0 : 8;
        return failures;
    });
    EXPECT_EQ(exit, 0);
#endif
}

// Memory that runs out after another refusal still gives the memory code: an untyped picture is
// refused by its channel, which is then filled with zeros, and its smoothed sample cannot be had.
TEST(StatusOfMemory, ExhaustedMemoryTakesThePlaceOfAnEarlierRefusal)
{
#ifdef TESK_NO_ADDRESS_SPACE_LIMIT
    GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
#else
    const int exit = exitStatusInChild([] {
        const CSystem system("L(2,4)");
        const CImage untyped(3000, 3000, IT_NONE);   // no block; its channel takes 72 MB
        const size_t inUse = addressSpaceInUse();
        // The margin is 100 * 1048576 = 104857600 bytes. The channel takes 3000 * 3000 * 8 =
        // 72000000 of them, which leaves about 33 MB, too little for a second matrix of that size.
        // A much smaller margin would fail at the channel, and a much larger one would not fail at
        // all.
        if (inUse == 0 || !limitAddressSpace(inUse + (size_t(100) << 20)))
            return 101;
        int failures = 0;
        CStatus status;
        {
            AoutCapture capture;
            delete system.computeHistogram(untyped, 0, &status);
            const QString written = capture.text();
            // Both lines must be there, the type refusal first. Otherwise the status would say
            // nothing about which of two refusals prevails.
            if (!written.startsWith("ERROR: Image type not supported!") || !written.contains("ERROR: Out of memory!\n"))
                return 102;   // not the sequence this test is about
        }
        // Here the later refusal decides the status, unlike in the refusal table, where the first
        // line of the call does.
        failures += status.code == SC_OUT_OF_MEMORY ? 0 : 1;
        failures += status.message == QLatin1String("Out of memory!") ? 0 : 2;
        return failures;
    });
    EXPECT_EQ(exit, 0);
#endif
}

// The names are what front ends map codes by: stable, distinct, lower case.
TEST(StatusCodeNames, AreStableAndDistinct)
{
    // Listed in the numeric order of the codes, because the loop below compares each position with
    // the value of its code. A new code needs its entry at the matching place.
    const std::vector<std::pair<StatusCode, std::string>> names = {
        {SC_OK, "ok"},
        {SC_OUT_OF_MEMORY, "out_of_memory"},
        {SC_BAD_SIZE, "bad_size"},
        {SC_NO_INTERIOR, "no_interior"},
        {SC_TOO_MANY_BINS, "too_many_bins"},
        {SC_TOO_FEW_BINS, "too_few_bins"},
        {SC_UNSUPPORTED_TYPE, "unsupported_type"},
        {SC_BAD_SPECIFICATION, "bad_specification"},
        {SC_BAD_ARGUMENT, "bad_argument"},
        {SC_MISMATCHED_OUTPUTS, "mismatched_outputs"},
        {SC_MISSING_OUTPUT, "missing_output"},
        {SC_FILTER_NOT_FOUND, "filter_not_found"},
        {SC_NO_FINITE_VALUE, "no_finite_value"},
        {SC_BAD_STATE, "bad_state"},
    };
    // Stops the test when a code has been added or removed without its name here, and keeps the
    // loop from indexing past the end of the table.
    ASSERT_EQ(int(names.size()), CStatus::codeCount);
    for (int i = 0; i < CStatus::codeCount; ++i) {
        // Pins the numeric value as well as the name, so reordering the enumeration fails even if
        // all names survive.
        EXPECT_EQ(int(names[size_t(i)].first), i);
        EXPECT_EQ(CStatus::codeName(names[size_t(i)].first), names[size_t(i)].second);
    }
    // The values just past the last code and just below the first must both give a fixed word, so
    // a caller can print a code it does not know.
    EXPECT_STREQ(CStatus::codeName(StatusCode(CStatus::codeCount)), "unknown");
    EXPECT_STREQ(CStatus::codeName(StatusCode(-1)), "unknown");
}

} // namespace
