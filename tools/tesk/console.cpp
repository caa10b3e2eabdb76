#include "console.h"

#include <libTESK/global.h>

#include <QFile>
#include <QTextStream>

#include <unistd.h>

namespace tesk {

namespace {

QFile& standardError()
{
    static QFile file;
    if (!file.isOpen())
        file.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    return file;
}

QFile& standardOutput()
{
    static QFile file;
    if (!file.isOpen())
        file.open(stdout, QIODevice::WriteOnly);
    return file;
}

// The width of the progress line now on the terminal (0: none); erased before any other line.
qsizetype progressWidth = 0;

void eraseProgress()
{
    if (progressWidth > 0) {
        standardError().write("\r" + QByteArray(progressWidth, ' ') + "\r");
        progressWidth = 0;
    }
}

} // namespace

void redirectLibraryMessages()
{
    aout.flush();
    aout.setDevice(&standardError());
}

void writeData(const QByteArray& bytes)
{
    QFile& out = standardOutput();
    out.write(bytes);
    out.flush();
}

void printError(const QString& text)
{
    eraseProgress();
    aout.flush();
    aerr << "tesk: " << text << Qt::endl;
}

void flushAll()
{
    aout.flush();
    aerr.flush();
    standardOutput().flush();
    fflush(stdout);
    fflush(stderr);
}

MessageCapture::MessageCapture()
{
    aout.flush();
    aout.setString(&text, QIODevice::ReadWrite);
}

MessageCapture::~MessageCapture()
{
    aout.flush();
    aout.setDevice(&standardError());
}

QStringList MessageCapture::lines()
{
    aout.flush();
    QStringList result = text.split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

bool isErrorLine(const QString& line)
{
    return line.contains(QLatin1String("ERROR: "));
}

Progress::Progress(qsizetype total, const QString& what)
    : total(total), what(what), shown(total > 8 && isatty(STDERR_FILENO))
{
}

Progress::~Progress()
{
    if (shown)
        eraseProgress();
}

void Progress::step()
{
    ++done;
    if (!shown)
        return;
    eraseProgress();
    const QByteArray line = QStringLiteral("%1 of %2 %3").arg(done).arg(total).arg(what).toUtf8();
    standardError().write(line);
    progressWidth = line.size();
}

} // namespace tesk
