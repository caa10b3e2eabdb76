// tesk: histograms of pictures from the shell, descriptor maps, comparison and recognition.
#include "commands.h"
#include "console.h"
#include "histograms.h"

#include <libTESK/CSystem.h>

#include <QCoreApplication>
#include <QThread>

namespace tesk {

namespace {

const char helpText[] = R"help(Usage: tesk COMMAND [OPTIONS] ARGUMENTS

Histograms of Gaussian scale-space responses of pictures, for classifiers and for
recognition by nearest neighbour.

Commands:
  histogram [options] PICTURE|DIR...
      One line per picture, in input order: the histogram's text form, "key:value "
      for every occupied bin in ascending key order. A folder stands for the pictures
      in it, sorted by name. A picture that fails writes no line.
        --normalize      divide every bin by the number of counted pixels
        --filter F       drop bins holding less than the fraction F of the counted
                         pixels (applied before --normalize)
        --libsvm         write LibSVM data lines instead: the label, then index:value
                         pairs in ascending index order; the index is the bin key
                         itself, unchanged (it starts at 0, which svm-train and
                         svm-predict accept), exactly as in the library's in-memory
                         LibSVM arrays, so a model trained from these lines reads
                         those arrays the same way
        --label N        the label of the LibSVM lines (default 0)
        --output FILE    write the lines to FILE, whole or not at all
        --jobs N         compute in N worker processes (0: one per processor);
                         the output keeps the input order

  maps [options] --out DIR PICTURE
      Writes every descriptor's output as a grey picture of the pixels inside the
      border, stretched to 0..255, and as a MAT file holding the whole output. The
      files are named from the term's position, kind and scale: DIR/1-Lx-2.ppm,
      DIR/1-Lx-2.mat, DIR/2-Ly-2.ppm, ... for the default specification.

  compare [options] A B
      The four measures between the normalised histograms of two pictures:
      intersection (a similarity, 1 for equal pictures), and the distances chi2,
      hellinger and l1 (0 for equal pictures).

  match [options] [--measure M] --models DIR PICTURE|DIR...
      The models are the pictures in DIR's subfolders, each subfolder's name being
      the class. For each picture prints, separated by tabs: the picture, the class
      of the nearest model, that model and the value of the measure.
        --measure M      intersection (default; the largest wins), chi2, hellinger
                         or l1 (the smallest wins); a tie goes to the first model in
                         name order (class folder, then file)
        --jobs N         as for histogram; model histograms are computed once

  match --leave-one-out [--measure M] DIR
      Classifies every picture of DIR's subfolders against all the others and prints
      a confusion table (rows: true class, columns: predicted class, in name order)
      and the line "accuracy: 0.969 (186 of 192)".

Options of every command:
  --spec S     descriptor specification: terms NAME(SCALE,BINS) joined by "+";
               NAME is L, Lx, Ly, Lxx, Lyy or Lxy, SCALE the variance of the
               Gaussian in pixels squared (default Lx(2,16)+Ly(2,16))
  --border N   count only pixels at least N from every edge. Default: for each
               descriptor the half-width of its Gaussian kernel, max(1, ceil(3 *
               sqrt(scale))), plus 1 for the derivatives, whose kernels reach one
               pixel further; the largest of these, so that only pixels whose whole
               window lies inside the picture count: 6 for Lx(2,16)+Ly(2,16)
  --help       this text
  --version    the version

Pictures: binary PNM (P5 grey, P6 colour, maxval up to 255), PNG and JPEG. In a
folder, the files ending .ppm, .pgm, .pnm, .png, .jpg or .jpeg (in any case).
Numbers are written with 17 significant digits, so they read back exactly.
Messages go to standard error, data to standard output.

Exit status: 0 when every picture was processed, 1 when some failed (the others are
still written), 2 for a usage error.

Examples:
  tesk histogram --normalize pictures/ > histograms.txt
  tesk histogram --libsvm --label 1 --jobs 4 bark/ > bark.svm
  tesk maps --spec "L(4,8)+Lxx(4,8)" --out maps/ picture.png
  tesk match --measure chi2 --models known/ unknown.ppm
  tesk match --leave-one-out textures/
)help";

int printHelp()
{
    writeData(QByteArray(helpText));
    return exitOk;
}

} // namespace

int usageError(const QString& text)
{
    printError(text);
    printError(QStringLiteral("try 'tesk --help'"));
    return exitUsage;
}

void addCommonOptions(QCommandLineParser& parser, bool withJobs)
{
    parser.addOption({QStringLiteral("spec"), QStringLiteral("Descriptor specification."), QStringLiteral("S"),
                      QStringLiteral("Lx(2,16)+Ly(2,16)")});
    parser.addOption({QStringLiteral("border"), QStringLiteral("Border width in pixels."), QStringLiteral("N")});
    if (withJobs)
        parser.addOption({QStringLiteral("jobs"), QStringLiteral("Worker processes."), QStringLiteral("N"),
                          QStringLiteral("1")});
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Help.")});
}

bool parseArguments(QCommandLineParser& parser, const QStringList& arguments)
{
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    if (!parser.parse(QStringList{QStringLiteral("tesk")} + arguments)) {
        usageError(parser.errorText());
        return false;
    }
    return true;
}

bool readCommonOptions(const QCommandLineParser& parser, bool withJobs, CommonOptions& options)
{
    if (withJobs) {
        bool ok = false;
        options.jobs = parser.value(QStringLiteral("jobs")).toInt(&ok);
        if (!ok || options.jobs < 0 || options.jobs > 1024) {
            usageError(QStringLiteral("--jobs needs a number from 0 to 1024, not '%1'").arg(parser.value(QStringLiteral("jobs"))));
            return false;
        }
        if (options.jobs == 0)
            options.jobs = std::max(1, QThread::idealThreadCount());
    }
    bool borderGiven = parser.isSet(QStringLiteral("border"));
    if (borderGiven) {
        bool ok = false;
        options.border = parser.value(QStringLiteral("border")).toInt(&ok);
        if (!ok || options.border < 0) {
            usageError(QStringLiteral("--border needs a whole number from 0 up, not '%1'").arg(parser.value(QStringLiteral("border"))));
            return false;
        }
    }
    // The specification is checked before any picture is read.
    QString error;
    options.system = buildSystem(parser.value(QStringLiteral("spec")), error);
    if (!options.system) {
        usageError(error);
        return false;
    }
    if (!borderGiven)
        options.border = defaultBorder(*options.system);
    return true;
}

} // namespace tesk

int main(int argc, char* argv[])
{
    // Before anything is computed: no library message may land inside the data.
    tesk::redirectLibraryMessages();
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty())
        return tesk::usageError(QStringLiteral("no command given"));
    const QString command = arguments.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help"))
        return tesk::printHelp();
    if (command == QLatin1String("--version")) {
        tesk::writeData("tesk " TESK_VERSION "\n");
        return tesk::exitOk;
    }
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h")))
        return tesk::printHelp();
    if (command == QLatin1String("histogram"))
        return tesk::histogramCommand(arguments);
    if (command == QLatin1String("maps"))
        return tesk::mapsCommand(arguments);
    if (command == QLatin1String("compare"))
        return tesk::compareCommand(arguments);
    if (command == QLatin1String("match"))
        return tesk::matchCommand(arguments);
    return tesk::usageError(QStringLiteral("unknown command '%1' (histogram, maps, compare, match)").arg(command));
}
