"""Descriptor histograms of pictures: NumPy arrays, PIL images or files in, histograms out.

    import tesk
    system = tesk.System("Lx(2,16)+Ly(2,16)")
    histogram = system.histogram(picture)              # uint8 array, PIL image or path
    histogram.keys, histogram.values                   # NumPy arrays in key order
    matrix = tesk.histograms(paths, "Lx(2,16)+Ly(2,16)", normalize=True, jobs=4)   # CSR rows
    fitted = tesk.fit_ranges(paths, "Lxx(2,6)+Lyy(2,6)")   # ranges at the outputs' quantiles
    tesk.Model("model.tesk").predict(paths)            # class names, by a model of `tesk train`

Every result comes from the C++ library; this package converts and calls. Paths are read by the
tool's own picture reader (every PNM kind, PNG, JPEG; maxval rescaling; EXIF orientation unless
orientation=False) and model files by the tool's own model code; folders are listed as the tool
lists them (list_folder, class_pictures). One path (str, bytes or os.PathLike) is one picture
wherever many are taken. An argument of the wrong type raises TypeError naming it, one out of its
range ValueError, before anything is read. The library's error lines become ValueError
(MemoryError when memory runs out) carrying its message; nothing goes to standard output, and the
pictures that fail in tesk.histograms give one warning. Calls from several threads are safe: the
library is entered by one thread at a time, with the GIL released while it computes.
"""
import os
import warnings

import numpy as np

from . import _checks, _tesk
from ._folders import ClassPictures, Listing, Skipped, class_pictures, list_folder, picture_suffixes, skipped_lines
from ._parallel import Failure, Workers, close_workers, histograms

__all__ = ["ClassPictures", "DEFAULT_SPECIFICATION", "Failure", "Histogram", "Listing", "Model", "Skipped", "System",
           "Workers", "class_pictures", "close_workers", "fit_ranges", "histograms", "list_folder", "picture_suffixes",
           "skipped_lines"]

# The project's version, as the compiled module was built with it.
__version__ = _tesk.__version__

# The tool's default specification.
DEFAULT_SPECIFICATION = "Lx(2,16)+Ly(2,16)"

# PIL modes by the layout they are read in: 8-bit grey, or RGB (with alpha dropped).
_GREY_MODES = {"L": None, "1": "L", "LA": "L", "La": "L"}
_RGB_MODES = {"RGB": None, "RGBA": None, "RGBX": None, "RGBa": "RGB", "P": "RGB", "PA": "RGB", "CMYK": "RGB",
              "YCbCr": "RGB", "LAB": "RGB", "HSV": "RGB"}


def _picture(picture):
    """The picture in a form the compiled module takes: a uint8 array or the bytes of a path
    (os.fsencode, so that a name that is not UTF-8 is the same name)."""
    if isinstance(picture, np.ndarray):
        return picture
    if _checks.is_path(picture):
        return _checks.path(picture, "a picture path")
    mode = getattr(picture, "mode", None)
    if isinstance(mode, str) and hasattr(picture, "convert"):
        if mode in _GREY_MODES or mode in _RGB_MODES:
            target = _GREY_MODES.get(mode, _RGB_MODES.get(mode))
            return np.asarray(picture.convert(target) if target else picture)
        raise TypeError(f"a PIL image of mode {mode!r} is not 8-bit grey or colour; convert it to 'L' or 'RGB' "
                        "first, choosing how its values map to 0..255")
    raise TypeError("a picture is a uint8 NumPy array (H x W, H x W x 3 or H x W x 4), a PIL image or a path, "
                    f"not {type(picture).__name__}")


