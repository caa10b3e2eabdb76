#!/usr/bin/python3
"""How the tool reads pictures, checked against files written by other programs.

    /usr/bin/python3 test_reader.py --tool PATH [unittest arguments, e.g. PnmTests]

The oracles: netpbm's own conversions (plain, PAM, bitmaps, depth changes, PNG from PNM), Pillow's
PNG writer and EXIF tags, exact rational arithmetic for the maxval rule, pictures whose pixels are
known (flat JPEG blocks decode exactly), and, for the PNG and JPEG decoders, Qt's decoders (the
reader of earlier versions, TESK_PICTURE_DECODERS=qt) and Pillow's, pixel for pixel through
dump_picture (--dump PATH). Each picture is compared with its oracle through a
histogram that sees every grey level and the arrangement of the pixels.
"""
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib
from fractions import Fraction

import numpy as np
from PIL import Image, ImageOps

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tool  # noqa: E402
from test_tool import ToolTest, random_rgb, run, smooth_grey, write_pnm  # noqa: E402

# Every grey level its own bin, and the local arrangement: a pixel off by one, a transposed or
# mirrored picture all change it.
SPEC = "L(0,256)+Lx(1,4)+Ly(1,4)"
NETPBM = ("pamdepth", "pnmtoplainpnm", "pamtopam", "pamtopnm", "pnmtopng", "pngtopam", "pgmtopbm")


def netpbm(command, source, target):
    with open(source, "rb") as f, open(target, "wb") as out:
        subprocess.run(command, stdin=f, stdout=out, stderr=subprocess.DEVNULL, check=True, timeout=120)
    return target


def write_maxval(path, samples, maxval):
    """A binary PGM or PPM of the samples as they are, 16-bit big-endian above maxval 255."""
    height, width = samples.shape[:2]
    magic = b"P5" if samples.ndim == 2 else b"P6"
    raster = samples.astype(">u2" if maxval > 255 else np.uint8).tobytes()
    with open(path, "wb") as f:
        f.write(magic + b"\n%d %d\n%d\n" % (width, height, maxval) + raster)
    return path


def rescaled(samples, maxval):
    """The rule of --help, in exact rationals: round(min(s, m) * 255 / m), halves up."""
    rule = np.vectorize(lambda s: math.floor(Fraction(min(int(s), maxval) * 255, maxval) + Fraction(1, 2)))
    return rule(samples).astype(np.uint8)


def colour(width, height, seed):
    """A colour picture with structure: three smooth planes."""
    return np.dstack([smooth_grey(width, height, seed + i) for i in range(3)])


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_filtered(data, above, kind, bpp):
    """A row's bytes filtered by PNG filter `kind` (0 to 4), `above` the row before (unfiltered)."""
    out = bytearray(len(data))
    for i, x in enumerate(data):
        a = data[i - bpp] if i >= bpp else 0
        b = above[i]
        c = above[i - bpp] if i >= bpp else 0
        if kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            predicted = a if pa <= pb and pa <= pc else b if pb <= pc else c
        else:
            predicted = (0, a, b, (a + b) // 2)[kind]
        out[i] = (x - predicted) & 0xFF
    return bytes(out)


def write_png(path, samples, depth, kind, chunks=b"", filters=(0,), pieces=1):
    """A PNG file of the samples as they are (rows of pixels of 1 to 4 samples of `depth` bits),
    of colour type `kind`, with `chunks` between its header and its picture data; row y filtered
    by filters[y % len(filters)], the picture data in `pieces` chunks."""
    height, width = samples.shape[:2]
    bpp = max(1, samples.reshape(height, width, -1).shape[2] * depth // 8)
    rows, above = [], None
    for y, row in enumerate(samples.reshape(height, width, -1)):
        if depth == 16:
            data = row.astype(">u2").tobytes()
        else:
            bits = np.unpackbits(row.astype(np.uint8).reshape(-1, 1), axis=1)[:, 8 - depth:]
            data = np.packbits(bits.reshape(-1)).tobytes()
        kind_of_row = filters[y % len(filters)]
        rows.append(bytes([kind_of_row]) + png_filtered(data, above or bytes(len(data)), kind_of_row, bpp))
        above = data
    compressed = zlib.compress(b"".join(rows))
    step = -(-len(compressed) // pieces)
    picture = b"".join(png_chunk(b"IDAT", compressed[i:i + step]) for i in range(0, len(compressed), step))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, kind, 0, 0, 0))
                + chunks + picture + png_chunk(b"IEND", b""))
    return path


def write_black_png(path, width, height):
    """A valid grey PNG, all black: a megabyte of zlib for a picture of width * height bytes."""
    packer = zlib.compressobj(9)
    row = bytes(width + 1)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
                + png_chunk(b"IDAT", data) + png_chunk(b"IEND", b""))
    return path


def measured_run(arguments, stdin=None):
    """The tool's status, output and messages for the arguments (standard input from the file
    `stdin`), and its peak resident memory in kB, measured by a process that runs nothing else."""
    probe = ("import resource, subprocess, sys\n"
             "stdin = open(sys.argv[1], 'rb') if sys.argv[1] else subprocess.DEVNULL\n"
             "p = subprocess.run(sys.argv[2:], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)\n"
             "sys.stdout.buffer.write(repr((p.returncode, p.stdout.decode(), p.stderr.decode(),"
             " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)).encode())\n")
    process = subprocess.run([sys.executable, "-c", probe, stdin or "", test_tool.TOOL, *arguments],
                             stdout=subprocess.PIPE, check=True, timeout=240)
    return eval(process.stdout.decode())


def sanitized():
    """Whether the tool runs under AddressSanitizer, whose shadow memory inflates its resident size."""
    ldd = subprocess.run(["ldd", test_tool.TOOL], stdout=subprocess.PIPE, check=True).stdout.decode()
    return "libasan" in ldd


def memory_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


DUMP = None


def read_pixels(picture, qt=False, *options):
    """The reader's pixels of the picture as an array (2 dimensions for grey, 3 for RGB), or the
    reason it failed; with qt, through Qt's decoders, the reader of earlier versions."""
    env = dict(os.environ, TESK_PICTURE_DECODERS="qt") if qt else None
    process = subprocess.run([DUMP, *options, picture], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                             timeout=240)
    if process.returncode != 0:
        return process.stderr.decode()
    magic, size, _, raster = process.stdout.split(b"\n", 3)
    width, height = map(int, size.split())
    shape = (height, width) if magic == b"P5" else (height, width, 3)
    return np.frombuffer(raster, np.uint8).reshape(shape)


class ReaderTest(ToolTest):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in NETPBM if not shutil.which(tool)]
        if missing:
            raise RuntimeError("netpbm is needed (scripts/deps.sh installs it): missing %s" % " ".join(missing))

    def sees(self, picture, *options):
        """The histogram the tool writes for the picture, through SPEC."""
        rc, out, err = run("histogram", "--spec", SPEC, *options, picture)
        self.assertEqual((rc, err), (0, ""), picture)
        return out

    def assertSameHistograms(self, cases):
        for name, picture, reference in cases:
            with self.subTest(name):
                self.assertEqual(self.sees(picture), self.sees(reference))


