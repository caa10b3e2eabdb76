// tesk: histograms of pictures from the shell, descriptor maps, comparison and recognition.
#include "commands.h"
#include "console.h"
#include "folder_listing.h"
#include "histograms.h"
#include "memory_bound.h"
#include "option_descriptions.h"
#include "pictures.h"
#include "recognition.h"

#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>

#include <unistd.h>

namespace tesk {

namespace {

// Dispatch in runTool, the command list of printOverview and the names in the "unknown command"
// message all come from this table, so a command entered here appears in each of them, in this
// order.
const Command* const commandTable[] = {&histogramCommand, &mapsCommand, &compareCommand,
                                       &matchCommand,     &trainCommand, &classifyCommand};

const char usageText[] = R"help(Usage: tesk COMMAND [OPTIONS] ARGUMENTS
       tesk help [COMMAND]
)help";

// One paragraph, wrapped when printed.
const char purposeText[] = "Histograms of Gaussian scale-space responses of pictures, for classifiers and for "
                           "recognition by nearest neighbour; support-vector and nearest-neighbour models trained "
                           "on folders of classes.";

// Printed as it stands, not passed through wrapped(), so its lines have to be kept within
// lineWidth by hand.
const char toolOptionsText[] = R"help(Options of the tool itself, in place of a command:
  -h, --help   this text, as "tesk help" prints it; after a command, or as
               "tesk help COMMAND", that command's arguments and options
  --version    the version
)help";

// What holds for every command; ends both the overview and each command's help.
const char generalText[] = R"help(Pictures: PNM of every kind (P1 to P6 and PAM; plain or binary; 8 or 16 bits),
PNG and JPEG, told by their first bytes; "-" reads one picture from standard
input. A PNM sample s with maxval m becomes
(min(s, m) * 255 + floor(m / 2)) / m, so 1-, 2- and 4-bit samples are
bit-replicated and a 16-bit sample v becomes round(v / 257), as for 16-bit PNG.
JPEG and PNG are turned as their EXIF orientation says (--no-orientation keeps
the stored pixels). Alpha is dropped, not blended: transparent pixels count with
the colour they hide.
In a folder, the files ending .pbm, .pgm, .ppm, .pnm, .pam, .png, .jpg or .jpeg
(in any case); the other entries are skipped and counted (--verbose names each),
hidden ones (".name") left out.
Memory: a picture is computed a band of rows at a time and takes about 4 bytes
a pixel while it is (0.2 GB for a 48-megapixel photo), in each of the --jobs,
and a progressive JPEG 2 to 6 more while it is decoded; Gaussians of more than
1025 taps take 3 + 8 * (1 + distinct scales + terms) bytes a pixel instead.
Unless --max-megapixels is given, a picture that would take more than the
available memory (MemAvailable, or what the memory cgroup still allows when that
is less) divided by --jobs is refused before it is decoded.
Numbers are written with 17 significant digits, so they read back exactly
(histogram --precision writes fewer). Messages go to standard error, data to
standard output.

Exit status: 0 when every picture was processed, 1 when some failed (the others
are still written), 2 for a usage error. Output that cannot be written (a full
disk) stops the run with "cannot write the output" and status 1; a reader that
goes away (tesk histogram many/ | head -1) ends it quietly by SIGPIPE (141).
)help";

const char examplesText[] = R"help(Examples:
  tesk histogram --normalize pictures/ > histograms.txt
  tesk histogram --libsvm --label 1 --jobs 4 bark/ > bark.svm
  tesk maps --spec "L(4,8)+Lxx(4,8)" --color --out maps/ a.png b.png
  tesk match --measure chi2 --models known/ unknown.ppm
  tesk match --leave-one-out textures/
  tesk train --classes textures/ --fit-ranges --search --output textures.model
  tesk classify --model textures.model --evaluate held-apart/
)help";

// The width help text is wrapped to.
constexpr int lineWidth = 80;

// Shared on purpose: optionsOf gives it to the parser, and runCommand then asks the parser about
// this same object.
const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("this text"));

