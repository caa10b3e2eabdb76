"""The checks of the arguments the public functions take: one rule and one wording for each kind.

Every public function checks its arguments here before anything is read or computed, so that a
fault is reported the same way whichever function met it. A value of the wrong type raises
TypeError, one of the right type outside its range ValueError; both name the argument and say
what was given. bool is no number here (True is not 1 picture or 1 process), and a string is no
number even when it reads as one. NumPy's integer and floating scalars count as Python's.
"""
import numbers
import os

import numpy as np

from . import _options

# The largest border, grid or label the library takes: a C int.
INT_MAX = 2 ** 31 - 1


class InvalidParameter(ValueError, TypeError):
    """A scikit-learn estimator's parameter found bad in fit: both ValueError and TypeError, as
    scikit-learn's own parameter checks raise."""


def _given(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _is_whole(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def whole(value, name, lowest=0, highest=INT_MAX, optional=False, error=None):
    """`value` as an int from `lowest` to `highest`; None stays None when `optional`."""
    if value is None and optional:
        return None
    if not _is_whole(value):
        raise (error or TypeError)(f"{name} is a whole number{' or None' if optional else ''}, not {_given(value)}")
    value = int(value)
    if value < lowest or value > highest:
        if value < 0 and lowest == 0:
            raise (error or ValueError)(f"{name} must not be negative, not {value}")
        raise (error or ValueError)(f"{name} is a whole number from {lowest} to {highest}, not {value}")
    return value


def real(value, name, optional=False, error=None):
    """`value` as a float, of any value; None stays None when `optional`."""
    if value is None and optional:
        return None
    if not _is_real(value):
        raise (error or TypeError)(f"{name} is a number{' or None' if optional else ''}, not {_given(value)}")
    try:
        return float(value)
    except OverflowError:   # an int beyond a double: out of range, as any other
        raise (error or ValueError)(f"{name} is out of range, not {_given(value)}") from None


def _described(keyword, use="system_histogram"):
    """The description of the keyword, whose range the check applies."""
    return _options.keyword(keyword, use)


def _ends(entry):
    """The range of a number as words: "0", "0 to 1"."""
    return f"{entry.lowest:g}" if entry.highest is None else f"{entry.lowest:g} to {entry.highest:g}"


def _described_whole(value, keyword, use="system_histogram", optional=True, error=None):
    entry = _described(keyword, use)
    return whole(value, keyword, lowest=entry.lowest, highest=entry.highest, optional=optional, error=error)


def border(value, error=None):
    """Pixels left out at each edge, or None for the specification's own border."""
    return _described_whole(value, "border", error=error)


def grid(value, error=None):
    """Cells across, or None for one histogram of the whole interior."""
    return _described_whole(value, "grid", error=error)


def power(value, error=None):
    """The power every bin is raised to: finite and above 0."""
    raised = real(value, "power", error=error)
    entry = _described("power")
    if not np.isfinite(raised) or not _options.inside(entry, raised):
        raise (error or ValueError)(f"power must be a finite number above {_ends(entry)}, not {_given(value)}")
    return raised


def fraction(value, name="filter"):
    """A fraction of the counted pixels, from 0 to 1, or None."""
    given = real(value, name, optional=True)
    entry = _described("filter")
    if given is not None and not _options.inside(entry, given):
        raise ValueError(f"{name} needs a fraction from {_ends(entry)}, not {_given(value)}")
    return given


def megapixels(value, name="max_megapixels"):
    """A bound on a picture's pixels in millions, above 0, or None for the memory rule's own."""
    given = real(value, name, optional=True)
    entry = _described("max_megapixels")
    if given is not None and (not np.isfinite(given) or not _options.inside(entry, given)):
        raise ValueError(f"{name} needs a number above {_ends(entry)}, or None, not {_given(value)}")
    return given


def seconds(value, name="timeout"):
    """A time in seconds, finite and above 0."""
    given = real(value, name)
    entry = _described("timeout", "dask_histograms")
    if not np.isfinite(given) or not _options.inside(entry, given):
        raise ValueError(f"{name} is a number of seconds above {_ends(entry)}, not {_given(value)}")
    return given


def partition_size(value):
    """Pictures per task of a Dask job, from 1."""
    return _described_whole(value, "partition_size", use="dask_histograms", optional=False)


def jobs(value):
    """A number of processes, as many as the tool's --jobs takes, or 0 for one per processor (which
    the caller counts)."""
    return _described_whole(value, "jobs", use="histograms", optional=False)


def seed(value):
    """The seed of a sample drawn at random, in the range the tool's --seed takes."""
    return _described_whole(value, "seed", use="fit_ranges", optional=False)


def flag(value, name):
    """True or False (NumPy's bool, and the integers 0 and 1, are taken as such)."""
    if isinstance(value, (bool, np.bool_)) or (_is_whole(value) and value in (0, 1)):
        return bool(value)
    raise TypeError(f"{name} is True or False, not {_given(value)}")


def specification(value, error=None):
    """A specification string (its text is checked by the library)."""
    if not isinstance(value, str):
        raise (error or TypeError)(f"a specification is a string, not {type(value).__name__}")
    return value


def is_path(value):
    """Whether `value` names a file: a str, bytes or os.PathLike."""
    return isinstance(value, (str, bytes, os.PathLike))


def path(value, name="path"):
    """A path in the form the compiled module takes: its bytes (os.fsencode, so that a name that is
    not UTF-8 stays the same name). Every path given to the package passes here."""
    if not is_path(value):
        raise TypeError(f"{name} is a str, bytes or os.PathLike path, not {type(value).__name__}")
    encoded = os.fsencode(value)
    # The library reads a name up to its first NUL: 'f\0x' would be taken for 'f'.
    if b"\0" in encoded:
        raise ValueError(f"{name} holds a NUL byte, which no file name can: {value!r}")
    return encoded


def pictures(value, name="pictures"):
    """The pictures of a call that takes many, as a list: one path (str, bytes or os.PathLike) or
    one PIL image is one picture, not a sequence of them; anything else is iterated."""
    if is_path(value) or (isinstance(getattr(value, "mode", None), str) and hasattr(value, "convert")):
        return [value]
    try:
        return list(value)
    except TypeError:
        raise TypeError(f"{name} is a list of pictures (arrays, PIL images or paths) or one path, not "
                        f"{type(value).__name__}") from None


def no_filter_with_set(is_set, filter, use):
    """Refuses a filter for a set of joint histograms ("A ; B") by the rule of the option table, as
    System.histogram refuses it: each histogram would be thinned by the pixels of all."""
    given = {"spec": _options.SET_SPECIFICATION if is_set else None}
    if filter is not None:
        given["filter"] = filter
    error = _options.excluded(use, "spec", given)
    if error is not None:
        raise error
