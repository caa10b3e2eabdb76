// The one place where a refusal becomes a Python exception: the library's ERROR lines, the
// reader's reasons and the package's own refusals. Running out of memory is a MemoryError, every
// other refusal a ValueError with the reason as its message. Argument checks raise TypeError and
// ValueError where the arguments are converted (arguments.h).
//
//     binding::raiseOnErrors(call.lines());         // nothing when the library wrote no ERROR line
//     if (!reason.isEmpty())
//         binding::raiseReason(reason, tooLarge);   // the reader's reason
//
// Every function is called with the GIL held.
#ifndef TESK_PYTHON_ERRORS_H
#define TESK_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

#include <QString>
#include <QStringList>

#include <cstddef>
#include <string>

namespace binding {

// A MemoryError with the message.
[[noreturn]] void raiseMemoryError(const std::string& message);

// A ValueError with the message.
[[noreturn]] void raiseRefusal(const std::string& message);

// Turns the library's ERROR lines into one exception, their reasons joined by "; " in the tool's
// words; a MemoryError when any of them is the library running out of memory. Returns when no
// line is an ERROR line.
void raiseOnErrors(const QStringList& lines);

// A failed picture's reason as its exception: a MemoryError when the bound on the picture's size
// refused it (`tooLarge`) or the reason says memory ran out. Names in it that are not UTF-8 are
// shown by their bytes as \xHH.
[[noreturn]] void raiseReason(const QString& reason, bool tooLarge = false);

// The exception of a call that read a picture and entered the library: the picture's reason when
// there is one (raiseReason), else the library's ERROR lines (raiseOnErrors). Returns when there
// is neither.
void raiseOnFailure(const QString& reason, bool tooLarge, const QStringList& lines);

// Runs `body`; a refusal it raises is raised again with "picture N: " in front of its message.
template <typename Body>
auto namingPicture(std::size_t index, Body body) -> decltype(body())
{
    const std::string prefix = "picture " + std::to_string(index) + ": ";
    try {
        return body();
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
