"""Folders listed as the tool lists them, with names that are not UTF-8 and folders that cannot be
listed: every name the file system gives is found, opens, and means the same bytes as in the
tool."""
import os
import pathlib
import subprocess

import numpy as np
import pytest

import tesk
from conftest import random_picture, same_histogram


def write_pgm(path, pixels):
    height, width = pixels.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (width, height) + pixels.tobytes())


@pytest.fixture
def latin(tmp_path):
    """A folder holding caf\\xe9.pgm (Latin-1, not UTF-8) beside ok.pgm, and a class folder whose
    classes are cl\\xe9 and ok; the pictures differ, so that no result can belong to the other."""
    root = os.fsencode(tmp_path)
    pictures = {b"caf\xe9.pgm": random_picture(24, 24, seed=1), b"ok.pgm": random_picture(24, 24, seed=2)}
    os.makedirs(os.path.join(root, b"f"))
    for name, pixels in pictures.items():
        write_pgm(os.path.join(root, b"f", name), pixels)
    for label, name in ((b"cl\xe9", b"caf\xe9.pgm"), (b"ok", b"ok.pgm")):
        os.makedirs(os.path.join(root, b"classes", label))
        write_pgm(os.path.join(root, b"classes", label, name), pictures[name])
    return root, pictures


@pytest.mark.parametrize("kind", ["str", "bytes", "path"])
def test_names_that_are_not_utf8_are_listed_and_open(latin, kind):
    root, pictures = latin
    given = {"str": os.fsdecode, "bytes": bytes, "path": lambda path: pathlib.Path(os.fsdecode(path))}[kind]
    listing = tesk.list_folder(given(os.path.join(root, b"f")))
    expected = [os.fsdecode(os.path.join(root, b"f", name)) for name in sorted(pictures)]
    assert (listing.pictures, listing.skipped) == (expected, [])
    system = tesk.System()
    rows = tesk.histograms(listing.pictures, jobs=1).toarray()
    for path, name, row in zip(listing.pictures, sorted(pictures), rows):
        with open(path, "rb") as f:   # the name is the file's, byte for byte
            assert f.read().endswith(pictures[name].tobytes())
        from_array = system.histogram(pictures[name])
        for each in (path, os.fsencode(path), pathlib.Path(path)):
            assert same_histogram(system.histogram(each), from_array)
        assert np.array_equal(row, from_array.to_sparse().toarray()[0])
    classes = tesk.class_pictures(given(os.path.join(root, b"classes")))
    assert classes.classes == [os.fsdecode(b"cl\xe9"), "ok"]
    assert classes.paths == [os.fsdecode(os.path.join(root, b"classes", b"cl\xe9", b"caf\xe9.pgm")),
                             os.fsdecode(os.path.join(root, b"classes", b"ok", b"ok.pgm"))]
    assert classes.labels == [0, 1]


# Bytes a decoder may get wrong: each must come back as os.fsdecode makes it (surrogateescape).
AWKWARD = [
    b"overlong \xc0\xaf", b"surrogate \xed\xa0\x80", b"above U+10FFFF \xf4\x90\x80\x80", b"cut \xe2\x82",
    b"lone continuation \x80\xbf", b"four bytes \xf0\x9f\x98\x80", b"BMP \xe2\x82\xac", b"\xff\xfe",
    b"cut before ascii \xf0\x9f\x98x",
]


def test_awkward_bytes_come_back_as_os_fsdecode_makes_them(tmp_path):
    folder = os.fsencode(tmp_path)
    for n, name in enumerate(AWKWARD):
        write_pgm(os.path.join(folder, name + b".pgm"), random_picture(24, 24, seed=n))
    listing = tesk.list_folder(tmp_path)
    assert listing.pictures == [os.fsdecode(os.path.join(folder, name + b".pgm")) for name in sorted(AWKWARD)]
    rows = tesk.histograms(listing.pictures, jobs=1)
    assert rows.shape[0] == len(AWKWARD) and all(rows.getrow(i).nnz for i in range(len(AWKWARD)))


