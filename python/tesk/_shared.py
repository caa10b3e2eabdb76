"""What several modules of the package use: the default specification, the conversion of a picture
for the compiled module, failed pictures and the matrix that lists them, the number of processors,
and the keyword of the specification with its old spelling.

This module imports no other module of the package but _checks and _options, so that every module
can import it without a cycle.
"""
import collections
import os
import sys
import warnings

import numpy as np

from . import _checks, _options

# The tool's default specification.
DEFAULT_SPECIFICATION = _options.option("spec").default

# The release in which `specification=` stops being taken for `spec=`: one minor version after
# the one that deprecated it.
SPECIFICATION_KEYWORD_REMOVED_IN = "0.3.0"


class _Unset:
    """The default of a deprecated keyword: told apart from every value a caller can give."""

    def __repr__(self):
        return "<deprecated: use spec>"


UNSET = _Unset()


class _Default(str):
    """The default of a spec= that has the old keyword beside it: the default specification, told
    apart from the same text given by the caller."""


SPEC_DEFAULT = _Default(DEFAULT_SPECIFICATION)


class _DefaultNumber(int):
    """The default of a number or flag keyword that another keyword may contradict: equal to the
    default and shown as it in signatures and help, and told apart from the same value given."""

    def __new__(cls, value):
        number = super().__new__(cls, value)
        number._shown = repr(value)
        return number

    def __repr__(self):
        return self._shown


def default_of(value):
    """The default `value` (an int or a bool) as a keyword's default that is_default tells apart."""
    return _DefaultNumber(value)


def is_default(value):
    """Whether `value` is a default made by default_of, not a value the caller gave."""
    return isinstance(value, _DefaultNumber)


def spec_argument(spec, specification, function, default=None):
    """The specification a caller gave, as `spec` or by its old keyword `specification` (which
    gives a DeprecationWarning pointing at the caller of `function`); both at once is a TypeError.
    `spec` is `default` (None or SPEC_DEFAULT) when the caller left it out."""
    if specification is UNSET:
        return spec
    if spec is not default:
        raise TypeError(f"{function}() takes the specification as spec= or by its old name specification=, "
                        "not both")
    # This function, then the public function, then its caller.
    warnings.warn(f"{function}(specification=...) is deprecated and goes away in tesk "
                  f"{SPECIFICATION_KEYWORD_REMOVED_IN}: give spec= instead", DeprecationWarning, stacklevel=3)
    return specification


def processors():
    """The processors this process may run on (its affinity where the system tells it), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


# PIL modes by the layout they are read in: 8-bit grey, or RGB (with alpha dropped).
_GREY_MODES = {"L": None, "1": "L", "LA": "L", "La": "L"}
_RGB_MODES = {"RGB": None, "RGBA": None, "RGBX": None, "RGBa": "RGB", "P": "RGB", "PA": "RGB", "CMYK": "RGB",
              "YCbCr": "RGB", "LAB": "RGB", "HSV": "RGB"}


def compiled_picture(value):
    """The picture in a form the compiled module takes: a uint8 array or the bytes of a path
    (os.fsencode, so that a name that is not UTF-8 is the same name)."""
    if isinstance(value, np.ndarray):
        return value
    if _checks.is_path(value):
        return _checks.path(value, "a picture path")
    mode = getattr(value, "mode", None)
    if isinstance(mode, str) and hasattr(value, "convert"):
        if mode in _GREY_MODES or mode in _RGB_MODES:
            target = _GREY_MODES.get(mode, _RGB_MODES.get(mode))
            return np.asarray(value.convert(target) if target else value)
        raise TypeError(f"a PIL image of mode {mode!r} is not 8-bit grey or colour; convert it to 'L' or 'RGB' "
                        "first, choosing how its values map to 0..255")
    raise TypeError("a picture is a uint8 NumPy array (H x W, H x W x 3 or H x W x 4), a PIL image or a path, "
                    f"not {type(value).__name__}")


# A picture whose row stays empty: its position in the input, its path (None for an array) and why.
Failure = collections.namedtuple("Failure", "index path reason")


def failure_text(failure):
    """A failure for a user: its path or position, then its reason, the path said once."""
    where = failure.path if failure.path is not None else f"picture {failure.index}"
    return failure.reason if failure.reason.startswith(f"{where}: ") else f"{where}: {failure.reason}"


def sparse_rows(rows, size):
    """The rows (index, path, keys, values, reason) as a CSR matrix of `size` columns, in their
    order: a failed row (reason not None) is left empty and listed in the matrix's `failures`,
    with one warning for all, attributed to the caller of the public function that called this."""
    from scipy import sparse

    failures = []
    keys, values, indptr = [], [], [0]
    for index, path, k, v, reason in rows:
        if reason is not None:
            failures.append(Failure(index, path, reason))
            k = v = np.empty(0)
        keys.append(np.asarray(k, dtype=np.int32))
        values.append(np.asarray(v, dtype=np.float64))
        indptr.append(indptr[-1] + len(k))
    matrix = sparse.csr_matrix((np.concatenate(values) if values else np.empty(0),
                                np.concatenate(keys) if keys else np.empty(0, dtype=np.int32),
                                np.asarray(indptr, dtype=np.int64)), shape=(len(indptr) - 1, size))
    return with_failures(matrix, failures)


def with_failures(matrix, failures):
    """The matrix with its `failures`, and one warning for all attributed to the caller of the
    public function that called the caller of this."""
    matrix.failures = failures
    if failures:
        warnings.warn(f"{len(failures)} of {matrix.shape[0]} pictures failed and have empty rows (first: "
                      f"{failure_text(failures[0])}); see the result's failures", RuntimeWarning, stacklevel=4)
    return matrix


def unimportable_main():
    """The file a worker process would run as the main module when it is not there to run
    ("<stdin>" for a script read from standard input), else None. An interactive session has no
    such file and needs none, and a main module run by name (python -m) is imported by name."""
    main = sys.modules.get("__main__")
    if getattr(getattr(main, "__spec__", None), "name", None):
        return None
    path = getattr(main, "__file__", None)
    return path if path is not None and not os.path.isfile(path) else None
