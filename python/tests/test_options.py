"""One description of every option: the tool, the package's keywords and the Dask command take the
options they share with the same default and refuse the same values, in the tool's words on the
command lines; and tesk histogram --power writes what System.histogram(power=) gives."""
import contextlib
import inspect
import io
import re
import textwrap
import subprocess

import pytest

import tesk
import tesk.dask as td
import tesk.dask.__main__ as dask_command
from conftest import SAMPLE
from tesk import _options
from tesk._folders import shown_text
from tesk.sklearn import HistogramTransformer

INT_MAX = 2 ** 31 - 1


def tool_run(tool, *arguments):
    done = subprocess.run([tool, *arguments], capture_output=True)
    return done.returncode, done.stdout, done.stderr.decode()


def dask_run(arguments, tmp_path):
    """The Dask command run in this process up to its first refusal (none reaches a cluster)."""
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors):
        code = dask_command.main(["histogram", "--output", str(tmp_path / "out")] + arguments)
    return code, errors.getvalue()


def shared(use):
    """The entries tesk histogram takes that `use` takes too."""
    return [entry for entry in _options.taken_by("histogram") if use in entry.uses]


def beyond(entry):
    """Values just outside the entry's range, as typed, and one that is no number at all."""
    values = ["x", "%1%2", "1\udcff"]   # the last a word that is not UTF-8, as sys.argv holds it
    step = 1 if entry.kind == "whole" else 1e-9
    if entry.lowest is not None and entry.lowest > -INT_MAX - 1:
        values.append(repr(entry.lowest if not entry.lowest_included else entry.lowest - step))
    if entry.highest is not None:
        values.append(repr(entry.highest if not entry.highest_included else entry.highest + step))
    if entry.kind == "real":
        values += ["inf", "nan"]
    return values


def number(text, entry):
    """The Python number of a value typed on a command line, or the text itself when it is none."""
    try:
        return int(text) if entry.kind == "whole" else float(text)
    except ValueError:
        return text


def test_entries_of_one_name_agree_and_never_share_a_user():
    by_name = {}
    for entry in _options.OPTIONS:
        by_name.setdefault(entry.name, []).append(entry)
    for name, entries in by_name.items():
        for other in entries[1:]:
            first = entries[0]
            assert (other.kind, other.lowest, other.highest, other.lowest_included, other.highest_included,
                    other.choices, other.refusal) == (first.kind, first.lowest, first.highest, first.lowest_included,
                                                      first.highest_included, first.choices, first.refusal), name
        users = [use for entry in entries for use in entry.uses]
        assert len(users) == len(set(users)), f"{name} has two meanings for one user"
    for entry in _options.OPTIONS:
        assert entry.help and (entry.kind == "flag") == (entry.value_name == ""), entry.name
        assert (entry.refusal != "") == (entry.kind in ("whole", "real", "choice")), entry.name


# What each command needs beside the option for its values to be read (nothing here exists: a value
# is refused before anything is read), and what some options go with.
COMMAND_LINES = {
    "histogram": [SAMPLE],
    "maps": ["--out", "nowhere/maps", SAMPLE],
    "compare": [SAMPLE, SAMPLE],
    "match": ["--models", "nowhere/", SAMPLE],
    "train": ["--classes", "nowhere/", "--output", "nowhere/model"],
    "classify": ["--model", "nowhere/model", SAMPLE],
}
GOES_WITH = {("train", "k"): ["--nearest"], ("train", "measure"): ["--nearest"], ("train", "quantile"): ["--fit-ranges"],
             ("train", "folds"): ["--search"], ("train", "holdout"): ["--search"]}


@pytest.mark.parametrize("command", sorted(COMMAND_LINES))
def test_every_command_refuses_as_its_options_are_described(tool, command):
    checked = 0
    for entry in _options.taken_by(command):
        if entry.kind not in ("whole", "real", "choice"):
            continue
        for text in beyond(entry) if entry.kind != "choice" else ["x", "%1%2", entry.choices[0].upper()]:
            arguments = [_options.typed(entry.name), text] + GOES_WITH.get((command, entry.name), [])
            code, out, err = tool_run(tool, command, *arguments, *COMMAND_LINES[command])
            assert (code, out, err) == (2, b"", f"tesk: {shown_text(_options.refusal(entry, text))}\n"
                                                f"tesk: try 'tesk {command} --help'\n"), (entry.name, text)
            # The compiled reader, which the Dask command uses, says the same.
            with pytest.raises(ValueError) as refused:
                _options.read(entry, text)
            assert str(refused.value) == _options.refusal(entry, text)
            checked += 1
    assert checked > 0


