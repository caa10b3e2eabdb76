// The descriptor system end to end: specification strings, shared filters and samples, outputs
// and histograms checked against a plain computation.
#include "AoutCapture.h"
#include "ChildProcess.h"
#include "PlainScaleSpace.h"

#include <libTESK/CChannelCache.h>
#include <libTESK/CFilter.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CScaleSpaceCache.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/histogram_strips.h>

#include <gtest/gtest.h>

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The inner #if stays nested because a preprocessor without
// __has_feature could not parse the call, even behind an && in the same condition.
#define TESK_SYSTEM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by this macro instead. A compiler that knows both ways defines
// the name twice with the same value, which the language allows.
#define TESK_SYSTEM_ASAN 1
#endif
#ifdef TESK_SYSTEM_ASAN
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

// Both lists hold raw pointers, so a memberwise copy would leave two systems holding the same
// objects.
static_assert(!std::is_copy_constructible_v<CSystem> && !std::is_copy_assignable_v<CSystem>,
              "a system owns its descriptors and filters");

namespace {

// The vector must hold width * height bytes for IT_GRAY and three times that for IT_RGB; nothing
// here checks it. Several callers pass a temporary vector, so the image must stay usable after the
// bytes are gone.
CImage imageOf(const std::vector<unsigned char>& bytes, int width, int height, ImageType type)
{
    return CImage(reinterpret_cast<const char*>(bytes.data()), width, height, type);
}

// Brings the library's QMap to the type of plainHistogram and of the literal maps, so that
// EXPECT_EQ compares keys and counts directly.
std::map<int, double> toStd(const QMap<int, double>& map)
{
    return std::map<int, double>(map.toStdMap());
}

// --- specification strings -------------------------------------------------------------------

struct Expected
{
    DescriptorType type;
    double scale;
    int bins;
};

struct SpecificationCase
{
    const char* name;
    const char* specification;
    // What must be left in the list, in order. A term with an unknown name leaves no entry, so
    // this can be shorter than the specification.
    std::vector<Expected> descriptors;
    // The whole text on aout, line ends included; "" demands silence.
    const char* messages;
};

void PrintTo(const SpecificationCase& c, std::ostream* os)
{
    *os << c.name;
}

class Specification : public ::testing::TestWithParam<SpecificationCase>
{
};

// The capture is opened before the system is built, because the constructor is what parses the
// string and writes the messages.
TEST_P(Specification, IsCutByPosition)
{
    const SpecificationCase& c = GetParam();
    AoutCapture capture;
    CSystem system{QString::fromUtf8(c.specification)};
    EXPECT_EQ(capture.text(), QString::fromUtf8(c.messages));
    // An assertion rather than an expectation: the loop below indexes the list by the expected
    // count and would run past the end of a shorter one.
    ASSERT_EQ(system.descriptorList.descriptors.size(), static_cast<qsizetype>(c.descriptors.size()));
    for (size_t i = 0; i < c.descriptors.size(); ++i) {
        const CDescriptor* d = system.descriptorList.descriptors[static_cast<qsizetype>(i)];
        EXPECT_EQ(d->type, c.descriptors[i].type) << i;
        EXPECT_EQ(d->scale, c.descriptors[i].scale) << i;
        EXPECT_EQ(d->bins, c.descriptors[i].bins) << i;
    }
}

// The rows pin down how a term is cut: the scale runs from "(" to the first comma, the bins from
// there to the next ")" or the end, and text that does not convert gives 0. In "Lx(2)3,4" the
// scale text is "2)3", hence 0, and the bins are 4. In "Ly(1,2,3)" the bins text is "2,3", hence
// 0. "++" is three empty terms and so three messages.
const SpecificationCase specificationCases[] = {
    {"WellFormed", "Lx(2,16)", {{DT_Lx, 2.0, 16}}, ""},
    {"NoClosingBracket", "Lx(2,16", {{DT_Lx, 2.0, 16}}, ""},
    {"TextAfterTheBracket", "Lxx(1.5,8) and more(3,4)", {{DT_Lxx, 1.5, 8}}, ""},
    {"NoComma", "Lx(2)", {{DT_Lx, 0.0, 0}}, ""},
    {"NameOnly", "Lx", {{DT_Lx, 0.0, 0}}, ""},
    {"EmptyNumbers", "Lxy(,)", {{DT_Lxy, 0.0, 0}}, ""},
    {"NumbersThatDoNotConvert", "Lyy(two,3)+L(1,x8)", {{DT_Lyy, 0.0, 3}, {DT_L, 1.0, 0}}, ""},
    {"ExtraCommaSpoilsTheBins", "Ly(1,2,3)", {{DT_Ly, 1.0, 0}}, ""},
    // The ")" lies before the bins start: the bins run to the end of the term.
    {"CloseBeforeComma", "Lx(2)3,4", {{DT_Lx, 0.0, 4}}, ""},
    {"OpenAtTheEnd", "Lx(", {{DT_Lx, 0.0, 0}}, ""},
    {"BinsAreDecimal", "Lx(2,0x10)+Ly(2,010)", {{DT_Lx, 2.0, 0}, {DT_Ly, 2.0, 10}}, ""},
    {"TwoTermsInOrder", "Lx(2,16)+Ly(2,16)", {{DT_Lx, 2.0, 16}, {DT_Ly, 2.0, 16}}, ""},
    {"SameTermTwice", "L(4,8)+L(4,8)", {{DT_L, 4.0, 8}, {DT_L, 4.0, 8}}, ""},
    {"EmptySpecification", "", {}, "ERROR: Unknown descriptor ''\n"},
    {"TrailingPlus", "Lx(2,16)+", {{DT_Lx, 2.0, 16}}, "ERROR: Unknown descriptor ''\n"},
    {"BlankBeforeName", " Ly(2,16)", {}, "ERROR: Unknown descriptor ' Ly'\n"},
    {"UnknownAmongKnown", "L(4,8)+lx(2,16)+Lyy(0.5,3)", {{DT_L, 4.0, 8}, {DT_Lyy, 0.5, 3}},
     "ERROR: Unknown descriptor 'lx'\n"},
    {"OnlyPluses", "++", {}, "ERROR: Unknown descriptor ''\nERROR: Unknown descriptor ''\nERROR: Unknown descriptor ''\n"},
};

// GoogleTest builds the test's name from this string, so each case name must be unique within its
// table and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Specification, ::testing::ValuesIn(specificationCases),
                         [](const ::testing::TestParamInfo<SpecificationCase>& info) { return info.param.name; });

