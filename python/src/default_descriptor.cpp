// The descriptor the front ends take when given none (default_settings.h), for the package's
// transformer, and the size of a picture as the package reads it, which that descriptor's grid is
// chosen from. The rule lives only in the front-end layer: the package asks it, so that the
// transformer and tesk train choose the same for the same pictures.
#include "arguments.h"
#include "bindings.h"
#include "default_settings.h"
#include "errors.h"
#include "library_call.h"
#include "picture_loading.h"

#include <libTESK/CImage.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>

#include <pybind11/pybind11.h>

#include <QString>
#include <QStringList>

namespace py = pybind11;

namespace binding {

namespace {

py::dict defaultDescriptor(int width, int height)
{
    const tesk::DefaultDescriptor descriptor = tesk::defaultDescriptor(width, height);
    py::dict fields;
    fields["spec"] = descriptor.specification.toStdString();
    fields["grid"] = descriptor.grid;
    fields["border"] = descriptor.border;
    fields["power"] = descriptor.power;
    fields["quantile"] = descriptor.fitQuantile;
    return fields;
}

// (width, height) of the picture as the package reads it: an array's by its shape, a path's by
// reading it (its EXIF orientation applied unless `orientation` is false, which may swap the
// two). A file is bounded as the default descriptor's range fit will bound it, so that a picture
// too large for that fails here, before its pixels are decoded, in the same words.
py::tuple pictureSize(const py::object& object, bool bgr, bool orientation)
{
    const Picture picture = takePicture(object, bgr);
    if (!picture.isPath())
        return py::make_tuple(picture.width, picture.height);
    QString reason;
    QStringList lines;
    bool tooLarge = false;
    CStatus status;
    int width = 0;
    int height = 0;
    {
        LibraryCall call;
        const QString set = tesk::defaultDescriptor(0, 0).specification;
        const Reading reading = readingOf(orientation, 0.0, CSpecification::parseSet(set).bytesPerPixel());
        CImage& image = call.picture();
        if (loadPicture(picture, reading, image, reason, tooLarge, status)) {
            width = image.width;
            height = image.height;
        }
        lines = call.lines();
    }
    raiseOnFailure(reason, tooLarge, status, lines);
    return py::make_tuple(width, height);
}

} // namespace

void defineDefaultDescriptor(py::module_& module)
{
    module.def("default_descriptor", &defaultDescriptor, py::arg("width"), py::arg("height"),
               "The descriptor tesk train takes for pictures of width x height when given no descriptor options, "
               "as a dict: spec (a set whose ranges are to be fitted), grid, border, power and quantile (the "
               "quantile of the range fit). A size of 0 or less counts as the smallest.");
    module.def("picture_size", &pictureSize, py::arg("picture"), py::arg("bgr") = false,
               py::arg("orientation") = true,
               "(width, height) of a picture as the package reads it: an array by its shape, a path read as the "
               "tool reads it.");
}

} // namespace binding
