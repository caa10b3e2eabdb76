// Specifications as users write them: every refusal with its exact text, the terms accepted, the
// border rule, the plain text CSystem reads back, and ranges that reach the histogram.
#include "AoutCapture.h"

#include <libTESK/CDescriptor.h>
#include <libTESK/CDescriptorList.h>
#include <libTESK/CFilter.h>
#include <libTESK/CImage.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/histogram_strips.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

const char* const writeTerm = "write NAME(SCALE,BINS), for example Lx(2,16)";
const char* const unusableScale = "has an unusable scale: it must be a number from 0 up to about 7.8e12, the "
                                  "variance of the Gaussian in pixels squared";

QString unknown(const char* name, const char* specification)
{
    return QStringLiteral("unknown descriptor '%1' in the specification '%2' (the kinds are L, Lx, Ly, Lxx, Lyy "
                          "and Lxy, written NAME(SCALE,BINS), terms joined by '+')")
        .arg(QString::fromUtf8(name), QString::fromUtf8(specification));
}

const QString emptySpecification = QStringLiteral(
    "the specification is empty (write terms NAME(SCALE,BINS) joined by '+', for example Lx(2,16)+Ly(2,16))");

QString emptyTerm(int position)
{
    return QStringLiteral("term %1 is empty (terms NAME(SCALE,BINS) are joined by '+')").arg(position);
}

QString term(int position, const char* text, const QString& reason)
{
    return QStringLiteral("term %1 ('%2') %3").arg(position).arg(QString::fromUtf8(text), reason);
}

// --- refusals ----------------------------------------------------------------------------------

