#include "console.h"

#include <libTESK/global.h>

#include <QFile>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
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

// Whether anything went to standard output; only then is its close checked.
bool wroteData = false;

QString reasonOf(int error)
{
    QString reason = QString::fromLocal8Bit(strerror(error));
    if (!reason.isEmpty())
        reason[0] = reason[0].toLower();
    return reason;
}

[[noreturn]] void outputLost(int error)
{
    if (error == EPIPE) {
        // Nobody reads any more: end as a write would have ended us had the caller not ignored or
        // blocked the signal, so that a pipeline sees the status it expects of a broken pipe.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
        _exit(128 + SIGPIPE);
    }
    printError(QStringLiteral("cannot write the output: %1").arg(reasonOf(error)));
    aout.flush();
    // Neither the command's other results nor the exit handlers can mend lost data; the worker
    // processes end with this one.
    _exit(1);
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
    const char* data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard output was left non-blocking by whoever opened it: wait until it takes more.
            pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
            poll(&ready, 1, -1);
            continue;
        }
        if (written <= 0)
            outputLost(written < 0 ? errno : EIO);
        data += written;
        left -= size_t(written);
        wroteData = true;
    }
}

int finishOutput(int status)
{
    // Some file systems report a failed write only when the file is closed.
    if (wroteData && close(STDOUT_FILENO) != 0 && errno != EINTR) {
        printError(QStringLiteral("cannot write the output: %1").arg(reasonOf(errno)));
        return 1;
    }
    return status;
}

QString escapedForLine(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\");
        else if (c == QLatin1Char('\t'))
            escaped += QLatin1String("\\t");
        else if (c == QLatin1Char('\n'))
            escaped += QLatin1String("\\n");
        else
            escaped += c;
    }
    return escaped;
}

void printError(const QString& text)
{
    eraseProgress();
    aout.flush();
    aerr << "tesk: " << text << Qt::endl;
}

void printPlain(const QString& lines)
{
    eraseProgress();
    aout.flush();
    standardError().write(lines.toUtf8());
}

void flushAll()
{
    aout.flush();
    aerr.flush();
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
