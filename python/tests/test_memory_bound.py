"""The bound on a picture's size, the tool's rule: judged from an array's shape or a file's header
before anything is allocated, against the memory available (MemAvailable and the cgroup's limit)
or max_megapixels; and files whose own lengths or decoder warnings say they are damaged."""
import math
import os
import re
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import tesk
from tesk import _tesk

# Twelve terms at distinct scales whose kernels are too tall for the bands of rows, so the whole
# picture's matrices are made: 3 + 8 * (1 + 12 + 12) = 203 bytes a pixel, and a picture of the
# largest size an array may have needs 436 GB, more than any machine the tests run on has free.
HEAVY = "+".join("L(%d,2)" % scale for scale in range(40001, 40013))
HEAVY_BYTES = 203
SIDE = 46340   # SIDE * SIDE grey pixels are just below 2^31 bytes

# A child's peak resident memory beyond what it had when it started reading.
PEAK_LIMIT = 64 << 20

PROBE = """
import resource, sys
import numpy as np
import tesk
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
before = peak()
outcome = []
for argument in sys.argv[2:]:
    picture = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (%d, %d), (0, 0)) if argument == "zeros" \\
        else argument
    try:
        tesk.System(sys.argv[1]).histogram(picture)
        outcome.append(("read", ""))
    except (MemoryError, ValueError) as error:
        outcome.append((type(error).__name__, str(error)))
print(repr((outcome, peak() - before)))
""" % (SIDE, SIDE)


def probed(specification, *pictures):
    """[(exception name, message)] of each picture's histogram in a fresh interpreter, and how far
    its peak resident memory rose while they were read."""
    done = subprocess.run([sys.executable, "-c", PROBE, specification, *pictures], stdout=subprocess.PIPE,
                          check=True, timeout=240, env=dict(os.environ))
    return eval(done.stdout.decode())


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def grey_png_header(width, height):
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))


def black_png(path, side):
    """A valid grey PNG of side x side black pixels, in about side * side / 1000 bytes."""
    packer = zlib.compressobj(9)
    row = bytes(side + 1)
    data = b"".join(packer.compress(row) for _ in range(side)) + packer.flush()
    with open(path, "wb") as f:
        f.write(grey_png_header(side, side) + png_chunk(b"IDAT", data) + png_chunk(b"IEND", b""))
    return str(path)


def test_a_picture_over_the_memory_is_refused_before_its_pixels_are_taken(tmp_path):
    # The array views one byte; the file is under a megabyte.
    needed = {"zeros": SIDE * SIDE * HEAVY_BYTES, "path": 20000 * 20000 * HEAVY_BYTES}
    if _tesk._available_memory() > min(needed.values()):
        pytest.skip("this machine has more memory available than the pictures need")
    png = black_png(tmp_path / "huge.png", 20000)
    outcome, rise = probed(HEAVY, "zeros", png)
    estimate = "pixels need about %.1f GB to compute (203 bytes a pixel for this specification), more than the "
    for (error, message), (name, size, prefix) in zip(outcome, [("zeros", SIDE, ""), ("path", 20000, png + ": ")]):
        assert error == "MemoryError"
        assert message.startswith(prefix + "%dx%d " % (size, size) + estimate % (needed[name] / 1e9)), message
        assert message.endswith(" available; max_megapixels=N sets the bound by hand")
    assert rise < PEAK_LIMIT


@pytest.mark.parametrize("kind", [b"tEXt", b"zTXt", b"iTXt", b"sPLT"])
def test_png_chunks_longer_than_the_file_are_refused_before_the_decoder_allocates(tmp_path, kind):
    paths = []
    for length in (0x10000000, 0x40000000, 0x7FFFFFFF):
        path = tmp_path / ("%x.png" % length)
        path.write_bytes(grey_png_header(10, 10) + struct.pack(">I", length) + kind + bytes(100))
        paths.append(str(path))
    outcome, rise = probed(tesk.DEFAULT_SPECIFICATION, *paths)
    assert outcome == [("ValueError", path + ": damaged: a chunk runs past the end of the file") for path in paths]
    assert rise < PEAK_LIMIT


