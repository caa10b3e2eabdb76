/*
 * Routes training, fold predictions and prediction to the LIBLINEAR or the LibSVM routines, by the
 * solver named in the settings or the model. Training hands back the model as text, and only once
 * that text has been parsed again. LoadedClassifier::load records the solver that its other
 * methods branch on, so it comes first.
 */
#include "classifiers.h"

namespace tesk {

QByteArray trainClassifier(const std::vector<FeatureMap>& features, const QList<int>& labels, const QList<int>& use,
                           const SvmSettings& settings, unsigned seed, int classes, qint64 keys, QString& error)
{
    const bool linear = settings.solver == ModelFile::LibLinear;
    const QByteArray text = linear ? trainLinear(features, labels, use, settings.c, seed, error)
                                   : trainSvm(features, labels, use, settings, seed, error);
    // Skips the read-back and leaves error as the trainer set it.
    if (text.isEmpty())
        return text;
    QString why;
    bool read = false;
    if (linear) {
        LinearSection found;
        read = checkLinearSection(text, classes, keys, found, why);
    } else {
        SvmSection found;
        read = checkSvmSection(text, classes, keys, found, why);
    }
    // The parsed section is dropped: it only decides between returning the text and an empty array
    // with error set.
    if (!read) {
        error = QStringLiteral("%1 wrote a model this tesk does not read back: %2")
                    .arg(linear ? QStringLiteral("LIBLINEAR") : QStringLiteral("LibSVM"), why);
        return QByteArray();
    }
    return text;
}

QList<int> foldPredictions(const std::vector<FeatureMap>& features, const QList<int>& labels, const QList<int>& train,
                           const QList<int>& predict, const SvmSettings& settings, unsigned seed)
{
    if (settings.solver == ModelFile::LibLinear)
        return linearFold(features, labels, train, predict, settings.c, seed);
    return crossValidationFold(features, labels, train, predict, settings, seed);
}

bool LoadedClassifier::load(const ModelFile& model, QString& error)
{
    solver = model.solver;
    // solver is already overwritten when this returns false.
    return solver == ModelFile::LibLinear ? linear.load(model.svm, error) : svm.load(model.svm, error);
}

bool LoadedClassifier::hasProbability() const
{
    return solver == ModelFile::LibSvm && svm.hasProbability();
}

int LoadedClassifier::predict(const FeatureMap& features, QList<double>* probabilities) const
{
    // The linear branch leaves probabilities untouched, matching hasProbability's false.
    if (solver == ModelFile::LibLinear)
        return linear.predict(features);
    return svm.predict(features, probabilities);
}

} // namespace tesk
