// The module's whole output lines, as bytes with their end of line: the lines tesk histogram and
// tesk classify write (histogram_lines.h), so that a cluster worker's part files hold the tool's
// own bytes and nothing of a line is put together in Python. Formatting reads only the values
// given, so the library's lock is not taken.
#include "arguments.h"
#include "bindings.h"
#include "folder_listing.h"
#include "histogram.h"
#include "histogram_lines.h"
#include "package.h"

#include <pybind11/pybind11.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <climits>
#include <string>

namespace py = pybind11;

namespace binding {

namespace {

py::bytes bytesOf(const QByteArray& line)
{
    return py::bytes(line.constData(), size_t(line.size()));
}

// A name as pathOf takes it, without its call of os.fsencode for a str or bytes: a line holds a
// dozen names, and that call would cost more than the rest of the line. A str is encoded as
// os.fsencode encodes it (the file system's encoding and error handler).
QString nameOf(py::handle name)
{
    if (PyBytes_Check(name.ptr()))
        return tesk::nameFromBytes(QByteArray(PyBytes_AS_STRING(name.ptr()), PyBytes_GET_SIZE(name.ptr())));
    if (!PyUnicode_Check(name.ptr()))
        return pathOf(py::reinterpret_borrow<py::object>(name));
    const py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name.ptr()));
    if (!encoded)
        throw py::error_already_set();
    return tesk::nameFromBytes(QByteArray(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr())));
}

// The line of `write`, made with the GIL released: a long histogram's line does not hold up the
// other Python threads.
template <typename Write>
py::bytes releasedLine(Write write)
{
    QByteArray line;
    {
        py::gil_scoped_release release;
        line = write();
    }
    return bytesOf(line);
}

// tesk histogram's text line, with --names the picture's name and a tab in front.
py::bytes textLine(const Histogram& histogram, const py::object& precisionObject, const py::object& name)
{
    const int precision = precisionOf(precisionObject);
    const QString path = name.is_none() ? QString() : nameOf(name);
    const bool named = !name.is_none();
    return releasedLine([&] {
        const QByteArray line = tesk::textLine(histogram.tesk.histogram, precision);
        return named ? tesk::lineName(path) + '\t' + line : line;
    });
}

py::bytes libSvmLine(const Histogram& histogram, const py::object& label, const py::object& precisionObject)
{
    const int checked = check("whole")(label, "label", py::arg("lowest") = py::int_(INT_MIN)).cast<int>();
    const int precision = precisionOf(precisionObject);
    return releasedLine([&] { return tesk::libSvmLine(histogram.tesk.histogram, checked, precision); });
}

// Every probability stands beside its class: a count that differs is the caller's fault.
py::bytes classLine(const py::object& path, const py::object& className, const py::iterable& classes,
                    const py::iterable& probabilities)
{
    QStringList names;
    for (const py::handle name : classes)
        names << nameOf(name);
    QList<double> values;
    for (const py::handle value : probabilities) {
        py::detail::make_caster<double> number;
        if (!number.load(value, true))
            throw py::type_error("a probability is a number, not "
                                 + std::string(py::str(py::type::of(value).attr("__name__"))));
        values << py::detail::cast_op<double>(number);
    }
    if (!values.isEmpty() && values.size() != names.size())
        throw py::value_error(std::to_string(values.size()) + " probabilities for " + std::to_string(names.size())
                              + " classes");
    return bytesOf(tesk::classLine(nameOf(path), nameOf(className), names, values));
}

} // namespace

void defineLines(py::module_& module)
{
    module.def("text_line", &textLine, py::arg("histogram"), py::arg("precision") = tesk::exactDigits,
               py::arg("name") = py::none(),
               "The histogram's line of tesk histogram, bytes with its end of line; with `name` (a path) the "
               "name and a tab in front, as --names writes it.");
    module.def("libsvm_line", &libSvmLine, py::arg("histogram"), py::arg("label") = 0,
               py::arg("precision") = tesk::exactDigits,
               "The histogram's line of tesk histogram --libsvm --label LABEL, bytes with its end of line.");
    module.def("class_line", &classLine, py::arg("path"), py::arg("class_name"), py::arg("classes") = py::tuple(),
               py::arg("probabilities") = py::tuple(),
               "The picture's line of tesk classify, bytes with its end of line: with probabilities (one per "
               "class, in `classes` order) the --probability line.");
    module.def("name_line", [](const py::object& path) { return bytesOf(tesk::lineName(nameOf(path)) + '\n'); },
               py::arg("path"), "The picture's line of a names file (--names-file), bytes with its end of line.");
}

} // namespace binding
