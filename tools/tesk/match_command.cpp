#include "commands.h"

#include "console.h"
#include "histograms.h"
#include "pictures.h"
#include "workers.h"

#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskComparison.h>

#include <QDataStream>
#include <QFileInfo>
#include <QIODevice>

#include <vector>

namespace tesk {

namespace {

struct Measure
{
    const char* name;
    double (*compute)(const CTesk&, const CTesk&);
    bool similarity;   // the largest value is nearest; for a distance the smallest
};

const Measure measures[] = {
    {"intersection", &CTeskComparison::intersection, true},
    {"chi2", &CTeskComparison::chiSquare, false},
    {"hellinger", &CTeskComparison::hellinger, false},
    {"l1", &CTeskComparison::l1, false},
};

const Measure* findMeasure(const QString& name)
{
    for (const Measure& measure : measures)
        if (name == QLatin1String(measure.name))
            return &measure;
    return nullptr;
}

// The normalised histogram of every picture, computed once, in parallel with --jobs. Failed
// pictures are reported and left out; `kept` lists the indices of the others.
std::vector<CTesk> histogramsOf(const QStringList& paths, const CommonOptions& options, QList<int>& kept,
                                bool& failed)
{
    std::vector<CTesk> histograms;
    histograms.reserve(size_t(paths.size()));
    Treatment treatment;
    treatment.normalize = true;
    Progress progress(paths.size(), QStringLiteral("pictures"));
    const CSystem& system = *options.system;
    runInOrder(
        int(paths.size()), options.jobs,
        [&](int i) { return computePicture(system, paths[i], options.border, treatment).encode(); },
        [&](int i, const QByteArray& bytes) {
            progress.step();
            const PictureResult result = PictureResult::decode(bytes);
            if (!reportPicture(paths[i], result)) {
                failed = true;
                return;
            }
            histograms.push_back(result.toTesk());
            kept.append(i);
        },
        [](int, const QString& why) {
            PictureResult result;
            result.error = why;
            return result.encode();
        });
    return histograms;
}

struct Nearest
{
    int model = -1;   // index among the models; -1 when none qualified
    double value = 0.0;
};

// The nearest model, skipping `skip`. Models are visited in name order and only a strictly better
// value replaces the best so far, so a tie goes to the first model.
Nearest nearest(const CTesk& picture, const std::vector<CTesk>& models, const Measure& measure, int skip)
{
    Nearest best;
    for (int m = 0; m < int(models.size()); ++m) {
        if (m == skip)
            continue;
        const double value = measure.compute(picture, models[size_t(m)]);
        if (value != value)
            continue;   // not a number: never nearer than anything
        const bool better = best.model < 0 || (measure.similarity ? value > best.value : value < best.value);
        if (better) {
            best.model = m;
            best.value = value;
        }
    }
    return best;
}

QByteArray encodeNearest(const Nearest& found)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << qint32(found.model) << found.value;
    return bytes;
}

Nearest decodeNearest(const QByteArray& bytes)
{
    QDataStream stream(bytes);
    qint32 model = -1;
    Nearest found;
    stream >> model >> found.value;
    found.model = stream.status() == QDataStream::Ok ? model : -1;
    return found;
}

bool readMeasure(const QCommandLineParser& parser, const Measure*& measure)
{
    measure = findMeasure(parser.value(QStringLiteral("measure")));
    if (!measure) {
        usageError(QStringLiteral("unknown measure '%1' (intersection, chi2, hellinger or l1)")
                       .arg(parser.value(QStringLiteral("measure"))));
        return false;
    }
    return true;
}

// Rows are the true classes, columns the predicted ones, both in name order.
QString confusionTable(const QStringList& classes, const QList<QList<int>>& counts)
{
    int width = 1;
    int firstWidth = 0;
    for (const QString& name : classes) {
        width = std::max(width, int(name.size()));
        firstWidth = std::max(firstWidth, int(name.size()));
    }
    for (const QList<int>& row : counts)
        for (int count : row)
            width = std::max(width, int(QString::number(count).size()));
    QString table = QStringLiteral("rows: true class, columns: predicted class\n");
    table += QString(firstWidth, QLatin1Char(' '));
    for (const QString& name : classes)
        table += QStringLiteral("  ") + name.rightJustified(width);
    table += QLatin1Char('\n');
    for (qsizetype r = 0; r < classes.size(); ++r) {
        table += classes[r].leftJustified(firstWidth);
        for (int count : counts[r])
            table += QStringLiteral("  ") + QString::number(count).rightJustified(width);
        table += QLatin1Char('\n');
    }
    return table;
}

// The pictures of `folder`'s class subfolders (subfolder name = class) and the histograms of those
// that could be read (`kept` holds their positions in `all`). False, after a message, when `folder`
// is not a folder.
bool classHistograms(const QString& folder, const CommonOptions& options, QList<LabelledPicture>& all,
                     QStringList& paths, QList<int>& kept, bool& failed, std::vector<CTesk>& histograms)
{
    if (!QFileInfo(folder).isDir()) {
        printError(QStringLiteral("%1: not a folder").arg(folder));
        return false;
    }
    all = labelledPictures(folder);
    for (const LabelledPicture& picture : all)
        paths << picture.path;
    histograms = histogramsOf(paths, options, kept, failed);
    return true;
}

int leaveOneOut(const QCommandLineParser& parser, const CommonOptions& options, const Measure& measure)
{
    const QString folder = parser.positionalArguments().constFirst();
    QList<LabelledPicture> all;
    QStringList paths;
    bool failed = false;
    QList<int> kept;
    std::vector<CTesk> histograms;
    if (!classHistograms(folder, options, all, paths, kept, failed, histograms))
        return exitFailed;
    if (histograms.size() < 2) {
        printError(QStringLiteral("%1: leave-one-out needs at least two readable pictures in its subfolders")
                       .arg(folder));
        return exitFailed;
    }
    QStringList classes;
    for (int i : kept)
        if (!classes.contains(all[i].label))
            classes << all[i].label;   // already in name order: the pictures come sorted by class

    Progress progress(qsizetype(histograms.size()), QStringLiteral("pictures classified"));
    QList<QList<int>> counts(classes.size(), QList<int>(classes.size(), 0));
    int correct = 0;
    runInOrder(
        int(histograms.size()), options.jobs,
        [&](int i) { return encodeNearest(nearest(histograms[size_t(i)], histograms, measure, i)); },
        [&](int i, const QByteArray& bytes) {
            progress.step();
            const Nearest found = decodeNearest(bytes);
            if (found.model < 0) {
                printError(QStringLiteral("%1: no model could be compared with it").arg(paths[kept[i]]));
                failed = true;
                return;
            }
            const qsizetype truth = classes.indexOf(all[kept[i]].label);
            const qsizetype predicted = classes.indexOf(all[kept[found.model]].label);
            ++counts[truth][predicted];
            if (truth == predicted)
                ++correct;
        },
        [](int, const QString&) { return encodeNearest(Nearest()); });

    int total = 0;
    for (const QList<int>& row : counts)
        for (int count : row)
            total += count;
    QString report = confusionTable(classes, counts);
    report += QStringLiteral("accuracy: %1 (%2 of %3)\n")
                  .arg(total > 0 ? double(correct) / total : 0.0, 0, 'f', 3)
                  .arg(correct)
                  .arg(total);
    writeData(report.toUtf8());
    return failed ? exitFailed : exitOk;
}

} // namespace

