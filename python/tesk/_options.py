"""The option descriptions the tool's parser and help are made from, for the package's own use: the
ranges its keyword checks apply, the lines of its docstrings and the Dask command's parser.

Every option is described once, in the compiled module's table (the same the tool reads); nothing
here repeats a default, a range or a refusal. An entry is an Option; `uses` names who takes it:
the tool's commands ("histogram", "train", ...), "system_histogram" (a keyword of
System.histogram and tesk.histograms), "dask_histograms" (a keyword of tesk.dask.histograms) and
"dask_command" (python3 -m tesk.dask histogram).
"""
import collections

from . import _tesk

Option = collections.namedtuple(
    "Option", "name kind value_name default lowest highest lowest_included highest_included choices refusal help "
              "uses keyword keyword_help")
Option.__doc__ = """One option: `name` as typed after -- (- for one letter), `kind` one of "flag", "whole",
"real", "text" and "choice", `default` as typed (None when there is none), the range of a number
(an open end None), `refusal` the tool's usage error (%1 the option, %2 the value), `help` the
tool's description, `keyword` the package's (None when it has none) with its docstring text."""

OPTIONS = tuple(Option(**entry) for entry in _tesk.option_descriptions())

Exclusion = collections.namedtuple(
    "Exclusion", "option other other_value uses refusal command_refusal keyword_refusal keyword_type_error")
Exclusion.__doc__ = """A rule that `option` does not go with `other` (both named as in the table, which the
package's keywords of them are too), or with the value `other_value` of it when that is not None,
for the front ends `uses` names, with the tool's refusal
(%1 the option as typed), the Dask command's where it differs, and the package's (%1 the
keyword; a TypeError when `keyword_type_error`, else a ValueError)."""

EXCLUSIONS = tuple(Exclusion(**entry) for entry in _tesk.option_exclusions())
# What a rule's check is given for "spec" when the specification names several joint histograms.
SET_SPECIFICATION = _tesk.set_specification_value

# The uses whose names are the package's keywords, and whose refusals are its own.
_KEYWORD_USES = ("system_histogram", "dask_histograms", "histograms", "fit_ranges", "model_predict", "transformer")


def option(name, use=None):
    """The entry named `name` (the first taken by `use` when given); KeyError when there is none."""
    for entry in OPTIONS:
        if entry.name == name and (use is None or use in entry.uses):
            return entry
    raise KeyError(name)


def keyword(name, use=None):
    """The entry of the package's keyword `name` (taken by `use` when given); KeyError when none."""
    for entry in OPTIONS:
        if entry.keyword == name and (use is None or use in entry.uses):
            return entry
    raise KeyError(name)


def taken_by(use):
    """The entries `use` takes, in the table's order."""
    return [entry for entry in OPTIONS if use in entry.uses]


def _entries(use):
    """The entries of `use`: a use's name, or the entries themselves (a command that takes some
    options of several uses)."""
    return taken_by(use) if isinstance(use, str) else list(use)


def typed(name):
    """The option as typed: "--border", "-k"."""
    return ("-" if len(name) == 1 else "--") + name


def inside(entry, value):
    """Whether the number `value` lies in the entry's range."""
    low, high = entry.lowest, entry.highest
    return ((low is None or (value >= low if entry.lowest_included else value > low))
            and (high is None or (value <= high if entry.highest_included else value < high)))


def refusal(entry, text):
    """The tool's usage error for `text` given to the option."""
    return entry.refusal.replace("%1", typed(entry.name), 1).replace("%2", text, 1)


def read(entry, text):
    """`text` as the tool reads the option's value: an int, a float or the text itself; ValueError
    with the tool's usage error when the tool refuses it, and for a value that is no text (such as
    the list a parser may hand back), which no command line gives."""
    if not isinstance(text, str):
        shown = " ".join(map(str, text)) if isinstance(text, (list, tuple)) else str(text)
        raise ValueError(refusal(entry._replace(refusal=entry.refusal or "%1 needs a word, not '%2'"), shown))
    if entry.kind in ("text", "flag"):
        return text
    try:
        text.encode()
    except UnicodeError:   # a command-line word that is not UTF-8 is no number nor choice
        raise ValueError(refusal(entry, text)) from None
    return _tesk.read_option(entry.name, text)


