#include "arguments.h"

#include "folder_listing.h"
#include "histogram_lines.h"

#include <pybind11/numpy.h>

#include <QByteArray>

#include <climits>
#include <cmath>

namespace py = pybind11;

namespace binding {

namespace {

std::string shapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i)
        text += (i ? ", " : "") + std::to_string(array.shape(i));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

} // namespace

QString pathOf(const py::object& path)
{
    const py::bytes bytes = py::module_::import("os").attr("fsencode")(path);
    return tesk::nameFromBytes(QByteArray::fromStdString(std::string(bytes)));
}

py::bytes bytesFor(const QString& name)
{
    const QByteArray bytes = tesk::bytesOfName(name);
    return py::bytes(bytes.constData(), size_t(bytes.size()));
}

std::string messageText(const QString& text)
{
    return tesk::shownName(text).toStdString();
}

Picture takePicture(const py::object& object, bool bgr)
{
    Picture picture;
    if (py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object)) {
        picture.path = pathOf(object);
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
    const py::ssize_t channels = ndim == 3 ? array.shape(2) : 1;
    if ((ndim != 2 && ndim != 3) || (ndim == 3 && channels != 3 && channels != 4))
        throw py::value_error("a picture array must be H x W (grey), H x W x 3 (RGB) or H x W x 4 (alpha "
                              "dropped), not of shape " + shapeText(array));
    if (array.shape(0) == 0 || array.shape(1) == 0)
        throw py::value_error("a picture array must not be empty, not of shape " + shapeText(array));
    const py::ssize_t bytes = array.shape(0) * array.shape(1) * (channels == 1 ? 1 : 3);
    if (array.shape(0) > INT_MAX || array.shape(1) > INT_MAX || bytes > INT_MAX)
        throw py::value_error("a picture array of shape " + shapeText(array) + " is too large (at most "
                              "2147483647 bytes of pixels)");
    picture.keep = array;
    picture.bytes = static_cast<const unsigned char*>(array.data());
    picture.height = int(array.shape(0));
    picture.width = int(array.shape(1));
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

int wholeArgument(const py::object& object, const char* name, long long lowest)
{
    if (!py::isinstance<py::int_>(object) || py::isinstance<py::bool_>(object))
        throw py::type_error(std::string(name) + " is a whole number, not " + std::string(py::repr(object)));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    if (lowest == 0 && (overflow < 0 || (overflow == 0 && value < 0)))
        throw py::value_error(std::string(name) + " must not be negative, not " + std::string(py::str(object)));
    if (overflow != 0 || value < lowest || value > INT_MAX)
        throw py::value_error(std::string(name) + " is a whole number from " + std::to_string(lowest) + " to "
                              + std::to_string(INT_MAX) + ", not " + std::string(py::str(object)));
    return int(value);
}

double numberArgument(const py::object& object, const char* name)
{
    if (py::isinstance<py::bool_>(object) || !PyNumber_Check(object.ptr()) || PyComplex_Check(object.ptr()))
        throw py::type_error(std::string(name) + " is a number, not " + std::string(py::repr(object)));
    const double value = PyFloat_AsDouble(object.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        // An int beyond a double is out of range, as the package says of any other.
        PyErr_Clear();
        throw py::value_error(std::string(name) + " is out of range, not " + std::string(py::repr(object)));
    }
    return value;
}

int borderOf(const py::object& borderObject, int fallback)
{
    if (borderObject.is_none())
        return fallback;
    return wholeArgument(borderObject, "the border", 0);
}

void checkBorder(int border)
{
    if (border < 0)
        throw py::value_error("the border must not be negative, not " + std::to_string(border));
}

double maxMegapixelsOf(const py::object& value)
{
    if (value.is_none())
        return 0.0;
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)))
        throw py::type_error("max_megapixels is a number of millions of pixels or None, not "
                             + std::string(py::repr(value)));
    const double megapixels = value.cast<double>();
    if (!std::isfinite(megapixels) || !(megapixels > 0.0))
        throw py::value_error("max_megapixels needs a number above 0, not " + std::string(py::repr(value)));
    return megapixels;
}

double positivePower(const py::object& powerObject)
{
    const double power = numberArgument(powerObject, "power");
    if (!std::isfinite(power) || !(power > 0.0))
        throw py::value_error("power needs a finite number above 0, not " + std::string(py::str(powerObject)));
    return power;
}

int gridOf(const py::object& gridObject)
{
    if (gridObject.is_none())
        return 0;
    return wholeArgument(gridObject, "the grid", 1);
}

int precisionOf(const py::object& precisionObject)
{
    if (!py::isinstance<py::int_>(precisionObject) || py::isinstance<py::bool_>(precisionObject))
        throw py::type_error("precision is a whole number, not " + std::string(py::repr(precisionObject)));
    int overflow = 0;
    const long long precision = PyLong_AsLongLongAndOverflow(precisionObject.ptr(), &overflow);
    if (overflow != 0 || !tesk::isLinePrecision(precision))
        throw py::value_error("precision is a whole number from 1 to " + std::to_string(tesk::exactDigits)
                              + ", not " + std::string(py::str(precisionObject)));
    return int(precision);
}

} // namespace binding
