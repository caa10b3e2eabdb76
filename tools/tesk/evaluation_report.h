// The page `tesk classify --evaluate DIR --report FILE.html` writes: one HTML file that needs
// nothing beside it (inline CSS, every picture a data: URI, a content security policy that lets the
// browser load nothing from anywhere), showing the confusion table coloured by each row's shares,
// the per-class figures, and a thumbnail of every misclassified picture with its path, its true and
// its predicted class.
//
//     QList<tesk::Misclassified> wrong;     // filled while classifying
//     wrong[i].thumbnail = tesk::makeThumbnail(path, reading);     // in a worker, say
//     const QByteArray page = tesk::evaluationPage(model, folder, confusion, wrong);
//
// Every name on the page (paths, class names, the model's and the folder's) is written as on the
// tool's lines (escapedForLine: a byte that is not UTF-8 and a control character as \xHH), then
// escaped for HTML, so a name holding <, & or quotes is shown as it is and never read as markup.
//
// Thumbnails are PNG, made by the codecs (picture_codecs.h), which load Qt Gui's PNG writer for
// them. A picture is scaled down by averaging (each thumbnail pixel the rounded mean of the
// pixels of its box) to at most thumbnailSide pixels on its longer side, never up; the page shows
// every thumbnail with its longer side thumbnailSide pixels wide, a small picture's pixels drawn as
// squares. Every misclassified picture is shown: the page grows by about one thumbnail's PNG (a few
// hundred bytes for 28 x 28 pictures, up to some 25 KB for large photographs) for each.
#ifndef TESK_TOOL_EVALUATION_REPORT_H
#define TESK_TOOL_EVALUATION_REPORT_H

#include "pictures.h"

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QString>

class CImage;

namespace tesk {

struct Confusion;

constexpr int thumbnailSide = 96;

// A picture's thumbnail as it travels from a worker: the PNG bytes and their size, or why there is
// none.
struct Thumbnail
{
    QByteArray png;   // empty when none could be made
    int width = 0;
    int height = 0;
    QString error;    // why there is none, for the user

    static Thumbnail lost(const QString& why)
    {
        Thumbnail thumbnail;
        thumbnail.error = why;
        return thumbnail;
    }
};

QDataStream& operator<<(QDataStream& stream, const Thumbnail& thumbnail);
QDataStream& operator>>(QDataStream& stream, Thumbnail& thumbnail);

// The image scaled down by averaging so that its longer side is at most `side` pixels, the other
// side in proportion (rounded, at least 1); an image already within `side` is returned as it is.
// Grey stays grey and RGB stays RGB. An image without pixels gives an image without pixels, as
// does a failed allocation. Precondition: side >= 1.
CImage scaledDown(const CImage& image, int side);

// The picture read as `reading` says, scaled down to thumbnailSide and encoded as PNG; the reason
// in `error` when it cannot be read or encoded.
Thumbnail makeThumbnail(const QString& path, const PictureReading& reading);

// A picture the model gave another class than its folder's: `truth` and `predicted` index the
// confusion table's classes.
struct Misclassified
{
    QString path;
    int truth = 0;
    int predicted = 0;
    Thumbnail thumbnail;
};

// The bytes of the whole page (UTF-8). `model` and `folder` name what was evaluated, in the title.
// Preconditions: the indices of `misclassified` lie within confusion.classes.
QByteArray evaluationPage(const QString& model, const QString& folder, const Confusion& confusion,
                          const QList<Misclassified>& misclassified);

// The text escaped for HTML, in content and in quoted attributes alike: &, <, >, " and ' as
// character references.
QString escapedForHtml(const QString& text);

} // namespace tesk

#endif
