"""A scikit-learn transformer: pictures or paths in, power-scaled histogram rows out.

    from sklearn.pipeline import make_pipeline
    from sklearn.svm import SVC
    from tesk.sklearn import HistogramTransformer
    model = make_pipeline(HistogramTransformer(), SVC(kernel="rbf"))   # the descriptor tesk train takes
    model.fit(train_paths, train_labels)
    make_pipeline(HistogramTransformer("Lx(2,16)+Ly(2,16)", fit_ranges=0.005, grid=2), SVC())   # one's own
"""
import itertools
import warnings

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from . import _checks, _options
from ._parallel import histograms, key_count
from ._ranges import fit_ranges
from ._shared import compiled_picture, failure_text
from ._tesk import System, default_descriptor, picture_size

__all__ = ["HistogramTransformer"]


@_options.document("transformer", "spec", "border", "normalize", "power", "fit_ranges", "grid", "orientation")
class HistogramTransformer(TransformerMixin, BaseEstimator):
    """Each picture's histogram as one row of a scipy.sparse CSR matrix.

    {keywords}

    normalize makes pictures of different sizes compare. fit learns the ranges when asked to (always
    for the default descriptor) and otherwise only checks the parameters. What transform computes is
    in the fitted attributes: specification_ (the specification with any fitted ranges), spec_ (the
    one given or chosen, before fitting), grid_, border_, power_ and fit_ranges_ (the quantile
    fitted at, or None). A picture that cannot be read makes fit or transform raise ValueError,
    rather than train on an empty row. get_feature_names_out names the columns by their cell and
    bins ("cell0_1:Lx3_Ly7"), and for a set of joint histograms ("A ; B") by their histogram first
    ("h1_cell0_1:Lxx2").
    """

    def __init__(self, spec=None, border=None, normalize=True, power=0.5, fit_ranges=None, grid=None,
                 orientation=True):
        self.spec = spec
        self.border = border
        self.normalize = normalize
        self.power = power
        self.fit_ranges = fit_ranges
        self.grid = grid
        self.orientation = orientation

    def fit(self, X=None, y=None):
        # scikit-learn's convention: a bad parameter raises an error that is both ValueError and
        # TypeError, whichever it is.
        invalid = _checks.InvalidParameter
        if self.spec is not None:
            _checks.specification(self.spec, error=invalid)
        _checks.power(self.power, error=invalid)
        _checks.border(self.border, error=invalid)
        _checks.grid(self.grid, error=invalid)
        _checks.real(self.fit_ranges, "fit_ranges", optional=True, error=invalid)
        spec, grid, border, quantile = self.spec, self.grid, self.border, self.fit_ranges
        pictures = None
        if spec is None:
            pictures = _checks.pictures(X, "X")
            if not pictures:
                raise ValueError("the default descriptor is chosen from the pictures fit is given: X has none "
                                 "(give spec= to fit without pictures)")
            try:
                size = picture_size(compiled_picture(pictures[0]),
                                    orientation=_checks.flag(self.orientation, "orientation"))
            except ValueError as error:
                raise ValueError(f"picture 0: {error}") from None
            chosen = default_descriptor(*size)
            spec = chosen["spec"]
            grid = chosen["grid"] if grid is None else grid
            border = chosen["border"] if border is None else border
            quantile = chosen["quantile"] if quantile is None else quantile
        if grid is not None and not self.normalize:
            chosen_grid = " (the default descriptor has a grid: give spec= to count one histogram)"
            raise ValueError("grid cells are always normalised: a grid needs normalize=True"
                             + (chosen_grid if self.grid is None else ""))
        system = System(spec)
        specification = spec
        if quantile is not None:
            specification = fit_ranges(pictures if pictures is not None else _checks.pictures(X, "X"), spec,
                                       border=border, quantile=quantile, orientation=self.orientation)
        self.spec_, self.specification_ = spec, specification
        # The parameters as given, not cast: a transformer given a spec computes what tesk.histograms
        # computes with the same values.
        self.grid_, self.border_, self.power_, self.fit_ranges_ = grid, border, self.power, quantile
        self.n_features_out_ = key_count(system, grid)
        return self

    def transform(self, X):
        check_is_fitted(self, "n_features_out_")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)   # failures are raised below instead
            matrix = histograms(_checks.pictures(X, "X"), self.specification_, border=self.border_,
                                normalize=bool(self.normalize), grid=self.grid_, power=self.power_,
                                orientation=self.orientation)
        if matrix.failures:
            listed = "; ".join(failure_text(f) for f in matrix.failures[:3])
            raise ValueError(f"{len(matrix.failures)} of {matrix.shape[0]} pictures failed: {listed}")
        return matrix

    def get_feature_names_out(self, input_features=None):
        """One name per output column, in column order: each term's name followed by its bin index,
        in specification order and joined by "_" ("Lx3_Ly7": bin 3 of Lx, bin 7 of Ly); with a
        grid, the cell's row and column (from 0, top left) before a colon ("cell0_1:Lx3_Ly7").
        Two terms of one name are told apart by their place. For a set of joint histograms
        ("A ; B") each name begins with its histogram's place, from 0, and "_" ("h1_Lxx2",
        "h1_cell0_1:Lxx2"), the histograms' columns one after the other.

        input_features: None, or the name of the one input column of pictures, as a
        ColumnTransformer gives it; each row being a picture, not a row of features, it is only
        checked and does not enter the names (scikit-learn's rule for a transformer that
        records no feature names in fit). NotFittedError before fit.
        """
        check_is_fitted(self, "n_features_out_")
        if input_features is not None:
            given = np.asarray(input_features, dtype=object)
            if given.ndim != 1 or len(given) != 1:
                raise ValueError(f"input_features names the one column of pictures, not {given.size} columns")
        parts = System(self.specification_).joint_histograms
        names = []
        for part, (specification, _) in enumerate(parts):
            prefix = f"h{part}_" if len(parts) > 1 else ""
            names += [prefix + name for name in self._histogram_names(specification)]
        return np.asarray(names, dtype=object)

    def _histogram_names(self, specification):
        """The names of one joint histogram's columns, cells included."""
        bins = [[f"{name}{index}" for index in range(count)] for name, _, count, _, _ in System(specification).terms]
        # The first term's bin is the key's least significant digit: it changes fastest.
        within = ["_".join(reversed(digits)) for digits in itertools.product(*reversed(bins))]
        if self.grid_ is None:
            return within
        cells = int(self.grid_)
        return [f"cell{row}_{column}:{name}" for row in range(cells) for column in range(cells) for name in within]

    def _more_tags(self):
        # The default descriptor is fitted: its grid and ranges come from the training pictures.
        stateless = self.spec is not None and self.fit_ranges is None
        return {"X_types": ["string"], "stateless": stateless, "requires_y": False}
