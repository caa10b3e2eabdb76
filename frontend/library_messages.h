// What the library's lines on aout say, read by the front ends: which lines report a refusal, and
// the refusal in the front ends' words. The one place that reads the library's text.
//
//     QStringList others;
//     const QStringList reasons = tesk::libraryReasons(capturedLines, others);
//     // "ERROR: Out of memory." gives "out of memory"; other lines are kept in `others`
//
// A front end captures aout around a call and hands the lines here; nothing here touches aout.
#ifndef TESK_FRONTEND_LIBRARY_MESSAGES_H
#define TESK_FRONTEND_LIBRARY_MESSAGES_H

#include <QString>
#include <QStringList>

namespace tesk {

// True when a line of the library reports a failure.
bool isErrorLine(const QString& line);

// A line of the library in the front ends' words: without "ERROR: " and what comes before it,
// without the full stop or exclamation mark, the first letter in lower case when the second is a
// lower-case letter (a word in capitals, "JPEG", stays; "NaN" and "LibSVM" would not).
QString libraryReason(const QString& line);

// Splits a call's captured library lines: the reasons of its error lines (libraryReason), and the
// other lines as they are, appended to `others`.
QStringList libraryReasons(const QStringList& lines, QStringList& others);

// Every refusal in a call's lines, each "ERROR: " a reason of its own ("ERROR: Image type not
// supported!" ends no line, so the next message may follow on the same one), in the words of
// libraryReason; `outOfMemory` tells whether one of them was the library running out of memory.
struct LibraryErrors
{
    QStringList reasons;
    bool outOfMemory = false;
};
LibraryErrors libraryErrors(const QStringList& lines);

// Whether a reason for a failed picture says memory ran out, the library's or the reader's.
bool isMemoryReason(const QString& reason);

} // namespace tesk

#endif
