"""The package as a whole: its modules import on their own and in no circle, the specification has
one keyword everywhere (its old one still taken for a while, with a warning at the caller's
line), and jobs=0 is one job per processor."""
import ast
import inspect
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tesk
from tesk import _parallel
from conftest import random_picture

PACKAGE = os.path.dirname(os.path.abspath(tesk.__file__))
SPEC = "Lx(1,4)+Ly(1,4)"
PICTURE = random_picture(30, 30, seed=5)


def package_modules():
    """{module name: source file} of every Python module of the package."""
    modules = {}
    for folder, _, files in os.walk(PACKAGE):
        for name in files:
            if name.endswith(".py"):
                parts = os.path.relpath(os.path.join(folder, name[:-3]), os.path.dirname(PACKAGE)).split(os.sep)
                if parts[-1] == "__init__":
                    parts.pop()
                modules[".".join(parts)] = os.path.join(folder, name)
    return modules


def imported(module, path, modules):
    """The modules of the package that `module` imports anywhere in its source, inside functions
    too: a circle broken by an import inside a function is still a circle."""
    package = module if path.endswith("__init__.py") else module.rpartition(".")[0]
    known = set(modules) | {"tesk._tesk"}
    found = set()
    for node in ast.walk(ast.parse(open(path).read(), path)):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names if alias.name in known)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                source = f"{base}.{node.module}" if node.module else base
            else:
                source = node.module
            if source not in known:
                continue
            # `from . import _checks` imports that module; `from . import System` the package's
            # __init__, which defines or re-exports the name.
            named = {f"{source}.{alias.name}" for alias in node.names} & known
            found.update(named or {source})
            if len(named) < len(node.names):
                found.add(source)
    found.discard(module)
    return found


def test_the_modules_import_one_another_in_no_circle():
    modules = package_modules()
    graph = {module: imported(module, path, modules) for module, path in modules.items()}
    circles = []
    state = {}

    def visit(module, trail):
        state[module] = "open"
        for other in sorted(graph.get(module, ())):
            if state.get(other) == "open":
                circles.append(trail[trail.index(other):] + [other])
            elif other not in state:
                visit(other, trail + [other])
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [module])
    assert circles == []
    # The concepts have modules of their own, and the package's __init__ is where they meet.
    assert {"tesk._shared", "tesk._tesk", "tesk._ranges", "tesk._parallel"} <= graph["tesk"]