QString exactNumber(double value)
{
    return QString::number(value, 'g', 17);
}

int compareCommand(const QStringList& arguments)
{
    QCommandLineParser parser;
    addCommonOptions(parser, false);
    parser.addPositionalArgument(QStringLiteral("a"), QStringLiteral("First picture."));
    parser.addPositionalArgument(QStringLiteral("b"), QStringLiteral("Second picture."));
    if (!parseArguments(parser, arguments))
        return exitUsage;
    if (parser.positionalArguments().size() != 2)
        return usageError(QStringLiteral("compare takes exactly two pictures"));
    CommonOptions options;
    if (!readCommonOptions(parser, false, options))
        return exitUsage;
    QList<int> kept;
    bool failed = false;
    const std::vector<CTesk> histograms = histogramsOf(parser.positionalArguments(), options, kept, failed);
    if (failed)
        return exitFailed;
    QString report;
    for (const Measure& measure : measures)
        report += QStringLiteral("%1: %2\n").arg(QLatin1String(measure.name),
                                                 exactNumber(measure.compute(histograms[0], histograms[1])));
    writeData(report.toUtf8());
    return exitOk;
}

int matchCommand(const QStringList& arguments)
{
    QCommandLineParser parser;
    addCommonOptions(parser, true);
    parser.addOption({QStringLiteral("measure"), QStringLiteral("intersection, chi2, hellinger or l1."),
                      QStringLiteral("M"), QStringLiteral("intersection")});
    parser.addOption({QStringLiteral("models"), QStringLiteral("Folder of class subfolders."), QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("leave-one-out"), QStringLiteral("Classify every picture against the others.")});
    parser.addPositionalArgument(QStringLiteral("pictures"), QStringLiteral("Pictures or folders of pictures."));
    if (!parseArguments(parser, arguments))
        return exitUsage;
    const Measure* measure = nullptr;
    if (!readMeasure(parser, measure))
        return exitUsage;
    const bool oneOut = parser.isSet(QStringLiteral("leave-one-out"));
    if (oneOut) {
        if (parser.isSet(QStringLiteral("models")))
            return usageError(QStringLiteral("--leave-one-out takes its pictures from DIR, not from --models"));
        if (parser.positionalArguments().size() != 1)
            return usageError(QStringLiteral("--leave-one-out takes exactly one folder of class subfolders"));
    } else {
        if (!parser.isSet(QStringLiteral("models")) || parser.value(QStringLiteral("models")).isEmpty())
            return usageError(QStringLiteral("match needs --models DIR (or --leave-one-out DIR)"));
        if (parser.positionalArguments().isEmpty())
            return usageError(QStringLiteral("match needs at least one picture or folder"));
    }
    CommonOptions options;
    if (!readCommonOptions(parser, true, options))
        return exitUsage;
    if (oneOut)
        return leaveOneOut(parser, options, *measure);

    const QString modelFolder = parser.value(QStringLiteral("models"));
    QList<LabelledPicture> all;
    QStringList modelPaths;
    bool failed = false;
    QList<int> kept;
    std::vector<CTesk> models;
    if (!classHistograms(modelFolder, options, all, modelPaths, kept, failed, models))
        return exitFailed;
    if (models.empty()) {
        printError(QStringLiteral("%1: no readable pictures in its subfolders (one subfolder per class)").arg(modelFolder));
        return exitFailed;
    }

    QStringList emptyFolders;
    const QStringList paths = expandPictureArguments(parser.positionalArguments(), emptyFolders);
    for (const QString& folder : emptyFolders) {
        printError(QStringLiteral("%1: no pictures in this folder (ppm, pgm, pnm, png, jpg, jpeg)").arg(folder));
        failed = true;
    }
    Treatment treatment;
    treatment.normalize = true;
    Progress progress(paths.size(), QStringLiteral("pictures"));
    const CSystem& system = *options.system;
    // A picture's result: its histogram's result, then the nearest model when it has one.
    runInOrder(
        int(paths.size()), options.jobs,
        [&](int i) {
            const PictureResult result = computePicture(system, paths[i], options.border, treatment);
            QByteArray bytes;
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            stream << result.encode()
                   << (result.ok ? encodeNearest(nearest(result.toTesk(), models, *measure, -1)) : QByteArray());
            return bytes;
        },
        [&](int i, const QByteArray& bytes) {
            progress.step();
            QDataStream stream(bytes);
            QByteArray pictureBytes;
            QByteArray nearestBytes;
            stream >> pictureBytes >> nearestBytes;
            const PictureResult result = PictureResult::decode(pictureBytes);
            if (!reportPicture(paths[i], result)) {
                failed = true;
                return;
            }
            const Nearest found = decodeNearest(nearestBytes);
            if (found.model < 0) {
                printError(QStringLiteral("%1: no model could be compared with it").arg(paths[i]));
                failed = true;
                return;
            }
            const LabelledPicture& model = all[kept[found.model]];
            writeData(QStringLiteral("%1\t%2\t%3\t%4\n")
                          .arg(paths[i], model.label, model.path, exactNumber(found.value))
                          .toUtf8());
        },
        [](int, const QString& why) {
            PictureResult result;
            result.error = why;
            QByteArray bytes;
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            stream << result.encode() << QByteArray();
            return bytes;
        });
    return failed ? exitFailed : exitOk;
}

} // namespace tesk
