// Pictures read from files for the Python package, the way the tool reads them.
//
//     CImage image;
//     QString reason;
//     if (!readPicture("bark.png", image, reason))
//         throw std::invalid_argument(("bark.png: " + reason).toStdString());
//
// Binary PNM (P5, P6) goes through CImage::loadFromFile, PNG and JPEG through Qt's image reader
// (grey when the picture is grey, RGB otherwise, alpha dropped). Standard error is never
// redirected: that is process-wide and would swallow other threads' output, so a decoder's
// complaint reaches the reason through the reader's error string only. This is the one place the
// package reads files; it is kept narrow so that the tool's own reader can take its place.
#ifndef TESK_PYTHON_PICTURE_READER_H
#define TESK_PYTHON_PICTURE_READER_H

#include <QString>

class CImage;

// Loads the picture into `image`; false with a reason a user can act on in `reason`, `image`
// unchanged. Call with the package's library lock held.
bool readPicture(const QString& path, CImage& image, QString& reason);

#endif
