// The Histogram class of the package (tesk.Histogram): one picture's treated histogram, the
// specification (and grid) its keys belong to, its keys' digits, its lines and its comparison
// measures; and the computation every class that takes pictures goes through.
//
//     std::unique_ptr<CTesk> counted = binding::pictureHistogram(system, picture, reading, border, treatment);
//     auto histogram = std::make_unique<binding::Histogram>(std::move(*counted), bins, grid, canonical);
//     histogram->text(17);   // "0:12 5:3", as tesk histogram writes it, without the end of line
//
// A histogram is made in C++ only (Python has no constructor for it); its key and value arrays are
// made at their first reading and are the same read-only arrays afterwards.
#ifndef TESK_PYTHON_HISTOGRAM_H
#define TESK_PYTHON_HISTOGRAM_H

#include "arguments.h"
#include "histogram_treatment.h"
#include "initialised.h"
#include "picture_loading.h"

#include <libTESK/CTesk.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <QtGlobal>

#include <memory>
#include <string>
#include <vector>

class CSystem;
class CSystemSet;

namespace binding {

class Histogram
{
public:
    Histogram(CTesk tesk, std::vector<int> bins, int grid, std::string specification);

    // Where one joint histogram of a set lies among the keys (CSystemSet): its first key, the keys
    // one of its cells spans, and its terms' bin counts.
    struct KeyPart
    {
        qint64 offset;
        qint64 cellKeys;
        std::vector<int> bins;
    };

    CTesk tesk;
    std::vector<int> bins;
    std::vector<KeyPart> parts;  // a set's joint histograms in key order; empty for one
    int grid;                    // cells across, 0 for the whole interior
    std::string specification;   // canonical, of the system that counted it

    // The specification, and the grid when there is one: what the keys mean.
    std::string keySpace() const;

    // The same read-only arrays at every call (made at the first); with the GIL held.
    pybind11::object keys() const;
    pybind11::object values() const;

    // The text line and LibSVM's data line of tesk histogram (histogram_lines.h), at `precision`
    // significant digits, without the blanks at the end (the text form's last space, the end of
    // line).
    std::string text(const pybind11::object& precision) const;
    std::string libsvm(int label, const pybind11::object& precision) const;

private:
    mutable pybind11::object keyArray;     // null until first read
    mutable pybind11::object valueArray;
};

// The picture's treated histogram (histogram_treatment.h), or the exception; every argument is
// checked before. The histogram returned is the caller's.
std::unique_ptr<CTesk> pictureHistogram(const CSystem& system, const Picture& picture, const Reading& reading,
                                        int border, const tesk::Treatment& treatment);

// The same of a set (tesk::treatedSetHistogram), laid out for its treatment when it was built;
// every value raised to `power`.
std::unique_ptr<CTesk> pictureSetHistogram(const CSystemSet& set, const Picture& picture, const Reading& reading,
                                           int border, double power);

// Adds the class to the module.
void defineHistogram(pybind11::module_& module);

} // namespace binding

TESK_REFUSE_UNINITIALISED(binding::Histogram)

#endif
