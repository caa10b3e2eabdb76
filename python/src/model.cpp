// The Model class of the package (tesk.Model): a model file of tesk train, read and checked by the
// front ends' model code, with its solver's model (LibSVM's or LIBLINEAR's) loaded from it or, for
// a nearest-neighbour model, its measure and stored features (recognition.h), applied to pictures
// as tesk classify applies it.
#include "arguments.h"
#include "bindings.h"
#include "errors.h"
#include "histogram.h"
#include "histogram_treatment.h"
#include "classifiers.h"
#include "initialised.h"
#include "library_call.h"
#include "model_file.h"
#include "option_descriptions.h"
#include "option_docstrings.h"
#include "package.h"
#include "picture_loading.h"
#include "recognition.h"

#include <libTESK/CSpecification.h>
#include <libTESK/CStatus.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>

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
        CStatus status;
        {
            LibraryCall call;
            QByteArray bytes;
            if (tesk::readModelBytes(path, bytes, error) && tesk::readModelFile(bytes, model, error)) {
                // readModelFile has parsed the specification already. A set's features are laid
                // out as tesk train laid them out, when it is built.
                QString refusal;
                if (tesk::isSetSpecification(model.specification)) {
                    set = tesk::buildSet(model.specification, tesk::featureTreatment(model.grid, model.power),
                                         refusal, &status);
                    bytesPerPixel = CSpecification::parseSet(model.specification).bytesPerPixel();
                } else {
                    const CSpecification parsed = CSpecification::parse(model.specification);
                    system.reset(parsed.createSystem(&status));
                    bytesPerPixel = parsed.bytesPerPixel();
                }
                if (!status.isOk()) {
                    error = status.code == SC_OUT_OF_MEMORY || refusal.isEmpty()
                                ? QStringLiteral("out of memory for its specification")
                                : refusal;
                } else if (model.kind == tesk::ModelFile::NearestNeighbours) {
                    nearest = std::make_unique<tesk::NearestModel>();
                    nearest->load(model, error);
                } else {
                    svm = std::make_unique<tesk::LoadedClassifier>();
                    if (svm->load(model, error))
                        probability = svm->hasProbability();
                }
                warning = tesk::formatWarning(model).toStdString();
            }
            if (!error.isEmpty()) {
                system.reset();
                set.reset();
                svm.reset();
                nearest.reset();
            }
            call.lines();
        }
        if (!error.isEmpty() && !status.isOk())
            raiseLibraryRefusal(messageText(path + QStringLiteral(": ") + error), status.code);
        if (!error.isEmpty())
            raiseRefusal(messageText(path + QStringLiteral(": ") + error));
    }
    ~Model()
    {
        LibraryCall call;
        system.reset();
        set.reset();
        svm.reset();
        nearest.reset();
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Why predict_proba refuses the model, in tesk classify --probability's words; empty when it
    // has probabilities.
    std::string noProbabilities() const
    {
        if (probability)
            return {};
        return std::string("no probabilities: the model was not trained with --probability")
               + (nearest                                    ? " (it is a nearest-neighbour model)"
                  : model.solver == tesk::ModelFile::LibLinear ? " (it is a LIBLINEAR model, which has none)"
                                                               : "");
    }

    // Each picture's label, the decision function's or the nearest neighbours' vote, and with
    // `probabilities` each class's probability of each picture. `orientation` unset: as the
    // model records.
    std::vector<int> predict(const py::list& pictures, bool bgr, std::optional<bool> orientation,
                             const py::object& maxMegapixels, const std::string& words,
                             std::vector<double>* probabilities)
    {
        if (probabilities && !probability)
            raiseRefusal(noProbabilities());
        const tesk::Treatment treatment = tesk::featureTreatment(model.grid, model.power);
        Reading reading = readingOf(tesk::turnsPictures(model, orientation), maxMegapixelsOf(maxMegapixels),
                                    bytesPerPixel);
        // A picture too small is too small for the model, as tesk classify says.
        useWords(reading, words, tesk::BorderOrigin::Model);
        // Every picture is checked before the first is computed.
        std::vector<Picture> taken;
        for (const py::handle& picture : pictures)
            taken.push_back(takePicture(py::reinterpret_borrow<py::object>(picture), bgr));
        std::vector<int> labels;
        for (size_t i = 0; i < taken.size(); ++i) {
            std::unique_ptr<CTesk> features = namingPicture(
                i, [&] {
                    return set ? pictureSetHistogram(*set, taken[i], reading, model.border, treatment.power)
                               : pictureHistogram(*system, taken[i], reading, model.border, treatment);
                });
            QList<double> estimates;
            int label = -1;
            {
                LibraryCall call;
                label = nearest ? nearest->classify(*features)
                                : svm->predict(features->histogram, probabilities ? &estimates : nullptr);
                features.reset();
            }
            // A vote without a stored histogram comparable to the picture's, as tesk classify says.
            if (label < 0)
                raiseRefusal("picture " + std::to_string(i) + ": no class could be given to it");
            labels.push_back(label);
            if (probabilities)
                probabilities->insert(probabilities->end(), estimates.cbegin(), estimates.cend());
        }
        return labels;
    }

    tesk::ModelFile model;
    pybind11::object classes;   // the class names, an object array scikit-learn's way (classes_)
    pybind11::object path;      // the path it was read from, as os.fsdecode gives it
    bool probability = false;
    std::string warning;   // why the file is read unchecked (format 1); empty for a current one

private:
    std::unique_ptr<CSystem> system;    // null for a set
    std::unique_ptr<CSystemSet> set;    // a set's, laid out for the model's features; null otherwise
    qint64 bytesPerPixel = 0;
    std::unique_ptr<tesk::LoadedClassifier> svm;       // a support-vector model's; null otherwise
    std::unique_ptr<tesk::NearestModel> nearest;       // a nearest-neighbour model's; null otherwise
};

} // namespace

} // namespace binding