def test_a_jpeg_cut_short_or_corrupt_fails_with_its_reason(tmp_path):
    from PIL import Image
    rng = np.random.default_rng(4)
    whole = tmp_path / "whole.jpg"
    Image.fromarray(rng.integers(0, 256, (90, 120, 3), dtype=np.uint8)).save(whole, quality=90)
    data = whole.read_bytes()
    middle = len(data) // 2
    cases = {
        "cut.jpg": (data[:middle], "truncated"),
        "corrupt.jpg": (data[:middle] + bytes(b ^ 0x5A for b in data[middle:middle + 40]) + data[middle + 40:],
                        "damaged"),
    }
    system = tesk.System()
    system.histogram(str(whole))
    for name, (content, word) in cases.items():
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(ValueError, match="^%s: cannot be decoded as JPEG: %s: " % (path, word)):
            system.histogram(str(path))
    with pytest.warns(RuntimeWarning):
        matrix = tesk.histograms([str(tmp_path / name) for name in cases] + [str(whole)])
    assert [failure.index for failure in matrix.failures] == [0, 1]


def test_max_megapixels_bounds_every_reading(tmp_path):
    from PIL import Image
    picture = np.zeros((1000, 1001), np.uint8)
    path = str(tmp_path / "p.png")
    Image.fromarray(picture).save(path)
    refusal = "1001x1000 pixels (1.001 megapixels) are more than max_megapixels=1"
    system = tesk.System("L(1,4)")
    with pytest.raises(MemoryError, match=r"^%s$" % re.escape(refusal)):
        system.histogram(picture, max_megapixels=1)
    with pytest.raises(MemoryError, match=r"^%s: %s$" % (re.escape(path), re.escape(refusal))):
        system.histogram(path, max_megapixels=1)
    with pytest.raises(MemoryError, match=re.escape(refusal)):
        system.maps(path, max_megapixels=1)
    with pytest.raises(MemoryError, match=re.escape(refusal)):
        tesk.fit_ranges([picture], "L(1,4)", max_megapixels=1.0)
    assert len(system.histogram(path, max_megapixels=1.002)) > 0
    with pytest.warns(RuntimeWarning):
        matrix = tesk.histograms([path, picture[:10]], "L(1,4)", max_megapixels=1)
    assert [(failure.index, failure.reason) for failure in matrix.failures] == [(0, "%s: %s" % (path, refusal))]


def test_a_model_names_the_picture_its_bound_refuses(tool, tmp_path):
    from PIL import Image
    rng = np.random.default_rng(5)
    for label in ("a", "b"):
        (tmp_path / "train" / label).mkdir(parents=True)
        for n in range(3):
            level = 60 if label == "a" else 190
            Image.fromarray(np.clip(rng.normal(level, 20, (24, 24)), 0, 255).astype(np.uint8)).save(
                tmp_path / "train" / label / ("%d.png" % n))
    model_path = str(tmp_path / "m.tesk")
    subprocess.run([tool, "train", "--classes", str(tmp_path / "train"), "--spec", "L(1,4)", "--probability",
                    "--output", model_path], check=True, capture_output=True)
    model = tesk.Model(model_path)
    small, large = np.zeros((24, 24), np.uint8), np.zeros((2000, 1000), np.uint8)
    assert list(model.predict([small], max_megapixels=1)) in (["a"], ["b"])
    with pytest.raises(MemoryError, match=r"^picture 1: 1000x2000 pixels \(2 megapixels\) are more than max_megapixels=1$"):
        model.predict([small, large], max_megapixels=1)
    with pytest.raises(MemoryError, match=r"^picture 0: "):
        model.predict_proba([large], max_megapixels=1)


@pytest.mark.parametrize("value, error", [(0, ValueError), (-1, ValueError), (math.nan, ValueError),
                                          (math.inf, ValueError), ("2", TypeError), (True, TypeError)])
def test_max_megapixels_must_be_a_number_above_0(value, error):
    system = tesk.System("L(1,4)")
    picture = np.zeros((20, 20), np.uint8)
    with pytest.raises(error, match="max_megapixels"):
        system.histogram(picture, max_megapixels=value)
    with pytest.raises((ValueError, TypeError), match="max_megapixels"):
        tesk.histograms([object()], "L(1,4)", max_megapixels=value)