// The words of `text` filled into lines of at most `width` characters (a longer word stands alone),
// each line after the first indented by `indent`.
QString wrapped(const QString& text, int indent, int width)
{
    QString result;
    // Counts the characters on the current line without the indentation, which is why callers with
    // an indent pass lineWidth - indent as the width.
    int column = 0;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 is the blank before the word. With width 10, "alpha beta gamma" puts beta after
        // alpha (5 + 1 + 4 = 10 is not above 10) and breaks before gamma (10 + 1 + 5 = 16).
        // Requiring column > 0 keeps a word longer than the width from leaving an empty line in
        // front of it.
        if (column > 0 && column + 1 + word.size() > width) {
            result += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            column = 0;
        } else if (column > 0) {
            result += QLatin1Char(' ');
            ++column;
        }
        result += word;
        column += int(word.size());
    }
    return result;
}

// An option's name as it is typed: "-k", "--border".
QString dashed(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// "  --filter F       drop bins ...", one entry per option, the descriptions in one column and the
// default values taken from the options themselves.
QString optionList(const QList<QCommandLineOption>& options)
{
    // Filled in the order of `options`, so names[i] belongs to options[i] in the second loop. Two
    // passes are needed because the description column depends on the longest entry.
    QStringList names;
    int nameWidth = 0;
    for (const QCommandLineOption& option : options) {
        QStringList spelled;
        for (const QString& name : option.names())
            spelled << dashed(name);
        QString text = spelled.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty())
            text += QLatin1Char(' ') + option.valueName();
        nameWidth = std::max(nameWidth, int(text.size()));
        names << text;
    }
    // Two blanks before the name, the widest name, three blanks after it. A widest entry of 20
    // characters gives an indent of 25 and leaves 55 of the 80 columns for the description.
    const int indent = 2 + nameWidth + 3;
    QString list;
    for (qsizetype i = 0; i < options.size(); ++i) {
        QString description = options[i].description();
        // Added before wrapping, so that the default counts towards the line width like the rest
        // of the description. Several defaults are joined by commas.
        if (!options[i].defaultValues().isEmpty())
            description += QStringLiteral(" (default %1)").arg(options[i].defaultValues().join(QLatin1Char(',')));
        // The two blanks and the name padded to nameWidth + 3 take exactly `indent` columns, so
        // the first line of a description starts where its wrapped lines do.
        list += QStringLiteral("  ") + names[i].leftJustified(nameWidth + 3) + wrapped(description, indent, lineWidth - indent)
                + QLatin1Char('\n');
    }
    return list;
}

// The one list of what a command accepts: runCommand parses with it, unknownOptions looks words up
// in it and printCommandHelp prints it, with the help option last.
QList<QCommandLineOption> optionsOf(const Command& command)
{
    return command.options() << helpOption;
}

// Gathers the whole text first and writes it once as data, to standard output, since help that was
// asked for is a result and not an error.
int printOverview()
{
    QString text = QString::fromUtf8(usageText) + QLatin1Char('\n')
                   + wrapped(QString::fromUtf8(purposeText), 0, lineWidth) + QStringLiteral("\n\nCommands:\n");
    int nameWidth = 0;
    for (const Command* command : commandTable)
        nameWidth = std::max(nameWidth, int(qstrlen(command->name)));
    const int indent = 2 + nameWidth + 3;
    // The same column layout as in optionList, with the command's name in place of the option's.
    for (const Command* command : commandTable)
        text += QStringLiteral("  ") + QString::fromUtf8(command->name).leftJustified(nameWidth + 3)
                + wrapped(QString::fromUtf8(command->summary), indent, lineWidth - indent) + QLatin1Char('\n');
    text += QStringLiteral("\nOptions of every command:\n") + optionList(describedOptions(OptionUse::Overview));
    text += QLatin1Char('\n') + QString::fromUtf8(toolOptionsText) + QLatin1Char('\n') + QString::fromUtf8(generalText)
            + QLatin1Char('\n') + QString::fromUtf8(examplesText);
    writeData(text.toUtf8());
    return exitOk;
}

