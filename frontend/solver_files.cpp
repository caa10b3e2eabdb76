/*
 * Passes model text to and from libraries that accept only a file name, using a temporary folder
 * that lasts for one call. Saving lets the callback write the file and reads it into memory;
 * loading writes the file and then runs the callback on it.
 */
#include "solver_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace tesk {

namespace {

// A file name in a folder only this process can read, removed with the folder.
struct PrivateFile
{
    QTemporaryDir folder;   // created 0700
    QString path() const { return QDir(folder.path()).filePath(QStringLiteral("model")); }
};

} // namespace

QList<int> everything(size_t count)
{
    QList<int> all;
    for (size_t i = 0; i < count; ++i)
        all << int(i);
    return all;
}

QByteArray savedThroughFile(const QString& library, const std::function<int(const char* path)>& save,
                            QString& error)
{
    PrivateFile file;
    QByteArray text;
    // The branches run in order, so save is called only with a usable folder. An unopened and an
    // empty file both count as failure.
    if (!file.folder.isValid())
        error = QStringLiteral("no private temporary folder for %1's model: %2").arg(library, file.folder.errorString());
    else if (save(QFile::encodeName(file.path()).constData()) != 0)
        error = QStringLiteral("%1 could not save its model in the temporary folder %2").arg(library, file.folder.path());
    else {
        QFile saved(file.path());
        if (saved.open(QIODevice::ReadOnly))
            text = saved.readAll();
        if (text.isEmpty())
            error = QStringLiteral("%1's saved model could not be read back").arg(library);
    }
    return text;
}

bool loadedThroughFile(const QByteArray& text, const QString& library,
                       const std::function<void(const char* path)>& load, QString& error)
{
    PrivateFile file;
    QFile out(file.path());
    // The flush brings write errors, such as a full disk, to light before load could meet a
    // shortened model.
    if (!file.folder.isValid() || !out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.flush()) {
        error = QStringLiteral("its %1 section could not be handed to %1 through a temporary file").arg(library);
        return false;
    }
    out.close();
    // The path's bytes and the file are temporary, so load must finish with both before it
    // returns.
    load(QFile::encodeName(file.path()).constData());
    return true;
}

} // namespace tesk
