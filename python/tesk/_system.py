"""The descriptor system: a specification ready to compute histograms and descriptor maps."""
from . import _checks, _options, _tesk
from ._histogram import Histogram
from ._shared import SPEC_DEFAULT, UNSET, compiled_picture, spec_argument


class System:
    """A descriptor specification ready to compute histograms and descriptor maps.

    The specification is read as the tool reads it: terms NAME(SCALE,BINS) or
    NAME(SCALE,BINS,LO,HI) joined by "+", NAME one of L, Lx, Ly, Lxx, Lyy, Lxy. A refused one
    raises ValueError with the reason. The keyword is spec; its old name `specification` is still
    taken, with a DeprecationWarning, until tesk 0.4.0.
    """

    def __init__(self, spec=SPEC_DEFAULT, *, specification=UNSET):
        spec = spec_argument(spec, specification, "System", SPEC_DEFAULT)
        self._system = _tesk.System(_checks.specification(spec))

    @property
    def specification(self):
        """The specification in its canonical form."""
        return self._system.specification

    @property
    def border(self):
        """The default border: the smallest whose pixels see no padding through any kernel."""
        return self._system.border

    @property
    def bin_counts(self):
        return tuple(self._system.bins)

    @property
    def terms(self):
        """(name, scale, bins, lo, hi) for every term."""
        return self._system.terms   # a new list at each call

    def __repr__(self):
        return f"tesk.System({self.specification!r})"

    @_options.document("system_histogram", "border", "normalize", "filter", "grid", "power", "orientation",
                       "max_megapixels")
    def histogram(self, picture, border=None, normalize=False, filter=None, bgr=False, grid=None, power=1,
                  orientation=True, max_megapixels=None, *, _jobs=1):
        """The histogram of one picture.

        picture: an array, a PIL image or a path. bgr: a 3- or 4-channel array is in OpenCV's
        blue-green-red order.

        {keywords}
        """
        return self._histogram(picture, border, normalize, filter, bgr, grid, power, orientation, max_megapixels,
                               _jobs)

    def _histogram(self, picture, border=None, normalize=False, filter=None, bgr=False, grid=None, power=1,
                   orientation=True, max_megapixels=None, jobs=1, words="package"):
        """histogram's, refusing a picture in `words`: the package's, or the tool's ("tool", or
        "model" for a model's border) for a command that must say what the tool says."""
        grid = _checks.grid(grid)
        filter = _checks.fraction(filter)
        if grid is not None and filter is not None:
            raise ValueError("filter does not go with a grid, whose cells are normalised")
        return Histogram(self._system.histogram(
            compiled_picture(picture), _checks.border(border), _checks.flag(normalize, "normalize"), filter,
            _checks.flag(bgr, "bgr"), grid, _checks.power(power), _checks.flag(orientation, "orientation"),
            _checks.megapixels(max_megapixels), int(jobs), words))

    def maps(self, picture, bgr=False, orientation=True, max_megapixels=None):
        """Every term's output as a float64 array H x W, in specification order.

        The arrays view the library's own matrices without copying them and keep them alive.
        max_megapixels: as for histogram.
        """
        return self._system.maps(compiled_picture(picture), _checks.flag(bgr, "bgr"), _checks.flag(orientation, "orientation"),
                                 _checks.megapixels(max_megapixels))


System.__module__ = "tesk"