int printCommandHelp(const Command& command)
{
    const QString name = QString::fromUtf8(command.name);
    QString text;
    // A usage text may hold several forms, one a line. The first gets "Usage: " and the others
    // seven blanks, the same width, so that every "tesk" stands in one column.
    const QStringList forms = QString::fromUtf8(command.usage).split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < forms.size(); ++i)
        text += (i == 0 ? QStringLiteral("Usage: ") : QStringLiteral("       "))
                + QStringLiteral("tesk %1 %2\n").arg(name, forms[i]);
    // The description is expected to end with a line break, as that of maps does; the break before
    // "Options:" then makes an empty line.
    text += QLatin1Char('\n') + QString::fromUtf8(command.description) + QStringLiteral("\nOptions:\n")
            + optionList(optionsOf(command)) + QLatin1Char('\n') + QString::fromUtf8(generalText);
    writeData(text.toUtf8());
    return exitOk;
}

// The parser's "Missing value after '--spec'." in the tool's own style: "missing value after '--spec'".
QString inMessageStyle(QString text)
{
    // Trimmed first, so that blanks after the full stop cannot hide it from the test below.
    text = text.trimmed();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    // An empty text has no first character to change. Only that one is lowered, so option names
    // quoted later in the message keep their case.
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

// The unknown options as typed, each once: the parser names them without dashes ("border"), which
// reads as a word rather than as something on the line. It also takes "-border" for the letters
// -b -o -r ...: such a word is named whole, with the two dashes it lacks when it is one of the
// command's options.
QStringList unknownOptions(QStringList letters, const QStringList& arguments,
                           const QList<QCommandLineOption>& options)
{
    // Whole words such as "-border" are collected here, apart from `letters`, which is a copy this
    // function may use up; what remains there at the end is reported as single names.
    QStringList named;
    for (const QString& argument : arguments) {
        // After a bare "--" the parser takes everything as a positional argument, so nothing
        // further can be an unknown option.
        if (argument == QLatin1String("--"))
            break;
        // Drops one dash and any value: "-border=3" gives "border".
        const QString word = argument.mid(1).section(QLatin1Char('='), 0, 0);
        // Passes over two-dash options, single letters, a lone "-" and plain arguments. A word
        // whose first letter the parser did know is passed over too, since the rest may be that
        // option's value.
        if (argument.startsWith(QLatin1String("--")) || word.size() < 2 || !argument.startsWith(QLatin1Char('-'))
            || !letters.contains(word.left(1)))
            continue;
        // The parser listed "-border" as b, o, r, d, e, r. Taking those letters out leaves the
        // word to be named once, as '-border' (write --border), instead of letter by letter.
        for (const QChar letter : word)
            letters.removeAll(QString(letter));
        const bool known = std::any_of(options.cbegin(), options.cend(),
                                       [&](const QCommandLineOption& option) { return option.names().contains(word); });
        named << (known ? QStringLiteral("'-%1' (write --%1)").arg(word) : QStringLiteral("'-%1'").arg(word));
    }
    letters.removeDuplicates();
    QStringList spelled;
    for (const QString& name : letters) {
        // "--x" is one unknown option as well as "-x".
        const bool doubleDash = std::any_of(arguments.cbegin(), arguments.cend(), [&](const QString& argument) {
            // Compared up to the "=", so that "--x=3" is recognised as the two-dash spelling of x.
            return argument.section(QLatin1Char('='), 0, 0) == QLatin1String("--") + name;
        });
        spelled << QStringLiteral("'%1%2'").arg(doubleDash ? QStringLiteral("--") : QStringLiteral("-"), name);
    }
    return spelled + named;
}

// The command being run, whose help a usage error points to; null before one is known.
const Command* runningCommand = nullptr;
// What followed the command's name, unparsed, for commands that need the line as it was typed
// (commandArguments).
QStringList runningArguments;

// Parses the line and runs the command. A line with several mistakes gets one answer: help if it
// was asked for, then the unknown options, then the parser's other complaint. The command itself
// runs only when parsing succeeded.
int runCommand(const Command& command, const QStringList& arguments)
{
    // Set before parsing, because usageError reads it to name the command whose help to try.
    runningCommand = &command;
    runningArguments = arguments;
    QCommandLineParser parser;
    parser.addOptions(optionsOf(command));
    // Options may stand after the pictures, as in "a.ppm --border 3".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    // QCommandLineParser skips the first entry as the program's name, so one is put in front;
    // without it the first argument would be lost. Its parse(), unlike process(), returns on a
    // mistake instead of ending the program, which leaves the wording and the status to this tool.
    const bool parsed = parser.parse(QStringList{QStringLiteral("tesk")} + arguments);
    // Asking for help wins over any other mistake on the line.
    if (parser.isSet(helpOption))
        return printCommandHelp(command);
    if (!parsed) {
        const QStringList unknown = unknownOptions(parser.unknownOptionNames(), arguments, optionsOf(command));
        // No unknown option means some other mistake, such as a missing value, which only the
        // parser can describe.
        if (unknown.isEmpty())
            return usageError(inMessageStyle(parser.errorText()));
        return usageError(QStringLiteral("unknown option%1 %2")
                              .arg(unknown.size() == 1 ? QString() : QStringLiteral("s"),
                                   unknown.join(QStringLiteral(", "))));
    }
    return command.run(parser);
}

} // namespace