class PnmTests(ReaderTest):
    def test_netpbm_kinds_give_the_pixels_of_the_binary_file(self):
        base = write_pnm(self.path("base.ppm"), colour(37, 29, 1))
        grey = write_pnm(self.path("grey.pgm"), smooth_grey(37, 29, 4))
        with open(self.path("alpha.pgm"), "wb") as f:
            f.write(b"P5\n37 29\n255\n" + bytes(range(256)) * 4 + bytes(37 * 29 - 1024))
        for tuple_type, picture, stacked in (("RGB_ALPHA", base, "rgba.pam"), ("GRAYSCALE_ALPHA", grey, "ga.pam")):
            with open(self.path(stacked), "wb") as out:
                subprocess.run(["pamstack", "-tupletype", tuple_type, netpbm(["pamtopam"], picture, picture + ".pam"),
                                self.path("alpha.pgm")], stdout=out, stderr=subprocess.DEVNULL, check=True)
        cases = [
            ("plain PPM (P3)", netpbm(["pnmtoplainpnm"], base, self.path("plain.ppm")), base),
            ("plain PGM (P2)", netpbm(["pnmtoplainpnm"], grey, self.path("plain.pgm")), grey),
            ("PAM RGB", base + ".pam", base),
            ("PAM GRAYSCALE", grey + ".pam", grey),
            ("PAM RGB_ALPHA: alpha dropped", self.path("rgba.pam"), base),
            ("PAM GRAYSCALE_ALPHA: alpha dropped", self.path("ga.pam"), grey),
            ("16-bit PPM", netpbm(["pamdepth", "65535"], base, self.path("16.ppm")), base),
            ("16-bit plain PGM", netpbm(["pnmtoplainpnm"], netpbm(["pamdepth", "65535"], grey, self.path("16.pgm")),
                                        self.path("16plain.pgm")), grey),
            ("16-bit PAM", netpbm(["pamtopam"], self.path("16.ppm"), self.path("16.pam")), base),
        ]
        self.assertSameHistograms(cases)

    def test_bitmaps_are_black_for_1(self):
        bitmap = netpbm(["pgmtopbm", "-threshold"], write_pnm(self.path("g.pgm"), smooth_grey(45, 33, 2)),
                        self.path("b.pbm"))
        as_grey = netpbm(["pamdepth", "255"], bitmap, self.path("b255.pgm"))
        cases = [
            ("binary bitmap (P4), a width that is no multiple of 8", bitmap, as_grey),
            ("plain bitmap (P1)", netpbm(["pnmtoplainpnm"], bitmap, self.path("plain.pbm")), as_grey),
            ("PAM BLACKANDWHITE, where 1 is white", netpbm(["pamtopam"], bitmap, self.path("b.pam")), as_grey),
        ]
        self.assertSameHistograms(cases)
        # Both levels are there: the bitmap was not taken as samples of maxval 255.
        levels = {int(pair.split(":")[0]) % 256 for pair in self.sees(bitmap).split()}
        self.assertEqual(levels, {0, 255})

    def test_maxval_rule_against_exact_arithmetic(self):
        rng = np.random.default_rng(7)
        cases = [
            ("maxval 1000, colour", 1000, rng.integers(0, 1001, (26, 31, 3))),
            ("maxval 7, grey", 7, rng.integers(0, 8, (26, 31))),
            ("maxval 65535 off the multiples of 257", 65535, rng.integers(0, 65536, (26, 31))),
            ("maxval 300, grey", 300, rng.integers(0, 301, (26, 31))),
            ("maxval 100 with samples above it", 100, rng.integers(0, 256, (26, 31))),
            ("maxval 255 unchanged", 255, rng.integers(0, 256, (26, 31, 3))),
        ]
        for name, maxval, samples in cases:
            with self.subTest(name):
                picture = write_maxval(self.path("m.pnm"), samples, maxval)
                reference = write_pnm(self.path("ref.pnm"), rescaled(samples, maxval))
                self.assertEqual(self.sees(picture), self.sees(reference))
                if maxval <= 255 and samples.max() <= maxval:
                    plain = netpbm(["pnmtoplainpnm"], picture, self.path("plain.pnm"))
                    self.assertEqual(self.sees(plain), self.sees(reference))

    def test_low_maxval_and_sixteen_bits_agree_with_png(self):
        grey = write_pnm(self.path("grey.pgm"), smooth_grey(40, 30, 3))
        base = write_pnm(self.path("base.ppm"), colour(40, 30, 5))
        rng = np.random.default_rng(9)
        wide = rng.integers(0, 65536, (30, 40, 3))
        wide_ppm = write_maxval(self.path("wide.ppm"), wide, 65535)
        grey16 = rng.integers(0, 65536, (30, 40)).astype(np.uint16)
        Image.fromarray(grey16).save(self.path("pil16.png"))
        Image.fromarray(grey16.astype(np.int32), "I").save(self.path("pil16.pgm"))
        cases = [
            # libpng widens a 4-bit PNG by bit replication, which the maxval rule gives too.
            ("4-bit grey (pamdepth 15)", netpbm(["pamdepth", "15"], grey, self.path("15.pgm")),
             netpbm(["pnmtopng"], self.path("15.pgm"), self.path("15.png"))),
            ("2-bit colour (pamdepth 3)", netpbm(["pamdepth", "3"], base, self.path("3.ppm")),
             netpbm(["pnmtopng"], self.path("3.ppm"), self.path("3.png"))),
            ("16-bit colour, netpbm's PNG", wide_ppm, netpbm(["pnmtopng"], wide_ppm, self.path("wide.png"))),
            ("16-bit grey, Pillow's PNG and PGM", self.path("pil16.pgm"), self.path("pil16.png")),
            ("16-bit grey PNG against round(v / 257)", self.path("pil16.png"),
             write_pnm(self.path("r.pgm"), np.round(grey16 / 257.0).astype(np.uint8))),
        ]
        self.assertSameHistograms(cases)
        # The fault this guards against: a 4-bit file read as 8-bit puts every pixel in the darkest bin.
        rc, out, _ = run("histogram", "--spec", "L(1,8)", self.path("15.pgm"))
        self.assertGreater(len(out.split()), 2)

    def test_headers_netpbm_accepts(self):
        raster = bytes(range(0, 240, 2))
        cases = [
            ("carriage returns", b"P5\r\n12 10\r\n255\r" + raster),
            ("comments between every word", b"P5 #a\n12#b\n 10 #c\n255\n" + raster),
            ("tabs, form feed and vertical tab", b"P5\t12\f10\v255\n" + raster),
        ]
        reference = write_maxval(self.path("ref.pgm"), np.frombuffer(raster, np.uint8).reshape(10, 12)[:, :], 255)
        for name, content in cases:
            with self.subTest(name):
                with open(self.path("h.pgm"), "wb") as f:
                    f.write(content)
                self.assertEqual(self.sees(self.path("h.pgm")), self.sees(reference))

    def test_damaged_pnm_is_refused_with_its_reason(self):
        truncated = "truncated: fewer pixel bytes than the header announces"

        def pam(**fields):
            """A 2 x 2 grey PAM with some header values replaced by text."""
            values = {"WIDTH": "2", "HEIGHT": "2", "DEPTH": "1", "MAXVAL": "255", **fields}
            return ("P7\n" + "".join(f"{key} {value}\n" for key, value in values.items()) + "ENDHDR\n").encode() \
                + bytes(4)

        cases = [
            ("16-bit raster one byte short", b"P5\n12 10\n65535\n" + bytes(239), truncated),
            ("plain raster one sample short", b"P2\n3 1\n255\n1 2\n", truncated),
            ("plain raster with a word", b"P2\n3 1\n255\n1 x 2\n", "bad pixel data (a plain file holds decimal numbers)"),
            ("plain bitmap with a 2", b"P1\n3 1\n0 2 1\n", "bad pixel data (a plain bitmap holds 0 and 1)"),
            ("PAM of depth 5", b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n" + bytes(20),
             "a PAM file of depth 5: only grey (1), grey and alpha (2), RGB (3) and RGB and alpha (4) are read"),
            ("PAM of CMYK", b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n" + bytes(16),
             "a PAM file of tuple type CMYK and depth 4: only grey and RGB, with or without alpha, are read"),
            ("PAM without MAXVAL", b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nENDHDR\n" + bytes(4),
             "bad PAM header (WIDTH, HEIGHT, DEPTH and MAXVAL are all needed)"),
            ("PAM without ENDHDR", b"P7\nWIDTH 2\nHEIGHT 2\n", truncated),
            *((f"PAM of DEPTH {depth}", pam(DEPTH=depth), "bad depth in the header (a whole number from 1 to 4)")
              for depth in ("99999999999999999999", "-1", "1.5", "0x10", "+1", "")),
            *((f"PAM of MAXVAL {maxval}", pam(MAXVAL=maxval),
               "bad maxval in the header (a whole number from 1 to 65535)")
              for maxval in ("+5", "-5", "0x10", "2.0")),
            ("PAM of WIDTH 1.5", pam(WIDTH="1.5"), "bad size in the header (width and height must be positive whole "
             "numbers)"),
            # As P5 says of the same width, not "bad size".
            ("PAM of a huge WIDTH", pam(WIDTH="99999999999999999999"),
             "too large: 1099511627776x2 pixels take more than 2147483647 bytes"),
            ("P5 of a huge width", b"P5\n99999999999999999999 2\n255\n" + bytes(4),
             "too large: 1099511627776x2 pixels take more than 2147483647 bytes"),
            ("XV thumbnail", b"P7 332\n#XVVERSION:Version 2.28\n", "bad PAM header (the magic P7 must end its line)"),
            ("endless comment", b"P5\n#" + b"x" * (1 << 21), "bad header (longer than 1048576 bytes)"),
        ]
        for name, content, reason in cases:
            with self.subTest(name):
                bad = self.path("bad.pnm")
                with open(bad, "wb") as f:
                    f.write(content)
                self.assertEqual(run("histogram", bad), (1, "", "tesk: %s: %s\n" % (bad, reason)))


