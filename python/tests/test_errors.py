"""The library's refusals as exceptions: tesk.Error (a ValueError) with the library's message and
the refusal's code, MemoryError when the library runs out of memory, and the package's own
argument checks as they were."""
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tesk
from conftest import SOURCE

FLAT = np.zeros((40, 40), np.uint8)
TINY = np.zeros((10, 10), np.uint8)
FORMAT1_SVM = os.path.join(SOURCE, "tests", "data", "models", "format1-svm.model")

# Each case: what is called, the code, the message.
REFUSALS = {
    "unknown descriptor": (
        lambda: tesk.System("Lz(2,16)"), "bad_specification",
        "unknown descriptor 'Lz' in the specification 'Lz(2,16)' (the kinds are L, Lx, Ly, Lxx, Lyy and Lxy, "
        "written NAME(SCALE,BINS), terms joined by '+')"),
    "a range fit of a refused specification": (
        lambda: tesk.fit_ranges([FLAT], "Lx(2,0)"), "bad_specification",
        "term 1 ('Lx(2,0)') has no bins: write NAME(SCALE,BINS), for example Lx(2,16)"),
    # 2^30 joint bins make a histogram; four cells of them do not.
    "too many bins for a grid": (
        lambda: tesk.System("Lx(1,65536)+Ly(1,16384)").histogram(FLAT, grid=2), "too_many_bins",
        "too many bins for one histogram"),
    "a grid larger than the interior": (
        lambda: tesk.System("Lx(1,8)").histogram(FLAT, grid=40), "bad_argument",
        "the grid has more cells across than the interior has pixels"),
    "a border leaving nothing": (
        lambda: tesk.System("Lx(2,8)").histogram(TINY, border=5), "no_interior",
        "10x10 pixels leave nothing inside a border of 5"),
    "a border leaving nothing of a fitted picture": (
        lambda: tesk.fit_ranges([FLAT, TINY], "Lx(2,8)", border=6), "no_interior",
        "picture 1: 10x10 pixels leave nothing inside a border of 6"),
    # The public fit_ranges refuses no pictures itself, before the library is entered.
    "a range fit with no finite value": (
        lambda: tesk._tesk.RangeFit("Lx(2,8)", None, 0.005, 1).specification(), "no_finite_value",
        "no finite value to fit a range to"),
    "a quantile the fit does not take": (
        lambda: tesk.fit_ranges([FLAT], "Lx(2,8)", quantile=0.7), "bad_argument",
        "the quantile of a range fit must be from 0 up to below 0.5, not 0.7"),
    "a model's picture the border leaves empty": (
        lambda: tesk.Model(FORMAT1_SVM).predict([FLAT, np.zeros((4, 4), np.uint8)]), "no_interior",
        "picture 1: 4x4 pixels leave nothing inside the model's border of 6 pixels"),
}


@pytest.mark.parametrize("name", sorted(REFUSALS))
def test_a_refusal_of_the_library_is_a_tesk_error_with_its_code(name):
    call, code, message = REFUSALS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")   # the format-1 model says it is read unchecked
        with pytest.raises(tesk.Error) as raised:
            call()
    assert isinstance(raised.value, ValueError)
    assert raised.value.code == code
    assert str(raised.value) == message
    # It crosses to and from worker processes whole.
    again = pickle.loads(pickle.dumps(raised.value))
    assert type(again) is tesk.Error and again.code == code and str(again) == message


def test_the_error_class_is_the_packages_own():
    assert tesk.Error is tesk._tesk.Error
    assert "Error" in tesk.__all__ and tesk.Error.__module__ == "tesk"
    assert issubclass(tesk.Error, ValueError) and not issubclass(tesk.Error, MemoryError)
    assert "code" in tesk.Error.__doc__
    assert tesk.Error("made by hand").code is None


