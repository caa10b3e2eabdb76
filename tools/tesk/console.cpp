#include "console.h"

#include <libTESK/global.h>

#include <QFile>
#include <QStringList>
#include <QtGlobal>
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

// What a DecoderMessages collects from Qt's handler; it is installed only while one lives.
QStringList qtMessages;
QtMessageHandler previousQtHandler = nullptr;

void collectQtMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (qtMessages.size() < 100)
        qtMessages << message;
}

} // namespace

DecoderMessages::DecoderMessages()
{
    qtMessages.clear();
    previousQtHandler = qInstallMessageHandler(collectQtMessage);
    fflush(stderr);
    scratch = tmpfile();
    saved = scratch ? dup(STDERR_FILENO) : -1;
    if (saved >= 0)
        dup2(fileno(scratch), STDERR_FILENO);
}

DecoderMessages::~DecoderMessages()
{
    finish();
}

QStringList DecoderMessages::finish()
{
    if (finished)
        return QStringList();
    finished = true;
    qInstallMessageHandler(previousQtHandler);
    QByteArray text = qtMessages.join(QLatin1Char('\n')).toLocal8Bit();
    qtMessages.clear();
    if (saved >= 0) {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        rewind(scratch);
        char buffer[4096];
        size_t got;
        text += '\n';
        while ((got = fread(buffer, 1, sizeof buffer, scratch)) > 0 && text.size() < 65536)
            text.append(buffer, qsizetype(got));
    }
    if (scratch)
        fclose(scratch);
    QStringList lines;
    for (const QByteArray& line : text.split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QString::fromLocal8Bit(line.trimmed());
    return lines;
}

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