// Returns the status so that a command can write `return usageError(...)`. The readers below that
// return a bool call it themselves before returning false, so their callers return exitUsage
// without another message.
int usageError(const QString& text)
{
    printError(text);
    printError(runningCommand ? QStringLiteral("try 'tesk %1 --help'").arg(QLatin1String(runningCommand->name))
                              : QStringLiteral("try 'tesk --help'"));
    return exitUsage;
}

const QStringList& commandArguments()
{
    return runningArguments;
}

// Turns the shared descriptions chosen by `uses` into parser options. An option without a default
// gets none set, so optionList prints no "(default ...)" for it.
QList<QCommandLineOption> describedOptions(unsigned uses)
{
    QList<QCommandLineOption> options;
    for (const OptionDescription* described : optionsTakenBy(uses)) {
        QCommandLineOption option(described->name, described->help, described->valueName);
        if (!described->defaultValue.isEmpty())
            option.setDefaultValue(described->defaultValue);
        options << option;
    }
    return options;
}

// True means the combination is refused and the usage error already printed, so the caller only
// has to stop. The rules see the command line through the two functions passed in: whether an
// option is set, and its value.
bool excludedBeside(const QCommandLineParser& parser, unsigned use, const QString& other)
{
    const OptionExclusion* rule = findExclusion(
        use, other, [&](const QString& name) { return parser.isSet(name); },
        [&](const QString& name) {
            // Set specifications can be written in many ways; each is replaced by the one text
            // setSpecificationValue, so that a rule can name them all by a single value.
            const QString value = parser.value(name);
            return name == QLatin1String("spec") && isSetSpecification(value) ? QString::fromUtf8(setSpecificationValue)
                                                                                : value;
        });
    if (rule)
        usageError(exclusionText(*rule, use));
    return rule != nullptr;
}

namespace {

// The option's value read as its description says; false after printing the usage error.
bool readDescribed(const QCommandLineParser& parser, const QString& name, OptionValue& value)
{
    // Fails in two ways, each with its own message: the name has no description, or the text is
    // not a value the description accepts. For an option that was not given, parser.value yields
    // its default, which is read by the same path.
    const OptionDescription* option = findOption(name);
    QString refusal;
    if (option && readOptionText(*option, parser.value(name), value, refusal))
        return true;
    usageError(option ? refusal : QStringLiteral("%1 is no option").arg(typedName(name)));
    return false;
}

} // namespace

// On failure `value` keeps what it held, as in the overloads below, so a default set beforehand
// survives. The cast does not check the range: an option read here needs a description whose
// accepted values fit an int.
bool readOption(const QCommandLineParser& parser, const QString& name, int& value)
{
    OptionValue read;
    if (!readDescribed(parser, name, read))
        return false;
    value = int(read.whole);
    return true;
}

// For options whose accepted values are not negative; a negative number would turn into a large
// one in the cast.
bool readOption(const QCommandLineParser& parser, const QString& name, unsigned& value)
{
    OptionValue read;
    if (!readDescribed(parser, name, read))
        return false;
    value = unsigned(read.whole);
    return true;
}

bool readOption(const QCommandLineParser& parser, const QString& name, double& value)
{
    OptionValue read;
    if (!readDescribed(parser, name, read))
        return false;
    value = read.real;
    return true;
}

