"""An instance made by __new__ without __init__ holds no C++ object: every member refuses it."""
import numpy as np
import pytest

from tesk import _tesk

SPEC = "Lx(1,4)+Ly(1,4)"
PICTURE = np.arange(24 * 24, dtype=np.uint8).reshape(24, 24)
HISTOGRAM = _tesk.System(SPEC).histogram(PICTURE)

# The arguments each method is called with, well formed so that only the instance is at fault; a
# member not listed is a property or takes none.
ARGUMENTS = {
    "histogram": (PICTURE,),
    "_histogram": (PICTURE,),
    "maps": (PICTURE,),
    "predict": ([PICTURE],),
    "predict_proba": ([PICTURE],),
    "_predict": ([PICTURE],),
    "_predict_with_proba": ([PICTURE],),
    "add": (PICTURE,),
    "cell": (0,),
    "part": (0,),
    "bins": (0,),
    "intersection": (HISTOGRAM,),
    "chi_square": (HISTOGRAM,),
    "hellinger": (HISTOGRAM,),
    "l1": (HISTOGRAM,),
}

CLASSES = [_tesk.System, _tesk.Histogram, _tesk.Model, _tesk.RangeFit]


def members(cls):
    """Every member the class itself defines but its constructor and Python's bookkeeping."""
    return sorted(name for name in vars(cls)
                  if name not in ("__init__", "__new__", "__module__", "__doc__", "__dict__", "__weakref__"))


CASES = [(cls, name) for cls in CLASSES for name in members(cls)]


@pytest.mark.parametrize("cls, name", CASES, ids=[f"{cls.__name__}.{name}" for cls, name in CASES])
def test_every_member_refuses_an_instance_never_initialised(cls, name):
    blank = cls.__new__(cls)
    attribute = vars(cls)[name]
    with pytest.raises(TypeError, match="not initialised: it was made by __new__ without __init__"):
        if isinstance(attribute, property):
            getattr(blank, name)
        else:
            getattr(blank, name)(*ARGUMENTS.get(name, ()))


@pytest.mark.parametrize("measure", ["intersection", "chi_square", "hellinger", "l1"])
def test_a_measure_refuses_an_other_histogram_never_initialised(measure):
    with pytest.raises(TypeError, match="not initialised"):
        getattr(HISTOGRAM, measure)(_tesk.Histogram.__new__(_tesk.Histogram))


def test_a_system_never_initialised_is_refused_where_a_system_is_an_argument():
    with pytest.raises(TypeError, match="not initialised"):
        _tesk._library_seconds(_tesk.System.__new__(_tesk.System), PICTURE, 1, 1)
