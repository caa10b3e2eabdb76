// What the front ends make of a library call: whether it was refused, from its CStatus, and the
// words a user is shown, from the lines it wrote on aout.
//
//     CStatus status;
//     QList<CMatrix*> outputs = system.computeDescriptorOutputs(image, &status);
//     QStringList others;
//     const QStringList reasons = tesk::libraryReasons(capturedLines, others);
//     if (!status.isOk())
//         fail(tesk::refusalReason(status, reasons));   // "out of memory", "too many bins for ..."
//
// The decision is the status's alone: a library line may be reworded without changing what a
// front end does. The lines are still read, for showing only: the front ends show every line the
// library wrote, its refusals in their own words (libraryReason) and the others as they are, as
// they always have. A front end captures aout around a call and hands the lines here; nothing here
// touches aout.
#ifndef TESK_FRONTEND_LIBRARY_MESSAGES_H
#define TESK_FRONTEND_LIBRARY_MESSAGES_H

#include <libTESK/CStatus.h>

#include <QString>
#include <QStringList>

namespace tesk {

// The reason a front end gives for a refused call: `reasons`, the words of the refusal lines the
// call wrote (libraryReasons, libraryRefusals), joined by "; "; or, when it wrote none, the
// status's message as it is (CSpecification::createSystem refuses an invalid specification
// without a line, with the parser's error, which is in the front ends' words already). Empty when
// the status is SC_OK, whatever the lines say: by the library's rule a call with SC_OK writes no
// refusal line.
QString refusalReason(const CStatus& status, const QStringList& reasons);

// For showing only. A line of the library in the front ends' words: without "ERROR: " and what
// comes before it, without the full stop or exclamation mark, the first letter in lower case when
// the second is a lower-case letter (a word in capitals, "JPEG", stays; "NaN" and "LibSVM" would
// not).
QString libraryReason(const QString& line);

// For showing only. A line as the tool shows it beside a picture's name: a refusal line (one with
// "ERROR: " in it) in the front ends' words (libraryReason), any other line as it is.
QString shownLibraryLine(const QString& line);

// For showing only. Splits a call's captured library lines as the tool shows them: the reasons
// of its refusal lines (libraryReason), returned, and the other lines as they are, appended to
// `others`.
QStringList libraryReasons(const QStringList& lines, QStringList& others);

// For showing only. Every refusal in a call's lines as the Python package words its exceptions,
// each "ERROR: " a reason of its own ("ERROR: Image type not supported!" ends no line, so the
// next message may follow on the same one), in the words of libraryReason.
QStringList libraryRefusals(const QStringList& lines);

// Whether the reason the picture reader gives for a failed picture says memory ran out ("too
// large: no memory for its pixels"). The reader is the front ends' own and returns its failures
// as reasons, not as codes; the library's exhausted memory is told by SC_OUT_OF_MEMORY instead.
// Precondition: `reason` is the reader's own, without the path in front (a path is any text).
bool isMemoryReason(const QString& reason);

} // namespace tesk

#endif