class QtPictureTests(ReaderTest):
    def test_alpha_is_dropped_not_blended(self):
        rgb = colour(36, 28, 11)
        alpha = np.random.default_rng(3).integers(0, 256, (28, 36)).astype(np.uint8)
        alpha[:, :9] = 0   # fully transparent: the hidden colour still counts
        Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(self.path("rgba.png"))
        Image.fromarray(np.dstack([rgb[:, :, 0], alpha]), "LA").save(self.path("la.png"))
        with open(self.path("rgba.pam"), "wb") as out:
            subprocess.run(["pngtopam", "-alphapam", self.path("rgba.png")], stdout=out, check=True)
        cases = [
            ("RGBA PNG against its colours", self.path("rgba.png"), write_pnm(self.path("rgb.ppm"), rgb)),
            ("RGBA PNG against netpbm's PAM of it", self.path("rgba.png"), self.path("rgba.pam")),
            ("grey and alpha PNG", self.path("la.png"), write_pnm(self.path("l.pgm"), rgb[:, :, 0])),
        ]
        self.assertSameHistograms(cases)

    def test_exif_orientation_is_applied_unless_told_not_to(self):
        # Flat 8 x 8 blocks of a grey JPEG at quality 100 decode exactly, so the pixels are known.
        levels = np.random.default_rng(5).integers(0, 256, (6, 8)).astype(np.uint8)
        stored = np.kron(levels, np.ones((8, 8), np.uint8))
        cases = [
            ("1: as stored", 1, stored),
            ("3: half a turn", 3, np.rot90(stored, 2)),
            ("6: a quarter turn clockwise (portrait phone photos)", 6, np.rot90(stored, -1)),
            ("8: a quarter turn anticlockwise", 8, np.rot90(stored, 1)),
        ]
        stored_pgm = write_pnm(self.path("stored.pgm"), stored)
        for name, orientation, shown in cases:
            with self.subTest(name):
                exif = Image.Exif()
                exif[0x0112] = orientation
                picture = self.path("o%d.jpg" % orientation)
                Image.fromarray(stored).save(picture, quality=100, exif=exif.tobytes())
                self.assertEqual(self.sees(picture), self.sees(write_pnm(self.path("shown.pgm"), np.ascontiguousarray(shown))))
                self.assertEqual(self.sees(picture, "--no-orientation"), self.sees(stored_pgm))
        self.assertNotEqual(self.sees(self.path("o6.jpg")), self.sees(stored_pgm))

    def test_decoder_complaints_go_with_their_own_picture(self):
        # Each failed picture's reason carries its decoder's complaint once, also when one process
        # reads several of them: libspng's through Qt's message handler, and libpng's (Qt's
        # decoders, the reader of earlier versions) written to standard error.
        Image.fromarray(smooth_grey(40, 40, 4)).save(self.path("whole.png"))
        with open(self.path("whole.png"), "rb") as f:
            data = f.read()
        cut = self.path("cut.png")
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 2])
        good = self.sees(self.path("whole.png"))
        for decoders, complaint in (("", "libspng error"), ("qt", "libpng error")):
            for jobs in ("1", "3"):
                with self.subTest(decoders=decoders or "default", jobs=jobs):
                    process = subprocess.run([test_tool.TOOL, "histogram", "--spec", SPEC, "--jobs", jobs, cut,
                                              self.path("whole.png"), cut, self.path("whole.png")],
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240,
                                             env=dict(os.environ, TESK_PICTURE_DECODERS=decoders))
                    rc, out, err = process.returncode, process.stdout.decode(), process.stderr.decode()
                    self.assertEqual((rc, out), (1, good + good))
                    lines = err.splitlines()
                    self.assertEqual(len(lines), 2, err)
                    for line in lines:
                        self.assertTrue(line.startswith("tesk: %s: cannot be decoded as PNG: " % cut), line)
                        self.assertEqual(line.count(complaint), 1, line)

    def test_pictures_beyond_qts_default_allocation_limit_are_read(self):
        # 6000 x 6000 RGB decodes into 144 MB, past Qt's default limit of 128 MB.
        Image.new("RGB", (6000, 6000), (40, 90, 200)).save(self.path("big.png"), compress_level=1)
        rc, out, err = run("histogram", "--spec", "L(1,2)", self.path("big.png"))
        self.assertEqual((rc, err), (0, ""))
        border = 3
        self.assertEqual(out, "0:%d \n" % ((6000 - 2 * border) ** 2))


