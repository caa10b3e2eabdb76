// LIBLINEAR as the tool uses it: a linear support-vector classifier trained from feature maps,
// its model's text through a private temporary file (LIBLINEAR saves and loads by path only),
// and prediction.
//
//     QString error;
//     const QByteArray text = tesk::trainLinear(features, labels, {}, 0.5, 1, error);
//     tesk::LoadedLinear linear;
//     if (linear.load(text, error)) { int label = linear.predict(features[0]); }
//
// The classifier is LIBLINEAR's L2-regularised L2-loss support-vector machine solved in the
// dual (its -s 1, scikit-learn's LinearSVC), one class against the rest, with a bias feature of
// value 1 (-B 1) so that the hyperplanes need not pass through the origin, and LIBLINEAR's own
// stopping tolerance (0.1): a model equals liblinear-train -s 1 -B 1 -c C on the same lines. The
// features' keys count from 0 and LIBLINEAR's from 1: key k is LIBLINEAR's feature k + 1, and
// the model's nr_feature is the largest key of the training pictures plus 1.
//
// LIBLINEAR keeps process-wide state: the dual solver visits the pictures in an order drawn with
// rand(), so every training seeds it first with srand(seed) and gives the same model for the
// same data whatever ran before it in the process; it prints its progress on standard output,
// which carries data here, so its printing is switched off. It has no probability estimates for
// this classifier (only for logistic regression).
#ifndef TESK_FRONTEND_LIBLINEAR_MODELS_H
#define TESK_FRONTEND_LIBLINEAR_MODELS_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <vector>

namespace tesk {

// Trains the classifier with cost `c` on features[i] labelled labels[i] for the `use`d positions
// (all when empty) and returns LIBLINEAR's model text; empty, with the reason in `error`, when
// LIBLINEAR refuses the parameters, the weights would pass LIBLINEAR's int counts, or the text
// cannot be had.
QByteArray trainLinear(const std::vector<QMap<int, double>>& features, const QList<int>& labels,
                       const QList<int>& use, double c, unsigned seed, QString& error);

// The labels LIBLINEAR predicts for features[i], i in `predict`, when trained on the positions in
// `train`: one fold of a cross-validation, without writing a model. Empty when the training is
// refused, as trainLinear says why.
QList<int> linearFold(const std::vector<QMap<int, double>>& features, const QList<int>& labels,
                      const QList<int>& train, const QList<int>& predict, double c, unsigned seed);

// A model loaded from its text. Not copyable: it owns LIBLINEAR's model.
class LoadedLinear
{
public:
    LoadedLinear() = default;
    ~LoadedLinear();
    LoadedLinear(const LoadedLinear&) = delete;
    LoadedLinear& operator=(const LoadedLinear&) = delete;

    // Loads text that checkLinearSection has accepted; false with the reason in `error`.
    bool load(const QByteArray& text, QString& error);
    // The label of the largest decision value (for two classes, the sign of the one), as
    // liblinear-predict gives it: keys beyond the model's features are left out, as it leaves
    // them. Precondition: loaded.
    int predict(const QMap<int, double>& features) const;

private:
    struct Weights;
    Weights* weights = nullptr;
};

} // namespace tesk

#endif
