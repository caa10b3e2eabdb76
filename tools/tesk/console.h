// The tool's two outputs: data on standard output, everything else on standard error.
//
// The library writes its diagnostics to aout, which starts on standard output; the tool moves it to
// standard error before anything is computed (redirectLibraryMessages), so no library line can end
// up inside the data. While one picture is computed its lines are captured (MessageCapture) and
// later printed with the picture's name in front.
//
// Data that does not reach standard output ends the run: a full disk or any other write error
// prints "tesk: cannot write the output: <reason>" and exits with status 1; a reader that has gone
// away (`tesk histogram many/ | head -1`) ends it quietly by SIGPIPE, as other command-line tools
// end, also when the caller had SIGPIPE ignored. Worker processes end with the process that started
// them.
#ifndef TESK_TOOL_CONSOLE_H
#define TESK_TOOL_CONSOLE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace tesk {

// Points aout at standard error. Call first thing in main.
void redirectLibraryMessages();

// Writes bytes to standard output at once (not buffered behind later messages). Does not return
// when they cannot be written (see above).
void writeData(const QByteArray& bytes);

// Checks that standard output, once closed, holds everything written to it; returns `status`, or 1
// after the message when it does not. Call once, when the command is done.
int finishOutput(int status);

// A path or a name on one line of output: a backslash, a tab and a line feed are written \\, \t
// and \n, so that every line stays one picture, and the bytes of a name that are not UTF-8 or
// belong to control characters \xHH (escapedName in folder_listing.h).
QString escapedForLine(const QString& text);

// One line on standard error, "tesk: " in front; clears the progress line first. Bytes of names
// that are not UTF-8, and control characters but tab and line feed, are written \xHH (shownName).
void printError(const QString& text);

// Lines asked for on standard error (class names, say), written as they are, without "tesk: ".
void printPlain(const QString& lines);

// Flushes every stream the tool writes through (before a fork, so nothing buffered is duplicated).
void flushAll();

// Captures what the library writes to aout while the object lives, then lets it reach standard
// error again; captures nest, the innermost taking the lines. What the lines say is read by
// library_messages.h; the decoders' complaints are collected by decoder_complaints.h.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // The captured text cut into lines (a last line without its end of line included).
    QStringList lines();

private:
    QByteArray bytes;              // as aout encodes them
    QByteArray* outer = nullptr;   // the capture this one interrupts
};

// Why a file the tool is to write whole (--output and its kin) cannot be, empty when it can:
// asked before anything is computed, so that a name that cannot take the result costs nothing.
// The write itself may still fail (a full disk) and is reported then.
QString outputFileRefusal(const QString& fileName);

// "12 of 340 pictures" on standard error, rewritten in place; shown only when standard error is a
// terminal and there are more than a few items.
class Progress
{
public:
    Progress(qsizetype total, const QString& what);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void step();

private:
    qsizetype total;
    qsizetype done = 0;
    QString what;
    bool shown;
};

} // namespace tesk

#endif
