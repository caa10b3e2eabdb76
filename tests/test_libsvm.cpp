// The LibSVM arrays and the tool's LibSVM text against the real LibSVM: trained and predicted in
// memory, through svm-train and svm-predict, and across the two. The cases through the tool are
// built only with the tool (TESK_TOOL_PATH names it).
#include <libTESK/CImage.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

#include <libsvm/svm.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// Seeded synthetic grey pictures become normalised histograms in LibSVM's node form, and
// classifiers built on them must name the texture of pictures they were not trained on. Data
// starts in examples() and then takes one of two paths: arrays() keeps it in memory, while
// toolLines() saves each picture and collects the text the tool prints. Both paths end in
// comparisons with the labels and, for the text, with the in-memory nodes themselves. The
// assertions here come first because NodeArray hands CSvmNode arrays to LibSVM by a pointer cast.
static_assert(sizeof(CSvmNode) == sizeof(svm_node), "a node array must be LibSVM's own");
// Equal size alone would not do: an int and a double commonly take 16 bytes in either order, so
// swapped fields would pass the check above.
static_assert(offsetof(CSvmNode, index) == offsetof(svm_node, index), "a node array must be LibSVM's own");
static_assert(offsetof(CSvmNode, value) == offsetof(svm_node, value), "a node array must be LibSVM's own");

