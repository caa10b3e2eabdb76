// The file of `tesk train`, read by `tesk classify` and the Python package: everything needed to
// classify a new picture the way the training pictures were, and the checks that keep a damaged
// file from reaching LibSVM's or LIBLINEAR's loader, which trust every count they read.
//
//     tesk::ModelFile model;
//     QString error;
//     if (!tesk::readModelFile(bytes, model, error))
//         tesk::printError(path + ": " + error);   // "truncated: 3 of the 12 support vectors"
//     else if (!tesk::formatWarning(model).isEmpty())
//         tesk::printError(path + ": " + tesk::formatWarning(model));
//
// Format 2, the one written, is text, one field a line, in this order:
//     tesk-model 2
//     checksum sha256 HEX           (64 lower-case hex digits: SHA-256 of every byte after this line)
//     kind svm                      (or nearest)
//     specification Lx(2,16,-9.5,9.25)+Ly(2,16,-9,9.75)
//     border 6
//     grid 2                        (N x N cells, 1 for the whole interior)
//     normalisation counted-pixels  (each cell's bins divided by the cell's pixel count)
//     power 0.5                     (the features: normalised bins raised to this power)
//     orientation yes               (yes: JPEG and PNG turned as their EXIF orientation says when
//                                   read; no: their stored pixels, as tesk train --no-orientation)
//     setting NAME VALUE            (none or more: what a person may want to know of the training,
//                                   kept as written and not used to classify; a name not known
//                                   here is read like any other; see below for those tesk train writes)
//     classes 3                     then one name a line, in label order (0, 1, 2 ...), with a
//                                   backslash, tab and line feed written \\, \t and \n
// then, for kind svm, the line "solver libsvm" and LibSVM's own model text to the end of the file,
// or the line "solver liblinear" and LIBLINEAR's model text as its save_model writes it (its
// feature k is key k - 1: LIBLINEAR numbers from 1);
// for kind nearest, "measure NAME", "k N", "histograms N" and N lines "LABEL key:value ...", the
// stored features of the model pictures in ascending key order. Every key (a support vector's
// index, a stored histogram's key) lies below the joint bins of the specification times the
// cells of the grid: a file whose keys do not fit its header is refused, whatever its checksum.
//
// A specification of several joint histograms (a set, "A;B", as CSpecification::parseSet reads
// it and canonicalText writes it) is stored on the specification line as one: its histograms
// share the one grid value, and its keys run histogram after histogram (CSystemSet), so that the
// keys of a set are the sum of its histograms' joint bins times the cells, CSystemSet::keyCount.
// Format 1 was written before sets: a set in a format-1 file is refused.
//
// A file whose checksum does not match is refused, as truncated when it ends before its last
// field and otherwise as edited or damaged: a model is written once by tesk train and never
// edited by hand. A file tesk train wrote, read and written again, is the same bytes.
//
// Room kept in format 2, so that what is planned needs no format 3: another solver is another
// word on the solver line followed by that solver's own text, as liblinear was added (a tesk
// that does not know it refuses the file, naming it); a set whose histograms have grids of their
// own would give one value per histogram on the grid line (one value stands for all, as written
// now); the settings of a training (its search, its accuracy) go on setting lines.
//
// The setting lines tesk train writes, in this order, and prints on standard error on one line
// ("settings: solver libsvm; kernel rbf; c 1; ..."): numbers in the shortest text that reads back
// as the same double.
//     solver libsvm|liblinear       kernel rbf|linear (LibSVM only)     c C     gamma G (RBF only)
//     probability yes|no            (the kind svm's; for kind nearest: measure NAME, k N instead)
//     power P    grid N    border N (as the header lines above)
//     fitted-quantile Q|no          (the quantile of --fit-ranges, or no when the ranges were given)
//     seed N
//     defaults descriptor solver|descriptor|solver   (only when tesk train took those parts from its
//                                   defaults, given no option of theirs)
// and after a search only:
//     search folds K|holdout F      search-c-range A:B:STEP    search-gamma-range A:B:STEP (RBF only)
//     search-chosen C 2^3 gamma 2^-5 (the pair, as its line named it)
//     search-accuracy 0.950 (19 of 20)   (the chosen pair's cross-validated accuracy)
// Two trainings of the same folder with the same options and seed write the same bytes, with
// workers or without.
//
// Format 1, written before the checksum and the orientation line (and with the line "libsvm"
// for "solver libsvm"), is still read: it carries nothing to check it by, so formatWarning says
// so, and the orientation is whatever the command line says, as it always was.
//
// Only Qt Core and the library are used here, so that a fuzzer can drive the checks.
#ifndef TESK_TOOL_MODEL_FILE_H
#define TESK_TOOL_MODEL_FILE_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace tesk {

// The format written; readModelFile reads this one and format 1.
constexpr int modelFormatVersion = 2;

