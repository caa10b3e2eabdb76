// The rules of options that do not go together: the reader finds the first that applies, in the
// table's order, only for the front end asked, and words it as that front end does.
#include "option_descriptions.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

namespace {

using namespace tesk;

const char modelRefusal[] = " does not go with --model, which gives the specification, border, grid, normalisation "
                            "and power";

// The reader's refusal over a command line giving `words` ("solver=liblinear" an option with its
// value), as `use` words it; empty when no rule applies.
QString refusal(unsigned use, const char* other, const QStringList& words, bool withValues = true)
{
    const auto word = [&](const QString& name) {
        for (const QString& given : words)
            if (given.section(QLatin1Char('='), 0, 0) == name)
                return given;
        return QString();
    };
    const OptionExclusion* rule = findExclusion(
        use, QString::fromUtf8(other), [&](const QString& name) { return !word(name).isEmpty(); },
        withValues ? std::function<QString(const QString&)>(
                         [&](const QString& name) { return word(name).section(QLatin1Char('='), 1); })
                   : std::function<QString(const QString&)>());
    return rule ? exclusionText(*rule, use) : QString();
}

TEST(OptionExclusions, TheFirstRuleOfTheTableAppliesOnlyWithBothGivenToItsFrontEnd)
{
    struct Case
    {
        const char* name;
        unsigned use;
        const char* other;
        QStringList words;
        QString refusal;
    };
    const Case cases[] = {
        {"one beside the model", OptionUse::Histogram, "model", {"model", "power"},
         QStringLiteral("--power") + QLatin1String(modelRefusal)},
        // The table's order, whatever the order typed: the first a front end checks is named.
        {"the first of several", OptionUse::DaskCommand, "model", {"model", "filter", "normalize", "border"},
         QStringLiteral("--border") + QLatin1String(modelRefusal)},
        {"the other not given", OptionUse::Histogram, "model", {"power", "grid"}, QString()},
        {"asked against another option", OptionUse::Histogram, "grid", {"model", "power"}, QString()},
        {"a rule of another front end", OptionUse::Train, "model", {"model", "power"}, QString()},
        {"the package's words", OptionUse::Histograms, "model", {"model", "grid"},
         QStringLiteral("grid does not go with model=, which gives the specification, border, grid, normalisation "
                        "and power")},
        {"the Dask command's own words", OptionUse::DaskCommand, "libsvm", {"names", "libsvm"},
         QStringLiteral("--names does not go with --libsvm, whose lines have no room for a name: the names files "
                        "name each line's picture")},
        {"the tool's where the Dask command has none of its own", OptionUse::DaskCommand, "grid", {"grid", "filter"},
         QStringLiteral("--filter does not go with --grid, whose cells are normalised")},
        {"a one-letter option", OptionUse::Train, "search", {"search", "g"},
         QStringLiteral("--search chooses C and gamma: -c and -g do not go with it")},
        {"the value a rule is for", OptionUse::Train, "solver", {"solver=liblinear", "g"},
         QStringLiteral("-g is LibSVM's: it does not go with --solver liblinear")},
        {"another value", OptionUse::Train, "solver", {"solver=libsvm", "g"}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.use, c.other, c.words), c.refusal);
    }
    // Without the values a rule of one value cannot be judged, and never refuses.
    EXPECT_EQ(refusal(OptionUse::Train, "solver", {"solver=liblinear", "g"}, false), QString());
}

// A rule naming an option its front ends do not take would never apply, or would apply to another
// option of that name.
TEST(OptionExclusions, EveryRuleNamesOptionsItsFrontEndsTake)
{
    for (const OptionExclusion& rule : optionExclusions()) {
        SCOPED_TRACE(rule.option.toStdString() + " beside " + rule.other.toStdString());
        EXPECT_FALSE(rule.refusal.isEmpty());
        for (unsigned bit = 1; bit != 0 && bit <= rule.uses; bit <<= 1) {
            if ((rule.uses & bit) == 0)
                continue;
            const OptionDescription* option = findOption(rule.option, bit);
            const OptionDescription* other = findOption(rule.other, bit);
            ASSERT_NE(option, nullptr) << "use " << bit;
            ASSERT_NE(other, nullptr) << "use " << bit;
            // The package's keywords of the rule's options are named as the options are.
            if ((bit & (OptionUse::SystemHistogram | OptionUse::DaskHistograms | OptionUse::Histograms)) != 0) {
                EXPECT_FALSE(rule.keywordRefusal.isEmpty());
                EXPECT_EQ(option->keyword, rule.option);
                EXPECT_EQ(other->keyword, rule.other);
            }
        }
    }
}

} // namespace