class CodecsTests(ReaderTest):
    """PNG and JPEG are read by the codecs module, which the tool loads only when a picture needs it, and
    which loads Qt Gui only for what it leaves to Qt's codecs: PNG writing, CMYK JPEG, the Qt decoders
    chosen."""

    def run_logged(self, *arguments, env=None):
        """The run's exit code, output, and the messages of its dynamic loader about the files it opened."""
        process = subprocess.run([test_tool.TOOL, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=dict(os.environ, **(env or {})), timeout=240)
        return process.returncode, process.stdout.decode(), process.stderr.decode()

    def test_qt_gui_is_loaded_only_for_what_the_direct_codecs_leave_to_it(self):
        grey = smooth_grey(40, 30, 2)
        pgm = write_pnm(self.path("a.pgm"), grey)
        Image.fromarray(grey).save(self.path("a.png"))
        Image.fromarray(grey).save(self.path("a.jpg"), quality=95)
        Image.fromarray(grey).convert("CMYK").save(self.path("cmyk.jpg"), quality=95)
        qt = {"TESK_PICTURE_DECODERS": "qt"}
        # (name, arguments, environment, codecs module loaded, Qt Gui loaded)
        cases = [
            ("PNM", [pgm], {}, False, False),
            ("PNG", [pgm, self.path("a.png")], {}, True, False),
            ("JPEG", [self.path("a.jpg")], {}, True, False),
            ("PNG and JPEG in workers", ["--jobs", "2", self.path("a.png"), self.path("a.jpg")], {}, True, False),
            ("CMYK JPEG", [self.path("a.jpg"), self.path("cmyk.jpg")], {}, True, True),
            ("PNG by Qt's decoders", [self.path("a.png")], qt, True, True),
            ("maps as PGM", ["maps", "--format", "pgm", "--out", self.path("pgm-maps"), pgm], {}, False, False),
            ("maps as PNG", ["maps", "--out", self.path("png-maps"), pgm], {}, True, True),
        ]
        for name, arguments, env, codecs, gui in cases:
            with self.subTest(name):
                if arguments[0] != "maps":
                    arguments = ["histogram", "--spec", SPEC, *arguments]
                rc, _, err = self.run_logged(*arguments, env=dict(env, LD_DEBUG="files"))
                self.assertEqual(rc, 0, err[-2000:])
                self.assertEqual(("libtesk_codecs.so" in err, "libQt6Gui.so" in err), (codecs, gui))

    def test_without_the_module_png_and_jpeg_fail_with_the_reason_and_pnm_is_read(self):
        # The module is looked for beside the libTESK the tool runs with: a copy of the library
        # alone in a folder, chosen by LD_LIBRARY_PATH, has none beside it.
        ldd = subprocess.run(["ldd", test_tool.TOOL], stdout=subprocess.PIPE, check=True).stdout.decode()
        library = re.search(r"^\s*(libTESK\.so\S*) => (\S+)", ldd, re.MULTILINE)
        self.assertIsNotNone(library, ldd)
        alone = self.path("lib")
        os.mkdir(alone)
        shutil.copy(library.group(2), os.path.join(alone, library.group(1)))
        env = {"LD_LIBRARY_PATH": alone}
        grey = smooth_grey(40, 30, 4)
        pgm = write_pnm(self.path("a.pgm"), grey)
        Image.fromarray(grey).save(self.path("a.png"))
        Image.fromarray(grey).save(self.path("a.jpg"))
        reason = "the PNG and JPEG codecs could not be loaded (%s: " % os.path.join(alone, "libtesk_codecs.so")

        rc, out, err = self.run_logged("histogram", "--spec", SPEC, self.path("a.png"), pgm, self.path("a.jpg"),
                                       env=env)
        self.assertEqual((rc, out), (1, self.sees(pgm)))
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        for line, (name, kind) in zip(lines, (("a.png", "PNG"), ("a.jpg", "JPEG"))):
            self.assertTrue(line.startswith("tesk: %s: cannot be decoded as %s: %s" % (self.path(name), kind, reason)),
                            line)

        rc, out, err = self.run_logged("maps", "--spec", "L(1,4)", "--out", self.path("maps"), pgm, env=env)
        png, mat = self.path("maps", "a", "1-L-1.png"), self.path("maps", "a", "1-L-1.mat")
        self.assertEqual((rc, out), (1, mat + "\n"))
        self.assertTrue(err.startswith("tesk: %s: cannot be written: %s" % (png, reason)), err)
        self.assertFalse(os.path.exists(png))
        rc, _, err = self.run_logged("maps", "--spec", "L(1,4)", "--format", "pgm", "--out", self.path("pgm"), pgm,
                                     env=env)
        self.assertEqual((rc, err), (0, ""))

    def test_without_the_qt_module_only_what_needs_it_fails_with_the_reason(self):
        # The direct codecs look for Qt's module beside their own: a folder with the library and
        # the direct codecs' module, chosen by LD_LIBRARY_PATH, has none.
        ldd = subprocess.run(["ldd", test_tool.TOOL], stdout=subprocess.PIPE, check=True).stdout.decode()
        library = re.search(r"^\s*(libTESK\.so\S*) => (\S+)", ldd, re.MULTILINE)
        self.assertIsNotNone(library, ldd)
        alone = self.path("lib")
        os.mkdir(alone)
        shutil.copy(library.group(2), os.path.join(alone, library.group(1)))
        shutil.copy(os.path.join(os.path.dirname(library.group(2)), "libtesk_codecs.so"), alone)
        env = {"LD_LIBRARY_PATH": alone}
        grey = smooth_grey(40, 30, 4)
        pgm = write_pnm(self.path("a.pgm"), grey)
        Image.fromarray(grey).save(self.path("a.png"))
        Image.fromarray(grey).save(self.path("a.jpg"), quality=95)
        Image.fromarray(grey).convert("CMYK").save(self.path("cmyk.jpg"), quality=95)
        reason = "the Qt Gui codecs could not be loaded (%s: " % os.path.join(alone, "libtesk_qt_codecs.so")

        read = [pgm, self.path("a.png"), self.path("a.jpg")]
        _, expected, _ = self.run_logged("histogram", "--spec", SPEC, *read)
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                rc, out, err = self.run_logged("histogram", "--spec", SPEC, "--jobs", jobs, self.path("cmyk.jpg"),
                                               *read, env=env)
                self.assertEqual((rc, out), (1, expected))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("tesk: %s: cannot be decoded as JPEG: %s" % (self.path("cmyk.jpg"),
                                                                                            reason)), err)

        rc, out, err = self.run_logged("maps", "--spec", "L(1,4)", "--out", self.path("maps"), pgm, env=env)
        png = self.path("maps", "a", "1-L-1.png")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("tesk: %s: cannot be written: %s" % (png, reason)), err)
        self.assertFalse(os.path.exists(png))


class SizeBoundTests(ReaderTest):
    """A small file may declare a huge picture: refused from its header, before memory is taken."""

    # Far below the 900 MB of pixels the smallest of these pictures holds, and above what the tool
    # itself takes, also under the sanitizers.
    PEAK_KB = 300 * 1024

    def measured(self, *arguments):
        """The run's status, output and messages, and its peak resident memory in kB."""
        return measured_run(arguments)

    def test_declared_size_is_judged_before_decoding(self):
        png = write_black_png(self.path("huge.png"), 30000, 30000)   # 900 MB of pixels in under 1 MB
        self.assertLess(os.path.getsize(png), 1 << 20)
        pnm = self.path("huge.pgm")
        with open(pnm, "wb") as f:
            f.write(b"P5\n40000 40000\n255\n" + bytes(1000))
        just_over = self.path("just-over.pgm")
        with open(just_over, "wb") as f:
            f.write(b"P5\n1001 1000\n255\n")
        cases = [
            ("PNG over the bound given", png, ["--max-megapixels", "100"],
             "30000x30000 pixels (900 megapixels) are more than --max-megapixels 100"),
            ("PNM over the bound given", pnm, ["--max-megapixels", "1000.5"],
             "40000x40000 pixels (1600 megapixels) are more than --max-megapixels 1000.5"),
            ("every digit of a near miss", just_over, ["--max-megapixels", "1"],
             "1001x1000 pixels (1.001 megapixels) are more than --max-megapixels 1"),
            ("PNM within the bound, but its raster missing", pnm, ["--max-megapixels", "2000"],
             "truncated: fewer pixel bytes than the header announces"),
        ]
        for name, picture, options, reason in cases:
            with self.subTest(name):
                rc, out, err, peak = self.measured("histogram", *options, picture)
                self.assertEqual((rc, out, err), (1, "", "tesk: %s: %s\n" % (picture, reason)))
                self.assertLess(peak, self.PEAK_KB)

    def test_by_default_the_bound_is_the_memory_of_one_job(self):
        png = write_black_png(self.path("huge.png"), 30000, 30000)
        needed = 30000 * 30000 * 4   # bytes a pixel of the default specification, formed by bands
        available = memory_available()
        if available is None:
            self.skipTest("no MemAvailable in /proc/meminfo")
        # The most jobs the tool takes: one job's share then stays below what the picture needs
        # however much memory other programs free between this reading and the tool's own.
        jobs = 1024
        if available // jobs >= needed:
            self.skipTest("more than %d bytes available: no job count refuses the picture" % (jobs * needed))
        rc, out, err, peak = self.measured("histogram", "--jobs", str(jobs), png)
        self.assertEqual((rc, out), (1, ""))
        self.assertLess(peak, self.PEAK_KB)
        self.assertRegex(err, r"^tesk: %s: 30000x30000 pixels need about 3\.6 GB to compute \(4 bytes a pixel for "
                              r"this specification\), more than the [0-9.]+ [MG]B one job may use \(the available memory "
                              r"divided by --jobs %d\); --max-megapixels N sets the bound by hand\n$" % (re.escape(png), jobs))
        # A Gaussian too tall for the bands: three terms at two scales take 3 + 8 * (1 + 2 + 3) bytes a pixel.
        rc, _, err, _ = self.measured("histogram", "--jobs", str(jobs), "--spec", "L(30000,4)+Lx(2,4)+Ly(2,4)", png)
        self.assertIn("(51 bytes a pixel for this specification)", err)

    def test_bound_options_are_checked_as_usage(self):
        picture = write_pnm(self.path("p.pgm"), smooth_grey(30, 30, 1))
        for value in ("0", "-3", "many", "inf", "nan"):
            with self.subTest(value):
                rc, out, err = run("histogram", "--max-megapixels", value, picture)
                self.assertEqual((rc, out), (2, ""))
                self.assertIn("tesk: --max-megapixels needs a number above 0, not '%s'\n" % value, err)
        self.assertEqual(run("histogram", "--max-megapixels", "0.0009", picture)[0], 0)    # 900 pixels exactly
        # A small bound is printed as given, the picture's size with every digit.
        self.assertEqual(run("histogram", "--max-megapixels", "0.000899", picture),
                         (1, "", "tesk: %s: 30x30 pixels (0.0009 megapixels) are more than --max-megapixels 0.000899\n"
                          % picture))


