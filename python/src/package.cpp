#include "package.h"

namespace py = pybind11;

namespace binding {

py::object check(const char* name)
{
    return py::module_::import("tesk._checks").attr(name);
}

py::object shared(const char* name)
{
    return py::module_::import("tesk._shared").attr(name);
}

py::object compiledPicture(const py::handle& value)
{
    return shared("compiled_picture")(value);
}

void warn(PyObject* category, const std::string& text)
{
    if (PyErr_WarnEx(category, text.c_str(), 1) < 0)
        throw py::error_already_set();
}

} // namespace binding
