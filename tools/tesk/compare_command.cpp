/*
 * Compares the histograms of exactly two pictures and prints one "name: value" line per measure,
 * or a single line when --measure picks one. Arguments are checked before any picture is read,
 * both histograms come from one histogramsOf call, and the report goes to standard output in one
 * write at the end.
 */
#include "commands.h"

#include "console.h"
#include "histogram_lines.h"
#include "histograms.h"
#include "recognition.h"

#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

namespace tesk {

namespace {

QList<QCommandLineOption> compareOptions()
{
    return describedOptions(OptionUse::Compare);
}

int runCompare(const QCommandLineParser& parser)
{
    // Stays null without --measure, which the loop below takes as "all measures". Otherwise it is
    // compared by address, so readMeasure has to yield an element of allMeasures() itself, not a
    // copy.
    const Measure* only = nullptr;
    if (parser.isSet(QStringLiteral("measure")) && !readMeasure(parser, only))
        return exitUsage;
    if (parser.positionalArguments().size() != 2)
        return usageError(QStringLiteral("compare takes exactly two pictures"));
    CommonOptions options;
    if (!readCommonOptions(parser, false, false, options))
        return exitUsage;
    Treatment normalised;
    normalised.normalize = true;
    const HistogramSet read = histogramsOf(parser.positionalArguments(), options, normalised);
    // One unreadable picture ends the command here, before histograms[0] and histograms[1] are
    // indexed, so no partial report is written.
    if (read.failed)
        return exitFailed;
    QString report;
    for (const Measure& measure : allMeasures())
        if (!only || only == &measure)
            report += QStringLiteral("%1: %2\n").arg(QLatin1String(measure.name),
                                                     exactNumber(measure.compute(read.histograms[0], read.histograms[1])));
    writeData(report.toUtf8());
    return exitOk;
}

} // namespace

const Command compareCommand = {
    "compare",
    "the four measures between the histograms of two pictures",
    "[options] A B",
    R"help(The four measures between the normalised histograms of two pictures:
intersection (a similarity), and the distances chi2, hellinger and l1. Equal
pictures give chi2 and l1 of 0, but intersection 1 and hellinger 0 only up to
rounding: the normalised bins are rounded, so their sum is seldom exactly 1,
and equal pictures can give an intersection of 0.99999999999999989 and a
hellinger distance of about 1e-8 (the square root of what rounding leaves in
1 - sum).
)help",
    &compareOptions,
    &runCompare,
};

} // namespace tesk
