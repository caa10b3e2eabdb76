// Any bytes through the model reader and through the checks of LibSVM's and LIBLINEAR's sections:
// none ever fails to answer; a section a check accepts loads in its library, which then predicts
// (LibSVM with probabilities when it has them) without reading past what it allocated; a whole
// model file that is accepted holds only keys below its joint bins (a set's summed over its
// histograms) times its cells, and writes back to bytes that read to the same model and write
// back to themselves. The libraries are not
// instrumented, so an over-read there shows only as a crash: the checks must stop every input
// that would cause one. The Python package's Model reads its files through the same
// readModelFile and loaders, so this harness is its loader's too.
//
// Input: the first byte picks the class count 2 .. 5 (bits 0-1) and the key limit (bits 2-3: 2^31,
// 1, 64, 1944) a section is checked against, and with bit 7 seals the text: a text beginning
// "tesk-model 2" gets the right checksum line for what follows its first two lines, so that the
// fuzzer reaches the checks behind the checksum. The rest is the text, read as a LibSVM section,
// as a LIBLINEAR section and as a whole model file.
#include "FuzzCheck.h"

#include "model_file.h"

#include <libTESK/global.h>

#include <libsvm/svm.h>
#include <linear.h>

#include <libTESK/CSpecification.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

namespace {

QString messages;

void loadAndPredict(const QByteArray& text, int classes, const tesk::SvmSection& found)
{
    static QTemporaryDir folder;
    CHECK(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("model"));
    QFile file(path);
    CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size());
    file.close();
    svm_model* model = svm_load_model(QFile::encodeName(path).constData());
    CHECK(model);
    CHECK(svm_get_nr_class(model) == classes);
    CHECK(svm_check_probability_model(model) == (found.probability ? 1 : 0));
    const svm_node nodes[] = {{0, 0.25}, {3, 0.5}, {70000, 1.0}, {-1, 0.0}};
    const int label = int(svm_predict(model, nodes));
    CHECK(label >= 0 && label < classes);
    if (found.probability) {
        std::vector<double> estimates(size_t(classes), 0.0);
        svm_predict_probability(model, nodes, estimates.data());
    }
    svm_free_and_destroy_model(&model);
}

void loadAndPredictLinear(const QByteArray& text, int classes, const tesk::LinearSection& found)
{
    static QTemporaryDir folder;
    CHECK(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("linear"));
    QFile file(path);
    CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size());
    file.close();
    model* loaded = load_model(QFile::encodeName(path).constData());
    CHECK(loaded);
    CHECK(get_nr_class(loaded) == classes && get_nr_feature(loaded) == found.features);
    // As the front end hands pictures over: features from 1 up to nr_feature, then the bias.
    std::vector<feature_node> nodes;
    for (int index : {1, 4, 65, 1944})
        if (index <= found.features)
            nodes.push_back({index, 0.5});
    if (found.bias)
        nodes.push_back({found.features + 1, loaded->bias});
    nodes.push_back({-1, 0.0});
    const int label = int(predict(loaded, nodes.data()));
    CHECK(label >= 0 && label < classes);
    free_and_destroy_model(&loaded);
}

bool sameModel(const tesk::ModelFile& a, const tesk::ModelFile& b)
{
    return a.kind == b.kind && a.solver == b.solver && a.specification == b.specification && a.border == b.border && a.grid == b.grid &&
           a.power == b.power && a.orientation == b.orientation && a.settings == b.settings &&
           a.classes == b.classes && a.svm == b.svm && a.measure == b.measure && a.k == b.k &&
           a.labels == b.labels && a.histograms == b.histograms;
}

// The text with its second line replaced by the checksum of what follows it.
QByteArray sealed(const QByteArray& text)
{
    const qsizetype first = text.indexOf('\n');
    const qsizetype second = first < 0 ? -1 : text.indexOf('\n', first + 1);
    if (!text.startsWith("tesk-model 2\n") || second < 0)
        return text;
    const QByteArray body = text.mid(second + 1);
    return "tesk-model 2\nchecksum sha256 " + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() +
           '\n' + body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const bool quiet = [] {
        aout.setString(&messages);   // the library's lines from the specification parser
        svm_set_print_string_function([](const char*) {});
        set_print_string_function([](const char*) {});
        return true;
    }();
    (void)quiet;
    const int classes = 2 + data[0] % 4;
    const qint64 keyLimits[] = {qint64(1) << 31, 1, 64, 1944};
    const qint64 keys = keyLimits[(data[0] >> 2) & 3];
    QByteArray text(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    if (data[0] & 0x80)
        text = sealed(text);

    tesk::SvmSection found;
    QString error;
    if (tesk::checkSvmSection(text, classes, keys, found, error)) {
        CHECK(error.isEmpty());
        CHECK(found.supportVectors >= 1);
        loadAndPredict(text, classes, found);
    } else {
        CHECK(!error.isEmpty());
    }

    tesk::LinearSection linear;
    error.clear();
    if (tesk::checkLinearSection(text, classes, keys, linear, error)) {
        CHECK(error.isEmpty());
        CHECK(linear.features >= 0 && linear.features <= keys);
        loadAndPredictLinear(text, classes, linear);
    } else {
        CHECK(!error.isEmpty());
    }

    tesk::ModelFile model;
    error.clear();
    if (tesk::readModelFile(text, model, error)) {
        CHECK(error.isEmpty());
        CHECK(model.format == 1 || model.format == 2);
        CHECK(tesk::formatWarning(model).isEmpty() == (model.format == 2));
        CHECK((model.orientation == tesk::ModelFile::OrientationNotRecorded) == (model.format == 1));
        const qint64 modelKeys = CSpecification::parseSet(model.specification).jointBins() * model.grid * model.grid;
        CHECK(modelKeys >= 1 && modelKeys <= qint64(1) << 31);
        for (const QMap<int, double>& bins : model.histograms)
            CHECK(bins.isEmpty() || (bins.firstKey() >= 0 && bins.lastKey() < modelKeys));
        // A format-1 model is written as format 2, which needs the orientation.
        if (model.orientation == tesk::ModelFile::OrientationNotRecorded)
            model.orientation = tesk::ModelFile::OrientationTurned;
        const QByteArray written = tesk::writeModelFile(model);
        tesk::ModelFile again;
        CHECK(tesk::readModelFile(written, again, error));
        CHECK(sameModel(model, again));
        CHECK(tesk::writeModelFile(again) == written);
        if (model.kind == tesk::ModelFile::Svm && model.solver == tesk::ModelFile::LibLinear) {
            CHECK(model.format == 2);
            tesk::LinearSection section;
            CHECK(tesk::checkLinearSection(model.svm, int(model.classes.size()), modelKeys, section, error));
            loadAndPredictLinear(model.svm, int(model.classes.size()), section);
        } else if (model.kind == tesk::ModelFile::Svm) {
            tesk::SvmSection section;
            CHECK(tesk::checkSvmSection(model.svm, int(model.classes.size()), modelKeys, section, error));
            loadAndPredict(model.svm, int(model.classes.size()), section);
        }
    } else {
        CHECK(!error.isEmpty());
    }
    messages.clear();
    return 0;
}
