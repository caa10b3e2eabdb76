#include "library_call.h"

#include <libTESK/CImage.h>
#include <libTESK/global.h>

#include <QTextStream>

namespace py = pybind11;

namespace binding {

namespace {

std::mutex& libraryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Where aout writes while the package is loaded. Switching aout between a string and a device
// on every call costs Qt a few hundred bytes of connection bookkeeping each time, so aout is
// pointed here once, at import, and the text is taken and cleared by each call.
QString& librarySink()
{
    static QString text;
    return text;
}

} // namespace

void takeLibraryStream()
{
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(libraryMutex());
    aout.flush();
    aout.setString(&librarySink(), QIODevice::ReadWrite);
}

LibraryCall::LibraryCall() : lock(libraryMutex())
{
    librarySink().clear();
}

LibraryCall::~LibraryCall()
{
    finish();
}

CImage& LibraryCall::picture()
{
    static CImage* const image = new CImage();
    return *image;
}

QStringList LibraryCall::lines()
{
    finish();
    QStringList result;
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            result << line.trimmed();
    return result;
}

void LibraryCall::finish()
{
    if (finished)
        return;
    finished = true;
    aout.flush();
    aout.reset();   // a call that changed the stream's format leaves no trace in the next
    text.swap(librarySink());
    librarySink().clear();
}

} // namespace binding
