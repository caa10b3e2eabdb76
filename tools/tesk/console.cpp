#include "console.h"

#include "folder_listing.h"

#include <libTESK/global.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtGlobal>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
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

// What a DecoderMessages collects from Qt's handler; it is installed only while one lives.
QStringList qtMessages;
QtMessageHandler previousQtHandler = nullptr;

void collectQtMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (qtMessages.size() < 100)
        qtMessages << message;
}

// The scratch file standard error goes to while a DecoderMessages lives, and a copy of standard
// error to put back afterwards: one of each for the life of the process. A scratch file made and
// removed for each picture took over a third of the time on a folder of 28 x 28 pictures. A forked
// worker would share its parent's file, offset included, so a child forgets both and makes its own.
struct ErrorScratch
{
    FILE* file = nullptr;
    int original = -1;
};
ErrorScratch errorScratch;

void forgetErrorScratch()
{
    if (errorScratch.file)
        fclose(errorScratch.file);
    if (errorScratch.original >= 0)
        close(errorScratch.original);
    errorScratch = ErrorScratch();
}

bool haveErrorScratch()
{
    if (errorScratch.file)
        return true;
    static const bool forgottenInChildren = pthread_atfork(nullptr, nullptr, forgetErrorScratch) == 0;
    (void)forgottenInChildren;
    errorScratch.file = tmpfile();
    if (errorScratch.file)
        errorScratch.original = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (errorScratch.original < 0)
        forgetErrorScratch();
    return errorScratch.file != nullptr;
}

} // namespace

DecoderMessages::DecoderMessages()
{
    qtMessages.clear();
    previousQtHandler = qInstallMessageHandler(collectQtMessage);
    fflush(stderr);
    capturing = haveErrorScratch() && dup2(fileno(errorScratch.file), STDERR_FILENO) >= 0;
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
    if (capturing) {
        fflush(stderr);
        dup2(errorScratch.original, STDERR_FILENO);
        // Standard error wrote through the scratch file's own offset: it is the length written.
        const int scratch = fileno(errorScratch.file);
        const off_t written = lseek(scratch, 0, SEEK_CUR);
        if (written > 0) {
            const qsizetype kept = qsizetype(std::min<off_t>(written, 65536));
            QByteArray bytes(kept, Qt::Uninitialized);
            const ssize_t got = pread(scratch, bytes.data(), size_t(kept), 0);
            text += '\n' + bytes.left(got > 0 ? qsizetype(got) : 0);
            // The next capture writes from the start and reads only as far as it wrote; emptying
            // the file merely keeps it small.
            lseek(scratch, 0, SEEK_SET);
            const bool emptied = ftruncate(scratch, 0) == 0;
            (void)emptied;
        }
    }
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
    return escapedName(text);
}

void printError(const QString& text)
{
    eraseProgress();
    aout.flush();
    aerr << "tesk: " << shownName(text) << Qt::endl;
}

void printPlain(const QString& lines)
{
    eraseProgress();
    aout.flush();
    standardError().write(shownName(lines).toUtf8());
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

QString outputFileRefusal(const QString& fileName)
{
    const QByteArray name = QFile::encodeName(fileName);
    struct stat info{};
    QString folder = QFileInfo(fileName).path();
    if (::stat(name.constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return QStringLiteral("it is a folder");
        // A device or a FIFO is written in place; opening a FIFO here would wait for its reader.
        if (!S_ISREG(info.st_mode))
            return ::access(name.constData(), W_OK) == 0 ? QString() : reasonOf(errno);
        // The file's own mode is kept by the write, which refuses a file the user may not write.
        if (::access(name.constData(), W_OK) != 0)
            return reasonOf(errno);
        // A link is replaced where it points.
        folder = QFileInfo(QFileInfo(fileName).canonicalFilePath()).path();
    } else if (errno != ENOENT) {
        return reasonOf(errno);
    }
    // The file is written beside itself and renamed over the old one, so its folder must take a
    // new file.
    const QByteArray folderName = QFile::encodeName(folder);
    if (::stat(folderName.constData(), &info) != 0)
        return errno == ENOENT ? QStringLiteral("no folder %1").arg(folder) : reasonOf(errno);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(folder);
    // A file is made there and removed again, as the final write makes its temporary file there:
    // access() would say yes to root in a folder that takes no file (a read-only or virtual one).
    QByteArray probe = folderName + "/.tesk-probe-XXXXXX";
    const int descriptor = ::mkstemp(probe.data());
    if (descriptor < 0)
        return QStringLiteral("no file can be created in %1: %2").arg(folder, reasonOf(errno));
    ::close(descriptor);
    ::unlink(probe.constData());
    return QString();
}

QString libraryReason(const QString& line)
{
    QString reason = line;
    const qsizetype at = reason.indexOf(QLatin1String("ERROR: "));
    if (at >= 0)
        reason.remove(0, at + 7);
    reason = reason.trimmed();
    while (reason.endsWith(QLatin1Char('.')) || reason.endsWith(QLatin1Char('!')))
        reason = reason.chopped(1).trimmed();
    // "Out of memory" becomes "out of memory"; a word in capitals ("NaN", "LibSVM") stays as it is.
    if (reason.size() >= 2 && reason[0].isUpper() && reason[1].isLower())
        reason[0] = reason[0].toLower();
    return reason;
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
