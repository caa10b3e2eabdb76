// The file of `tesk train`, read by `tesk classify`: everything needed to classify a new picture
// the way the training pictures were, and the checks that keep a damaged file from reaching
// LibSVM's loader, which trusts every count it reads.
//
//     tesk::ModelFile model;
//     QString error;
//     if (!tesk::readModelFile(bytes, model, error))
//         tesk::printError(path + ": " + error);   // "truncated: 3 of the 12 support vectors"
//
// The text, one field a line, in this order:
//     tesk-model 1
//     kind svm                      (or nearest)
//     specification Lx(2,16,-9.5,9.25)+Ly(2,16,-9,9.75)
//     border 6
//     grid 2                        (N x N cells, 1 for the whole interior)
//     normalisation counted-pixels  (each cell's bins divided by the cell's pixel count)
//     power 0.5                     (the features: normalised bins raised to this power)
//     classes 3                     then one name a line, in label order (0, 1, 2 ...), with a
//                                   backslash, tab and line feed written \\, \t and \n
// then, for kind svm, the line "libsvm" and LibSVM's own model text to the end of the file; for
// kind nearest, "measure NAME", "k N", "histograms N" and N lines "LABEL key:value ...", the
// stored features of the model pictures in ascending key order.
//
// Only Qt Core and the library are used here, so that a fuzzer can drive the checks.
#ifndef TESK_TOOL_MODEL_FILE_H
#define TESK_TOOL_MODEL_FILE_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tesk {

constexpr int modelFormatVersion = 1;

struct ModelFile
{
    enum Kind { Svm, NearestNeighbours };

    Kind kind = Svm;
    QString specification;   // with every range written out
    int border = 0;
    int grid = 1;
    double power = 1.0;
    QStringList classes;     // in label order

    QByteArray svm;          // kind Svm: LibSVM's model text

    QString measure;         // kind NearestNeighbours
    int k = 1;
    QList<int> labels;       // each stored histogram's class
    QList<QMap<int, double>> histograms;
};

// The file's bytes. Precondition: the fields are those readModelFile accepts.
QByteArray writeModelFile(const ModelFile& model);

// Reads and checks the whole file; false with the reason for the user in `error` (no final full
// stop) when the header is foreign, damaged or truncated, when a field is out of range (a refused
// specification, a grid whose keys pass 2^31 - 1, class names that repeat), or when the LibSVM
// section or the stored histograms do not match the classes. The measure's name is not checked.
bool readModelFile(const QByteArray& bytes, ModelFile& model, QString& error);

// What checkSvmSection found.
struct SvmSection
{
    bool rbf = false;           // the kernel; linear otherwise
    bool probability = false;   // probA and probB are present
    int supportVectors = 0;
};

// Checks LibSVM's model text for `classes` classes before LibSVM loads it: a C-SVC model with a
// linear or RBF kernel, the header in LibSVM's order, nr_class equal to `classes`, as many rho
// values (and probA, probB when present) as pairs of classes, the labels 0 .. classes - 1 each once,
// nr_sv counts that sum to total_sv, exactly total_sv support-vector lines of classes - 1 finite
// coefficients and index:value pairs with indices from 0 strictly ascending, every number finite,
// every line ended, nothing after the last. False with the reason in `error`.
bool checkSvmSection(const QByteArray& text, int classes, SvmSection& found, QString& error);

} // namespace tesk

#endif
