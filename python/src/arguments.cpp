/*
 * Turns Python objects into plain C++ values, or throws the Python exception that refuses them.
 * takePicture yields either a path, converted by pathOf, or a description of an array's buffer by
 * pointer and strides, with no pixel copied. The keyword conversions mostly hand the object to a
 * named check of the package, then map None to a number and cast the rest; precisionOf does its
 * own checking. No state is kept between calls.
 */
#include "arguments.h"

#include "folder_listing.h"
#include "histogram_lines.h"
#include "package.h"

#include <pybind11/numpy.h>

#include <QByteArray>

#include <climits>

namespace py = pybind11;

namespace binding {

namespace {

// Written as Python prints a tuple: (480, 640, 3) for three dimensions, (5,) with its trailing
// comma for one.
std::string shapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i)
        text += (i ? ", " : "") + std::to_string(array.shape(i));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

} // namespace

// An object os.fsencode refuses leaves here as the Python exception it raised.
QString pathOf(const py::object& path)
{
    const py::bytes bytes = py::module_::import("os").attr("fsencode")(path);
    return tesk::nameFromBytes(QByteArray::fromStdString(std::string(bytes)));
}

// The length is passed explicitly, so the bytes are not cut at a zero byte.
py::bytes bytesFor(const QString& name)
{
    const QByteArray bytes = tesk::bytesOfName(name);
    return py::bytes(bytes.constData(), size_t(bytes.size()));
}

std::string messageText(const QString& text)
{
    return tesk::shownName(text).toStdString();
}

// Checks kind of object, dtype, dimensions, emptiness and size in that order; the later ones rely
// on the earlier, as shape(1) exists only once the dimensions are known to be two or three.
Picture takePicture(const py::object& object, bool bgr)
{
    Picture picture;
    if (py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object)) {
        picture.path = pathOf(object);
        // isPath() looks only at the `bytes` pointer, so an empty path would still count as a path
        // further on.
        if (picture.path.isEmpty())
            throw py::value_error("a picture path must not be empty");
        return picture;
    }
    if (!py::isinstance<py::array>(object))
        throw py::type_error("a picture is a uint8 NumPy array (H x W, H x W x 3 or H x W x 4), a PIL image "
                             "or a path, not " + std::string(py::str(py::type::of(object).attr("__name__"))));
    py::array array = py::reinterpret_borrow<py::array>(object);
    if (array.dtype().kind() != 'u' || array.dtype().itemsize() != 1)
        throw py::type_error("a picture array must have dtype uint8, not " + std::string(py::str(array.dtype())));
    const py::ssize_t ndim = array.ndim();
    // A grey picture has no third axis; an H x W x 1 array is refused below.
    const py::ssize_t channels = ndim == 3 ? array.shape(2) : 1;
    if ((ndim != 2 && ndim != 3) || (ndim == 3 && channels != 3 && channels != 4))
        throw py::value_error("a picture array must be H x W (grey), H x W x 3 (RGB) or H x W x 4 (alpha "
                              "dropped), not of shape " + shapeText(array));
    if (array.shape(0) == 0 || array.shape(1) == 0)
        throw py::value_error("a picture array must not be empty, not of shape " + shapeText(array));
    // Alpha is dropped, so four channels count as three bytes a pixel. A 30000 x 30000 grey array
    // is 900000000 bytes and passes; in RGB it is 2700000000 and is refused.
    const py::ssize_t bytes = array.shape(0) * array.shape(1) * (channels == 1 ? 1 : 3);
    if (array.shape(0) > INT_MAX || array.shape(1) > INT_MAX || bytes > INT_MAX)
        throw py::value_error("a picture array of shape " + shapeText(array) + " is too large (at most "
                              "2147483647 bytes of pixels)");
    // Holds a reference to the array, as `bytes` points into its buffer. The Picture must
    // therefore also be destroyed with the GIL held.
    picture.keep = array;
    picture.bytes = static_cast<const unsigned char*>(array.data());
    picture.height = int(array.shape(0));
    picture.width = int(array.shape(1));
    // NumPy strides are in bytes and may be negative or leave gaps, as in a flipped or cropped
    // view; rows must be reached through them, not through the width.
    picture.rowStride = array.strides(0);
    picture.pixelStride = array.strides(1);
    picture.channelStride = ndim == 3 ? array.strides(2) : 0;
    if (channels == 1)
        picture.order = PO_GRAY;
    else if (channels == 3)
        picture.order = bgr ? PO_BGR : PO_RGB;
    else
        picture.order = bgr ? PO_BGRA : PO_RGBA;
    return picture;
}

int borderOf(const py::object& borderObject, int fallback)
{
    const py::object border = check("border")(borderObject);
    return border.is_none() ? fallback : border.cast<int>();
}

double maxMegapixelsOf(const py::object& value)
{
    const py::object megapixels = check("megapixels")(value);
    return megapixels.is_none() ? 0.0 : megapixels.cast<double>();
}

double positivePower(const py::object& powerObject)
{
    return check("power")(powerObject).cast<double>();
}

int gridOf(const py::object& gridObject)
{
    const py::object grid = check("grid")(gridObject);
    return grid.is_none() ? 0 : grid.cast<int>();
}

// None becomes -1 because 0 is itself a valid fraction.
double fractionOf(const py::object& filterObject)
{
    const py::object fraction = check("fraction")(filterObject);
    return fraction.is_none() ? -1.0 : fraction.cast<double>();
}

int precisionOf(const py::object& precisionObject)
{
    // Python's bool is a subclass of int, so True would otherwise pass as 1.
    if (!py::isinstance<py::int_>(precisionObject) || py::isinstance<py::bool_>(precisionObject))
        throw py::type_error("precision is a whole number, not " + std::string(py::repr(precisionObject)));
    // An integer beyond long long sets `overflow` instead of raising, so 10**30 gets the same
    // ValueError as 18.
    int overflow = 0;
    const long long precision = PyLong_AsLongLongAndOverflow(precisionObject.ptr(), &overflow);
    if (overflow != 0 || !tesk::isLinePrecision(precision))
        throw py::value_error("precision is a whole number from 1 to " + std::to_string(tesk::exactDigits)
                              + ", not " + std::string(py::str(precisionObject)));
    return int(precision);
}

} // namespace binding
