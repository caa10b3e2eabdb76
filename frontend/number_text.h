// Numbers as the tool's text lines write them, appended to a byte buffer without going through
// QString and QTextStream, which took a good part of the time of a small picture's line:
//
//     QByteArray line;
//     tesk::appendInteger(line, 42);
//     line += ':';
//     tesk::appendReal(line, 0.125, 2);   // "0.13"
//
// The bytes are those QTextStream writes with setRealNumberPrecision(precision) and its default
// notation (the shorter of fixed and scientific as printf's %g chooses, trailing zeros dropped, an
// exponent of at least two digits), including its rounding of a value exactly halfway between
// two of `precision` digits away from zero (printf rounds it to even), zero written without a
// sign, "inf", "-inf" and "nan".
#ifndef TESK_TOOL_NUMBER_TEXT_H
#define TESK_TOOL_NUMBER_TEXT_H

#include <QByteArray>

namespace tesk {

// Precondition: 1 <= precision <= 17.
void appendReal(QByteArray& text, double value, int precision);

void appendInteger(QByteArray& text, long long value);

} // namespace tesk

#endif
