"""Pictures in folders, found by the tool's own listing: the same pictures in the same order, and
the same account of what was left out."""
import collections
import os

from . import _checks, _tesk

# A folder entry not taken as a picture. kind: "not-picture", "unread-format" (format names it,
# "TIFF"), "folder", "dangling-link", "special", "outside-classes" or "unreadable" (a class
# subfolder that cannot be listed); reason: the tool's words.
Skipped = collections.namedtuple("Skipped", "path kind format reason")

# The pictures directly inside a folder, sorted by name, and the entries skipped.
Listing = collections.namedtuple("Listing", "pictures skipped")

# A folder of class subfolders: the paths class by class, their labels 0, 1, 2 ..., the class
# names in label order, and the entries skipped.
ClassPictures = collections.namedtuple("ClassPictures", "paths labels classes skipped")


def _path(path):
    """The bytes of a folder path (str, bytes or os.PathLike), by os.fsencode: a name that is not
    UTF-8 stays the same name."""
    data = _checks.path(path, "a folder path")
    if not data:
        raise ValueError("a folder path must not be empty")
    return data


def _raise_unlisted(folder, error, reason):
    """The tool's reason as the OSError of its errno: FileNotFoundError, NotADirectoryError,
    PermissionError, ..."""
    if error:
        raise OSError(error, reason, os.fsdecode(folder))


def _skipped(entries):
    return [Skipped(os.fsdecode(path), kind, format, reason) for path, kind, format, reason in entries]


def picture_suffixes():
    """The endings of the pictures a folder stands for, lower case (matched in any case)."""
    return tuple(_tesk.picture_suffixes())


def list_folder(folder):
    """Listing(pictures, skipped) of the entries directly inside `folder`, as the tool lists it.

    Pictures are told by their endings (picture_suffixes) and sorted by the bytes of their names
    (code point order for UTF-8 names); every other entry but hidden ones is in `skipped` with its
    reason. `folder` is a str, bytes or os.PathLike; the paths are str whatever it is, made by
    os.fsdecode, so that a name that is not UTF-8 keeps its bytes as surrogate escapes and opens
    as it is (open(), os.fsencode and every function of this package take it back). A folder that
    cannot be listed raises FileNotFoundError, NotADirectoryError or PermissionError.
    """
    pictures, skipped, error, reason = _tesk.list_folder(_path(folder))
    _raise_unlisted(folder, error, reason)
    return Listing([os.fsdecode(path) for path in pictures], _skipped(skipped))


def class_pictures(folder):
    """ClassPictures(paths, labels, classes, skipped) of a folder with one subfolder per class.

    The classes are the subfolders holding pictures, in name order, labelled 0, 1, 2 ...; the
    paths are their pictures, class by class and by name within each, as the tool's --classes
    takes them. Files beside the subfolders, what the subfolders hold besides pictures, and
    subfolders that cannot be read are in `skipped`. Paths and class names are str, made as
    list_folder makes them; a folder that cannot be listed raises as list_folder does.
    """
    labelled, skipped, error, reason = _tesk.labelled_pictures(_path(folder))
    _raise_unlisted(folder, error, reason)
    paths, labels, classes = [], [], []
    for name, path in ((os.fsdecode(name), os.fsdecode(path)) for name, path in labelled):
        if not classes or classes[-1] != name:
            classes.append(name)
        paths.append(path)
        labels.append(len(classes) - 1)
    return ClassPictures(paths, labels, classes, _skipped(skipped))


def skipped_lines(skipped):
    """The tool's account of skipped entries: one line per folder, in the order the folders were
    met, "photos: 3 entries skipped (2 TIFF pictures, 1 folder)". Bytes of names that are not
    UTF-8 are written \\xHH, as the tool's messages write them."""
    return _tesk.skipped_summary([(os.fsencode(entry.path), entry.kind, entry.format) for entry in skipped])


def escaped_name(path):
    """`path` (str, bytes or os.PathLike) as one line of a names file, as the tool's --names-file
    writes it: a backslash \\\\, a tab \\t, a line feed \\n, and each byte that is not UTF-8 or is
    a control character \\xHH."""
    return _tesk.escaped_name(os.fsencode(path))


def unescaped_name(text):
    """The path a line written by escaped_name stands for, as os.fsdecode makes it (a byte that is
    not UTF-8 comes back as its surrogate escape, so the path opens); None when `text` (str or
    bytes, the line without its end) holds an escape escaped_name does not write."""
    name = _tesk.unescaped_name(os.fsencode(text))
    return None if name is None else os.fsdecode(name)


def shown_text(text):
    """A message as the tool prints it: bytes that are not UTF-8 and control characters but tab and
    line feed as \\xHH."""
    try:
        return _tesk.shown_text(os.fsencode(text))
    except UnicodeError:   # a lone surrogate that no name decodes to
        return text.encode("utf-8", "backslashreplace").decode("ascii", "replace")
