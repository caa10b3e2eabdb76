// Python values as the library and the front-end layer take them, checked before the library is
// entered: pictures (a path or a uint8 array read in place), paths and names by their bytes, and
// the numbers of the keyword arguments. A value that does not fit raises TypeError or ValueError
// naming the argument; pybind11's own conversion errors, which do not, never reach a caller.
//
//     const binding::Picture picture = binding::takePicture(object, bgr);
//     const int border = binding::borderOf(borderObject, system.border);
//
// Every function is called with the GIL held.
#ifndef TESK_PYTHON_ARGUMENTS_H
#define TESK_PYTHON_ARGUMENTS_H

#include <libTESK/CImage.h>

#include <pybind11/pybind11.h>

#include <QString>

#include <string>

namespace binding {

// A picture as given from Python: a path, or a uint8 array whose buffer is read in place.
struct Picture
{
    QString path;
    pybind11::object keep;   // the array, alive while its bytes are read
    const unsigned char* bytes = nullptr;
    int width = 0;
    int height = 0;
    PixelOrder order = PO_GRAY;
    qptrdiff rowStride = 0;
    qptrdiff pixelStride = 0;
    qptrdiff channelStride = 0;

    bool isPath() const { return !bytes; }
};

// Checks everything about a picture before the library is entered: a str or bytes path (not
// empty), or a uint8 array H x W, H x W x 3 or H x W x 4 (alpha dropped), `bgr` telling the order
// of its channels, of at most 2147483647 bytes of pixels.
Picture takePicture(const pybind11::object& object, bool bgr);

// A path from Python (str, bytes or os.PathLike) as the front ends hold names: by the bytes
// os.fsencode gives, so that a name that is not UTF-8 (a str with surrogate escapes) stays the
// same name.
QString pathOf(const pybind11::object& path);

// A name for Python: the bytes os.fsdecode makes the same str of.
pybind11::bytes bytesFor(const QString& name);

// Text for a message: names that are not UTF-8 with their bytes as \xHH, as the tool writes them.
std::string messageText(const QString& text);

// The keywords' conversions to what the library takes. Each checks through the package's own
// checks (tesk._checks, package.h), so that a value is refused in the same words whichever way it
// came; None stands for the default given.

// The border a caller gave, or `fallback` for None; not negative.
int borderOf(const pybind11::object& borderObject, int fallback);

// max_megapixels: None for the bound by memory (0), or a number above 0.
double maxMegapixelsOf(const pybind11::object& value);

// power: a finite number above 0.
double positivePower(const pybind11::object& powerObject);

// grid: None for the whole interior (0), or cells across from 1 up.
int gridOf(const pybind11::object& gridObject);

// filter: None for no filtering (-1), or a fraction from 0 to 1.
double fractionOf(const pybind11::object& filterObject);

// precision: significant digits of a written line, 1 to 17 (histogram_lines.h).
int precisionOf(const pybind11::object& precisionObject);

} // namespace binding

#endif
