"""Support-vector models written by `tesk train`, applied as `tesk classify` applies them."""
import os
import warnings

import numpy as np

from . import _checks, _options, _tesk
from ._shared import compiled_picture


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
    between classes and with small training sets. A model of tesk train --solver liblinear gives the
    class of LIBLINEAR's largest decision value, as liblinear-predict does, and has no probabilities.
    """

    def __init__(self, path):
        self._model = _tesk.Model(_checks.path(path, "a model path"))
        self._path = os.fsdecode(path)   # where it was read, for those that read it again (tesk.dask)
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

    @_options.document("model_predict", "orientation", "max_megapixels")
    def predict(self, pictures, bgr=False, orientation=None, max_megapixels=None):
        """The class name of every picture (arrays, PIL images or paths; one path is one picture), in
        input order: the class LibSVM's decision function votes for, which the largest of
        predict_proba's probabilities can disagree with. bgr: a 3- or 4-channel array is in
        OpenCV's blue-green-red order.

        {keywords}
        """
        return self._predict(pictures, bgr, orientation, max_megapixels)

    @_options.document("model_predict", "orientation", "max_megapixels")
    def predict_proba(self, pictures, bgr=False, orientation=None, max_megapixels=None):
        """LibSVM's probability of each class (columns in classes_ order) for every picture. They
        come from a separate fit and their largest need not be predict's class (see the class's
        description). pictures and bgr as for predict.

        {keywords}
        """
        return self._model.predict_proba(*self._pictures(pictures, bgr, orientation, max_megapixels))

    # The words of a picture's refusal: the package's, or the tool's ("tool") for a command that must
    # say what tesk classify says.
    def _predict(self, pictures, bgr=False, orientation=None, max_megapixels=None, words="package"):
        return self.classes_[self._model.predict(*self._pictures(pictures, bgr, orientation, max_megapixels), words)]

    def _predict_with_proba(self, pictures, orientation=None, max_megapixels=None, words="package"):
        """predict's classes and predict_proba's probabilities of one computation of the features."""
        labels, probabilities = self._model.predict_with_proba(
            *self._pictures(pictures, False, orientation, max_megapixels), words)
        return self.classes_[labels], probabilities

    @staticmethod
    def _pictures(pictures, bgr, orientation, max_megapixels):
        return ([compiled_picture(p) for p in _checks.pictures(pictures)], _checks.flag(bgr, "bgr"),
                None if orientation is None else _checks.flag(orientation, "orientation"),
                _checks.megapixels(max_megapixels))


Model.__module__ = "tesk"