struct ModelFile
{
    enum Kind { Svm, NearestNeighbours };
    // Which library trained and applies a kind-Svm model: its word on the solver line.
    enum Solver { LibSvm, LibLinear };
    // How the pictures are read: as recorded by the model, or (format 1) as the command line says.
    enum Orientation { OrientationTurned, OrientationStored, OrientationNotRecorded };

    int format = modelFormatVersion;   // of the file read; writeModelFile writes modelFormatVersion
    Kind kind = Svm;
    QString specification;   // with every range written out
    int border = 0;
    int grid = 1;
    double power = 1.0;
    Orientation orientation = OrientationTurned;
    QList<QPair<QByteArray, QByteArray>> settings;   // the setting lines: name, value
    QStringList classes;     // in label order

    Solver solver = LibSvm;  // kind Svm; format 1 knows LibSVM only
    QByteArray svm;          // kind Svm: the solver's model text, LibSVM's or LIBLINEAR's

    QString measure;         // kind NearestNeighbours
    int k = 1;
    QList<int> labels;       // each stored histogram's class
    QList<QMap<int, double>> histograms;
};

// The file's bytes, in format modelFormatVersion with its checksum. Precondition: the fields are
// those readModelFile accepts, with the orientation recorded (not OrientationNotRecorded).
QByteArray writeModelFile(const ModelFile& model);

// Reads and checks the whole file; false with the reason for the user in `error` (no final full
// stop) when the header is foreign, damaged or truncated, when the checksum does not match, when a
// field is out of range (a refused specification, a grid whose keys pass 2^31 - 1, class names
// that repeat), or when the LibSVM or LIBLINEAR section or the stored histograms do not match the
// classes and the keys. The measure's name is not checked.
bool readModelFile(const QByteArray& bytes, ModelFile& model, QString& error);

// The bytes of the model file at `path`, opened by the bytes of its name (bytesOfName), so that a
// name that is not UTF-8 opens. False with the reason in `error`, in the words of the picture
// reader: "no such file", "is a folder", "cannot be read: permission denied". Every front end
// reads its model file here, so that they refuse a path in the same words.
bool readModelBytes(const QString& path, QByteArray& bytes, QString& error);

// What a front end says on loading the model, besides loading it: why a format-1 file is read
// without being checked. Empty for a current file.
QString formatWarning(const ModelFile& model);

// Whether pictures are turned by their EXIF orientation for this model: as `asked` when the
// caller asks (--no-orientation, the package's orientation=), or else as the model records; a
// format-1 model records nothing and is read turned, as it always was without --no-orientation.
bool turnsPictures(const ModelFile& model, std::optional<bool> asked);

// What checkSvmSection found.
struct SvmSection
{
    bool rbf = false;           // the kernel; linear otherwise
    bool probability = false;   // probA and probB are present
    int supportVectors = 0;
};

// Checks LibSVM's model text for `classes` classes and feature indices below `keys` before LibSVM
// loads it: a C-SVC model with a linear or RBF kernel, the header in LibSVM's order, nr_class
// equal to `classes`, as many rho values (and probA, probB when present) as pairs of classes, the
// labels 0 .. classes - 1 each once, nr_sv counts that sum to total_sv, exactly total_sv
// support-vector lines of classes - 1 finite coefficients and index:value pairs with indices from
// 0 strictly ascending below `keys`, every number finite, every line ended, nothing after the
// last. False with the reason in `error`.
bool checkSvmSection(const QByteArray& text, int classes, qint64 keys, SvmSection& found, QString& error);

// What checkLinearSection found.
struct LinearSection
{
    bool dual = true;    // L2R_L2LOSS_SVC_DUAL; L2R_L2LOSS_SVC otherwise (the same model, solved in the primal)
    int features = 0;    // nr_feature: LIBLINEAR's features 1 .. features are the keys 0 .. features - 1
    bool bias = false;   // a bias of 0 or more, whose weight is the last row
};

// Checks LIBLINEAR's model text for `classes` classes and `keys` keys before LIBLINEAR loads it:
// an L2-regularised L2-loss support-vector classifier (solver_type L2R_L2LOSS_SVC_DUAL or
// L2R_L2LOSS_SVC), the header in the order save_model writes it (solver_type, nr_class, label,
// nr_feature, bias, w), nr_class equal to `classes`, the labels 0 .. classes - 1 each once,
// nr_feature within `keys`, a finite bias, then one row of weights for each feature (and one
// more for a bias from 0 up), each of classes finite numbers (one for two classes), at most
// 2^31 - 1 weights in all, every line ended, nothing after the last. False with the reason in
// `error`.
bool checkLinearSection(const QByteArray& text, int classes, qint64 keys, LinearSection& found, QString& error);

} // namespace tesk

#endif