# The package's own checks of its arguments are not the library's refusals.
ARGUMENT_CHECKS = {
    "a negative border": (lambda: tesk.System("Lx(2,8)").histogram(FLAT, border=-1), ValueError),
    "a specification that is not a string": (lambda: tesk.System(5), TypeError),
    "a fraction above 1": (lambda: tesk.System("Lx(2,8)").histogram(FLAT, filter=2), ValueError),
    "a file that is not there": (lambda: tesk.System("Lx(2,8)").histogram("/nonexistent/x.png"), ValueError),
}


@pytest.mark.parametrize("name", sorted(ARGUMENT_CHECKS))
def test_the_packages_own_refusals_keep_their_exceptions(name):
    call, kind = ARGUMENT_CHECKS[name]
    with pytest.raises(kind) as raised:
        call()
    assert not isinstance(raised.value, tesk.Error)


# In a child interpreter whose address space is bounded once the picture and the system are made:
# the outputs of a 4000 x 4000 picture need 128 MB each, far beyond what is left, so the library
# runs out whatever the machine's memory. The picture is admitted by the bound on its size, which
# reads the machine's available memory, not the limit.
MEMORY_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import tesk
    system = tesk.System("Lx(2,8)+Ly(2,8)")
    picture = np.zeros((4000, 4000), np.uint8)
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 48 * 2 ** 20, resource.RLIM_INFINITY))
    try:
        system.maps(picture)
    except MemoryError as error:
        print("MemoryError", isinstance(error, tesk.Error), error)
        sys.exit(0)
    print("no MemoryError")
    sys.exit(1)
""")


def test_the_library_running_out_of_memory_is_a_memory_error():
    if sys.platform != "linux":
        pytest.skip("the address space is bounded through Linux's /proc and setrlimit")
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "MemoryError False out of memory\n"


# A picture's name is any text: only what the reader says went wrong decides the exception.
NAMED_LIKE_MEMORY = {
    "a truncated PGM": ("no memory.pgm", b"P5\n4 4\n255\nxx"),
    "a truncated PNG": ("too large: no memory.png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00"),
}


@pytest.mark.parametrize("name", sorted(NAMED_LIKE_MEMORY))
def test_an_unreadable_picture_named_like_memory_is_a_value_error(tmp_path, name):
    file_name, content = NAMED_LIKE_MEMORY[name]
    path = tmp_path / file_name
    path.write_bytes(content)
    with pytest.raises(ValueError) as raised:
        tesk.System("Lx(2,8)").histogram(str(path))
    assert not isinstance(raised.value, MemoryError)
    assert str(raised.value).startswith(str(path) + ": ")


# The reader's own memory failure: a 4000 x 4000 PGM file is admitted by the bound on its size
# (which reads the machine's memory, not the limit), and its 16 MB of pixels are more than the
# bounded address space leaves.
READER_MEMORY_CHILD = textwrap.dedent("""
    import resource, sys
    import tesk
    system = tesk.System("Lx(2,8)")
    path = sys.argv[1]
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 8 * 2 ** 20, resource.RLIM_INFINITY))
    try:
        system.histogram(path)
    except MemoryError as error:
        print("MemoryError", error)
        sys.exit(0)
    except Exception as error:
        print(type(error).__name__, error)
    sys.exit(1)
""")


def test_the_reader_running_out_of_memory_is_a_memory_error(tmp_path):
    if sys.platform != "linux":
        pytest.skip("the address space is bounded through Linux's /proc and setrlimit")
    path = tmp_path / "large.pgm"
    header = b"P5\n4000 4000\n255\n"
    with open(path, "wb") as picture:
        picture.write(header)
        picture.truncate(len(header) + 4000 * 4000)   # sparse: the pixels take no disk
    done = subprocess.run([sys.executable, "-c", READER_MEMORY_CHILD, str(path)], capture_output=True,
                          text=True, env=dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "MemoryError %s: too large: no memory for its pixels\n" % path
