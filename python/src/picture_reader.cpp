/*
 * Picks a reader for a picture path by what the path is and by its first two bytes. Missing paths
 * and folders are refused first; a regular file starting with P5 or P6 goes to CImage's own
 * loader, other kinds to readWithQt. Both routes fill a local CImage and move it into the caller's
 * only on success, so `image` is untouched whenever false comes back with a `reason`.
 */
#include "picture_reader.h"

#include <libTESK/CImage.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

namespace {

QString pnmReason(int code)
{
    switch (code) {
    case -1:
        return QStringLiteral("cannot be opened");
    case -2:
        return QStringLiteral("not a P5/P6 file");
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

bool readWithQt(const QString& path, CImage& image, QString& reason)
{
    QImageReader reader(path);
    const QByteArray format = reader.format();
    // Checked before decoding, so a type Qt has a plugin for, such as BMP, is still refused; an
    // unrecognised file gives an empty format and ends here too.
    if (format != "png" && format != "jpeg") {
        reason = QStringLiteral("unknown format (not a P5/P6 PNM, PNG or JPEG file)");
        return false;
    }
    QImage picture = reader.read();
    if (picture.isNull()) {
        reason = QStringLiteral("cannot be decoded as %1: %2")
                     .arg(QString::fromLatin1(format).toUpper(), reader.errorString());
        return false;
    }
    // Judged by the colours, not just the stored format: an 8-bit RGB PNG holding only shades of
    // grey becomes one channel.
    const bool grey = picture.isGrayscale();
    picture = picture.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    // Qt pads its rows; fromBuffer takes the padding as the row stride.
    CImage converted;
    // For example, an RGB row 5 pixels wide holds 15 bytes but Qt's 4-byte alignment makes it 16:
    // row stride 16, pixel stride 3, channel stride 1.
    if (!CImage::fromBuffer(picture.constBits(), picture.width(), picture.height(), grey ? PO_GRAY : PO_RGB,
                            picture.bytesPerLine(), grey ? 1 : 3, 1, &converted)) {
        reason = QStringLiteral("too large (%1x%2)").arg(picture.width()).arg(picture.height());
        return false;
    }
    image = std::move(converted);
    return true;
}

} // namespace

bool readPicture(const QString& path, CImage& image, QString& reason)
{
    const QFileInfo info(path);
    // Follows symbolic links, so a dangling link is reported as missing.
    if (!info.exists()) {
        reason = QStringLiteral("no such file");
        return false;
    }
    if (info.isDir()) {
        reason = QStringLiteral("is a folder");
        return false;
    }
    if (info.isFile()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            reason = QStringLiteral("cannot be opened: %1").arg(file.errorString());
            return false;
        }
        const QByteArray magic = file.read(2);
        file.close();
        if (magic != "P5" && magic != "P6") {
            // A text file such as P3 is named here; one shorter than two bytes fails the size test
            // and goes on to Qt.
            if (magic.size() == 2 && magic[0] == 'P' && magic[1] >= '0' && magic[1] <= '9') {
                reason = QStringLiteral("not a P5/P6 file (a PNM file of kind %1; only binary P5 and P6 are read)")
                             .arg(QString::fromLatin1(magic));
                return false;
            }
            return readWithQt(path, image, reason);
        }
    }
    // A pipe or a device can be read only once: it is read as PNM without being looked into.
    CImage loaded;
    const int code = loaded.loadFromFile(path);
    if (code != 0 || !loaded.data) {
        // A load that returns 0 yet leaves no pixels is told as a bad size, code -3.
        reason = pnmReason(code != 0 ? code : -3);
        return false;
    }
    image = std::move(loaded);
    return true;
}
