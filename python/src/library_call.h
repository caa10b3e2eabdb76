// Entering the library from Python: the one lock, the GIL released meanwhile, and what the library
// wrote to aout taken for the call.
//
//     QStringList lines;
//     CStatus status;
//     {
//         binding::LibraryCall call;
//         histogram.reset(system.computeHistogram(call.picture(), border, &status));
//         lines = call.lines();
//     }
//     binding::raiseOnStatus(status, lines);   // with the GIL again (errors.h)
//
// The library is used from one thread at a time and writes its diagnostics to the process-wide
// aout. Every entry into it (destructors of its objects included) goes through LibraryCall:
// release the GIL, take the one lock, call, take what the library wrote to aout, release the
// lock, take the GIL back. Always that order, so no thread waits for the lock while holding the
// GIL, and other Python threads run while the library computes. LibSVM, which keeps process-wide
// state of its own (its random numbers, the locale it sets while loading), is entered the same way.
#ifndef TESK_PYTHON_LIBRARY_CALL_H
#define TESK_PYTHON_LIBRARY_CALL_H

#include <pybind11/pybind11.h>

#include <QString>
#include <QStringList>

#include <mutex>

class CImage;

namespace binding {

// Points aout at the text the calls take their lines from. Called once, when the module is
// imported, with the GIL held; aout writes nowhere else while the module is loaded.
void takeLibraryStream();

// The scope of one entry into the library. Declared as a local, with the GIL held; its members
// are constructed in the order above and destroyed in the reverse order.
class LibraryCall
{
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

    // The picture of this call, in the library's layout. One image serves every call, so that a
    // picture of the size of the last one is copied into a block that is already there rather than
    // into fresh pages: for a 1024 x 1024 RGB array that is a good part of what the package adds.
    // It holds the last picture's pixels (3 bytes a pixel at most) until the next call. Only valid
    // while the call holds the lock; owned by the module, never destroyed (calls may come at exit).
    CImage& picture();

    // What the library wrote, cut into lines, each trimmed, without empty ones; the last one may
    // lack its end of line ("ERROR: Image type not supported!" has none). Ends the taking: what
    // the library writes later in the call is dropped.
    QStringList lines();

private:
    void finish();

    pybind11::gil_scoped_release release;
    std::lock_guard<std::mutex> lock;
    QString text;
    bool finished = false;
};

} // namespace binding

#endif
