// The package's Python half as the compiled classes use it: the argument checks of tesk._checks
// and the picture conversion of tesk._shared, so that a keyword is checked in one wording whether
// a compiled method or a Python function takes it, and the warnings a public call gives at its
// caller's line.
//
//     const py::object border = binding::check("border")(borderObject);
//     binding::warn(PyExc_UserWarning, path + ": " + reason);   // raises if warnings are errors
//
// Both modules are imported at the first call, not when the compiled module loads: they import
// the compiled module themselves. Every function is called with the GIL held.
#ifndef TESK_PYTHON_PACKAGE_H
#define TESK_PYTHON_PACKAGE_H

#include <pybind11/pybind11.h>

#include <string>

namespace binding {

// The function `name` of tesk._checks.
pybind11::object check(const char* name);

// The function or value `name` of tesk._shared.
pybind11::object shared(const char* name);

// `value` as the compiled classes take a picture (tesk._shared.compiled_picture): an array or the
// bytes of a path; TypeError for anything else.
pybind11::object compiledPicture(const pybind11::handle& value);

// Names a class of the module as the package shows it ("tesk.System"): its __module__, and the
// name CPython's and pybind11's own messages print ("cannot pickle 'tesk.System' object").
// `name` must live as long as the class: a literal.
void publicName(const pybind11::handle& cls, const char* name);

// Makes the instances of a class given py::dynamic_attr() leave the cycle collector's lists before
// they are destroyed, as CPython's own classes do. Such instances are tracked by the collector, and
// pybind11 2.10 destroys the C++ value of one whose count fell to 0 while it is still tracked: when
// the destructor releases the GIL (every entry into the library does) or a weak reference's
// callback runs, a collection on any thread finds the dying instance and destroys it a second
// time. Call once, right after the class is made, before any instance exists.
void untrackBeforeDestruction(const pybind11::handle& cls);

// Gives the warning at the line of the Python code that called the method (stack level 1, seen
// from C++); raises the warning when the filters make it an error.
void warn(PyObject* category, const std::string& text);

} // namespace binding

#endif
