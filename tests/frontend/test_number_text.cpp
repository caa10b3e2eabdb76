// The tool's numbers written without QString: the same bytes as QTextStream, which wrote them
// before, for every precision the tool takes.
#include "number_text.h"

#include <gtest/gtest.h>

#include <QString>
#include <QTextStream>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// The reference text, in QTextStream's default notation, which chooses between fixed and
// scientific by the size of the number.
QByteArray qtText(double value, int precision)
{
    QString text;
    QTextStream stream(&text);
    stream.setRealNumberPrecision(precision);
    stream << value;
    // Makes sure that the string holds all that was streamed before it is converted.
    stream.flush();
    return text.toUtf8();
}

// The function under test appends to what the array holds, so it starts from an empty one.
QByteArray ownText(double value, int precision)
{
    QByteArray text;
    tesk::appendReal(text, value, precision);
    return text;
}

// Every precision of each value against QTextStream; the first few differences are reported.
void expectSameAsQt(const std::vector<double>& values, const char* what)
{
    // All differences are counted but only five are described, so a systematic error does not
    // flood the log. The counter is raised only on a mismatch, because && skips its right side
    // otherwise. The value is shown with 17 digits, enough to identify a double.
    int differences = 0;
    for (double value : values)
        for (int precision = 1; precision <= 17; ++precision) {
            const QByteArray expected = qtText(value, precision);
            const QByteArray got = ownText(value, precision);
            if (got != expected && ++differences <= 5)
                ADD_FAILURE() << what << ": " << qPrintable(qtText(value, 17)) << " at precision " << precision
                              << ": " << got.constData() << " instead of " << expected.constData();
        }
    EXPECT_EQ(differences, 0) << what;
}

TEST(NumberText, NamedValuesAsQtWritesThem)
{
    const double inf = std::numeric_limits<double>::infinity();
    // In the halfway cases 2.5 at precision 1 has to give 3, where rounding to even gives 2. A
    // carry such as 9.5 to 10 also moves the decimal exponent, on which the notation depends.
    const struct
    {
        const char* name;
        std::vector<double> values;
    } cases[] = {
        {"zeros, the negative one unsigned", {0.0, -0.0}},
        {"not numbers", {inf, -inf, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()}},
        {"counts around powers of ten", {1, 9, 10, 99, 100, 999999, 1000000, 1048576, 9999999999999999.0, 1e16, 1e17,
                                         123456789012345678.0, 99999999999999984.0, 1e17 + 16, 1e18}},
        {"negative whole numbers", {-1, -9, -10, -99, -100, -999999, -1e16, -1e17, -99999999999999984.0}},
        // Exactly halfway: QTextStream rounds away from zero, printf to even.
        {"halfway", {0.5, 2.5, -2.5, 25, 125, 0.125, 0.25, 0.375, 9.5, 99.5, 999.5, 0.05078125, 0.6494140625,
                     2251799813685247.75, -2251799813685247.75, 0x1p-25 * 3, 5e20, 25e40, 0x1p-1}},
        {"halfway, carrying into a new digit", {9.5, 99.5, 0.9995, 9999999999999999.5, 95e30}},
        {"fractions of a pixel count", {1.0 / 3, 2.0 / 3, 0.1, 0.7, 1.0 / 784, 17.0 / 256, 1e-4, 9.99e-5, 1e-5}},
        {"extremes", {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                      std::numeric_limits<double>::denorm_min(), 0x1p100, 0x1p100 * 5, 1e300, -1e-300}},
    };
    for (const auto& named : cases)
        expectSameAsQt(named.values, named.name);
}

TEST(NumberText, ManyValuesAsQtWritesThem)
{
    // The fixed seed makes the generator repeat its sequence, so a failure can be reproduced.
    std::mt19937_64 random(7);
    std::vector<double> counts, fractions, dyadic, anyBits;
    for (int i = 0; i < 20000; ++i) {
        counts.push_back(double(random() % 100000000));
        // The 1 added to the divisor keeps it from being 0.
        fractions.push_back(double(random() % 100000) / double(1 + random() % 100000));
        // Dividing by a power of two is exact: 5 halved once is 2.5, a true halfway case.
        dyadic.push_back(std::ldexp(double(random() % 100000), -int(random() % 30)));
        // Copying the bits reaches infinities, NaNs and subnormal numbers, which arithmetic on
        // small counts does not produce.
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        anyBits.push_back(value);
    }
    expectSameAsQt(counts, "whole counts");
    expectSameAsQt(fractions, "normalised values");
    expectSameAsQt(dyadic, "dyadic fractions, where halfway cases are");
    expectSameAsQt(anyBits, "any bits");
}

TEST(NumberText, IntegersAsQtWritesThem)
{
    // Includes both ends of the 32-bit range and the largest 64-bit value.
    for (long long value : {0LL, 7LL, -1LL, 2147483647LL, -2147483648LL, 9223372036854775807LL}) {
        QString text;
        // The temporary stream is destroyed at the end of this statement, so the text is complete
        // when it is compared.
        QTextStream(&text) << value;
        QByteArray own;
        tesk::appendInteger(own, value);
        EXPECT_EQ(own, text.toUtf8());
    }
}

} // namespace