class Histogram:
    """The joint histogram of one picture: occupied bins in ascending key order.

    A key is a mixed-radix number whose least significant digit is the first term's bin index;
    bins(key) gives the digits back. A grid histogram holds the N x N cells' histograms one after
    the other: key = cell * cell_size + the key within the cell, cells numbered row by row.
    Read-only: a histogram is made by System.histogram.
    """

    __slots__ = ("_h", "_keys", "_values")

    def __init__(self, compiled):
        self._h = compiled
        self._keys = compiled.keys
        self._values = compiled.values
        self._keys.flags.writeable = False
        self._values.flags.writeable = False

    @property
    def keys(self):
        """The occupied keys, int64, ascending."""
        return self._keys

    @property
    def values(self):
        """The bin values in key order, float64: counts, or fractions after normalising."""
        return self._values

    @property
    def pixel_count(self):
        """The number of pixels counted (inside the border)."""
        return self._h.pixel_count

    @property
    def max_value(self):
        """The largest count reached while counting (-1.0 when none), kept by normalising."""
        return self._h.max_value

    @property
    def bin_counts(self):
        """The number of bins of each term, in specification order."""
        return tuple(self._h.bin_counts)

    @property
    def grid(self):
        """The cells across of a grid histogram; None for one histogram of the whole interior."""
        return self._h.grid or None

    @property
    def cell_size(self):
        """The keys one cell spans: the product of the bin counts."""
        return int(np.prod(self.bin_counts, dtype=np.int64))

    @property
    def size(self):
        """The number of possible keys: the cell size, times the number of cells of a grid."""
        return self.cell_size * (self._h.grid ** 2 if self._h.grid else 1)

    def __len__(self):
        return len(self._keys)

    def __repr__(self):
        return f"<tesk.Histogram {len(self)} of {self.size} bins, {self.pixel_count:g} pixels>"

    def cell(self, key):
        """The cell (row-major) a key of a grid histogram belongs to; 0 without a grid."""
        return self._key(key) // self.cell_size

    def _key(self, key):
        key = _checks.whole(key, "a key", lowest=-2 ** 63, highest=2 ** 63)
        if not 0 <= key < self.size:
            raise ValueError(f"a key lies in 0 .. {self.size - 1}, not {key}")
        return key

    def bins(self, key):
        """The bin index of each term for `key` (within its cell), in specification order."""
        key = self._key(key) % self.cell_size
        digits = []
        for count in self.bin_counts:
            key, digit = divmod(key, count)
            digits.append(digit)
        return tuple(digits)

    def to_dict(self):
        """{key: value} in key order."""
        return dict(zip(self._keys.tolist(), self._values.tolist()))

    def to_sparse(self):
        """A 1 x size scipy.sparse CSR row."""
        from scipy import sparse
        return sparse.csr_matrix((self._values.copy(), self._keys.astype(np.int32), np.array([0, len(self)])),
                                 shape=(1, self.size))

    def to_text(self):
        """The library's text form, "key:value" for every bin, values in 17 significant digits."""
        return self._h.text()

    def to_libsvm(self, label=0):
        """One LibSVM data line: the label, then index:value from the library's node array, the index
        being the key itself."""
        return self._h.libsvm(_checks.whole(label, "label", lowest=-_checks.INT_MAX - 1))

    @property
    def specification(self):
        """The canonical specification of the System that made it; only histograms of one
        specification and grid are compared."""
        return self._h.specification

    def _other(self, other):
        if not isinstance(other, Histogram):
            raise TypeError(f"compared with a tesk.Histogram, not {type(other).__name__}")
        return other._h

    # Every measure raises ValueError for histograms of two specifications or grids, whose keys
    # mean different bins.
    def intersection(self, other):
        """Sum of min(a, b) over the keys: a similarity, larger is nearer."""
        return self._h.intersection(self._other(other))

    def chi_square(self, other):
        """Symmetric chi-square distance: sum of (a - b)^2 / (a + b)."""
        return self._h.chi_square(self._other(other))

    def hellinger(self, other):
        """Hellinger distance of two histograms that sum to 1 (normalise first)."""
        return self._h.hellinger(self._other(other))

    def l1(self, other):
        """Sum of |a - b| over the keys."""
        return self._h.l1(self._other(other))


class System:
    """A descriptor specification ready to compute histograms and descriptor maps.

    The specification is read as the tool reads it: terms NAME(SCALE,BINS) or
    NAME(SCALE,BINS,LO,HI) joined by "+", NAME one of L, Lx, Ly, Lxx, Lyy, Lxy. A refused one
    raises ValueError with the reason.
    """

    def __init__(self, specification=DEFAULT_SPECIFICATION):
        self._system = _tesk.System(_checks.specification(specification))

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
        return list(self._system.terms)

    def __repr__(self):
        return f"tesk.System({self.specification!r})"

    def histogram(self, picture, border=None, normalize=False, filter=None, bgr=False, grid=None, power=1,
                  orientation=True, max_megapixels=None, *, _jobs=1):
        """The histogram of one picture.

        border: pixels left out at each edge, the default border when None. filter: drop bins
        below that fraction of the counted pixels (before normalising). bgr: a 3- or 4-channel
        array is in OpenCV's blue-green-red order. grid: N for an N x N grid of histograms over the
        interior, each normalised by its own pixels whatever `normalize` says (filter does not go
        with it). power: every bin is raised to it last. orientation: False reads a file's pixels
        as stored, not turned as its EXIF orientation says (the tool's --no-orientation).
        max_megapixels: refuse a picture of more pixels than that many millions (the tool's
        --max-megapixels); by default one that would take more memory than this process has
        available (MemAvailable, or its cgroup's limit when that is smaller) is refused. Either way
        the size is judged from an array's shape or a file's header, before anything is allocated
        for it, and a refusal raises MemoryError with the estimate.
        """
        grid = _checks.grid(grid)
        filter = _checks.fraction(filter)
        if grid is not None and filter is not None:
            raise ValueError("filter does not go with a grid, whose cells are normalised")
        return Histogram(self._system.histogram(
            _picture(picture), _checks.border(border), _checks.flag(normalize, "normalize"), filter,
            _checks.flag(bgr, "bgr"), grid, _checks.power(power), _checks.flag(orientation, "orientation"),
            _checks.megapixels(max_megapixels), int(_jobs)))

    def maps(self, picture, bgr=False, orientation=True, max_megapixels=None):
        """Every term's output as a float64 array H x W, in specification order.

        The arrays view the library's own matrices without copying them and keep them alive.
        max_megapixels: as for histogram.
        """
        return self._system.maps(_picture(picture), _checks.flag(bgr, "bgr"), _checks.flag(orientation, "orientation"),
                                 _checks.megapixels(max_megapixels))


