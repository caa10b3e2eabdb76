// The two solvers of tesk train's support-vector models behind one interface, so that a front end
// trains, cross-validates and applies a model without knowing which library holds it: LibSVM
// (libsvm_models.h) or LIBLINEAR (liblinear_models.h), as SvmSettings::solver or the model file's
// solver line says.
//
//     tesk::LoadedClassifier classifier;
//     QString error;
//     if (classifier.load(model, error))                  // a ModelFile of kind Svm
//         int label = classifier.predict(features, nullptr);
//
// Everything is returned by value; a LoadedClassifier owns what its library loaded.
#ifndef TESK_FRONTEND_CLASSIFIERS_H
#define TESK_FRONTEND_CLASSIFIERS_H

#include "liblinear_models.h"
#include "libsvm_models.h"
#include "model_file.h"

namespace tesk {

// The solver's model text (ModelFile::svm) trained on features[i] labelled labels[i] for the
// `use`d positions (all when empty), checked as readModelFile checks it against `classes`
// classes and `keys` keys; empty with the reason in `error`.
QByteArray trainClassifier(const std::vector<FeatureMap>& features, const QList<int>& labels, const QList<int>& use,
                           const SvmSettings& settings, unsigned seed, int classes, qint64 keys, QString& error);

// The labels predicted for features[i], i in `predict`, by the solver trained on `train`: one fold
// of a cross-validation. Empty when the solver refused to train.
QList<int> foldPredictions(const std::vector<FeatureMap>& features, const QList<int>& labels, const QList<int>& train,
                           const QList<int>& predict, const SvmSettings& settings, unsigned seed);

// A support-vector model file's classifier, loaded in its solver. Not copyable.
class LoadedClassifier
{
public:
    // Loads the section of a model readModelFile accepted (kind Svm); false with the reason.
    bool load(const ModelFile& model, QString& error);
    // Whether it has probability estimates: LibSVM's, when trained with them; LIBLINEAR's
    // classifier has none.
    bool hasProbability() const;
    // The label the decision function gives (svm-predict's without -b, liblinear-predict's), with
    // `probabilities` also each label's, as LoadedSvm::predict gives them. Precondition: loaded,
    // and hasProbability() when `probabilities` is given.
    int predict(const FeatureMap& features, QList<double>* probabilities) const;

private:
    ModelFile::Solver solver = ModelFile::LibSvm;
    LoadedSvm svm;
    LoadedLinear linear;
};

} // namespace tesk

#endif