namespace {

// The values double as class labels and as the loop range in examples(), so they must run from 0
// without gaps and textureKinds must equal their number. The order matters too: a case with 3
// kinds leaves out Noise.
enum Texture { HorizontalStripes, VerticalStripes, Checkerboard, Noise };
constexpr int textureKinds = 4;
constexpr int pictureSize = 40;

// A grey picture of the kind, varied by period, phase and noise drawn from `random`.
CImage texture(Texture kind, std::mt19937& random)
{
    std::uniform_real_distribution<double> period(6.0, 10.0), phase(0.0, 6.283185307179586), amplitude(70.0, 110.0);
    std::normal_distribution<double> noise(0.0, 8.0);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // The order of these draws is part of the test data. Adding, removing or swapping one changes
    // this picture and each later one from the same engine.
    const double p = period(random), f = phase(random), a = amplitude(random);
    // The phase lies below 6.29, so the offset is 0 to 18 columns; a phase of 2.5 gives 7. It is
    // never negative, which keeps the division and remainder of the checkerboard simple.
    const int offset = int(f * 3.0);
    std::vector<char> bytes(size_t(pictureSize) * pictureSize);
    for (int y = 0; y < pictureSize; ++y)
        for (int x = 0; x < pictureSize; ++x) {
            double v = 128.0;
            switch (kind) {
            case HorizontalStripes: v += a * std::sin(6.283185307179586 * y / p + f); break;
            case VerticalStripes: v += a * std::sin(6.283185307179586 * x / p + f); break;
            // int(p) is the side of a square, 6 to 9 pixels. With p = 7.8, offset 3, x = 5 and y =
            // 8, the sum is 8 / 7 + 8 / 7 = 2, which is even, so the pixel is darkened by a.
            case Checkerboard: v += a * ((((x + offset) / int(p)) + y / int(p)) % 2 ? 1.0 : -1.0); break;
            case Noise: v += a * uniform(random); break;
            }
            v += noise(random);
            // Amplitude plus noise can pass either end of the byte range, so the value is clamped
            // before narrowing; otherwise a bright pixel could wrap to a dark one. Where char is
            // signed, 200 is stored as -56 with the same bits.
            bytes[size_t(y) * pictureSize + x] = char(std::lround(std::min(255.0, std::max(0.0, v))));
        }
    return CImage(bytes.data(), pictureSize, pictureSize, IT_GRAY);
}

struct Example
{
    int label;
    CImage picture;
};

// `perKind` pictures of each of the first `kinds` textures; the label is the texture's number.
std::vector<Example> examples(int kinds, int perKind, unsigned seed)
{
    // One engine serves the whole set, so a picture depends on all those drawn before it. Labels
    // cycle 0, 1, 2, 3, 0 and so on, and 4 kinds with 6 each give 24 pictures.
    std::mt19937 random(seed);
    std::vector<Example> result;
    for (int n = 0; n < perKind; ++n)
        for (int kind = 0; kind < kinds; ++kind)
            result.push_back({kind, texture(Texture(kind), random)});
    return result;
}

// Sole owner of one node array, released with free(), so the pointer must come from the malloc
// family. A moved-from object holds null, which free() ignores; copying is deleted because two
// owners would free the same block twice.
struct NodeArray
{
    CSvmNode* nodes = nullptr;
    NodeArray(CSvmNode* nodes) : nodes(nodes) {}
    ~NodeArray() { free(nodes); }
    NodeArray(NodeArray&& other) noexcept : nodes(other.nodes) { other.nodes = nullptr; }
    NodeArray(const NodeArray&) = delete;
    const svm_node* svm() const { return reinterpret_cast<const svm_node*>(nodes); }
};

// The normalised histogram of every picture as a LibSVM array, straight from the library.
std::vector<NodeArray> arrays(const CSystem& system, const std::vector<Example>& set)
{
    std::vector<NodeArray> result;
    for (const Example& example : set) {
        // The histogram is deleted at the end of each pass while the node array lives on in the
        // result, so the two are owned and released separately.
        std::unique_ptr<CTesk> histogram(system.computeHistogram(example.picture, 6));
        // Must come before the export: the tool is run with --normalize, and its text is compared
        // with these values exactly.
        histogram->normalize();
        result.emplace_back(histogram->getLibSvmVector());
    }
    return result;
}

svm_parameter parameters(int kernel)
{
    // Zeroing matters for the fields not set below: no class weights, so LibSVM reads no weight
    // arrays, and no probability estimates. The linear kernel ignores gamma.
    svm_parameter p{};
    p.svm_type = C_SVC;
    p.kernel_type = kernel;
    p.gamma = 1.0;
    p.C = 100.0;
    p.cache_size = 20;
    p.eps = 1e-3;
    p.shrinking = 1;
    return p;
}

struct ModelDeleter
{
    void operator()(svm_model* model) const { svm_free_and_destroy_model(&model); }
};
using Model = std::unique_ptr<svm_model, ModelDeleter>;

void silenceLibSvm()
{
    // The print function is global to the process, so one call silences training in later tests as
    // well, and repeating it is harmless.
    svm_set_print_string_function([](const char*) {});
}

// ---- In memory ----------------------------------------------------------------------------------

struct KernelCase
{
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    int kernel;
    const char* specification;
    int kinds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KernelCase; otherwise the parameter is printed as raw bytes.
void PrintTo(const KernelCase& c, std::ostream* os)
{
    *os << c.name;
}

class InMemory : public ::testing::TestWithParam<KernelCase>
{
};

TEST_P(InMemory, TrainedArraysClassifyHeldApartPictures)
{
    silenceLibSvm();
    const KernelCase& c = GetParam();
    const CSystem system(c.specification);
    // Different seeds keep the two sets apart; with the same seed the held-apart pictures would
    // repeat the training ones.
    const std::vector<Example> training = examples(c.kinds, 6, 11);
    const std::vector<Example> heldApart = examples(c.kinds, 4, 12);
    const std::vector<NodeArray> trainingArrays = arrays(system, training);

    std::vector<double> labels;
    std::vector<svm_node*> rows;
    for (size_t i = 0; i < training.size(); ++i) {
        labels.push_back(training[i].label);
        // Only the pointer is stored. A model from svm_train keeps pointing into these nodes for
        // its support vectors, so trainingArrays must outlive the last prediction. The cast is
        // needed because svm_problem holds non-const pointers.
        rows.push_back(const_cast<svm_node*>(trainingArrays[i].svm()));
    }
    svm_problem problem{int(rows.size()), labels.data(), rows.data()};
    const svm_parameter p = parameters(c.kernel);
    // LibSVM returns null when the parameters are acceptable and a message otherwise.
    ASSERT_EQ(svm_check_parameter(&problem, &p), nullptr);
    const Model model(svm_train(&problem, &p));
    ASSERT_NE(model, nullptr);

    const std::vector<NodeArray> testArrays = arrays(system, heldApart);
    // Exact comparison is right here: classification returns one of the training labels, and small
    // integers are exact as doubles.
    for (size_t i = 0; i < heldApart.size(); ++i)
        EXPECT_EQ(svm_predict(model.get(), testArrays[i].svm()), double(heldApart[i].label)) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(
    LibSvm, InMemory,
    ::testing::Values(KernelCase{"LinearTwoKinds", LINEAR, "Lx(2,16)+Ly(2,16)", 2},
                      KernelCase{"LinearFourKinds", LINEAR, "Lx(2,16)+Ly(2,16)", 4},
                      KernelCase{"RbfFourKinds", RBF, "Lx(2,16)+Ly(2,16)", 4},
                      KernelCase{"RbfSecondDerivatives", RBF, "Lxx(2,8)+Lyy(2,8)+Lxy(2,8)", 3}),
    [](const ::testing::TestParamInfo<KernelCase>& info) { return std::string(info.param.name); });

// ---- Through the tool and LibSVM's programs -----------------------------------------------------

#ifdef TESK_TOOL_PATH

class ThroughTheTool : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so a missing program is reported as a
    // failure by name, not as a later process error.
    void SetUp() override
    {
        silenceLibSvm();
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QFile::exists(TESK_TOOL_PATH)) << TESK_TOOL_PATH;
        ASSERT_TRUE(QFile::exists(TESK_SVM_TRAIN)) << "svm-train (libsvm-tools) was not found";
        ASSERT_TRUE(QFile::exists(TESK_SVM_PREDICT)) << "svm-predict (libsvm-tools) was not found";
    }

