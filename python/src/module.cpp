// The compiled half of the Python package, _tesk: converts Python values to the library's and
// back, and calls the library and the front-end layer (frontend/). Nothing is computed here.
// tesk.System, tesk.Histogram and tesk.Model are its classes themselves (named so); the package's
// Python modules add the functions over them.
//
//   library_call.h     the one lock, the GIL released meanwhile, the library's lines taken
//   errors.h           the one place a refusal becomes a Python exception; tesk.Error
//   arguments.h        pictures, paths and keyword arguments checked and converted
//   picture_loading.h  a picture read as the tool reads it
//   package.h          the package's Python checks and warnings, as the classes call them
//   initialised.h      the refusal of an instance whose __init__ never ran
//   histogram.h        class Histogram (tesk.Histogram), and the histogram of a picture
//   system.h           class System (tesk.System)
//   range_fit.cpp      class RangeFit (behind tesk.fit_ranges)
//   default_descriptor.cpp  the descriptor tesk train takes when given none, and a picture's size
//   model.cpp          class Model (tesk.Model)
//   folders.cpp        folder listings and names
//   lines.cpp          the tool's output lines, as the cluster workers write them
//   option_descriptions.cpp  the tool's option descriptions, its reader of option values and the
//                      docstrings' keyword paragraphs (option_docstrings.h)
//
// Files are read by the tool's own reader and model files by the tool's own model code, so that a
// path gives here what it gives the tool.
#include "bindings.h"
#include "direct_picture_codecs.h"
#include "errors.h"
#include "histogram.h"
#include "library_call.h"
#include "picture_codecs.h"
#include "qt_picture_codecs.h"
#include "system.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

void addOptionDescriptions(py::module_& module);   // option_descriptions.cpp

PYBIND11_MODULE(_tesk, m)
{
    m.doc() = "The compiled core of the tesk package; use the tesk package itself.";
    // The library's messages come back as exceptions; none reaches standard output.
    binding::takeLibraryStream();
    // The codecs are linked into this module; the tool's way, loading them beside libTESK, would
    // look beside the copy of the library a pip install ships, where they are not.
    tesk::useQtPictureCodecs(tesk::qtPictureCodecs());
    tesk::usePictureCodecs(tesk::directPictureCodecs());

    binding::defineErrors(m);
    binding::defineHistogram(m);
    binding::defineSystem(m);
    binding::defineRangeFit(m);
    binding::defineModel(m);
    binding::defineDefaultDescriptor(m);

    m.attr("__version__") = TESK_VERSION;
    addOptionDescriptions(m);
    binding::defineFolders(m);
    binding::defineLines(m);
}
