// The Model class of the module: a model file of tesk train, read and checked by the front ends'
// model code, with LibSVM's model loaded from it, applied to pictures as tesk classify applies it.
#include "arguments.h"
#include "bindings.h"
#include "errors.h"
#include "histogram.h"
#include "histogram_treatment.h"
#include "initialised.h"
#include "libsvm_models.h"
#include "library_call.h"
#include "model_file.h"
#include "picture_loading.h"

#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace binding {

namespace {

class Model
{
public:
    explicit Model(const py::object& pathObject)
    {
        const QString path = pathOf(pathObject);
        QString error;
        {
            LibraryCall call;
            QByteArray bytes;
            if (tesk::readModelBytes(path, bytes, error) && tesk::readModelFile(bytes, model, error)) {
                if (model.kind != tesk::ModelFile::Svm) {
                    error = QStringLiteral("a nearest-neighbour model, which tesk classify applies; the package "
                                           "applies support-vector models");
                } else {
                    // readModelFile has parsed the specification already.
                    const CSpecification parsed = CSpecification::parse(model.specification);
                    system.reset(parsed.createSystem());
                    bytesPerPixel = parsed.bytesPerPixel();
                    svm = std::make_unique<tesk::LoadedSvm>();
                    if (!system)
                        error = QStringLiteral("out of memory for its specification");
                    else if (svm->load(model.svm, error))
                        probability = svm->hasProbability();
                    warning = tesk::formatWarning(model).toStdString();
                }
            }
            if (!error.isEmpty()) {
                system.reset();
                svm.reset();
            }
            call.lines();
        }
        if (!error.isEmpty())
            raiseRefusal(messageText(path + QStringLiteral(": ") + error));
    }
    ~Model()
    {
        LibraryCall call;
        system.reset();
        svm.reset();
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Each picture's label, the decision function's, and with `probabilities` each class's
    // probability of each picture. `orientation` unset: as the model records.
    std::vector<int> predict(const py::list& pictures, bool bgr, std::optional<bool> orientation,
                             const py::object& maxMegapixels, std::vector<double>* probabilities)
    {
        if (probabilities && !probability)
            raiseRefusal("the model has no probabilities: it was not trained with --probability");
        tesk::Treatment treatment;
        treatment.normalize = true;
        treatment.grid = model.grid;
        treatment.power = model.power;
        const Reading reading = readingOf(tesk::turnsPictures(model, orientation), maxMegapixelsOf(maxMegapixels),
                                          bytesPerPixel);
        // Every picture is checked before the first is computed.
        std::vector<Picture> taken;
        for (const py::handle& picture : pictures)
            taken.push_back(takePicture(py::reinterpret_borrow<py::object>(picture), bgr));
        std::vector<int> labels;
        for (size_t i = 0; i < taken.size(); ++i) {
            std::unique_ptr<CTesk> features = namingPicture(
                i, [&] { return pictureHistogram(*system, taken[i], reading, model.border, treatment); });
            QList<double> estimates;
            int label = -1;
            {
                LibraryCall call;
                label = svm->predict(features->histogram, probabilities ? &estimates : nullptr);
                features.reset();
            }
            labels.push_back(label);
            if (probabilities)
                probabilities->insert(probabilities->end(), estimates.cbegin(), estimates.cend());
        }
        return labels;
    }

    tesk::ModelFile model;
    bool probability = false;
    std::string warning;   // why the file is read unchecked (format 1); empty for a current one

private:
    std::unique_ptr<CSystem> system;
    qint64 bytesPerPixel = 0;
    std::unique_ptr<tesk::LoadedSvm> svm;
};

} // namespace

} // namespace binding

TESK_REFUSE_UNINITIALISED(binding::Model)

namespace binding {

void defineModel(py::module_& module)
{
    py::class_<Model>(module, "Model")
        .def(py::init<const py::object&>(), py::arg("path"))
        .def_property_readonly("classes",
                               [](const Model& model) {
                                   // Names as os.fsdecode makes them: a class folder's bytes kept.
                                   const py::object decode = py::module_::import("os").attr("fsdecode");
                                   py::list names;
                                   for (const QString& name : model.model.classes)
                                       names.append(decode(bytesFor(name)));
                                   return names;
                               })
        .def_property_readonly("specification", [](const Model& model) { return model.model.specification.toStdString(); })
        .def_property_readonly("border", [](const Model& model) { return model.model.border; })
        .def_property_readonly("grid", [](const Model& model) { return model.model.grid; })
        .def_property_readonly("power", [](const Model& model) { return model.model.power; })
        .def_readonly("probability", &Model::probability)
        .def_readonly("warning", &Model::warning)
        .def_property_readonly("orientation",
                               [](const Model& model) -> std::optional<bool> {
                                   if (model.model.orientation == tesk::ModelFile::OrientationNotRecorded)
                                       return std::nullopt;
                                   return model.model.orientation == tesk::ModelFile::OrientationTurned;
                               })
        .def("predict",
             [](Model& model, const py::list& pictures, bool bgr, std::optional<bool> orientation,
                const py::object& maxMegapixels) {
                 const std::vector<int> labels = model.predict(pictures, bgr, orientation, maxMegapixels, nullptr);
                 return py::array_t<int>(py::ssize_t(labels.size()), labels.data());
             },
             py::arg("pictures"), py::arg("bgr") = false, py::arg("orientation") = py::none(),
             py::arg("max_megapixels") = py::none())
        .def("predict_proba",
             [](Model& model, const py::list& pictures, bool bgr, std::optional<bool> orientation,
                const py::object& maxMegapixels) {
                 std::vector<double> probabilities;
                 model.predict(pictures, bgr, orientation, maxMegapixels, &probabilities);
                 const py::ssize_t classes = py::ssize_t(model.model.classes.size());
                 py::array_t<double> result({py::ssize_t(pictures.size()), classes});
                 std::copy(probabilities.cbegin(), probabilities.cend(), result.mutable_data());
                 return result;
             },
             py::arg("pictures"), py::arg("bgr") = false, py::arg("orientation") = py::none(),
             py::arg("max_megapixels") = py::none());
}

} // namespace binding
