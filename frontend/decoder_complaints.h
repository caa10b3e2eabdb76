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
//
// Of the decoders only Qt's image reader, the fallback behind TurboJPEG and libspng, still writes
// to standard error; PNM, TurboJPEG and libspng never do. QtAndDecodersStandardError therefore
// sends standard error to the scratch file only while Qt's reader runs: the picture reader asks the
// codecs for it (PictureReading::collectStandardError), and the codecs, which may live in a module
// of their own, pass what was written on to Qt's handler (StandardErrorCollection). A folder of
// small pictures then costs no redirection a picture.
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
        QtOnly,                     // Qt's message handler
        QtAndStandardError,         // and what is written to standard error meanwhile
        QtAndDecodersStandardError  // and what the decoders that write there write meanwhile (above)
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

// Whether a DecoderComplaints of QtAndDecodersStandardError lives: the picture reader then asks the
// codecs to collect standard error around the decoders that write there.
bool decodersStandardErrorWanted();

// The category of the one Qt message a StandardErrorCollection passes on: DecoderComplaints puts its
// text after Qt's own messages and outside their count, where it would have put what it read from
// standard error itself.
constexpr char standardErrorCategory[] = "tesk.standard-error";

// Standard error sent to a scratch file while the object lives; what was written meanwhile (the
// first 64 KiB) is then passed on to Qt's message handler as one warning of standardErrorCategory.
// For code that runs a decoder writing to standard error on behalf of a DecoderComplaints it cannot
// reach (the codecs module has its own copy of this file). Precondition: a DecoderComplaints lives,
// whose handler takes the message; standard error belongs to this thread meanwhile.
class StandardErrorCollection
{
public:
    StandardErrorCollection();
    ~StandardErrorCollection();
    StandardErrorCollection(const StandardErrorCollection&) = delete;
    StandardErrorCollection& operator=(const StandardErrorCollection&) = delete;

private:
    bool capturing = false;
};

// Loads the picture as loadPicture does; when it cannot be read, what the decoders complained of
// meanwhile follows the reason in brackets, "; " between complaints.
bool loadPictureWithComplaints(const QString& path, const PictureReading& reading, CImage& image, QString& reason,
                               DecoderComplaints::Sources sources);

} // namespace tesk

#endif
