// The description of every option the front ends take: the tool's commands, the Python package's
// keywords and the Dask command. Each front end builds its own parser, help and checks from these
// entries, so that an option added here appears in all of them with the same default, the same
// range and the same refusal:
//
//     const tesk::OptionDescription* grid = tesk::findOption("grid", tesk::OptionUse::Histogram);
//     tesk::OptionValue value;
//     QString refusal;
//     if (!tesk::readOptionText(*grid, "0", value, refusal))
//         ...   // refusal: "--grid needs a whole number from 1 up, not '0'"
//
// One name may have several entries, one per meaning (train's --grid has a default, histogram's
// none; train's --output is a model, histogram's a data file), whose uses never overlap. Entries of
// one name share their kind, range, choices and refusal: an option refuses the same values
// wherever it is typed.
//
// Beside them, the rules of options that do not go together (optionExclusions), each with every
// front end's refusal, which the front ends read with findExclusion at the point they check it.
//
// The table is built on first use and never changes; the pointers and references given stay
// valid until the program ends. Nothing here throws or writes to a stream.
#ifndef TESK_FRONTEND_OPTION_DESCRIPTIONS_H
#define TESK_FRONTEND_OPTION_DESCRIPTIONS_H

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace tesk {

enum class OptionKind
{
    Flag,     // no value
    Whole,    // a whole number from `lowest` to `highest`
    Real,     // a finite number between `lowest` and `highest`, each end included or not
    Text,     // any text: a file, a folder, a specification, an address (its meaning is checked elsewhere)
    Choice    // one of `choices`
};

// Who takes an option: the tool's commands (Overview: the list of options of every command in
// `tesk --help`), the package's keywords and the Dask command. Bits, or-ed together.
namespace OptionUse {
enum : unsigned
{
    Overview = 1u << 0,
    Histogram = 1u << 1,
    Maps = 1u << 2,
    Compare = 1u << 3,
    Match = 1u << 4,
    Train = 1u << 5,
    Classify = 1u << 6,
    SystemHistogram = 1u << 7,   // a keyword of tesk.System.histogram
    DaskHistograms = 1u << 8,    // a keyword of tesk.dask.histograms
    DaskCommand = 1u << 9,       // an option of python3 -m tesk.dask histogram
    Histograms = 1u << 10,       // a keyword of tesk.histograms
    FitRanges = 1u << 11,        // a keyword of tesk.fit_ranges
    ModelPredict = 1u << 12,     // a keyword of tesk.Model.predict and predict_proba
    Transformer = 1u << 13,      // a parameter of tesk.sklearn.HistogramTransformer
    Any = ~0u
};
}

struct OptionDescription
{
    QString name;          // as typed after "--" ("-" for a one-letter name): "border", "k"
    OptionKind kind = OptionKind::Flag;
    QString valueName;     // "N" in "--border N"; empty for a flag
    QString defaultValue;  // as it would be typed; empty when there is none (the help says what
                           // is done without the option)
    double lowest = 0.0;   // Whole and Real: the range; whole bounds are exact in a double
    double highest = 0.0;
    bool lowestIncluded = true;
    bool highestIncluded = true;
    QStringList choices;   // Choice
    QString refusal;       // the usage error for a value outside the range, %1 the option as typed
                           // ("--border"), %2 the value: "%1 needs a whole number from 0 up, not '%2'"
    QString help;          // the tool's description, one paragraph (wrapped when printed)
    unsigned uses = 0;     // OptionUse bits
    QString keyword;       // the package's keyword for it, empty when it has none; a flag "no-X"
                           // is the keyword X, True unless the flag is given
    QString keywordHelp;   // the keyword's line in the package's docstrings
};

// Every entry, in the order the front ends list them.
const QList<OptionDescription>& optionDescriptions();

// The first entry named `name` among those taken by one of `uses`; null when there is none.
const OptionDescription* findOption(const QString& name, unsigned uses = OptionUse::Any);

// The entries one of `uses` takes, in table order.
QList<const OptionDescription*> optionsTakenBy(unsigned uses);

// "--border", "-k": the option as typed.
QString typedName(const QString& name);

// A value as read: `whole` for Whole, `real` for Real, `text` for every kind but Flag.
struct OptionValue
{
    qint64 whole = 0;
    double real = 0.0;
    QString text;
};

// Reads `text` as a value of the option, as the tool reads what follows it on a command line:
// whole numbers in decimal, reals as QString::toDouble reads them (blanks around the number
// allowed), both inside the range. False with the usage error in `refusal` when it is not one.
// A Flag or Text option takes every text.
bool readOptionText(const OptionDescription& option, const QString& text, OptionValue& value, QString& refusal);

// A rule that one option does not go with another: given together to a front end of `uses`,
// they are refused with the text of that front end, whose reason it gives ("--filter does not go
// with --grid, whose cells are normalised"). The package's keywords of these options are named as
// the options are ("filter", "grid"). Each front end checks the rules against one `other` at the
// point where it checks them today, so that the first refusal of several stays the same.
struct OptionExclusion
{
    QString option;           // the option refused, as named in the table: "filter"
    QString other;            // the one it does not go with: "grid"
    QString otherValue;       // the value of `other` the rule is for ("liblinear"); empty for any
    unsigned uses = 0;        // OptionUse bits of the front ends that refuse the pair
    QString refusal;          // the tool's usage error, %1 the option as typed ("--filter")
    QString commandRefusal;   // the Dask command's usage error where it differs from the tool's
    QString keywordRefusal;   // the package's, %1 the keyword; empty when no keyword use has the pair
    bool keywordTypeError = false;   // the package raises TypeError for it, ValueError otherwise
};

// The value a front end gives "spec" when it checks a rule: this word when the specification names
// several joint histograms ("A ; B"), its text otherwise.
constexpr char setSpecificationValue[] = "a set";

// Every rule, in the order the front ends check them against one `other`.
const QList<OptionExclusion>& optionExclusions();

// The first rule of one of `uses`, in table order, that refuses an option beside `other` when
// `given` says both are given (and `value` gives `other` the rule's value, for a rule of one
// value); null when none applies. Without `value` a rule of one value never applies.
const OptionExclusion* findExclusion(unsigned uses, const QString& other,
                                     const std::function<bool(const QString&)>& given,
                                     const std::function<QString(const QString&)>& value = {});

// The rule's refusal as `use` (one OptionUse bit) words it: the tool's, the Dask command's or the
// package's, %1 filled in.
QString exclusionText(const OptionExclusion& rule, unsigned use);

} // namespace tesk

#endif
