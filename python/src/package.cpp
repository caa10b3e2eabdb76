#include "package.h"

namespace py = pybind11;

namespace binding {

namespace {

// The module, imported at the first call and kept for the life of the process (as sys.modules
// keeps it): no destructor runs after the interpreter has gone. Set with the GIL held, so two
// threads at most both import it, and one reference stays.
py::handle keptModule(PyObject*& kept, const char* name)
{
    if (!kept)
        kept = py::module_::import(name).release().ptr();
    return kept;
}

PyObject* checksModule = nullptr;
PyObject* sharedModule = nullptr;

} // namespace

py::object check(const char* name)
{
    return keptModule(checksModule, "tesk._checks").attr(name);
}

py::object shared(const char* name)
{
    return keptModule(sharedModule, "tesk._shared").attr(name);
}

py::object compiledPicture(const py::handle& value)
{
    return shared("compiled_picture")(value);
}

void publicName(const py::handle& cls, const char* name)
{
    cls.attr("__module__") = "tesk";
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = name;
}

namespace {

// pybind11's deallocation of an instance, which every class of the module has (they inherit it
// from pybind11's base object).
destructor pybindDealloc = nullptr;

void untrackedDealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);   // nothing if a subclass's deallocation has done it
    pybindDealloc(self);
}

} // namespace

void untrackBeforeDestruction(const py::handle& cls)
{
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!pybindDealloc)
        pybindDealloc = type->tp_dealloc;
    if (type->tp_dealloc != pybindDealloc || !(type->tp_flags & Py_TPFLAGS_HAVE_GC))
        py::pybind11_fail("untrackBeforeDestruction: a class pybind11 made with dynamic_attr");
    type->tp_dealloc = &untrackedDealloc;
}

void warn(PyObject* category, const std::string& text)
{
    if (PyErr_WarnEx(category, text.c_str(), 1) < 0)
        throw py::error_already_set();
}

} // namespace binding