@pytest.mark.parametrize("entry", [e for e in shared("dask_command") if e.kind in ("whole", "real", "choice")],
                         ids=lambda e: e.name)
def test_the_dask_command_refuses_what_the_tool_refuses(tool, tmp_path, entry):
    for text in beyond(entry):
        arguments = [f"--{entry.name}", text, SAMPLE]
        _, _, err = tool_run(tool, "histogram", *arguments)
        code, errors = dask_run(arguments, tmp_path)
        assert code == 2 and errors.splitlines()[0] == err.splitlines()[0], text
        assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("command", ["histogram", "classify"])
def test_the_dask_commands_help_names_only_its_own_options(command):
    entries = _options.taken_by("dask_command") if command == "histogram" else dask_command.classify_options()
    own = {_options.typed(entry.name) for entry in entries}
    for entry in entries:
        assert set(re.findall(r"--[a-z-]*[a-z]", entry.help)) <= own, entry.name


def test_a_value_that_is_no_text_is_refused_in_the_tools_words():
    # What a parser may hand back in place of a word; no command line gives one.
    for entry, words in [(_options.option("label"), "tesk: --label needs a whole number, not '--'"),
                         (_options.option("spec"), "--spec needs a word, not '--'")]:
        with pytest.raises(ValueError, match=f"^{re.escape(words.removeprefix('tesk: '))}$"):
            _options.read(entry, ["--"])


@pytest.mark.parametrize("use, call", [
    ("system_histogram", lambda **keywords: tesk.System().histogram(SAMPLE, **keywords)),
    ("histograms", lambda **keywords: tesk.histograms([SAMPLE], **keywords)),
    ("dask_histograms", lambda **keywords: td.histograms([SAMPLE], **keywords)),
])
def test_the_keywords_refuse_what_the_tool_refuses(tool, use, call):
    checked = 0
    for entry in shared(use):
        if entry.kind not in ("whole", "real"):
            continue
        for text in beyond(entry):
            value = number(text, entry)
            code, _, _ = tool_run(tool, "histogram", f"--{entry.name}", text, SAMPLE)
            assert code == 2
            with pytest.raises(TypeError if isinstance(value, str) else ValueError, match=entry.keyword):
                call(**{entry.keyword: value})
            checked += 1
    assert checked > 0


def keyword_default(entry):
    """What a keyword's default must be for the table's: a flag no-X is X=True."""
    if entry.kind == "flag":
        return entry.name.startswith("no-")
    return None if entry.default is None else _options.read(entry, entry.default)


# Each case: the use, its function and the parameters that are no option (what it computes on).
@pytest.mark.parametrize("use, function, not_options", [
    ("system_histogram", tesk.System.histogram, {"self", "picture", "bgr", "_jobs"}),
    ("histograms", tesk.histograms, {"pictures", "bgr", "specification"}),
    ("fit_ranges", tesk.fit_ranges, {"pictures", "bgr", "specification"}),
    ("dask_histograms", td.histograms, {"paths", "client"}),
])
def test_the_keywords_are_described_with_the_tables_defaults(use, function, not_options):
    parameters = inspect.signature(function).parameters
    described = {entry.keyword for entry in _options.taken_by(use)}
    assert set(parameters) - not_options == described
    for entry in _options.taken_by(use):
        default = parameters[entry.keyword].default
        if entry.name == "spec":   # None stands for the tool's default
            assert default in (None, entry.default) and tesk.DEFAULT_SPECIFICATION == entry.default
            continue
        assert default == keyword_default(entry), entry.name


