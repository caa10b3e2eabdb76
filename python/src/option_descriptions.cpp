// The option descriptions the tool's parser is made from, and the rules of options that do not go
// together, as plain Python data for the package's checks, docstrings and the Dask command's parser
// (tesk/_options.py), and the tool's reader of an
// option's value, so that the Dask command refuses what the tool refuses in the tool's words.
#include "histogram_treatment.h"
#include "option_descriptions.h"
#include "option_docstrings.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

const std::pair<unsigned, const char*> useNames[] = {
    {tesk::OptionUse::Overview, "overview"},
    {tesk::OptionUse::Histogram, "histogram"},
    {tesk::OptionUse::Maps, "maps"},
    {tesk::OptionUse::Compare, "compare"},
    {tesk::OptionUse::Match, "match"},
    {tesk::OptionUse::Train, "train"},
    {tesk::OptionUse::Classify, "classify"},
    {tesk::OptionUse::SystemHistogram, "system_histogram"},
    {tesk::OptionUse::DaskHistograms, "dask_histograms"},
    {tesk::OptionUse::DaskCommand, "dask_command"},
    {tesk::OptionUse::Histograms, "histograms"},
    {tesk::OptionUse::FitRanges, "fit_ranges"},
    {tesk::OptionUse::ModelPredict, "model_predict"},
    {tesk::OptionUse::Transformer, "transformer"},
};

const char* kindName(tesk::OptionKind kind)
{
    switch (kind) {
    case tesk::OptionKind::Flag:
        return "flag";
    case tesk::OptionKind::Whole:
        return "whole";
    case tesk::OptionKind::Real:
        return "real";
    case tesk::OptionKind::Text:
        return "text";
    case tesk::OptionKind::Choice:
        return "choice";
    }
    return "text";
}

py::str text(const QString& value)
{
    return py::str(value.toStdString());
}

py::list useList(unsigned bits)
{
    py::list uses;
    for (const auto& [bit, name] : useNames)
        if (bits & bit)
            uses.append(name);
    return uses;
}

// One dict per rule of optionExclusions, in table order.
py::list exclusions()
{
    py::list rules;
    for (const tesk::OptionExclusion& rule : tesk::optionExclusions()) {
        py::dict entry;
        entry["option"] = text(rule.option);
        entry["other"] = text(rule.other);
        entry["other_value"] = rule.otherValue.isEmpty() ? py::object(py::none()) : py::object(text(rule.otherValue));
        entry["uses"] = useList(rule.uses);
        entry["refusal"] = text(rule.refusal);
        entry["command_refusal"] = text(rule.commandRefusal);
        entry["keyword_refusal"] = text(rule.keywordRefusal);
        entry["keyword_type_error"] = rule.keywordTypeError;
        rules.append(entry);
    }
    return rules;
}

// One dict per entry, in table order; bounds only for numbers, an open end as None.
py::list descriptions()
{
    py::list entries;
    for (const tesk::OptionDescription& option : tesk::optionDescriptions()) {
        py::dict entry;
        entry["name"] = text(option.name);
        entry["kind"] = kindName(option.kind);
        entry["value_name"] = text(option.valueName);
        entry["default"] = option.defaultValue.isEmpty() ? py::object(py::none()) : py::object(text(option.defaultValue));
        const bool number = option.kind == tesk::OptionKind::Whole || option.kind == tesk::OptionKind::Real;
        const bool whole = option.kind == tesk::OptionKind::Whole;
        const auto bound = [&](double value) -> py::object {
            if (!number || std::isinf(value))
                return py::none();
            return whole ? py::object(py::int_(static_cast<long long>(value))) : py::object(py::float_(value));
        };
        entry["lowest"] = bound(option.lowest);
        entry["highest"] = bound(option.highest);
        entry["lowest_included"] = option.lowestIncluded;
        entry["highest_included"] = option.highestIncluded;
        py::list choices;
        for (const QString& choice : option.choices)
            choices.append(text(choice));
        entry["choices"] = choices;
        entry["refusal"] = text(option.refusal);
        entry["help"] = text(option.help);
        entry["uses"] = useList(option.uses);
        entry["keyword"] = option.keyword.isEmpty() ? py::object(py::none()) : py::object(text(option.keyword));
        entry["keyword_help"] = text(option.keywordHelp);
        entries.append(entry);
    }
    return entries;
}

