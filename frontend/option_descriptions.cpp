/*
 * Answers what options each command of the tool and each function of the package takes, which
 * options exclude each other, and whether a typed value is acceptable. Two constant tables, built
 * on first use, hold everything: one of option descriptions and one of exclusion rules, each entry
 * carrying a bit mask of the uses it applies to. The small builder functions layer one on another
 * to fill the entries, and the lookups below filter the tables by mask and name and hand out
 * pointers into them. A caller finds a description, passes the typed text to readOptionText, then
 * asks findExclusion about pairs and exclusionText for the message. Whatever is not in the tables
 * is unknown to all of these.
 */
#include "option_descriptions.h"

#include <libTESK/CRangeFit.h>

#include <climits>
#include <cmath>

namespace tesk {

namespace {

using namespace OptionUse;

// The commands that count pixels inside the border and build histograms from them.
constexpr unsigned counting = Histogram | Compare | Match | Train;
// The tool's commands that read many pictures, and those that take folders.
constexpr unsigned withJobs = Histogram | Match | Train | Classify;
// Differs from withJobs by Maps, which takes folders (--verbose) but has no --jobs. Compare is in
// neither mask, so it is offered neither option.
constexpr unsigned withFolders = Histogram | Maps | Match | Train | Classify;

// The whole numbers of the tool are C ints.
constexpr double intMax = INT_MAX;
// The bounds are doubles because one pair of fields, lowest and highest, serves whole and real
// options alike; a double holds every 32-bit int exactly, so nothing is lost at the ends of the
// range.
constexpr double intMin = INT_MIN;

// The innermost builder: the others reach it through text and then overwrite what differs. It sets
// no kind, so a flag relies on the kind a fresh OptionDescription starts with, and readOptionText
// depends on that kind being Flag.
OptionDescription flag(const char* name, unsigned uses, const char* help)
{
    OptionDescription option;
    option.name = QString::fromUtf8(name);
    option.uses = uses;
    option.help = QString::fromUtf8(help);
    return option;
}

// Takes its help as a QString, unlike flag, because some callers assemble it or have it converted
// already; flag therefore gets an empty help that is replaced below. An entry left at this kind
// has its value accepted as typed: readOptionText checks no syntax for it.
OptionDescription text(const char* name, const char* valueName, const char* defaultValue, unsigned uses,
                       const QString& help)
{
    OptionDescription option = flag(name, uses, "");
    option.kind = OptionKind::Text;
    option.valueName = QString::fromUtf8(valueName);
    option.defaultValue = QString::fromUtf8(defaultValue);
    option.help = help;
    return option;
}

// Builds on text and adds the range and the refusal. It does not touch lowestIncluded and
// highestIncluded, so a whole option's ends are treated as OptionDescription initialises them. The
// refusal spells the range out in words, independently of the numbers, so a change to a bound
// needs the same change in the message.
OptionDescription whole(const char* name, const char* valueName, const char* defaultValue, double lowest,
                        double highest, const char* refusal, unsigned uses, const char* help)
{
    OptionDescription option = text(name, valueName, defaultValue, uses, QString::fromUtf8(help));
    option.kind = OptionKind::Whole;
    option.lowest = lowest;
    option.highest = highest;
    option.refusal = QString::fromUtf8(refusal);
    return option;
}

// A real above `lowest` (or from it when `lowestIncluded`), up to `highest` (or below it).
OptionDescription real(const char* name, const char* valueName, const QString& defaultValue, double lowest,
                       bool lowestIncluded, double highest, bool highestIncluded, const char* refusal, unsigned uses,
                       const char* help)
{
    // The default goes in empty here and is set two lines down, because whole takes a C string
    // while a real's default may be computed, as --quantile's is from CRangeFit::defaultQuantile.
    OptionDescription option = whole(name, valueName, "", lowest, highest, refusal, uses, help);
    option.kind = OptionKind::Real;
    // Kept as text, like every default in the table. An empty one, as --filter has, means there is
    // no number to read: it would not parse as one.
    option.defaultValue = defaultValue;
    // Both ends are stated for each real option, since the ranges differ in them: --filter takes 0
    // and 1 themselves, --quantile takes 0 but not 0.5, and --holdout takes neither 0 nor 1.
    option.lowestIncluded = lowestIncluded;
    option.highestIncluded = highestIncluded;
    return option;
}

// The refusal and the help list the choices as prose and are not derived from `choices`, so adding
// a choice means changing all three.
OptionDescription choice(const char* name, const char* valueName, const char* defaultValue, const QStringList& choices,
                         const char* refusal, unsigned uses, const char* help)
{
    OptionDescription option = text(name, valueName, defaultValue, uses, QString::fromUtf8(help));
    option.kind = OptionKind::Choice;
    option.choices = choices;
    option.refusal = QString::fromUtf8(refusal);
    return option;
}

// Wraps an entry that a package function also takes, adding the Python keyword and its own help.
// It works on its own copy and returns it, so it can go around any builder. The keyword need not
// be the option's name: the transformer's "quantile" is the keyword fit_ranges, and the flag
// "no-orientation" is the keyword orientation, whose False has the flag's meaning.
OptionDescription withKeyword(OptionDescription option, const char* keyword, const char* keywordHelp)
{
    option.keyword = QString::fromUtf8(keyword);
    option.keywordHelp = QString::fromUtf8(keywordHelp);
    return option;
}

// Lets an entry reuse specification with its help while dropping the default text: for the
// transformer a missing specification means a descriptor chosen in fit, not Lx(2,16)+Ly(2,16).
OptionDescription withoutDefault(OptionDescription option)
{
    option.defaultValue.clear();
    return option;
}

// Shared by the three --measure entries, of Compare, Match and Train. The list is built when the
// program starts and copied into the entries by table(), so it has to exist before
// optionDescriptions is first called.
const QStringList measures = {QStringLiteral("intersection"), QStringLiteral("chi2"), QStringLiteral("hellinger"),
                              QStringLiteral("l1")};
// Repeats the names in `measures`, and must follow it when a measure is added. It has no %1, which
// refusalText allows: a placeholder that does not occur is simply not filled.
const char measureRefusal[] = "unknown measure '%2' (intersection, chi2, hellinger or l1)";
const char kRefusal[] = "%1 needs a whole number from 1 up, not '%2'";
// "Finite" is kept by the entries' upper bound, HUGE_VAL not included: infinity is not below
// itself, so inRange turns it down, while any finite double above 0 passes.
const char positiveRefusal[] = "%1 needs a finite number above 0, not '%2'";
const char quantileRefusal[] = "%1 needs a number from 0 up to below 0.5, not '%2'";
const char orientationHelp[]
    = "read the stored pixels of JPEG and PNG pictures, without turning them as their EXIF orientation says";

// One text for each use that takes a specification, so that help and default cannot drift apart
// between commands; the wrappers around its calls in table() change only the keyword help or drop
// the default.
OptionDescription specification(unsigned uses)
{
    // An option of kind Text, so the grammar described here is not enforced by readOptionText,
    // which accepts any string for it. The default is quoted again in the help of --border, with
    // its computed width.
    return text("spec", "S", "Lx(2,16)+Ly(2,16)", uses,
                QStringLiteral("descriptor specification: terms NAME(SCALE,BINS) joined by \"+\", blanks ignored; "
                               "NAME is L, Lx, Ly, Lxx, Lyy or Lxy; SCALE is the variance σ² of the Gaussian in "
                               "pixels squared (not σ), above 0 for the derivatives; each term's values are "
                               "quantised into BINS bins over its kind's fixed range, L 0..255 and the derivatives "
                               "-128..128, or over LO..HI written NAME(SCALE,BINS,LO,HI)"));
}

// What the pixels --border leaves out are to each command, and the default every command shares.
QString borderHelp(const char* use)
{
    // The example follows from the rule: for scale 2, 3 * sqrt(2) is about 4.24, rounded up to 5,
    // and the derivative adds 1, giving 6. If the default specification changes, this number and
    // the same one in the keyword help of the border entries change with it.
    return QString::fromUtf8(use)
           + QStringLiteral(". Default: for each descriptor the half-width of its Gaussian kernel, "
                            "max(1, ceil(3 * sqrt(scale))), plus 1 for the derivatives, whose kernels reach one "
                            "pixel further; the largest of these, so that every pixel kept has its whole window "
                            "inside the picture: 6 for Lx(2,16)+Ly(2,16)");
}

// Builds --border for one group of uses, `use` being the sentence that says what the border means
// there. The four entries made from it share the range and the account of the default.
OptionDescription border(unsigned uses, const char* use)
{
    // The default value is empty since the real default depends on the descriptor and cannot be a
    // fixed number; the help explains it in words instead. The help passed here is a placeholder,
    // replaced on the next line.
    OptionDescription option = whole("border", "N", "", 0, intMax, "%1 needs a whole number from 0 up, not '%2'",
                                     uses, "");
    option.help = borderHelp(use);
    return option;
}

// A name may occur in several entries, as "output", "grid" and "measure" do, when commands differ
// in its default, range or help. The masks of entries sharing a name must not overlap: findOption
// stops at the first match, so the later entry would be out of its reach, while optionsTakenBy
// would list both. To give an existing option to another command, add its bit to one entry; to
// change its wording for one command, take the bit out and write a new entry. The order of the
// entries is the order in which optionsTakenBy returns them.
QList<OptionDescription> table()
{
    // Used for --normalize and --filter. The first --grid and --power entries write out the same
    // five uses themselves, so adding a use here does not reach them. Histogram and Histograms are
    // two separate uses, a single letter apart.
    const unsigned histograms = Histogram | SystemHistogram | Histograms | DaskHistograms | DaskCommand;
    return {
        // The Dask command's own.
        text("output", "FOLDER", "", DaskCommand,
             QStringLiteral("the folder of the part files; the run holds a lock file in it, and writes its "
                            "manifest.json last, once every part is in place")),
        text("scheduler", "ADDRESS", "", DaskCommand,
             QStringLiteral("the scheduler, tcp://HOST:8786; without it a local cluster of --workers processes "
                            "runs on this machine")),
        whole("workers", "N", "0", 0, 1024, "%1 needs a number from 0 to 1024, not '%2'", DaskCommand,
              "worker processes of the local cluster (0: one per processor)"),
        withKeyword(real("timeout", "SECONDS", QStringLiteral("30"), 0, false, HUGE_VAL, false,
                         "%1 needs a number of seconds above 0, not '%2'", DaskCommand | DaskHistograms,
                         "give up when the scheduler does not answer, no worker joins or the workers are all gone "
                         "for this time"),
                    "timeout",
                    "with a distributed client, the seconds to wait for a worker to join and to answer whether it "
                    "can import this package (check_workers), and how long a cluster left without workers is "
                    "waited for; ClusterError then (PartsMissing, caused by it, once part files are being "
                    "written)"),
        withKeyword(whole("partition-size", "N", "256", 1, intMax, "%1 needs a number from 1, not '%2'",
                          DaskCommand | DaskHistograms, "pictures per task"),
                    "partition_size",
                    "pictures per task; a task costs Dask about a millisecond, so a partition should compute for "
                    "much longer (256 pictures of 256 x 256 are about 0.7 s of one core; docs/scaling.md)"),
        text("classes", "DIR", "", DaskCommand,
             QStringLiteral("with --libsvm, in place of picture arguments: the pictures of DIR's subfolders, "
                            "labelled 0, 1, 2 ... by subfolder in name order; the class names go to "
                            "FOLDER/classes.txt")),
        flag("names", DaskCommand,
             "begin each text line with the picture's path and a tab, escaped as in the names files; not with "
             "--libsvm"),

        // tesk histogram's, the package's histograms and the Dask command's.
        withKeyword(flag("normalize", histograms | Transformer, "divide every bin by the number of counted pixels"), "normalize",
                    "divide every bin by the number of counted pixels"),
        withKeyword(real("filter", "F", QString(), 0, true, 1, true, "%1 needs a fraction from 0 to 1, not '%2'",
                         histograms,
                         "drop bins holding less than the fraction F (0 to 1) of the counted pixels (applied "
                         "before --normalize)"),
                    "filter",
                    "drop bins holding less than that fraction (0 to 1) of the counted pixels, before "
                    "normalising; None keeps every bin"),
        withKeyword(whole("grid", "N", "", 1, intMax, "%1 needs a whole number from 1 up, not '%2'",
                          Histogram | SystemHistogram | Histograms | DaskHistograms | DaskCommand,
                          "count an N x N grid of histograms over the interior (cells as equal as whole pixels "
                          "allow), each normalised by its own pixels, and write them as one: cell c's keys offset "
                          "by c times the product of the bin counts, cells row by row; --normalize is implied "
                          "and --filter does not go with it"),
                    "grid",
                    "N for an N x N grid of histograms over the interior, each normalised by its own pixels "
                    "whatever normalize says (filter does not go with it); None counts one histogram"),
        // The package's own: no command counts the cells of a grid without normalising them.
        withKeyword(flag("cell-counts", SystemHistogram | Histograms,
                         "keep each grid cell's counts instead of dividing them by the cell's pixels"),
                    "cell_counts",
                    "with a grid, each cell keeps its counts instead of being divided by its own pixels (normalize "
                    "does not go with it); False normalises every cell, as ever"),
        withKeyword(real("power", "P", QStringLiteral("1"), 0, false, HUGE_VAL, false, positiveRefusal,
                         Histogram | SystemHistogram | Histograms | DaskHistograms | DaskCommand,
                         "raise every bin to P, last: after --normalize, or after each cell's normalisation "
                         "with --grid (0.5, the square root, gives the features tesk train uses by default)"),
                    "power", "every bin is raised to it last, after normalising; finite and above 0"),
        withKeyword(text("model", "MODEL", "", Histogram | Histograms | DaskHistograms | DaskCommand,
                         QStringLiteral("compute the features MODEL of tesk train was trained on, as tesk classify "
                                        "computes them: the model's specification with its ranges, its border, "
                                        "grid, normalisation and power, the pictures read as the model records "
                                        "(--no-orientation: their stored pixels); --spec, --border, --grid, "
                                        "--power, --normalize and --filter do not go with it")),
                    "model",
                    "a tesk.Model, or the path of a model file of tesk train: the features that model was trained "
                    "on, as Model.predict computes them (the model's specification with its ranges, its border, "
                    "grid, normalisation and power, and paths read as the model records unless orientation is "
                    "given); spec, border, normalize, filter, grid and power do not go with it, and raise TypeError"),
        flag("libsvm", Histogram | DaskCommand,
             "write LibSVM data lines instead: the label, then index:value pairs in ascending index order; the "
             "index is the bin key itself, unchanged (it starts at 0, which svm-train and svm-predict accept), "
             "exactly as in the library's in-memory LibSVM arrays, so a model trained from these lines reads "
             "those arrays the same way"),
        whole("label", "N", "0", intMin, intMax, "%1 needs a whole number, not '%2'", Histogram | DaskCommand,
              "the label of the LibSVM lines"),
        text("classes", "DIR", "", Histogram,
             QStringLiteral("with --libsvm, in place of picture arguments: the pictures of DIR's subfolders, "
                            "labelled 0, 1, 2 ... by subfolder in name order (the order of tesk match); the class "
                            "names, one a line in label order, go to standard error before any picture is read, "
                            "or to --classes-file")),
        text("classes-file", "FILE", "", Histogram,
             QStringLiteral("write the class names of --classes to FILE instead of standard error")),
        flag("names", Histogram,
             "begin each text line with the picture's path and a tab (a backslash, tab or line feed in the path "
             "written \\\\, \\t, \\n, so every line stays one picture); not with --libsvm, whose format has no "
             "room for names: use --names-file"),
        text("names-file", "FILE", "", Histogram,
             QStringLiteral("write the path of each written line's picture to FILE, one a line in the same order, "
                            "escaped as for --names; for text and LibSVM lines alike")),
        whole("precision", "N", "17", 1, 17, "%1 needs a whole number from 1 to 17, not '%2'", Histogram | DaskCommand,
              "write numbers with N significant digits, 1 to 17: 6 makes normalised LibSVM files some 40% "
              "smaller; below 17 values no longer read back exactly, and counts of 10^N pixels and more are no "
              "longer whole"),
        text("output", "FILE", "", Histogram,
             QStringLiteral("write the lines to FILE, whole or not at all (a run that reads no picture leaves FILE "
                            "as it was)")),

        // tesk maps's.
        text("out", "DIR", "", Maps,
             QStringLiteral("the folder the pictures' folders are written to, created when missing")),
        choice("format", "F", "png", {QStringLiteral("png"), QStringLiteral("pgm")}, "unknown format '%2' (png or pgm)",
               Maps, "the pictures' file format: png, or pgm for binary PGM (P5; colour maps as binary PPM, P6)"),
        flag("common-range", Maps,
             "stretch all maps of one kind (L, Lx, ...) over the range of that kind in every picture of the run, "
             "so that the maps can be compared; the pictures are computed twice"),
        flag("color", Maps,
             "draw the signed kinds (every kind but L) in diverging colours, as RGB pictures: blue for negative "
             "values, white for 0, red for positive, symmetric around 0 (the largest magnitude is full blue or "
             "red); L stays grey"),

        // tesk compare's.
        choice("measure", "M", "", measures, measureRefusal, Compare,
               "print this measure only: intersection, chi2, hellinger or l1"),

        // tesk match's.
        text("models", "DIR", "", Match,
             QStringLiteral("the models: the pictures in DIR's subfolders, each subfolder's name being the class")),
        flag("leave-one-out", Match,
             "classify every picture of DIR's subfolders against all the others; DIR is the one argument, and "
             "--models is not given"),
        choice("measure", "M", "intersection", measures, measureRefusal, Match,
               "intersection (the largest wins), chi2, hellinger or l1 (the smallest wins); a tie goes to the "
               "first model in name order, class folder then file"),
        whole("k", "N", "1", 1, intMax, kRefusal, Match,
              "vote among the N nearest models (all of them when there are fewer): the class most of them belong "
              "to wins, a tie going to the class of the nearest; the model and value printed are that class's "
              "nearest"),

        // tesk train's.
        text("classes", "DIR", "", Train,
             QStringLiteral("the training pictures: DIR's subfolders, one per class, in name order (the order of "
                            "tesk match), the subfolder's name being the class")),
        text("output", "MODEL", "", Train, QStringLiteral("write the model to MODEL, whole or not at all")),
        whole("grid", "N", "", 1, intMax, "%1 needs a whole number from 1 up, not '%2'", Match,
              "compare N x N grids of histograms over the interior, each cell normalised by its own pixels, instead "
              "of one histogram per picture (the models' and the pictures' alike)"),
        whole("grid", "N", "1", 1, intMax, "%1 needs a whole number from 1 up, not '%2'", Train,
              "count an N x N grid of histograms over the interior, each normalised by its own pixels, instead of "
              "one"),
        // The transformer refuses a grid without normalising.
        withKeyword(whole("grid", "N", "", 1, intMax, "%1 needs a whole number from 1 up, not '%2'", Transformer,
                          "count an N x N grid of histograms over the interior, each normalised by its own pixels, "
                          "instead of one"),
                    "grid",
                    "N for an N x N grid of histograms over the interior, each normalised by its own pixels (so "
                    "normalize stays True); None counts one histogram, or with spec=None takes the default "
                    "descriptor's grid for the first picture's size"),
        flag("fit-ranges", Train,
             "quantise each term over the quantiles Q and 1 - Q of its values over the training pictures' "
             "interiors instead of its given or fixed range; with --search fitted again inside every fold, from "
             "its training part only"),
        withKeyword(real("quantile", "Q", QString::number(CRangeFit::defaultQuantile), 0, true, 0.5, false,
                         quantileRefusal, Train | FitRanges, "Q for --fit-ranges, from 0 up to below 0.5"),
                    "quantile",
                    "each term's range becomes the quantile and 1 - quantile quantiles of its values, from 0 up to "
                    "below 0.5"),
        // The transformer fits when given its quantile, where the tool has a flag and a number.
        withKeyword(real("quantile", "Q", QString(), 0, true, 0.5, false, quantileRefusal, Transformer,
                         "Q for --fit-ranges, from 0 up to below 0.5"),
                    "fit_ranges",
                    "a quantile Q, so that fit sets each term's range to the Q and 1 - Q quantiles of its outputs "
                    "over the training pictures (tesk.fit_ranges, tesk train --fit-ranges); None keeps the "
                    "specification's ranges, or with spec=None fits them at the default descriptor's quantile"),
        withKeyword(real("power", "P", QStringLiteral("0.5"), 0, false, HUGE_VAL, false, positiveRefusal,
                         Train | Transformer,
                         "the features are the normalised bins raised to P: 0.5, the square root, makes the RBF "
                         "kernel's distance one between distributions"),
                    "power",
                    "every bin value is raised to it, last (0.5, the square root, is what lets an RBF kernel work "
                    "well on histograms; 1 keeps the values)"),
        choice("solver", "S", "libsvm", {QStringLiteral("libsvm"), QStringLiteral("liblinear")},
               "%1 is libsvm or liblinear, not '%2'", Train,
               "libsvm (with --kernel) or liblinear: LIBLINEAR's linear support vectors, one class against the "
               "rest (L2-regularised L2-loss, solved in the dual, bias 1), far faster than LibSVM's linear kernel "
               "on thousands of pictures; it takes only -c, and has no --probability"),
        choice("kernel", "K", "rbf", {QStringLiteral("rbf"), QStringLiteral("linear")}, "%1 is rbf or linear, not '%2'",
               Train, "rbf or linear, LibSVM's kernel"),
        real("c", "C", QStringLiteral("1"), 0, false, HUGE_VAL, false, positiveRefusal, Train,
             "the cost C of LibSVM or LIBLINEAR (not with --search)"),
        real("g", "G", QString(), 0, false, HUGE_VAL, false, positiveRefusal, Train,
             "the RBF kernel's gamma (not with --search); by default 1/(H N²) for --grid N and a --spec of H "
             "joint histograms (1 for one cell of one): with --power 0.5 each cell's features have length 1, so "
             "squared distances between pictures lie within 0 .. 2 H N² and gamma times them within 0 .. 2"),
        flag("search", Train,
             "choose C and gamma by cross-validation over C 2^-5 .. 2^15 (2^-11 .. 2^5 for --solver liblinear) and "
             "gamma 2^3 .. 2^-15 in steps of 2^2, or --c-range and --gamma-range (C only for the linear kernel and "
             "for --solver liblinear, where gamma has no meaning), on K folds or a --holdout part: each pair's "
             "accuracy on standard error, the chosen pair last; ties go to the pair met first"),
        whole("folds", "K", "5", 2, intMax, "%1 needs a whole number from 2 up, not '%2'", Train,
              "K folds for --search, stratified by class and drawn with --seed"),
        real("holdout", "F", QString(), 0, false, 1, false, "%1 needs a fraction above 0 and below 1, not '%2'", Train,
             "--search validates on this fraction of each class's pictures, drawn with --seed, trained on the rest "
             "(one training per pair instead of K; not with --folds)"),
        text("c-range", "A:B[:STEP]", "", Train,
             QStringLiteral("--search's C values 2^A .. 2^B, every STEP-th exponent (2 by default; whole exponents "
                            "from -60 to 60); -5:15 by default, -11:5 for --solver liblinear")),
        text("gamma-range", "A:B[:STEP]", "", Train,
             QStringLiteral("--search's gamma values 2^A .. 2^B for the RBF kernel, as --c-range; 3:-15 by default")),
        flag("probability", Train,
             "also train LibSVM's probability estimates, for tesk classify --probability (a separate fit whose "
             "largest probability can disagree with the class the model predicts)"),
        withKeyword(whole("seed", "N", "1", 0, 4294967295.0, "%1 needs a whole number from 0 to 4294967295, not '%2'",
                          Train | FitRanges,
                          "seeds the folds, LibSVM's and LIBLINEAR's random numbers and a sampled range fit, so a "
                          "run can be repeated"),
                    "seed", "seeds the sample of 2^20 pixels a fit over more than 2^22 interior pixels draws"),
        flag("nearest", Train,
             "make a nearest-neighbour model instead: the normalised histograms of the training pictures, stored "
             "once, with --measure and -k as tesk match takes them"),
        choice("measure", "M", "intersection", measures, measureRefusal, Train,
               "with --nearest: intersection, chi2, hellinger or l1"),
        whole("k", "N", "1", 1, intMax, kRefusal, Train, "with --nearest: vote among the N nearest model pictures"),

        // tesk classify's.
        text("model", "MODEL", "", Classify, QStringLiteral("the model tesk train wrote")),
        flag("probability", Classify,
             "also print each class's probability, LibSVM's estimates (the model must have been trained with "
             "--probability); the class printed stays the decision function's, which the largest probability "
             "can disagree with"),
        text("evaluate", "DIR", "", Classify,
             QStringLiteral("classify the pictures of DIR's class subfolders and print the confusion table, the "
                            "per-class precision, recall and F1, and the accuracy line as tesk match "
                            "--leave-one-out does, in place of picture arguments")),
        text("report", "FILE", "", Classify,
             QStringLiteral("with --evaluate, also write FILE, one HTML page needing nothing beside it: the "
                            "confusion table coloured by each row's shares, the per-class figures and a thumbnail "
                            "of every misclassified picture with its true and predicted class")),

        // What every computing command shares.
        withKeyword(specification(Overview | counting | Maps | Histograms | DaskHistograms | DaskCommand), "spec",
                    "the descriptor specification, checked before anything is computed; None for the tool's "
                    "default"),
        // Where the default is the specification's text itself, None is no specification.
        withKeyword(specification(FitRanges), "spec",
                    "the descriptor specification, checked before anything is computed"),
        // The transformer's None is the default descriptor, chosen in fit from the pictures' size.
        withKeyword(withoutDefault(specification(Transformer)), "spec",
                    "the descriptor specification, checked before anything is computed; None (the default) is "
                    "the descriptor tesk train takes when given no descriptor options, a set of joint histograms "
                    "of first and second derivatives at several scales, its grid chosen in fit from the first "
                    "picture's size and its ranges fitted on the pictures fit is given (spec_, specification_, "
                    "grid_, border_ and fit_ranges_ say what was taken)"),
        withKeyword(border(counting | SystemHistogram | Histograms | FitRanges | DaskHistograms | DaskCommand,
                           "count only pixels at least N from every edge"),
                    "border",
                    "pixels left out at each edge; None for the specification's own border, the largest of its "
                    "kernels' reach (6 for Lx(2,16)+Ly(2,16))"),
        withKeyword(border(Transformer, "count only pixels at least N from every edge"), "border",
                    "pixels left out at each edge; None for the specification's own border, the largest of its "
                    "kernels' reach (6 for Lx(2,16)+Ly(2,16)), or with spec=None the default descriptor's border"),
        border(Maps, "draw only pixels at least N from every edge, and stretch each map over their values (the MAT "
                     "files hold the whole output)"),
        border(Overview, "leave out the pixels less than N from an edge: histograms count only the others, and maps "
                         "draw only the others"),
        withKeyword(flag("no-orientation",
                         Overview | counting | Maps | Classify | SystemHistogram | Histograms | FitRanges | Transformer
                             | DaskHistograms | DaskCommand,
                         orientationHelp),
                    "orientation",
                    "False reads a file's pixels as stored, not turned as its EXIF orientation says"),
        // A model records how its pictures were read.
        withKeyword(flag("no-orientation", ModelPredict, orientationHelp), "orientation",
                    "None reads paths as the model records (turned by their EXIF orientation for a model of format "
                    "1, which records nothing), True turned by their EXIF orientation, False as stored"),
        withKeyword(real("max-megapixels", "N", QString(), 0, false, HUGE_VAL, false,
                         "%1 needs a number above 0, not '%2'",
                         Overview | counting | Maps | Classify | SystemHistogram | Histograms | FitRanges
                             | ModelPredict | DaskHistograms,
                         "refuse, before decoding, a picture of more than N million pixels. Default: refuse a "
                         "picture whose pixels times the bytes a pixel takes (see Memory) exceed the available "
                         "memory divided by --jobs"),
                    "max_megapixels",
                    "refuse a picture of more pixels than that many millions; None refuses one that would take "
                    "more memory than this process has available (MemAvailable, or its cgroup's limit when that is "
                    "smaller). Either way the size is judged from an array's shape or a file's header, before "
                    "anything is allocated for it, and a refusal raises MemoryError with the estimate"),
        // Each worker process bounds its own pictures: the Dask command has no --jobs to divide by.
        real("max-megapixels", "N", QString(), 0, false, HUGE_VAL, false, "%1 needs a number above 0, not '%2'",
             DaskCommand,
             "refuse, before decoding, a picture of more than N million pixels. Default: each worker process "
             "refuses a picture that would take more memory than its machine has available"),
        withKeyword(whole("jobs", "N", "1", 0, 1024, "%1 needs a number from 0 to 1024, not '%2'",
                          withJobs | Histograms,
                          "compute in N worker processes (0: one per processor); the output keeps the input order. "
                          "Pictures go out in batches of a few milliseconds' work, sized by file size; the "
                          "pictures of a worker that dies are tried once more, and only one that kills a worker "
                          "again fails"),
                    "jobs",
                    "worker processes to compute in, 0 to 1024, started only when the work is worth their start "
                    "(0: one per processor this process may run on)"),
        flag("verbose", withFolders | DaskCommand,
             "name every entry of a folder that is skipped, and why, one line each"),
    };
}

// A rule is directed: `option` is what gets refused when `other` is given too, and findExclusion
// looks rules up by `other`. The default of an empty keyword refusal suits rules for commands
// alone; a rule whose uses include one of the package's needs its own text, or exclusionText
// returns an empty message for it. Only %1, the refused option, is filled in these texts; there is
// no %2 as in an option's refusal.
OptionExclusion exclusion(const char* option, const char* other, unsigned uses, const char* refusal,
                          const char* keywordRefusal = "", bool keywordTypeError = false)
{
    OptionExclusion rule;
    rule.option = QString::fromUtf8(option);
    rule.other = QString::fromUtf8(other);
    rule.uses = uses;
    rule.refusal = QString::fromUtf8(refusal);
    rule.keywordRefusal = QString::fromUtf8(keywordRefusal);
    rule.keywordTypeError = keywordTypeError;
    return rule;
}

// Gives the Dask command its own wording, which exclusionText prefers over the shared refusal for
// that use alone.
OptionExclusion withCommandRefusal(OptionExclusion rule, const char* refusal)
{
    rule.commandRefusal = QString::fromUtf8(refusal);
    return rule;
}

// The package's uses: keywords, whose refusals are its own.
constexpr unsigned keywordUses = SystemHistogram | DaskHistograms | Histograms | FitRanges | ModelPredict | Transformer;

// The order of the rules matters: when several apply, findExclusion returns the first, and that is
// the message the user sees. A rule can only forbid a pair given together; that one option needs
// another, as --classes-file needs --classes, is not something this table can express.
QList<OptionExclusion> exclusionTable()
{
    QList<OptionExclusion> rules;
    // The model's features are what it was trained on: another setting would make other features.
    const unsigned withModel = Histogram | DaskCommand | Histograms | DaskHistograms;
    // Makes six rules, so the refusal names the option that was actually given: with --border and
    // --filter both beside --model, the border rule comes first and is the one reported. These are
    // the only rules that set keywordTypeError, in line with the TypeError promised in the keyword
    // help of "model".
    for (const char* option : {"spec", "border", "grid", "power", "normalize", "filter"})
        rules << exclusion(option, "model", withModel,
                           "%1 does not go with --model, which gives the specification, border, grid, normalisation "
                           "and power",
                           "%1 does not go with model=, which gives the specification, border, grid, normalisation "
                           "and power",
                           true);
    // Thinning keeps the bins above a fraction of the picture's largest, which a grid's cells,
    // each normalised on its own, have no common measure for.
    rules << exclusion("filter", "grid", Histogram | DaskCommand | SystemHistogram | DaskHistograms | Histograms,
                       "--filter does not go with --grid, whose cells are normalised",
                       "filter does not go with a grid, whose cells are normalised");
    // A set's histograms would each be thinned by the pixels of all.
    OptionExclusion thinnedSet = exclusion("filter", "spec", Histogram | DaskCommand | DaskHistograms | Histograms,
                                           "--filter does not go with a set of joint histograms (a --spec with ';'), "
                                           "whose histograms would each be thinned by the pixels of all",
                                           "filter does not go with a set of joint histograms, which would each be "
                                           "thinned by the pixels of all");
    // Narrows the rule to one value of the specification. It fires when the caller's value("spec")
    // equals this constant; nothing here looks for the ';' in the specification, so it is up to
    // the caller to recognise a set and answer with the constant. Without this line --filter would
    // be refused beside every given --spec.
    thinnedSet.otherValue = QString::fromUtf8(setSpecificationValue);
    rules << thinnedSet;
    // Two wordings are needed because the shared one recommends --names-file, which is an option
    // of tesk histogram and not of the Dask command.
    rules << withCommandRefusal(exclusion("names", "libsvm", Histogram | DaskCommand,
                                          "--names does not go with --libsvm, whose lines have no room for a name: "
                                          "use --names-file FILE"),
                                "--names does not go with --libsvm, whose lines have no room for a name: the names "
                                "files name each line's picture");
    // Train has a --classes as well, but takes no --label, so the rule leaves it out.
    rules << exclusion("label", "classes", Histogram | DaskCommand,
                       "--classes labels the pictures by their subfolder; --label does not go with it");
    // The nearest-neighbour vote has no solver, kernel nor search, and compares unraised histograms.
    for (const char* option : {"solver", "kernel", "c", "g", "search", "folds", "holdout", "c-range", "gamma-range",
                               "probability", "power"})
        rules << exclusion(option, "nearest", Train, "%1 does not go with --nearest");
    // Two rules with one message that already names both options, so which of them was typed makes
    // no difference to the text. --c-range and --gamma-range are absent because they steer the
    // search instead of replacing it.
    for (const char* option : {"c", "g"})
        rules << exclusion(option, "search", Train, "--search chooses C and gamma: -c and -g do not go with it");
    // LIBLINEAR's classifier is linear, with no kernel, no gamma and no probability estimates.
    for (const char* option : {"kernel", "g", "gamma-range", "probability"}) {
        // qstrcmp is needed because the loop variable is a C string: == would compare addresses,
        // not letters. Neither "c" nor "c-range" is in the list, as LIBLINEAR has a cost C too and
        // can search over it.
        OptionExclusion rule = exclusion(option, "solver", Train,
                                         qstrcmp(option, "probability") == 0
                                             ? "%1 is LibSVM's: it does not go with --solver liblinear, whose linear "
                                               "classifier has no probability estimates"
                                             : "%1 is LibSVM's: it does not go with --solver liblinear");
        // Ties the rule to the solver's value and not to the mere presence of --solver. With
        // "--solver libsvm --kernel linear" both options are given, but the value is "libsvm", so
        // the rule does not apply; with "--solver liblinear" it does.
        rule.otherValue = QStringLiteral("liblinear");
        rules << rule;
    }
    // Found only when findExclusion is asked about "folds". Asking about "holdout" finds nothing,
    // even with both options given, because no rule has "holdout" as its `other`.
    rules << exclusion("holdout", "folds", Train,
                       "--holdout validates on one part instead of --folds: give one of them");
    // Covers Classify alone; Train's --probability is a different entry with rules of its own
    // above.
    rules << exclusion("probability", "evaluate", Classify,
                       "--probability does not go with --evaluate, which prints a table");
    return rules;
}

// Tests each end as included or not, as the entry says. For --quantile (0 included, 0.5 not) 0 and
// 0.49 pass and 0.5 fails. NaN fails whatever the bounds, since every comparison with it is false.
bool inRange(const OptionDescription& option, double value)
{
    return (option.lowestIncluded ? value >= option.lowest : value > option.lowest)
           && (option.highestIncluded ? value <= option.highest : value < option.highest);
}

// The refusal with %1 and %2 filled in one pass, so that a value holding "%1" stays as typed.
QString refusalText(const OptionDescription& option, const QString& text)
{
    // For the option "k" and the text "x", "%1 needs a whole number from 1 up, not '%2'" becomes
    // "-k needs a whole number from 1 up, not 'x'". The result is built in a separate string and
    // the pattern is never rescanned.
    QString result;
    const QString& pattern = option.refusal;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        // The length test comes before pattern[i + 1] is read, so a '%' at the very end is copied
        // as it is, and so is one followed by anything but 1 or 2.
        if (pattern[i] == QLatin1Char('%') && i + 1 < pattern.size()
            && (pattern[i + 1] == QLatin1Char('1') || pattern[i + 1] == QLatin1Char('2'))) {
            result += pattern[i + 1] == QLatin1Char('1') ? typedName(option.name) : text;
            // Steps over the digit; the loop's own increment then moves past it. Without this the
            // digit would be copied after the filled-in text.
            ++i;
        } else {
            result += pattern[i];
        }
    }
    return result;
}

} // namespace

