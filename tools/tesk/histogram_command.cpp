#include "commands.h"

#include "console.h"
#include "histogram_lines.h"
#include "histograms.h"
#include "pictures.h"
#include "workers.h"

#include <libTESK/CFileWriter.h>
#include <libTESK/CSystem.h>

#include <QDataStream>
#include <QFileInfo>

namespace tesk {

namespace {

// A picture's line, written where the picture was computed: formatting 17 digits is a good part of
// the work for a small picture, and done in the worker it is shared out with the rest.
struct LineResult
{
    PictureResult picture;   // without its bins, which the line holds
    QByteArray line;

    static LineResult lost(const QString& why) { return {PictureResult::lost(why), QByteArray()}; }
};

QDataStream& operator<<(QDataStream& stream, const LineResult& result)
{
    return stream << result.picture << result.line;
}

QDataStream& operator>>(QDataStream& stream, LineResult& result)
{
    return stream >> result.picture >> result.line;
}

QList<QCommandLineOption> histogramOptions()
{
    return QList<QCommandLineOption>{
               {QStringLiteral("normalize"), QStringLiteral("divide every bin by the number of counted pixels")},
               {QStringLiteral("filter"),
                QStringLiteral("drop bins holding less than the fraction F (0 to 1) of the counted pixels (applied "
                               "before --normalize)"),
                QStringLiteral("F")},
               {QStringLiteral("grid"),
                QStringLiteral("count an N x N grid of histograms over the interior (cells as equal as whole pixels "
                               "allow), each normalised by its own pixels, and write them as one: cell c's keys offset "
                               "by c times the product of the bin counts, cells row by row; --normalize is implied "
                               "and --filter does not go with it"),
                QStringLiteral("N")},
               {QStringLiteral("libsvm"),
                QStringLiteral("write LibSVM data lines instead: the label, then index:value pairs in ascending "
                               "index order; the index is the bin key itself, unchanged (it starts at 0, which "
                               "svm-train and svm-predict accept), exactly as in the library's in-memory LibSVM "
                               "arrays, so a model trained from these lines reads those arrays the same way")},
               {QStringLiteral("label"), QStringLiteral("the label of the LibSVM lines"), QStringLiteral("N"),
                QStringLiteral("0")},
               {QStringLiteral("classes"),
                QStringLiteral("with --libsvm, in place of picture arguments: the pictures of DIR's subfolders, "
                               "labelled 0, 1, 2 ... by subfolder in name order (the order of tesk match); the "
                               "class names, one a line in label order, go to standard error before any picture "
                               "is read, or to --classes-file"),
                QStringLiteral("DIR")},
               {QStringLiteral("classes-file"),
                QStringLiteral("write the class names of --classes to FILE instead of standard error"),
                QStringLiteral("FILE")},
               {QStringLiteral("names"),
                QStringLiteral("begin each text line with the picture's path and a tab (a backslash, tab or line "
                               "feed in the path written \\\\, \\t, \\n, so every line stays one picture); "
                               "not with --libsvm, whose format has no room for names: use --names-file")},
               {QStringLiteral("names-file"),
                QStringLiteral("write the path of each written line's picture to FILE, one a line in the same "
                               "order, escaped as for --names; for text and LibSVM lines alike"),
                QStringLiteral("FILE")},
               {QStringLiteral("precision"),
                QStringLiteral("write numbers with N significant digits, 1 to 17: 6 makes normalised LibSVM "
                               "files some 40% smaller; below 17 values no longer read back exactly, and counts of 10^N "
                               "pixels and more are no longer whole"),
                QStringLiteral("N"), QString::number(exactDigits)},
               {QStringLiteral("output"), QStringLiteral("write the lines to FILE, whole or not at all (a run that reads no picture leaves FILE as it was)"),
                QStringLiteral("FILE")},
           }
           + commonOptions(true, true, BorderUse::Counted);
}

// Writes `bytes` to the file, whole or not at all; false after a message when it could not.
bool writeWhole(const QString& fileName, const QByteArray& bytes)
{
    const int written = CFileWriter::writeFile(fileName, bytes);
    if (written != 0)
        printError(QStringLiteral("%1: %2; nothing was written")
                       .arg(fileName, written == -1 ? QStringLiteral("cannot be opened for writing")
                                                    : QStringLiteral("writing failed")));
    return written == 0;
}

// False after a message when a file the results go to cannot be written.
bool canWrite(const QStringList& fileNames)
{
    for (const QString& fileName : fileNames) {
        const QString refusal = fileName.isEmpty() ? QString() : outputFileRefusal(fileName);
        if (!refusal.isEmpty()) {
            printError(QStringLiteral("%1: cannot be written: %2; nothing was computed").arg(fileName, refusal));
            return false;
        }
    }
    return true;
}

// The file name an option gives, empty when it is not set; false after a usage error when it is set
// without a name.
bool readFileName(const QCommandLineParser& parser, const QString& option, QString& fileName)
{
    fileName = parser.value(option);
    if (parser.isSet(option) && fileName.isEmpty()) {
        usageError(QStringLiteral("--%1 needs a file name").arg(option));
        return false;
    }
    return true;
}

int runHistogram(const QCommandLineParser& parser)
{
    Treatment treatment;
    treatment.normalize = parser.isSet(QStringLiteral("normalize"));
    if (parser.isSet(QStringLiteral("filter"))) {
        bool ok = false;
        treatment.fraction = parser.value(QStringLiteral("filter")).toDouble(&ok);
        // Above 1 every bin is dropped: an empty line for every picture, which is never what was meant.
        if (!ok || !(treatment.fraction >= 0.0 && treatment.fraction <= 1.0))
            return usageError(QStringLiteral("--filter needs a fraction from 0 to 1, not '%1'")
                                  .arg(parser.value(QStringLiteral("filter"))));
        treatment.thin = true;
    }
    if (parser.isSet(QStringLiteral("grid"))) {
        bool ok = false;
        treatment.grid = parser.value(QStringLiteral("grid")).toInt(&ok);
        if (!ok || treatment.grid < 1)
            return usageError(QStringLiteral("--grid needs a whole number from 1 up, not '%1'")
                                  .arg(parser.value(QStringLiteral("grid"))));
        if (treatment.thin)
            return usageError(QStringLiteral("--filter does not go with --grid, whose cells are normalised"));
    }
    const bool libSvm = parser.isSet(QStringLiteral("libsvm"));
    bool labelOk = false;
    const int label = parser.value(QStringLiteral("label")).toInt(&labelOk);
    if (!labelOk)
        return usageError(QStringLiteral("--label needs a whole number, not '%1'").arg(parser.value(QStringLiteral("label"))));
    if (parser.isSet(QStringLiteral("label")) && !libSvm)
        return usageError(QStringLiteral("--label goes with --libsvm"));
    bool precisionOk = false;
    const int precision = parser.value(QStringLiteral("precision")).toInt(&precisionOk);
    if (!precisionOk || !isLinePrecision(precision))
        return usageError(QStringLiteral("--precision needs a whole number from 1 to %1, not '%2'")
                              .arg(exactDigits)
                              .arg(parser.value(QStringLiteral("precision"))));
    const bool names = parser.isSet(QStringLiteral("names"));
    if (names && libSvm)
        return usageError(QStringLiteral("--names does not go with --libsvm, whose lines have no room for a name: "
                                         "use --names-file FILE"));
    const bool byClass = parser.isSet(QStringLiteral("classes"));
    if (byClass && !libSvm)
        return usageError(QStringLiteral("--classes goes with --libsvm"));
    if (byClass && parser.isSet(QStringLiteral("label")))
        return usageError(QStringLiteral("--classes labels the pictures by their subfolder; --label does not go with it"));
    if (byClass && !parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("--classes DIR takes the place of the picture arguments"));
    if (byClass && parser.value(QStringLiteral("classes")).isEmpty())
        return usageError(QStringLiteral("--classes needs a folder"));
    if (parser.isSet(QStringLiteral("classes-file")) && !byClass)
        return usageError(QStringLiteral("--classes-file goes with --classes"));
    QString outputName;
    QString namesName;
    QString classesName;
    if (!readFileName(parser, QStringLiteral("output"), outputName)
        || !readFileName(parser, QStringLiteral("names-file"), namesName)
        || !readFileName(parser, QStringLiteral("classes-file"), classesName))
        return exitUsage;
    if (!byClass && parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("histogram needs at least one picture or folder"));

    CommonOptions options;
    if (!readCommonOptions(parser, true, true, options))
        return exitUsage;
    if (!canWrite({outputName, namesName, classesName}))
        return exitFailed;

    bool failed = false;
    int written = 0;   // pictures whose line was written
    QStringList paths;
    QList<int> labels;   // with --classes, each picture's
    if (byClass) {
        QStringList classes;
        if (!readClasses(parser.value(QStringLiteral("classes")), options, paths, labels, classes))
            return exitFailed;
        QString classLines;
        for (const QString& name : classes)
            classLines += escapedForLine(name) + QLatin1Char('\n');
        // Before any picture is read: a file that cannot be written costs nothing computed.
        if (classesName.isEmpty())
            printPlain(classLines);
        else if (!writeWhole(classesName, classLines.toUtf8()))
            return exitFailed;
    } else {
        paths = pictureArguments(parser.positionalArguments(), options, failed, QStringLiteral("--libsvm --classes"));
    }

    QByteArray collected;
    QByteArray namesWritten;
    // Lines that arrive together are written together.
    QByteArray pending;
    Progress progress(paths.size(), QStringLiteral("pictures"));
    const CSystem& system = *options.system;
    const int border = options.border;
    runInOrder<LineResult>(
        int(paths.size()), options.jobs,
        [&](int i) {
            LineResult result;
            result.picture = computePicture(system, paths[i], border, treatment, options.reading);
            if (!result.picture.ok)
                return result;
            result.line = libSvm ? libSvmLine(result.picture.histogram, byClass ? labels[i] : label, precision)
                                 : textLine(result.picture.histogram, precision);
            result.picture.histogram.clear();
            return result;
        },
        [&](int i, const LineResult& result) {
            progress.step();
            if (!reportPicture(paths[i], result.picture)) {
                failed = true;
                return;
            }
            ++written;
            QByteArray& sink = outputName.isEmpty() ? pending : collected;
            if (names || !namesName.isEmpty()) {
                const QByteArray name = lineName(paths[i]);
                if (!namesName.isEmpty())
                    namesWritten += name + '\n';
                if (names)
                    sink += name + '\t';
            }
            sink += result.line;
        },
        [&](int i) { return pictureCost(paths[i]); },
        [&]() {
            if (!pending.isEmpty())
                writeData(pending);
            pending.clear();
        });

    // A run that read no picture has nothing to put in place of what the files held before.
    if (failed && written == 0) {
        for (const QString& fileName : {outputName, namesName})
            if (!fileName.isEmpty())
                printError(QStringLiteral("%1: %2, as no picture could be read")
                               .arg(fileName, QFileInfo::exists(fileName) ? QStringLiteral("left as it was")
                                                                          : QStringLiteral("not written")));
        return exitFailed;
    }
    // The names describe the lines written, so they are not written when the lines are lost.
    if (!outputName.isEmpty() && !writeWhole(outputName, collected))
        return exitFailed;
    if (!namesName.isEmpty() && !writeWhole(namesName, namesWritten))
        return exitFailed;
    return failed ? exitFailed : exitOk;
}

} // namespace

const Command histogramCommand = {
    "histogram",
    "each picture's histogram, as text or as LibSVM data lines",
    "[options] PICTURE|DIR...",
    R"help(One line per picture, in input order: the histogram's text form, "key:value "
for every occupied bin in ascending key order. A folder stands for the pictures
in it, sorted by name. A picture that fails writes no line: --names or
--names-file tell which picture each line belongs to.

A labelled LibSVM set of a folder with one subfolder per class:
  tesk histogram --libsvm --classes train/ --classes-file labels.txt > train.svm
)help",
    &histogramOptions,
    &runHistogram,
};

} // namespace tesk
