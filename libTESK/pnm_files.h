// An image's PNM files: loading binary 8-bit P5 and P6 files, saving P6 files, and the header
// words as CImage::readNotCommentedWord gives them. CImage's loadFromFile, saveToFile and
// readNotCommentedWord forward here; their results, bounds and messages are documented in
// CImage.h. Internal to the library (not installed), and hidden from its exported symbols.
//
//     CImage image;
//     int result = loadPnmFile(QStringLiteral("picture.ppm"), image);   // 0, or -1 .. -6
#ifndef LIBTESK_PNM_FILES_H
#define LIBTESK_PNM_FILES_H

#include <QByteArray>
#include <QFile>
#include <QString>

class CImage;

namespace tesk_detail __attribute__((visibility("hidden"))) {

// CImage::loadFromFile: `image` is changed only when 0 is returned.
int loadPnmFile(const QString& fileName, CImage& image);
// CImage::saveToFile.
int savePnmFile(const QString& fileName, const CImage& image);
// CImage::readNotCommentedWord.
QByteArray readPnmHeaderWord(QFile& file);

} // namespace tesk_detail

#endif
