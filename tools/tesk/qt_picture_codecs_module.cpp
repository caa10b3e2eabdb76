#include "qt_picture_codecs.h"

// Looked up by name with dlsym, so neither mangled nor hidden.
extern "C" __attribute__((visibility("default"))) const tesk::PictureCodecs* tesk_qt_picture_codecs_v2()
{
    return &tesk::qtPictureCodecs();
}