def test_skipped_entries_keep_their_bytes_and_are_told_as_the_tool_tells_them(latin):
    root, _ = latin
    os.makedirs(os.path.join(root, b"f", b"sub\xff"))
    (skipped,) = tesk.list_folder(os.path.join(root, b"f")).skipped
    assert (os.fsencode(skipped.path), skipped.kind) == (os.path.join(root, b"f", b"sub\xff"), "folder")
    # The tool's messages write the bytes that are not UTF-8 as \xHH.
    assert tesk.skipped_lines(tesk.list_folder(root).skipped + [skipped]) == [
        "%s: 2 entries skipped (2 folders)" % os.fsdecode(root), "%s/f: 1 entry skipped (1 folder)" % os.fsdecode(root)]
    assert tesk.skipped_lines([skipped._replace(kind="not-picture", path=skipped.path + "/x\udce9")]) == [
        "%s/f/sub\\xFF: 1 entry skipped (1 not a picture by its name)" % os.fsdecode(root)]


def test_the_tool_lists_the_same_names(latin, tool):
    root, _ = latin
    names = os.path.join(root, b"names.txt")
    subprocess.run([os.fsencode(tool), b"histogram", b"--names-file", names, os.path.join(root, b"f")],
                   check=True, capture_output=True)
    with open(names, "rb") as f:
        written = f.read().splitlines()
    assert [line.replace(b"\\xE9", b"\xe9") for line in written] == [
        os.fsencode(path) for path in tesk.list_folder(os.path.join(root, b"f")).pictures]


def test_class_names_that_are_not_utf8_survive_a_model_file(latin, tool):
    root, pictures = latin
    model = os.path.join(root, b"m.tesk")
    subprocess.run([os.fsencode(tool), b"train", b"--classes", os.path.join(root, b"classes"), b"--kernel", b"linear",
                    b"--output", model], check=True, capture_output=True)
    loaded = tesk.Model(os.fsdecode(model))
    assert list(loaded.classes_) == [os.fsdecode(b"cl\xe9"), "ok"]
    assert list(loaded.predict([pictures[name] for name in sorted(pictures)])) == list(loaded.classes_)
    out = subprocess.run([os.fsencode(tool), b"classify", b"--model", model, os.path.join(root, b"f", b"caf\xe9.pgm")],
                         check=True, capture_output=True).stdout
    assert out.split(b"\t")[1].strip() == b"cl\\xE9"


def test_folders_that_cannot_be_listed_raise_as_the_tool_reports(latin):
    root, _ = latin
    picture = os.path.join(root, b"f", b"ok.pgm")
    cases = [
        ("missing", os.fsdecode(root) + "/nope/", FileNotFoundError, "no such folder"),
        ("a picture", os.fsdecode(picture), NotADirectoryError, "not a folder"),
    ]
    for name, folder, error, words in cases:
        for listing in (tesk.list_folder, tesk.class_pictures):
            with pytest.raises(error) as raised:
                listing(folder)
            assert (raised.value.strerror, raised.value.filename) == (words, folder), name
    with pytest.raises(ValueError):
        tesk.list_folder(b"")


@pytest.mark.skipif(os.geteuid() == 0, reason="root lists every folder")
def test_a_folder_without_read_permission_raises_permission_error(latin):
    root, _ = latin
    locked = os.path.join(root, b"classes", b"ok")
    os.chmod(locked, 0o311)
    try:
        with pytest.raises(PermissionError):
            tesk.list_folder(locked)
        classes = tesk.class_pictures(os.path.join(root, b"classes"))
        assert classes.classes == [os.fsdecode(b"cl\xe9")]
        assert [entry.kind for entry in classes.skipped] == ["unreadable"]
    finally:
        os.chmod(locked, 0o755)
