/*
 * Turns failures into Python exceptions: MemoryError for a lack of memory, tesk.Error with a code
 * for other library refusals, ValueError for the rest. The raise functions throw C++ exceptions,
 * and translateRefusal makes the Python object when a LibraryRefusal reaches pybind11.
 * defineErrors must have run by then, as it sets the class the translator uses.
 */
#include "errors.h"

#include "arguments.h"
#include "library_messages.h"

namespace py = pybind11;

namespace binding {

namespace {

const char* const errorDoc =
    "A refusal of the library: a bad specification, too many bins, a border or grid that leaves no\n"
    "pixel to count, a range fit with no finite value, ... The message is the library's; `code`\n"
    "names the refusal as the library's status does (\"bad_specification\", \"too_many_bins\",\n"
    "\"no_interior\", \"bad_argument\", \"no_finite_value\", ...), so that a program can tell them\n"
    "apart without reading the message; None on an Error made by hand. A subclass of ValueError,\n"
    "so `except ValueError` catches it. The library running out of memory raises MemoryError\n"
    "instead; a picture that cannot be read, and an argument the package refuses before the\n"
    "library is entered, raise ValueError (or TypeError) as they always have.";

// The class of tesk.Error, made once by defineErrors and held by pybind11 for the module's life.
py::exception<LibraryRefusal>* errorClass = nullptr;

// Catches LibraryRefusal alone: any other exception leaves the function again, which is how
// pybind11 passes it to the next translator.
void translateRefusal(std::exception_ptr thrown)
{
    try {
        if (thrown)
            std::rethrow_exception(thrown);
    } catch (const LibraryRefusal& refusal) {
        try {
            const py::object type = py::reinterpret_borrow<py::object>(errorClass->ptr());
            py::object error = type(refusal.message);
            // Set on the instance, where it hides the None that defineErrors puts on the class.
            error.attr("code") = CStatus::codeName(refusal.code);
            PyErr_SetObject(errorClass->ptr(), error.ptr());
        } catch (py::error_already_set& failed) {
            failed.restore();   // what went wrong making it (no memory) is raised instead
        }
    }
}

} // namespace

void defineErrors(py::module_& module)
{
    errorClass = &py::register_exception<LibraryRefusal>(module, "Error", PyExc_ValueError);
    errorClass->attr("__doc__") = errorDoc;
    errorClass->attr("code") = py::none();
    // Tried before the translator register_exception installs, which knows no code.
    py::register_exception_translator(&translateRefusal);
}

// Sets the Python error before throwing, as error_already_set picks up the pending one; the GIL
// must be held.
void raiseMemoryError(const std::string& message)
{
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

// A plain ValueError, which `except tesk.Error` does not catch.
void raiseRefusal(const std::string& message)
{
    throw py::value_error(message);
}

void raiseLibraryRefusal(const std::string& message, StatusCode code)
{
    if (code == SC_OUT_OF_MEMORY)
        raiseMemoryError(message);
    throw LibraryRefusal(message, code);
}

void raiseOnStatus(const CStatus& status, const QStringList& lines)
{
    if (status.isOk())
        return;
    raiseLibraryRefusal(tesk::refusalReason(status, tesk::libraryRefusals(lines)).toStdString(), status.code);
}

void raiseReason(const QString& reason, bool tooLarge)
{
    if (tooLarge)
        raiseMemoryError(messageText(reason));
    raiseRefusal(messageText(reason));
}

// Returns only if `reason` is empty and `status` is ok. A reason with a failed status keeps that
// status's code, and `tooLarge` is then ignored; a reason with an ok status becomes MemoryError or
// ValueError by `tooLarge`. With no reason, the message is made from the status and `lines`.
void raiseOnFailure(const QString& reason, bool tooLarge, const CStatus& status, const QStringList& lines)
{
    if (!reason.isEmpty()) {
        if (!status.isOk())
            raiseLibraryRefusal(messageText(reason), status.code);
        raiseReason(reason, tooLarge);
    }
    raiseOnStatus(status, lines);
}

} // namespace binding