# Each case: the use, what it documents and its parameters that are no option.
@pytest.mark.parametrize("use, documented, not_options", [
    ("system_histogram", tesk.System.histogram, {"self", "picture", "bgr", "_jobs"}),
    ("histograms", tesk.histograms, {"pictures", "bgr", "specification"}),
    ("fit_ranges", tesk.fit_ranges, {"pictures", "bgr", "specification"}),
    ("model_predict", tesk.Model.predict, {"self", "pictures", "bgr"}),
    ("model_predict", tesk.Model.predict_proba, {"self", "pictures", "bgr"}),
    ("transformer", HistogramTransformer, set()),
    ("dask_histograms", td.histograms, {"paths", "client"}),
], ids=lambda value: getattr(value, "__qualname__", None))
def test_every_option_keyword_is_documented_in_the_words_of_its_description(use, documented, not_options):
    """Each keyword's paragraph is its description's text, and every keyword that is an option
    has one: a keyword missing from the table, or a paragraph written by hand, fails here."""
    parameters = set(inspect.signature(documented).parameters) - not_options
    assert parameters == {entry.keyword for entry in _options.taken_by(use)}
    text = " ".join(documented.__doc__.split())
    assert "{keywords}" not in text
    for entry in _options.taken_by(use):
        assert f"{entry.keyword}: {entry.keyword_help}{_options.paragraph_end(entry)}" in text


def listed_defaults(help_text):
    """{option: default} of a help text's option list (None for an option without one)."""
    entries = {}
    name = None
    for line in help_text.splitlines():
        start = re.match(r"  (?:-\w, )?(--[\w-]+)", line)
        if start:
            name = start[1]
            entries[name] = line[start.end():]
        elif name is not None:
            entries[name] += " " + line.strip()
    found = {}
    for name, text in entries.items():
        default = re.search(r"\(default (.*)\)$", text.strip())
        found[name] = default[1] if default else None
    return found


def test_each_command_lines_defaults_are_the_tables(tool, capsys):
    code, out, _ = tool_run(tool, "histogram", "--help")
    assert code == 0
    options = out.decode().split("\nOptions:\n")[1].split("\n\n")[0]
    with pytest.raises(SystemExit):
        dask_command.parser().parse_args(["histogram", "--help"])
    dask_help = capsys.readouterr().out.split("options:\n")[1]
    for help_text, use in ((options, "histogram"), (dask_help, "dask_command")):
        listed = listed_defaults(help_text)
        for entry in _options.taken_by(use):
            assert listed.get(f"--{entry.name}", "absent") == entry.default, (use, entry.name)
    # The Dask command reads each option it is not given as the table's default.
    args = dask_command.parser().parse_args(["histogram", "--output", "out", SAMPLE])
    _options.read_arguments(args, "dask_command")
    for entry in _options.taken_by("dask_command"):
        if entry.kind != "flag" and entry.name.replace("-", "_") not in args.given:
            assert getattr(args, entry.name.replace("-", "_")) == (
                None if entry.default is None else _options.read(entry, entry.default)), entry.name


# Each case: the tool's options and the keywords of System.histogram with the same meaning.
POWERS = {
    "square root of normalised bins": (["--normalize", "--power", "0.5"], {"normalize": True, "power": 0.5}),
    "square of counts": (["--power", "2"], {"power": 2}),
    "after thinning": (["--filter", "0.01", "--normalize", "--power", "1.5"],
                       {"filter": 0.01, "normalize": True, "power": 1.5}),
    "grid cells": (["--spec", "Lx(1,4)+Ly(1,4)", "--grid", "2", "--power", "0.25"],
                   {"spec": "Lx(1,4)+Ly(1,4)", "grid": 2, "power": 0.25}),
}


@pytest.mark.parametrize("case", sorted(POWERS))
def test_histogram_power_writes_the_packages_bins_byte_for_byte(tool, case):
    arguments, keywords = POWERS[case]
    keywords = dict(keywords)
    system = tesk.System(keywords.pop("spec", tesk.DEFAULT_SPECIFICATION))
    h = system.histogram(SAMPLE, **keywords)
    unraised = system.histogram(SAMPLE, **dict(keywords, power=1))
    assert h.to_text() != unraised.to_text()
    code, text, err = tool_run(tool, "histogram", *arguments, SAMPLE)
    assert (code, err) == (0, "")
    assert text == (h.to_text() + " \n").encode()
    code, line, err = tool_run(tool, "histogram", "--libsvm", "--label", "3", *arguments, SAMPLE)
    assert (code, err) == (0, "")
    assert line == (h.to_libsvm(3) + "\n").encode()


