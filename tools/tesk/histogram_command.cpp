#include "commands.h"

#include "console.h"
#include "histograms.h"
#include "pictures.h"
#include "workers.h"

#include <libTESK/CFileWriter.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

#include <QTextStream>

#include <cmath>
#include <cstdlib>

namespace tesk {

namespace {

// The stream's default six significant digits would write a count of 1048576 as 1.04858e+06.
constexpr int exactDigits = 17;

QByteArray textLine(CTesk& histogram)
{
    QString line;
    QTextStream stream(&line);
    stream.setRealNumberPrecision(exactDigits);
    histogram.serialize(stream);
    stream << '\n';
    stream.flush();
    return line.toUtf8();
}

// LibSVM's data format: the label, then index:value in ascending index order. The index is the
// bin key as getLibSvmVector gives it, so a model trained from this text reads the in-memory
// arrays the same way.
QByteArray libSvmLine(CTesk& histogram, int label, bool& ok)
{
    CSvmNode* nodes = histogram.getLibSvmVector();
    ok = nodes != nullptr;
    if (!ok)
        return QByteArray();
    QString line;
    QTextStream stream(&line);
    stream.setRealNumberPrecision(exactDigits);
    stream << label;
    for (const CSvmNode* node = nodes; node->index != -1; ++node)
        stream << ' ' << node->index << ':' << node->value;
    stream << '\n';
    stream.flush();
    free(nodes);
    return line.toUtf8();
}

QList<QCommandLineOption> histogramOptions()
{
    return QList<QCommandLineOption>{
               {QStringLiteral("normalize"), QStringLiteral("divide every bin by the number of counted pixels")},
               {QStringLiteral("filter"),
                QStringLiteral("drop bins holding less than the fraction F of the counted pixels (applied before "
                               "--normalize)"),
                QStringLiteral("F")},
               {QStringLiteral("libsvm"),
                QStringLiteral("write LibSVM data lines instead: the label, then index:value pairs in ascending "
                               "index order; the index is the bin key itself, unchanged (it starts at 0, which "
                               "svm-train and svm-predict accept), exactly as in the library's in-memory LibSVM "
                               "arrays, so a model trained from these lines reads those arrays the same way")},
               {QStringLiteral("label"), QStringLiteral("the label of the LibSVM lines"), QStringLiteral("N"),
                QStringLiteral("0")},
               {QStringLiteral("output"), QStringLiteral("write the lines to FILE, whole or not at all"),
                QStringLiteral("FILE")},
           }
           + commonOptions(true);
}

int runHistogram(const QCommandLineParser& parser)
{
    Treatment treatment;
    treatment.normalize = parser.isSet(QStringLiteral("normalize"));
    if (parser.isSet(QStringLiteral("filter"))) {
        bool ok = false;
        treatment.fraction = parser.value(QStringLiteral("filter")).toDouble(&ok);
        if (!ok || !std::isfinite(treatment.fraction) || treatment.fraction < 0.0)
            return usageError(QStringLiteral("--filter needs a fraction from 0 up, not '%1'")
                                  .arg(parser.value(QStringLiteral("filter"))));
        treatment.thin = true;
    }
    const bool libSvm = parser.isSet(QStringLiteral("libsvm"));
    bool labelOk = false;
    const int label = parser.value(QStringLiteral("label")).toInt(&labelOk);
    if (!labelOk)
        return usageError(QStringLiteral("--label needs a whole number, not '%1'").arg(parser.value(QStringLiteral("label"))));
    if (parser.isSet(QStringLiteral("label")) && !libSvm)
        return usageError(QStringLiteral("--label goes with --libsvm"));
    const bool toFile = parser.isSet(QStringLiteral("output"));
    const QString outputName = parser.value(QStringLiteral("output"));
    if (toFile && outputName.isEmpty())
        return usageError(QStringLiteral("--output needs a file name"));
    if (parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("histogram needs at least one picture or folder"));

    CommonOptions options;
    if (!readCommonOptions(parser, true, options))
        return exitUsage;

    bool failed = false;
    const QStringList paths = pictureArguments(parser.positionalArguments(), options, failed);

    QByteArray collected;
    Progress progress(paths.size(), QStringLiteral("pictures"));
    const CSystem& system = *options.system;
    const int border = options.border;
    runInOrder<PictureResult>(
        int(paths.size()), options.jobs, [&](int i) { return computePicture(system, paths[i], border, treatment, options.reading); },
        [&](int i, const PictureResult& result) {
            progress.step();
            if (!reportPicture(paths[i], result)) {
                failed = true;
                return;
            }
            CTesk histogram = result.toTesk();
            bool ok = true;
            const QByteArray line = libSvm ? libSvmLine(histogram, label, ok) : textLine(histogram);
            if (!ok) {
                printError(QStringLiteral("%1: out of memory for its LibSVM nodes").arg(paths[i]));
                failed = true;
                return;
            }
            if (toFile)
                collected += line;
            else
                writeData(line);
        });

    if (toFile) {
        const int written = CFileWriter::writeFile(outputName, collected);
        if (written != 0) {
            printError(QStringLiteral("%1: %2; nothing was written")
                           .arg(outputName, written == -1 ? QStringLiteral("cannot be opened for writing")
                                                          : QStringLiteral("writing failed")));
            return exitFailed;
        }
    }
    return failed ? exitFailed : exitOk;
}

} // namespace

const Command histogramCommand = {
    "histogram",
    "each picture's histogram, as text or as LibSVM data lines",
    "[options] PICTURE|DIR...",
    R"help(One line per picture, in input order: the histogram's text form, "key:value "
for every occupied bin in ascending key order. A folder stands for the pictures
in it, sorted by name. A picture that fails writes no line.
)help",
    &histogramOptions,
    &runHistogram,
};

} // namespace tesk
