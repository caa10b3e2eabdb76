#include "decoder_complaints.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace tesk {

namespace {

// What a DecoderComplaints collects from Qt's handler; the handler is installed only while one
// lives, but Qt code on a thread of the program's own may report meanwhile too.
struct QtMessages
{
    std::mutex mutex;
    QStringList messages;
    QByteArray standardError;   // what StandardErrorCollection passed on
    QtMessageHandler previous = nullptr;
};

QtMessages& qtMessages()
{
    static QtMessages store;
    return store;
}

// At most this much of what is written to standard error is kept.
constexpr qsizetype keptStandardError = 65536;

void collectQtMessage(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    QtMessages& store = qtMessages();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (context.category && qstrcmp(context.category, standardErrorCategory) == 0)
        store.standardError += '\n' + message.toLocal8Bit();
    else if (store.messages.size() < 100)
        store.messages << message;
}

bool decodersCollecting = false;

// The scratch file standard error goes to while a DecoderComplaints lives, and a copy of standard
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

// Sends standard error to the scratch file; false when it cannot be.
bool startCapture()
{
    fflush(stderr);
    return haveErrorScratch() && dup2(fileno(errorScratch.file), STDERR_FILENO) >= 0;
}

// Puts standard error back and returns the first 64 KiB written to the scratch file since
// startCapture, which is emptied.
QByteArray endCapture()
{
    fflush(stderr);
    dup2(errorScratch.original, STDERR_FILENO);
    // Standard error wrote through the scratch file's own offset: it is the length written.
    const int scratch = fileno(errorScratch.file);
    const off_t written = lseek(scratch, 0, SEEK_CUR);
    if (written <= 0)
        return QByteArray();
    const qsizetype kept = qsizetype(std::min<off_t>(written, keptStandardError));
    QByteArray bytes(kept, Qt::Uninitialized);
    const ssize_t got = pread(scratch, bytes.data(), size_t(kept), 0);
    bytes.truncate(got > 0 ? qsizetype(got) : 0);
    // The next capture writes from the start and reads only as far as it wrote; emptying the file
    // merely keeps it small.
    lseek(scratch, 0, SEEK_SET);
    const bool emptied = ftruncate(scratch, 0) == 0;
    (void)emptied;
    return bytes;
}

} // namespace

DecoderComplaints::DecoderComplaints(Sources sources)
{
    QtMessages& store = qtMessages();
    {
        std::lock_guard<std::mutex> guard(store.mutex);
        store.messages.clear();   // what reached the handler after the last collection ended
        store.standardError.clear();
    }
    store.previous = qInstallMessageHandler(collectQtMessage);
    if (sources == QtAndStandardError)
        capturing = startCapture();
    decodersCollecting = sources == QtAndDecodersStandardError;
}

DecoderComplaints::~DecoderComplaints()
{
    finish();
}

QStringList DecoderComplaints::finish()
{
    if (finished)
        return QStringList();
    finished = true;
    decodersCollecting = false;
    QtMessages& store = qtMessages();
    qInstallMessageHandler(store.previous);
    QByteArray text;
    {
        std::lock_guard<std::mutex> guard(store.mutex);
        text = store.messages.join(QLatin1Char('\n')).toLocal8Bit();
        text += store.standardError;
        store.messages.clear();
        store.standardError.clear();
    }
    if (capturing)
        text += '\n' + endCapture();
    QStringList lines;
    for (const QByteArray& line : text.split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QString::fromLocal8Bit(line.trimmed());
    return lines;
}

bool decodersStandardErrorWanted()
{
    return decodersCollecting;
}

StandardErrorCollection::StandardErrorCollection() : capturing(startCapture()) {}

StandardErrorCollection::~StandardErrorCollection()
{
    if (!capturing)
        return;
    const QByteArray written = endCapture();
    if (!written.isEmpty())
        QMessageLogger(nullptr, 0, nullptr, standardErrorCategory).warning("%s", written.constData());
}

bool loadPictureWithComplaints(const QString& path, const PictureReading& reading, CImage& image, QString& reason,
                               DecoderComplaints::Sources sources)
{
    bool loaded = false;
    QStringList complaints;
    {
        DecoderComplaints decoders(sources);
        loaded = loadPicture(path, reading, image, reason);
        complaints = decoders.finish();
    }
    if (!loaded && !complaints.isEmpty())
        reason += QStringLiteral(" (%1)").arg(complaints.join(QStringLiteral("; ")));
    return loaded;
}

} // namespace tesk
