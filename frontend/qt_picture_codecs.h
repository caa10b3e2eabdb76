// The PNG and JPEG codecs made with Qt Gui's image reader and writer: compiled into the Qt codecs
// module the direct codecs load (direct_picture_codecs.h), and linked directly into programs that
// hand them over themselves.
//
//     tesk::usePictureCodecs(tesk::qtPictureCodecs());
#ifndef TESK_TOOL_QT_PICTURE_CODECS_H
#define TESK_TOOL_QT_PICTURE_CODECS_H

#include "picture_codecs.h"

namespace tesk {

// The returned object is owned by the process and lives until it exits.
const PictureCodecs& qtPictureCodecs();

} // namespace tesk

#endif