    // Saves the pictures and returns the tool's LibSVM lines for them, one label at a time as a
    // user would run it, concatenated in the pictures' order.
    QStringList toolLines(const std::vector<Example>& set, const QString& name)
    {
        QStringList lines;
        for (size_t i = 0; i < set.size(); ++i) {
            // The name prefix keeps sets apart in the shared folder: train-0.ppm and test-0.ppm do
            // not overwrite each other.
            const QString path = folder.filePath(QStringLiteral("%1-%2.ppm").arg(name).arg(i));
            EXPECT_EQ(set[i].picture.saveToFile(path), 0);
            // No channel specification is passed, so the tool's default must equal the one the
            // tests give to CSystem for the comparisons to hold.
            const QString out = run(TESK_TOOL_PATH, {QStringLiteral("histogram"), QStringLiteral("--libsvm"),
                                                     QStringLiteral("--normalize"), QStringLiteral("--label"),
                                                     QString::number(set[i].label), path});
            lines << out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        return lines;
    }

    QString writeLines(const QString& name, const QStringList& lines)
    {
        // The file is closed, and so flushed, when this function returns, before another program
        // is started on the path.
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        return path;
    }

    static QString run(const QString& program, const QStringList& arguments)
    {
        // Waits up to two minutes for the program to end, so files it writes are complete for the
        // next step. The checks are non-fatal because GoogleTest's ASSERT macros cannot be used in
        // a function that returns a value.
        QProcess process;
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": "
                                         << process.readAllStandardError().toStdString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // The nodes of one LibSVM text line, ended by index -1 as LibSVM keeps them.
    static std::vector<svm_node> parse(const QString& line, double& label)
    {
        // The line "2 1:0.25 7:0.75" gives label 2 and the nodes {1, 0.25}, {7, 0.75}, {-1, 0}.
        // Missing parts read as 0 instead of going out of range.
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        label = words.value(0).toDouble();
        std::vector<svm_node> nodes;
        for (qsizetype w = 1; w < words.size(); ++w) {
            const QStringList pair = words[w].split(QLatin1Char(':'));
            nodes.push_back({pair.value(0).toInt(), pair.value(1).toDouble()});
        }
        nodes.push_back({-1, 0.0});
        return nodes;
    }

    QTemporaryDir folder;
};

TEST_F(ThroughTheTool, TextCarriesTheInMemoryArraysExactly)
{
    const CSystem system("Lx(2,16)+Ly(2,16)");
    const std::vector<Example> set = examples(textureKinds, 2, 21);
    const QStringList lines = toolLines(set, QStringLiteral("p"));
    ASSERT_EQ(lines.size(), qsizetype(set.size()));
    const std::vector<NodeArray> memory = arrays(system, set);
    for (size_t i = 0; i < set.size(); ++i) {
        double label = -1;
        const std::vector<svm_node> text = parse(lines[qsizetype(i)], label);
        EXPECT_EQ(label, set[i].label);
        size_t n = 0;
        for (; memory[i].nodes[n].index != -1; ++n) {
            // Stops before reading past the parsed nodes. With two nodes and the end marker,
            // text.size() is 3, so n may be 0 or 1, and a third in-memory node fails here.
            ASSERT_LT(n + 1, text.size()) << "picture " << i;
            EXPECT_EQ(text[n].index, memory[i].nodes[n].index) << "picture " << i << " node " << n;
            EXPECT_EQ(text[n].value, memory[i].nodes[n].value) << "picture " << i << " node " << n;
        }
        // Catches the opposite case, where the text has more nodes than the array; the loop alone
        // would not notice them.
        EXPECT_EQ(text.size(), n + 1) << "picture " << i;
        EXPECT_GE(n, 2u) << "a texture fills more than one bin";
    }
}

TEST_F(ThroughTheTool, SvmTrainAndSvmPredictAcceptTheTextAndAgreeWithMemory)
{
    const std::vector<Example> training = examples(textureKinds, 6, 31);
    const std::vector<Example> heldApart = examples(textureKinds, 3, 32);
    const QString trainFile = writeLines(QStringLiteral("train.svm"), toolLines(training, QStringLiteral("train")));
    const QStringList testLines = toolLines(heldApart, QStringLiteral("test"));
    const QString testFile = writeLines(QStringLiteral("test.svm"), testLines);
    const QString modelFile = folder.filePath(QStringLiteral("model"));
    const QString predictions = folder.filePath(QStringLiteral("predictions"));
    // Linear kernel and cost 100, matching parameters(LINEAR). Training must finish first, since
    // svm-predict reads the model file it writes.
    run(TESK_SVM_TRAIN, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("0"), QStringLiteral("-c"),
                         QStringLiteral("100"), trainFile, modelFile});
    run(TESK_SVM_PREDICT, {QStringLiteral("-q"), testFile, modelFile, predictions});

    QFile file(predictions);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList predicted = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(predicted.size(), qsizetype(heldApart.size()));
    for (size_t i = 0; i < heldApart.size(); ++i)
        EXPECT_EQ(predicted[qsizetype(i)].toDouble(), heldApart[i].label) << "held-apart picture " << i;

    // The model trained from the text reads the in-memory arrays as svm-predict read the text:
    // the same class, and the same decision values to the last bit.
    const Model model(svm_load_model(modelFile.toLocal8Bit().constData()));
    ASSERT_NE(model, nullptr);
    const CSystem system("Lx(2,16)+Ly(2,16)");
    const std::vector<NodeArray> memory = arrays(system, heldApart);
    const int classes = svm_get_nr_class(model.get());
    // LibSVM decides between each pair of classes, so 4 classes give 4 * 3 / 2 = 6 values.
    // svm_predict_values fills that many without knowing the buffer's length, so the vectors below
    // must be this large.
    const size_t pairs = size_t(classes) * size_t(classes - 1) / 2;
    for (size_t i = 0; i < heldApart.size(); ++i) {
        EXPECT_EQ(svm_predict(model.get(), memory[i].svm()), predicted[qsizetype(i)].toDouble()) << "picture " << i;
        double label = -1;
        const std::vector<svm_node> text = parse(testLines[qsizetype(i)], label);
        std::vector<double> fromMemory(pairs), fromText(pairs);
        svm_predict_values(model.get(), memory[i].svm(), fromMemory.data());
        svm_predict_values(model.get(), text.data(), fromText.data());
        EXPECT_EQ(fromMemory, fromText) << "picture " << i;
    }
}

#endif

} // namespace