// The value of `value_text` for option `name` as the tool reads it: an int, a float or the text;
// ValueError with the tool's usage error when it refuses it.
py::object readOption(const std::string& name, const std::string& valueText)
{
    const tesk::OptionDescription* option = tesk::findOption(QString::fromStdString(name));
    if (!option)
        throw py::value_error("no option is named " + name);
    tesk::OptionValue value;
    QString refusal;
    if (!tesk::readOptionText(*option, QString::fromStdString(valueText), value, refusal))
        throw py::value_error(refusal.toStdString());
    switch (option->kind) {
    case tesk::OptionKind::Whole:
        return py::int_(static_cast<long long>(value.whole));
    case tesk::OptionKind::Real:
        return py::float_(value.real);
    default:
        return py::str(valueText);
    }
}

// Lines of at most `width` characters, as textwrap.wrap(text, width, break_on_hyphens=False)
// makes them: the text cut into runs of blanks and of other characters, as many runs on a line as
// fit, the blanks at a line's ends dropped, a run longer than a line cut.
std::vector<QString> wrapped(const QString& text, int width)
{
    std::vector<QString> chunks;
    for (qsizetype i = 0; i < text.size();) {
        const bool blank = text[i].isSpace();
        qsizetype end = i;
        while (end < text.size() && text[end].isSpace() == blank)
            ++end;
        // Every blank is one space, as textwrap replaces them.
        chunks.push_back(blank ? QString(end - i, QLatin1Char(' ')) : text.mid(i, end - i));
        i = end;
    }
    const auto isBlank = [](const QString& chunk) { return chunk.trimmed().isEmpty(); };
    std::reverse(chunks.begin(), chunks.end());
    std::vector<QString> lines;
    while (!chunks.empty()) {
        QStringList line;
        qsizetype length = 0;
        if (isBlank(chunks.back()) && !lines.empty())
            chunks.pop_back();
        while (!chunks.empty() && length + chunks.back().size() <= width) {
            length += chunks.back().size();
            line.append(chunks.back());
            chunks.pop_back();
        }
        if (!chunks.empty() && chunks.back().size() > width) {
            const qsizetype room = width < 1 ? std::max<qsizetype>(width - length, 1) : width - length;
            line.append(chunks.back().left(room));
            chunks.back() = chunks.back().mid(room);
        }
        if (!line.isEmpty() && isBlank(line.last()))
            line.removeLast();
        if (!line.isEmpty())
            lines.push_back(line.join(QString()));
    }
    return lines;
}

unsigned useBits(const std::string& name)
{
    for (const auto& [bit, useName] : useNames)
        if (name == useName)
            return bit;
    throw py::value_error("no use of options is named " + name);
}

} // namespace

namespace binding {

std::string keywordParagraphs(const std::vector<std::string>& keywords, unsigned uses, int indent, int width)
{
    QStringList paragraphs;
    for (const std::string& name : keywords) {
        const QString keyword = QString::fromStdString(name);
        const auto& all = tesk::optionDescriptions();
        const auto found = std::find_if(all.cbegin(), all.cend(), [&](const tesk::OptionDescription& option) {
            return option.keyword == keyword && (option.uses & uses);
        });
        if (found == all.cend())
            throw py::key_error(name);
        // A keyword no command takes has no option to name.
        const unsigned commands = tesk::OptionUse::Overview | tesk::OptionUse::Histogram | tesk::OptionUse::Maps
                                  | tesk::OptionUse::Compare | tesk::OptionUse::Match | tesk::OptionUse::Train
                                  | tesk::OptionUse::Classify | tesk::OptionUse::DaskCommand;
        const QString text = keyword + QStringLiteral(": ") + found->keywordHelp
                             + ((found->uses & commands) ? QStringLiteral(" (") + tesk::typedName(found->name)
                                                                  + QStringLiteral(" on the command line).")
                                                         : QStringLiteral("."));
        QStringList lines;
        for (const QString& line : wrapped(text, width - indent))
            lines.append(QString(indent, QLatin1Char(' ')) + line);
        paragraphs.append(lines.join(QLatin1Char('\n')));
    }
    return paragraphs.join(QStringLiteral("\n\n")).toStdString();
}

} // namespace binding

void addOptionDescriptions(py::module_& module)
{
    module.def("option_descriptions", &descriptions);
    module.def("option_exclusions", &exclusions);
    module.attr("set_specification_value") = tesk::setSpecificationValue;
    module.def(
        "is_set_specification",
        [](const std::string& text) { return tesk::isSetSpecification(QString::fromStdString(text)); },
        py::arg("text"), "Whether the specification names several joint histograms (a ';' outside brackets).");
    module.def("read_option", &readOption, py::arg("name"), py::arg("text"));
    module.def(
        "docstring_lines",
        [](const std::vector<std::string>& keywords, const std::string& use, int indent, int width) {
            return binding::keywordParagraphs(keywords, useBits(use), indent, width);
        },
        py::arg("keywords"), py::arg("use"), py::arg("indent") = 4, py::arg("width") = 100);
}
