/*
 * Classifies pictures with a trained model and prints either one line per picture or, for a
 * labelled set, a confusion table with an optional report page. Control runs from the argument
 * checks through loading the model to a parallel pass over the pictures, where workers compute and
 * a callback collects. The loaded model is shared read-only by all pictures, and its recorded
 * treatment decides how each is read and measured. Two class lists are in play: the model's own,
 * which predicted labels index, and a merged one that the confusion table indexes. A picture that
 * fails is reported and raises the exit status, but the others are still classified.
 */
#include "commands.h"

#include "console.h"
#include "evaluation_report.h"
#include "histogram_lines.h"
#include "histograms.h"
#include "classifiers.h"
#include "model_features.h"
#include "model_file.h"
#include "pictures.h"
#include "recognition.h"
#include "workers.h"

#include <libTESK/CDescriptorList.h>
#include <libTESK/CFileWriter.h>
#include <libTESK/CSystem.h>

#include <QDataStream>

#include <algorithm>
#include <vector>

namespace tesk {

namespace {

QList<QCommandLineOption> classifyOptions()
{
    return describedOptions(OptionUse::Classify);
}

// A model read from its file, ready to classify.
struct LoadedModel
{
    ModelFeatures features;
    // Only one of svm and nearest is loaded, the one features.file.kind names; check the kind
    // before asking either for a class.
    LoadedClassifier svm;
    NearestModel nearest;
};

// False after the message; every refusal names the file.
bool loadModel(const QString& path, LoadedModel& model)
{
    if (!loadModelFeatures(path, model.features))
        return false;
    const ModelFile& file = model.features.file;
    QString error;
    // Success is judged by error alone: it starts empty, and a loader that leaves it empty is
    // taken to have succeeded.
    if (file.kind == ModelFile::Svm)
        model.svm.load(file, error);
    if (file.kind == ModelFile::NearestNeighbours)
        model.nearest.load(file, error);
    if (!error.isEmpty()) {
        // Both texts go into a single arg() call, so a path that itself contains "%2" is not
        // mistaken for a placeholder.
        printError(QStringLiteral("%1: %2").arg(path, error));
        return false;
    }
    return true;
}

// What classifying one picture yields. When picture.ok is false the label stays -1 and the
// probabilities stay empty, so look at picture first.
struct Classified
{
    PictureResult picture;   // its bins dropped once classified
    // An index into the model's own class list, not into the merged list runClassify builds for an
    // evaluation.
    int label = -1;          // -1: nothing to compare with
    // Filled only by an SVM model when probabilities were asked for; otherwise empty.
    QList<double> probabilities;

