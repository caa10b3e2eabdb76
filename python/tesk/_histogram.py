"""One picture's joint histogram, as System.histogram gives it."""
import numpy as np

from . import _checks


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

    def to_text(self, precision=17):
        """The library's text form, "key:value" for every bin, values in `precision` significant
        digits (1 to 17; 17 reads back exactly), as tesk histogram --precision writes them."""
        return self._h.text(precision)

    def to_libsvm(self, label=0, precision=17):
        """One LibSVM data line: the label, then index:value from the library's node array, the index
        being the key itself; values in `precision` significant digits, as for to_text."""
        return self._h.libsvm(_checks.whole(label, "label", lowest=-_checks.INT_MAX - 1), precision)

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


Histogram.__module__ = "tesk"
