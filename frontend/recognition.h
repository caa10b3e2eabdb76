// Recognition as every front end that classifies pictures does it: the comparison measures, the
// nearest-neighbour vote and the confusion table with its per-class figures. The options that
// choose them are the front ends' to read.
//
//     const Measure* measure = findMeasure("chi2");
//     Nearest found = nearestByVote(picture, models, classOf, *measure, 3, -1);
//     NearestModel model;                           // a model of tesk train --nearest
//     if (model.load(file, error))
//         label = model.classify(picture);
//     Confusion confusion(classes);
//     confusion.add(truth, classOf[found.model]);
//     const QString table = confusion.report();
//
// Everything is returned by value; the measures are static and live as long as the program.
#ifndef TESK_FRONTEND_RECOGNITION_H
#define TESK_FRONTEND_RECOGNITION_H

#include "model_file.h"

#include <libTESK/CTesk.h>

#include <QDataStream>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace tesk {

struct Measure
{
    const char* name;
    double (*compute)(const CTesk&, const CTesk&);
    bool similarity;   // the largest value is nearest; for a distance the smallest
};

// intersection, chi2, hellinger and l1, in the order `tesk compare` prints them.
const QList<Measure>& allMeasures();
// The measure of that name; null for none.
const Measure* findMeasure(const QString& name);

struct Nearest
{
    int model = -1;   // index among the models; -1 when none qualified
    double value = 0.0;
    QString error;    // why the comparison was lost (a worker killed twice, its result damaged)

    static Nearest lost(const QString& why)
    {
        Nearest found;
        found.error = why;
        return found;
    }
};

QDataStream& operator<<(QDataStream& stream, const Nearest& found);
QDataStream& operator>>(QDataStream& stream, Nearest& found);

// Which model a picture is nearest to, by vote among its k nearest models (`skip` left out), the
// class of model m being classOf[m]. The class most of them belong to wins, a tie between classes
// going to the class of the nearest; the result is the nearest model of that class. Models are
// visited in name order and one joins the ranking only behind every model at least as near, so
// among equal values the first in name order is the nearer; with k = 1 the nearest model wins.
Nearest nearestByVote(const CTesk& picture, const std::vector<CTesk>& models, const QList<int>& classOf,
                      const Measure& measure, int k, int skip);

// A nearest-neighbour model file (ModelFile::NearestNeighbours) ready to classify: its measure and
// its stored features, which every front end that applies such a model votes among, so that they
// give a picture the same class.
struct NearestModel
{
    const Measure* measure = nullptr;   // static; null until loaded
    int k = 1;
    QList<int> labels;                  // each stored histogram's class
    std::vector<CTesk> histograms;      // the stored features, in the file's order

    // Takes the file's measure, k and stored features; false with the reason ("damaged: unknown
    // measure 'x'") when its measure is none of allMeasures(). Precondition: readModelFile
    // accepted `file` and it is of kind NearestNeighbours. Builds library objects: the caller
    // holds the library as for any other call.
    bool load(const ModelFile& file, QString& error);
    // The class nearestByVote gives `picture`; -1 when no stored histogram could be compared with
    // it. Precondition: loaded.
    int classify(const CTesk& picture) const;
};

// Precision, recall and F1 of one class, or their mean over the classes. A share with nothing to
// divide (precision of a class never predicted, recall of a class no picture is of) is 0, as
// scikit-learn's zero_division=0 gives it, and counts as 0 in the means; F1 is 0 when both are.
struct ClassMeasures
{
    double precision = 0.0;
    double recall = 0.0;
    double f1 = 0.0;
    int support = 0;   // the pictures of the class; for a mean, all the pictures
};

// The per-class figures of a confusion table, as scikit-learn's classification_report gives them.
struct ClassFigures
{
    // Indices into Confusion::classes of the classes some picture is of or is classified as, in
    // name order: a class of the model that no picture is of and none is classified as has no
    // figures and takes no part in the means (scikit-learn's labels of y_true and y_pred).
    QList<int> classes;
    QList<ClassMeasures> measures;   // one for each of `classes`
    double accuracy = 0.0;           // 0 without pictures
    ClassMeasures macro;             // the plain mean over `classes`
    ClassMeasures weighted;          // the mean weighted by each class's support
};

// How the pictures of each true class were classified: rows are the true classes, columns the
// predicted ones, both in name order.
struct Confusion
{
    QStringList classes;
    QList<QList<int>> counts;
    int correct = 0;
    int total = 0;

    explicit Confusion(const QStringList& classes);
    void add(int truth, int predicted);
    ClassFigures figures() const;
    // The table; after a blank line the per-class figures (precision, recall, f1-score, support,
    // then the accuracy, macro avg and weighted avg rows), at three decimals; after another blank
    // line "accuracy: 0.969 (186 of 192)". Without pictures the figures are left out.
    QString report() const;
};

} // namespace tesk

#endif
