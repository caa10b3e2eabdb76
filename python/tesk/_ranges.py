"""Ranges fitted to the outputs over a set of pictures."""
from . import _checks, _options, _tesk
from ._shared import SPEC_DEFAULT, UNSET, compiled_picture, spec_argument


_QUANTILE = _options.keyword("quantile", "fit_ranges")
_SEED = _options.keyword("seed", "fit_ranges")


@_options.document("fit_ranges", "spec", "border", "quantile", "seed", "orientation", "max_megapixels")
def fit_ranges(pictures, spec=SPEC_DEFAULT, border=None, quantile=_options.read(_QUANTILE, _QUANTILE.default),
               seed=_options.read(_SEED, _SEED.default), bgr=False,
               orientation=True, max_megapixels=None, *, specification=UNSET):
    """The specification with each term's range fitted to its outputs over the pictures' interiors.

    Each range becomes the `quantile` and 1 - `quantile` quantiles of that term's values, exact
    up to 2^22 interior pixels in all and beyond that over a sample of 2^20 pixels drawn with
    `seed` (the library's CRangeFit, as `tesk train --fit-ranges` fits them). Returns the
    specification with every range written out, for System or the transformer. A picture that
    cannot be read, or a refused quantile, raises ValueError; one too large MemoryError. The old
    name of spec, `specification`, is still taken, with a DeprecationWarning, until tesk 0.3.0.

    pictures: arrays, PIL images or paths; one path or one PIL image is one picture. bgr: a 3- or
    4-channel array is in OpenCV's blue-green-red order.

    {keywords}
    """
    spec = spec_argument(spec, specification, "fit_ranges", SPEC_DEFAULT)
    pictures = _checks.pictures(pictures)
    if not pictures:
        raise ValueError("pictures is empty: a range is fitted to the outputs of at least one picture")
    bgr, orientation = _checks.flag(bgr, "bgr"), _checks.flag(orientation, "orientation")
    max_megapixels = _checks.megapixels(max_megapixels)
    fit = _tesk.RangeFit(_checks.specification(spec), _checks.border(border),
                         _checks.real(quantile, "quantile"), _checks.seed(seed))
    for index, picture in enumerate(pictures):
        try:
            fit.add(compiled_picture(picture), bgr, orientation, max_megapixels)
        except _tesk.Error as error:
            named = _tesk.Error(f"picture {index}: {error}")
            named.code = error.code
            raise named from None
        except ValueError as error:
            raise ValueError(f"picture {index}: {error}") from None
    return fit.specification()


fit_ranges.__module__ = "tesk"
