#include "errors.h"

#include "arguments.h"
#include "library_messages.h"

namespace py = pybind11;

namespace binding {

void raiseMemoryError(const std::string& message)
{
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

void raiseRefusal(const std::string& message)
{
    throw py::value_error(message);
}

void raiseOnErrors(const QStringList& lines)
{
    const tesk::LibraryErrors errors = tesk::libraryErrors(lines);
    if (errors.reasons.isEmpty())
        return;
    const std::string message = errors.reasons.join(QStringLiteral("; ")).toStdString();
    if (errors.outOfMemory)
        raiseMemoryError(message);
    raiseRefusal(message);
}

void raiseReason(const QString& reason, bool tooLarge)
{
    if (tooLarge || tesk::isMemoryReason(reason))
        raiseMemoryError(messageText(reason));
    raiseRefusal(messageText(reason));
}

void raiseOnFailure(const QString& reason, bool tooLarge, const QStringList& lines)
{
    if (!reason.isEmpty())
        raiseReason(reason, tooLarge);
    raiseOnErrors(lines);
}

} // namespace binding
