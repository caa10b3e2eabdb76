#include "system.h"

#include "arguments.h"
#include "errors.h"
#include "histogram.h"
#include "histogram_treatment.h"
#include "library_call.h"
#include "picture_loading.h"

#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>

namespace py = pybind11;

namespace binding {

namespace {

std::unique_ptr<Histogram> computeHistogram(System& system, const py::object& object, const py::object& borderObject,
                                            bool normalize, const py::object& filterObject, bool bgr,
                                            const py::object& gridObject, const py::object& powerObject,
                                            bool orientation, const py::object& maxMegapixelsObject, int jobs,
                                            const std::string& words)
{
    const Picture picture = takePicture(object, bgr);
    const int border = borderOf(borderObject, system.border);
    tesk::Treatment treatment;
    treatment.normalize = normalize;
    treatment.grid = gridOf(gridObject);
    treatment.power = positivePower(powerObject);
    treatment.thin = !filterObject.is_none();
    if (treatment.thin) {
        treatment.fraction = numberArgument(filterObject, "filter");
        if (!(treatment.fraction >= 0.0 && treatment.fraction <= 1.0))
            throw py::value_error("filter needs a fraction from 0 to 1, not " + std::string(py::str(filterObject)));
        if (treatment.grid > 0)
            throw py::value_error("filter does not go with a grid, whose cells are normalised");
    }
    Reading reading = readingOf(orientation, maxMegapixelsOf(maxMegapixelsObject), system.bytesPerPixel,
                                std::max(1, jobs));
    useWords(reading, words, tesk::BorderOrigin::Argument);
    std::unique_ptr<CTesk> tesk = pictureHistogram(*system.system, picture, reading, border, treatment);
    return std::make_unique<Histogram>(std::move(*tesk), system.bins, treatment.grid, system.canonical);
}

// Deletes a matrix that NumPy arrays viewed, on whichever thread drops the last of them.
void deleteMatrix(void* matrix)
{
    LibraryCall call;
    delete static_cast<CMatrix*>(matrix);
}

py::list computeMaps(System& system, const py::object& object, bool bgr, bool orientation,
                     const py::object& maxMegapixelsObject)
{
    const Picture picture = takePicture(object, bgr);
    const Reading reading = readingOf(orientation, maxMegapixelsOf(maxMegapixelsObject), system.bytesPerPixel);
    QString reason;
    QStringList lines;
    QList<CMatrix*> outputs;
    CStatus status;
    bool tooLarge = false;
    {
        LibraryCall call;
        CImage& image = call.picture();
        if (loadPicture(picture, reading, image, reason, tooLarge, status))
            outputs = system.system->computeDescriptorOutputs(image, &status);
        lines = call.lines();
    }
    // Every matrix is owned by a capsule at once, so an exception below frees them all.
    std::vector<py::object> owners;
    for (CMatrix* output : outputs)
        owners.push_back(output ? py::object(py::capsule(output, &deleteMatrix)) : py::none());
    raiseOnFailure(reason, tooLarge, status, lines);
    py::list maps;
    for (qsizetype i = 0; i < outputs.size(); ++i) {
        CMatrix* output = outputs[i];
        if (!output || !output->data)
            raiseRefusal("descriptor " + std::to_string(i + 1) + " gave no output");
        const std::vector<py::ssize_t> shape = {output->rows, output->cols};
        const std::vector<py::ssize_t> strides = {py::ssize_t(sizeof(double)) * output->cols,
                                                  py::ssize_t(sizeof(double))};
        maps.append(py::array_t<double>(shape, strides, output->data, owners[size_t(i)]));
    }
    return maps;
}

// The library's own time for computeHistogram of an already converted picture: the fastest of
// `repeats` calls, in seconds. For measuring what the package adds, not for results.
double librarySeconds(System& system, const py::object& object, int border, int repeats)
{
    const Picture picture = takePicture(object, false);
    checkBorder(border);
    double best = -1.0;
    QString reason;
    {
        LibraryCall call;
        CImage& image = call.picture();
        bool tooLarge = false;
        CStatus status;
        if (loadPicture(picture, readingOf(true), image, reason, tooLarge, status)) {
            for (int i = 0; i < repeats; ++i) {
                const auto start = std::chrono::steady_clock::now();
                delete system.system->computeHistogram(image, border);
                const double seconds
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (best < 0.0 || seconds < best)
                    best = seconds;
            }
        }
        call.lines();
    }
    if (!reason.isEmpty())
        raiseReason(reason);
    return best;
}

} // namespace

System::System(const std::string& text)
{
    CStatus status;
    QStringList lines;
    CSystem* created = nullptr;
    {
        LibraryCall call;
        const CSpecification parsed = CSpecification::parse(QString::fromStdString(text));
        created = parsed.createSystem(&status);
        if (status.isOk()) {
            border = parsed.border();
            bytesPerPixel = parsed.bytesPerPixel();
            canonical = parsed.canonicalText().toStdString();
            for (const CSpecificationTerm& term : parsed.terms()) {
                terms.push_back({term.name.toStdString(), term.scale, term.bins, term.min, term.max});
                bins.push_back(term.bins);
            }
        } else {
            delete created;
            created = nullptr;
        }
        lines = call.lines();
    }
    if (status.code == SC_OUT_OF_MEMORY)
        raiseMemoryError("the specification could not be built: out of memory");
    raiseOnStatus(status, lines);   // an invalid specification: the parser's error
    system.reset(created);
}

System::~System()
{
    if (!system)
        return;
    LibraryCall call;
    system.reset();
}

void defineSystem(py::module_& module)
{
    py::class_<System>(module, "System")
        .def(py::init<const std::string&>(), py::arg("specification"))
        .def_readonly("border", &System::border)
        .def_readonly("specification", &System::canonical)
        .def_readonly("bins", &System::bins)
        .def_property_readonly("terms",
                               [](const System& s) {
                                   py::list terms;
                                   for (const System::Term& t : s.terms)
                                       terms.append(py::make_tuple(t.name, t.scale, t.bins, t.min, t.max));
                                   return terms;
                               })
        .def("histogram", &computeHistogram, py::arg("picture"), py::arg("border") = py::none(),
             py::arg("normalize") = false, py::arg("filter") = py::none(), py::arg("bgr") = false,
             py::arg("grid") = py::none(), py::arg("power") = 1.0, py::arg("orientation") = true,
             py::arg("max_megapixels") = py::none(), py::arg("jobs") = 1,
             py::arg("words") = "package")
        .def("maps", &computeMaps, py::arg("picture"), py::arg("bgr") = false, py::arg("orientation") = true,
             py::arg("max_megapixels") = py::none());
    module.def("_library_seconds", &librarySeconds, py::arg("system"), py::arg("picture"), py::arg("border"),
               py::arg("repeats"));
}

} // namespace binding