# Each case: a docstring made in the compiled module and the keywords whose texts it carries.
COMPILED_DOCSTRINGS = {
    "System.histogram": (lambda: tesk.System.histogram.__doc__, [e.keyword for e in _options.taken_by("system_histogram")]),
    "System.maps": (lambda: tesk.System.maps.__doc__, ["orientation", "max_megapixels"]),
}


@pytest.mark.parametrize("name", sorted(COMPILED_DOCSTRINGS))
def test_the_compiled_docstrings_give_each_keywords_description(name):
    docstring, keywords = COMPILED_DOCSTRINGS[name]
    text = " ".join(docstring().split())
    for keyword in keywords:
        entry = _options.keyword(keyword, "system_histogram")
        assert f"{keyword}: {entry.keyword_help}{_options.paragraph_end(entry)}" in text, keyword


def wrapped_by_python(keywords, use, indent, width):
    """The paragraphs as textwrap makes them, for comparison."""
    return "\n\n".join("\n".join(" " * indent + line for line in textwrap.wrap(
        f"{name}: {_options.keyword(name, use).keyword_help}{_options.paragraph_end(_options.keyword(name, use))}",
        width - indent, break_on_hyphens=False)) for name in keywords)


# Each case: indent and width; narrow ones cut words longer than a line.
@pytest.mark.parametrize("indent, width", [(4, 100), (0, 96), (8, 30), (0, 12), (2, 5), (0, 1)],
                         ids=["docstring", "compiled", "narrow", "words cut", "two left", "one"])
def test_docstring_lines_are_wrapped_as_textwrap_wraps(indent, width):
    for use in ("system_histogram", "dask_histograms"):
        keywords = [entry.keyword for entry in _options.taken_by(use) if entry.keyword]
        assert _options.docstring_lines(keywords, use, indent, width) == wrapped_by_python(keywords, use, indent, width)


def test_docstring_lines_of_a_keyword_not_taken_are_refused():
    with pytest.raises(KeyError):
        _options.docstring_lines(["partition_size"], "system_histogram")


# The options the histogram front ends share, as typed on a command line (None: a flag) and as a
# keyword's value; beside them, what a command line needs for the pair to be judged at all.
PAIR_WORDS = {"spec": tesk.DEFAULT_SPECIFICATION, "border": "1", "grid": "2", "power": "2", "normalize": None,
              "filter": "0.5", "model": "nowhere/model", "names": None, "libsvm": None, "label": "3",
              "classes": "nowhere/"}
PAIR_KEYWORDS = {"spec": tesk.DEFAULT_SPECIFICATION, "border": 1, "grid": 2, "power": 2.0, "normalize": True,
                 "filter": 0.5, "model": "nowhere/model"}
PAIR_NEEDS = {"classes": ["--libsvm"], "label": ["--libsvm"]}
# A rule of one value of its other option is judged with that value: a set of joint histograms.
SET_SPECIFICATION = "Lx(1,4)+Ly(1,4) ; Lxx(2,3)"
PAIR_VALUES = {("filter", "spec"): {"spec": SET_SPECIFICATION}}
# Every pair the table has a rule for among these, and pairs that go together.
PAIRS = [(option, "model") for option in ("spec", "border", "grid", "power", "normalize", "filter")] + [
    ("filter", "grid"), ("names", "libsvm"), ("label", "classes"),
    ("filter", "normalize"), ("grid", "power"), ("border", "filter"), ("normalize", "label"), ("power", "libsvm"),
    ("filter", "spec")]
KEYWORD_CALLS = {
    "system_histogram": lambda **keywords: tesk.System().histogram(SAMPLE, **keywords),
    "histograms": lambda **keywords: tesk.histograms([SAMPLE], **keywords),
    "dask_histograms": lambda **keywords: td.histograms([SAMPLE], **keywords),
}


def table_rule(use, option, other):
    """The rule of the table refusing `option` beside `other` for `use`; None when they go."""
    rules = [rule for rule in _options.EXCLUSIONS if use in rule.uses and (rule.option, rule.other) == (option, other)]
    return rules[0] if rules else None


