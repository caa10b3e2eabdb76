#include "library_messages.h"

namespace tesk {

namespace {

const QLatin1String errorPrefix("ERROR: ");

// A message in the front ends' words: no full stop, and the first letter in lower case when the
// second is a lower-case letter ("Out of memory" becomes "out of memory"; "JPEG" stays).
QString inOwnWords(QString message)
{
    message = message.trimmed();
    while (message.endsWith(QLatin1Char('.')) || message.endsWith(QLatin1Char('!')))
        message = message.chopped(1).trimmed();
    if (message.size() >= 2 && message[0].isUpper() && message[1].isLower())
        message[0] = message[0].toLower();
    return message;
}

// Whether a line is one of the library's refusals. Only to word and place the lines a front end
// shows: whether a call was refused is its status's.
bool isErrorLine(const QString& line)
{
    return line.contains(errorPrefix);
}

} // namespace

QString refusalReason(const CStatus& status, const QStringList& reasons)
{
    if (status.isOk())
        return QString();
    return reasons.isEmpty() ? status.message : reasons.join(QStringLiteral("; "));
}

QString libraryReason(const QString& line)
{
    QString reason = line;
    const qsizetype at = reason.indexOf(errorPrefix);
    if (at >= 0)
        reason.remove(0, at + errorPrefix.size());
    return inOwnWords(reason);
}

QString shownLibraryLine(const QString& line)
{
    return isErrorLine(line) ? libraryReason(line) : line;
}

QStringList libraryReasons(const QStringList& lines, QStringList& others)
{
    QStringList reasons;
    for (const QString& line : lines) {
        if (isErrorLine(line))
            reasons << libraryReason(line);
        else
            others << line;
    }
    return reasons;
}

QStringList libraryRefusals(const QStringList& lines)
{
    QStringList reasons;
    for (const QString& line : lines) {
        qsizetype at = line.indexOf(errorPrefix);
        while (at >= 0) {
            const qsizetype start = at + errorPrefix.size();
            const qsizetype next = line.indexOf(errorPrefix, start);
            reasons << inOwnWords(line.mid(start, next < 0 ? -1 : next - start).trimmed());
            at = next;
        }
    }
    return reasons;
}

bool isMemoryReason(const QString& reason)
{
    // Every memory failure of the reader is worded so; what follows may be the decoders' complaints,
    // which can name the file.
    return reason.startsWith(QLatin1String("too large: no memory"));
}

} // namespace tesk
