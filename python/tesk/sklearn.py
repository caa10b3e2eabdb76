"""A scikit-learn transformer: pictures or paths in, power-scaled histogram rows out.

    from sklearn.pipeline import make_pipeline
    from sklearn.svm import SVC
    from tesk.sklearn import HistogramTransformer
    model = make_pipeline(HistogramTransformer("Lx(2,16)+Ly(2,16)"), SVC(kernel="rbf"))
    model.fit(train_paths, train_labels)
"""
import warnings

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from . import DEFAULT_SPECIFICATION, System
from ._parallel import histograms

__all__ = ["HistogramTransformer"]


class HistogramTransformer(TransformerMixin, BaseEstimator):
    """Each picture's histogram as one row of a scipy.sparse CSR matrix.

    spec: the descriptor specification. border: pixels left out at each edge, the
    specification's default border when None. normalize: divide by the counted pixels, so that
    pictures of different sizes compare. power: every bin value is raised to it (0.5, the square
    root, is what lets an RBF kernel work well on histograms; 1 keeps the values).

    Stateless: fit only checks the parameters. A picture that cannot be read makes transform
    raise ValueError, rather than train on an empty row.
    """

    def __init__(self, spec=DEFAULT_SPECIFICATION, border=None, normalize=True, power=0.5):
        self.spec = spec
        self.border = border
        self.normalize = normalize
        self.power = power

    def fit(self, X=None, y=None):
        system = System(self.spec)
        if not isinstance(self.power, (int, float, np.integer, np.floating)) or not np.isfinite(self.power) \
                or self.power <= 0:
            raise ValueError(f"power must be a finite number above 0, not {self.power!r}")
        if self.border is not None and (not isinstance(self.border, (int, np.integer)) or self.border < 0):
            raise ValueError(f"border must be None or a whole number from 0, not {self.border!r}")
        self.n_features_out_ = int(np.prod(system.bin_counts, dtype=np.int64))
        return self

    def transform(self, X):
        check_is_fitted(self, "n_features_out_")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)   # failures are raised below instead
            matrix = histograms(list(X), self.spec, border=self.border, normalize=bool(self.normalize))
        if matrix.failures:
            listed = "; ".join(f"{f.path if f.path is not None else 'picture %d' % f.index}: {f.reason}"
                               for f in matrix.failures[:3])
            raise ValueError(f"{len(matrix.failures)} of {matrix.shape[0]} pictures failed: {listed}")
        if self.power != 1:
            np.power(matrix.data, self.power, out=matrix.data)
        return matrix

    def _more_tags(self):
        return {"X_types": ["string"], "stateless": True, "requires_y": False}
