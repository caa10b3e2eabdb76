// The one place where a refusal becomes a Python exception:
//   - the library's refusals, from the CStatus its call gave, never from the words of its lines:
//     SC_OUT_OF_MEMORY a MemoryError, every other code a tesk.Error (a ValueError) whose `code`
//     is the code's name (CStatus::codeName: "too_many_bins", "no_interior", ...); a picture the
//     border leaves empty is refused before the library is entered, with the library's code for
//     it, SC_NO_INTERIOR;
//   - the picture reader's reasons: a MemoryError when the bound on the picture's size refused it
//     or the reader had no memory for it (loadPicture tells it, from the reader's reason before
//     the path goes in front), a ValueError otherwise;
//   - the package's own refusals: ValueError (raiseRefusal). Argument checks raise TypeError and
//     ValueError where the arguments are converted (arguments.h).
// The message of a library refusal is the words of the lines the call wrote, as the package has
// always worded them (library_messages.h).
//
//     CStatus status;
//     ... system.computeDescriptorOutputs(image, &status) inside a LibraryCall ...
//     binding::raiseOnStatus(status, lines);   // nothing when the status is SC_OK
//
// Every function is called with the GIL held.
#ifndef TESK_PYTHON_ERRORS_H
#define TESK_PYTHON_ERRORS_H

#include <libTESK/CStatus.h>

#include <pybind11/pybind11.h>

#include <QString>
#include <QStringList>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace binding {

// A refusal of the library on its way to Python, where it becomes a tesk.Error with `code` set
// to the code's name.
class LibraryRefusal : public std::exception
{
public:
    LibraryRefusal(std::string message, StatusCode code) : message(std::move(message)), code(code) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
    StatusCode code;
};

// Adds the exception class Error (a subclass of ValueError) to the module, and its translation
// from LibraryRefusal. Called once, before anything that may raise it is defined.
void defineErrors(pybind11::module_& module);

// A MemoryError with the message.
[[noreturn]] void raiseMemoryError(const std::string& message);

// A ValueError with the message: a refusal of the package's own.
[[noreturn]] void raiseRefusal(const std::string& message);

// The library's refusal `code` as its exception, with the message: a MemoryError for
// SC_OUT_OF_MEMORY, a tesk.Error otherwise. Precondition: code is not SC_OK.
[[noreturn]] void raiseLibraryRefusal(const std::string& message, StatusCode code);

// The exception of a library call: returns when the status is SC_OK; otherwise raises as
// raiseLibraryRefusal, with the refusals of the call's lines joined by "; " as the message (the
// status's message when it wrote none).
void raiseOnStatus(const CStatus& status, const QStringList& lines);

// A failed picture's reason as its exception: a MemoryError when `tooLarge` (the bound on the
// picture's size refused it, or the reader had no memory for it: loadPicture), a ValueError
// otherwise. The words of `reason` decide nothing.
// Names in it that are not UTF-8 are shown by their bytes as \xHH.
[[noreturn]] void raiseReason(const QString& reason, bool tooLarge = false);

// The exception of a call that read a picture and entered the library: when there is a reason,
// the picture's (picture_loading.h), raised as the library's refusal `status` when the status
// says why (the library refused to copy it, or the border leaves nothing inside), as raiseReason
// otherwise; else the library's refusal (raiseOnStatus). Returns when there is neither.
void raiseOnFailure(const QString& reason, bool tooLarge, const CStatus& status, const QStringList& lines);

// Runs `body`; a refusal it raises is raised again, of the same kind and code, with "picture N: "
// in front of its message.
template <typename Body>
auto namingPicture(std::size_t index, Body body) -> decltype(body())
{
    const std::string prefix = "picture " + std::to_string(index) + ": ";
    try {
        return body();
    } catch (const LibraryRefusal& refusal) {
        throw LibraryRefusal(prefix + refusal.message, refusal.code);
    } catch (const pybind11::value_error& error) {
        raiseRefusal(prefix + error.what());
    } catch (pybind11::error_already_set& error) {
        if (!error.matches(PyExc_MemoryError))
            throw;
        raiseMemoryError(prefix + std::string(pybind11::str(error.value())));
    }
}

} // namespace binding

#endif
