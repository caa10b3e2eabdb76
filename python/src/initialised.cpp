/*
 * Detects an instance whose C++ object was never constructed from pybind11's own record of it, and
 * raises TypeError naming its class.
 */
#include "initialised.h"

#include <string>

namespace py = pybind11;

namespace binding {

void refuseUninitialised(py::handle source, const std::type_info& type)
{
    const py::detail::type_info* info = py::detail::get_type_info(type);
    // Null, unbound types and foreign objects are left to pybind11's conversion; the cast below is
    // valid only for an instance of a bound class.
    if (!info || !source || !PyObject_TypeCheck(source.ptr(), info->type))
        return;
    auto* instance = reinterpret_cast<py::detail::instance*>(source.ptr());
    const py::detail::value_and_holder held = instance->get_value_and_holder(info, false);
    if (held && held.holder_constructed())
        return;
    const py::handle kind(reinterpret_cast<PyObject*>(Py_TYPE(source.ptr())));
    throw py::type_error(std::string(py::str(kind.attr("__module__"))) + "."
                         + std::string(py::str(kind.attr("__qualname__")))
                         + " object is not initialised: it was made by __new__ without __init__");
}

} // namespace binding
