#include "console.h"

#include "folder_listing.h"

#include <libTESK/global.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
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

// Where aout writes: standard error, or the innermost MessageCapture while one lives. aout stays on
// this device for the whole run, so a capture costs no re-pointing of the stream (which a folder of
// small pictures paid twice a picture).
class LibraryLines final : public QIODevice
{
public:
    LibraryLines() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }

    QByteArray* capture = nullptr;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        if (capture) {
            capture->append(data, qsizetype(size));
            return size;
        }
        return standardError().write(data, size);
    }
};

LibraryLines& libraryLines()
{
    static LibraryLines device;
    return device;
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
    aout.setDevice(&libraryLines());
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
    if (aout.device() != &libraryLines())
        aout.setDevice(&libraryLines());
    outer = libraryLines().capture;
    libraryLines().capture = &bytes;
}

MessageCapture::~MessageCapture()
{
    aout.flush();
    libraryLines().capture = outer;
}

QStringList MessageCapture::lines()
{
    aout.flush();
    // Nearly always: a picture the library had nothing to say about.
    if (bytes.isEmpty())
        return QStringList();
    QStringList result = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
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