struct RefusalCase
{
    const char* name;
    const char* specification;
    int errorTerm;
    QString error;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class Refusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(Refusal, NamesTheTermAndTheReason)
{
    const RefusalCase& c = GetParam();
    AoutCapture capture;
    const CSpecification specification = CSpecification::parse(QString::fromUtf8(c.specification));
    EXPECT_FALSE(specification.isValid());
    EXPECT_EQ(specification.error(), c.error);
    EXPECT_EQ(specification.errorTerm(), c.errorTerm);
    EXPECT_TRUE(specification.terms().isEmpty());
    EXPECT_EQ(specification.border(), -1);
    EXPECT_EQ(specification.jointBins(), 0);
    EXPECT_EQ(specification.plainText(), QString());
    EXPECT_EQ(specification.createSystem(), nullptr);
    EXPECT_EQ(capture.text(), QString());
}

const QString noBins = QStringLiteral("has no bins: ") + QLatin1String(writeTerm);
const QString zeroDerivative =
    QStringLiteral("has scale 0, where a derivative is 0 everywhere: a derivative kind needs a scale above 0");

const RefusalCase refusalCases[] = {
    {"UnknownName", "Lx(2,16)+Lz(2,16)", 2, unknown("Lz", "Lx(2,16)+Lz(2,16)")},
    {"UnknownNameBeforeOtherTroubles", "Lx(2)+lx(2,16)", 2, unknown("lx", "Lx(2)+lx(2,16)")},
    {"UnknownNameWithoutItsBlanks", "L z(1,2)", 1, unknown("Lz", "L z(1,2)")},
    {"LineFeedIsNoBlank", "Lx\n(2,16)", 1, unknown("Lx\n", "Lx\n(2,16)")},
    {"EmptySpecification", "", 0, emptySpecification},
    {"BlankSpecification", " \t ", 0, emptySpecification},
    {"TrailingPlus", "Lx(2,16)+", 2, emptyTerm(2)},
    {"LeadingPlus", "+Lx(2,16)", 1, emptyTerm(1)},
    {"DoublePlus", "Lx(2,16)++Ly(2,16)", 2, emptyTerm(2)},
    {"BlankTerm", "Lx(2,16)+ \t", 2, emptyTerm(2)},
    {"BracketsWithoutName", "Lx(2,16)+ (2,16)", 2,
     term(2, "(2,16)", "names no descriptor (the kinds are L, Lx, Ly, Lxx, Lyy and Lxy, written NAME(SCALE,BINS))")},
    {"NameOnly", "Lx", 1, term(1, "Lx", noBins)},
    {"OneNumber", "Lx(2)", 1, term(1, "Lx(2)", noBins)},
    {"EmptyBrackets", "Lx()", 1, term(1, "Lx()", noBins)},
    {"EmptyBins", "Lx(2,)", 1, term(1, "Lx(2,)", noBins)},
    {"ZeroBins", "Lx(2,0)", 1, term(1, "Lx(2,0)", noBins)},
    {"NegativeBins", "Ly(2,-4)", 1, term(1, "Ly(2,-4)", noBins)},
    {"LaterTermByPosition", "Lx(2,16) +  Ly( 2 ) ", 2, term(2, "Ly( 2 )", noBins)},
    {"FractionalBins", "Lx(2,1.5)", 1, term(1, "Lx(2,1.5)", "has a bin count '1.5' that is not a whole number")},
    {"BinsBeyondInt", "Lx(2,2147483648)", 1,
     term(1, "Lx(2,2147483648)", "has a bin count '2147483648' that is too large (at most 2147483647)")},
    {"BinsInHex", "Lx(2,0x10)", 1, term(1, "Lx(2,0x10)", "has a bin count '0x10' that is not a whole number")},
    {"LineFeedInBins", "Lx(2,\n16)", 1, term(1, "Lx(2,\n16)", "has a bin count '\n16' that is not a whole number")},
    {"UnclosedBracket", "Lx(2,16", 1, term(1, "Lx(2,16", QStringLiteral("has unbalanced brackets: ") + writeTerm)},
    {"ExtraClosingBracket", "Lx(2,16))", 1,
     term(1, "Lx(2,16))", QStringLiteral("has unbalanced brackets: ") + writeTerm)},
    {"ClosingBeforeOpening", "Lx()2,16(", 1,
     term(1, "Lx()2,16(", QStringLiteral("has unbalanced brackets: ") + writeTerm)},
    {"NestedBrackets", "Lx((2,16))", 1,
     term(1, "Lx((2,16))", QStringLiteral("has more than one pair of brackets: ") + writeTerm)},
    {"TextAfterTheBracket", "Lx(2,16)x", 1, term(1, "Lx(2,16)x", "has text after its closing bracket")},
    {"ThreeNumbers", "Lx(2,16,1)", 1,
     term(1, "Lx(2,16,1)", "has 3 numbers: write NAME(SCALE,BINS) or NAME(SCALE,BINS,LO,HI)")},
    {"FiveNumbers", "Lx(2,16,1,2,3)", 1,
     term(1, "Lx(2,16,1,2,3)", "has 5 numbers: write NAME(SCALE,BINS) or NAME(SCALE,BINS,LO,HI)")},
    {"ScaleNotANumber", "Lx(two,16)", 1, term(1, "Lx(two,16)", unusableScale)},
    {"EmptyScale", "Lx(,16)", 1, term(1, "Lx(,16)", unusableScale)},
    {"NegativeScale", "Ly(-1,16)", 1, term(1, "Ly(-1,16)", unusableScale)},
    {"NaNScale", "L(nan,8)", 1, term(1, "L(nan,8)", unusableScale)},
    {"InfiniteScale", "L(inf,8)", 1, term(1, "L(inf,8)", unusableScale)},
    {"ScaleBeyondAKernel", "Lx(2,16)+L(1e13,8)", 2, term(2, "L(1e13,8)", unusableScale)},
    {"ScaleBeyondADouble", "L(1e400,8)", 1, term(1, "L(1e400,8)", unusableScale)},
    {"DerivativeAtScaleZero", "Lxy(0,8)", 1, term(1, "Lxy(0,8)", zeroDerivative)},
    {"DerivativeAtMinusZero", "Lx(-0,8)", 1, term(1, "Lx(-0,8)", zeroDerivative)},
    {"RangeBoundNotANumber", "Lx(2,16,low,32)", 1,
     term(1, "Lx(2,16,low,32)", "has a range bound 'low' that is not a number")},
    {"RangeBoundMissing", "Lx(2,16,-32,)", 1, term(1, "Lx(2,16,-32,)", "has a range bound '' that is not a number")},
    {"RangeReversed", "Lx(2,16,32,-32)", 1,
     term(1, "Lx(2,16,32,-32)", "has the range 32 to -32: its bounds must be finite, the first below the second")},
    {"RangeEmpty", "L(1,8,5,5)", 1,
     term(1, "L(1,8,5,5)", "has the range 5 to 5: its bounds must be finite, the first below the second")},
    {"RangeInfinite", "L(1,8,-inf,5)", 1,
     term(1, "L(1,8,-inf,5)", "has the range -inf to 5: its bounds must be finite, the first below the second")},
    {"RangeNaN", "L(1,8,nan,5)", 1,
     term(1, "L(1,8,nan,5)", "has the range nan to 5: its bounds must be finite, the first below the second")},
    {"RangeWiderThanADouble", "Lx(2,16,-1e308,1e308)", 1,
     term(1, "Lx(2,16,-1e308,1e308)", "has the range -1e308 to 1e308, too wide or too narrow to divide into 16 bins")},
    {"RangeTooNarrowForItsBins", "L(1,8,0,1e-320)", 1,
     term(1, "L(1,8,0,1e-320)", "has the range 0 to 1e-320, too wide or too narrow to divide into 8 bins")},
    {"PlusInAnExponent", "Lx(1e+2,16)", 2,
     QStringLiteral("term 2 ('2,16)') starts with '2': '+' joins terms, so write numbers without a plus sign (1e2, "
                    "not 1e+2; 32, not +32)")},
    {"PlusBeforeABound", "Lx(2,16,-32,+32)", 2,
     QStringLiteral("term 2 ('32)') starts with '3': '+' joins terms, so write numbers without a plus sign (1e2, "
                    "not 1e+2; 32, not +32)")},
    {"TooManyJointBins", "Lx(1,65536)+Ly(1,65536)", 0,
     QStringLiteral("the specification 'Lx(1,65536)+Ly(1,65536)' has 4294967296 joint bins; a histogram key holds "
                    "at most 2147483647")},
};

INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(refusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// --- acceptances -------------------------------------------------------------------------------

struct ExpectedTerm
{
    DescriptorType type;
    double scale;
    int bins;
    bool hasRange;
    double min;
    double max;
};

struct AcceptanceCase
{
    const char* name;
    const char* specification;
    std::vector<ExpectedTerm> terms;
    const char* plainText;
    const char* canonicalText;
};

void PrintTo(const AcceptanceCase& c, std::ostream* os)
{
    *os << c.name;
}

class Acceptance : public ::testing::TestWithParam<AcceptanceCase>
{
};

void expectTerms(const QList<CSpecificationTerm>& terms, const std::vector<ExpectedTerm>& expected)
{
    ASSERT_EQ(terms.size(), qsizetype(expected.size()));
    for (qsizetype i = 0; i < terms.size(); ++i) {
        const CSpecificationTerm& t = terms[i];
        const ExpectedTerm& e = expected[size_t(i)];
        EXPECT_EQ(t.type, e.type) << i;
        EXPECT_EQ(t.name, CSpecification::kindName(e.type)) << i;
        EXPECT_TRUE(sameBits(t.scale, e.scale)) << i << ": " << t.scale;
        EXPECT_EQ(t.bins, e.bins) << i;
        EXPECT_EQ(t.hasRange, e.hasRange) << i;
        EXPECT_EQ(t.min, e.min) << i;
        EXPECT_EQ(t.max, e.max) << i;
    }
}

// The plain text is what CSystem reads, so it must give the same descriptors; the canonical text
// is what parse reads, so it must give the same terms.
TEST_P(Acceptance, TermsAndTextsThatReadBack)
{
    const AcceptanceCase& c = GetParam();
    AoutCapture capture;
    const CSpecification specification = CSpecification::parse(QString::fromUtf8(c.specification));
    ASSERT_TRUE(specification.isValid()) << specification.error().toStdString();
    EXPECT_EQ(specification.error(), QString());
    EXPECT_EQ(specification.errorTerm(), 0);
    expectTerms(specification.terms(), c.terms);
    EXPECT_EQ(specification.plainText(), QString::fromUtf8(c.plainText));
    EXPECT_EQ(specification.canonicalText(), QString::fromUtf8(c.canonicalText));
    expectTerms(CSpecification::parse(specification.canonicalText()).terms(), c.terms);

    const CSystem plain(specification.plainText());
    const std::unique_ptr<CSystem> built(specification.createSystem());
    ASSERT_TRUE(built);
    EXPECT_EQ(capture.text(), QString());
    for (const CSystem* system : std::initializer_list<const CSystem*>{&plain, built.get()}) {
        const QList<CDescriptor*>& descriptors = system->descriptorList.descriptors;
        ASSERT_EQ(descriptors.size(), qsizetype(c.terms.size()));
        for (size_t i = 0; i < c.terms.size(); ++i) {
            const CDescriptor& d = *descriptors[qsizetype(i)];
            EXPECT_EQ(d.type, c.terms[i].type) << i;
            EXPECT_TRUE(sameBits(d.scale, c.terms[i].scale)) << i;
            EXPECT_EQ(d.bins, c.terms[i].bins) << i;
        }
    }
    for (size_t i = 0; i < c.terms.size(); ++i) {
        const CDescriptor& d = *built->descriptorList.descriptors[qsizetype(i)];
        EXPECT_EQ(d.min, c.terms[i].min) << i;
        EXPECT_EQ(d.max, c.terms[i].max) << i;
    }
    EXPECT_EQ(CSpecification::border(*built), specification.border());
}

const AcceptanceCase acceptanceCases[] = {
    {"TwoTerms", "Lx(2,16)+Ly(2,16)", {{DT_Lx, 2, 16, false, -128, 128}, {DT_Ly, 2, 16, false, -128, 128}},
     "Lx(2,16)+Ly(2,16)", "Lx(2,16)+Ly(2,16)"},
    {"BlanksAnywhere", " L x ( 2 , 1 6 )\t+\tLy(2,16) ",
     {{DT_Lx, 2, 16, false, -128, 128}, {DT_Ly, 2, 16, false, -128, 128}}, "Lx(2,16)+Ly(2,16)", "Lx(2,16)+Ly(2,16)"},
    {"Range", "Lx(2,16,-32,32)", {{DT_Lx, 2, 16, true, -32, 32}}, "Lx(2,16)", "Lx(2,16,-32,32)"},
    {"RangeOfL", "L(1,8, 50.5 ,2e2)", {{DT_L, 1, 8, true, 50.5, 200}}, "L(1,8)", "L(1,8,50.5,200)"},
    {"RangeOnOneTermOnly", "L(1,8)+Lyy(0.5,4,-1e-3,1e-3)",
     {{DT_L, 1, 8, false, 0, 255}, {DT_Lyy, 0.5, 4, true, -1e-3, 1e-3}}, "L(1,8)+Lyy(0.5,4)",
     "L(1,8)+Lyy(0.5,4,-0.001,0.001)"},
    {"EveryKind", "L(1,2)+Lx(1,2)+Lxx(1,2)+Ly(1,2)+Lyy(1,2)+Lxy(1,2)",
     {{DT_L, 1, 2, false, 0, 255}, {DT_Lx, 1, 2, false, -128, 128}, {DT_Lxx, 1, 2, false, -128, 128},
      {DT_Ly, 1, 2, false, -128, 128}, {DT_Lyy, 1, 2, false, -128, 128}, {DT_Lxy, 1, 2, false, -128, 128}},
     "L(1,2)+Lx(1,2)+Lxx(1,2)+Ly(1,2)+Lyy(1,2)+Lxy(1,2)", "L(1,2)+Lx(1,2)+Lxx(1,2)+Ly(1,2)+Lyy(1,2)+Lxy(1,2)"},
    {"LAtScaleZero", "L(0,8)", {{DT_L, 0, 8, false, 0, 255}}, "L(0,8)", "L(0,8)"},
    // The sign of -0 survives the text: the shortest form of -0 would be "0".
    {"LAtMinusZero", "L(-0,8)", {{DT_L, -0.0, 8, false, 0, 255}}, "L(-0,8)", "L(-0,8)"},
    // The exponent's "+" would split the term in two.
    {"LargeScaleWithoutPlus", "L(1e5,2)", {{DT_L, 1e5, 2, false, 0, 255}}, "L(1e05,2)", "L(1e05,2)"},
    {"RangeWithoutPlus", "L(1,2,-4e6,4e6)", {{DT_L, 1, 2, true, -4e6, 4e6}}, "L(1,2)", "L(1,2,-4e06,4e06)"},
    {"ShortestScale", "Lx(0.1,4)+Ly(1.0000000000000002,4)",
     {{DT_Lx, 0.1, 4, false, -128, 128}, {DT_Ly, 1.0000000000000002, 4, false, -128, 128}},
     "Lx(0.1,4)+Ly(1.0000000000000002,4)", "Lx(0.1,4)+Ly(1.0000000000000002,4)"},
    {"TinyScale", "Lx(5e-324,4)", {{DT_Lx, 5e-324, 4, false, -128, 128}}, "Lx(5e-324,4)", "Lx(5e-324,4)"},
    {"SignedAndPaddedBins", "Lx(2,0016)", {{DT_Lx, 2, 16, false, -128, 128}}, "Lx(2,16)", "Lx(2,16)"},
    {"JointBinsAtTheLimit", "L(1,2147483647)", {{DT_L, 1, 2147483647, false, 0, 255}}, "L(1,2147483647)",
     "L(1,2147483647)"},
    {"SameTermTwice", "Lx(2,16)+Lx(2,16)", {{DT_Lx, 2, 16, false, -128, 128}, {DT_Lx, 2, 16, false, -128, 128}},
     "Lx(2,16)+Lx(2,16)", "Lx(2,16)+Lx(2,16)"},
};

INSTANTIATE_TEST_SUITE_P(Table, Acceptance, ::testing::ValuesIn(acceptanceCases),
                         [](const ::testing::TestParamInfo<AcceptanceCase>& info) { return info.param.name; });

TEST(Specification, JointBinsAreTheProductOfTheBins)
{
    EXPECT_EQ(CSpecification::parse("Lx(2,16)+Ly(2,16)+L(1,3)").jointBins(), 768);
    EXPECT_EQ(CSpecification::parse("Lx(1,65536)+Ly(1,32767)").jointBins(), qint64(65536) * 32767);
}

// --- border ------------------------------------------------------------------------------------

TEST(Specification, BorderIsTheLargestKernelReach)
{
    const struct
    {
        const char* name;
        const char* specification;
        int border;
    } cases[] = {
        {"sqrt 2 gives 5, plus the derivative", "Lx(2,16)+Ly(2,16)", 6},
        {"L has no derivative reach", "L(2,8)", 5},
        {"second derivative at scale 4", "Lxy(4,8)", 7},
        {"L at scale 0 still reaches one pixel", "L(0,8)", 1},
        {"a tiny scale reaches one pixel, plus one", "Lx(0.01,4)", 2},
        {"ceil of exactly 9", "L(9,4)", 9},
        {"the largest term decides", "Ly(0.25,4)+L(9,4)+Lxx(1,4)", 9},
        {"ceil of exactly 12, plus one", "Lx(16,4)", 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CSpecification specification = CSpecification::parse(c.specification);
        ASSERT_TRUE(specification.isValid());
        EXPECT_EQ(specification.border(), c.border);
        const CSystem system(specification.plainText());
        EXPECT_EQ(CSpecification::border(system), c.border);
    }
}

TEST(Specification, BorderOfASystemBuiltAnyWay)
{
    AoutCapture capture;
    EXPECT_EQ(CSpecification::border(CSystem("Lx(2,16)+Lz(9,4)")), 6);   // the unknown term adds nothing
    EXPECT_EQ(CSpecification::border(CSystem("")), 0);
    EXPECT_EQ(CSpecification::border(CSystem("Lx(2,16)+L(nan,4)")), -1);
    EXPECT_EQ(CSpecification::border(CSystem("L(-1,4)")), -1);
}

// --- ranges reach the histogram ----------------------------------------------------------------

// --- working set -----------------------------------------------------------------------------

TEST(Specification, BytesPerPixelCountTheMatricesAliveAtThePeak)
{
    // The whole-matrix path's figures, with no Gaussian short enough for the bands.
    struct WholeMatrixPath
    {
        WholeMatrixPath() { tesk_testing::setStripLimits(0, 1); }
        ~WholeMatrixPath() { tesk_testing::setStripLimits(0, 0); }
    } whole;
    // 3 bytes of RGB picture, then 8 for the channel, each distinct scale's sample and each output.
    const struct
    {
        const char* name;
        const char* specification;
        qint64 bytes;
    } cases[] = {
        {"two outputs share one sample", "Lx(2,16)+Ly(2,16)", 3 + 8 * (1 + 1 + 2)},
        {"each scale has its own sample", "Lx(2,16)+Ly(4,16)", 3 + 8 * (1 + 2 + 2)},
        {"L copies its sample into its output", "L(2,8)", 3 + 8 * (1 + 1 + 1)},
        {"scales match exactly, not by text", "L(2,4)+Lxx(2.0,4)+Lyy(4,4)+Lxy(4,4,-1,1)", 3 + 8 * (1 + 2 + 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CSpecification specification = CSpecification::parse(c.specification);
        ASSERT_TRUE(specification.isValid());
        EXPECT_EQ(specification.bytesPerPixel(), c.bytes);
        const CSystem system(specification.plainText());
        EXPECT_EQ(CSpecification::bytesPerPixel(system), c.bytes);
    }
    EXPECT_EQ(CSpecification::parse("Lx(2").bytesPerPixel(), -1);
    EXPECT_EQ(CSpecification::bytesPerPixel(CSystem("")), 3);
}

TEST(Specification, BytesPerPixelOfBandsAreThePictureAndOneForTheBands)
{
    const CSpecification banded = CSpecification::parse("Lx(2,16)+Ly(2,16)+Lxy(4,8,-1,1)");
    EXPECT_EQ(banded.bytesPerPixel(), 4);
    EXPECT_EQ(CSpecification::bytesPerPixel(CSystem(banded.plainText())), 4);
    // A Gaussian of 1041 taps is too tall for the bands: the whole matrices, one sample each.
    const CSpecification tall = CSpecification::parse("Lx(2,16)+L(30000,4)");
    EXPECT_EQ(tall.bytesPerPixel(), 3 + 8 * (1 + 2 + 2));
    EXPECT_EQ(CSpecification::bytesPerPixel(CSystem(tall.plainText())), 3 + 8 * (1 + 2 + 2));
    // Kernels changed after the system was built take the whole-matrix path as well.
    CSystem changed(banded.plainText());
    for (CFilter* filter : changed.filterCache.filters)
        if (auto* cartesian = dynamic_cast<CCartesianFilter*>(filter))
            cartesian->createYKernel(2);
    EXPECT_EQ(CSpecification::bytesPerPixel(changed), 3 + 8 * (1 + 2 + 3));
}

TEST(Specification, RangesAreTheOnesTheHistogramQuantisesOver)
{
    // A flat picture: L is the intensity at every pixel the border leaves, so the one key is the
    // intensity's bin over the range.
    const struct
    {
        const char* name;
        unsigned char intensity;
        const char* specification;
        int key;
    } cases[] = {
        {"the kind's range: 120 of 0..255 in 4 bins", 120, "L(1,4)", 1},
        {"inside a given range", 120, "L(1,4,100,200)", 0},
        {"inside, upper half", 170, "L(1,4,100,200)", 2},
        {"below the range: the first bin", 90, "L(1,4,100,200)", 0},
        {"above the range: the last bin", 130, "L(1,4,0,100)", 3},
        {"two terms, the range on the second", 130, "L(1,4)+L(1,4,0,100)", 2 + 4 * 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> pixels(12 * 10, c.intensity);
        const CImage image(reinterpret_cast<const char*>(pixels.data()), 12, 10, IT_GRAY);
        const CSpecification specification = CSpecification::parse(c.specification);
        const std::unique_ptr<CSystem> system(specification.createSystem());
        ASSERT_TRUE(system);
        const std::unique_ptr<CTesk> histogram(system->computeHistogram(image, specification.border()));
        ASSERT_TRUE(histogram);
        const double interior = (12 - 2 * specification.border()) * (10 - 2 * specification.border());
        EXPECT_EQ(histogram->histogram, (QMap<int, double>{{c.key, interior}}));
    }
}

// --- the kinds -----------------------------------------------------------------------------------

TEST(Specification, KindsAgreeWithTheFactory)
{
    const QStringList names = CSpecification::kindNames();
    EXPECT_EQ(names, (QStringList{"L", "Lx", "Lxx", "Ly", "Lyy", "Lxy"}));
    for (qsizetype i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        const DescriptorType type = DescriptorType(i + 1);
        const std::unique_ptr<CDescriptor> byName(CDescriptor::createDescriptor(names[i], 2.0, 8));
        const std::unique_ptr<CDescriptor> byType(CDescriptor::createDescriptor(type, 2.0, 8));
        ASSERT_TRUE(byName && byType);
        EXPECT_EQ(byName->type, type);
        EXPECT_EQ(CSpecification::kindName(type), names[i]);
        EXPECT_EQ(CSpecification::isDerivative(type), type != DT_L);
        EXPECT_EQ(byName->min, byType->min);
        EXPECT_EQ(byName->max, byType->max);
        const CSpecificationTerm parsed = CSpecification::parse(names[i] + "(2,8)").terms().value(0);
        EXPECT_EQ(parsed.type, type);
        EXPECT_EQ(parsed.min, byName->min);
        EXPECT_EQ(parsed.max, byName->max);
    }
    for (int outside : {0, 7, -1}) {
        EXPECT_EQ(CSpecification::kindName(DescriptorType(outside)), QString()) << outside;
        EXPECT_FALSE(CSpecification::isDerivative(DescriptorType(outside))) << outside;
    }
}

} // namespace
