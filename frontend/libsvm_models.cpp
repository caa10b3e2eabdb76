/*
 * Turns sparse feature maps into LibSVM's node arrays and runs C-SVC training and prediction on
 * them. trainSvm and crossValidationFold share one path: silence the library, build a Problem,
 * fill the parameters, seed rand(), train, use the model and free it. The first returns the model
 * as text, the second only the predicted labels. LoadedSvm takes such text back through a file and
 * converts each query with the same nodesOf, so keys mean the same in training and prediction.
 */
#include "libsvm_models.h"

#include "solver_files.h"

#include <libsvm/svm.h>


#include <cstdlib>

namespace tesk {

namespace {

void silence()
{
    // The print function is global to the process, so this also holds for LibSVM calls made
    // elsewhere later.
    svm_set_print_string_function([](const char*) {});
}

// LibSVM walks two rows in step by index and stops at index -1, so indices must ascend, which
// QMap's key order gives. {3: 0.5, 7: 1} becomes (3, 0.5), (7, 1), (-1, 0); an empty map becomes
// the end mark alone.
std::vector<svm_node> nodesOf(const FeatureMap& features)
{
    std::vector<svm_node> nodes;
    nodes.reserve(size_t(features.size()) + 1);
    for (auto it = features.cbegin(); it != features.cend(); ++it)
        nodes.push_back({it.key(), it.value()});
    nodes.push_back({-1, 0.0});
    return nodes;
}

svm_parameter parameters(const SvmSettings& settings)
{
    // Zeroing leaves nr_weight at 0, so no class gets a cost of its own.
    svm_parameter p = {};
    p.svm_type = C_SVC;
    p.kernel_type = settings.rbf ? RBF : LINEAR;
    p.gamma = settings.gamma;
    p.C = settings.c;
    p.cache_size = 100;
    p.eps = 1e-3;
    p.shrinking = 1;
    p.probability = settings.probability ? 1 : 0;
    return p;
}

// A training set in LibSVM's arrays, alive as long as a model trained on it.
struct Problem
{
    std::vector<std::vector<svm_node>> nodes;
    std::vector<svm_node*> rows;
    std::vector<double> y;
    svm_problem problem = {};

    // The raw pointers are taken only once the vectors have stopped growing, since a reallocation
    // would leave them dangling. A copied Problem would still point into the original's arrays.
    Problem(const std::vector<FeatureMap>& features, const QList<int>& labels, const QList<int>& use)
    {
        for (int i : use) {
            nodes.push_back(nodesOf(features[size_t(i)]));
            y.push_back(labels[i]);
        }
        for (std::vector<svm_node>& row : nodes)
            rows.push_back(row.data());
        problem.l = int(rows.size());
        problem.y = y.data();
        problem.x = rows.data();
    }
};



} // namespace

QByteArray trainSvm(const std::vector<FeatureMap>& features, const QList<int>& labels, const QList<int>& use,
                    const SvmSettings& settings, unsigned seed, QString& error)
{
    silence();
    const Problem training(features, labels, use.isEmpty() ? everything(features.size()) : use);
    const svm_parameter p = parameters(settings);
    // A null return means the parameters are accepted.
    if (const char* refused = svm_check_parameter(&training.problem, &p)) {
        error = QStringLiteral("LibSVM refuses the parameters: %1").arg(QString::fromUtf8(refused));
        return QByteArray();
    }
    std::srand(seed);
    svm_model* model = svm_train(&training.problem, &p);
    const QByteArray text = savedThroughFile(QStringLiteral("LibSVM"), [model](const char* path) {
        return svm_save_model(path, model);
    }, error);
    // The trained model's support vectors point into `training`, so it is saved and freed while
    // that is still alive.
    svm_free_and_destroy_model(&model);
    return text;
}

QList<int> crossValidationFold(const std::vector<FeatureMap>& features, const QList<int>& labels,
                               const QList<int>& train, const QList<int>& predict, const SvmSettings& settings,
                               unsigned seed)
{
    silence();
    const Problem training(features, labels, train);
    const svm_parameter p = parameters(settings);
    std::srand(seed);
    svm_model* model = svm_train(&training.problem, &p);
    QList<int> predicted;
    for (int i : predict)
        predicted << int(svm_predict(model, nodesOf(features[size_t(i)]).data()));
    svm_free_and_destroy_model(&model);
    return predicted;
}

LoadedSvm::~LoadedSvm()
{
    // LibSVM ignores a null model, so an object that never loaded one is destroyed the same way.
    svm_free_and_destroy_model(&model);
}

bool LoadedSvm::load(const QByteArray& text, QString& error)
{
    const auto load = [this](const char* path) { model = svm_load_model(path); };
    if (!loadedThroughFile(text, QStringLiteral("LibSVM"), load, error))
        return false;
    // The callback reports nothing itself: text that LibSVM cannot parse shows only as a null
    // model.
    if (!model) {
        error = QStringLiteral("LibSVM could not load its LibSVM section");
        return false;
    }
    return true;
}

bool LoadedSvm::hasProbability() const
{
    return model && svm_check_probability_model(model);
}

int LoadedSvm::predict(const FeatureMap& features, QList<double>* probabilities) const
{
    const std::vector<svm_node> nodes = nodesOf(features);
    if (!probabilities)
        return int(svm_predict(model, nodes.data()));
    const int classes = svm_get_nr_class(model);
    std::vector<int> labels(size_t(classes), 0);
    svm_get_labels(model, labels.data());
    std::vector<double> estimates(size_t(classes), 0.0);
    // svm_predict_probability returns the class of the largest estimate, which the sigmoids fitted
    // after training need not give to the class the decision values vote for: the class is the
    // decision's, with or without the estimates.
    svm_predict_probability(model, nodes.data(), estimates.data());
    // LibSVM gives them in its own label order; the model's classes are numbered 0, 1, 2 ...
    *probabilities = QList<double>(classes, 0.0);
    // With labels {2, 0, 1} and estimates {0.2, 0.5, 0.3} the result is {0.5, 0.3, 0.2}. Labels
    // serve as positions here, so they must be 0 to classes - 1, each once.
    for (int i = 0; i < classes; ++i)
        (*probabilities)[labels[size_t(i)]] = estimates[size_t(i)];
    return int(svm_predict(model, nodes.data()));
}

} // namespace tesk