// --- sharing of filters, channels and samples --------------------------------------------------

struct SharingCase
{
    const char* name;
    const char* specification;
    std::vector<std::string> filters;   // in order of registration: G<scale> or D<x><y>
    int samples;                        // smoothings per image
};

// Turns a filter into a short string, so that a whole registration order can be compared, and
// printed on failure, as one vector.
std::string describe(const CFilterInfo* info)
{
    // 17 significant digits tell any two different doubles apart: 2.0000001 becomes
    // "G2.0000000999999998" and cannot pass for "G2".
    if (const auto* g = dynamic_cast<const CGaussianFilterInfo*>(info))
        return "G" + QString::number(g->scale, 'g', 17).toStdString();
    if (const auto* d = dynamic_cast<const CCartesianFilterInfo*>(info))
        return "D" + std::to_string(d->xOrder) + std::to_string(d->yOrder);
    // Reached for a null info or one of another class. No row expects "?", so such a filter fails
    // the comparison.
    return "?";
}

void PrintTo(const SharingCase& c, std::ostream* os)
{
    *os << c.name;
}

class Sharing : public ::testing::TestWithParam<SharingCase>
{
};

// Checks sharing in two places: in the filters registered when the system is built, and in the
// channels and samples made for one picture.
TEST_P(Sharing, EachFilterOnceAndOneSmoothingPerScale)
{
    const SharingCase& c = GetParam();
    const CSystem system{QString::fromUtf8(c.specification)};
    std::vector<std::string> registered;
    for (const CFilter* filter : system.filterCache.filters)
        registered.push_back(describe(filter->info));
    EXPECT_EQ(registered, c.filters);

    // The per-image steps, with the caches kept for inspection.
    const std::vector<unsigned char> bytes = plainTestPicture(9, 8, true, 3);
    const CImage image = imageOf(bytes, 9, 8, IT_RGB);
    // The order matters: the sample cache is built over the channels and the filters, so the
    // channels are filled before any scale is asked for.
    CChannelCache channels(image);
    system.descriptorList.createAllRequiredChannels(channels);
    // All kinds read the same intensity, so even seven descriptors need one channel.
    EXPECT_EQ(channels.channels.size(), 1);
    CScaleSpaceCache samples(channels, system.filterCache);
    system.descriptorList.createAllRequiredScales(samples);
    EXPECT_EQ(samples.samples.size(), c.samples);
    for (const CScaleSpaceSampleInfo& entry : samples.samples)
        EXPECT_NE(entry.sample, nullptr);
}

