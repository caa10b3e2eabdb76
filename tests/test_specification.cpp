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

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// Compares the bytes, not the values: -0.0 == 0.0 is true although the sign bit differs, and the
// cases that read "-0" have to see that sign kept.
bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The common tail of several refusals. It stays a plain C string so that it can be joined both to
// a QLatin1String and to a QStringLiteral.
const char* const writeTerm = "write NAME(SCALE,BINS), for example Lx(2,16)";
const char* const unusableScale = "has an unusable scale: it must be a number from 0 up to about 7.8e12, the "
                                  "variance of the Gaussian in pixels squared";

// Builds the one refusal that quotes the whole specification as typed. The name is passed
// separately because it is reported without its blanks: "L z(1,2)" is refused as 'Lz'.
QString unknown(const char* name, const char* specification)
{
    // Both texts go into a single arg call, which fills the placeholders in one pass, so a "%2"
    // inside the first text would not be replaced by the second.
    return QStringLiteral("unknown descriptor '%1' in the specification '%2' (the kinds are L, Lx, Ly, Lxx, Lyy "
                          "and Lxy, written NAME(SCALE,BINS), terms joined by '+')")
        .arg(QString::fromUtf8(name), QString::fromUtf8(specification));
}

// The strings that refusalCases copies are initialised at run time, in the order they are written.
// They have to stay above the table, or it would copy them before they are constructed.
const QString emptySpecification = QStringLiteral(
    "the specification is empty (write terms NAME(SCALE,BINS) joined by '+', for example Lx(2,16)+Ly(2,16))");

QString emptyTerm(int position)
{
    return QStringLiteral("term %1 is empty (terms NAME(SCALE,BINS) are joined by '+')").arg(position);
}

// The reason is only the tail of the sentence: term(1, "Lx", noBins) gives "term 1 ('Lx') has no
// bins: write NAME(SCALE,BINS), ...". The text is the term with its outer blanks trimmed and its
// inner ones kept, as in 'Ly( 2 )'.
QString term(int position, const char* text, const QString& reason)
{
    return QStringLiteral("term %1 ('%2') %3").arg(position).arg(QString::fromUtf8(text), reason);
}

// --- refusals ----------------------------------------------------------------------------------

struct RefusalCase
{
    const char* name;
    const char* specification;
    // Counted from 1. It is 0 when the refusal concerns the specification as a whole, such as an
    // empty text or too many joint bins.
    int errorTerm;
    QString error;
};

// GoogleTest finds this overload through the argument's namespace, so it must stay in the
// namespace of RefusalCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class Refusal : public ::testing::TestWithParam<RefusalCase>
{
};

// Checks the refusal itself and also that nothing half parsed is left behind: the other accessors
// must give their empty values even when earlier terms were good.
TEST_P(Refusal, NamesTheTermAndTheReason)
{
    const RefusalCase& c = GetParam();
    // Has to exist before parse runs, so that whatever parse or createSystem writes is caught for
    // the last check.
    AoutCapture capture;
    const CSpecification specification = CSpecification::parse(QString::fromUtf8(c.specification));
    EXPECT_FALSE(specification.isValid());
    EXPECT_EQ(specification.error(), c.error);
    EXPECT_EQ(specification.errorTerm(), c.errorTerm);
    // In "Lx(2,16)+Lz(2,16)" the first term is fine, yet it is dropped too: a specification is
    // accepted whole or not at all.
    EXPECT_TRUE(specification.terms().isEmpty());
    // The refusal value is -1 rather than 0, because 0 is a real border: a system without
    // descriptors has it.
    EXPECT_EQ(specification.border(), -1);
    EXPECT_EQ(specification.jointBins(), 0);
    EXPECT_EQ(specification.plainText(), QString());
    EXPECT_EQ(specification.createSystem(), nullptr);
    // A refusal is handed back through error() and errorTerm() only; parse and createSystem must
    // not print a line of their own.
    EXPECT_EQ(capture.text(), QString());
}

