/*
 * Classifies pictures by the nearest of a set of labelled histograms, or measures how well that
 * works on a labelled set. runMatch settles the options, then either hands over to leaveOneOut,
 * where one folder's histograms are both models and queries, or computes the models of --models
 * and matches further pictures against them. Both give runInOrder one function that computes the
 * result for an index and one that receives it; only the second prints, counts and sets `failed`.
 * A model's index counts the histograms that could be read, and `kept` leads from there back to
 * the listed picture.
 */
#include "commands.h"

#include "console.h"
#include "histogram_lines.h"
#include "histograms.h"
#include "pictures.h"
#include "recognition.h"
#include "workers.h"

#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskComparison.h>

#include <QDataStream>
#include <QHash>

#include <algorithm>
#include <optional>
#include <vector>

namespace tesk {

namespace {

// Whether a nearest model's index, as a worker sent it back, names one of `models` or none (-1):
// anything else came from a damaged result and would be read past the models.
bool isModelIndex(int model, size_t models)
{
    // The sign is tested before the cast, since size_t(-1) is the largest size there is and would
    // fail the comparison. With 3 models, -1 to 2 pass, while -2 and 3 do not.
    return model >= -1 && (model < 0 || size_t(model) < models);
}

// A picture to be matched: its histogram's result and, when it has one, its nearest model.
struct MatchResult
{
    PictureResult picture;
    // Stays default-constructed when the picture failed, as no vote is then taken.
    Nearest nearest;

