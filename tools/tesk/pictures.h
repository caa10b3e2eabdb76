// Reading pictures and finding them in folders.
//
//     CImage image;
//     QString reason;
//     if (!tesk::loadPicture("a.png", image, reason))
//         tesk::printError("a.png: " + reason);
//
// Binary PNM files (P5, P6) are read by the library itself; PNG and JPEG by Qt's image reader,
// converted to a grey image when the picture is grey and to an RGB image otherwise (an alpha
// channel is dropped, not blended). A pipe or a device is read once, as binary PNM.
#ifndef TESK_TOOL_PICTURES_H
#define TESK_TOOL_PICTURES_H

#include <QList>
#include <QString>
#include <QStringList>

class CImage;

namespace tesk {

// Loads the picture into `image`; on failure leaves a reason a user can act on in `reason`.
bool loadPicture(const QString& path, CImage& image, QString& reason);

// The picture files directly inside a folder, sorted by file name (code unit order, so the order
// does not depend on the locale). Pictures are recognised by their suffix: ppm, pgm, pnm, png, jpg,
// jpeg, in any case.
QStringList picturesInFolder(const QString& folder);

// The arguments with every folder replaced by the pictures in it. A folder holding no picture is
// reported in `emptyFolders`. Other arguments are kept as they are, also when they do not exist, so
// that they fail with their own reason when they are read.
QStringList expandPictureArguments(const QStringList& arguments, QStringList& emptyFolders);

// One labelled picture: the name of the subfolder it lies in, and its path.
struct LabelledPicture
{
    QString label;
    QString path;
};

// The pictures of every subfolder of `folder`, subfolders in name order and pictures in name order
// within each, the subfolder's name being the label. Empty when the folder cannot be read.
QList<LabelledPicture> labelledPictures(const QString& folder);

} // namespace tesk

#endif
