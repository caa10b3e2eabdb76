// LibSVM as the tool uses it: training from feature maps, a model's text through a private
// temporary file (LibSVM saves and loads by path only), and prediction.
//
//     tesk::SvmSettings settings;                 // RBF, C 1, gamma 1
//     QString error;
//     const QByteArray text = tesk::trainSvm(features, labels, settings, 1, error);
//     tesk::LoadedSvm svm;
//     if (svm.load(text, error)) { int label = svm.predict(features[0], nullptr); }
//
// LibSVM keeps process-wide state: it draws with rand(), so every training seeds it first with
// srand(seed) and gives the same model for the same data; it prints its progress on standard
// output, which carries data here, so its printing is switched off.
#ifndef TESK_TOOL_LIBSVM_MODELS_H
#define TESK_TOOL_LIBSVM_MODELS_H

#include "model_file.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <vector>

struct svm_model;

namespace tesk {

using FeatureMap = QMap<int, double>;

struct SvmSettings
{
    // LibSVM's, or LIBLINEAR's linear classifier (liblinear_models.h), which takes only `c`.
    ModelFile::Solver solver = ModelFile::LibSvm;
    bool rbf = true;            // RBF kernel; linear otherwise
    double c = 1.0;
    double gamma = 1.0;         // RBF only
    bool probability = false;   // train LibSVM's probability estimates too
};

// Trains a C-SVC on features[i] labelled labels[i] for the `use`d positions (all when empty) and
// returns LibSVM's model text; empty, with the reason in `error`, when LibSVM refuses the
// parameters or the text cannot be had.
QByteArray trainSvm(const std::vector<FeatureMap>& features, const QList<int>& labels, const QList<int>& use,
                    const SvmSettings& settings, unsigned seed, QString& error);

// The labels LibSVM predicts for features[i], i in `predict`, when trained on the positions in
// `train`: one fold of a cross-validation, without writing a model.
QList<int> crossValidationFold(const std::vector<FeatureMap>& features, const QList<int>& labels,
                               const QList<int>& train, const QList<int>& predict, const SvmSettings& settings,
                               unsigned seed);

// A model loaded from its text. Not copyable: it owns LibSVM's model.
class LoadedSvm
{
public:
    LoadedSvm() = default;
    ~LoadedSvm();
    LoadedSvm(const LoadedSvm&) = delete;
    LoadedSvm& operator=(const LoadedSvm&) = delete;

    // Loads text that checkSvmSection has accepted; false with the reason in `error`.
    bool load(const QByteArray& text, QString& error);
    // Whether the model holds probability estimates.
    bool hasProbability() const;
    // The label the decision function votes for (svm-predict's without -b); with `probabilities`
    // also each label's probability, in label order. The probabilities are LibSVM's estimates
    // (sigmoids fitted to the decision values by cross-validation during training, then coupled
    // over the pairs of classes): their largest can belong to another label than the one returned,
    // which is always the decision's. Precondition: loaded, and hasProbability() when
    // `probabilities` is given.
    int predict(const FeatureMap& features, QList<double>* probabilities) const;

private:
    svm_model* model = nullptr;
};

} // namespace tesk

#endif