def grey_png_with_chunk(kind, length):
    """A 10 x 10 grey PNG's signature and header, then a chunk header declaring `length` bytes of
    `kind`, followed by only 100 bytes."""
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 10, 10, 8, 0, 0, 0, 0))
            + struct.pack(">I", length) + kind + bytes(100))


def jpeg_declaring(path, width, height, progressive=True, padded=False):
    """A small JPEG of Pillow's, colour at full resolution (4:4:4), whose frame header is made to
    declare width x height; `padded` puts as many zero bytes before its end marker as the least
    coding of that many blocks takes (2 bits a block, 1 for a progressive file), so that the file
    is long enough for what it declares."""
    Image.fromarray(colour(16, 16, 3)).save(path, quality=90, progressive=progressive, subsampling=0)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    frame = data.index(b"\xff\xc2" if progressive else b"\xff\xc0")
    data[frame + 5:frame + 9] = struct.pack(">HH", height, width)
    if padded:
        blocks = 3 * ((width + 7) // 8) * ((height + 7) // 8)
        data[-2:-2] = bytes((blocks * (1 if progressive else 2) + 7) // 8)
    with open(path, "wb") as f:
        f.write(bytes(data))
    return path


class DamagedPictureTests(ReaderTest):
    """What a damaged PNG or JPEG declares is not believed, and what its decoder warns of fails it."""

    # Far below the 268 MB the shortest of the declared chunks would take; the sanitizers' shadow
    # memory needs more, and there only the longer chunks stay far beyond it.
    PEAK_KB = 64 * 1024

    def test_chunks_longer_than_the_file_are_refused_before_the_decoder_allocates(self):
        peak_kb = SizeBoundTests.PEAK_KB if sanitized() else self.PEAK_KB
        for kind in (b"tEXt", b"zTXt", b"iTXt", b"sPLT"):
            for length in (0x10000000, 0x40000000, 0x7FFFFFFF):
                picture = self.path("%s-%x.png" % (kind.decode(), length))
                with open(picture, "wb") as f:
                    f.write(grey_png_with_chunk(kind, length))
                for how, arguments, stdin, name in (("by path", [picture], None, picture),
                                                    ("standard input", ["-"], picture, "-")):
                    with self.subTest(kind=kind, length=hex(length), read=how):
                        rc, out, err, peak = measured_run(["histogram", *arguments], stdin)
                        self.assertEqual((rc, out, err),
                                         (1, "", "tesk: %s: damaged: a chunk runs past the end of the file\n" % name))
                        if length * 2 > peak_kb * 1024:
                            self.assertLess(peak, peak_kb)

    def test_truncated_or_corrupt_jpeg_fails_with_its_reason(self):
        whole = self.path("whole.jpg")
        Image.fromarray(colour(120, 90, 7)).save(whole, quality=90)
        Image.fromarray(colour(120, 90, 7)).save(self.path("whole-progressive.jpg"), quality=90, progressive=True)
        good = self.sees(whole)
        pictures = []
        for name, source, change in [
            ("cut in the middle", whole, lambda d: d[:len(d) // 2]),
            ("progressive, cut", self.path("whole-progressive.jpg"), lambda d: d[:len(d) * 2 // 3]),
            # Qt's decoder gave the picture of the scans before the cut, or the whole picture of a
            # file without its end, with no warning; Pillow refuses both.
            ("progressive, cut between its scans", self.path("whole-progressive.jpg"),
             lambda d: d[:d.rindex(b"\xff\xda")]),
            ("without its end marker", whole, lambda d: d[:-2]),
            ("corrupt in the middle", whole,
             lambda d: d[:len(d) // 2] + bytes(b ^ 0x5A for b in d[len(d) // 2:len(d) // 2 + 40]) + d[len(d) // 2 + 40:]),
        ]:
            with open(source, "rb") as f:
                data = change(f.read())
            picture = self.path(name.replace(" ", "-").replace(",", "") + ".jpg")
            with open(picture, "wb") as f:
                f.write(data)
            pictures.append((name, picture))
        expected = {"cut in the middle": "truncated", "progressive, cut": "truncated",
                    "progressive, cut between its scans": "truncated", "without its end marker": "truncated",
                    "corrupt in the middle": "damaged"}
        for name, picture in pictures:
            for how, arguments, stdin, shown in (("by path", [picture], None, picture),
                                                 ("standard input", ["-"], picture, "-")):
                with self.subTest(name, read=how):
                    rc, out, err, _ = measured_run(["histogram", "--spec", SPEC, whole, *arguments], stdin)
                    self.assertEqual((rc, out), (1, good), err)
                    self.assertTrue(err.startswith("tesk: %s: cannot be decoded as JPEG: %s: " % (shown, expected[name])),
                                    err)
                    self.assertEqual(len(err.splitlines()), 1, err)

    def test_damaged_files_say_why_not_unknown_error(self):
        Image.fromarray(smooth_grey(40, 30, 2)).save(self.path("p.png"))
        Image.fromarray(smooth_grey(40, 30, 2)).save(self.path("p.jpg"))
        with open(self.path("p.png"), "rb") as f:
            png = f.read()
        with open(self.path("p.jpg"), "rb") as f:
            jpeg = f.read()
        cases = [
            ("PNG cut inside a chunk header", png[:40], "truncated: the file ends inside a chunk header"),
            ("PNG whose header fails its checksum", png[:16] + b"\0\0\0\0" + png[20:],
             "cannot be decoded as PNG: damaged: "),
            ("PNG of bit depth 7", png[:24] + b"\x07" + png[25:], "cannot be decoded as PNG: damaged: "),
            ("PNG without picture data", png[:33] + png[-12:], "cannot be decoded as PNG: damaged: "),
            ("JPEG cut inside its headers", jpeg[:100], "truncated: the file ends inside a marker segment"),
            ("JPEG of nothing but its start and end", b"\xff\xd8\xff\xd9", "cannot be decoded as JPEG: damaged: "),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                picture = self.path("bad.bin")
                with open(picture, "wb") as f:
                    f.write(data)
                rc, out, err = run("histogram", picture)
                self.assertEqual((rc, out), (1, ""))
                self.assertTrue(err.startswith("tesk: %s: %s" % (picture, reason)), err)
                self.assertNotIn("Unknown error", err)
                self.assertNotIn("Unable to read image data", err)

    def test_a_jpeg_too_short_for_the_picture_it_declares_is_refused_before_it_is_decoded(self):
        # 20000 x 20000 passes the memory rule of a machine with gigabytes free, and its decoder
        # would take the whole picture (and a progressive one every coefficient) before finding
        # the data missing.
        peak_kb = SizeBoundTests.PEAK_KB if sanitized() else self.PEAK_KB
        for name, progressive, least in [("sequential", False, 3 * 2500 * 2500 * 2 // 8),
                                         ("progressive", True, 3 * 2500 * 2500 // 8)]:
            with self.subTest(name):
                picture = jpeg_declaring(self.path(name + ".jpg"), 20000, 20000, progressive)
                rc, out, err, peak = measured_run(["histogram", picture])
                self.assertEqual((rc, out), (1, ""))
                self.assertRegex(err, r"^tesk: %s: truncated: the file is too short for the 20000x20000 picture it "
                                 r"declares \(\d+ bytes of picture data, where it needs at least %d\)\n$"
                                 % (re.escape(picture), least))
                self.assertLess(peak, peak_kb)

    def test_a_progressive_jpeg_counts_the_coefficients_its_decoder_keeps(self):
        # 40000 x 17000 RGB at full resolution: 5000 x 2125 blocks in each of 3 components, 128
        # bytes each.
        coefficients = 5000 * 2125 * 128 * 3
        computed = 40000 * 17000 * 4
        cases = [
            ("progressive", True, " GB to compute (4 bytes a pixel for this specification, and %.1f GB for the "
             "decoder, which keeps the whole picture's coefficients)" % (coefficients / 1e9),
             (computed + coefficients) / 1e9),
            ("sequential", False, " GB to compute (4 bytes a pixel for this specification)", computed / 1e9),
        ]
        for name, progressive, words, total in cases:
            with self.subTest(name):
                picture = jpeg_declaring(self.path(name + ".jpg"), 40000, 17000, progressive, padded=True)
                # Every machine has less than 1,000,000 jobs' worth of the estimate.
                rc, out, err = run("histogram", "--jobs", "1000", picture)
                self.assertEqual((rc, out), (1, ""))
                self.assertIn("40000x17000 pixels need about %.1f%s, more than" % (total, words), err)


class DecodersTests(ReaderTest):
    """TurboJPEG and libspng decode into the picture's own block: the pixels Qt's decoders give
    (bit for bit), which are Pillow's for JPEG too, on every kind of file they are given."""

    def assertSamePixels(self, cases, pillow=True, options=()):
        for name, picture in cases:
            with self.subTest(name):
                pixels = read_pixels(picture, False, *options)
                self.assertIsInstance(pixels, np.ndarray, pixels)
                np.testing.assert_array_equal(pixels, read_pixels(picture, True, *options))
                if pillow:
                    opened = Image.open(picture)
                    if "--no-orientation" not in options:
                        opened = ImageOps.exif_transpose(opened)
                    np.testing.assert_array_equal(pixels, np.asarray(opened.convert("L" if pixels.ndim == 2 else "RGB")))

    def test_jpeg_kinds_give_qts_and_pillows_pixels(self):
        # An odd size, so that the last blocks and the chroma of 4:2:0 are partial.
        rgb = colour(123, 77, 21)
        grey = np.ascontiguousarray(rgb[:, :, 1])
        cases = []
        for name, pixels, options in [
            ("baseline 4:2:0", rgb, {}),
            ("progressive", rgb, dict(progressive=True)),
            ("4:2:2", rgb, dict(subsampling=1)),
            ("4:4:4", rgb, dict(subsampling=0)),
            ("4:4:4 at quality 100, progressive", rgb, dict(subsampling=0, quality=100, progressive=True)),
            ("grey", grey, {}),
            ("grey, progressive", grey, dict(progressive=True)),
            ("colour whose pixels are all grey", np.dstack([np.kron(grey[:8, :8], np.ones((8, 8), np.uint8))] * 3),
             dict(subsampling=0, quality=100)),
        ]:
            picture = self.path(name.replace(" ", "-").replace(",", "").replace(":", "") + ".jpg")
            Image.fromarray(pixels).save(picture, **dict(dict(quality=90), **options))
            cases.append((name, picture))
        self.assertSamePixels(cases)
        self.assertEqual(read_pixels(cases[-1][1]).ndim, 2)
        # CMYK: TurboJPEG gives it only as CMYK, so Qt's decoder reads it, as before.
        Image.fromarray(rgb).convert("CMYK").save(self.path("cmyk.jpg"), quality=90)
        self.assertSamePixels([("CMYK", self.path("cmyk.jpg"))], pillow=False)

    def test_every_exif_orientation_is_applied_as_qt_and_pillow_apply_it(self):
        rgb = colour(37, 21, 5)
        cases = []
        for orientation in range(1, 9):
            exif = Image.Exif()
            exif[0x0112] = orientation
            for kind, pixels, options in (("colour", rgb, {}), ("grey, progressive", rgb[:, :, 2], dict(progressive=True))):
                picture = self.path("o%d-%s.jpg" % (orientation, kind[:4]))
                Image.fromarray(np.ascontiguousarray(pixels)).save(picture, quality=90, exif=exif.tobytes(), **options)
                cases.append(("%d, %s" % (orientation, kind), picture))
        self.assertSamePixels(cases)
        self.assertSamePixels(cases, options=("--no-orientation",))
        self.assertEqual(read_pixels(self.path("o6-colo.jpg")).shape, (37, 21, 3))

    def test_exif_that_qt_does_not_follow_leaves_the_picture_as_stored(self):
        # Qt reads the orientation from the join of every APP1 segment, which must begin with the
        # EXIF header, and only as one unsigned short from 1 to 8.
        rgb = colour(24, 16, 9)
        Image.fromarray(rgb).save(self.path("plain.jpg"), quality=90)
        with open(self.path("plain.jpg"), "rb") as f:
            plain = f.read()

        def with_app1(*payloads):
            segments = b"".join(b"\xff\xe1" + struct.pack(">H", len(p) + 2) + p for p in payloads)
            return plain[:2] + segments + plain[2:]

        def exif(entry_type=3, count=1, value=6, big=True, offset=8):
            order = ">" if big else "<"
            entry = struct.pack(order + "HHI", 0x0112, entry_type, count) + struct.pack(order + "H", value) + b"\0\0"
            ifd = struct.pack(order + "H", 1) + entry + struct.pack(order + "I", 0)
            return b"Exif\0\0" + (b"MM" if big else b"II") + struct.pack(order + "HI", 42, offset) + bytes(offset - 8) + ifd

        cases = [
            ("big-endian, turned", with_app1(exif())),
            ("little-endian, turned", with_app1(exif(big=False, value=8))),
            ("the directory further on", with_app1(exif(offset=20, value=3))),
            ("a long, not a short", with_app1(exif(entry_type=4))),
            ("two values", with_app1(exif(count=2))),
            ("orientation 9", with_app1(exif(value=9))),
            ("XMP before EXIF", with_app1(b"http://ns.adobe.com/xap/1.0/\0<x/>", exif())),
            ("EXIF before XMP", with_app1(exif(), b"http://ns.adobe.com/xap/1.0/\0<x/>")),
            ("cut inside its directory", with_app1(exif()[:20])),
        ]
        pictures = []
        for name, data in cases:
            picture = self.path(name.replace(" ", "-").replace(",", "") + ".jpg")
            with open(picture, "wb") as f:
                f.write(data)
            pictures.append((name, picture))
        self.assertSamePixels(pictures, pillow=False)
        turned = [name for name, picture in pictures if read_pixels(picture).shape[0] != 16]
        self.assertEqual(turned, ["big-endian, turned", "little-endian, turned", "EXIF before XMP"])


    def test_png_kinds_give_qts_pixels(self):
        rng = np.random.default_rng(8)
        rgb = colour(37, 23, 13)
        grey = np.ascontiguousarray(rgb[:, :, 0])
        cases = []

        def made(name, samples, depth, kind, chunks=b""):
            cases.append((name, write_png(self.path(name.replace(" ", "-").replace(",", "") + ".png"), samples, depth,
                                          kind, chunks)))

        for depth in (1, 2, 4, 8, 16):
            levels = rng.integers(0, 1 << depth, (23, 37))
            made("grey, %d bits" % depth, levels, depth, 0)
            # Qt's reader gives the transparent level of 2-, 4- and 8-bit grey as black.
            made("grey, %d bits, a transparent level" % depth, levels, depth, 0,
                 png_chunk(b"tRNS", struct.pack(">H", int(levels[0, 0]))))
        for depth in (8, 16):
            made("grey and alpha, %d bits" % depth, rng.integers(0, 1 << depth, (23, 37, 2)), depth, 4)
            made("RGB, %d bits" % depth, rng.integers(0, 1 << depth, (23, 37, 3)), depth, 2)
            made("RGBA, %d bits" % depth, rng.integers(0, 1 << depth, (23, 37, 4)), depth, 6)
            level = rng.integers(0, 1 << depth, (23, 37))
            made("RGB whose pixels are all grey, %d bits" % depth, np.dstack([level] * 3), depth, 2)
        made("RGB, a transparent colour", rgb, 8, 2, png_chunk(b"tRNS", struct.pack(">HHH", *map(int, rgb[0, 0]))))
        palette = rng.integers(0, 256, 3 * 12).astype(np.uint8).tobytes()
        made("palette of 4 bits, part transparent", rng.integers(0, 12, (23, 37)), 4, 3,
             png_chunk(b"PLTE", palette) + png_chunk(b"tRNS", b"\x00\x80\xff"))
        made("palette of grey colours", rng.integers(0, 4, (23, 37)), 8, 3, png_chunk(b"PLTE", bytes(np.repeat([0, 9, 200, 255], 3))))
        made("gamma and significant bits, not applied", rgb, 8, 2,
             png_chunk(b"gAMA", struct.pack(">I", 100000)) + png_chunk(b"sBIT", b"\x05\x05\x05"))
        Image.fromarray(rgb).save(self.path("pillow.png"))
        cases.append(("Pillow's RGB", self.path("pillow.png")))
        wide = write_maxval(self.path("wide.ppm"), rgb.astype(np.uint16) * 257 - rng.integers(0, 200, rgb.shape), 65535)
        for name, source in (("16-bit RGB, interlaced", wide), ("grey, interlaced", write_pnm(self.path("g.pgm"), grey))):
            cases.append((name, netpbm(["pnmtopng", "-interlace"], source, self.path(name.replace(" ", "-") + ".png"))))
        self.assertSamePixels(cases, pillow=False)
        kinds = {name: read_pixels(picture).ndim for name, picture in cases}
        self.assertEqual([name for name, dimensions in kinds.items() if dimensions == 3],
                         ["RGB, 8 bits", "RGBA, 8 bits", "RGB, 16 bits", "RGBA, 16 bits", "RGB, a transparent colour",
                          "palette of 4 bits, part transparent", "gamma and significant bits, not applied",
                          "Pillow's RGB", "16-bit RGB, interlaced"])

    def test_every_filter_of_grey_and_rgb_rows_is_undone_as_qt_undoes_it(self):
        # 8-bit grey and RGB without transparency are unfiltered by the reader itself; each filter
        # on rows after the first and on the first (whose row above is zero), the picture data cut
        # into several chunks.
        rng = np.random.default_rng(10)
        cases = []
        for name, samples, kind in (("grey", rng.integers(0, 256, (17, 29)), 0),
                                    ("RGB", rng.integers(0, 256, (17, 29, 3)), 2),
                                    ("RGB, smooth", colour(29, 17, 4), 2)):
            for first in range(5):
                filters = tuple(range(first, 5)) + tuple(range(first))
                picture = self.path("%s-%d.png" % (name.replace(", ", "-"), first))
                cases.append(("%s, rows from filter %d" % (name, first),
                              write_png(picture, samples, 8, kind, filters=filters, pieces=3)))
            expected = samples.astype(np.uint8)
            np.testing.assert_array_equal(read_pixels(cases[-1][1]), expected)
        self.assertSamePixels(cases, pillow=False)

    def test_the_last_picture_chunk_is_checked_whole(self):
        # libspng stops reading once it has every row: a damaged checksum or a cut in the last
        # picture data chunk would pass unseen, where libpng refuses the file.
        rng = np.random.default_rng(11)
        for kind, samples, colour_type in (("RGB", rng.integers(0, 256, (9, 14, 3)), 2),
                                           ("RGBA", rng.integers(0, 256, (9, 14, 4)), 6)):
            with open(write_png(self.path("whole.png"), samples, 8, colour_type), "rb") as f:
                data = f.read()
            end = data.rindex(b"IEND") - 4   # where the last picture data chunk's checksum ends
            for name, changed, reason in (
                    ("its checksum wrong", data[:end - 1] + bytes([data[end - 1] ^ 1]) + data[end:],
                     "cannot be decoded as PNG: damaged: not a valid PNG file"),
                    ("cut in its checksum", data[:end - 2], "cannot be decoded as PNG: truncated: ")):
                with self.subTest(kind=kind, last_chunk=name):
                    picture = self.path("bad.png")
                    with open(picture, "wb") as f:
                        f.write(changed)
                    for qt in (False, True):
                        failure = read_pixels(picture, qt)
                        self.assertIsInstance(failure, str)
                        self.assertIn(reason, failure)

    def test_sixteen_bit_rgb_with_a_transparent_colour_keeps_its_colours(self):
        # Qt's reader took the samples of such a file four to a pixel, shifting every colour.
        samples = np.random.default_rng(9).integers(0, 1 << 16, (11, 13, 3))
        picture = write_png(self.path("rgb16-trns.png"), samples, 16, 2,
                            png_chunk(b"tRNS", struct.pack(">HHH", *map(int, samples[0, 0]))))
        np.testing.assert_array_equal(read_pixels(picture), ((samples * 255 + 32767) // 65535).astype(np.uint8))

    def test_jpeg_is_decoded_without_qts_jpeg_plugin(self):
        Image.fromarray(colour(40, 30, 2)).save(self.path("a.jpg"), quality=90)
        loaded = {}
        for decoders in ("", "qt"):
            process = subprocess.run([test_tool.TOOL, "histogram", "--spec", SPEC, self.path("a.jpg")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240,
                                     env=dict(os.environ, LD_DEBUG="files", TESK_PICTURE_DECODERS=decoders))
            self.assertEqual(process.returncode, 0)
            loaded[decoders] = "libqjpeg.so" in process.stderr.decode()
        self.assertEqual(loaded, {"": False, "qt": True})


class FolderTests(ReaderTest):
    def make_folder(self):
        folder = self.path("mixed")
        os.makedirs(os.path.join(folder, "inner"))
        for name in ("b.pgm", "a.pbm", "c.pam"):
            write_pnm(os.path.join(folder, name), smooth_grey(30, 30, len(name) + ord(name[0])))
        for name in ("notes.txt", "x.tif", "y.tiff", "z.GIF", ".hidden.pgm", "README"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"whatever")
        os.symlink("nowhere.png", os.path.join(folder, "gone.png"))
        os.mkfifo(os.path.join(folder, "pipe"))
        return folder

    def test_skipped_entries_are_counted_and_named_with_verbose(self):
        folder = self.make_folder()
        pictures = [os.path.join(folder, n) for n in ("b.pgm", "c.pam")]
        with open(os.path.join(folder, "a.pbm"), "wb") as f:
            f.write(b"")
        expected = "".join(self.sees(p) for p in pictures)
        rc, out, err = run("histogram", "--spec", SPEC, folder)
        self.assertEqual((rc, out), (1, expected))
        self.assertEqual(err.splitlines(), [
            "tesk: %s: 8 entries skipped (2 not pictures by their names, 1 dangling link, 1 folder, 1 special file, "
            "2 TIFF pictures, 1 GIF picture); --verbose names each" % folder,
            "tesk: %s/a.pbm: empty file" % folder,
        ])
        rc, out, err = run("histogram", "--spec", SPEC, "--verbose", "--jobs", "2", folder)
        self.assertEqual((rc, out), (1, expected))
        names = "pictures end .pbm, .pgm, .ppm, .pnm, .pam, .png, .jpg, .jpeg"
        self.assertEqual(err.splitlines(), ["tesk: %s/%s: skipped: %s" % (folder, name, why) for name, why in [
            ("README", "not a picture by its name (%s)" % names),
            ("gone.png", "a dangling link (to %s/nowhere.png)" % folder),
            ("inner", "a folder (folders inside are not searched)"),
            ("notes.txt", "not a picture by its name (%s)" % names),
            ("pipe", "not a regular file (a pipe, a socket or a device)"),
            ("x.tif", "TIFF pictures are not read (only PNM, PNG and JPEG are read)"),
            ("y.tiff", "TIFF pictures are not read (only PNM, PNG and JPEG are read)"),
            ("z.GIF", "GIF pictures are not read (only PNM, PNG and JPEG are read)"),
        ]] + ["tesk: %s/a.pbm: empty file" % folder])

    def test_labelled_sets_report_what_their_subfolders_skip(self):
        root = self.path("set")
        for label in ("a", "b"):
            os.makedirs(os.path.join(root, label))
            for i in range(2):
                write_pnm(os.path.join(root, label, "%d.pgm" % i), smooth_grey(30, 30, i + ord(label)))
        with open(os.path.join(root, "b", "photo.tif"), "wb") as f:
            f.write(b"II*\0")
        with open(os.path.join(root, "loose.pgm"), "wb") as f:
            f.write(b"")
        rc, out, err = run("match", "--leave-one-out", "--verbose", root)
        self.assertEqual(rc, 0)
        self.assertEqual(err.splitlines(), [
            "tesk: %s/b/photo.tif: skipped: TIFF pictures are not read (only PNM, PNG and JPEG are read)" % root,
            "tesk: %s/loose.pgm: skipped: not in a class subfolder (the subfolders' pictures are read)" % root,
        ])

    def test_maps_report_skipped_entries_and_read_standard_input_once(self):
        folder = self.make_folder()
        rc, out, err = run("maps", "--spec", "L(1,4)", "--out", self.path("maps"), folder)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "tesk: %s: 8 entries skipped (2 not pictures by their names, 1 dangling link, 1 folder, "
                              "1 special file, 2 TIFF pictures, 1 GIF picture); --verbose names each\n" % folder)
        rc, out, err = run("maps", "--spec", "L(1,4)", "--verbose", "--out", self.path("maps-verbose"), folder)
        self.assertEqual((rc, len(err.splitlines())), (0, 8))
        self.assertIn("tesk: %s/x.tif: skipped: TIFF pictures are not read" % folder, err)

        picture = write_pnm(self.path("p.pgm"), smooth_grey(30, 30, 3))
        other = write_pnm(self.path("q.pgm"), smooth_grey(30, 30, 4))
        with open(picture, "rb") as f:
            data = f.read()
        files = {}
        for name, arguments in [("files", [picture, other]), ("piped", ["-", other])]:
            out_dir = self.path("common-" + name)
            piped = subprocess.run([test_tool.TOOL, "maps", "--spec", "L(1,4)+Lx(1,4)", "--common-range", "--out",
                                    out_dir, *arguments], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=240)
            self.assertEqual((piped.returncode, piped.stderr), (0, b""), name)
            files[name] = {}
            for sub in sorted(os.listdir(out_dir)):
                for base in sorted(os.listdir(os.path.join(out_dir, sub))):
                    with open(os.path.join(out_dir, sub, base), "rb") as f:
                        files[name][(sub, base)] = f.read()
        # Standard input gets the folder "stdin", and the same maps as the file it came from.
        renamed = {("stdin" if sub == "p" else sub, base): data for (sub, base), data in files["files"].items()}
        self.assertEqual(files["piped"], renamed)

    def test_standard_input_is_one_picture_of_any_kind(self):
        grey = smooth_grey(34, 30, 6)
        pgm = write_pnm(self.path("p.pgm"), grey)
        Image.fromarray(grey).save(self.path("p.png"))
        Image.fromarray(grey).save(self.path("p.jpg"))
        other = write_pnm(self.path("q.ppm"), random_rgb(30, 30, 2))
        for picture in (pgm, self.path("p.png"), self.path("p.jpg")):
            with open(picture, "rb") as f:
                data = f.read()
            cases = [
                ("alone", ["-"], self.sees(picture)),
                ("among files, in a worker", [other, "-", other, "--jobs", "3"],
                 self.sees(other) + self.sees(picture) + self.sees(other)),
            ]
            for name, arguments, expected in cases:
                with self.subTest(os.path.basename(picture) + " " + name):
                    piped = subprocess.run([test_tool.TOOL, "histogram", "--spec", SPEC, *arguments], input=data,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
                    self.assertEqual((piped.returncode, piped.stdout.decode(), piped.stderr), (0, expected, b""))
        piped = subprocess.run([test_tool.TOOL, "histogram", "-", other, "-"], input=b"", stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=240)
        self.assertEqual((piped.returncode, piped.stderr.decode()),
                         (1, "tesk: -: standard input is read once; the later '-' are left out\ntesk: -: empty file\n"))
        self.assertEqual(len(piped.stdout.splitlines()), 1)


class HelpTests(ReaderTest):
    def test_help_states_how_pictures_are_read(self):
        text = " ".join(self.assertRuns("histogram", "--help").split())
        for phrase in ("(min(s, m) * 255 + floor(m / 2)) / m", "round(v / 257)", "Alpha is dropped, not blended",
                       "EXIF orientation", "--no-orientation", "about 4 bytes a pixel", "divided by --jobs",
                       "--max-megapixels N", "--verbose", '"-" reads one picture from standard input',
                       ".pbm, .pgm, .ppm, .pnm, .pam, .png, .jpg or .jpeg"):
            self.assertIn(phrase, text)


if __name__ == "__main__":
    # --dump PATH: the program that writes the reader's pixels (dump_picture), for DecodersTests.
    if sys.argv[1:2] == ["--tool"] and sys.argv[3:4] == ["--dump"] and len(sys.argv) >= 5:
        DUMP = sys.argv[4]
        del sys.argv[3:5]
    test_tool.run_with_tool("test_reader.py")