bool readOption(const QCommandLineParser& parser, const QString& name, QString& value)
{
    OptionValue read;
    if (!readDescribed(parser, name, read))
        return false;
    value = read.text;
    return true;
}

// A value of 0 asks for as many jobs as the machine has threads. The result replaces the 0 in
// `jobs`, so later code sees a real count; max keeps it at 1 or more whatever Qt reports.
bool readJobs(const QCommandLineParser& parser, int& jobs)
{
    if (!readOption(parser, QStringLiteral("jobs"), jobs))
        return false;
    if (jobs == 0)
        jobs = std::max(1, QThread::idealThreadCount());
    return true;
}

// A limit of 0 means that none was given, which boundPictureSize takes as the sign to go by the
// available memory. The size check is not installed here: that needs the bytes a pixel costs,
// known only once the specification is built.
bool readReadingOptions(const QCommandLineParser& parser, bool withFolders, CommonOptions& options)
{
    options.maxMegapixels = 0.0;
    if (parser.isSet(QStringLiteral("max-megapixels"))
        && !readOption(parser, QStringLiteral("max-megapixels"), options.maxMegapixels))
        return false;
    options.reading.orientation = !parser.isSet(QStringLiteral("no-orientation"));
    // `withFolders` is tested first, so a command that takes no folders is not asked about
    // --verbose.
    options.verbose = withFolders && parser.isSet(QStringLiteral("verbose"));
    return true;
}

namespace {

// Installs the check that refuses a picture too large before it is decoded. It copies the limit
// and the number of jobs from `options`, so both must be read before this call; changing them
// afterwards has no effect on the check.
void boundPictureSize(qint64 bytesPerPixel, CommonOptions& options)
{
    MemoryBound bound;
    bound.maxMegapixels = options.maxMegapixels;
    bound.bytesPerPixel = bytesPerPixel;
    bound.jobs = options.jobs;
    // Read once, before any picture: the jobs share what was there when the run began.
    const qint64 available = bound.maxMegapixels > 0 ? -1 : availableMemory();
    // The function given to the check ignores its argument and returns the captured figure, so the
    // answer stays the same for the whole run. With a limit from the user the figure is -1 and the
    // memory is not looked at.
    options.reading.check = sizeCheck(bound, [available](double) { return available; }, BoundWording::Tool);
}

// Reads what the commands share, each refusal printed before false is returned. On success either
// options.set or options.system has been built: the set only when `setTreatment` is given and the
// specification is one of a set. The size bound comes last because it needs the jobs, the
// megapixel limit and the built specification.
bool readCommon(const QCommandLineParser& parser, bool withJobs, bool withFolders, CommonOptions& options,
                const Treatment* setTreatment)
{
    if (withJobs && !readJobs(parser, options.jobs))
        return false;
    // Remembered because the default border comes from the specification, which is built further
    // down; a border the user gave must not be overwritten then, not even when it is 0.
    const bool borderGiven = parser.isSet(QStringLiteral("border"));
    if (borderGiven && !readOption(parser, QStringLiteral("border"), options.border))
        return false;
    // The specification is checked before any picture is read.
    QString error;
    const QString specification = parser.value(QStringLiteral("spec"));
    if (setTreatment && isSetSpecification(specification)) {
        {
            // The library's line of a refusal is said once, as the tool's usage error below.
            MessageCapture refusal;
            options.set = buildSet(specification, *setTreatment, error, nullptr);
        }
        if (!options.set) {
            usageError(error);
            return false;
        }
        if (!borderGiven)
            options.border = options.set->specification().border();
        if (!readReadingOptions(parser, withFolders, options))
            return false;
        boundPictureSize(*options.set, options);
        return true;
    }
    // With a null `setTreatment` a set specification comes here as well, and buildSystem decides
    // what becomes of it.
    options.system = buildSystem(specification, error);
    if (!options.system) {
        usageError(error);
        return false;
    }
    if (!borderGiven)
        options.border = defaultBorder(*options.system);
    if (!readReadingOptions(parser, withFolders, options))
        return false;
    boundPictureSize(*options.system, options);
    return true;
}

} // namespace