// In "AllKinds" the first term registers G2 alone, Lxx adds D20 and Lyy D02, Lxy(1) adds G1 and
// D11, Lx(4) adds G4 and D10, and Ly(4) adds D01. The last term, Lxx(1), finds G1 and D20 already
// there and adds nothing. Scales 2, 1 and 4 make three samples. "NearbyScales" shows that scales
// are not merged when merely close.
const SharingCase sharingCases[] = {
    {"SameScale", "Lx(2,16)+Ly(2,16)", {"G2", "D10", "D01"}, 1},
    {"SameDerivative", "Lx(1,16)+Lx(4,16)", {"G1", "D10", "G4"}, 2},
    {"ThreeAtOneScale", "Lx(2,16)+Ly(2,16)+Lxy(2,8)", {"G2", "D10", "D01", "D11"}, 1},
    {"NearbyScales", "L(2,8)+Lx(2.0000001,4)", {"G2", "G2.0000000999999998", "D10"}, 2},
    {"AllKinds", "L(2,8)+Lxx(2,4)+Lyy(2,4)+Lxy(1,4)+Lx(4,4)+Ly(4,4)+Lxx(1,4)",
     {"G2", "D20", "D02", "G1", "D11", "G4", "D10", "D01"}, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, Sharing, ::testing::ValuesIn(sharingCases),
                         [](const ::testing::TestParamInfo<SharingCase>& info) { return info.param.name; });

// --- outputs and histograms ------------------------------------------------------------------

// The kinds as the plain computation knows them, independently of the library's factory.
PlainDescriptor plain(const char* kind, double scale, int bins)
{
    const std::string k = kind;
    // Counting letters would give "L" the orders 0 and 0 as well; it is set apart for its value
    // range, 0 to 255 instead of -128 to 128.
    if (k == "L")
        return {0, 0, 0.0, 255.0, scale, bins};
    const int x = static_cast<int>(std::count(k.begin(), k.end(), 'x'));
    const int y = static_cast<int>(std::count(k.begin(), k.end(), 'y'));
    // The orders are the numbers of x and y in the name: "Lxy" gives 1 and 1, "Lyy" gives 0 and 2.
    return {x, y, -128.0, 128.0, scale, bins};
}

// Three different kinds at three different scales, so that outputs in the wrong order would not
// match the expected grids.
TEST(SystemOutputs, OneNewMatrixPerDescriptorInListOrder)
{
    const int width = 9, height = 7;
    const std::vector<unsigned char> bytes = plainTestPicture(width, height, true, 8);
    const CImage image = imageOf(bytes, width, height, IT_RGB);
    const CSystem system("Lx(2,16)+L(1,8)+Lyy(3,4)");
    const PlainGrid intensity = plainIntensity(bytes, width, height, true);
    const PlainDescriptor expected[] = {plain("Lx", 2, 16), plain("L", 1, 8), plain("Lyy", 3, 4)};

    AoutCapture capture;
    QList<CMatrix*> outputs = system.computeDescriptorOutputs(image);
    EXPECT_EQ(capture.text(), "");
    ASSERT_EQ(outputs.size(), 3);
    EXPECT_NE(outputs[0], outputs[1]);
    EXPECT_NE(outputs[1], outputs[2]);
    // The caches of the call are gone; the outputs are the caller's and still readable.
    for (int i = 0; i < 3; ++i) {
        // Assertions, since the pixel loops below read through this pointer and rely on its size.
        ASSERT_NE(outputs[i], nullptr);
        ASSERT_EQ(outputs[i]->rows, height);
        ASSERT_EQ(outputs[i]->cols, width);
        const PlainGrid want = plainDescriptor(intensity, expected[i]);
        // Elements lie row by row, so pixel (r, c) is at r * width + c. The tolerance allows the
        // two computations to round differently, and ASSERT_NEAR stops at the first bad pixel
        // instead of reporting up to 63 per output.
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                ASSERT_NEAR(outputs[i]->data[r * width + c], want(r, c), 1e-9) << i << ": " << r << ", " << c;
    }
    for (CMatrix* output : outputs)
        delete output;
}

TEST(SystemOutputs, EmptySystemGivesNoOutputsAndAnEmptyHistogram)
{
    AoutCapture capture;
    const CSystem system("");
    // Drops the constructor's message about the empty name, so that the last check sees just what
    // the two calls write.
    capture.clear();
    const CImage image = imageOf({1, 2, 3, 4}, 2, 2, IT_GRAY);
    EXPECT_TRUE(system.computeDescriptorOutputs(image).isEmpty());
    std::unique_ptr<CTesk> histogram(system.computeHistogram(image, 0));
    // No descriptors still means a histogram object, with no bins, and not a null pointer.
    ASSERT_NE(histogram, nullptr);
    EXPECT_TRUE(histogram->histogram.isEmpty());
    EXPECT_EQ(capture.text(), "");
}

// A NaN scale matches no filter and no sample: the descriptor yields no matrix.
TEST(SystemOutputs, NotANumberScaleYieldsNoOutput)
{
    const CSystem system("Lx(nan,16)");
    ASSERT_EQ(system.descriptorList.descriptors.size(), 1);
    // Makes sure that "nan" was parsed as NaN; a text that fails to convert would give scale 0 and
    // test something else. NaN is unequal even to itself, so a search for an equal scale cannot
    // succeed.
    ASSERT_TRUE(std::isnan(system.descriptorList.descriptors[0]->scale));
    const CImage image = imageOf(std::vector<unsigned char>(12, 100), 4, 3, IT_GRAY);

    AoutCapture capture;
    QList<CMatrix*> outputs = system.computeDescriptorOutputs(image);
    EXPECT_EQ(capture.text(), "ERROR: filter not found\n");
    // The missing output keeps its place as a null pointer, so list positions still correspond to
    // descriptors.
    ASSERT_EQ(outputs.size(), 1);
    EXPECT_EQ(outputs[0], nullptr);

    std::unique_ptr<CTesk> histogram(system.computeHistogram(image, 0));
    ASSERT_NE(histogram, nullptr);
    EXPECT_TRUE(histogram->histogram.isEmpty());
}

TEST(SystemHistogram, TwoCallsGiveEqualHistogramsAndLeaveTheSystemAsItWas)
{
    const int width = 20, height = 16;
    const CImage image = imageOf(plainTestPicture(width, height, true, 4), width, height, IT_RGB);
    const CSystem system("Lx(2,16)+Ly(2,16)");
    // Copies of the pointer lists. Comparing them at the end shows the same objects in the same
    // order, which would reveal an entry added, replaced or removed by a call; it does not look
    // inside the objects.
    const QList<CFilter*> filters = system.filterCache.filters;
    const QList<CDescriptor*> descriptors = system.descriptorList.descriptors;

    std::unique_ptr<CTesk> first(system.computeHistogram(image, 3));
    std::unique_ptr<CTesk> second(system.computeHistogram(image, 3));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(first->histogram.isEmpty());
    EXPECT_EQ(first->histogram, second->histogram);
    EXPECT_EQ(first->pixelCount, second->pixelCount);
    EXPECT_EQ(first->maxValue, second->maxValue);
    EXPECT_EQ(system.filterCache.filters, filters);
    EXPECT_EQ(system.descriptorList.descriptors, descriptors);
}

// A picture of intensity base + sx x + sy y has, at scale 4 and away from the edges, Lx = 2 sx and
// Ly = 2 sy at every pixel: the whole histogram is one bin, whose key puts Lx in the low digit.
struct RampCase
{
    const char* name;
    // Chosen with the slopes so that the ramp stays within a byte over 18 x 18 pixels:
    // "RisingRight" ends at 10 * 17 + 4 * 17 = 238, and "FallingDown" goes down to 110 - 6 * 17 =
    // 8. A value outside 0 to 255 would wrap in the cast and break the ramp.
    int base;
    int sx;
    int sy;
};

void PrintTo(const RampCase& c, std::ostream* os)
{
    *os << c.name;
}

class KnownPixelPair : public ::testing::TestWithParam<RampCase>
{
};

TEST_P(KnownPixelPair, FillsTheKeyOfItsTwoBins)
{
    const RampCase& c = GetParam();
    const int side = 18, border = 7;   // half-width 6 at scale 4, and one for the derivative
    std::vector<unsigned char> bytes(side * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            bytes[y * side + x] = static_cast<unsigned char>(c.base + c.sx * x + c.sy * y);
    const CSystem system("Lx(4,16)+Ly(4,16)");
    std::unique_ptr<CTesk> histogram(system.computeHistogram(imageOf(bytes, side, side, IT_GRAY), border));
    ASSERT_NE(histogram, nullptr);

    // Sixteen bins over -128 to 128 are 16 wide. "RisingRight" has Lx = 20, so 148 / 16 = 9.25
    // gives bin 9, and Ly = 8, so 136 / 16 = 8.5 gives bin 8; the key is 9 + 16 * 8 = 137. All
    // four cases stay at least a quarter of a bin from an edge, so rounding in the filters cannot
    // move a pixel to the next bin.
    const int bx = static_cast<int>((2.0 * c.sx + 128.0) / 16.0);
    const int by = static_cast<int>((2.0 * c.sy + 128.0) / 16.0);
    ASSERT_NE(bx, by) << "the case must tell the digits apart";
    // 18 - 2 * 7 = 4 pixels a side, so 16 pixels, all in the one bin.
    const double interior = (side - 2 * border) * (side - 2 * border);
    EXPECT_EQ(toStd(histogram->histogram), (std::map<int, double>{{bx + 16 * by, interior}}));
    EXPECT_EQ(histogram->pixelCount, interior);
}

INSTANTIATE_TEST_SUITE_P(Ramps, KnownPixelPair,
                         ::testing::Values(RampCase{"RisingRight", 0, 10, 4}, RampCase{"RisingDown", 0, 4, 10},
                                           RampCase{"FallingRight", 180, -10, 4},
                                           RampCase{"FallingDown", 110, 6, -6}),
                         [](const ::testing::TestParamInfo<RampCase>& info) { return info.param.name; });

class PixelCount : public ::testing::TestWithParam<int>
{
};

TEST_P(PixelCount, FourByThreeImageCountsItsInterior)
{
    const int border = GetParam();
    const CImage image = imageOf(plainTestPicture(4, 3, true, 9), 4, 3, IT_RGB);
    const CSystem system("Lx(2,16)+Ly(2,16)");
    std::unique_ptr<CTesk> histogram(system.computeHistogram(image, border));
    ASSERT_NE(histogram, nullptr);
    // 4 x 3 = 12 pixels without a border, and 2 x 1 = 2 with a border of one. A border of two
    // would leave no interior.
    const double counted = (4 - 2 * border) * (3 - 2 * border);
    EXPECT_EQ(histogram->pixelCount, counted);
    double sum = 0.0;
    for (double value : histogram->histogram)
        sum += value;
    // Each counted pixel adds one to a single bin, so the bins add up to the pixel count. Whole
    // numbers of this size are exact in a double.
    EXPECT_EQ(sum, counted);
}

INSTANTIATE_TEST_SUITE_P(Borders, PixelCount, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "Border" + std::to_string(info.param); });

// --- whole histograms against the plain computation ------------------------------------------

struct WholeCase
{
    const char* name;
    const char* specification;
    // Written out by hand, so that an error in the library's parser cannot reach the expected side
    // too. The order must follow the specification, since the position of a descriptor decides its
    // digit in the key.
    std::vector<std::tuple<const char*, double, int>> terms;   // the same descriptors, for the oracle
    int border;
    int width;
    int height;
    bool rgb;
};

void PrintTo(const WholeCase& c, std::ostream* os)
{
    *os << c.name;
}

class WholeHistogram : public ::testing::TestWithParam<WholeCase>
{
};

TEST_P(WholeHistogram, MatchesThePlainComputation)
{
    const WholeCase& c = GetParam();
    const std::vector<unsigned char> bytes = plainTestPicture(c.width, c.height, c.rgb, 17);
    const CSystem system{QString::fromUtf8(c.specification)};
    // Opened after the system is built: it covers the histogram call, which must write nothing.
    AoutCapture capture;
    std::unique_ptr<CTesk> histogram(system.computeHistogram(imageOf(bytes, c.width, c.height, c.rgb ? IT_RGB : IT_GRAY), c.border));
    EXPECT_EQ(capture.text(), "");
    ASSERT_NE(histogram, nullptr);

    const PlainGrid intensity = plainIntensity(bytes, c.width, c.height, c.rgb);
    std::vector<PlainDescriptor> descriptors;
    std::vector<PlainGrid> outputs;
    for (const auto& [kind, scale, bins] : c.terms) {
        descriptors.push_back(plain(kind, scale, bins));
        outputs.push_back(plainDescriptor(intensity, descriptors.back()));
    }
    const std::map<int, double> expected = plainHistogram(outputs, descriptors, c.border);
    // Guards the comparison below: a picture that fell into a few bins would agree too easily.
    EXPECT_GT(expected.size(), 3u) << "the picture should fill several bins";
    // Exact equality, unlike the outputs: the values are counts, so one pixel in a neighbouring
    // bin is already a failure.
    EXPECT_EQ(toStd(histogram->histogram), expected);
    EXPECT_EQ(histogram->pixelCount, (c.width - 2 * c.border) * (c.height - 2 * c.border));
}

const WholeCase wholeCases[] = {
    {"FirstDerivativesNoBorder", "Lx(2,16)+Ly(2,16)", {{"Lx", 2, 16}, {"Ly", 2, 16}}, 0, 40, 32, true},
    {"FirstDerivativesBorder6", "Lx(2,16)+Ly(2,16)", {{"Lx", 2, 16}, {"Ly", 2, 16}}, 6, 40, 32, true},
    {"ThreeKinds", "L(1,8)+Lxx(1.5,4)+Lxy(0.5,6)", {{"L", 1, 8}, {"Lxx", 1.5, 4}, {"Lxy", 0.5, 6}}, 2, 31, 27, true},
    {"SecondDerivativeGrey", "Lyy(1,40)", {{"Lyy", 1, 40}}, 0, 25, 29, false},
    {"ScaleZero", "L(0,16)+Lx(0,8)", {{"L", 0, 16}, {"Lx", 0, 8}}, 1, 22, 19, true},
};

INSTANTIATE_TEST_SUITE_P(Table, WholeHistogram, ::testing::ValuesIn(wholeCases),
                         [](const ::testing::TestParamInfo<WholeCase>& info) { return info.param.name; });

// The shipped sample picture, read by a parser of the test's own, gives the histogram that the
// demo prints.
TEST(WholeHistogramOfTheSample, MatchesThePlainComputation)
{
    QFile file(QStringLiteral(TESK_SOURCE_DIR "/data/sample.ppm"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    QList<QByteArray> words;
    qsizetype at = 0;
    // Collects the four words of the header: format, width, height and largest value. The loop
    // ends as soon as it has the fourth, so no pixel byte is taken for header text. A comment
    // without a line end breaks out with too few words and fails the count below.
    while (words.size() < 4 && at < contents.size()) {
        if (contents[at] == '#') {
            at = contents.indexOf('\n', at);
            if (at < 0)
                break;
        } else if (!std::isspace(static_cast<unsigned char>(contents[at]))) {
            qsizetype end = at;
            while (end < contents.size() && !std::isspace(static_cast<unsigned char>(contents[end])))
                ++end;
            words.append(contents.mid(at, end - at));
            at = end;
        }
        // Steps over the character the branch stopped at: a blank, the line end of a comment, or
        // the one blank after a word. After the fourth word this leaves "at" on the first pixel
        // byte: in "P6\n4 3\n255\n" the word 255 ends at 10 and the pixels start at 11.
        ++at;
    }
    ASSERT_EQ(words.size(), 4);
    ASSERT_EQ(words[0], "P6");
    ASSERT_EQ(words[3], "255");
    const int width = words[1].toInt(), height = words[2].toInt();
    // Three bytes a pixel and nothing after them. A header cut one byte too early or too late
    // fails here instead of shifting every colour.
    ASSERT_EQ(contents.size() - at, qsizetype(width) * height * 3);
    const std::vector<unsigned char> bytes(contents.begin() + at, contents.end());

    CImage image;
    ASSERT_EQ(image.loadFromFile(file.fileName()), 0);
    const CSystem system("Lx(2,16)+Ly(2,16)");
    std::unique_ptr<CTesk> histogram(system.computeHistogram(image, 6));
    ASSERT_NE(histogram, nullptr);

    const PlainGrid intensity = plainIntensity(bytes, width, height, true);
    const std::vector<PlainDescriptor> descriptors = {plain("Lx", 2, 16), plain("Ly", 2, 16)};
    const std::vector<PlainGrid> outputs = {plainDescriptor(intensity, descriptors[0]),
                                            plainDescriptor(intensity, descriptors[1])};
    EXPECT_EQ(toStd(histogram->histogram), plainHistogram(outputs, descriptors, 6));
}

} // namespace

// --- blocks kept from one call to the next ---------------------------------------------------

namespace {

size_t blockBytes(int side)
{
    // Widened before multiplying, so the product is not formed in int. A side of 256 gives 65536 *
    // 8 = 524288 bytes.
    return size_t(side) * size_t(side) * sizeof(double);
}

CImage greyPicture(int side, std::uint32_t seed)
{
    return imageOf(plainTestPicture(side, side, false, seed), side, side, IT_GRAY);
}

// Each test starts and ends with nothing kept, whatever ran before it in the process.
class KeptMemory : public ::testing::Test
{
protected:
    void SetUp() override { CSystem::releaseKeptMemory(); }
    void TearDown() override { CSystem::releaseKeptMemory(); }
};

// Pictures of 256, 192 and 32 pixels a side: blocks of 512 KiB, 288 KiB and 8 KiB. The
// histograms are made on the whole-matrix path (no Gaussian is short enough for the bands), whose
// working set is known; the bands' own is in test_strips.
TEST_F(KeptMemory, AtMostTheLastCallsWorkingSetAndNothingOnceReleased)
{
    // The limit is process-wide, so it is undone by a destructor, which also runs when an ASSERT
    // leaves the test early.
    struct WholeMatrixPath
    {
        WholeMatrixPath() { tesk_testing::setStripLimits(0, 1); }
        ~WholeMatrixPath() { tesk_testing::setStripLimits(0, 0); }
    } whole;
    const CSystem system("Lx(2,16)+Ly(2,16)");
    const CImage large = greyPicture(256, 1), smaller = greyPicture(192, 2), tiny = greyPicture(32, 3);
    ASSERT_EQ(CSystem::keptMemory(), 0u);

    delete system.computeHistogram(large, 6);
    // Channel, sample and the two outputs, all held at once at the end of the call.
    EXPECT_EQ(CSystem::keptMemory(), 4 * blockBytes(256));
    delete system.computeHistogram(large, 6);
    EXPECT_EQ(CSystem::keptMemory(), 4 * blockBytes(256)) << "taken back, not added to";
    delete system.computeHistogram(smaller, 6);
    // Four blocks of 288 KiB, 1152 KiB together; had the older ones stayed, 2 MiB more would be
    // counted.
    EXPECT_EQ(CSystem::keptMemory(), 4 * blockBytes(192)) << "the older, larger blocks are freed";

    CSystem::releaseKeptMemory();
    EXPECT_EQ(CSystem::keptMemory(), 0u);
    delete system.computeHistogram(tiny, 6);
    EXPECT_EQ(CSystem::keptMemory(), 0u) << "small blocks are left to the C library";

    // The outputs handed over are the caller's: their deletion outside a call keeps nothing.
    const QList<CMatrix*> outputs = system.computeDescriptorOutputs(large);
    // Four blocks were made, and the two outputs left with the caller.
    EXPECT_EQ(CSystem::keptMemory(), 2 * blockBytes(256)) << "channel and sample";
    qDeleteAll(outputs);
    EXPECT_EQ(CSystem::keptMemory(), 2 * blockBytes(256));
}

// The kept blocks still hold the elements of the picture before; a result that read any element
// before writing it would differ from the one computed in fresh blocks.
TEST_F(KeptMemory, ReusedBlocksGiveTheResultsOfFreshOnes)
{
    const CSystem system("Lx(2,16)+Ly(2,16)+Lxx(4,8)+Lyy(4,8)+Lxy(4,8)+L(1,4)");
    const int side = 200;
    // Same size as the other picture, so that its blocks fit and are taken back, but another seed,
    // so that stale elements differ from the right ones.
    const CImage before = imageOf(plainTestPicture(side, side, true, 7), side, side, IT_RGB);
    const CImage picture = imageOf(plainTestPicture(side, side, true, 8), side, side, IT_RGB);

    // SetUp has just released everything, so these outputs cannot lie in blocks left by an earlier
    // picture.
    const QList<CMatrix*> fresh = system.computeDescriptorOutputs(picture);
    std::unique_ptr<CTesk> freshHistogram(system.computeHistogram(picture, 5));
    CSystem::releaseKeptMemory();
    delete system.computeHistogram(before, 5);
    // Without kept blocks the rest would compare fresh results with fresh ones and prove nothing.
    ASSERT_GT(CSystem::keptMemory(), 0u);
    const QList<CMatrix*> reused = system.computeDescriptorOutputs(picture);
    // Runs the other picture again, so that the histogram below does not start from blocks last
    // used for its own picture.
    delete system.computeHistogram(before, 5);
    std::unique_ptr<CTesk> reusedHistogram(system.computeHistogram(picture, 5));

    ASSERT_EQ(fresh.size(), 6);
    ASSERT_EQ(reused.size(), 6);
    for (qsizetype d = 0; d < fresh.size(); ++d) {
        ASSERT_EQ(reused[d]->rows, side);
        ASSERT_EQ(reused[d]->cols, side);
        // Compares bits, not values: 0 and -0 would count as different.
        EXPECT_EQ(std::memcmp(fresh[d]->data, reused[d]->data, blockBytes(side)), 0) << "output " << d;
    }
    EXPECT_EQ(toStd(freshHistogram->histogram), toStd(reusedHistogram->histogram));
    qDeleteAll(fresh);
    qDeleteAll(reused);
}

// Outputs made in kept blocks are plain heap blocks still: realloc keeps their leading elements
// and free releases them (AddressSanitizer checks both against its own heap).
TEST_F(KeptMemory, OutputsInKeptBlocksArePlainHeapBlocks)
{
    const CSystem system("Lx(2,16)+Ly(2,16)");
    const CImage picture = greyPicture(256, 4);
    // Leaves blocks of the right size behind for the outputs of the next call.
    delete system.computeHistogram(picture, 6);
    const QList<CMatrix*> outputs = system.computeDescriptorOutputs(picture);
    ASSERT_EQ(outputs.size(), 2);
    // Read before realloc, after which the old pointer must no longer be used.
    const double first = outputs[0]->data[0], last = outputs[0]->data[256 * 256 - 1];
    void* grown = std::realloc(outputs[0]->data, 2 * blockBytes(256));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(static_cast<double*>(grown)[0], first);
    EXPECT_EQ(static_cast<double*>(grown)[256 * 256 - 1], last);
    std::free(grown);
    // realloc and free have already disposed of the block, so the matrix must forget it before
    // qDeleteAll destroys the matrix.
    outputs[0]->data = nullptr;
    std::free(outputs[1]->data);
    outputs[1]->data = nullptr;
    qDeleteAll(outputs);
}

// A descriptor of the caller's, whose apply runs inside the call: it makes and deletes a large
// matrix there, and then runs `after` with the block that matrix held.
class ProbeDescriptor : public CDescriptor
{
public:
    // The parameter has the member's name; inside the parentheses it is the parameter that is
    // meant.
    explicit ProbeDescriptor(std::function<void(double*)> after)
        : CDescriptor(DT_L, -128, 128, 1.0, 4), after(std::move(after))
    {
    }
    // Asking for no filters, samples or channels means that the call prepares nothing on the
    // probe's behalf.
    void createRequiredFilters(CFilterCache&) override {}
    void createRequiredScales(CScaleSpaceCache&) override {}
    void createRequiredChannels(CChannelCache&) override {}
    CMatrix* apply(const CChannelCache&, const CScaleSpaceCache&, const CFilterCache&, CMatrix* output) override
    {
        CMatrix* scratch = new CMatrix(256, 256);
        // Kept past the delete on purpose. Callbacks may compare the address; writing through it
        // is what the sanitizer test provokes.
        double* block = scratch->data;
        delete scratch;
        // Must run here, before apply returns: the tests ask what becomes of a block released
        // while the call is still going on.
        after(block);
        return output;
    }

private:
    std::function<void(double*)> after;
};

} // namespace

TEST_F(KeptMemory, ABlockReleasedInACallIsTakenBackForItsSizeOnly)
{
    AoutCapture capture;   // an empty specification names no descriptor; the null output is refused
    CSystem system("");
    // Both start at the opposite of what is expected, so the test also fails if the probe is never
    // run.
    bool sameSizeReused = false, otherSizeReused = true;
    system.descriptorList.descriptors.append(new ProbeDescriptor([&](double* released) {
        // Asked for first, while the released block is still free. It is 2048 bytes smaller and
        // would fit, so a different address shows that blocks are matched by exact size.
        const CMatrix other(256, 255);
        otherSizeReused = other.data == released;
        CMatrix same(256, 256);
        sameSizeReused = same.data == released;
        same.data[0] = 1.0;   // usable again: no longer poisoned
    }));
    delete system.computeHistogram(greyPicture(64, 5), 0);
    EXPECT_TRUE(sameSizeReused);
    EXPECT_FALSE(otherSizeReused);
}

#ifdef TESK_SYSTEM_ASAN
// The write happens in the death test's child process, so the abort does not end the test run. A
// kept block is poisoned rather than freed, which is why the expected report is not a use after
// free.
TEST_F(KeptMemory, AUseOfAKeptBlockIsCaught)
{
    EXPECT_DEATH(
        {
            // The report goes to the death test's standard error, not to a log file.
            __sanitizer_set_report_fd(reinterpret_cast<void*>(2));
            CSystem system("");
            system.descriptorList.descriptors.append(new ProbeDescriptor([](double* released) {
                // volatile keeps the compiler from dropping a store whose value is never read.
                volatile double* stale = released;
                stale[0] = 1.0;
            }));
            delete system.computeHistogram(greyPicture(64, 6), 0);
        },
        "use-after-poison");
}

TEST_F(KeptMemory, ACallersLeakOfKeptBlocksIsReportedWhole)
{
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options && std::strstr(options, "detect_leaks=0"))
        GTEST_SKIP() << "leak detection is off";
    // The lambda's return value is the status checked at the end: 2 is a failed pipe, 4 a check
    // that found no leak, 5 a report without its summary line.
    const int status = exitStatusInChild([] {
        int report[2];
        if (::pipe(report) != 0)
            return 2;
        // The sanitizer takes the descriptor number dressed as a pointer. The check writes its
        // report before the first read below, so the report has to fit the pipe's buffer.
        __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(report[1])));
        // One sample and four outputs: the outputs of the second call come from four of the six
        // blocks the first one left, on the whole-matrix path (no Gaussian short enough for bands).
        tesk_testing::setStripLimits(0, 1);
        const CSystem system("Lx(2,16)+Ly(2,16)+Lxx(2,8)+Lyy(2,8)");
        const CImage picture = greyPicture(256, 7);
        delete system.computeHistogram(picture, 6);
        // Channel, sample and four outputs. Any other amount would mean that the next call does
        // not start from the blocks this test is about.
        if (CSystem::keptMemory() != 6 * blockBytes(256))
            return 3;
        // Dropped on a thread whose stack is gone once it is joined.
        std::thread([&] { system.computeDescriptorOutputs(picture); }).join();
        // The recoverable form returns instead of ending the process, so the report can still be
        // read.
        if (__lsan_do_recoverable_leak_check() == 0)
            return 4;
        ::close(report[1]);
        std::string text;
        char buffer[4096];
        ssize_t got;
        // The write end was closed just above; while it stayed open, read would wait for more
        // instead of returning 0 at the end.
        while ((got = ::read(report[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(got));
        const size_t at = text.find("byte(s) leaked in");
        if (at == std::string::npos)
            return 5;
        // "at" is the b of "byte(s)", at - 1 the blank before it and at - 2 the last digit.
        // Searching back from there finds the blank before the number, and one further is its
        // first digit.
        const size_t start = text.rfind(' ', at - 2) + 1;
        const unsigned long long leaked = std::strtoull(text.c_str() + start, nullptr, 10);
        // Four blocks of 524288 bytes are 2097152. At least, not exactly, because smaller objects
        // lost with the outputs add to the total.
        return leaked >= 4 * blockBytes(256) ? 0 : 6;
    });
    EXPECT_EQ(status, 0) << "1: nothing reported; 3: not kept; 6: some of the four outputs not reported";
}
#endif
