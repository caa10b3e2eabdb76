// The two solvers behind one loaded classifier: a LIBLINEAR model applied as liblinear-predict
// applies it, whatever keys a picture has beyond the model's features, and trained the same
// whatever drew from rand() before.
#include "classifiers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

tesk::ModelFile linearModel(const QByteArray& section, int classes)
{
    tesk::ModelFile model;
    model.kind = tesk::ModelFile::Svm;
    model.solver = tesk::ModelFile::LibLinear;
    for (int i = 0; i < classes; ++i)
        model.classes << QStringLiteral("class %1").arg(i);
    model.svm = section;
    return model;
}

TEST(Classifiers, LibLinearPredictsFromTheModelsFeaturesAndItsBias)
{
    // Two classes, the first label 1: a positive decision is class 1. Weights of keys 0 and 1,
    // then of the bias. Key 2 is beyond nr_feature: LIBLINEAR would weigh it by the bias's weight
    // if it were handed over as feature 3.
    const QByteArray section = "solver_type L2R_L2LOSS_SVC_DUAL\nnr_class 2\nlabel 1 0\nnr_feature 2\nbias 1\nw\n"
                               "-1.5 \n4 \n1 \n";
    tesk::LinearSection found;
    QString error;
    ASSERT_TRUE(tesk::checkLinearSection(section, 2, 10, found, error)) << error.toStdString();
    tesk::LoadedClassifier classifier;
    ASSERT_TRUE(classifier.load(linearModel(section, 2), error)) << error.toStdString();
    EXPECT_FALSE(classifier.hasProbability());
    const struct
    {
        const char* name;
        tesk::FeatureMap features;
        int label;
    } cases[] = {
        {"nothing: the bias alone", {}, 1},                      // 1
        {"key 0", {{0, 1.0}}, 0},                                // -1.5 + 1
        {"key 1", {{1, 0.25}}, 1},                               // 1 + 1
        {"key 0 and a key beyond", {{0, 1.0}, {2, 1.0}}, 0},     // -0.5, not 0.5
        {"far beyond", {{0, 1.0}, {2, 1.0}, {900, 7.0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifier.predict(c.features, nullptr), c.label);
    }
}

TEST(Classifiers, LibLinearOfSeveralClassesGivesTheLargestDecisionsLabel)
{
    // Three classes in the label order 2 0 1: one column each, the first largest winning.
    const QByteArray section = "solver_type L2R_L2LOSS_SVC_DUAL\nnr_class 3\nlabel 2 0 1\nnr_feature 2\nbias -1\nw\n"
                               "1 0 0 \n0 1 1 \n";
    tesk::LoadedClassifier classifier;
    QString error;
    ASSERT_TRUE(classifier.load(linearModel(section, 3), error)) << error.toStdString();
    EXPECT_EQ(classifier.predict({{0, 1.0}}, nullptr), 2);
    EXPECT_EQ(classifier.predict({{1, 1.0}}, nullptr), 0);   // a tie between labels 0 and 1: the first
    EXPECT_EQ(classifier.predict({{0, 1.0}, {1, 2.0}}, nullptr), 0);
}

TEST(Classifiers, TrainingIsSeededWhateverDrewFromRandBefore)
{
    // Three classes of points around three corners, mixed enough that the dual solver's order
    // shows in the weights.
    std::vector<tesk::FeatureMap> features;
    QList<int> labels;
    for (int i = 0; i < 60; ++i) {
        const int label = i % 3;
        tesk::FeatureMap point;
        point.insert(label, 1.0 + 0.01 * (i % 7));
        point.insert((label + 1) % 3, 0.3 + 0.05 * (i % 5));
        point.insert(3 + i % 4, 0.2);
        features.push_back(point);
        labels << label;
    }
    tesk::SvmSettings settings;
    settings.solver = tesk::ModelFile::LibLinear;
    settings.c = 8;
    QString error;
    const QByteArray first = tesk::trainClassifier(features, labels, {}, settings, 5, 3, 7, error);
    ASSERT_FALSE(first.isEmpty()) << error.toStdString();
    for (int i = 0; i < 17; ++i)
        std::rand();
    EXPECT_EQ(tesk::trainClassifier(features, labels, {}, settings, 5, 3, 7, error), first);
    EXPECT_NE(tesk::trainClassifier(features, labels, {}, settings, 6, 3, 7, error), first);
    // The features' largest key is 6: LIBLINEAR's nr_feature 7, with the bias's row after them.
    EXPECT_TRUE(first.contains("\nnr_feature 7\nbias 1\nw\n")) << first.constData();
    // Checked against the keys the caller gives: 6 keys do not hold key 6.
    EXPECT_TRUE(tesk::trainClassifier(features, labels, {}, settings, 5, 3, 6, error).isEmpty());
    EXPECT_TRUE(error.startsWith(QLatin1String("LIBLINEAR wrote a model this tesk does not read back: its nr_feature 7 "
                                               "is beyond the 6 keys")))
        << error.toStdString();
}

} // namespace