// The reference and the pointers that findOption and optionsTakenBy take from it stay valid while
// the program runs, as the list is const and is not changed once built.
const QList<OptionDescription>& optionDescriptions()
{
    // Built on the first call, once even when threads race for it, as the language guarantees for
    // a local static. That first call should not come from the initialiser of a global in another
    // source file, since table() copies `measures`, which might not be constructed by then.
    static const QList<OptionDescription> descriptions = table();
    return descriptions;
}

// Needs the use as well as the name, because one name can have different entries for different
// commands: "output" is a folder for the Dask command, a file of lines for Histogram and a model
// for Train. With several bits in `uses` the first entry in table order that shares one of them
// wins. Names are given without dashes and compared exactly; an unknown one gives nullptr.
const OptionDescription* findOption(const QString& name, unsigned uses)
{
    for (const OptionDescription& option : optionDescriptions())
        if ((option.uses & uses) != 0 && option.name == name)
            return &option;
    return nullptr;
}

// Returns the entries in table order. A mask of several uses can bring back the same name more
// than once, one entry per wording; with a single use each name occurs once, as long as the table
// keeps its masks apart.
QList<const OptionDescription*> optionsTakenBy(unsigned uses)
{
    QList<const OptionDescription*> taken;
    for (const OptionDescription& option : optionDescriptions())
        if ((option.uses & uses) != 0)
            taken << &option;
    return taken;
}