TESK_REFUSE_UNINITIALISED(binding::Model)

namespace binding {

namespace {

// The pictures of a call as the compiled computation takes them (every one checked and converted
// before the first is read), and the checked keywords.
struct Pictures
{
    py::list pictures;
    bool bgr = false;
    std::optional<bool> orientation;
    py::object maxMegapixels;
};

Pictures checkedPictures(const py::object& pictures, const py::object& bgr, const py::object& orientation,
                         const py::object& maxMegapixels)
{
    Pictures checked;
    for (const py::handle& picture : check("pictures")(pictures))
        checked.pictures.append(compiledPicture(picture));
    checked.bgr = check("flag")(bgr, "bgr").cast<bool>();
    if (!orientation.is_none())
        checked.orientation = check("flag")(orientation, "orientation").cast<bool>();
    checked.maxMegapixels = check("megapixels")(maxMegapixels);
    return checked;
}

std::unique_ptr<Model> newModel(const py::object& path)
{
    auto model = std::make_unique<Model>(check("path")(path, "a model path"));
    // Names as os.fsdecode makes them: a class folder's bytes kept.
    const py::object decode = py::module_::import("os").attr("fsdecode");
    py::list names;
    for (const QString& name : model->model.classes)
        names.append(decode(bytesFor(name)));
    model->classes = py::module_::import("numpy").attr("array")(names, py::arg("dtype") = py::module_::import("builtins").attr("object"));
    model->path = decode(path);
    if (!model->warning.empty())
        warn(PyExc_UserWarning, std::string(py::str(model->path)) + ": " + model->warning);
    return model;
}

// The class names of `labels`, by classes_ as it is now, should a caller have replaced it.
py::object namesOf(const Model& model, const std::vector<int>& labels)
{
    const py::object classes = model.classes;
    return classes[py::array_t<int>(py::ssize_t(labels.size()), labels.data())];
}

// Pictures x classes.
py::array_t<double> probabilityArray(const Model& model, size_t pictures, const std::vector<double>& probabilities)
{
    const py::ssize_t classes = py::ssize_t(model.model.classes.size());
    py::array_t<double> result({py::ssize_t(pictures), classes});
    std::copy(probabilities.cbegin(), probabilities.cend(), result.mutable_data());
    return result;
}

py::object classesOf(Model& model, const py::object& pictures, const py::object& bgr, const py::object& orientation,
                     const py::object& maxMegapixels, const std::string& words)
{
    const Pictures checked = checkedPictures(pictures, bgr, orientation, maxMegapixels);
    return namesOf(model, model.predict(checked.pictures, checked.bgr, checked.orientation, checked.maxMegapixels,
                                        words, nullptr));
}

std::string keywordText(const std::vector<std::string>& keywords)
{
    // At the width of the package's Python docstrings' text (100 less their indent of 4).
    return keywordParagraphs(keywords, tesk::OptionUse::ModelPredict, 0, 96);
}

} // namespace

void defineModel(py::module_& module)
{
    py::options options;
    options.disable_function_signatures();   // the docstrings carry them, so inspect reads them
    py::class_<Model> model(module, "Model", py::dynamic_attr(), R"(A model written by `tesk train`, applied as `tesk classify` applies it.

The file gives the specification with its ranges, the border, the grid, the power, how the
training pictures were read (their EXIF orientation) and the class names; every picture is
treated as the training pictures were. A file that is not one of tesk train's, or is damaged,
edited or truncated (the file carries a checksum), raises ValueError with the reason. A model
of format 1, written before models carried a checksum, is read with a UserWarning saying it
cannot be checked.

predict gives the class LibSVM's decision function votes for, as `tesk classify` prints it
with or without --probability. predict_proba gives LibSVM's probability estimates, a separate
fit (sigmoids fitted to the decision values by cross-validation while training): the class of
the largest probability can differ from predict's class, most often near the boundaries
between classes and with small training sets. A model of tesk train --solver liblinear gives the
class of LIBLINEAR's largest decision value, as liblinear-predict does, and has no probabilities.
A nearest-neighbour model (tesk train --nearest) gives the class of the vote among the stored
features nearest by its measure, as tesk classify does, and has no probabilities.)");
    publicName(model, "tesk.Model");
    untrackBeforeDestruction(model);
    const std::string predictDoc = R"(predict(self, pictures, bgr=False, orientation=None, max_megapixels=None)
--

The class name of every picture (arrays, PIL images or paths; one path is one picture), in
input order: the class LibSVM's decision function votes for, which the largest of
predict_proba's probabilities can disagree with (a LIBLINEAR or nearest-neighbour model's
class as described above). bgr: a 3- or 4-channel array is in OpenCV's
blue-green-red order.

)" + keywordText({"orientation", "max_megapixels"});
    const std::string probabilityDoc = R"(predict_proba(self, pictures, bgr=False, orientation=None, max_megapixels=None)
