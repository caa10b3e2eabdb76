#!/usr/bin/python3
"""The tesk tool driven as a user drives it, its results checked against independent oracles.

    /usr/bin/python3 test_tool.py --tool PATH [--classify PATH] [unittest arguments, e.g. MatchTests]

Pictures are generated here. The oracles: the default border rule recomputed from the
specification, pixel counts, the exact arithmetic of normalising and thinning, pictures read back
with PIL, MAT files read with SciPy, a joint histogram counted with NumPy from the written maps, and
the comparison measures and nearest-neighbour choices recomputed from the printed histograms.
"""
import math
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import scipy.io
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import textures  # noqa: E402

TOOL = None
CLASSIFY = None
DEFAULT_SPEC = "Lx(2,16)+Ly(2,16)"
KINDS = ("L", "Lx", "Ly", "Lxx", "Lyy", "Lxy")


def run(*arguments, cwd=None, stderr=subprocess.PIPE):
    process = subprocess.run([TOOL, *arguments], stdout=subprocess.PIPE, stderr=stderr, cwd=cwd, timeout=240)
    return process.returncode, process.stdout.decode(), (process.stderr or b"").decode()


TERM = re.compile(r"(\w+)\(([^,]*),([^,)]*)(?:,([^,]*),([^)]*))?\)")


def terms(spec):
    """(kind, scale, bins) of each term of a well-formed specification."""
    return [(m.group(1), float(m.group(2)), int(m.group(3)))
            for m in (TERM.fullmatch(term) for term in re.sub(r"[ \t]", "", spec).split("+"))]


def ranges(spec):
    """(low, high) that each term's values are quantised over: its own, or its kind's."""
    result = []
    for term in re.sub(r"[ \t]", "", spec).split("+"):
        m = TERM.fullmatch(term)
        if m.group(4) is not None:
            result.append((float(m.group(4)), float(m.group(5))))
        else:
            result.append((0.0, 255.0) if m.group(1) == "L" else (-128.0, 128.0))
    return result


def default_border(spec):
    """The rule of --help: kernel half-width max(1, ceil(3 sqrt(t))), plus 1 for derivatives; the largest."""
    return max(max(1, math.ceil(3 * math.sqrt(t))) + (0 if kind == "L" else 1) for kind, t, _ in terms(spec))


def parse_text(line):
    """[(key, value)] of a histogram's text form, in the order written."""
    return [(int(k), float(v)) for k, v in (pair.split(":") for pair in line.split())]


def parse_libsvm(line):
    words = line.split()
    return int(words[0]), [(int(k), float(v)) for k, v in (w.split(":") for w in words[1:])]


def random_rgb(width, height, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)


def smooth_grey(width, height, seed):
    """A grey picture with structure at several scales (noise blurred along both axes)."""
    rng = np.random.default_rng(seed)
    a = rng.normal(0, 1, size=(height, width))
    for _ in range(3):
        a = (a + np.roll(a, 1, 0) + np.roll(a, 1, 1)) / 3
    a = (a - a.min()) / (a.max() - a.min()) * 255
    return a.astype(np.uint8)


def write_pnm(path, pixels):
    """P5 for a 2-D array, P6 for a 3-D one."""
    height, width = pixels.shape[:2]
    magic = b"P5" if pixels.ndim == 2 else b"P6"
    with open(path, "wb") as f:
        f.write(magic + b"\n%d %d\n255\n" % (width, height) + pixels.tobytes())
    return path


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tesk-tool-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def assertRuns(self, *arguments):
        rc, out, err = run(*arguments)
        self.assertEqual((rc, err), (0, ""), arguments)
        return out

    def histogram(self, picture, *options):
        out = self.assertRuns("histogram", *options, picture)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        return parse_text(out)


