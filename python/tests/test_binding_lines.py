"""The compiled module's lines at fewer digits: the bytes of `tesk histogram --precision`; and
the whole lines the cluster workers write, the tool's bytes whatever the values and the names."""
import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import SAMPLE
from tesk import _tesk

SPEC = "Lx(1,4)+Ly(1,4)+L(1,2)"


def run(tool, *arguments):
    done = subprocess.run([tool, "histogram", "--spec", SPEC, *arguments, SAMPLE], capture_output=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("name, options, arguments", [
    ("counts", {}, []),
    ("normalised", {"normalize": True}, ["--normalize"]),
    ("grid", {"grid": 2}, ["--grid", "2"]),
])
@pytest.mark.parametrize("precision", [1, 6, 17])
def test_text_and_libsvm_lines_at_a_precision_are_the_tools(tool, name, options, arguments, precision):
    h = _tesk.System(SPEC).histogram(SAMPLE, **options)
    digits = ["--precision", str(precision)]
    # The text form ends with a space the module leaves off, as it leaves off the end of line.
    assert (h.to_text(precision=precision) + " \n").encode() == run(tool, *arguments, *digits), name
    assert (h.to_libsvm(4, precision=precision) + "\n").encode() == run(tool, *arguments, *digits, "--libsvm",
                                                                    "--label", "4"), name
    assert h.to_text() == h.to_text(precision=17)
    # The whole lines, as the workers write them.
    assert _tesk.text_line(h, precision) == run(tool, *arguments, *digits), name
    assert _tesk.libsvm_line(h, 4, precision) == run(tool, *arguments, *digits, "--libsvm", "--label", "4"), name


@pytest.mark.parametrize("precision, error", [
    (0, ValueError), (18, ValueError), (-1, ValueError), (10 ** 30, ValueError),
    (True, TypeError), (6.0, TypeError), ("6", TypeError),
])
def test_a_precision_outside_one_to_seventeen_is_refused(precision, error):
    h = _tesk.System(SPEC).histogram(SAMPLE)
    with pytest.raises(error, match="precision"):
        h.to_text(precision=precision)
    with pytest.raises(error, match="precision"):
        h.to_libsvm(0, precision=precision)


def test_a_named_line_and_a_names_file_line_are_the_tools_for_an_awkward_name(tool, tmp_path):
    # A blank, a tab, a backslash and a byte that is not UTF-8: each written its own way.
    picture = os.path.join(os.fsencode(tmp_path), b"a b\tc\\d\xe9.ppm")
    shutil.copyfile(SAMPLE, picture)
    names = str(tmp_path / "names.txt")
    done = subprocess.run([tool, "histogram", "--spec", SPEC, "--names", "--names-file", names, "--precision", "5",
                           picture], capture_output=True)
    assert done.returncode == 0, done.stderr
    h = _tesk.System(SPEC).histogram(picture)
    assert b"a b\\tc\\\\d\\xE9.ppm\t" in done.stdout
    for given in (picture, os.fsdecode(picture)):
        assert _tesk.text_line(h, 5, given) == done.stdout
        assert _tesk.name_line(given) == open(names, "rb").read()
    assert _tesk.text_line(h, 5) == done.stdout.split(b"\t", 1)[1]


# Values whose text Python's "%.17g" (the workers' formatting before) and the tool's writer could
# write differently: negative zero (the tool writes 0), the extremes of a double, the turn to an
# exponent, 17 digits.
PROBABILITIES = [0.0, -0.0, 1.0, 1 / 3, 0.1, 1e-7, 0.99999999999999989, 5e-324, 2.2250738585072014e-308,
                 1.7976931348623157e308, 1e16, 1e17, 123456789012345680.0, float("inf"), float("-inf"),
                 float("nan")]


def test_a_class_line_writes_each_probability_as_seventeen_digits_that_read_back():
    classes = ["dry bark", "moss\tgreen", os.fsdecode(b"caf\xe9")]
    escaped = [_tesk.escaped_name(name).encode() for name in classes]
    assert escaped == [b"dry bark", b"moss\\tgreen", b"caf\\xE9"]
    assert _tesk.class_line("x y.png", classes[1]) == b"x y.png\tmoss\\tgreen\n"
    for p in PROBABILITIES:
        line = _tesk.class_line("p.png", classes[2], classes, [p, 0.5, 1 - p])
        fields = line.rstrip(b"\n").split(b"\t")
        assert fields[:2] == [b"p.png", b"caf\\xE9"], p
        assert fields[2:] == [name + b":" + ("0" if v == 0 else "%.17g" % v).encode()
                              for name, v in zip(escaped, [p, 0.5, 1 - p])], p
        written = float(fields[2].rsplit(b":", 1)[1])
        assert written == p or (p != p and written != written)
    assert _tesk.class_line("p", "a", ["a", "b"], np.array([0.25, 0.75])) == b"p\ta\ta:0.25\tb:0.75\n"


def test_a_class_line_refuses_probabilities_that_are_not_one_per_class():
    with pytest.raises(ValueError, match="^3 probabilities for 2 classes$"):
        _tesk.class_line("p", "a", ["a", "b"], [0.2, 0.3, 0.5])
    with pytest.raises(TypeError, match="^a probability is a number, not str$"):
        _tesk.class_line("p", "a", ["a"], ["0.5"])
