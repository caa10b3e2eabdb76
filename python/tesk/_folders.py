"""Pictures in folders, found by the tool's own listing: the same pictures in the same order, and
the same account of what was left out."""
import collections
import os

from . import _tesk

# A folder entry not taken as a picture. kind: "not-picture", "unread-format" (format names it,
# "TIFF"), "folder", "dangling-link", "special" or "outside-classes"; reason: the tool's words.
Skipped = collections.namedtuple("Skipped", "path kind format reason")

# The pictures directly inside a folder, sorted by name, and the entries skipped.
Listing = collections.namedtuple("Listing", "pictures skipped")

# A folder of class subfolders: the paths class by class, their labels 0, 1, 2 ..., the class
# names in label order, and the entries skipped.
ClassPictures = collections.namedtuple("ClassPictures", "paths labels classes skipped")


def _text(path):
    text = os.fsdecode(path)
    if not text:
        raise ValueError("a folder path must not be empty")
    return text


def picture_suffixes():
    """The endings of the pictures a folder stands for, lower case (matched in any case)."""
    return tuple(_tesk.picture_suffixes())


def list_folder(folder):
    """Listing(pictures, skipped) of the entries directly inside `folder`, as the tool lists it.

    Pictures are told by their endings (picture_suffixes) and sorted by name in code unit order;
    every other entry but hidden ones is in `skipped` with its reason. A folder that cannot be
    read lists nothing.
    """
    pictures, skipped = _tesk.list_folder(_text(folder))
    return Listing(pictures, [Skipped(*entry) for entry in skipped])


def class_pictures(folder):
    """ClassPictures(paths, labels, classes, skipped) of a folder with one subfolder per class.

    The classes are the subfolders holding pictures, in name order, labelled 0, 1, 2 ...; the
    paths are their pictures, class by class and by name within each, as the tool's --classes
    takes them. Files beside the subfolders, and what the subfolders hold besides pictures, are
    in `skipped`.
    """
    labelled, skipped = _tesk.labelled_pictures(_text(folder))
    paths, labels, classes = [], [], []
    for name, path in labelled:
        if not classes or classes[-1] != name:
            classes.append(name)
        paths.append(path)
        labels.append(len(classes) - 1)
    return ClassPictures(paths, labels, classes, [Skipped(*entry) for entry in skipped])


def skipped_lines(skipped):
    """The tool's account of skipped entries: one line per folder, in the order the folders were
    met, "photos: 3 entries skipped (2 TIFF pictures, 1 folder)"."""
    return _tesk.skipped_summary([(entry.path, entry.kind, entry.format) for entry in skipped])
