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
range ValueError, before anything is read. A refusal of the library raises tesk.Error, a
ValueError carrying the library's message and its `code` ("too_many_bins", "bad_specification",
...), and MemoryError when memory runs out; nothing goes to standard output, and the pictures
that fail in tesk.histograms give one warning. Calls from several threads are safe: the
library is entered by one thread at a time, with the GIL released while it computes.
"""
from . import _tesk
from ._folders import ClassPictures, Listing, Skipped, class_pictures, list_folder, picture_suffixes, skipped_lines
from ._parallel import Workers, close_workers, histograms
from ._ranges import fit_ranges
from ._shared import DEFAULT_SPECIFICATION, Failure
# The classes are the compiled module's own, named tesk.System, tesk.Histogram and tesk.Model.
from ._tesk import Histogram, Model, System

# The class is made by the compiled module, where the library's refusals are raised.
Error = _tesk.Error
Error.__module__ = "tesk"

__all__ = ["ClassPictures", "DEFAULT_SPECIFICATION", "Error", "Failure", "Histogram", "Listing", "Model", "Skipped", "System",
           "Workers", "class_pictures", "close_workers", "fit_ranges", "histograms", "list_folder", "picture_suffixes",
           "skipped_lines"]

# The project's version, as the compiled module was built with it.
__version__ = _tesk.__version__