class HistogramTests(ToolTest):
    def test_counts_cover_exactly_the_pixels_inside_the_border(self):
        cases = [
            ("default spec and border", DEFAULT_SPEC, None, 6, 41, 30),
            ("border 0 counts every pixel", DEFAULT_SPEC, "0", 0, 23, 17),
            ("L and Lxx, given border", "L(1,8)+Lxx(1.5,4)", "3", 3, 20, 25),
            ("Lxy at scale 4: 6 + 1", "Lxy(4,8)", None, 7, 30, 30),
            ("L alone: no derivative reach", "L(2,8)", None, 5, 16, 12),
            ("largest term decides", "Ly(0.25,4)+L(9,4)+Lxx(1,4)", None, 9, 30, 22),
            ("a tiny scale still reaches one pixel", "Lx(0.01,16)", None, 2, 9, 9),
            ("L at scale 0 reaches one pixel", "L(0,16)", None, 1, 9, 9),
            ("blanks and a range", " Lxy( 4,8 ) + L(1, 8, 50, 200)", None, 7, 30, 30),
        ]
        for name, spec, border, expected_border, width, height in cases:
            with self.subTest(name):
                self.assertEqual(default_border(spec) if border is None else int(border), expected_border)
                picture = write_pnm(self.path("p.ppm"), random_rgb(width, height, 5))
                options = ["--spec", spec] + (["--border", border] if border is not None else [])
                bins = self.histogram(picture, *options)
                keys = [k for k, _ in bins]
                self.assertEqual(keys, sorted(set(keys)))
                self.assertTrue(all(0 <= k < math.prod(b for _, _, b in terms(spec)) for k in keys))
                self.assertTrue(all(v == int(v) and v >= 1 for _, v in bins))
                self.assertEqual(sum(v for _, v in bins), (width - 2 * expected_border) * (height - 2 * expected_border))

    def test_large_counts_are_written_exactly(self):
        # Six significant digits would write 1074944 as 1.07494e+06.
        picture = write_pnm(self.path("flat.pgm"), np.full((1000, 1100), 77, dtype=np.uint8))
        out = self.assertRuns("histogram", picture)
        self.assertRegex(out, r"^\d+:1074944 \n$")

    def test_normalising_and_thinning_follow_the_counts(self):
        picture = write_pnm(self.path("p.pgm"), smooth_grey(60, 50, 3))
        raw = self.histogram(picture)
        pixels = (60 - 12) * (50 - 12)
        self.assertEqual(sum(v for _, v in raw), pixels)
        self.assertEqual(self.histogram(picture, "--normalize"), [(k, v / pixels) for k, v in raw])
        for fraction in ("0", "0.001", "0.02", "0.25", "1"):
            with self.subTest(fraction=fraction):
                kept = [(k, v) for k, v in raw if v >= pixels * float(fraction)]
                self.assertEqual(self.histogram(picture, "--filter", fraction), kept)
                # Thinning comes first, so the fraction is one of the pixels even when normalising.
                self.assertEqual(self.histogram(picture, "--filter", fraction, "--normalize"),
                                 [(k, v / pixels) for k, v in kept])

    def test_libsvm_lines_carry_the_label_and_the_bins(self):
        pictures = [write_pnm(self.path("%d.ppm" % i), random_rgb(30, 30, i)) for i in range(3)]
        texts = [self.histogram(p, "--normalize") for p in pictures]
        for label in ("0", "7", "-3"):
            with self.subTest(label=label):
                out = self.assertRuns("histogram", "--libsvm", "--normalize", "--label", label, *pictures)
                lines = out.splitlines()
                self.assertEqual([parse_libsvm(line) for line in lines], [(int(label), t) for t in texts])
                self.assertTrue(all(not line.endswith(" ") for line in lines))
        out = self.assertRuns("histogram", "--libsvm", pictures[0])
        self.assertEqual(parse_libsvm(out), (0, self.histogram(pictures[0])))

    def test_worker_processes_keep_the_input_order(self):
        paths = []
        for i in range(14):
            paths.append(write_pnm(self.path("p%02d.ppm" % i), random_rgb(20 + 3 * i, 24, i)))
            if i in (4, 9):
                paths.append(self.path("missing%d.ppm" % i))
        serial = run("histogram", "--normalize", *paths)
        self.assertEqual(serial[0], 1)
        self.assertEqual(len(serial[1].splitlines()), 14)
        self.assertEqual(serial[2].splitlines(), ["tesk: %s: no such file" % self.path("missing%d.ppm" % i) for i in (4, 9)])
        for jobs in ("2", "5", "0"):
            with self.subTest(jobs=jobs):
                self.assertEqual(run("histogram", "--normalize", "--jobs", jobs, *paths), serial)

    def test_a_pipe_is_read_once(self):
        cases = [("P6", random_rgb(30, 26, 8)), ("P5", smooth_grey(27, 31, 9))]
        for name, pixels in cases:
            with self.subTest(name):
                picture = write_pnm(self.path("p.pnm"), pixels)
                with open(picture, "rb") as f:
                    data = f.read()
                piped = subprocess.run([TOOL, "histogram", "/dev/stdin"], input=data, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=240)
                self.assertEqual((piped.returncode, piped.stdout.decode(), piped.stderr), (0, self.assertRuns("histogram", picture), b""))
        Image.fromarray(smooth_grey(30, 30, 4)).save(self.path("p.png"))
        with open(self.path("p.png"), "rb") as f:
            piped = subprocess.run([TOOL, "histogram", "/dev/stdin"], stdin=f, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=240)
        # A regular file behind the name is sniffed as usual.
        self.assertEqual((piped.returncode, piped.stdout.decode()), (0, self.assertRuns("histogram", self.path("p.png"))))
        with open(self.path("p.png"), "rb") as f:
            data = f.read()
        # A PNG through a pipe is taken into memory first: the decoder looks back in its input.
        piped = subprocess.run([TOOL, "histogram", "/dev/stdin"], input=data, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=240)
        self.assertEqual((piped.returncode, piped.stdout.decode(), piped.stderr),
                         (0, self.assertRuns("histogram", self.path("p.png")), b""))

    def test_folders_stand_for_their_pictures_sorted_by_name(self):
        folder = self.path("pictures")
        os.makedirs(os.path.join(folder, "inner.ppm"))
        names = ["b.pgm", "a.PGM", "B.ppm", "10.pnm", "9.pgm", "c.png", "d.jpeg"]
        for i, name in enumerate(names):
            pixels = smooth_grey(24, 24, 10 + i)
            if name.endswith(".png") or name.endswith(".jpeg"):
                Image.fromarray(pixels).save(os.path.join(folder, name))
            else:
                write_pnm(os.path.join(folder, name), pixels)
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a picture\n")
        expected = "".join(self.assertRuns("histogram", os.path.join(folder, n)) for n in sorted(names))
        skipped = "tesk: %s: 2 entries skipped (1 folder, 1 not a picture by its name); --verbose names each\n" % folder
        self.assertEqual(run("histogram", folder), (0, expected, skipped))
        self.assertEqual(run("histogram", folder, "--jobs", "3"), (0, expected, skipped))

        empty = self.path("empty")
        os.makedirs(empty)
        rc, out, err = run("histogram", empty, os.path.join(folder, "b.pgm"))
        self.assertEqual((rc, out), (1, self.assertRuns("histogram", os.path.join(folder, "b.pgm"))))
        self.assertEqual(err, "tesk: %s: no pictures in this folder (pbm, pgm, ppm, pnm, pam, png, jpg, jpeg)\n" % empty)

    def test_a_folder_of_class_subfolders_points_to_the_option_that_reads_it(self):
        labelled = self.path("train")
        textures.write_set(labelled, 1, 24, 5, ("checker", "noise"))
        model = self.path("m.model")
        self.assertEqual(run("train", "--nearest", "--classes", labelled, "--output", model)[0], 0)
        none = "no pictures in this folder (pbm, pgm, ppm, pnm, pam, png, jpg, jpeg)"
        cases = [
            ("histogram", ["histogram"], labelled, "it holds class subfolders: use --libsvm --classes " + labelled),
            ("histogram, trailing slash", ["histogram"], labelled + "/",
             "it holds class subfolders: use --libsvm --classes " + labelled),
            ("classify", ["classify", "--model", model], labelled,
             "it holds class subfolders: use --evaluate " + labelled),
            ("maps", ["maps", "--out", self.path("maps")], labelled,
             "its pictures are in subfolders, which are not searched: name them"),
        ]
        for name, command, folder, hint in cases:
            with self.subTest(name):
                rc, out, err = run(*command, folder)
                # Both lines name the folder alike, whichever way it was written.
                self.assertEqual((rc, out, err), (1, "", "tesk: %s: 2 entries skipped (2 folders); --verbose names each\n"
                                                  "tesk: %s: %s; %s\n" % (labelled, labelled, none, hint)))
                # The hint is a whole command that works.
                if "use " in hint:
                    hinted = command + hint.split("use ", 1)[1].split(" ")
                    self.assertEqual(run(*hinted)[0], 0, hinted)

    def test_png_and_jpeg_give_the_histogram_of_the_same_pixels(self):
        rgb = random_rgb(40, 32, 8)
        grey = smooth_grey(40, 32, 9)
        Image.fromarray(rgb).save(self.path("rgb.png"))
        Image.fromarray(grey).save(self.path("grey.png"))
        Image.fromarray(grey).convert("RGBA").save(self.path("grey-rgba.png"))
        Image.fromarray(grey).save(self.path("grey.jpg"), quality=90)
        decoded = np.asarray(Image.open(self.path("grey.jpg")).convert("L"))
        cases = [
            ("colour PNG", "rgb.png", write_pnm(self.path("rgb.ppm"), rgb)),
            ("grey PNG", "grey.png", write_pnm(self.path("grey.pgm"), grey)),
            ("grey PNG with alpha", "grey-rgba.png", write_pnm(self.path("grey2.pgm"), grey)),
            ("grey JPEG", "grey.jpg", write_pnm(self.path("jpeg.pgm"), decoded)),
        ]
        for name, picture, reference in cases:
            with self.subTest(name):
                self.assertEqual(self.histogram(self.path(picture)), self.histogram(reference))

    def test_output_file_holds_what_standard_output_would(self):
        good = [write_pnm(self.path("%d.pgm" % i), smooth_grey(30, 30, i)) for i in range(3)]
        paths = good[:2] + [self.path("missing.pgm")] + good[2:]
        rc, out, err = run("histogram", "--libsvm", *paths)
        target = self.path("out.svm")
        with open(target, "w") as f:
            f.write("old content\n")
        self.assertEqual(run("histogram", "--libsvm", "--output", target, *paths), (rc, "", err))
        self.assertEqual(rc, 1)
        with open(target) as f:
            self.assertEqual(f.read(), out)

        rc, out, err = run("histogram", "--output", self.path("no", "such", "folder.txt"), good[0])
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "tesk: %s: cannot be written: no folder %s; nothing was computed\n"
                         % (self.path("no", "such", "folder.txt"), self.path("no", "such")))
        self.assertFalse(os.path.exists(self.path("no")))

    def test_progress_is_shown_only_on_a_terminal(self):
        paths = [write_pnm(self.path("%02d.pgm" % i), smooth_grey(20, 20, i)) for i in range(12)]
        self.assertEqual(run("histogram", *paths)[2], "")
        master, slave = pty.openpty()
        process = subprocess.Popen([TOOL, "histogram", *paths], stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        out, _ = process.communicate(timeout=60)
        os.close(master)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(len(out.decode().splitlines()), 12)
        self.assertIn(b"12 of 12 pictures", shown)
        self.assertNotIn(b"12 of 12", out)

    def test_help_and_version(self):
        def words(text):   # help is wrapped to the terminal's width: phrases are looked for across lines
            return " ".join(text.split())

        overview = self.assertRuns("--help")
        for needed in ("Examples:", "tesk match --leave-one-out", "Exit status:", "6 for Lx(2,16)+Ly(2,16)", "ceil(3 *",
                       "tesk help [COMMAND]"):
            self.assertIn(needed, words(overview))
        self.assertEqual(self.assertRuns("-h"), overview)
        self.assertEqual(self.assertRuns("help"), overview)
        self.assertEqual(run("help", "histo"), (2, "", "tesk: unknown command 'histo' (histogram, maps, "
                                                        "compare, match, train, classify)\ntesk: try 'tesk --help'\n"))
        self.assertRegex(self.assertRuns("--version"), r"^tesk \d+\.\d+\.\d+\n$")
        common = {"--spec", "--border", "--no-orientation", "--max-megapixels", "--help"}
        cases = [
            ("histogram", common | {"--normalize", "--filter", "--libsvm", "--label", "--output", "--jobs", "--verbose",
                                    "--names", "--names-file", "--classes", "--classes-file", "--precision", "--grid",
                                    "--power", "--model"},
             ["index is the bin key", "sorted by name", "(default 0)", "--border N count only pixels at least N"]),
            ("maps", common | {"--out", "--format", "--common-range", "--color", "--verbose"},
             ["DIR/sample/1-Lx-2.png", "DIR/sample/1-Lx-2.mat", "(default png)",
              "--border N draw only pixels at least N from every edge"]),
            ("compare", common | {"--measure"}, ["hellinger", "--border N count only pixels"]),
            ("match", common | {"--models", "--leave-one-out", "--measure", "--jobs", "--verbose", "--grid"},
             ["accuracy: 0.969", "tie goes to the first model", "(default intersection)"]),
            ("train", common | {"--classes", "--output", "--grid", "--fit-ranges", "--quantile", "--power", "--solver",
                                "--kernel", "--search", "--folds", "--holdout", "--c-range",
                                "--gamma-range", "--probability", "--seed", "--nearest", "--measure",
                                "--jobs", "--verbose"},
             ["C 2^-5 .. 2^15", "(default 0.5)", "(default rbf)"]),
            ("classify", {"--model", "--probability", "--evaluate", "--report", "--jobs", "--no-orientation",
                          "--max-megapixels", "--verbose", "--help"},
             ["damaged or truncated", "NAME:P"]),
        ]
        wide = [line for line in overview.splitlines() if len(line) > 80]
        self.assertEqual(wide, [], "the overview is wrapped to 80 columns")
        for command, options, needed in cases:
            with self.subTest(command):
                self.assertRegex(overview, r"\n  %s +\w" % command)
                text = self.assertRuns(command, "--help")
                self.assertEqual(self.assertRuns("help", command), text)
                self.assertEqual([line for line in text.splitlines() if len(line) > 80], [])
                self.assertTrue(text.startswith("Usage: tesk %s " % command), text)
                for phrase in needed + ["Exit status:"] + (["6 for Lx(2,16)+Ly(2,16)"] if "--border" in options else []):
                    self.assertIn(phrase, words(text))
                # Asking for help wins over the rest of the line.
                self.assertEqual(self.assertRuns(command, "--bogus", "missing.ppm", "-h"), text)
                # The option list is the parser's own: exactly the options the command takes.
                listed = set(re.findall(r"^  (?:-h, )?(--[\w-]+)", text, re.M))
                self.assertEqual(listed, options)
                for option in listed - {"--help"}:
                    rc, _, err = run(command, option, "1", "missing.ppm", cwd=self.dir)
                    self.assertNotIn("unknown option", err, option)


class ErrorsTests(ToolTest):
    def test_each_unreadable_picture_is_named_with_its_reason(self):
        raster = bytes(range(12))
        bad_size = "bad size in the header (width and height must be positive whole numbers)"
        bad_maxval = "bad maxval in the header (a whole number from 1 to 65535)"
        cases = [
            ("missing", None, "no such file"),
            ("plain pnm cut short", b"P3\n2 2\n255\n0 0 0\n", "truncated: fewer pixel bytes than the header announces"),
            ("zero width", b"P6\n0 2\n255\n" + raster, bad_size),
            ("width not a number", b"P6\n2x 2\n255\n" + raster, bad_size),
            ("negative height", b"P5\n2 -2\n255\n" + raster, bad_size),
            ("more than 2 GiB of pixels", b"P6\n99999 99999\n255\n" + raster,
             "too large: 99999x99999 pixels take more than 2147483647 bytes"),
            ("both sizes at the int limit", b"P6\n2147483647 2147483647\n255\n" + raster,
             "too large: 2147483647x2147483647 pixels take more than 2147483647 bytes"),
            ("maxval 0", b"P5\n2 2\n0\n" + raster, bad_maxval),
            ("maxval above 16 bits", b"P5\n2 2\n65536\n" + raster, bad_maxval),
            ("truncated", b"P6\n2 2\n255\n" + raster[:11], "truncated: fewer pixel bytes than the header announces"),
            ("text", b"hello\n", "unknown format (not a PNM, PNG or JPEG file)"),
            ("empty file", b"", "empty file"),
            ("gif", b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", "a GIF picture: only PNM, PNG and JPEG are read"),
            ("too small", b"P5\n12 30\n255\n" + bytes(360), "12x30 pixels leave nothing inside a border of 6 (--border)"),
        ]
        good = write_pnm(self.path("good.pgm"), smooth_grey(30, 30, 1))
        good_line = self.assertRuns("histogram", good)
        for name, content, reason in cases:
            with self.subTest(name):
                bad = self.path("bad-" + name.replace(" ", "-") + ".ppm")
                if content is not None:
                    with open(bad, "wb") as f:
                        f.write(content)
                rc, out, err = run("histogram", good, bad, good)
                self.assertEqual((rc, out, err), (1, good_line * 2, "tesk: %s: %s\n" % (bad, reason)))

    def test_damaged_png_is_reported(self):
        Image.fromarray(smooth_grey(30, 30, 2)).save(self.path("p.png"))
        with open(self.path("p.png"), "rb") as f:
            data = f.read()
        with open(self.path("cut.png"), "wb") as f:
            f.write(data[:60])
        rc, out, err = run("histogram", self.path("cut.png"))
        self.assertEqual((rc, out), (1, ""))
        self.assertRegex(err, r"^tesk: %s: cannot be decoded as PNG: [^\n]+\n$" % re.escape(self.path("cut.png")))

    def test_usage_errors_exit_2_before_any_picture_is_read(self):
        missing = self.path("missing.ppm")
        commands = ("histogram", "maps", "compare", "match", "train", "classify")
        cases = [
            ("no command", [], "tesk: no command given"),
            ("unknown command", ["histo", missing], "tesk: unknown command 'histo' (histogram, maps, compare, match, train, "
                                                         "classify)"),
            ("unknown option", ["histogram", "--bins", "3", missing], "tesk: unknown option '--bins'"),
            ("unknown letter", ["compare", "-q", missing, missing], "tesk: unknown option '-q'"),
            ("option of another command", ["classify", "--border", "3", "--model", missing, missing],
             "tesk: unknown option '--border'"),
            ("two unknown, one repeated", ["histogram", "--bins", "3", "--bins", "4", "--x=1", missing],
             "tesk: unknown options '--bins', '--x'"),
            ("long option with one dash", ["histogram", "-border", "3", missing],
             "tesk: unknown option '-border' (write --border)"),
            ("unknown word with one dash", ["histogram", "-bogus", missing], "tesk: unknown option '-bogus'"),
            ("missing value", ["histogram", missing, "--spec"], "tesk: missing value after '--spec'"),
            ("negative border", ["histogram", "--border", "-1", missing], "tesk: --border needs a whole number from 0 up, not '-1'"),
            ("border not a number", ["histogram", "--border", "six", missing], "tesk: --border needs a whole number from 0 up, not 'six'"),
            ("jobs not a number", ["histogram", "--jobs", "x", missing], "tesk: --jobs needs a number from 0 to 1024, not 'x'"),
            ("negative filter", ["histogram", "--filter", "-0.1", missing], "tesk: --filter needs a fraction from 0 to 1, not '-0.1'"),
            ("filter above 1", ["histogram", "--filter", "2", missing], "tesk: --filter needs a fraction from 0 to 1, not '2'"),
            ("filter not a number", ["histogram", "--filter", "nan", missing], "tesk: --filter needs a fraction from 0 to 1, not 'nan'"),
            ("label alone", ["histogram", "--label", "2", missing], "tesk: --label goes with --libsvm"),
            ("label not a number", ["histogram", "--libsvm", "--label", "a", missing], "tesk: --label needs a whole number, not 'a'"),
            ("no pictures", ["histogram"], "tesk: histogram needs at least one picture or folder"),
            ("unknown descriptor", ["histogram", "--spec", "Lx(2,16)+Lz(2,16)", missing],
             "tesk: unknown descriptor 'Lz' in the specification 'Lx(2,16)+Lz(2,16)' (the kinds are L, Lx, Ly, "
             "Lxx, Lyy and Lxy, written NAME(SCALE,BINS), terms joined by '+')"),
            ("empty term", ["histogram", "--spec", "Lx(2,16)+", missing],
             "tesk: term 2 is empty (terms NAME(SCALE,BINS) are joined by '+')"),
            ("empty specification", ["histogram", "--spec", "", missing],
             "tesk: the specification is empty (write terms NAME(SCALE,BINS) joined by '+', for example "
             "Lx(2,16)+Ly(2,16))"),
            ("no bins", ["match", "--spec", "Lx(2)", "--models", self.dir, missing],
             "tesk: term 1 ('Lx(2)') has no bins: write NAME(SCALE,BINS), for example Lx(2,16)"),
            ("negative scale", ["compare", "--spec", "Ly(-1,16)", missing, missing],
             "tesk: term 1 ('Ly(-1,16)') has an unusable scale: it must be a number from 0 up to about 7.8e12, "
             "the variance of the Gaussian in pixels squared"),
            ("scale too large to filter", ["histogram", "--spec", "Lx(2,16)+L(1e13,8)", missing],
             "tesk: term 2 ('L(1e13,8)') has an unusable scale: it must be a number from 0 up to about 7.8e12, "
             "the variance of the Gaussian in pixels squared"),
            ("derivative at scale 0", ["histogram", "--spec", "Lx(0,16)", missing],
             "tesk: term 1 ('Lx(0,16)') has scale 0, where a derivative is 0 everywhere: a derivative kind needs "
             "a scale above 0"),
            ("unclosed bracket", ["histogram", "--spec", "Lx(2,16", missing],
             "tesk: term 1 ('Lx(2,16') has unbalanced brackets: write NAME(SCALE,BINS), for example Lx(2,16)"),
            ("empty range", ["histogram", "--spec", "Lx(2,16,4,4)", missing],
             "tesk: term 1 ('Lx(2,16,4,4)') has the range 4 to 4: its bounds must be finite, the first below the "
             "second"),
            ("too many joint bins", ["maps", "--spec", "Lx(1,65536)+Ly(1,65536)", "--out", self.dir, missing],
             "tesk: the specification 'Lx(1,65536)+Ly(1,65536)' has 4294967296 joint bins; a histogram key "
             "holds at most 2147483647"),
            ("compare needs two", ["compare", missing], "tesk: compare takes exactly two pictures"),
            ("maps needs --out", ["maps", missing], "tesk: maps needs --out DIR"),
            ("maps needs a picture", ["maps", "--out", self.dir], "tesk: maps needs at least one picture or folder"),
            ("match needs models", ["match", missing], "tesk: match needs --models DIR (or --leave-one-out DIR)"),
            ("unknown measure", ["match", "--measure", "cosine", "--models", self.dir, missing],
             "tesk: unknown measure 'cosine' (intersection, chi2, hellinger or l1)"),
            ("leave-one-out with models", ["match", "--leave-one-out", "--models", self.dir, self.dir],
             "tesk: --leave-one-out takes its pictures from DIR, not from --models"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                # The hint names the command's own help once the command is known.
                known = arguments and arguments[0] in commands
                hint = "tesk: try 'tesk %s--help'" % (arguments[0] + " " if known else "")
                rc, out, err = run(*arguments)
                self.assertEqual((rc, out, err), (2, "", message + "\n" + hint + "\n"))


class MapsTests(ToolTest):
    def maps(self, spec, border, picture):
        """The picture's folder under a new --out folder, and what was printed."""
        out_dir = self.path("maps-" + str(len(os.listdir(self.dir))))
        options = ["--spec", spec] + (["--border", str(border)] if border is not None else [])
        out = self.assertRuns("maps", *options, "--out", out_dir, picture)
        return os.path.join(out_dir, os.path.splitext(os.path.basename(picture))[0]), out

    def test_files_are_named_from_position_kind_and_parsed_scale(self):
        picture = write_pnm(self.path("p.ppm"), random_rgb(36, 28, 4))
        cases = [
            ("default", DEFAULT_SPEC, ["1-Lx-2", "2-Ly-2"]),
            ("blanks and a range", "Lx( 2, 16 )+Ly(2,16,-8,8)", ["1-Lx-2", "2-Ly-2"]),
            ("scale written 2.0", "Lx(2.0,16)+Lx(2,16)", ["1-Lx-2", "2-Lx-2"]),
            ("fractional scales", "Lyy(1.5,8)+L(0.25,4)+Lxy(3,8)", ["1-Lyy-1.5", "2-L-0.25", "3-Lxy-3"]),
        ]
        for name, spec, bases in cases:
            with self.subTest(name):
                out_dir, out = self.maps(spec, 2, picture)
                files = [os.path.join(out_dir, b + ext) for b in bases for ext in (".png", ".mat")]
                self.assertEqual(out.splitlines(), files)
                self.assertEqual(sorted(os.listdir(out_dir)), sorted(os.path.basename(f) for f in files))

    def test_pictures_show_the_stretched_interior_of_the_mat_outputs(self):
        width, height = 33, 27
        picture = write_pnm(self.path("p.pgm"), smooth_grey(width, height, 6))
        spec = "Lx(2,16)+Lyy(1.5,8)+L(1,8)"
        for border in (None, 0, 4):
            with self.subTest(border=border):
                out_dir, _ = self.maps(spec, border, picture)
                b = default_border(spec) if border is None else border
                for position, (kind, scale, _) in enumerate(terms(spec), 1):
                    base = os.path.join(out_dir, "%d-%s-%g" % (position, kind, scale))
                    variable = "%s_%d" % (kind, position)
                    mat = scipy.io.loadmat(base + ".mat")
                    self.assertIn(variable, mat)
                    values = mat[variable]
                    self.assertEqual(values.shape, (height, width))
                    inner = values[b:height - b, b:width - b]
                    low, high = inner.min(), inner.max()
                    expected = np.trunc((inner - low) * (255.0 / (high - low)) + 0.5).astype(np.uint8)
                    with Image.open(base + ".png") as image:
                        self.assertEqual((image.format, image.mode), ("PNG", "L"))
                        np.testing.assert_array_equal(np.asarray(image), expected)

    def test_histogram_counts_the_quantised_maps(self):
        width, height = 45, 38
        picture = write_pnm(self.path("p.ppm"), random_rgb(width, height, 12))
        cases = [
            ("default", DEFAULT_SPEC, None),
            ("three kinds, border 3", "L(1,8)+Lxx(2,4)+Lxy(1,4)", 3),
            ("ranges given", "Lx(2,16,-32,32)+L(1,8,50,200)", None),
            ("one descriptor, border 0", "Ly(0.5,32)", 0),
        ]
        for name, spec, border in cases:
            with self.subTest(name):
                out_dir, _ = self.maps(spec, border, picture)
                b = default_border(spec) if border is None else border
                key = np.zeros((height - 2 * b, width - 2 * b), dtype=np.int64)
                weight = 1
                for position, ((kind, scale, bins), (low, high)) in enumerate(zip(terms(spec), ranges(spec)), 1):
                    values = scipy.io.loadmat(os.path.join(out_dir, "%d-%s-%g.mat" % (position, kind, scale)))[
                        "%s_%d" % (kind, position)][b:height - b, b:width - b]
                    factor = (bins - 2.0 ** -52) / (high - low)
                    index = np.trunc(np.clip((values - low) * factor, 0, bins - 1)).astype(np.int64)
                    key += weight * index
                    weight *= bins
                counted = sorted((int(k), float(c)) for k, c in zip(*np.unique(key, return_counts=True)))
                options = ["--spec", spec] + (["--border", str(border)] if border is not None else [])
                self.assertEqual(self.histogram(picture, *options), counted)

    def test_unreadable_or_small_picture_writes_nothing(self):
        small = write_pnm(self.path("small.pgm"), smooth_grey(10, 40, 1))
        rc, out, err = run("maps", "--out", self.path("out"), small)
        self.assertEqual((rc, out, err), (1, "", "tesk: %s: 10x40 pixels leave nothing inside a border of 6 (--border)\n" % small))
        rc, out, err = run("maps", "--out", self.path("out"), self.path("missing.ppm"))
        self.assertEqual((rc, out, err), (1, "", "tesk: %s: no such file\n" % self.path("missing.ppm")))
        rc, out, err = run("maps", "--out", self.path("out"), self.dir)
        self.assertEqual((rc, out, err), (1, "", "tesk: %s: 10x40 pixels leave nothing inside a border of 6 (--border)\n" % small))
        self.assertFalse(os.path.exists(self.path("out")))


def measures_of(a, b):
    """The four measures of two histograms given as {key: value}, summed in ascending key order."""
    keys = sorted(set(a) | set(b))
    pairs = [(a.get(k, 0.0), b.get(k, 0.0)) for k in keys]
    intersection = chi2 = bhattacharyya = l1 = 0.0
    for x, y in pairs:
        intersection += min(x, y)
        if x + y > 0:
            chi2 += (x - y) * (x - y) / (x + y)
        bhattacharyya += math.sqrt(x * y)
        l1 += abs(x - y)
    hellinger = 0.0 if not a and not b else math.sqrt(max(0.0, 1.0 - bhattacharyya))
    return {"intersection": intersection, "chi2": chi2, "hellinger": hellinger, "l1": l1}


SIMILARITY = {"intersection": True, "chi2": False, "hellinger": False, "l1": False}


class RecognitionTest(ToolTest):
    def make_set(self, name, per_class, seed, classes=textures.CLASSES, size=40):
        folder = self.path(name)
        return folder, textures.write_set(folder, per_class, size, seed, classes)

    def normalised(self, paths, spec=DEFAULT_SPEC):
        out = self.assertRuns("histogram", "--normalize", "--spec", spec, "--jobs", "4", *paths)
        return [dict(parse_text(line)) for line in out.splitlines()]

    def assertClose(self, actual, expected, what):
        self.assertTrue(math.isclose(actual, expected, rel_tol=1e-12, abs_tol=1e-15), "%s: %r != %r" % (what, actual, expected))

    def nearest(self, histogram, models, measure, skip=None):
        best, best_value = None, None
        for m, model in enumerate(models):
            if m == skip:
                continue
            value = measures_of(histogram, model)[measure]
            if best is None or (value > best_value if SIMILARITY[measure] else value < best_value):
                best, best_value = m, value
        return best, best_value


class CompareTests(RecognitionTest):
    def test_measures_are_those_of_the_normalised_histograms(self):
        _, pictures = self.make_set("set", 2, 7)
        paths = [p for _, p in pictures]
        histograms = self.normalised(paths)
        cases = [("different classes", 0, 2), ("same class", 0, 1), ("noise and stripes", 4, 7), ("identical", 3, 3)]
        for name, i, j in cases:
            with self.subTest(name):
                out = self.assertRuns("compare", paths[i], paths[j])
                printed = [line.split(": ") for line in out.splitlines()]
                self.assertEqual([n for n, _ in printed], ["intersection", "chi2", "hellinger", "l1"])
                expected = measures_of(histograms[i], histograms[j])
                for measure, value in printed:
                    self.assertClose(float(value), expected[measure], measure)
                self.assertEqual(self.assertRuns("compare", paths[j], paths[i]), out)
                if i == j:
                    values = {n: float(v) for n, v in printed}
                    self.assertClose(values["intersection"], 1.0, "intersection")
                    self.assertEqual((values["chi2"], values["l1"]), (0.0, 0.0))
                    self.assertLess(values["hellinger"], 1e-7)

    def test_spec_and_border_are_used(self):
        _, pictures = self.make_set("set", 1, 9, classes=("checker", "noise"))
        a, b = (p for _, p in pictures)
        spec = "Lxx(1,8)+Lyy(1,8)"
        out = self.assertRuns("compare", "--spec", spec, "--border", "2", a, b)
        ha = dict(parse_text(self.assertRuns("histogram", "--normalize", "--spec", spec, "--border", "2", a)))
        hb = dict(parse_text(self.assertRuns("histogram", "--normalize", "--spec", spec, "--border", "2", b)))
        for line in out.splitlines():
            measure, value = line.split(": ")
            self.assertClose(float(value), measures_of(ha, hb)[measure], measure)


class MatchTests(RecognitionTest):
    def test_each_picture_gets_its_nearest_model(self):
        models_dir, models = self.make_set("models", 4, 21)
        _, queries = self.make_set("queries", 2, 22)
        model_hist = self.normalised([p for _, p in models])
        query_hist = self.normalised([p for _, p in queries])
        for measure in ("intersection", "chi2", "hellinger", "l1"):
            with self.subTest(measure=measure):
                out = self.assertRuns("match", "--measure", measure, "--models", models_dir, *[p for _, p in queries])
                lines = [line.split("\t") for line in out.splitlines()]
                self.assertEqual(len(lines), len(queries))
                for (truth, query), h, (picture, label, model, value) in zip(queries, query_hist, lines):
                    best, best_value = self.nearest(h, model_hist, measure)
                    self.assertEqual((picture, label, model), (query, models[best][0], models[best][1]))
                    self.assertClose(float(value), best_value, measure)
                    self.assertEqual(label, truth, "the textures are told apart")
                self.assertEqual(self.assertRuns("match", "--measure", measure, "--jobs", "3", "--models",
                                                 models_dir, *[p for _, p in queries]), out)
        self.assertEqual(self.assertRuns("match", "--models", models_dir, *[p for _, p in queries]),
                         self.assertRuns("match", "--measure", "intersection", "--models", models_dir,
                                         *[p for _, p in queries]))

    def test_a_tie_goes_to_the_first_model_in_name_order(self):
        rows = textures.texture("checker", 32, __import__("random").Random(3))
        picture = textures.pgm_bytes(rows)
        for folder, name in (("b", "a.pgm"), ("a", "z.pgm"), ("a", "y.pgm"), ("c", "0.pgm")):
            os.makedirs(self.path("models", folder), exist_ok=True)
            with open(self.path("models", folder, name), "wb") as f:
                f.write(picture)
        query = self.path("query.pgm")
        with open(query, "wb") as f:
            f.write(picture)
        for measure in ("intersection", "chi2", "hellinger", "l1"):
            with self.subTest(measure=measure):
                out = self.assertRuns("match", "--measure", measure, "--models", self.path("models"), query)
                self.assertEqual(out.split("\t")[:3], [query, "a", self.path("models", "a", "y.pgm")])

    def test_leave_one_out_prints_the_confusion_table_and_accuracy(self):
        folder, pictures = self.make_set("set", 5, 31)
        histograms = self.normalised([p for _, p in pictures])
        classes = sorted(set(c for c, _ in pictures))
        for measure in ("intersection", "chi2", "hellinger", "l1"):
            with self.subTest(measure=measure):
                counts = {(t, p): 0 for t in classes for p in classes}
                for i, (truth, _) in enumerate(pictures):
                    best, _ = self.nearest(histograms[i], histograms, measure, skip=i)
                    counts[truth, pictures[best][0]] += 1
                out = self.assertRuns("match", "--leave-one-out", "--measure", measure, folder)
                lines = out.splitlines()
                self.assertEqual(lines[0], "rows: true class, columns: predicted class")
                self.assertEqual(lines[1].split(), classes)
                table = [line.split() for line in lines[2:lines.index("")]]
                self.assertEqual([row[0] for row in table], classes)
                self.assertEqual({(t, p): int(table[r][1 + c]) for r, t in enumerate(classes)
                                  for c, p in enumerate(classes)}, counts)
                correct = sum(counts[c, c] for c in classes)
                self.assertEqual(lines[-1], "accuracy: %.3f (%d of %d)" % (correct / len(pictures), correct, len(pictures)))
                self.assertGreaterEqual(correct / len(pictures), 0.9)
                self.assertEqual(self.assertRuns("match", "--leave-one-out", "--measure", measure, "--jobs", "4", folder), out)

    def test_failed_pictures_are_reported_and_left_out(self):
        folder, pictures = self.make_set("set", 3, 41, classes=("hstripes", "vstripes"))
        broken = os.path.join(folder, "hstripes", "broken.pgm")
        with open(broken, "wb") as f:
            f.write(b"P5\n40 40\n255\n")
        rc, out, err = run("match", "--leave-one-out", folder)
        self.assertEqual((rc, err), (1, "tesk: %s: truncated: fewer pixel bytes than the header announces\n" % broken))
        self.assertTrue(out.endswith("(6 of 6)\n"), out)

        rc, out, err = run("match", "--models", folder, pictures[0][1], self.path("missing.pgm"), pictures[4][1])
        self.assertEqual(rc, 1)
        self.assertEqual(err, "tesk: %s: truncated: fewer pixel bytes than the header announces\n"
                              "tesk: %s: no such file\n" % (broken, self.path("missing.pgm")))
        self.assertEqual([line.split("\t")[:3] for line in out.splitlines()],
                         [[pictures[0][1], "hstripes", pictures[0][1]], [pictures[4][1], "vstripes", pictures[4][1]]])

        empty = self.path("empty")
        os.makedirs(os.path.join(empty, "class"))
        self.assertEqual(run("match", "--models", empty, pictures[0][1]),
                         (1, "", "tesk: %s: no readable pictures in its subfolders (one subfolder per class)\n" % empty))
        self.assertEqual(run("match", "--leave-one-out", empty),
                         (1, "", "tesk: %s: leave-one-out needs at least two readable pictures in its subfolders\n" % empty))


class ClassifyTests(ToolTest):
    def test_example_trains_on_folders_and_reports_accuracy(self):
        classes = ("checker", "hstripes", "vstripes")
        textures.write_set(self.path("train"), 6, 40, 51, classes)
        textures.write_set(self.path("test"), 3, 40, 52, classes)
        model = self.path("textures.model")
        process = subprocess.run([CLASSIFY, self.path("train"), self.path("test"), model],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
        self.assertEqual((process.returncode, process.stderr), (0, b""))
        lines = process.stdout.decode().splitlines()
        self.assertEqual(lines[-1], "accuracy: 1.000 (9 of 9)")
        with open(model) as f:
            self.assertTrue(f.read().startswith("svm_type c_svc\n"))


def run_with_tool(script):
    """The main of a test file that needs only the tool: `script --tool PATH [unittest arguments]`."""
    global TOOL
    arguments = sys.argv[1:]
    if arguments[:1] == ["--tool"] and len(arguments) >= 2:
        TOOL = arguments[1]
        arguments = arguments[2:]
    if not TOOL:
        sys.exit("usage: %s --tool PATH [unittest arguments]" % script)
    unittest.main(argv=[sys.argv[0], *arguments], verbosity=2)


def main():
    global TOOL, CLASSIFY
    arguments = sys.argv[1:]
    while arguments and arguments[0] in ("--tool", "--classify"):
        if arguments[0] == "--tool":
            TOOL = arguments[1]
        else:
            CLASSIFY = arguments[1]
        arguments = arguments[2:]
    if not TOOL:
        sys.exit("usage: test_tool.py --tool PATH [--classify PATH] [unittest arguments]")
    unittest.main(argv=[sys.argv[0], *arguments], verbosity=2)


if __name__ == "__main__":
    main()