    static Classified lost(const QString& why) { return {PictureResult::lost(why), -1, {}}; }
};

// The fields carry no tags in the stream, so the reading operator below must take them in this
// same order and with the same types. The label goes out as qint32 to fix its width whatever the
// size of int.
QDataStream& operator<<(QDataStream& stream, const Classified& result)
{
    return stream << result.picture << qint32(result.label) << result.probabilities;
}

QDataStream& operator>>(QDataStream& stream, Classified& result)
{
    qint32 label = -1;
    stream >> result.picture >> label >> result.probabilities;
    result.label = label;
    return stream;
}

// Measures the picture with the model's specification, border and treatment, then hands the result
// to whichever classifier was loaded. The model is only read here, so one instance serves every
// picture.
Classified classifyPicture(const LoadedModel& model, const QString& path, const PictureReading& reading,
                           bool probability)
{
    const ModelFile& file = model.features.file;
    Classified result;
    result.picture = computePicture(model.features.system.get(), model.features.set.get(), path, file.border,
                                    model.features.treatment(), reading,
                                    BorderOrigin::Model);
    // Without a valid histogram there is nothing to classify; the reason for the failure travels
    // back inside result.picture.
    if (!result.picture.ok)
        return result;
    if (file.kind == ModelFile::Svm) {
        // A null pointer tells predict that no probabilities are wanted; the label is returned
        // either way.
        result.label = model.svm.predict(result.picture.histogram, probability ? &result.probabilities : nullptr);
    } else {
        result.label = model.nearest.classify(result.picture.toTesk());
    }
    // The caller needs only the label, the probabilities and the picture's status, so the bins are
    // not kept for every result. This must come after the classification, which reads them.
    result.picture.histogram.clear();
    return result;
}

// The page of --report, with the thumbnails of the misclassified pictures made in the workers; a
// picture without one is shown without it, after a line saying why. False after a message when the
// page could not be written or a thumbnail is missing.
bool writeReport(const QString& reportPath, const QString& modelPath, const QString& folder,
                 const Confusion& confusion, QList<Misclassified>& misclassified, const CommonOptions& options)
{
    // Falls to false on a missing thumbnail without stopping: the page is still written, and the
    // caller still learns that it is not whole.
    bool complete = true;
    Progress progress(misclassified.size(), QStringLiteral("thumbnails"));
    runInOrder<Thumbnail>(
        int(misclassified.size()), options.jobs,
        [&](int i) { return makeThumbnail(misclassified[i].path, options.reading); },
        [&](int i, const Thumbnail& thumbnail) {
            progress.step();
            // The index ties each thumbnail to its entry, so the list must not be reordered or
            // resized while this runs.
            misclassified[i].thumbnail = thumbnail;
            if (thumbnail.png.isEmpty()) {
                printError(QStringLiteral("%1: no thumbnail in the report: %2").arg(misclassified[i].path, thumbnail.error));
                complete = false;
            }
        },
        [&](int i) { return pictureCost(misclassified[i].path); });
    const int written = CFileWriter::writeFile(reportPath, evaluationPage(modelPath, folder, confusion, misclassified));
    if (written != 0) {
        // The folder may have changed since runClassify checked it, so it is asked again for a
        // precise reason. Only when it gives none does the return code choose the words: -1 means
        // the file could not be opened, any other non-zero value that writing failed.
        const QString why = outputFileRefusal(reportPath);
        printError(QStringLiteral("%1: %2; nothing was written")
                       .arg(reportPath, !why.isEmpty()     ? why
                                        : written == -1 ? QStringLiteral("cannot be opened for writing")
                                                        : QStringLiteral("writing failed")));
        return false;
    }
    return complete;
}

// Goes from cheap checks to costly work: the arguments, then the report's destination, then the
// model, then the pictures. Misuse of the options ends with the usage status before any file is
// touched; later trouble gives exitFailed.
int runClassify(const QCommandLineParser& parser)
{
    const QString modelPath = parser.value(QStringLiteral("model"));
    if (modelPath.isEmpty())
        return usageError(QStringLiteral("classify needs --model MODEL"));
    const bool evaluate = parser.isSet(QStringLiteral("evaluate"));
    const bool probability = parser.isSet(QStringLiteral("probability"));
    const QStringList arguments = parser.positionalArguments();
    if (evaluate && !arguments.isEmpty())
        return usageError(QStringLiteral("--evaluate DIR takes the place of the picture arguments"));
    if (excludedBeside(parser, OptionUse::Classify, QStringLiteral("evaluate")))
        return exitUsage;
    const QString reportPath = parser.value(QStringLiteral("report"));
    if (parser.isSet(QStringLiteral("report")) && !evaluate)
        return usageError(QStringLiteral("--report FILE goes with --evaluate DIR"));
    // Further down, an empty reportPath means that no report was asked for. Without this check,
    // --report with an empty name would silently produce no page.
    if (parser.isSet(QStringLiteral("report")) && reportPath.isEmpty())
        return usageError(QStringLiteral("--report needs a file name"));
    if (!evaluate && arguments.isEmpty())
        return usageError(QStringLiteral("classify needs at least one picture or folder, or --evaluate DIR"));
    CommonOptions options;   // the specification and the border come from the model
    if (!readJobs(parser, options.jobs) || !readReadingOptions(parser, true, options))
        return exitUsage;

    // Checked before the model is loaded, so that a long evaluation is not run only to find that
    // its page has nowhere to go.
    if (!reportPath.isEmpty()) {
        if (const QString refusal = outputFileRefusal(reportPath); !refusal.isEmpty()) {
            printError(QStringLiteral("%1: cannot be written: %2; nothing was computed").arg(reportPath, refusal));
            return exitFailed;
        }
    }

    LoadedModel model;
    if (!loadModel(modelPath, model))
        return exitFailed;
    // For a nearest-neighbour model svm was never loaded; the message below relies on
    // hasProbability() being false then and adds the kind of model as the explanation.
    if (probability && !model.svm.hasProbability()) {
        printError(QStringLiteral("%1: no probabilities: the model was not trained with --probability%2")
                       .arg(modelPath, model.features.file.kind == ModelFile::NearestNeighbours
                                           ? QStringLiteral(" (it is a nearest-neighbour model)")
                                       : model.features.file.solver == ModelFile::LibLinear
                                           ? QStringLiteral(" (it is a LIBLINEAR model, which has none)")
                                           : QString()));
        return exitFailed;
    }
    // The model's own way of reading pictures, unless --no-orientation asks for the stored pixels.
    readAsModel(model.features, parser.isSet(QStringLiteral("no-orientation")), options);
    const ModelFile& file = model.features.file;

    // Only ever raised from here on, by a refused argument, a failed picture or an incomplete
    // report, so one failure decides the exit status however many pictures succeed.
    bool failed = false;
    QStringList paths;
    QStringList classes = file.classes;   // the model's and the labelled pictures', in name order
    QList<int> truth;
    if (evaluate) {
        const QString folder = parser.value(QStringLiteral("evaluate"));
        if (!readableFolder(folder))
            return exitFailed;
        const QList<LabelledPicture> labelled = classFolderPictures(folder, options);
        if (labelled.isEmpty()) {
            printError(QStringLiteral("%1: no pictures in its subfolders (one subfolder per class)").arg(folder));
            return exitFailed;
        }
        // The merged list must be complete and sorted before any index is taken from it, hence two
        // passes over the pictures. With model classes cat, dog and folders bird, dog it becomes
        // bird, cat, dog: a picture in dog gets truth 2, although dog is label 1 in the model.
        for (const LabelledPicture& picture : labelled)
            classes << picture.label;
        classes.removeDuplicates();
        std::sort(classes.begin(), classes.end());
        for (const LabelledPicture& picture : labelled) {
            paths << picture.path;
            truth << int(classes.indexOf(picture.label));
        }
    } else {
        paths = pictureArguments(arguments, options, failed, QStringLiteral("--evaluate"));
    }

    // Sized by the merged list, so a folder the model has no class for still gets its row.
    Confusion confusion(classes);
    QList<Misclassified> misclassified;
    Progress progress(paths.size(), QStringLiteral("pictures"));
    runInOrder<Classified>(
        int(paths.size()), options.jobs,
        [&](int i) { return classifyPicture(model, paths[i], options.reading, probability); },
        [&](int i, const Classified& result) {
            progress.step();
            // A picture that could not be read is left out of the confusion table, so the figures
            // cover only the pictures classified.
            if (!reportPicture(paths[i], result.picture)) {
                failed = true;
                return;
            }
            // Guards the indexing of file.classes just below; a label of -1 from a classifier ends
            // here too.
            if (result.label < 0 || result.label >= file.classes.size()) {
                printError(QStringLiteral("%1: no class could be given to it").arg(paths[i]));
                failed = true;
                return;
            }
            const QString& name = file.classes[result.label];
            if (evaluate) {
                // The name is the bridge between the two lists: label 1, dog, of the example above
                // becomes 2. The lookup cannot miss, because the merged list began as a copy of
                // the model's classes.
                const int predicted = int(classes.indexOf(name));
                confusion.add(truth[i], predicted);
                // Gathered only when a page will show them. The thumbnail is left empty here and
                // filled in by writeReport.
                if (!reportPath.isEmpty() && predicted != truth[i])
                    misclassified << Misclassified{paths[i], truth[i], predicted, {}};
                return;
            }
            // The probabilities follow the model's order, so the model's class list goes with them
            // and not the merged one.
            writeData(classLine(paths[i], name, file.classes, result.probabilities));
        });
    // Printed before the page is attempted, so a report that cannot be written does not cost the
    // user the table.
    if (evaluate)
        writeData(confusion.report().toUtf8());
    if (!reportPath.isEmpty() && !writeReport(reportPath, modelPath, parser.value(QStringLiteral("evaluate")),
                                              confusion, misclassified, options))
        failed = true;
    return failed ? exitFailed : exitOk;
}

} // namespace

// The initialisers are positional: name, summary, usage lines, help text, then the functions
// giving the options and running the command. The two usage forms match the checks at the top of
// runClassify, so change them together.
const Command classifyCommand = {
    "classify",
    "each picture's class by a model of tesk train, or an evaluation on a labelled set",
    "[options] --model MODEL PICTURE|DIR...\n[options] --model MODEL --evaluate DIR [--report FILE.html]",
    R"help(Classifies every picture the way the model's training pictures were treated:
its specification and ranges, border, grid, normalisation and power. For each
picture prints, separated by tabs: the picture and its class; with --probability
then NAME:P for every class in the model's order. A folder among the pictures
stands for the pictures in it, sorted by name.

The class is always the one LibSVM's decision function votes for, as
svm-predict gives it without -b, or for a model of --solver liblinear the one
of the largest one-against-the-rest decision value, as liblinear-predict gives
it (such a model has no probabilities). The probabilities are LibSVM's
estimates: sigmoids fitted to the decision values by cross-validation while
training, coupled over the pairs of classes. They are a separate model of the
same decisions, so the class with the largest probability can differ from the
class printed, most often near the boundaries between classes and with small
training sets.

With --evaluate DIR the pictures of DIR's class subfolders are classified and
the confusion table printed (rows: true class, columns: predicted class, over
the model's classes and DIR's together), then each class's precision, recall,
f1-score and support, the accuracy, macro avg and weighted avg rows, as
scikit-learn's classification_report gives them, then the accuracy line. A
class no picture is of and none is classified as has no figures. A share with
nothing to divide, the precision of a class no picture is classified as or the
recall of a class no picture is of, is written 0.000 and counts as 0 in the
averages (scikit-learn's zero_division=0).

--report FILE.html writes the same as one page that needs nothing beside it:
the confusion table coloured by each cell's share of its row, the figures, and
a thumbnail of every misclassified picture (at most 96 pixels on its longer
side) with its path, true and predicted class. Names are shown escaped as on
the lines printed. FILE's folder is checked before any picture is read.

The pictures are read as the model records tesk train read them: turned by
their EXIF orientation, or their stored pixels when tesk train was given
--no-orientation. --no-orientation here reads the stored pixels whatever the
model records. A model of format 1, written before models carried a checksum,
records nothing: its pictures are turned unless --no-orientation is given.

A model that is not one of tesk train's, or is edited, damaged or truncated, is
refused with the reason and status 1; format 2 carries a checksum of its
contents for this. A format-1 model is read with a line saying it cannot be
checked.
)help",
    &classifyOptions,
    &runClassify,
};

} // namespace tesk