    static MatchResult lost(const QString& why) { return {PictureResult::lost(why), Nearest()}; }
};

// Writes the fields in the order operator>> reads them. A field added to one must be added to the
// other at the same place, or whatever follows it is misread.
QDataStream& operator<<(QDataStream& stream, const MatchResult& result)
{
    return stream << result.picture << result.nearest;
}

QDataStream& operator>>(QDataStream& stream, MatchResult& result)
{
    return stream >> result.picture >> result.nearest;
}

// The pictures of a folder's class subfolders (subfolder name = class) and the histograms of those
// that could be read.
struct ClassFolder
{
    QList<LabelledPicture> pictures;
    HistogramSet read;   // its `kept` are positions in `pictures`
};

// Empty, after a message, when `folder` is not a folder.
std::optional<ClassFolder> classHistograms(const QString& folder, const CommonOptions& options,
                                           const Treatment& treatment)
{
    if (!readableFolder(folder))
        return std::nullopt;
    ClassFolder classes;
    classes.pictures = classFolderPictures(folder, options);
    // One path per picture in the same order, which is what makes the positions in `kept` fit
    // `pictures` as well.
    QStringList paths;
    for (const LabelledPicture& picture : classes.pictures)
        paths << picture.path;
    classes.read = histogramsOf(paths, options, treatment);
    return classes;
}

// Votes on each readable picture with that picture left out of the models, and counts true against
// predicted class. The histograms are computed once and shared by all votes. A picture that fails
// does not stop the run: the table covers the others and the exit code tells of the failure.
int leaveOneOut(const QCommandLineParser& parser, const CommonOptions& options, const Treatment& treatment,
                const Measure& measure, int k)
{
    const QString folder = parser.positionalArguments().constFirst();
    const std::optional<ClassFolder> found = classHistograms(folder, options, treatment);
    if (!found)
        return exitFailed;
    const QList<LabelledPicture>& all = found->pictures;
    const std::vector<CTesk>& histograms = found->read.histograms;
    // Runs parallel to `histograms`: if picture 1 of 0 to 3 could not be read, `kept` is 0, 2, 3
    // and histograms[1] belongs to all[2].
    const QList<int>& kept = found->read.kept;
    bool failed = found->read.failed;
    // With a single histogram, leaving it out would leave nothing to compare it with.
    if (histograms.size() < 2) {
        printError(QStringLiteral("%1: leave-one-out needs at least two readable pictures in its subfolders")
                       .arg(folder));
        return exitFailed;
    }
    // Taken from the pictures that were read, so a class without a readable picture is not among
    // the table's classes.
    QStringList classes;
    for (int i : kept)
        if (!classes.contains(all[i].label))
            classes << all[i].label;   // already in name order: the pictures come sorted by class
    // classOf[i] is the class of histograms[i] as a position in `classes`. indexOf finds every
    // label, since the loop above went over the same pictures.
    QList<int> classOf;
    for (int i : kept)
        classOf << int(classes.indexOf(all[i].label));

    Progress progress(qsizetype(histograms.size()), QStringLiteral("pictures classified"));
    Confusion confusion(classes);
    runInOrder<Nearest>(
        int(histograms.size()), options.jobs,
        [&](int i) { return nearestByVote(histograms[size_t(i)], histograms, classOf, measure, k, i); },
        [&](int i, const Nearest& found) {
            progress.step();
            // The order of these tests matters: the vote's own error first, then an index outside
            // the models, and only an index known to be in range is read as "none" when negative.
            const QString why = !found.error.isEmpty() ? found.error
                                : !isModelIndex(found.model, histograms.size()) ? damagedResultReason()
                                : found.model < 0 ? QStringLiteral("no model could be compared with it")
                                                  : QString();
            if (!why.isEmpty()) {
                printError(QStringLiteral("%1: %2").arg(all[kept[i]].path, why));
                failed = true;
                return;
            }
            // With `why` empty the index is at least 0 and below the number of histograms, so
            // classOf can be read at it.
            confusion.add(classOf[i], classOf[found.model]);
        });
    writeData(confusion.report().toUtf8());
    return failed ? exitFailed : exitOk;
}

QList<QCommandLineOption> matchOptions()
{
    return describedOptions(OptionUse::Match);
}

// A folder holding no pictures itself but pictures in subfolders: a labelled set to be evaluated.
bool isClassFolder(const QString& path)
{
    // One picture lying directly in the folder is enough for false; the subfolders are looked into
    // only when there is none.
    return isFolder(path) && listFolder(path).pictures.isEmpty() && !labelledPictures(path).isEmpty();
}

// Options and arguments are checked before any histogram is computed, so a usage mistake costs no
// work. After that, a picture that fails turns the exit code into exitFailed without stopping
// those after it; only a model folder that gives no models ends the run early.
int runMatch(const QCommandLineParser& parser)
{
    const Measure* measure = nullptr;
    if (!readMeasure(parser, measure))
        return exitUsage;
    int k = 1;
    if (!readOption(parser, QStringLiteral("k"), k))
        return exitUsage;
    const bool oneOut = parser.isSet(QStringLiteral("leave-one-out"));
    const QStringList arguments = parser.positionalArguments();
    bool evaluate = false;
    if (oneOut) {
        if (parser.isSet(QStringLiteral("models")))
            return usageError(QStringLiteral("--leave-one-out takes its pictures from DIR, not from --models"));
        if (arguments.size() != 1)
            return usageError(QStringLiteral("--leave-one-out takes exactly one folder of class subfolders"));
    } else {
        // An empty value, as an unset shell variable would give, counts as a missing option.
        if (!parser.isSet(QStringLiteral("models")) || parser.value(QStringLiteral("models")).isEmpty())
            return usageError(QStringLiteral("match needs --models DIR (or --leave-one-out DIR)"));
        if (arguments.isEmpty())
            return usageError(QStringLiteral("match needs at least one picture or folder"));
        // A class folder is refused beside any other argument, whatever its position, since a run
        // prints either a line per picture or one table.
        for (const QString& argument : arguments)
            if (isClassFolder(argument)) {
                if (arguments.size() != 1)
                    return usageError(QStringLiteral("%1 holds class subfolders, to be evaluated on its own: give "
                                                     "it as the only folder")
                                          .arg(argument));
                evaluate = true;
            }
    }
    // Normalised, as the measures compare them: the whole interior, or each cell of a grid.
    Treatment treatment;
    treatment.normalize = true;
    if (parser.isSet(QStringLiteral("grid")) && !readOption(parser, QStringLiteral("grid"), treatment.grid))
        return exitUsage;
    CommonOptions options;
    // Is handed the treatment as settled so far, so normalisation and --grid have to come before
    // this call.
    if (!readCommonOptions(parser, true, true, options, treatment))
        return exitUsage;
    if (oneOut)
        return leaveOneOut(parser, options, treatment, *measure, k);

    const QString modelFolder = parser.value(QStringLiteral("models"));
    const std::optional<ClassFolder> found = classHistograms(modelFolder, options, treatment);
    if (!found)
        return exitFailed;
    const std::vector<CTesk>& models = found->read.histograms;
    if (models.empty()) {
        printError(QStringLiteral("%1: no readable pictures in its subfolders (one subfolder per class)").arg(modelFolder));
        return exitFailed;
    }

    bool failed = found->read.failed;
    QStringList paths;
    QList<LabelledPicture> labelled;
    if (evaluate)
        labelled = classFolderPictures(arguments.constFirst(), options);
    QStringList classes;   // the models' and the labelled pictures' classes, in name order
    // Labels of both folders go in, because a class found only in TESTDIR would otherwise get -1
    // from indexOf. Models of classes a and c with test pictures of b and c give a, b, c, so c is
    // class 2 on both sides. The positions taken below hold only while this list stays unchanged.
    for (const LabelledPicture& picture : found->pictures + labelled)
        classes << picture.label;
    classes.removeDuplicates();
    std::sort(classes.begin(), classes.end());
    QList<int> truth;      // each labelled picture's class
    for (const LabelledPicture& picture : labelled) {
        paths << picture.path;
        truth << int(classes.indexOf(picture.label));
    }
    // Without an evaluation `labelled` is empty and the loop above added nothing, so no path is
    // lost here.
    if (!evaluate)
        paths = pictureArguments(arguments, options, failed);
    // classOf[m] is the class of models[m]; going through `kept` passes over pictures that have no
    // histogram.
    QList<int> classOf;
    for (int i : found->read.kept)
        classOf << int(classes.indexOf(found->pictures[i].label));

    Progress progress(paths.size(), QStringLiteral("pictures"));
    Confusion confusion(classes);
    runInOrder<MatchResult>(
        int(paths.size()), options.jobs,
        [&](int i) {
            MatchResult result;
            result.picture = computePicture(options.system.get(), options.set.get(), paths[i], options.border, treatment,
                                            options.reading);
            // A failed picture has no histogram to compare. The -1 leaves no model out, so a
            // picture that is also among the models is compared with itself too.
            if (result.picture.ok)
                result.nearest = nearestByVote(result.picture.toTesk(), models, classOf, *measure, k, -1);
            return result;
        },
        [&](int i, const MatchResult& result) {
            progress.step();
            // First the picture's own outcome, then the range of the index, then the case of no
            // model: only past all three can the index be used on classOf and `kept`.
            if (!reportPicture(paths[i], result.picture)) {
                failed = true;
                return;
            }
            if (!isModelIndex(result.nearest.model, models.size())) {
                printError(QStringLiteral("%1: %2").arg(paths[i], damagedResultReason()));
                failed = true;
                return;
            }
            if (result.nearest.model < 0) {
                printError(QStringLiteral("%1: no model could be compared with it").arg(paths[i]));
                failed = true;
                return;
            }
            if (evaluate) {
                confusion.add(truth[i], classOf[result.nearest.model]);
                return;
            }
            // Two steps lead from the vote to the file, as the index counts readable models only.
            // If picture 0 could not be read, model 0 is pictures[1].
            const LabelledPicture& model = found->pictures[found->read.kept[result.nearest.model]];
            writeData(QStringLiteral("%1\t%2\t%3\t%4\n")
                          .arg(escapedForLine(paths[i]), escapedForLine(model.label), escapedForLine(model.path),
                               exactNumber(result.nearest.value))
                          .toUtf8());
        });
    if (evaluate)
        writeData(confusion.report().toUtf8());
    return failed ? exitFailed : exitOk;
}

} // namespace

// The help makes promises runMatch has to keep: four columns in this order, the models computed
// before any match, and one table over the classes of both folders.
const Command matchCommand = {
    "match",
    "each picture's nearest model and its class, or an evaluation on a labelled set",
    "[options] --models DIR PICTURE|DIR...\n[options] --models DIR TESTDIR\n[options] --leave-one-out DIR",
    R"help(With --models: the models are the pictures in DIR's subfolders, each
subfolder's name being the class. For each picture prints, separated by tabs:
the picture, the class of the nearest model, that model and the value of the
measure. A folder among the pictures stands for the pictures in it, sorted by
name. The models' histograms are computed once, before any picture is matched;
--jobs shares out both.

The histograms compared are normalised: the whole interior's, or with --grid N
each of N x N cells', and a --spec of several joint histograms separated by ";"
compares them side by side, as tesk histogram writes them.

With --models and one folder TESTDIR that holds class subfolders instead of
pictures: matches every picture of its subfolders and prints the confusion
table and accuracy line as --leave-one-out does, the classes being those of the
models and of TESTDIR together.

With --leave-one-out: classifies every picture of DIR's subfolders against all
the others and prints a confusion table (rows: true class, columns: predicted
class, in name order), each class's precision, recall and F1 as tesk classify
--evaluate prints them, and the line "accuracy: 0.969 (186 of 192)".
)help",
    &matchOptions,
    &runMatch,
};

} // namespace tesk
