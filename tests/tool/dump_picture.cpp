// Writes the picture the tool's reader makes of a file as binary PGM (grey) or PPM (RGB) on
// standard output, so that tests can compare its pixels with other decoders'.
//
//     dump_picture [--no-orientation] PICTURE > picture.pnm
//
// A picture that cannot be read gives its reason on standard error and exit status 1.
#include "pictures.h"

#include <libTESK/CImage.h>

#include <QString>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    tesk::PictureReading reading;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--no-orientation") == 0) {
        reading.orientation = false;
        first = 2;
    }
    if (argc != first + 1) {
        std::fprintf(stderr, "usage: dump_picture [--no-orientation] PICTURE\n");
        return 2;
    }
    CImage image;
    QString reason;
    if (!tesk::loadPicture(QString::fromLocal8Bit(argv[first]), reading, image, reason)) {
        std::fprintf(stderr, "%s\n", reason.toLocal8Bit().constData());
        return 1;
    }
    const bool grey = image.type == IT_GRAY;
    std::printf("%s\n%d %d\n255\n", grey ? "P5" : "P6", image.width, image.height);
    const size_t bytes = size_t(image.width) * size_t(image.height) * (grey ? 1 : 3);
    return std::fwrite(image.data, 1, bytes, stdout) == bytes && std::fflush(stdout) == 0 ? 0 : 1;
}