// The cost a pixel depends on the system's kernels and terms, so the bound has to be made anew
// when another system is used with the same options.
void boundPictureSize(const CSystem& system, CommonOptions& options)
{
    boundPictureSize(CSpecification::bytesPerPixel(system), options);
}

void boundPictureSize(const CSystemSet& set, CommonOptions& options)
{
    boundPictureSize(set.specification().bytesPerPixel(), options);
}

// For commands that work with a single system: options.system is set whenever this returns true,
// and runMaps dereferences it without a test.
bool readCommonOptions(const QCommandLineParser& parser, bool withJobs, bool withFolders, CommonOptions& options)
{
    return readCommon(parser, withJobs, withFolders, options, nullptr);
}

// For commands that take a system or a set. The caller must be ready for either, for instance by
// handing both pointers to the computePicture that chooses between them. The treatment is needed
// now because the set is built for it.
bool readCommonOptions(const QCommandLineParser& parser, bool withJobs, bool withFolders, CommonOptions& options,
                       const Treatment& treatment)
{
    return readCommon(parser, withJobs, withFolders, options, &treatment);
}

// Expands folders into their pictures and reports what could not be used, while the remaining
// paths are still returned for processing. `failed` is only ever raised here, so a failure noted
// by the caller earlier is kept.
QStringList pictureArguments(const QStringList& arguments, const CommonOptions& options, bool& failed,
                             const QString& classesOption)
{
    QStringList emptyFolders;
    QList<SkippedFile> skipped;
    QStringList unreadFolders;
    QStringList paths = expandPictureArguments(arguments, emptyFolders, skipped, unreadFolders);
    reportSkipped(skipped, options.verbose);
    for (const QString& line : unreadFolders)
        printError(line);
    failed = failed || !unreadFolders.isEmpty();
    // Standard input holds one picture; two readers of it would each get a part.
    const QString standardInput = QStringLiteral("-");
    if (paths.count(standardInput) > 1) {
        printError(QStringLiteral("-: standard input is read once; the later '-' are left out"));
        const qsizetype first = paths.indexOf(standardInput);
        // Runs from the back so that a removal does not shift entries still to be looked at, and
        // stops before the first "-". The list "-", a.ppm, "-" becomes "-", a.ppm.
        for (qsizetype i = paths.size() - 1; i > first; --i)
            if (paths[i] == standardInput)
                paths.removeAt(i);
        failed = true;
    }
    for (const QString& given : emptyFolders) {
        // Named as the line of what it skipped names it, which sees the folder through QDir.
        const QString folder = QDir(given).path();
        QString text = QStringLiteral("%1: no pictures in this folder (%2)")
                           .arg(folder, pictureSuffixes().join(QStringLiteral(", ")));
        // A labelled set given where pictures are expected: the likeliest mistake with a new tool.
        if (!labelledPictures(given).isEmpty())
            text += classesOption.isEmpty()
                        ? QStringLiteral("; its pictures are in subfolders, which are not searched: name them")
                        : QStringLiteral("; it holds class subfolders: use %1 %2").arg(classesOption, folder);
        printError(text);
        failed = true;
    }
    return paths;
}

void reportSkipped(const QList<SkippedFile>& skipped, bool verbose)
{
    if (verbose) {
        for (const SkippedFile& file : skipped)
            printError(QStringLiteral("%1: skipped: %2").arg(file.path, file.reason()));
        return;
    }
    for (const QString& line : skippedSummary(skipped))
        printError(line + QStringLiteral("; --verbose names each"));
}

// Lists the folder just to learn whether that works. readClasses asks this first, so that a folder
// that cannot be read is reported with its reason and not as one without pictures.
bool readableFolder(const QString& folder)
{
    const ListedFolder listed(bytesOfName(folder));
    if (listed.error() != 0)
        printError(QStringLiteral("%1: %2").arg(folder, listingError(listed.error())));
    return listed.error() == 0;
}

QList<LabelledPicture> classFolderPictures(const QString& folder, const CommonOptions& options)
{
    QList<SkippedFile> skipped;
    const QList<LabelledPicture> pictures = labelledPictures(folder, &skipped);
    reportSkipped(skipped, options.verbose);
    return pictures;
}

