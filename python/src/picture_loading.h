// A checked picture (arguments.h) in the library's layout, read as the tool reads it: the same
// reader, the bound on its size by the tool's rule (memory_bound.h) with the package's wording,
// and what the decoders complained of in the reason of a failure.
//
//     binding::LibraryCall call;
//     QString reason;
//     bool tooLarge = false;
//     if (binding::loadPicture(picture, binding::readingOf(true), call.picture(), reason, tooLarge)) ...
#ifndef TESK_PYTHON_PICTURE_LOADING_H
#define TESK_PYTHON_PICTURE_LOADING_H

#include "arguments.h"
#include "histogram_treatment.h"
#include "memory_bound.h"

#include <libTESK/CStatus.h>

#include <QString>
#include <QtGlobal>

#include <string>

class CImage;

namespace binding {

// How a picture is read: its orientation, and the bound on its size by max_megapixels or else by
// the memory available when the picture is read.
struct Reading
{
    bool orientation = true;
    double maxMegapixels = 0.0;   // 0: by memory
    qint64 bytesPerPixel = 0;     // of the computation (CSpecification::bytesPerPixel); 0: no bound by memory
    int jobs = 1;                 // pictures computed at once, each with its share of the memory
    // The words of a refusal: whose border a picture too small for it misses, and the setting that
    // changes the bound on its size; the package's by default (useWords).
    tesk::BorderOrigin borderOrigin = tesk::BorderOrigin::Argument;
    tesk::BoundWording boundWording = tesk::BoundWording::Package;
};

Reading readingOf(bool orientation, double maxMegapixels = 0.0, qint64 bytesPerPixel = 0, int jobs = 1);

// Sets the words of the reading's refusals, for the package computing for a command of its own
// (the Dask command) that must say what the tool says: "package" (border=, max_megapixels=, and
// `border` as the border's origin), "tool" (the tool's --max-megapixels, and its --border where
// `border` is the package's argument) or "model" (a model's border, --max-megapixels). Raises
// ValueError for other words.
void useWords(Reading& reading, const std::string& words, tesk::BorderOrigin border);

// The picture in the library's layout; false with the reason when it cannot be had (a path's
// reason begins with the path), and `tooLarge` set when the bound on its size refused it, before
// anything was allocated for its pixels, or when the reader had no memory for it. `status` is SC_OK but when the library refused to copy
// an array's pixels (CImage::fromBuffer: SC_OUT_OF_MEMORY, say); the reason is then "the picture
// could not be copied". Inside a LibraryCall: Qt's message handler is replaced while a file is
// read, standard error is left alone (it belongs to every thread).
bool loadPicture(const Picture& picture, const Reading& how, CImage& image, QString& reason, bool& tooLarge,
                 CStatus& status);

// loadPicture, then the border check in the words of how.borderOrigin (histogram_treatment.h). A
// picture the border leaves empty has SC_NO_INTERIOR in `status`, the code the library gives the
// same refusal, with the reason.
bool loadInsideBorder(const Picture& picture, const Reading& how, int border, CImage& image, QString& reason,
                      bool& tooLarge, CStatus& status);

} // namespace binding

#endif