// Built once and kept like the option table, so the rule that findExclusion points to outlives the
// call.
const QList<OptionExclusion>& optionExclusions()
{
    static const QList<OptionExclusion> rules = exclusionTable();
    return rules;
}

// Checks the rules of one `other` option, so a complete check calls it once for each option that
// can be an `other`, such as "model", "grid", "spec", "nearest" or "solver". `given` says whether
// an option was set and must be callable. `value` may be an empty function, but then rules with an
// otherValue, for a set of histograms or for liblinear, cannot match.
const OptionExclusion* findExclusion(unsigned uses, const QString& other,
                                     const std::function<bool(const QString&)>& given,
                                     const std::function<QString(const QString&)>& value)
{
    // Bound as a const reference so that iterating neither copies nor detaches the list, and the
    // address returned is that of an element in the static table.
    const QList<OptionExclusion>& rules = optionExclusions();
    // The conditions run from cheap to costly: the callbacks are called only for rules of this use
    // and this `other`, and `value` only when both options are given and the rule asks for a
    // particular value.
    for (const OptionExclusion& rule : rules)
        if ((rule.uses & uses) != 0 && rule.other == other && given(rule.option) && given(rule.other)
            && (rule.otherValue.isEmpty() || (value && value(rule.other) == rule.otherValue)))
            return &rule;
    return nullptr;
}

