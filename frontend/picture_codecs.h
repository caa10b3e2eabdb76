// The PNG and JPEG codecs, behind an interface: they need libraries most runs, which read PNM only,
// never use, and Qt Gui among them, whose loading (Qt Gui and some forty libraries it depends on)
// costs more than half of the tool's start-up. The tool links Qt Core alone and loads the codecs
// module, which sits beside the libTESK the process runs with, the first time a picture needs it;
// that module decodes with TurboJPEG and libspng on Qt Core and loads a second one, with Qt Gui's
// codecs, only when it needs them (direct_picture_codecs.h). A program that links the codecs itself
// (the Python package) hands them over with usePictureCodecs and nothing is loaded.
//
//     QString reason;
//     const tesk::PictureCodecs* codecs = tesk::pictureCodecs(reason);
//     if (!codecs)
//         return fail("cannot be decoded as PNG: " + reason);
//     codecs->decode(device, "png", reading, image, reason);
#ifndef TESK_TOOL_PICTURE_CODECS_H
#define TESK_TOOL_PICTURE_CODECS_H

#include "pictures.h"

#include <QByteArray>
#include <QString>

class CImage;
class QIODevice;

namespace tesk {

class PictureCodecs
{
public:
    virtual ~PictureCodecs() = default;

    // Decodes the picture `device` holds as `format` ("png" or "jpeg") into `image`, as
    // loadPicture describes; on failure leaves `image` untouched and a reason in `reason`.
    // Precondition: `device` is open for reading and allows seeking.
    virtual bool decode(QIODevice& device, const char* format, const PictureReading& reading, CImage& image,
                        QString& reason) const = 0;
    // The bytes of a PNG file of the grey or RGB image; empty, with why in `reason`, when they
    // cannot be formed.
    virtual QByteArray encodePng(const CImage& image, QString& reason) const = 0;
};

// The codecs, loaded on the first call; null, with why in `reason` ("the PNG and JPEG codecs could
// not be loaded (...)"), when they cannot be. Safe to call from several threads.
// The returned object is owned by the process and lives until it exits.
const PictureCodecs* pictureCodecs(QString& reason);

// Makes `codecs` the ones pictureCodecs returns from now on, instead of loading the module.
// Precondition: `codecs` lives until the process exits.
void usePictureCodecs(const PictureCodecs& codecs);

// The codecs the module at `path` gives through its entry point `entry` (a function taking nothing
// and returning them); null, with why in `reason`, when it cannot be loaded, lacks the entry or gives
// none. The module is loaded local, so that its symbols stay its own, and never closed: the codecs
// it returns live until the process exits.
const PictureCodecs* loadCodecsModule(const QString& path, const char* entry, QString& reason);

} // namespace tesk

// The entry points of the codecs modules; the names carry the interface's version, so that a module
// of another version is refused by name instead of called.
#define TESK_PICTURE_CODECS_ENTRY "tesk_picture_codecs_v2"
#define TESK_QT_PICTURE_CODECS_ENTRY "tesk_qt_picture_codecs_v2"

#endif
