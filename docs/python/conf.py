# Sphinx's settings for the Python package's reference. scripts/docs.sh runs Sphinx with the built
# package first on PYTHONPATH, so autodoc reads the docstrings of the module that was built.
#
# The docstrings are plain text written for help() and an editor, not reStructuredText: the
# functions below read them as such (a name in backquotes is code, an indented block is shown as
# written, `|`, `*` and a trailing `_` are plain characters), so the package's sources carry no
# markup and a new docstring needs none.
import glob
import inspect
import os
import re

import tesk

project = "tesk"
release = tesk.__version__
version = release
extensions = ["sphinx.ext.autodoc"]
# Every public name, documented or not, in the order of the source, with its base classes.
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True,
                           "member-order": "bysource"}
autodoc_typehints = "description"
default_role = "literal"
# Quotes and dashes as written: `--probability` is an option, not an en dash.
smartquotes = False
html_theme = "alabaster"
html_show_sourcelink = False
html_last_updated_fmt = None
templates_path = []
exclude_patterns = []

_SPAN = re.compile(r"(`[^`]*`)")
_MARKUP = re.compile(r"([|*\\])|(?<=\w)_(?=\W|$)")


def _plain(text):
    """One line of text with the characters reStructuredText reads as markup escaped, outside
    backquoted code."""
    parts = _SPAN.split(text)
    for index in range(0, len(parts), 2):
        parts[index] = _MARKUP.sub(lambda found: "\\" + found.group(0), parts[index])
    return "".join(parts)


def _indent(line):
    return len(line) - len(line.lstrip())


def _as_text(lines):
    """The docstring's lines with every block indented beyond its paragraph made a literal block,
    and the rest escaped."""
    result = []
    base = None        # the indent of the text around a literal block
    for line in lines:
        if base is not None:
            if not line.strip() or _indent(line) > base:
                result.append(line)
                continue
            base = None
        if line.strip() and result and _indent(line) > _indent(_last_text(result)):
            # Indented beyond the paragraph before it: shown as written.
            base = _indent(_last_text(result))
            if result[-1].strip():
                result.append("")
            result.append(" " * base + "::")
            result.append("")
            result.append(line)
            continue
        result.append(_plain(line))
    return result


def _last_text(lines):
    for line in reversed(lines):
        if line.strip():
            return line
    return ""


def _docstring(app, what, name, obj, options, lines):
    global _module
    if what == "module":
        _module = name
        # A module's docstring has no indentation of its own to remove: taken as written, so an
        # example indented under its first line stays indented when nothing else follows it.
        if obj.__doc__:
            lines[:] = obj.__doc__.expandtabs().strip("\n").splitlines() + [""]
    lines[:] = _as_text(lines)


_module = None


# The modules that have a page: the automodule lines of the .rst files beside this one.
_PAGES = sorted((found.group(1) for page in glob.glob(os.path.join(os.path.dirname(__file__), "*.rst"))
                 for found in re.finditer(r"^\.\. automodule:: (\S+)", open(page, encoding="utf-8").read(), re.M)),
                key=len, reverse=True)


def _page_of(module):
    """The module whose page documents what `module` defines: itself, or the public module of
    a private one (tesk._folders: tesk); None when it has no page."""
    for page in _PAGES:
        if module == page or module.startswith(page + "._"):
            return page
    return None


def _skip(app, what, name, obj, skip, options):
    # A name a module only re-exports from another module with a page is documented there
    # (tesk.dask.Listing is tesk.Listing).
    if what == "module" and _module and (inspect.isclass(obj) or inspect.isfunction(obj)):
        page = _page_of(getattr(obj, "__module__", "") or "")
        if page is not None and page != _module:
            return True
    return None


def _bases(app, name, obj, options, bases):
    # The compiled classes (tesk.System, ...) derive from pybind11's base, which is no part of the
    # package: they are shown as the plain classes they are to a user.
    bases[:] = [object if getattr(base, "__name__", "") == "pybind11_object" else base for base in bases]


def setup(app):
    app.connect("autodoc-process-bases", _bases)
    app.connect("autodoc-process-docstring", _docstring)
    app.connect("autodoc-skip-member", _skip)