def fit_ranges(pictures, specification=DEFAULT_SPECIFICATION, border=None, quantile=0.005, seed=1, bgr=False,
               orientation=True, max_megapixels=None):
    """The specification with each term's range fitted to its outputs over the pictures' interiors.

    Each range becomes the `quantile` and 1 - `quantile` quantiles of that term's values, exact
    up to 2^22 interior pixels in all and beyond that over a sample of 2^20 pixels drawn with
    `seed` (the library's CRangeFit, as `tesk train --fit-ranges` fits them). Returns the
    specification with every range written out, for System or the transformer. A picture that
    cannot be read, or a refused quantile, raises ValueError; one too large (see System.histogram
    for max_megapixels) MemoryError.
    """
    pictures = _checks.pictures(pictures)
    bgr, orientation = _checks.flag(bgr, "bgr"), _checks.flag(orientation, "orientation")
    max_megapixels = _checks.megapixels(max_megapixels)
    fit = _tesk.RangeFit(_checks.specification(specification), _checks.border(border),
                         _checks.real(quantile, "quantile"), _checks.whole(seed, "seed", highest=2 ** 64 - 1))
    for index, picture in enumerate(pictures):
        try:
            fit.add(_picture(picture), bgr, orientation, max_megapixels)
        except ValueError as error:
            raise ValueError(f"picture {index}: {error}") from None
    return fit.specification()


class Model:
    """A support-vector model written by `tesk train`, applied as `tesk classify` applies it.

    The file gives the specification with its ranges, the border, the grid, the power, how the
    training pictures were read (their EXIF orientation) and the class names; every picture is
    treated as the training pictures were. A file that is not one of tesk train's, or is damaged,
    edited or truncated (the file carries a checksum), raises ValueError with the reason. A model
    of format 1, written before models carried a checksum, is read with a UserWarning saying it
    cannot be checked. Nearest-neighbour models (tesk train --nearest) are applied by tesk
    classify only.

    predict gives the class LibSVM's decision function votes for, as `tesk classify` prints it
    with or without --probability. predict_proba gives LibSVM's probability estimates, a separate
    fit (sigmoids fitted to the decision values by cross-validation while training): the class of
    the largest probability can differ from predict's class, most often near the boundaries
    between classes and with small training sets.
    """

    def __init__(self, path):
        self._model = _tesk.Model(_checks.path(path, "a model path"))
        self.classes_ = np.array(self._model.classes, dtype=object)
        if self._model.warning:
            warnings.warn(f"{os.fsdecode(path)}: {self._model.warning}", UserWarning, stacklevel=2)

    specification = property(lambda self: self._model.specification, doc="With every range written out.")
    border = property(lambda self: self._model.border)
    grid = property(lambda self: self._model.grid, doc="Cells across; 1 for the whole interior.")
    power = property(lambda self: self._model.power)
    orientation = property(lambda self: self._model.orientation,
                           doc="Whether the training pictures were turned by their EXIF orientation (False: "
                               "tesk train --no-orientation); None for a model of format 1, which does not say.")
    has_probability = property(lambda self: self._model.probability,
                               doc="Whether it was trained with --probability, so predict_proba works.")

    def __repr__(self):
        return f"<tesk.Model of {len(self.classes_)} classes, {self.specification!r}>"

    def predict(self, pictures, bgr=False, orientation=None, max_megapixels=None):
        """The class name of every picture (arrays, PIL images or paths; one path is one picture), in
        input order: the class LibSVM's decision function votes for, which the largest of
        predict_proba's probabilities can disagree with. orientation: None reads paths as the model
        records (turned by their EXIF orientation for a model of format 1), True or False as asked.
        max_megapixels: as for System.histogram."""
        return self.classes_[self._model.predict(*self._pictures(pictures, bgr, orientation, max_megapixels))]

    def predict_proba(self, pictures, bgr=False, orientation=None, max_megapixels=None):
        """LibSVM's probability of each class (columns in classes_ order) for every picture. They
        come from a separate fit and their largest need not be predict's class (see the class's
        description). orientation and max_megapixels as for predict."""
        return self._model.predict_proba(*self._pictures(pictures, bgr, orientation, max_megapixels))

    @staticmethod
    def _pictures(pictures, bgr, orientation, max_megapixels):
        return ([_picture(p) for p in _checks.pictures(pictures)], _checks.flag(bgr, "bgr"),
                None if orientation is None else _checks.flag(orientation, "orientation"),
                _checks.megapixels(max_megapixels))