def pair_words(pair):
    words = []
    values = {**PAIR_WORDS, **PAIR_VALUES.get(pair, {})}
    for name in pair:
        words += [_options.typed(name)] + ([] if values[name] is None else [values[name]])
        words += [word for word in PAIR_NEEDS.get(name, []) if word not in words]
    return words


def test_the_pairs_cover_every_rule_of_the_histogram_front_ends():
    uses = {"histogram", "dask_command", *KEYWORD_CALLS}
    ruled = {(rule.option, rule.other) for rule in _options.EXCLUSIONS if uses & set(rule.uses)}
    assert ruled <= set(PAIRS)


@pytest.mark.parametrize("pair", PAIRS, ids="+".join)
def test_the_tool_the_dask_command_and_the_package_refuse_the_pairs_of_one_table(tool, tmp_path, pair):
    """Each front end refuses a pair exactly when the table has a rule of it for that front end,
    in its own words; the tool's histogram, the Dask command and tesk.histograms have the same
    rules, and System.histogram those of its keywords."""
    option, other = pair
    # Without pictures a pair that goes is refused for want of them, after every pair is judged.
    words = pair_words(pair)
    missing = "tesk: histogram needs at least one picture or folder"
    rule = table_rule("histogram", option, other)
    code, out, err = tool_run(tool, "histogram", *words)
    expected = missing if rule is None else "tesk: " + rule.refusal.replace("%1", _options.typed(option))
    assert (code, out, err.splitlines()[0]) == (2, b"", expected)

    rule = table_rule("dask_command", option, other)
    assert (rule is None) == (table_rule("histogram", option, other) is None)
    code, errors = dask_run(words, tmp_path)
    text = None if rule is None else rule.command_refusal or rule.refusal
    expected = missing if rule is None else "tesk: " + text.replace("%1", _options.typed(option))
    assert (code, errors.splitlines()[0]) == (2, expected)

    for use, call in KEYWORD_CALLS.items():
        if not all(any(entry.keyword == name and use in entry.uses for entry in _options.OPTIONS) for name in pair):
            continue
        keywords = {name: {**PAIR_KEYWORDS, **PAIR_VALUES.get(pair, {})}[name] for name in pair}
        rule = table_rule(use, option, other)
        if rule is None:
            assert table_rule("histogram", option, other) is None, use
            if use != "dask_histograms":   # which needs a cluster beyond the checks
                call(**keywords)
            continue
        error = TypeError if rule.keyword_type_error else ValueError
        with pytest.raises(error) as refused:
            call(**keywords)
        assert str(refused.value) == rule.keyword_refusal.replace("%1", option), use


MODEL_GIVES = " does not go with model=, which gives the specification, border, grid, normalisation and power"


# Each case: the use, the other option, what is given, and the error (type, text) or None.
@pytest.mark.parametrize("use, other, given, error", [
    ("histogram", "model", ["filter", "model", "border"],
     (ValueError, "--border does not go with --model, which gives the specification, border, grid, normalisation "
                  "and power")),
    ("histograms", "model", ["power", "model"], (TypeError, "power" + MODEL_GIVES)),
    ("dask_histograms", "grid", {"grid", "filter"}, (ValueError, "filter does not go with a grid, whose cells are "
                                                                 "normalised")),
    ("dask_command", "libsvm", ["names", "libsvm"],
     (ValueError, "--names does not go with --libsvm, whose lines have no room for a name: the names files name each "
                  "line's picture")),
    ("histogram", "libsvm", ["names", "libsvm"],
     (ValueError, "--names does not go with --libsvm, whose lines have no room for a name: use --names-file FILE")),
    ("histogram", "model", ["power", "grid"], None),
    ("histogram", "grid", ["model", "power", "grid"], None),
    ("system_histogram", "model", ["power", "model"], None),
    ("train", "solver", {"solver": "liblinear", "kernel": "rbf"},
     (ValueError, "--kernel is LibSVM's: it does not go with --solver liblinear")),
    ("train", "solver", {"solver": "libsvm", "kernel": "rbf"}, None),
    ("train", "solver", ["solver", "kernel"], None),   # the value unknown
], ids=lambda value: value if isinstance(value, str) else None)
def test_the_reader_gives_the_first_rule_of_the_use_in_its_words(use, other, given, error):
    found = _options.excluded(use, other, given)
    assert (found if found is None else (type(found), str(found))) == error
