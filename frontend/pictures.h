// Reading pictures and finding them in folders: the one reader every program that takes pictures
// from users goes through, so that all of them see the same pixels.
//
//     tesk::PictureReading reading;                 // orientation applied, every size admitted
//     CImage image;
//     QString reason;
//     if (!tesk::loadPicture("a.png", reading, image, reason))
//         tesk::printError("a.png: " + reason);
//
//     const tesk::FolderListing listing = tesk::listFolder("photos");
//     for (const QString& path : listing.pictures) ...          // sorted by the bytes of the name
//     for (const tesk::SkippedFile& file : listing.skipped) ...  // and why each was left out
//
// Kinds, told by their first bytes, not by their names:
//   - PNM of every kind (P1 to P6, PAM), through the PNM reader: every maxval rescaled to 0 .. 255
//     by (min(s, m) * 255 + floor(m / 2)) / m, the 16-bit kinds included (see pnm_reader.h);
//   - PNG and JPEG, through the codecs (picture_codecs.h, direct_picture_codecs.h: TurboJPEG and
//     libspng, with Qt's image reader behind them), loaded with the first such picture; 16-bit
//     samples v become round(v / 257), as 16-bit PNM samples do. The EXIF orientation of a JPEG
//     file is applied unless the reading says otherwise.
// A grey picture gives a grey image, any other an RGB image. Alpha is dropped, not blended:
// transparent pixels count with the colour they hide.
//
// The declared size is checked before any pixel is decoded: beyond maxRasterBytes of pixels a
// picture is refused, and the reading's SizeCheck may refuse smaller ones (a compressed file of a
// megabyte can declare a picture of gigabytes; memory_bound.h holds the tool's rule). Before that,
// every length a PNG or JPEG file declares is checked against what the file holds
// (picture_headers.h), so no decoder allocates for data that is not there. A pipe or a device
// (standard input, given as "-") is read once: a PNM picture as it arrives, PNG and JPEG into
// memory first.
//
// Paths are names as folder_listing.h holds them: a name that is not UTF-8 is read, listed and
// opened by its bytes.
//
// The reason of a failure says what is wrong: "truncated: ...", "damaged: ...", "unsupported: ...",
// or why the file could not be read. A JPEG the decoder would recover from with a warning (a
// stream cut short, corrupt data) fails too, where libjpeg would give grey rows. What the decoders
// say goes where they send it, Qt's message handler (TurboJPEG's and libspng's words are passed
// to it as warnings) or (libpng's errors, behind Qt's reader) standard error: both are
// process-wide, so nothing here collects it; a program that wants it in its messages captures it
// around the call (decoder_complaints.h).
#ifndef TESK_TOOL_PICTURES_H
#define TESK_TOOL_PICTURES_H

#include "pnm_reader.h"

#include <QList>
#include <QString>
#include <QStringList>

class CImage;

namespace tesk {

struct PictureReading
{
    // Turn the picture as its EXIF orientation says, as viewers do; false keeps the stored pixels.
    bool orientation = true;
    // Asked before decoding; empty admits every size within maxRasterBytes.
    SizeCheck check;
    // Whether a decoder that writes to standard error (Qt's image reader: its libpng writes its
    // errors there) has it collected while it runs and passed on to Qt's message handler, for a
    // DecoderComplaints (decoder_complaints.h). Set by loadPicture itself while a DecoderComplaints
    // of QtAndDecodersStandardError lives; a caller leaves it false.
    bool collectStandardError = false;
};

// Loads the picture at `path` ("-" for standard input) into `image`; on failure leaves `image`
// untouched and a reason a user can act on in `reason`.
bool loadPicture(const QString& path, const PictureReading& reading, CImage& image, QString& reason);

// The file name endings of the pictures a folder stands for, lower case: pbm, pgm, ppm, pnm, pam,
// png, jpg, jpeg (matched in any case).
QStringList pictureSuffixes();

// A folder entry that is not taken as a picture.
struct SkippedFile
{
    enum Why
    {
        NotPicture,     // a name without a picture ending
        UnreadFormat,   // a picture of a kind not read (TIFF, GIF, ...), named in `format`
        Folder,         // folders inside are not searched
        DanglingLink,   // a symbolic link to nothing
        Special,        // a pipe, a socket or a device
        OutsideClasses, // a file beside the class subfolders of a labelled set
        Unreadable      // a class subfolder that cannot be listed, the errno in `error`
    };
    QString path;
    Why why = NotPicture;
    QString format;
    int error = 0;

    // Why, for a user: "TIFF pictures are not read (only PNM, PNG and JPEG are read)".
    QString reason() const;
    // `count` entries skipped for the same reason as this one, for a user: "2 TIFF pictures".
    QString counted(int count) const;
};

// One line per folder of the entries skipped, folders in the order met, each kind counted in the
// order met: "photos: 3 entries skipped (2 TIFF pictures, 1 folder)".
QStringList skippedSummary(const QList<SkippedFile>& skipped);

struct FolderListing
{
    QStringList pictures;
    QList<SkippedFile> skipped;
    // 0, or the errno of why the folder could not be listed (listingError words it).
    int error = 0;
};

// The pictures directly inside a folder, sorted by the bytes of their names (code point order for
// UTF-8 names, so the order does not depend on the locale), recognised by their endings
// (pictureSuffixes), and every other entry with the reason it is skipped. Hidden entries (names
// beginning with a dot) are neither.
FolderListing listFolder(const QString& folder);

// The arguments with every folder replaced by the pictures in it, and the entries of those folders
// that were skipped. A folder holding no picture is reported in `emptyFolders`, one that cannot be
// listed in `unreadFolders` as a line for a user ("photos: cannot be read: permission denied").
// Other arguments are kept as they are, also when they do not exist, so that they fail with their
// own reason when they are read.
QStringList expandPictureArguments(const QStringList& arguments, QStringList& emptyFolders,
                                   QList<SkippedFile>& skipped, QStringList& unreadFolders);

// One labelled picture: the name of the subfolder it lies in, and its path.
struct LabelledPicture
{
    QString label;
    QString path;
};

// The pictures of every subfolder of `folder`, subfolders in name order and pictures in name order
// within each, the subfolder's name being the label. Empty when the folder cannot be read, with
// the errno in `error` when it is given (0 when it was read). What the subfolders hold besides
// pictures, the subfolders that cannot be read, and the entries of `folder` that are not folders,
// are appended to `skipped` when it is given.
QList<LabelledPicture> labelledPictures(const QString& folder, QList<SkippedFile>* skipped = nullptr,
                                        int* error = nullptr);

// From now on the folders listFolder lists (at most 256 of them) stay open until the process ends,
// and a picture found in one is opened relative to it (openat) and read without a stat, its kind
// known from the listing: a folder of small pictures then costs an open, a read and a close a
// picture; the very paths listFolder gave (or copies of them) are found there without a look-up.
// For a program that reads what it lists while it runs (the tool); not for one that may
// keep a listing while the folders change (the Python package): a folder renamed after it was
// listed is still read where it went. Safe to call from several threads.
void keepListedFoldersOpen();

// Whether `path` is one a kept folder listed as a regular file (keepListedFoldersOpen).
bool isListedFile(const QString& path);

// The size of the regular file at `path` (links followed); -1 when it is not one or cannot be
// looked at. A picture listed in a kept folder is looked at there, where loadPicture opens it.
qint64 regularFileSize(const QString& path);

// Whether `path` is a folder, or a link to one.
bool isFolder(const QString& path);

} // namespace tesk

#endif