def write_tree(root, files):
    for name, text in files.items():
        path = root / name.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return str(root)


MEMINFO = {"/proc/meminfo": "MemTotal:       16000000 kB\nMemAvailable:    8000000 kB\n"}
GIB = 1 << 30
AVAILABLE = 8000000 * 1024

CGROUPS = {
    "MemAvailable alone": ({}, AVAILABLE),
    "v2: the limit less the usage, inactive page cache counted as free": (
        {"/proc/self/cgroup": "0::/a/b\n", "/sys/fs/cgroup/a/b/memory.max": "%d\n" % GIB,
         "/sys/fs/cgroup/a/b/memory.current": "%d\n" % (GIB // 2),
         "/sys/fs/cgroup/a/b/memory.stat": "anon 1\ninactive_file %d\nactive_file 5\n" % (GIB // 8)},
        GIB - (GIB // 2 - GIB // 8)),
    "v2: max is no limit": (
        {"/proc/self/cgroup": "0::/a\n", "/sys/fs/cgroup/a/memory.max": "max\n",
         "/sys/fs/cgroup/a/memory.current": "5\n"}, AVAILABLE),
    "v2: a parent's tighter limit": (
        {"/proc/self/cgroup": "0::/a/b\n", "/sys/fs/cgroup/a/b/memory.max": "%d\n" % (2 * GIB),
         "/sys/fs/cgroup/a/b/memory.current": "0\n", "/sys/fs/cgroup/a/memory.max": "%d\n" % GIB,
         "/sys/fs/cgroup/a/memory.current": "%d\n" % (GIB // 4)}, GIB - GIB // 4),
    "v2: a container that sees its own cgroup at the root": (
        {"/proc/self/cgroup": "0::/docker/abc\n", "/sys/fs/cgroup/memory.max": "%d\n" % GIB,
         "/sys/fs/cgroup/memory.current": "0\n"}, GIB),
    "v2: usage beyond the limit leaves nothing": (
        {"/proc/self/cgroup": "0::/\n", "/sys/fs/cgroup/memory.max": "%d\n" % GIB,
         "/sys/fs/cgroup/memory.current": "%d\n" % (2 * GIB)}, 0),
    "v1: the memory controller's limit": (
        {"/proc/self/cgroup": "5:cpu:/\n4:memory:/job\n0::/\n",
         "/sys/fs/cgroup/memory/job/memory.limit_in_bytes": "%d\n" % GIB,
         "/sys/fs/cgroup/memory/job/memory.usage_in_bytes": "%d\n" % (GIB // 2),
         "/sys/fs/cgroup/memory/job/memory.stat": "inactive_file 9\ntotal_inactive_file %d\n" % (GIB // 4)},
        GIB - GIB // 4),
    "v1: the largest number is no limit": (
        {"/proc/self/cgroup": "4:memory:/job\n",
         "/sys/fs/cgroup/memory/job/memory.limit_in_bytes": "9223372036854771712\n",
         "/sys/fs/cgroup/memory/job/memory.usage_in_bytes": "5\n"}, AVAILABLE),
    "a limit above MemAvailable": (
        {"/proc/self/cgroup": "0::/\n", "/sys/fs/cgroup/memory.max": "%d\n" % (64 * GIB),
         "/sys/fs/cgroup/memory.current": "0\n"}, AVAILABLE),
}


@pytest.mark.parametrize("name", sorted(CGROUPS))
def test_available_memory_is_the_least_of_meminfo_and_the_cgroups(tmp_path, name):
    files, expected = CGROUPS[name]
    assert _tesk._available_memory(write_tree(tmp_path, dict(MEMINFO, **files))) == expected


def test_available_memory_without_any_file_is_unknown(tmp_path):
    assert _tesk._available_memory(str(tmp_path)) == -1
    cgroup_only = write_tree(tmp_path / "c", {"/proc/self/cgroup": "0::/\n", "/sys/fs/cgroup/memory.max": "100\n",
                                              "/sys/fs/cgroup/memory.current": "40\n"})
    assert _tesk._available_memory(cgroup_only) == 60