// False comes after a printed usage error. For an unknown name `measure` is then null; when the
// option itself could not be read it is left as it was.
bool readMeasure(const QCommandLineParser& parser, const Measure*& measure)
{
    QString name;
    if (!readOption(parser, QStringLiteral("measure"), name))
        return false;
    measure = findMeasure(name);
    if (!measure)
        usageError(QStringLiteral("unknown measure '%1'").arg(name));
    return measure != nullptr;
}

// Fills `paths` and `labels` in step, each label being a position in `classes`: two pictures in
// bark/ and one in cloth/ give labels 0, 0, 1 and classes bark, cloth. The three lists should come
// in empty, since numbering goes on from what `classes` holds and the test for "no pictures" looks
// at `paths`.
bool readClasses(const QString& folder, const CommonOptions& options, QStringList& paths, QList<int>& labels,
                 QStringList& classes)
{
    if (!readableFolder(folder))
        return false;
    const QList<LabelledPicture> pictures = classFolderPictures(folder, options);
    for (const LabelledPicture& picture : pictures) {
        // The pictures come sorted by class, so a new class is always the next label.
        if (classes.isEmpty() || classes.last() != picture.label)
            classes << picture.label;
        paths << picture.path;
        // Taken after a new class was appended, so the last position is this picture's class.
        labels << int(classes.size() - 1);
    }
    if (paths.isEmpty()) {
        printError(QStringLiteral("%1: no pictures in its subfolders (one subfolder per class)").arg(folder));
        return false;
    }
    return true;
}

namespace {

QStringList commandNames()
{
    QStringList names;
    for (const Command* command : commandTable)
        names << QString::fromUtf8(command->name);
    return names;
}

// The status of the whole command line, the output not yet closed.
int runTool(QStringList arguments)
{
    if (arguments.isEmpty())
        return usageError(QStringLiteral("no command given"));
    // Removing the name leaves in `arguments` just what belongs to the command. Options of the
    // tool itself are recognised only in this first place; after a command's name they go to that
    // command's parser.
    const QString name = arguments.takeFirst();
    if (name == QLatin1String("--help") || name == QLatin1String("-h"))
        return printOverview();
    if (name == QLatin1String("help")) {
        if (arguments.isEmpty())
            return printOverview();
        if (arguments.size() > 1)
            return usageError(QStringLiteral("help takes at most one command, one of %1").arg(commandNames().join(QStringLiteral(", "))));
        // "help maps" prints what "maps --help" does, without going through the parser.
        for (const Command* command : commandTable)
            if (arguments.constFirst() == QLatin1String(command->name))
                return printCommandHelp(*command);
        return usageError(QStringLiteral("unknown command '%1' (%2)").arg(arguments.constFirst(), commandNames().join(QStringLiteral(", "))));
    }
    if (name == QLatin1String("--version")) {
        writeData("tesk " TESK_VERSION "\n");
        return exitOk;
    }
    // Names must match exactly, case included; abbreviations are not accepted.
    for (const Command* command : commandTable)
        if (name == QLatin1String(command->name))
            return runCommand(*command, arguments);
    return usageError(QStringLiteral("unknown command '%1' (%2)").arg(name, commandNames().join(QStringLiteral(", "))));
}

} // namespace

} // namespace tesk

int main(int argc, char* argv[])
{
    // Before anything is computed: no library message may land inside the data.
    tesk::redirectLibraryMessages();
    // A run reads the folders it lists at once: their pictures are opened relative to them.
    tesk::keepListedFoldersOpen();
    // Taken from argv by their bytes: QCoreApplication::arguments decodes them as UTF-8 and puts
    // U+FFFD for what does not decode, which makes a name that is not UTF-8 another name.
    QStringList arguments;
    // Starts at 1 to leave out the program's name; runCommand puts its own in front for the
    // parser.
    for (int i = 1; i < argc; ++i)
        arguments << tesk::nameFromBytes(QByteArray(argv[i]));
    // Created after the arguments were copied, since Qt may remove from argv the ones it
    // recognises as its own.
    QCoreApplication application(argc, argv);
    // The command runs to its end first; its status then passes through finishOutput, and what
    // that returns is the exit status of the process.
    return tesk::finishOutput(tesk::runTool(arguments));
}