def excluded(use, other, given):
    """The error for the first rule of `use`, in the table's order, refusing an option of `given`
    (names, or keywords for the package's uses) beside `other`, when `other` is given too; None
    when no rule applies. `given` is a mapping of the names to their values, or a collection of
    names whose values are unknown (a rule of one value of `other` never applies then). The
    package's is a TypeError or a ValueError with its words; the tool's and the Dask command's a
    ValueError with the usage error."""
    values = given if isinstance(given, dict) else dict.fromkeys(given)
    for rule in EXCLUSIONS:
        if (use in rule.uses and rule.other == other and rule.option in values and other in values
                and (rule.other_value is None or values[other] == rule.other_value)):
            if use in _KEYWORD_USES:
                error = TypeError if rule.keyword_type_error else ValueError
                return error(rule.keyword_refusal.replace("%1", rule.option))
            text = rule.command_refusal if use == "dask_command" and rule.command_refusal else rule.refusal
            return ValueError(text.replace("%1", typed(rule.option)))
    return None


# The uses that are commands: a keyword's paragraph names its option when one of them takes it.
COMMANDS = ("overview", "histogram", "maps", "compare", "match", "train", "classify", "dask_command")


def paragraph_end(entry):
    """How the docstring paragraph of the entry's keyword ends: naming its option when a command
    takes it (" (--border on the command line)."), a full stop for a keyword of the package's own."""
    if any(use in COMMANDS for use in entry.uses):
        return f" ({typed(entry.name)} on the command line)."
    return "."


def _given_default(entry):
    """The keyword's default as the docstring states it."""
    if entry.kind == "flag":
        return "True" if entry.name.startswith("no-") else "False"
    return "None" if entry.default is None else entry.default


def docstring_lines(keywords, use, indent=4, width=100):
    """The docstring paragraphs of `keywords` (names of keywords `use` takes), one each, wrapped
    to `width` and apart by blank lines: "border: pixels left out at each edge; ... (--border on
    the command line)." The compiled classes' docstrings are made by the same code; KeyError for
    a keyword `use` does not take."""
    return _tesk.docstring_lines(list(keywords), use, indent, width)


def document(use, *keywords):
    """A decorator putting the docstring lines of `keywords` in place of "{keywords}" in the
    docstring of a function, method or class, indented as the placeholder is (a method's lines are
    indented further than a function's, and a line indented beyond its paragraph would read as a
    block shown as written)."""
    def decorate(documented):
        text = documented.__doc__
        at = text.index("{keywords}")
        indent = at - (text.rfind("\n", 0, at) + 1)
        documented.__doc__ = text.replace("{keywords}", docstring_lines(keywords, use, indent=indent).lstrip())
        return documented
    return decorate


def add_arguments(parser, use, required=()):
    """One argparse argument per option `use` takes (a use's name or a list of entries), in the
    table's order: flags store True, the others keep their text (None when not given) for
    read_arguments to read as the tool does. The options named in `required` must be given."""
    for entry in _entries(use):
        help_text = entry.help.replace("%", "%%")
        if entry.kind == "flag":
            parser.add_argument(typed(entry.name), action="store_true", help=help_text)
            continue
        if entry.default is not None:
            help_text += f" (default {entry.default})"
        parser.add_argument(typed(entry.name), metavar=entry.value_name, default=None, help=help_text,
                            required=entry.name in required)


def joined_values(arguments, use):
    """The command-line words with each value joined to its option ("--filter=-1e-09"), as the
    tool takes the word after an option as its value whatever it looks like; argparse would take
    "-1e-09" for an option. Words after "--" stay as they are."""
    valued = {typed(entry.name) for entry in _entries(use) if entry.kind != "flag"}
    joined, i = [], 0
    while i < len(arguments):
        word = arguments[i]
        if word == "--":
            return joined + list(arguments[i:])
        if word in valued and i + 1 < len(arguments):
            joined.append(f"{word}={arguments[i + 1]}")
            i += 2
            continue
        joined.append(word)
        i += 1
    return joined


def read_arguments(args, use):
    """Reads every option of `use` in `args` as the tool reads it, in place: a number becomes an
    int or a float, an option not given its default (None when it has none), which `given` keeps
    apart. ValueError with the tool's usage error for the first value it refuses."""
    given = set()
    for entry in _entries(use):
        attribute = entry.name.replace("-", "_")
        text = getattr(args, attribute)
        if entry.kind == "flag":
            continue
        if text is not None:
            given.add(attribute)
        elif entry.default is None:
            continue
        else:
            text = entry.default
        setattr(args, attribute, read(entry, text))
    args.given = given
    return args
