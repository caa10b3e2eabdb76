#include "number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tesk {

namespace {

using Wide = unsigned __int128;

Wide powerOfTen(int n)
{
    Wide power = 1;
    while (n-- > 0)
        power *= 10;
    return power;
}

int digitCount(Wide value)
{
    int count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

// A value halfway between two numbers of `precision` (at most 17) digits has at most 18
// significant digits. A fraction N / 2^k (N odd) is N * 5^k / 10^k, whose digits end in an odd
// one, so it has at least as many as 5^k: from k = 26 on, 19 or more.
constexpr int finestHalfway = 25;

// Rounds the last digit of `digits` up, carrying; true when the carry ran out of digits (they
// are then 1 followed by zeros).
bool roundUp(char* digits, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        if (digits[i] != '9') {
            ++digits[i];
            return false;
        }
        digits[i] = '0';
    }
    digits[0] = '1';
    return true;
}

// The digits of `magnitude` (finite, above 0) rounded to `precision` digits away from zero, and
// the decimal exponent of the first; false when it is not exactly halfway between two such
// numbers, a case printf's rounding gets right.
bool halfwayRoundedAway(double magnitude, int precision, char* digits, int& exponent)
{
    Wide exact = 0;
    int scale = 0;   // the magnitude is exact * 10^-scale
    if (std::floor(magnitude) != magnitude) {
        // Below 2^53, so N < 2^53 and N * 5^25 < 2^112.
        Wide five = 1;
        while (scale < finestHalfway && std::floor(std::ldexp(magnitude, scale)) != std::ldexp(magnitude, scale)) {
            ++scale;
            five *= 5;
        }
        if (std::floor(std::ldexp(magnitude, scale)) != std::ldexp(magnitude, scale))
            return false;
        exact = Wide(std::ldexp(magnitude, scale)) * five;
    } else if (magnitude < 0x1p100) {
        exact = Wide(magnitude);
    } else {
        // A whole number too wide for 128 bits: its exact digits, as printf writes them.
        char text[400];
        const auto written = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::fixed, 0);
        const int length = int(written.ptr - text);
        if (length <= precision || text[precision] != '5')
            return false;
        for (int i = precision + 1; i < length; ++i)
            if (text[i] != '0')
                return false;
        std::memcpy(digits, text, size_t(precision));
        exponent = length - 1 + (roundUp(digits, precision) ? 1 : 0);
        return true;
    }
    const int count = digitCount(exact);
    if (count <= precision)
        return false;
    const Wide unit = powerOfTen(count - precision);
    if (exact % unit != unit / 2)
        return false;
    Wide kept = exact / unit + 1;
    exponent = count - 1 - scale;
    if (kept == powerOfTen(precision)) {
        kept /= 10;
        ++exponent;
    }
    for (int i = precision - 1; i >= 0; --i) {
        digits[i] = char('0' + int(kept % 10));
        kept /= 10;
    }
    return true;
}

// printf's %g layout of the digits d0.d1d2... x 10^exponent.
void appendGeneral(QByteArray& text, bool negative, char* digits, int precision, int exponent)
{
    int used = precision;
    while (used > 1 && digits[used - 1] == '0')
        --used;
    if (negative)
        text += '-';
    if (exponent < -4 || exponent >= precision) {
        text += digits[0];
        if (used > 1) {
            text += '.';
            text.append(digits + 1, used - 1);
        }
        text += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10)
            text += '0';
        appendInteger(text, magnitude);
    } else if (exponent >= 0) {
        if (used <= exponent + 1) {
            text.append(digits, used);
            text.append(exponent + 1 - used, '0');
        } else {
            text.append(digits, exponent + 1);
            text += '.';
            text.append(digits + exponent + 1, used - exponent - 1);
        }
    } else {
        text += "0.";
        text.append(-exponent - 1, '0');
        text.append(digits, used);
    }
}

} // namespace

void appendReal(QByteArray& text, double value, int precision)
{
    if (std::isnan(value)) {
        text += "nan";
        return;
    }
    if (value == 0.0) {
        text += '0';
        return;
    }
    // A whole number of at most `precision` digits, as a histogram's counts are, is its digits
    // in either notation; powers of ten up to 1e17 are exact doubles.
    static constexpr double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                             1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
    const double magnitude = std::fabs(value);
    if (magnitude < powersOfTen[precision] && std::floor(magnitude) == magnitude) {
        appendInteger(text, static_cast<long long>(value));
        return;
    }
    char digits[24];
    int exponent = 0;
    if (std::isfinite(value) && halfwayRoundedAway(std::fabs(value), precision, digits, exponent)) {
        appendGeneral(text, value < 0.0, digits, precision, exponent);
        return;
    }
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
    text.append(buffer, written.ptr - buffer);
}

void appendInteger(QByteArray& text, long long value)
{
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, written.ptr - buffer);
}

} // namespace tesk
