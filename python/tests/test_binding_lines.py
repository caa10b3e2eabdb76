"""The compiled module's lines at fewer digits: the bytes of `tesk histogram --precision`."""
import subprocess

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