--

LibSVM's probability of each class (columns in classes_ order) for every picture. They come
from a separate fit and their largest need not be predict's class (see the class's
description). pictures and bgr as for predict.

)" + keywordText({"orientation", "max_megapixels"});
    model.def(py::init(&newModel), py::arg("path"), "__init__(self, path)\n--\n\n")
        .def_property(
            "classes_", [](const Model& m) { return m.classes; },
            [](Model& m, const py::object& classes) { m.classes = classes; },
            "The class names, in the order of predict_proba's columns.")
        .def_property_readonly("specification", [](const Model& m) { return m.model.specification.toStdString(); },
                               "With every range written out.")
        .def_property_readonly("border", [](const Model& m) { return m.model.border; })
        .def_property_readonly("grid", [](const Model& m) { return m.model.grid; },
                               "Cells across; 1 for the whole interior.")
        .def_property_readonly("power", [](const Model& m) { return m.model.power; })
        .def_property_readonly("orientation",
                               [](const Model& m) -> std::optional<bool> {
                                   if (m.model.orientation == tesk::ModelFile::OrientationNotRecorded)
                                       return std::nullopt;
                                   return m.model.orientation == tesk::ModelFile::OrientationTurned;
                               },
                               "Whether the training pictures were turned by their EXIF orientation (False: "
                               "tesk train --no-orientation); None for a model of format 1, which does not say.")
        .def_readonly("has_probability", &Model::probability,
                      "Whether it was trained with --probability, so predict_proba works.")
        // Why predict_proba refuses it, for the commands that refuse a model before any picture.
        .def_property_readonly("_no_probabilities", &Model::noProbabilities)
        // Where it was read, for those that read it again (tesk.dask's workers).
        .def_readonly("_path", &Model::path)
        .def("__repr__",
             [](const Model& m) {
                 return py::str("<tesk.Model of {} classes, {!r}>").format(py::len(m.classes), m.model.specification.toStdString());
             },
             "__repr__(self, /)\n--\n\n")
        .def(
            "predict",
            [](Model& m, const py::object& pictures, const py::object& bgr, const py::object& orientation,
               const py::object& maxMegapixels) { return classesOf(m, pictures, bgr, orientation, maxMegapixels, "package"); },
            py::arg("pictures"), py::arg("bgr") = false, py::arg("orientation") = py::none(),
            py::arg("max_megapixels") = py::none(), predictDoc.c_str())
        .def(
            "predict_proba",
            [](Model& m, const py::object& pictures, const py::object& bgr, const py::object& orientation,
               const py::object& maxMegapixels) {
                const Pictures checked = checkedPictures(pictures, bgr, orientation, maxMegapixels);
                std::vector<double> probabilities;
                m.predict(checked.pictures, checked.bgr, checked.orientation, checked.maxMegapixels, "package",
                          &probabilities);
                return probabilityArray(m, checked.pictures.size(), probabilities);
            },
            py::arg("pictures"), py::arg("bgr") = false, py::arg("orientation") = py::none(),
            py::arg("max_megapixels") = py::none(), probabilityDoc.c_str())
        // predict's, refusing a picture in `words`: the package's, or tesk classify's ("tool") for a
        // command that must say what it says. Private, so that the public signature is the option
        // descriptions'.
        .def("_predict", &classesOf, py::arg("pictures"), py::arg("bgr") = false,
             py::arg("orientation") = py::none(), py::arg("max_megapixels") = py::none(),
             py::arg("words") = "package",
             "_predict(self, pictures, bgr=False, orientation=None, max_megapixels=None, words='package')\n--\n\n"
             "predict's, its refusals in `words`: 'package', 'tool' or 'model'.")
        // Both of one computation of the features, as tesk classify --probability prints them.
        .def(
            "_predict_with_proba",
            [](Model& m, const py::object& pictures, const py::object& orientation, const py::object& maxMegapixels,
               const std::string& words) {
                const Pictures checked = checkedPictures(pictures, py::bool_(false), orientation, maxMegapixels);
                std::vector<double> probabilities;
                const std::vector<int> labels = m.predict(checked.pictures, false, checked.orientation,
                                                          checked.maxMegapixels, words, &probabilities);
                return py::make_tuple(namesOf(m, labels), probabilityArray(m, checked.pictures.size(), probabilities));
            },
            py::arg("pictures"), py::arg("orientation") = py::none(), py::arg("max_megapixels") = py::none(),
            py::arg("words") = "package",
            "_predict_with_proba(self, pictures, orientation=None, max_megapixels=None, words='package')\n--\n\n"
            "predict's classes and predict_proba's probabilities of one computation of the features.");
}

} // namespace binding
