#include "commands.h"

#include "console.h"
#include "histogram_lines.h"
#include "histograms.h"
#include "model_features.h"
#include "pictures.h"
#include "workers.h"

#include <libTESK/CFileWriter.h>
#include <libTESK/CSystem.h>

#include <QDataStream>
#include <QFileInfo>

#include <unistd.h>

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
    return describedOptions(OptionUse::Histogram);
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
    const bool fromModel = parser.isSet(QStringLiteral("model"));
    const QString modelPath = parser.value(QStringLiteral("model"));
    if (fromModel && modelPath.isEmpty())
        return usageError(QStringLiteral("--model needs a model file"));
    if (excludedBeside(parser, OptionUse::Histogram, QStringLiteral("model")))
        return exitUsage;
    Treatment treatment;
    treatment.normalize = parser.isSet(QStringLiteral("normalize"));
    // Above 1 every bin would be dropped: an empty line for every picture, never what was meant.
    if (parser.isSet(QStringLiteral("filter"))) {
        if (!readOption(parser, QStringLiteral("filter"), treatment.fraction))
            return exitUsage;
        treatment.thin = true;
        if (excludedBeside(parser, OptionUse::Histogram, QStringLiteral("spec")))
            return exitUsage;
    }
    if (parser.isSet(QStringLiteral("grid"))) {
        if (!readOption(parser, QStringLiteral("grid"), treatment.grid))
            return exitUsage;
        if (excludedBeside(parser, OptionUse::Histogram, QStringLiteral("grid")))
            return exitUsage;
    }
    if (!readOption(parser, QStringLiteral("power"), treatment.power))
        return exitUsage;
    const bool libSvm = parser.isSet(QStringLiteral("libsvm"));
    int label = 0;
    if (!readOption(parser, QStringLiteral("label"), label))
        return exitUsage;
    if (parser.isSet(QStringLiteral("label")) && !libSvm)
        return usageError(QStringLiteral("--label goes with --libsvm"));
    int precision = exactDigits;
    if (!readOption(parser, QStringLiteral("precision"), precision))
        return exitUsage;
    const bool names = parser.isSet(QStringLiteral("names"));
    if (excludedBeside(parser, OptionUse::Histogram, QStringLiteral("libsvm")))
        return exitUsage;
    const bool byClass = parser.isSet(QStringLiteral("classes"));
    if (byClass && !libSvm)
        return usageError(QStringLiteral("--classes goes with --libsvm"));
    if (excludedBeside(parser, OptionUse::Histogram, QStringLiteral("classes")))
        return exitUsage;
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
    if (fromModel ? !readJobs(parser, options.jobs) || !readReadingOptions(parser, true, options)
                  : !readCommonOptions(parser, true, true, options, treatment))
        return exitUsage;
    if (!canWrite({outputName, namesName, classesName}))
        return exitFailed;
    BorderOrigin origin = BorderOrigin::Option;
    if (fromModel) {
        ModelFeatures model;
        if (!loadModelFeatures(modelPath, model))
            return exitFailed;
        readAsModel(model, parser.isSet(QStringLiteral("no-orientation")), options);
        treatment = model.treatment();
        options.border = model.file.border;
        options.system = std::move(model.system);
        options.set = std::move(model.set);
        origin = BorderOrigin::Model;
    }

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
    // Lines that arrive together are written together, and, up to heldBytes, while the next
    // picture is a regular file of a kept listing, which cannot keep them back for long (a pipe
    // or a device given as a picture could wait for ever). Not for a terminal, where a person
    // watches them come, nor past a message on standard error, which must come after them.
    constexpr qsizetype heldBytes = qsizetype(1) << 16;
    const bool mayHold = outputName.isEmpty() && !isatty(STDOUT_FILENO);
    QByteArray pending;
    int nextDelivered = 0;
    const auto writePending = [&]() {
        if (!pending.isEmpty())
            writeData(pending);
        pending.clear();
    };
    Progress progress(paths.size(), QStringLiteral("pictures"));
    const CSystem* const system = options.system.get();
    const CSystemSet* const set = options.set.get();
    const int border = options.border;
    runInOrder<LineResult>(
        int(paths.size()), options.jobs,
        [&](int i) {
            LineResult result;
            result.picture = computePicture(system, set, paths[i], border, treatment, options.reading, origin);
            if (!result.picture.ok)
                return result;
            result.line = libSvm ? libSvmLine(result.picture.histogram, byClass ? labels[i] : label, precision)
                                 : textLine(result.picture.histogram, precision);
            result.picture.histogram.clear();
            return result;
        },
        [&](int i, const LineResult& result) {
            nextDelivered = i + 1;
            if (!result.picture.ok || !result.picture.messages.isEmpty())
                writePending();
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
            if (!mayHold || pending.size() >= heldBytes || nextDelivered >= paths.size()
                || !isListedFile(paths[nextDelivered]))
                writePending();
        });
    writePending();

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

A --spec of several joint histograms separated by ";" (a set, such as
"Lx(1,8)+Ly(1,8) ; Lxx(1,6)+Lyy(1,6)+Lxy(1,6)") writes them side by side on
one line, each histogram's keys after those of the ones before it (its bins
times its cells), each histogram treated as it would be alone; --filter does
not go with a set.

A labelled LibSVM set of a folder with one subfolder per class:
  tesk histogram --libsvm --classes train/ --classes-file labels.txt > train.svm
)help",
    &histogramOptions,
    &runHistogram,
};

} // namespace tesk