// `use` should be the same use the rule was found with, since it selects the wording: keyword form
// for the package's functions, typed form with dashes for the commands.
QString exclusionText(const OptionExclusion& rule, unsigned use)
{
    // Puts in the bare option name, not its keyword. The two are spelled alike for the options
    // whose keyword refusals contain %1: spec, border, grid, power, normalize and filter. A
    // hyphenated option would need its keyword form here.
    if ((use & keywordUses) != 0)
        return QString(rule.keywordRefusal).replace(QStringLiteral("%1"), rule.option);
    // Falls back to the shared refusal when a rule has no wording for the Dask command, which
    // holds for every rule but the one on --names with --libsvm.
    const QString& refusal = (use & DaskCommand) != 0 && !rule.commandRefusal.isEmpty() ? rule.commandRefusal : rule.refusal;
    // QString::replace changes the string it is called on, hence the copy: the rule in the static
    // table has to keep its %1 for the next call. "c" is written in as "-c", "kernel" as
    // "--kernel".
    return QString(refusal).replace(QStringLiteral("%1"), typedName(rule.option));
}

// One-letter names take one dash, longer ones two: "k" gives "-k" and "spec" gives "--spec". The
// tables hold names without dashes, so messages get them here.
QString typedName(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// Returns whether the text is acceptable for the option. `value` is overwritten in either case, so
// on failure its earlier content is gone and its numbers are not to be used; `refusal` is written
// on failure only and otherwise keeps what it held.
bool readOptionText(const OptionDescription& option, const QString& text, OptionValue& value, QString& refusal)
{
    // Clears what an earlier call left, so that the field belonging to another kind does not carry
    // an old number. The text is kept for every kind, and for Choice and Text it is the only
    // result.
    value = OptionValue();
    value.text = text;
    bool ok = true;
    switch (option.kind) {
    case OptionKind::Flag:
    case OptionKind::Text:
        // Leaves before any check: a flag has no value to judge, and a Text option's syntax, such
        // as that of a specification or of --c-range's A:B:STEP, is the business of whoever uses
        // the value.
        return true;
    case OptionKind::Whole:
        // Read as QString::toInt and toUInt read: the number whole, then its range.
        if (option.lowest >= 0 && option.highest > INT_MAX) {
            // Taken by an option whose range starts at 0 or above and passes INT_MAX, which in the
            // table is --seed with its upper end of 4294967295.
            const qulonglong read = text.toULongLong(&ok);
            // The upper bound is tested before the conversion to qint64, while the number is still
            // unsigned: 18446744073709551615 would turn into -1 if converted first.
            ok = ok && double(read) <= option.highest;
            value.whole = ok ? qint64(read) : 0;
        } else {
            // Reads 64 bits although the range fits an int, so a number just outside it is parsed
            // and then refused by the range: 2147483648 for --label parses, and fails in inRange.
            value.whole = text.toLongLong(&ok);
        }
        // The earlier `ok` has to stay in the condition: a failed parse leaves 0, which is within
        // the range of --label or --border and would pass as a typed 0. Converting to double
        // cannot move a number across a bound, as the bounds are far below 2^53, up to which
        // doubles hold whole numbers exactly.
        ok = ok && inRange(option, double(value.whole));
        break;
    case OptionKind::Real:
        value.real = text.toDouble(&ok);
        ok = ok && std::isfinite(value.real) && inRange(option, value.real);
        break;
    case OptionKind::Choice:
        // An exact, case-sensitive match: "chi2" is a measure, "Chi2" is refused. Abbreviations
        // are not completed.
        ok = option.choices.contains(text);
        break;
    }
    // One place writes the message for all the checked kinds, whether the text did not parse or
    // was out of range, so an entry's refusal has to read well for both.
    if (!ok)
        refusal = refusalText(option, text);
    return ok;
}

} // namespace tesk
