#include "pictures.h"

#include <libTESK/CImage.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace tesk {

namespace {

// The reason for a code of the PNM reader. A pipe or a device is read as PNM without being looked
// into first, so its wrong magic says that only PNM is read from it.
QString pnmReason(int code, bool sequential)
{
    switch (code) {
    case -1:
        return QStringLiteral("cannot be opened");
    case -2:
        return sequential ? QStringLiteral("not a P5/P6 file (a pipe or a device is read as binary PNM only)")
                          : QStringLiteral("not a P5/P6 file (binary PNM with a header of blank-separated words)");
    case -3:
        return QStringLiteral("bad size in the header (width and height must be positive numbers, with at "
                              "most 2147483647 bytes of pixels)");
    case -4:
        return QStringLiteral("bad maxval in the header (only 8-bit files, maxval 1 to 255, are read)");
    case -5:
        return QStringLiteral("truncated: fewer pixel bytes than the header announces");
    case -6:
        return QStringLiteral("too large: no memory for its pixels");
    default:
        return QStringLiteral("cannot be read (code %1)").arg(code);
    }
}

// Qt's decoders and the libraries under them write their complaints straight to standard error
// ("libpng error: Read Error"). While a picture is decoded, standard error goes to a scratch file;
// what was written there becomes part of the reason a failure gives.
class DecoderMessages
{
public:
    DecoderMessages()
    {
        fflush(stderr);
        scratch = tmpfile();
        saved = scratch ? dup(STDERR_FILENO) : -1;
        if (saved >= 0)
            dup2(fileno(scratch), STDERR_FILENO);
    }
    ~DecoderMessages() { restore(); }
    DecoderMessages(const DecoderMessages&) = delete;
    DecoderMessages& operator=(const DecoderMessages&) = delete;

    // Puts standard error back and returns what was written meanwhile, one line per complaint.
    QStringList restore()
    {
        QStringList lines;
        if (saved >= 0) {
            fflush(stderr);
            dup2(saved, STDERR_FILENO);
            close(saved);
            saved = -1;
            rewind(scratch);
            QByteArray text;
            char buffer[4096];
            size_t got;
            while ((got = fread(buffer, 1, sizeof buffer, scratch)) > 0 && text.size() < 65536)
                text.append(buffer, qsizetype(got));
            for (const QByteArray& line : text.split('\n'))
                if (!line.trimmed().isEmpty())
                    lines << QString::fromLocal8Bit(line.trimmed());
        }
        if (scratch) {
            fclose(scratch);
            scratch = nullptr;
        }
        return lines;
    }

private:
    FILE* scratch = nullptr;
    int saved = -1;
};

bool loadWithQt(const QString& path, CImage& image, QString& reason)
{
    DecoderMessages decoder;
    QImageReader reader(path);
    const QByteArray format = reader.format();
    if (format != "png" && format != "jpeg") {
        reason = QStringLiteral("unknown format (not a P5/P6 PNM, PNG or JPEG file)");
        return false;
    }
    QImage picture = reader.read();
    const QStringList complaints = decoder.restore();
    if (picture.isNull()) {
        reason = QStringLiteral("cannot be decoded as %1: %2")
                     .arg(QString::fromLatin1(format).toUpper(), reader.errorString());
        if (!complaints.isEmpty())
            reason += QStringLiteral(" (%1)").arg(complaints.join(QStringLiteral("; ")));
        return false;
    }
    const bool grey = picture.isGrayscale();
    picture = picture.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    const ImageType type = grey ? IT_GRAY : IT_RGB;
    const int pixelSize = grey ? 1 : 3;
    // Qt pads its rows; the image's rows follow one another directly.
    CImage converted(picture.width(), picture.height(), type);
    if (!converted.data) {
        reason = QStringLiteral("too large (%1x%2)").arg(picture.width()).arg(picture.height());
        return false;
    }
    const size_t rowBytes = size_t(picture.width()) * size_t(pixelSize);
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(converted.data + size_t(y) * rowBytes, picture.constScanLine(y), rowBytes);
    image = std::move(converted);
    return true;
}

// The PNM reader's code: 0 when `image` holds the picture, negative (and `image` untouched) otherwise.
int loadPnm(const QString& path, CImage& image)
{
    CImage loaded;
    const int code = loaded.loadFromFile(path);
    if (code != 0)
        return code;
    // The reader refuses such sizes itself; an image without pixels is never handed on.
    if (!loaded.data || loaded.width <= 0 || loaded.height <= 0)
        return -3;
    image = std::move(loaded);
    return 0;
}

bool isPictureName(const QString& name)
{
    static const QStringList suffixes = {QStringLiteral("ppm"), QStringLiteral("pgm"), QStringLiteral("pnm"),
                                         QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg")};
    return suffixes.contains(QFileInfo(name).suffix().toLower());
}

QStringList sortedEntries(const QString& folder, QDir::Filters filters)
{
    // The iterator, not QDir::entryList: on a folder of 70,000 small pictures the list took as long
    // as computing their histograms in eight processes.
    QStringList names;
    QDirIterator entries(folder, filters);
    while (entries.hasNext()) {
        entries.next();
        names << entries.fileName();
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

bool loadPicture(const QString& path, CImage& image, QString& reason)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        reason = QStringLiteral("no such file");
        return false;
    }
    if (info.isDir()) {
        reason = QStringLiteral("is a folder");
        return false;
    }
    // A pipe or a device can be read only once, so it is not looked into first: it is read as PNM.
    const bool sequential = !info.isFile();
    if (!sequential) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            reason = QStringLiteral("cannot be opened: %1").arg(file.errorString());
            return false;
        }
        const QByteArray magic = file.read(2);
        file.close();
        const bool binaryPnm = magic == "P5" || magic == "P6";
        if (!binaryPnm && magic.size() == 2 && magic[0] == 'P' && magic[1] >= '0' && magic[1] <= '9') {
            reason = QStringLiteral("not a P5/P6 file (a PNM file of kind %1; only binary P5 and P6 are read)")
                         .arg(QString::fromLatin1(magic));
            return false;
        }
        if (!binaryPnm)
            return loadWithQt(path, image, reason);
    }
    const int code = loadPnm(path, image);
    if (code != 0)
        reason = pnmReason(code, sequential);
    return code == 0;
}

QStringList picturesInFolder(const QString& folder)
{
    QStringList pictures;
    const QDir dir(folder);
    for (const QString& name : sortedEntries(folder, QDir::Files))
        if (isPictureName(name))
            pictures << dir.filePath(name);
    return pictures;
}

QStringList expandPictureArguments(const QStringList& arguments, QStringList& emptyFolders)
{
    QStringList pictures;
    for (const QString& argument : arguments) {
        if (QFileInfo(argument).isDir()) {
            const QStringList inside = picturesInFolder(argument);
            if (inside.isEmpty())
                emptyFolders << argument;
            pictures << inside;
        } else {
            pictures << argument;
        }
    }
    return pictures;
}

QList<LabelledPicture> labelledPictures(const QString& folder)
{
    QList<LabelledPicture> pictures;
    const QDir dir(folder);
    for (const QString& label : sortedEntries(folder, QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QString& path : picturesInFolder(dir.filePath(label)))
            pictures.append({label, path});
    return pictures;
}

} // namespace tesk