@pytest.mark.parametrize("module", sorted(package_modules()))
def test_each_module_imports_first_in_a_fresh_interpreter(module):
    done = subprocess.run([sys.executable, "-c", f"import importlib; importlib.import_module({module!r})"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_the_public_names_keep_their_home():
    for name in tesk.__all__:
        assert hasattr(tesk, name), name
    for cls, text in ((tesk.System, "<class 'tesk.System'>"), (tesk.Histogram, "<class 'tesk.Histogram'>"),
                      (tesk.Model, "<class 'tesk.Model'>")):
        assert repr(cls) == text
    assert repr(tesk.System(SPEC)) == f"tesk.System({SPEC!r})"


# The old keyword is taken for one minor version: the one being released.
_MAJOR, _MINOR = tesk.__version__.split(".")[:2]
REMOVED_IN = f"{_MAJOR}.{int(_MINOR) + 1}.0"


def test_the_old_keywords_removal_is_one_minor_version_away_wherever_it_is_stated():
    for documented in (tesk.System, tesk.fit_ranges):
        assert f"until tesk {REMOVED_IN}." in " ".join(documented.__doc__.split()), documented


# Each case: the call with the specification given by keyword, and what it gives.
BY_KEYWORD = {
    "System": lambda **given: tesk.System(**given).histogram(PICTURE).to_text(),
    "histograms": lambda **given: tesk.histograms([PICTURE], **given).toarray().tolist(),
    "fit_ranges": lambda **given: tesk.fit_ranges([PICTURE], **given),
}


@pytest.mark.parametrize("name", sorted(BY_KEYWORD))
def test_the_old_keyword_gives_what_spec_gives_with_a_warning_at_the_callers_line(name):
    call = BY_KEYWORD[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        new = call(spec=SPEC)
    with pytest.warns(DeprecationWarning) as caught:
        old = call(specification=SPEC)
    assert old == new
    # Another specification gives another result: the old keyword is not dropped for the default.
    with pytest.warns(DeprecationWarning):
        assert call(specification="Lx(1,8)") != new
    (warning,) = caught
    assert warning.category is DeprecationWarning
    assert "spec=" in str(warning.message) and f"goes away in tesk {REMOVED_IN}:" in str(warning.message)
    assert warning.filename == __file__ and warning.lineno == call.__code__.co_firstlineno


# Each case: a call given both keywords.
BOTH = {
    "System": lambda: tesk.System(SPEC, specification=SPEC),
    "System the default written out": lambda: tesk.System(tesk.DEFAULT_SPECIFICATION, specification=SPEC),
    "histograms": lambda: tesk.histograms([PICTURE], spec=SPEC, specification=SPEC),
    "fit_ranges": lambda: tesk.fit_ranges([PICTURE], SPEC, specification=SPEC),
}


@pytest.mark.parametrize("name", sorted(BOTH))
def test_both_keywords_are_refused(name):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="spec= or by its old name specification=, not both"):
            BOTH[name]()


# Each case: what the system tells of the processors, and the jobs jobs=0 stands for.
PROCESSORS = {
    "the processors this process may run on": ({"sched_getaffinity": lambda pid: {0, 2, 5}, "cpu_count": lambda: 8},
                                               3),
    "every processor where affinity is not told": ({"sched_getaffinity": None, "cpu_count": lambda: 7}, 7),
    "one when nothing is told": ({"sched_getaffinity": None, "cpu_count": lambda: None}, 1),
}


@pytest.mark.parametrize("name", sorted(PROCESSORS))
def test_jobs_zero_is_one_job_per_processor(monkeypatch, name):
    system, expected = PROCESSORS[name]
    for function, replacement in system.items():
        if replacement is None:
            monkeypatch.delattr(os, function, raising=False)
        else:
            monkeypatch.setattr(os, function, replacement)
    used = []
    real = _parallel._compute

    def compute(system, tasks, options, jobs, spec):
        used.append((jobs, options[-1]))
        return real(system, tasks, options[:-1] + (1,), 1, spec)   # computed here, whatever jobs says

    monkeypatch.setattr(_parallel, "_compute", compute)
    pictures = [random_picture(20, 20, seed=s) for s in range(3)]
    rows = tesk.histograms(pictures, SPEC, jobs=0)
    # The jobs decide where the work goes and the memory each share has: both get the count.
    assert used == [(expected, expected)]
    monkeypatch.undo()
    assert np.array_equal(rows.toarray(), tesk.histograms(pictures, SPEC, jobs=1).toarray())


# Each case: a public class and the names of the compiled half it no longer has beside the public
# ones (the public names are bin_counts, has_probability, classes_, to_text, to_libsvm).
# The last item: whether a caller may set attributes of its own (a histogram, a result, has slots).
ONE_LAYER = {
    "System": (lambda: tesk.System(SPEC), {"bins", "_system"}, True),
    "Histogram": (lambda: tesk.System(SPEC).histogram(PICTURE), {"text", "libsvm", "_h"}, False),
}


@pytest.mark.parametrize("name", sorted(ONE_LAYER))
def test_the_public_classes_are_the_compiled_ones(name):
    cls = getattr(tesk, name)
    assert cls is getattr(tesk._tesk, name) and cls.__module__ == "tesk"
    make, gone, open_to_attributes = ONE_LAYER[name]
    instance = make()
    assert type(instance) is cls
    assert not any(hasattr(instance, attribute) for attribute in gone)
    if open_to_attributes:
        instance.note = "mine"
        assert instance.note == "mine"
    else:
        with pytest.raises(AttributeError):
            instance.note = "mine"
    # Every method carries its signature, so help(), inspect and the reference pages show it.
    for member, value in vars(cls).items():
        if callable(value) and not member.startswith("_"):
            assert "self" in inspect.signature(value).parameters, member