const QString noBins = QStringLiteral("has no bins: ") + QLatin1String(writeTerm);
// Used for 0 and for -0 alike. L is exempt: L(0,8) appears among the accepted cases.
const QString zeroDerivative =
    QStringLiteral("has scale 0, where a derivative is 0 everywhere: a derivative kind needs a scale above 0");

// The order of the checks shows in the expected terms. An unknown name wins over an earlier fault:
// "Lx(2)+lx(2,16)" reports term 2, not the missing bins of term 1. Splitting at '+' comes before
// numbers are read, so "Lx(1e+2,16)" falls into "Lx(1e" and "2,16)", and the hint about plus signs
// is given instead of a complaint about brackets. Joint bins are a matter of the product: 65536 *
// 65536 = 4294967296 is beyond an int although each factor fits.
const RefusalCase refusalCases[] = {
    {"UnknownName", "Lx(2,16)+Lz(2,16)", 2, unknown("Lz", "Lx(2,16)+Lz(2,16)")},
    {"UnknownNameBeforeOtherTroubles", "Lx(2)+lx(2,16)", 2, unknown("lx", "Lx(2)+lx(2,16)")},
    {"UnknownNameWithoutItsBlanks", "L z(1,2)", 1, unknown("Lz", "L z(1,2)")},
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
    {"BinsWithAnExponent", "Lx(2,1e9)", 1,
     term(1, "Lx(2,1e9)", "has a bin count '1e9' that is not written in digits: write 1000000000")},
    {"BinsWithAPoint", "Lx(2,16.0)", 1, term(1, "Lx(2,16.0)", "has a bin count '16.0' that is not written in digits: write 16")},
    {"BinsWithAnExponentBeyondInt", "Lx(2,3e9)", 1,
     term(1, "Lx(2,3e9)", "has a bin count '3e9' that is too large (at most 2147483647)")},
    {"BinsWithAnExponentBelowOne", "Lx(2,0e5)", 1, term(1, "Lx(2,0e5)", noBins)},
    {"SemicolonForComma", "Lx(2;16)", 1,
     term(1, "Lx(2;16)", QStringLiteral("has an unexpected character ';' between its brackets: ") + writeTerm)},
    {"UnexpectedCharacterAmongTwoNumbers", "Ly(2,16)+Lx(2/3,16)", 2,
     term(2, "Lx(2/3,16)", QStringLiteral("has an unexpected character '/' between its brackets: ") + writeTerm)},
    {"NoBreakSpaceIsNoBlank", "Lx(2,\u00a016)", 1,
     term(1, "Lx(2,\u00a016)", QStringLiteral("has an unexpected character U+00A0 between its brackets: ") + writeTerm)},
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

// The case names become the last part of the test names, as in
// Table/Refusal.NamesTheTermAndTheReason/NameOnly. They must therefore be unique within the table
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(refusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// --- acceptances -------------------------------------------------------------------------------

struct ExpectedTerm
{
    DescriptorType type;
    double scale;
    int bins;
    // False when the term gives no LO,HI. The two bounds below are then the kind's own range, 0 to
    // 255 for L and -128 to 128 for the derivatives, and are checked all the same.
    bool hasRange;
    double min;
    double max;
};

struct AcceptanceCase
{
    const char* name;
    const char* specification;
    std::vector<ExpectedTerm> terms;
    // Terms cut down to scale and bins, so a given range is missing here: "Lx(2,16,-32,32)"
    // becomes "Lx(2,16)".
    const char* plainText;
    // The same terms with any given range kept, so this text carries everything that parse has
    // read.
    const char* canonicalText;
};

void PrintTo(const AcceptanceCase& c, std::ostream* os)
{
    *os << c.name;
}

class Acceptance : public ::testing::TestWithParam<AcceptanceCase>
{
};

// The ASSERT inside leaves only this helper, not the test that called it, so a caller runs on
// after a mismatch in size.
void expectTerms(const QList<CSpecificationTerm>& terms, const std::vector<ExpectedTerm>& expected)
{
    // Must come before the loop, which indexes expected by the positions of terms.
    ASSERT_EQ(terms.size(), qsizetype(expected.size()));
    for (qsizetype i = 0; i < terms.size(); ++i) {
        const CSpecificationTerm& t = terms[i];
        const ExpectedTerm& e = expected[size_t(i)];
        EXPECT_EQ(t.type, e.type) << i;
        // Compares with the kind's official name rather than the typed text, so " L x (" has to
        // come out as "Lx".
        EXPECT_EQ(t.name, CSpecification::kindName(e.type)) << i;
        // Bits instead of ==, or L(-0,8) would pass with its sign lost. The printed scale helps
        // when two values differ only in the last digit.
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
    // Stops here on a refusal and shows its text; the checks below would otherwise fail one after
    // another on empty terms.
    ASSERT_TRUE(specification.isValid()) << specification.error().toStdString();
    EXPECT_EQ(specification.error(), QString());
    EXPECT_EQ(specification.errorTerm(), 0);
    expectTerms(specification.terms(), c.terms);
    EXPECT_EQ(specification.plainText(), QString::fromUtf8(c.plainText));
    EXPECT_EQ(specification.canonicalText(), QString::fromUtf8(c.canonicalText));
    // The round trip. If the canonical text were refused, terms() would be empty and the size
    // check in the helper would fail.
    expectTerms(CSpecification::parse(specification.canonicalText()).terms(), c.terms);

    // Two routes to the same system: CSystem reads the plain text itself, while createSystem
    // builds from the parsed terms. The caller owns what createSystem returns, hence the
    // unique_ptr.
    const CSystem plain(specification.plainText());
    const std::unique_ptr<CSystem> built(specification.createSystem());
    ASSERT_TRUE(built);
    // Checked after both systems are built: a line here would mean that CSystem objected to a text
    // the parser had accepted.
    EXPECT_EQ(capture.text(), QString());
    // Only type, scale and bins are compared for both systems, because the plain text cannot carry
    // a range.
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
    // Ranges are checked on the created system alone. For "Lx(2,16,-32,32)" it must hold -32 and
    // 32, which the plain text has dropped.
    for (size_t i = 0; i < c.terms.size(); ++i) {
        const CDescriptor& d = *built->descriptorList.descriptors[qsizetype(i)];
        EXPECT_EQ(d.min, c.terms[i].min) << i;
        EXPECT_EQ(d.max, c.terms[i].max) << i;
    }
    // The border is worked out twice, from the terms and from a finished system; the two must
    // agree, since the one from the specification is passed on to computeHistogram.
    EXPECT_EQ(CSpecification::border(*built), specification.border());
}

// The texts use the shortest digits that read back to the same double: 2e2 becomes 200, 1e-3
// becomes 0.001, and 1.0000000000000002 keeps all its digits. Large exponents lose their plus sign
// but keep two digits, so 1e5 is written 1e05. Blanks are dropped even inside a number, so "1 6"
// is 16. JointBinsAtTheLimit uses 2147483647, the largest int, as the last count accepted.
const AcceptanceCase acceptanceCases[] = {
    {"TwoTerms", "Lx(2,16)+Ly(2,16)", {{DT_Lx, 2, 16, false, -128, 128}, {DT_Ly, 2, 16, false, -128, 128}},
     "Lx(2,16)+Ly(2,16)", "Lx(2,16)+Ly(2,16)"},
    {"BlanksAnywhere", " L x ( 2 , 1 6 )\t+\tLy(2,16) ",
     {{DT_Lx, 2, 16, false, -128, 128}, {DT_Ly, 2, 16, false, -128, 128}}, "Lx(2,16)+Ly(2,16)", "Lx(2,16)+Ly(2,16)"},
    // A specification read from a file, wrapped over lines and ended by its line end.
    {"LineEndsAreBlanks", "Lx\n(2,\r\n16)+\n\v\fLy(2,16)\n",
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
    // 16 * 16 * 3 = 768. The second product, 65536 * 32767 = 2147418112, lies just under the int
    // limit of 2147483647, while one more bin in the second term would pass it.
    EXPECT_EQ(CSpecification::parse("Lx(2,16)+Ly(2,16)+L(1,3)").jointBins(), 768);
    EXPECT_EQ(CSpecification::parse("Lx(1,65536)+Ly(1,32767)").jointBins(), qint64(65536) * 32767);
}

// --- border ------------------------------------------------------------------------------------

TEST(Specification, BorderIsTheLargestKernelReach)
{
    // The reach is max(1, ceil(3 sqrt(scale))), plus 1 for a derivative. At scale 2, 3 * 1.414 =
    // 4.24 rounds up to 5, so Lx needs 6 and L needs 5. With several terms the largest reach
    // counts: Ly(0.25) gives 2 + 1 = 3, Lxx(1) gives 3 + 1 = 4 and L(9) gives 9, so the border is
    // 9. The exact cases 9 and 12 would catch a root that is rounded slightly upwards.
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
        // The overload that takes a system has to reach the same figure from the descriptors
        // alone.
        const CSystem system(specification.plainText());
        EXPECT_EQ(CSpecification::border(system), c.border);
    }
}

// Systems made directly from text may hold terms that parse would have refused, so the border has
// to cope with them on its own.
TEST(Specification, BorderOfASystemBuiltAnyWay)
{
    AoutCapture capture;
    // If Lz counted, its scale of 9 would raise the border to at least 9.
    EXPECT_EQ(CSpecification::border(CSystem("Lx(2,16)+Lz(9,4)")), 6);   // the unknown term adds nothing
    // Without descriptors no pixel next to the edge is lost.
    EXPECT_EQ(CSpecification::border(CSystem("")), 0);
    // One unusable scale spoils the whole answer: Lx alone would give 6, but the result is -1, for
    // NaN here and for a negative scale below.
    EXPECT_EQ(CSpecification::border(CSystem("Lx(2,16)+L(nan,4)")), -1);
    EXPECT_EQ(CSpecification::border(CSystem("L(-1,4)")), -1);
}

// --- kernels -------------------------------------------------------------------------------------

// The bytes of the elements of every kernel the system's filters hold, counted from the kernels.
qint64 builtKernelBytes(const CSystem& system)
{
    // Counts elements first and turns them into bytes at the end. One factor of each product is
    // widened to qint64 before multiplying, so the product is not formed in int.
    qint64 elements = 0;
    // Walks the cache rather than the descriptors, so a kernel shared by several terms is counted
    // once. A filter of another class is recorded as a failure, since its kernels would be missing
    // from the sum.
    for (const CFilter* filter : system.filterCache.filters) {
        if (const auto* gauss = dynamic_cast<const CGaussianFilter*>(filter))
            elements += qint64(gauss->verticalKernel.rows) * gauss->verticalKernel.cols +
                        qint64(gauss->horizontalKernel.rows) * gauss->horizontalKernel.cols;
        else if (const auto* derivative = dynamic_cast<const CCartesianFilter*>(filter))
            elements += qint64(derivative->xKernel.rows) * derivative->xKernel.cols +
                        qint64(derivative->yKernel.rows) * derivative->yKernel.cols;
        else
            ADD_FAILURE() << "a filter of neither kind";
    }
    // The kernels hold doubles of 8 bytes.
    return elements * 8;
}

// Two kernels of 2d + 1 doubles for each distinct scale, d = ceil(3 sqrt(t)), however the scale
// is written; summed over the scales as listed, without any sharing of derivative kernels.
qint64 gaussianBytes(std::initializer_list<double> distinctScales)
{
    // For scale 2 the half-width is 5, which makes 11 taps and 2 * 11 * 8 = 176 bytes. Scale 0
    // still has half-width 1, so it takes 2 * 3 * 8 = 48 bytes. The caller must list each scale
    // once, as duplicates are not removed.
    qint64 bytes = 0;
    for (double t : distinctScales)
        bytes += 2 * (2 * qint64(std::max(1.0, std::ceil(3.0 * std::sqrt(t)))) + 1) * 8;
    return bytes;
}

// An integer scale whose kernel has half-width d, written in digits (a "+" in an exponent would
// split the term).
QString scaleOfHalfWidth(int d, int below = 0)
{
    // The half-width is ceil(3 sqrt(t)), so the largest t that stays within d is (d / 3) squared,
    // rounded down to an integer. For d = 10 that is 11, and 3 sqrt(11) = 9.95 rounds up to 10. A
    // nonzero below gives another, smaller scale that is meant to have the same half-width.
    const double t = std::floor(double(d) / 3.0 * (double(d) / 3.0)) - below;
    // Confirms the choice with the library's own function, which also catches a value of below so
    // large that the half-width drops.
    EXPECT_EQ(CGaussianFilter::gaussHalfWidth(t), d) << t;
    // Format 'f' with no decimals writes plain digits. The scales used are integers far below
    // 2^53, so the text reads back to exactly the same double.
    return QString::number(t, 'f', 0);
}

// Compares three figures for each case: the expected sum, the count predicted from the terms and
// the size of the kernels really built. A derivative kernel has 3 taps, hence 24 bytes, and Lxy
// needs one each way, hence 48.
TEST(Specification, KernelBytesAreWhatTheSystemBuilds)
{
    const struct
    {
        const char* name;
        const char* specification;
        // Lx(2,16)+Ly(2,16) gives 176 + 24 + 24 = 224. Gaussians are shared by scale and
        // derivative kernels by kind: Lx(1), Lx(4), Lyy(9) and Lyy(1) need three Gaussians of 112,
        // 208 and 304 bytes but only two derivative kernels, 672 in all.
        qint64 bytes;
    } cases[] = {
        {"one Gaussian shared, two derivative filters", "Lx(2,16)+Ly(2,16)", gaussianBytes({2}) + 24 + 24},
        {"L has no derivative kernel", "L(2,8)", gaussianBytes({2})},
        {"the mixed derivative has a kernel each way", "Lxy(4,8)", gaussianBytes({4}) + 48},
        {"scale 0 and -0 share the identity", "L(0,2)+L(-0,2)", gaussianBytes({0})},
        {"scales match by value, not by text", "L(2,2)+Lx(2.0,2)+Lx(0.2e1,2)", gaussianBytes({2}) + 24},
        {"derivative kernels are shared across scales", "Lx(1,2)+Lx(4,2)+Lyy(9,2)+Lyy(1,2)",
         gaussianBytes({1, 4, 9}) + 24 + 24},
        {"every kind", "L(1,2)+Lx(1,2)+Lxx(1,2)+Ly(1,2)+Lyy(1,2)+Lxy(1,2)", gaussianBytes({1}) + 4 * 24 + 48},
        {"a wide kernel", "Lx(1e6,2)+Lx(1000000,2)+L(3,2)", gaussianBytes({1e6, 3}) + 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CSpecification specification = CSpecification::parse(c.specification);
        ASSERT_TRUE(specification.isValid()) << specification.error().toStdString();
        EXPECT_EQ(specification.kernelBytes(), c.bytes);
        const CSystem system(specification.plainText());
        // Ties the prediction to reality: if the filters changed how they share kernels, the bound
        // checked before building would rest on wrong figures.
        EXPECT_EQ(builtKernelBytes(system), c.bytes);
    }
    // A refused specification has no figure, and -1 cannot be mistaken for a size.
    EXPECT_EQ(CSpecification::parse("Lx(2").kernelBytes(), -1);
}

// First a sum far beyond the bound, with a watch on memory, then the exact edge of the bound from
// both sides.
TEST(Specification, KernelsBeyondTheBoundAreRefusedBeforeAnyIsBuilt)
{
    // Twelve scales near the widest kernel: 3.1 GB of kernels from 155 characters.
    QString wide;
    // Writes L(7.00e12,1) to L(7.11e12,1), joined by '+'. Each scale is usable by itself and takes
    // about 254 MB, below the bound, and one bin per term keeps the joint bins at 1, so only the
    // sum of the kernels can cause the refusal.
    for (int i = 0; i < 12; ++i)
        wide += QStringLiteral("%1L(7.%2e12,1)").arg(i ? "+" : "").arg(i, 2, 10, QLatin1Char('0'));
    // ru_maxrss is the highest resident size the process has reached so far, so the difference of
    // two readings tells how far the peak has grown.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    AoutCapture capture;
    const CSpecification refused = CSpecification::parse(wide);
    EXPECT_FALSE(refused.isValid());
    // No single term is at fault, only their sum, so the position is 0.
    EXPECT_EQ(refused.errorTerm(), 0);
    EXPECT_EQ(refused.error(), QStringLiteral("the kernels of this specification need 3.1 GB; the bound is 500 MB "
                                              "(each distinct scale t takes about 96 sqrt(t) bytes: use fewer large "
                                              "scales, or smaller ones)"));
    EXPECT_EQ(refused.createSystem(), nullptr);
    EXPECT_EQ(capture.text(), QString());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Allows 64 MB of growth, about a quarter of what one of these Gaussians takes.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);   // kilobytes

    // The widest kernel the filters build, with the largest second one the bound leaves room for:
    // exactly at the bound, and past it by one tap each way or by a derivative's kernel. Counted,
    // not built.
    const int widest = 1 << 23;
    // Two kernels of 16777217 taps make 268435472 bytes, more than half the bound, so two of this
    // width cannot stand together.
    const qint64 widestBytes = 2 * (2 * qint64(widest) + 1) * 8;
    const qint64 room = CSpecification::maxKernelBytes - widestBytes;
    // A half-width d costs 2 * (2d + 1) * 8 = 32d + 16 bytes. Only if the room less 16 divides
    // evenly by 32 is there a d that meets the bound exactly; should the bound change, this check
    // tells that the case needs new numbers.
    ASSERT_EQ((room - 16) % 32, 0);
    const int second = int((room - 16) / 32);
    const QString wideTerm = "L(" + scaleOfHalfWidth(widest) + ",4)";
    const CSpecification full = CSpecification::parse(wideTerm + "+L(" + scaleOfHalfWidth(second) + ",4)");
    ASSERT_TRUE(full.isValid()) << full.error().toStdString();
    // Full to the byte and still accepted: the bound itself is allowed.
    EXPECT_EQ(full.kernelBytes(), widestBytes + 2 * (2 * qint64(second) + 1) * 8);
    EXPECT_EQ(full.kernelBytes(), CSpecification::maxKernelBytes);
    // The first goes past the bound by 32 bytes, one tap more at each end of both kernels, and the
    // second by the 24 bytes of the derivative kernel.
    for (const QString& past : {wideTerm + "+L(" + scaleOfHalfWidth(second + 1) + ",4)",
                                wideTerm + "+Ly(" + scaleOfHalfWidth(second) + ",4)"}) {
        SCOPED_TRACE(past.toStdString());
        const CSpecification over = CSpecification::parse(past);
        EXPECT_FALSE(over.isValid());
        // So small an excess is shown as 501 MB, that is, rounded up, so the message does not set
        // 500 MB against a bound of 500 MB.
        EXPECT_TRUE(over.error().startsWith("the kernels of this specification need 501 MB; the bound is 500 MB"))
            << over.error().toStdString();
    }
}

TEST(Specification, CSystemRefusesTheTermThatPassesTheKernelBound)
{
    // The first widest kernel is built; a second as wide would pass the bound and is refused as a
    // term, with a line; the terms after it are read as ever.
    const QString first = scaleOfHalfWidth(1 << 23);
    // One less than the first scale but of the same half-width. Being a different scale it cannot
    // share the first one's kernels and needs a second set of full size.
    const QString second = scaleOfHalfWidth(1 << 23, 1);
    AoutCapture capture;
    // The blank after the second bracket is deliberate: the error line has to quote the term as it
    // was typed.
    const CSystem system("L(" + first + ",2)+L( " + second + ",2)+Lx(2,16)");
    // Twice 268435472 is 536870944 bytes, shown as 537 MB. The figure is the total the term would
    // lead to, not its own share.
    EXPECT_EQ(capture.text(), "ERROR: Kernels too large: 'L( " + second + ",2)' would take the kernels to 537 MB; "
                              "the bound is 500 MB\n");
    const QList<CDescriptor*>& descriptors = system.descriptorList.descriptors;
    // The refused term leaves no empty place in the list, so Lx, the third term written, is found
    // at index 1.
    ASSERT_EQ(descriptors.size(), 2);
    EXPECT_EQ(descriptors[0]->scale, first.toDouble());
    EXPECT_EQ(descriptors[1]->type, DT_Lx);
    // No kernel of the refused scale remains in the cache: only the first Gaussian, the one for
    // scale 2 and one derivative kernel are counted.
    EXPECT_EQ(builtKernelBytes(system), gaussianBytes({first.toDouble(), 2}) + 24);
    // CSystem skips the offending term and carries on, while parse refuses the whole specification
    // for the same reason.
    EXPECT_FALSE(CSpecification::parse("L(" + first + ",2)+L(" + second + ",2)").isValid());
}

// --- ranges reach the histogram ----------------------------------------------------------------

// --- working set -----------------------------------------------------------------------------

TEST(Specification, BytesPerPixelCountTheMatricesAliveAtThePeak)
{
    // The whole-matrix path's figures, with no Gaussian short enough for the bands.
    struct WholeMatrixPath
    {
        // Set in a constructor and undone in the destructor, so the limits are put back even when
        // an ASSERT leaves the test early. Otherwise the next test, which expects the bands, would
        // run with them.
        WholeMatrixPath() { tesk_testing::setStripLimits(0, 1); }
        ~WholeMatrixPath() { tesk_testing::setStripLimits(0, 0); }
    } whole;
    // 3 bytes of RGB picture, then 8 for the channel, each distinct scale's sample and each output.
    const struct
    {
        const char* name;
        const char* specification;
        // Lx(2,16)+Ly(4,16) has one channel, two samples and two outputs, so 3 + 8 * 5 = 43. With
        // a common scale one sample falls away and 35 remain.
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
        // The same figure must come from a system that was built from text, without the parsed
        // terms at hand.
        EXPECT_EQ(CSpecification::bytesPerPixel(system), c.bytes);
    }
    EXPECT_EQ(CSpecification::parse("Lx(2").bytesPerPixel(), -1);
    // Only the RGB picture is left when there is nothing to compute, not even the channel.
    EXPECT_EQ(CSpecification::bytesPerPixel(CSystem("")), 3);
}

// With the default limits the figure no longer grows with the number of terms, as long as every
// kernel suits the bands.
TEST(Specification, BytesPerPixelOfBandsAreThePictureAndOneForTheBands)
{
    // Three terms and two scales would take 3 + 8 * 6 = 51 bytes on the whole-matrix path; in
    // bands it is 3 for the picture and 1 more.
    const CSpecification banded = CSpecification::parse("Lx(2,16)+Ly(2,16)+Lxy(4,8,-1,1)");
    EXPECT_EQ(banded.bytesPerPixel(), 4);
    EXPECT_EQ(CSpecification::bytesPerPixel(CSystem(banded.plainText())), 4);
    // A Gaussian of 1041 taps is too tall for the bands: the whole matrices, one sample each.
    const CSpecification tall = CSpecification::parse("Lx(2,16)+L(30000,4)");
    // The half-width is ceil(3 sqrt(30000)) = 520, hence 1041 taps. One such term moves the small
    // Lx onto whole matrices too: one channel, two samples and two outputs.
    EXPECT_EQ(tall.bytesPerPixel(), 3 + 8 * (1 + 2 + 2));
    EXPECT_EQ(CSpecification::bytesPerPixel(CSystem(tall.plainText())), 3 + 8 * (1 + 2 + 2));
    // Kernels changed after the system was built take the whole-matrix path as well.
    CSystem changed(banded.plainText());
    // Replaces the y kernel of each derivative filter in place. The system's text and descriptors
    // stay as they were, so the figure must depend on the kernels now in the filters.
    for (CFilter* filter : changed.filterCache.filters)
        if (auto* cartesian = dynamic_cast<CCartesianFilter*>(filter))
            cartesian->createYKernel(2);
    EXPECT_EQ(CSpecification::bytesPerPixel(changed), 3 + 8 * (1 + 2 + 3));
}

// Follows a range from the text through createSystem into the keys of a real histogram.
TEST(Specification, RangesAreTheOnesTheHistogramQuantisesOver)
{
    // A flat picture: L is the intensity at every pixel the border leaves, so the one key is the
    // intensity's bin over the range.
    const struct
    {
        const char* name;
        unsigned char intensity;
        const char* specification;
        // The bin is the intensity's share of the range times the bins, rounded down and kept
        // within the first and last bin: 170 in 100..200 gives 0.7 * 4 = 2.8, so 2. With two terms
        // the first varies fastest: 130 of 0..255 is bin 2, 130 over 0..100 is held at bin 3, and
        // the key is 2 + 4 * 3 = 14.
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
        // One byte per pixel for a picture 12 wide and 10 high. The vector is declared before the
        // image and so outlives it.
        const std::vector<unsigned char> pixels(12 * 10, c.intensity);
        const CImage image(reinterpret_cast<const char*>(pixels.data()), 12, 10, IT_GRAY);
        const CSpecification specification = CSpecification::parse(c.specification);
        const std::unique_ptr<CSystem> system(specification.createSystem());
        ASSERT_TRUE(system);
        const std::unique_ptr<CTesk> histogram(system->computeHistogram(image, specification.border()));
        ASSERT_TRUE(histogram);
        // Every term has scale 1 and so a border of 3, which leaves 6 * 4 = 24 pixels.
        const double interior = (12 - 2 * specification.border()) * (10 - 2 * specification.border());
        // Compares the whole map, so a single pixel in another bin would fail the case, not just a
        // wrong count.
        EXPECT_EQ(histogram->histogram, (QMap<int, double>{{c.key, interior}}));
    }
}

// --- the kinds -----------------------------------------------------------------------------------

TEST(Specification, KindsAgreeWithTheFactory)
{
    // The order matters as well as the names, because the loop derives each type from its position
    // in this list.
    const QStringList names = CSpecification::kindNames();
    EXPECT_EQ(names, (QStringList{"L", "Lx", "Lxx", "Ly", "Lyy", "Lxy"}));
    for (qsizetype i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        // Relies on the enumerators running from 1 in the order of kindNames. A kind inserted in
        // only one of the two would pair names with the wrong types.
        const DescriptorType type = DescriptorType(i + 1);
        const std::unique_ptr<CDescriptor> byName(CDescriptor::createDescriptor(names[i], 2.0, 8));
        const std::unique_ptr<CDescriptor> byType(CDescriptor::createDescriptor(type, 2.0, 8));
        // Both pointers are needed below; a factory that does not know the kind must end the test
        // here rather than crash it.
        ASSERT_TRUE(byName && byType);
        EXPECT_EQ(byName->type, type);
        EXPECT_EQ(CSpecification::kindName(type), names[i]);
        EXPECT_EQ(CSpecification::isDerivative(type), type != DT_L);
        EXPECT_EQ(byName->min, byType->min);
        EXPECT_EQ(byName->max, byType->max);
        // value(0) returns a default term when the list is empty, so a refused specification shows
        // up as a failed comparison and not as an access out of range.
        const CSpecificationTerm parsed = CSpecification::parse(names[i] + "(2,8)").terms().value(0);
        EXPECT_EQ(parsed.type, type);
        // With no range written, parse has to use the same bounds as the factory, or a
        // specification and a descriptor made directly would quantise differently.
        EXPECT_EQ(parsed.min, byName->min);
        EXPECT_EQ(parsed.max, byName->max);
    }
    // 0 and 7 are the neighbours just outside the six kinds, 1 to 6. Such values must get an empty
    // name and not count as derivatives.
    for (int outside : {0, 7, -1}) {
        EXPECT_EQ(CSpecification::kindName(DescriptorType(outside)), QString()) << outside;
        EXPECT_FALSE(CSpecification::isDerivative(DescriptorType(outside))) << outside;
    }
}

} // namespace
