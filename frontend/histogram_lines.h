// The lines a histogram is written as, the same bytes from the tool, the Python package and the
// cluster workers: the text form, LibSVM's data line, the picture's name in front of a line or on a
// line of its own, the numbers of the other outputs at 17 digits, and a picture's class line.
//
//     const QByteArray text = tesk::textLine(histogram.histogram);          // "0:12 5:3 \n"
//     const QByteArray svm = tesk::libSvmLine(histogram.histogram, 2, 6);   // "2 0:12 5:3\n"
//     const QByteArray named = tesk::lineName(path) + '\t' + text;          // --names
//
// Values are written as QTextStream writes them at `precision` significant digits
// (number_text.h): at exactDigits every value reads back as the same double, and a count of
// 1048576 stays whole, which the stream's default of six digits would write 1.04858e+06. Fewer
// digits make smaller files whose values no longer read back exactly. Every function returns a
// new buffer; none keeps anything.
#ifndef TESK_FRONTEND_HISTOGRAM_LINES_H
#define TESK_FRONTEND_HISTOGRAM_LINES_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tesk {

// The most significant digits a line is written with, and the default: every double reads back.
constexpr int exactDigits = 17;

// Whether `precision` is one the lines can be written with, 1 to exactDigits.
constexpr bool isLinePrecision(long long precision)
{
    return precision >= 1 && precision <= exactDigits;
}

// The histogram's text form as CTesk::serialize writes it to a stream of this precision,
// "key:value " for every bin in key order, then a line feed. Precondition: isLinePrecision.
QByteArray textLine(const QMap<int, double>& bins, int precision = exactDigits);

// LibSVM's data format: the label, then " index:value" in ascending index order, then a line feed.
// The index is the bin key as CTesk::getLibSvmVector gives it, so a model trained from this text
// reads the in-memory arrays the same way. Precondition: isLinePrecision.
QByteArray libSvmLine(const QMap<int, double>& bins, int label, int precision = exactDigits);

// A picture's path as it begins a text line (followed by a tab) or fills a line of a names file:
// in UTF-8, escaped as folder_listing.h's escapedName escapes it, so a line stays one picture.
QByteArray lineName(const QString& path);

// A number of the tool's other outputs (a measure, a probability) at 17 significant digits, which
// reads back as the same double, in QString::number's 'g' form.
QString exactNumber(double value);

// tesk classify's line of a picture: its path and its class, then "\tNAME:P" for each probability
// (exactNumber), NAME the class it is of in `classes`, then a line feed; names as lineName writes
// them. Without probabilities the line is the path and the class alone. Precondition:
// probabilities.size() <= classes.size().
QByteArray classLine(const QString& path, const QString& className, const QStringList& classes,
                     const QList<double>& probabilities);

} // namespace tesk

#endif
