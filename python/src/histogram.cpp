#include "histogram.h"

#include "errors.h"
#include "histogram_lines.h"
#include "library_call.h"

#include <libTESK/CImage.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTeskComparison.h>

#include <pybind11/stl.h>

#include <QByteArray>
#include <QMap>

#include <utility>

namespace py = pybind11;

namespace binding {

namespace {

// A line without the blanks at its end (the text form's last space, the end of line), as Python
// takes it. Formatting reads only the bins, so other Python threads run meanwhile and the
// library's lock is not taken.
template <typename Write>
std::string lineText(Write write)
{
    QByteArray line;
    {
        py::gil_scoped_release release;
        line = write();
    }
    return line.trimmed().toStdString();
}

// Histograms of two specifications (or grids) share no meaning of their keys: a measure of them
// would be a number of no use (two disjoint histograms give chi-square its largest value), so
// they are refused.
template <typename Measure>
double compare(const Histogram& a, const Histogram& b, Measure measure)
{
    if (a.specification != b.specification || a.grid != b.grid)
        raiseRefusal("histograms of " + a.keySpace() + " and of " + b.keySpace()
                     + " are not compared: their keys are different bins");
    double value = 0.0;
    {
        LibraryCall call;
        value = measure(a.tesk, b.tesk);
        call.lines();
    }
    return value;
}

} // namespace

Histogram::Histogram(CTesk tesk, std::vector<int> bins, int grid, std::string specification)
    : tesk(std::move(tesk)), bins(std::move(bins)), grid(grid), specification(std::move(specification))
{
}

std::string Histogram::keySpace() const
{
    return grid > 0 ? specification + " with a grid of " + std::to_string(grid) : specification;
}

py::array_t<qint64> Histogram::keys() const
{
    py::array_t<qint64> result(py::ssize_t(tesk.histogram.size()));
    auto out = result.mutable_unchecked<1>();
    py::ssize_t i = 0;
    for (auto it = tesk.histogram.cbegin(); it != tesk.histogram.cend(); ++it)
        out(i++) = it.key();
    return result;
}

py::array_t<double> Histogram::values() const
{
    py::array_t<double> result(py::ssize_t(tesk.histogram.size()));
    auto out = result.mutable_unchecked<1>();
    py::ssize_t i = 0;
    for (auto it = tesk.histogram.cbegin(); it != tesk.histogram.cend(); ++it)
        out(i++) = it.value();
    return result;
}

std::string Histogram::text(const py::object& precisionObject) const
{
    const int precision = precisionOf(precisionObject);
    return lineText([&] { return tesk::textLine(tesk.histogram, precision); });
}

std::string Histogram::libsvm(int label, const py::object& precisionObject) const
{
    const int precision = precisionOf(precisionObject);
    return lineText([&] { return tesk::libSvmLine(tesk.histogram, label, precision); });
}

std::unique_ptr<CTesk> pictureHistogram(const CSystem& system, const Picture& picture, const Reading& reading,
                                        int border, const tesk::Treatment& treatment)
{
    QString reason;
    QStringList lines;
    std::unique_ptr<CTesk> counted;
    CStatus status;
    bool tooLarge = false;
    {
        LibraryCall call;
        CImage& image = call.picture();
        if (loadInsideBorder(picture, reading, border, image, reason, tooLarge, status))
            counted = tesk::treatedHistogram(system, image, border, treatment, &status);
        lines = call.lines();
    }
    raiseOnFailure(reason, tooLarge, status, lines);
    if (!counted)
        raiseRefusal("the histogram was refused");
    return counted;
}

void defineHistogram(py::module_& module)
{
    py::class_<Histogram>(module, "Histogram")
        .def_property_readonly("keys", &Histogram::keys)
        .def_property_readonly("values", &Histogram::values)
        .def_property_readonly("pixel_count", [](const Histogram& h) { return h.tesk.pixelCount; })
        .def_property_readonly("max_value", [](const Histogram& h) { return h.tesk.maxValue; })
        .def_readonly("bin_counts", &Histogram::bins)
        .def_readonly("grid", &Histogram::grid)
        .def_readonly("specification", &Histogram::specification)
        .def("__len__", [](const Histogram& h) { return h.tesk.histogram.size(); })
        .def("text", &Histogram::text, py::arg("precision") = tesk::exactDigits)
        .def("libsvm", &Histogram::libsvm, py::arg("label") = 0, py::arg("precision") = tesk::exactDigits)
        .def("intersection",
             [](const Histogram& a, const Histogram& b) { return compare(a, b, &CTeskComparison::intersection); })
        .def("chi_square",
             [](const Histogram& a, const Histogram& b) { return compare(a, b, &CTeskComparison::chiSquare); })
        .def("hellinger",
             [](const Histogram& a, const Histogram& b) { return compare(a, b, &CTeskComparison::hellinger); })
        .def("l1", [](const Histogram& a, const Histogram& b) { return compare(a, b, &CTeskComparison::l1); });
}

} // namespace binding
