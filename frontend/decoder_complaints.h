// What the picture decoders complain of while a picture is read, collected instead of reaching
// standard error unprefixed: a complaint belongs to the reason its picture failed, with the
// picture's name in front.
//
//     QString reason;
//     if (!tesk::loadPictureWithComplaints("a.png", reading, image, reason,
//                                          tesk::DecoderComplaints::QtAndStandardError))
//         ...   // "damaged: ... (libpng error: Read Error)"
//
// Qt's decoders report through Qt's message handler (qWarning and its kin), which is replaced while
// a DecoderComplaints lives; libpng writes its errors ("libpng error: Read Error") straight to
// standard error, which a program may send to a scratch file meanwhile (QtAndStandardError). Both
// are process-wide: only one DecoderComplaints may live at a time, and a program with threads of
// its own (the Python package) leaves standard error alone, as it belongs to all of them. Qt code on
// another thread may still reach the handler meanwhile; its messages are collected with the rest.
#ifndef TESK_FRONTEND_DECODER_COMPLAINTS_H
#define TESK_FRONTEND_DECODER_COMPLAINTS_H

#include "pictures.h"

#include <QStringList>

class CImage;

namespace tesk {

class DecoderComplaints
{
public:
    enum Sources
    {
        QtOnly,              // Qt's message handler
        QtAndStandardError   // and what is written to standard error meanwhile
    };

    explicit DecoderComplaints(Sources sources);
    ~DecoderComplaints();
    DecoderComplaints(const DecoderComplaints&) = delete;
    DecoderComplaints& operator=(const DecoderComplaints&) = delete;

    // Ends the collection (standard error and Qt's handler are as before) and returns what was
    // collected, one complaint a line, trimmed, without empty lines: at most 100 of Qt's messages and
    // the first 64 KiB written to standard error. Empty when called again.
    QStringList finish();

private:
    bool capturing = false;   // standard error goes to the scratch file
    bool finished = false;
};

// Loads the picture as loadPicture does; when it cannot be read, what the decoders complained of
// meanwhile follows the reason in brackets, "; " between complaints.
bool loadPictureWithComplaints(const QString& path, const PictureReading& reading, CImage& image, QString& reason,
                               DecoderComplaints::Sources sources);

} // namespace tesk

#endif
