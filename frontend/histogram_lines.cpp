/*
 * Builds each output line in a fresh byte buffer, walking the bins in the map's ascending key
 * order. Picture and class names share one escaping step, so both read back the same way.
 */
#include "histogram_lines.h"

#include "folder_listing.h"
#include "number_text.h"

namespace tesk {

QByteArray textLine(const QMap<int, double>& bins, int precision)
{
    QByteArray line;
    // Room for the digits plus 12 bytes for the rest of a bin, 29 per bin at 17 digits; it only
    // spares reallocations.
    line.reserve(qsizetype(bins.size()) * (precision + 12) + 1);
    for (auto it = bins.cbegin(); it != bins.cend(); ++it) {
        appendInteger(line, it.key());
        line += ':';
        appendReal(line, it.value(), precision);
        line += ' ';
    }
    line += '\n';
    return line;
}

QByteArray libSvmLine(const QMap<int, double>& bins, int label, int precision)
{
    QByteArray line;
    line.reserve(qsizetype(bins.size()) * (precision + 12) + 12);
    appendInteger(line, label);
    for (auto it = bins.cbegin(); it != bins.cend(); ++it) {
        line += ' ';
        appendInteger(line, it.key());
        line += ':';
        appendReal(line, it.value(), precision);
    }
    line += '\n';
    return line;
}

QByteArray lineName(const QString& path)
{
    return escapedName(path).toUtf8();
}

QString exactNumber(double value)
{
    return QString::number(value, 'g', 17);
}

QByteArray classLine(const QString& path, const QString& className, const QStringList& classes,
                     const QList<double>& probabilities)
{
    QByteArray line = lineName(path);
    line += '\t';
    line += lineName(className);
    for (qsizetype c = 0; c < probabilities.size(); ++c) {
        line += '\t';
        // A tab inside a name is escaped, so tabs still separate the fields; a colon is not, so
        // the name ends at the field's last colon.
        line += lineName(classes[c]);
        line += ':';
        line += exactNumber(probabilities[c]).toLatin1();
    }
    line += '\n';
    return line;
}

} // namespace tesk
