#include "CFileWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <new>

namespace {

int writeWhole(const QString& fileName, const QByteArray& bytes)
{
    const QFileInfo target(fileName);
    if (!target.exists() || target.isFile()) {
        // The bytes go to a temporary file beside the target, which is renamed over it only by a
        // successful commit; an uncommitted QSaveFile removes its temporary file when destroyed.
        QSaveFile file(fileName);
        if (!file.open(QIODevice::WriteOnly))
            return -1;
        if (file.write(bytes) != bytes.size()) {
            file.cancelWriting();
            return -2;
        }
        return file.commit() ? 0 : -2;
    }

    // A device or a FIFO: renaming a regular file over it would destroy it, so write through it.
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    // QFile buffers: a device that refuses the bytes (a full disk, /dev/full) shows it at flush.
    bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    written = written && file.error() == QFileDevice::NoError;
    return written ? 0 : -2;
}

} // namespace

int CFileWriter::writeFile(const QString& fileName, const QByteArray& bytes)
{
    // QSaveFile would open a temporary file for an empty name and fail only at the commit.
    if (fileName.isEmpty())
        return -1;
    // Qt reports exhausted memory by throwing; the file operations report failures by their
    // result alone. An unfinished QSaveFile removes its temporary file as the stack unwinds.
    try {
        return writeWhole(fileName, bytes);
    } catch (const std::bad_alloc&) {
        return -2;
    }
}
