// What each source of the module adds to it, called once from the module's definition
// (module.cpp), with the GIL held. Classes named in other classes' signatures are defined first,
// so the signatures name them as Python does.
#ifndef TESK_PYTHON_BINDINGS_H
#define TESK_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

namespace binding {

// histogram.h and system.h declare defineHistogram and defineSystem with their classes.
void defineDefaultDescriptor(pybind11::module_& module);   // default_descriptor.cpp: the default, a picture's size
void defineRangeFit(pybind11::module_& module);   // range_fit.cpp
void defineModel(pybind11::module_& module);      // model.cpp
void defineFolders(pybind11::module_& module);    // folders.cpp: listings, names, _available_memory
void defineLines(pybind11::module_& module);      // lines.cpp: the tool's output lines

} // namespace binding

#endif
