#include "liblinear_models.h"

#include "solver_files.h"

#include <linear.h>


#include <climits>
#include <cstdlib>

namespace tesk {

namespace {

constexpr int solverType = L2R_L2LOSS_SVC_DUAL;
constexpr double tolerance = 0.1;   // liblinear-train's default for -s 1
constexpr double biasValue = 1.0;

void silence()
{
    set_print_string_function([](const char*) {});
}

// LIBLINEAR's nodes of one picture: key k as feature k + 1, those beyond `features` left out
// (when `features` is not negative), then the bias feature `features` + 1 when `bias` is not
// negative.
std::vector<feature_node> nodesOf(const QMap<int, double>& map, int features, double bias)
{
    std::vector<feature_node> nodes;
    nodes.reserve(size_t(map.size()) + 2);
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (features >= 0 && it.key() >= features)
            break;
        nodes.push_back({it.key() + 1, it.value()});
    }
    if (bias >= 0.0)
        nodes.push_back({features + 1, bias});
    nodes.push_back({-1, 0.0});
    return nodes;
}

// A training set in LIBLINEAR's arrays, alive as long as a model trained on it. `n` is the
// largest feature of the pictures used, plus the bias feature: liblinear-train's count.
struct Problem
{
    std::vector<std::vector<feature_node>> nodes;
    std::vector<feature_node*> rows;
    std::vector<double> y;
    problem data = {};
    bool fits = true;   // false when the features pass LIBLINEAR's int counts

    Problem(const std::vector<QMap<int, double>>& features, const QList<int>& labels, const QList<int>& use,
            int classes)
    {
        qint64 largest = 0;   // LIBLINEAR's largest feature
        for (int i : use)
            if (!features[size_t(i)].isEmpty())
                largest = std::max(largest, qint64(features[size_t(i)].lastKey()) + 1);
        // The bias is one feature more; the weights, a row for each, a column for each class
        // (one for two), are counted in an int.
        const qint64 columns = classes == 2 ? 1 : classes;
        fits = (largest + 1) * std::max<qint64>(columns, 1) <= INT_MAX;
        if (!fits)
            return;
        for (int i : use) {
            nodes.push_back(nodesOf(features[size_t(i)], int(largest), biasValue));
            y.push_back(labels[i]);
        }
        for (std::vector<feature_node>& row : nodes)
            rows.push_back(row.data());
        data.l = int(rows.size());
        data.n = int(largest) + 1;
        data.y = y.data();
        data.x = rows.data();
        data.bias = biasValue;
    }
};

parameter parameters(double c)
{
    parameter p = {};
    p.solver_type = solverType;
    p.eps = tolerance;
    p.C = c;
    p.p = 0.1;
    return p;
}

int classesOf(const QList<int>& labels, const QList<int>& use)
{
    QList<int> seen;
    for (int i : use)
        if (!seen.contains(labels[i]))
            seen << labels[i];
    return int(seen.size());
}



// The trained model, or null with the reason in `error`.
model* trained(const Problem& training, double c, unsigned seed, QString& error)
{
    if (!training.fits) {
        error = QStringLiteral("LIBLINEAR cannot count the weights of so many keys for so many classes");
        return nullptr;
    }
    const parameter p = parameters(c);
    if (const char* refused = check_parameter(&training.data, &p)) {
        error = QStringLiteral("LIBLINEAR refuses the parameters: %1").arg(QString::fromUtf8(refused));
        return nullptr;
    }
    std::srand(seed);
    return train(&training.data, &p);
}

} // namespace

struct LoadedLinear::Weights
{
    model* loaded = nullptr;
};

QByteArray trainLinear(const std::vector<QMap<int, double>>& features, const QList<int>& labels,
                       const QList<int>& use, double c, unsigned seed, QString& error)
{
    silence();
    const QList<int> used = use.isEmpty() ? everything(features.size()) : use;
    const Problem training(features, labels, used, classesOf(labels, used));
    model* made = trained(training, c, seed, error);
    if (!made)
        return QByteArray();
    const QByteArray text = savedThroughFile(QStringLiteral("LIBLINEAR"), [made](const char* path) {
        return save_model(path, made);
    }, error);
    free_and_destroy_model(&made);
    return text;
}

QList<int> linearFold(const std::vector<QMap<int, double>>& features, const QList<int>& labels,
                      const QList<int>& train, const QList<int>& predict, double c, unsigned seed)
{
    silence();
    const Problem training(features, labels, train, classesOf(labels, train));
    QString error;
    model* made = trained(training, c, seed, error);
    QList<int> predicted;
    if (!made)
        return predicted;
    for (int i : predict)
        predicted << int(::predict(made, nodesOf(features[size_t(i)], made->nr_feature, made->bias).data()));
    free_and_destroy_model(&made);
    return predicted;
}

LoadedLinear::~LoadedLinear()
{
    if (weights)
        free_and_destroy_model(&weights->loaded);
    delete weights;
}

bool LoadedLinear::load(const QByteArray& text, QString& error)
{
    model* loaded = nullptr;
    const auto load = [&loaded](const char* path) {
        silence();
        loaded = load_model(path);
    };
    if (!loadedThroughFile(text, QStringLiteral("LIBLINEAR"), load, error))
        return false;
    if (!loaded) {
        error = QStringLiteral("LIBLINEAR could not load its LIBLINEAR section");
        return false;
    }
    if (weights)
        free_and_destroy_model(&weights->loaded);
    else
        weights = new Weights;
    weights->loaded = loaded;
    return true;
}

int LoadedLinear::predict(const QMap<int, double>& features) const
{
    const model* loaded = weights->loaded;
    return int(::predict(loaded, nodesOf(features, loaded->nr_feature, loaded->bias).data()));
}

} // namespace tesk
