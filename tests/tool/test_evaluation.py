#!/usr/bin/python3
"""The evaluation a person looks at: per-class figures beside the confusion table, and the page of
tesk classify --evaluate DIR --report FILE.html.

    /usr/bin/python3 test_evaluation.py --tool PATH [unittest arguments, e.g. BrowserTests]

The oracles: scikit-learn's classification_report over the class the tool gives each picture on
its own line, the pictures themselves (read with Pillow, averaged with NumPy) for the thumbnails,
and a headless Chromium that loads the page and reports what it shows.
"""
import base64
import html.parser
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image
from sklearn.metrics import classification_report

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tool  # noqa: E402
from test_tool import ToolTest, random_rgb, smooth_grey, textures, write_pnm  # noqa: E402

# A class name and a file name holding what HTML must escape, a byte that is not UTF-8 and a
# placeholder of Qt's string formatting.
ODD_CLASS = b"odd\xe9 <&\"'> %2"
ODD_PICTURE = b"pic <b>&amp;\"'\xe9 %1.pgm"


def run(*arguments, env=None):
    """(status, standard output, standard error), the arguments given as bytes or str, the output
    decoded (the tool writes every name as UTF-8, its other bytes escaped)."""
    process = subprocess.run([os.fsencode(test_tool.TOOL), *map(os.fsencode, arguments)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240,
                             env=dict(os.environ, **(env or {})))
    return process.returncode, process.stdout.decode(), process.stderr.decode()


def shown(name):
    """A name as the tool writes it on a line: a byte that is not UTF-8 as \\xHH."""
    text = os.fsdecode(name).replace("\\", "\\\\")
    return "".join("\\x%02X" % (ord(c) - 0xDC00) if 0xDC80 <= ord(c) <= 0xDCFF else c for c in text)


def read_figures(out):
    """The figures of an evaluation's output: ([(class, (precision, recall, f1, support))],
    {"accuracy": (value, support), "macro avg": (...), "weighted avg": (...)}), the numbers as written."""
    lines = out.splitlines()
    start = lines.index("") + 1
    header = lines[start]
    assert header.split() == ["precision", "recall", "f1-score", "support"], out
    width = len(header) - len(header.lstrip()) - 2   # the class column, two blanks before the first figure
    rows = []
    means = {}
    end = lines.index("", start)
    for line in lines[start + 1:end]:
        rows.append((line[:width].rstrip(), tuple(line[width:].split())))
    for line in lines[end + 1:lines.index("", end + 1)]:
        means[line[:width].rstrip()] = tuple(line[width:].split())
    assert lines[-1].startswith("accuracy: "), out
    return rows, means


def write_sets(root):
    """A training set of textures, and a test set of copies of its pictures, most in their own
    class, some in another: a nearest-neighbour model finds each copy's original, so the test set
    holds misclassified pictures, a class the model never saw (never predicted), a class of the
    model no test picture is of but one is classified as, and one neither of (no figures). Returns
    (train, test) as bytes."""
    train = os.path.join(root, b"train")
    test = os.path.join(root, b"test")
    textures.write_set(os.fsdecode(train), 3, 40, 71)
    os.makedirs(os.path.join(train, b"zeta"))
    write_pnm(os.path.join(train, b"zeta", b"flat.pgm"), np.full((40, 40), 17, np.uint8))
    Image.fromarray(random_rgb(192, 128, 72)).save(os.fsdecode(os.path.join(train, b"checker", b"colour.png")))
    write_pnm(os.path.join(train, b"hstripes", b"wide.pgm"), smooth_grey(300, 97, 73))
    for kind in (b"checker", b"hstripes", b"noise"):
        os.makedirs(os.path.join(test, kind))
        for name in os.listdir(os.path.join(train, kind)):
            shutil.copy(os.path.join(train, kind, name), os.path.join(test, kind, name))
    moves = [(b"hstripes/hstripes-00.pgm", b"checker/h.pgm"), (b"vstripes/vstripes-00.pgm", b"checker/v.pgm"),
             (b"checker/colour.png", b"noise/colour.png"), (b"hstripes/wide.pgm", b"noise/wide.pgm"),
             (b"noise/noise-01.pgm", ODD_CLASS + b"/" + ODD_PICTURE)]
    for source, target in moves:
        os.makedirs(os.path.dirname(os.path.join(test, target)), exist_ok=True)
        shutil.copy(os.path.join(train, source), os.path.join(test, target))
        existing = os.path.join(test, source)
        if os.path.exists(existing):
            os.remove(existing)
    return train, test


class EvaluationTest(ToolTest):
    def setUp(self):
        super().setUp()
        self.root = os.fsencode(self.dir)
        self.train_dir, self.test_dir = write_sets(self.root)
        self.model = os.path.join(self.root, b"nn.model")
        rc, out, err = run("train", "--nearest", "--classes", self.train_dir, "--output", self.model)
        # Nothing but the line of the settings it was trained with.
        self.assertEqual((rc, out, err.startswith("settings: measure intersection;"), err.count("\n")), (0, "", True, 1))

    def predictions(self, *command):
        """[(path, true class, predicted class)] from the tool's line for each picture, the names
        as written; `command` classifies the pictures given after it."""
        found = []
        for kind in sorted(os.listdir(self.test_dir)):
            folder = os.path.join(self.test_dir, kind)
            rc, out, err = run(*command, folder)
            self.assertEqual((rc, err), (0, ""))
            found += [(words[0], shown(kind), words[1]) for words in (line.split("\t") for line in out.splitlines())]
        return found

    def classify_predictions(self):
        return self.predictions("classify", "--model", self.model)


class FiguresTests(EvaluationTest):
    def test_the_figures_are_scikit_learns_classification_report(self):
        cases = [
            ("classify", ["classify", "--model", self.model, "--evaluate", self.test_dir], self.classify_predictions),
            ("match", ["match", "--models", self.train_dir, self.test_dir],
             lambda: self.predictions("match", "--models", self.train_dir)),
        ]
        for name, command, predictions in cases:
            with self.subTest(name):
                rc, out, err = run(*command)
                self.assertEqual((rc, err), (0, ""))
                predicted = predictions()
                truth = [t for _, t, _ in predicted]
                given = [p for _, _, p in predicted]
                # The fixture holds every case of a share with nothing to divide.
                self.assertNotIn(shown(ODD_CLASS), given)
                self.assertIn("vstripes", given)
                self.assertNotIn("vstripes", truth)
                self.assertNotIn("zeta", given)
                oracle = classification_report(truth, given, output_dict=True, zero_division=0)
                rows, means = read_figures(out)
                self.assertEqual([c for c, _ in rows], sorted(set(truth) | set(given)))
                for label, figures in rows + list(means.items()):
                    expected = oracle[label]
                    if label == "accuracy":
                        self.assertEqual(figures, ("%.3f" % expected, str(len(truth))))
                        continue
                    self.assertEqual(int(figures[3]), expected["support"], label)
                    for written, key in zip(figures[:3], ("precision", "recall", "f1-score")):
                        self.assertEqual(len(written.split(".")[1]), 3, written)
                        self.assertLessEqual(abs(float(written) - expected[key]), 0.0005 + 1e-12, (label, key))
                never = dict(rows)[shown(ODD_CLASS)]
                self.assertEqual(never[:3], ("0.000", "0.000", "0.000"))

    def test_an_evaluation_without_pictures_prints_no_figures(self):
        # The only picture cannot be read: the table is empty and the figures are left out.
        empty = os.path.join(self.root, b"broken")
        os.makedirs(os.path.join(empty, b"noise"))
        with open(os.path.join(empty, b"noise", b"cut.pgm"), "wb") as f:
            f.write(b"P5\n40 40\n255\n")
        rc, out, err = run("classify", "--model", self.model, "--evaluate", empty)
        self.assertEqual(rc, 1)
        self.assertIn("truncated", err)
        self.assertNotIn("precision", out)
        self.assertEqual(out.splitlines()[-1], "accuracy: 0.000 (0 of 0)")


class PageParser(html.parser.HTMLParser):
    """What the page holds: the text of every cell of each table by id, every figure's thumbnail
    and caption, and every attribute that could load something."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tables = {}
        self.figures = []
        self.references = []
        self.tags = set()
        self.table = None
        self.row = None
        self.cell = None
        self.caption = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        self.references += [(tag, key, attrs[key]) for key in ("src", "href", "srcset", "action") if key in attrs]
        if tag == "table":
            self.table = self.tables.setdefault(attrs.get("id"), [])
        elif tag == "tr" and self.table is not None:
            self.row = []
            self.table.append(self.row)
        elif tag in ("td", "th") and self.row is not None:
            self.cell = {"text": "", "style": attrs.get("style", "")}
            self.row.append(self.cell)
        elif tag == "figure":
            self.figures.append({"img": None, "path": "", "truth": "", "predicted": ""})
        elif tag == "img" and self.figures:
            self.figures[-1]["img"] = attrs
        elif tag == "span" and attrs.get("class") == "path" and self.figures and self.figures[-1]["img"] is not None:
            self.caption = "path"
        elif tag == "b" and self.figures:
            self.caption = attrs.get("class")

    def handle_endtag(self, tag):
        if tag == "table":
            self.table = None
        elif tag == "tr":
            self.row = None
        elif tag in ("td", "th"):
            self.cell = None
        elif tag in ("span", "b"):
            self.caption = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell["text"] += data
        if self.caption and self.figures:
            self.figures[-1][self.caption] += data


def thumbnail_of(path):
    """The thumbnail the page should show: the picture's pixels averaged over boxes, the longer
    side 96, for the pictures of this fixture (sizes that divide, or under 96)."""
    picture = np.asarray(Image.open(os.fsdecode(path)))
    height, width = picture.shape[:2]
    if max(width, height) <= 96:
        return picture
    step = max(width, height) // 96
    boxes = picture[:height // step * step, :width // step * step].reshape(height // step, step, width // step, step, -1)
    return ((boxes.astype(np.int64).sum(axis=(1, 3)) + step * step // 2) // (step * step)).astype(np.uint8).squeeze()


class ReportTests(EvaluationTest):
    def evaluate_with_report(self, *options):
        page = os.path.join(self.root, b"report.html")
        rc, out, err = run("classify", "--model", self.model, "--evaluate", self.test_dir, "--report", page, *options)
        self.assertEqual((rc, err), (0, ""))
        with open(page, "rb") as f:
            return out, f.read()

    def test_the_page_holds_the_table_the_figures_and_every_misclassified_picture(self):
        out, page = self.evaluate_with_report()
        text = page.decode("utf-8")   # strictly: every name's bytes are escaped
        parsed = PageParser()
        parsed.feed(text)
        parsed.close()
        # Nothing is loaded from anywhere: the pictures are data: URIs, there is no script, link or
        # frame, and the style sheet fetches nothing.
        self.assertEqual({tag for tag in parsed.tags if tag in ("script", "link", "iframe", "object", "embed")}, set())
        self.assertTrue(all(tag == "img" and key == "src" and value.startswith("data:image/png;base64,")
                            for tag, key, value in parsed.references), parsed.references)
        self.assertNotIn("url(", text)
        # Names are escaped for HTML after the line escapes: the odd class is shown as on a line.
        self.assertIn("odd\\xE9 &lt;&amp;&quot;&#39;&gt; %2", text)
        self.assertNotIn("<&", text)

        predicted = self.classify_predictions()
        classes = sorted(set(os.listdir(self.train_dir)) | set(os.listdir(self.test_dir)))
        names = [shown(c) for c in classes]
        table = parsed.tables["confusion"]
        self.assertEqual([cell["text"] for cell in table[0][1:]], names)
        self.assertEqual([row[0]["text"] for row in table[1:]], names)
        counted = {(t, p): 0 for t in names for p in names}
        for _, truth, given in predicted:
            counted[truth, given] += 1
        self.assertEqual({(names[r], names[c]): int(cell["text"]) for r, row in enumerate(table[1:])
                          for c, cell in enumerate(row[1:])}, counted)
        # The figures are those printed.
        rows, means = read_figures(out)
        written = [[cell["text"] for cell in row] for row in parsed.tables["figures"][1:]]
        self.assertEqual(written, [[c, *f] for c, f in rows] + [["accuracy", "", "", *means["accuracy"]]]
                         + [[m, *means[m]] for m in ("macro avg", "weighted avg")])

        # One figure for each misclassified picture, in the order of the pictures, each thumbnail
        # the picture averaged down to 96 pixels on its longer side (never up), grey or colour.
        wrong = [(path, truth, given) for path, truth, given in predicted if truth != given]
        self.assertEqual(len(wrong), 5)
        self.assertEqual([(f["path"], f["truth"], f["predicted"]) for f in parsed.figures], wrong)
        paths = {shown(os.path.join(self.test_dir, c, n)): os.path.join(self.test_dir, c, n)
                 for c in os.listdir(self.test_dir) for n in os.listdir(os.path.join(self.test_dir, c))}
        sizes = {}
        for figure in parsed.figures:
            png = base64.b64decode(figure["img"]["src"].split(",", 1)[1], validate=True)
            self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
            thumbnail = np.asarray(Image.open(io.BytesIO(png)))
            name = os.path.basename(figure["path"])
            sizes[name] = thumbnail.shape
            if name != "wide.pgm":
                np.testing.assert_array_equal(thumbnail, thumbnail_of(paths[figure["path"]]), name)
            shown_size = (int(figure["img"]["width"]), int(figure["img"]["height"]))
            self.assertEqual(max(shown_size), 96)
        self.assertEqual(sizes, {"h.pgm": (40, 40), "v.pgm": (40, 40), "colour.png": (64, 96, 3), "wide.pgm": (31, 96),
                                 shown(ODD_PICTURE): (40, 40)})

        # Worker processes make the same page.
        self.assertEqual(self.evaluate_with_report("--jobs", "3"), (out, page))

    def test_without_the_codecs_the_page_shows_why_a_thumbnail_is_missing(self):
        # The codecs module is looked for beside the libTESK the tool runs with: a copy of the
        # library alone in a folder, chosen by LD_LIBRARY_PATH, has none beside it.
        ldd = subprocess.run(["ldd", test_tool.TOOL], stdout=subprocess.PIPE, check=True).stdout.decode()
        library = re.search(r"^\s*(libTESK\.so\S*) => (\S+)", ldd, re.MULTILINE)
        alone = self.path("lib")
        os.mkdir(alone)
        shutil.copy(library.group(2), os.path.join(alone, library.group(1)))
        page = self.path("report.html")
        rc, out, err = run("classify", "--model", self.model, "--evaluate", self.test_dir, "--report", page,
                           env={"LD_LIBRARY_PATH": alone})
        self.assertEqual(rc, 1)
        self.assertTrue(out.endswith(" of 11)\n"), out)   # of the 12 pictures, colour.png could not be read
        lines = err.splitlines()
        self.assertTrue(lines[0].startswith("tesk: %s/test/noise/colour.png: " % self.dir), lines)
        missing = [os.path.join(self.dir, "test", n) for n in ("checker/h.pgm", "checker/v.pgm", "noise/wide.pgm")]
        missing.append(shown(os.path.join(self.test_dir, ODD_CLASS, ODD_PICTURE)))
        self.assertEqual([line.split(": no thumbnail in the report: ")[0] for line in lines[1:]],
                         ["tesk: " + path for path in missing])
        self.assertTrue(all("the PNG and JPEG codecs could not be loaded" in line for line in lines[1:]), lines)
        parsed = PageParser()
        with open(page, encoding="utf-8") as f:
            text = f.read()
        parsed.feed(text)
        self.assertEqual([f["img"] for f in parsed.figures], [None] * 4)
        self.assertEqual(text.count('<div class="missing">no thumbnail: the PNG and JPEG codecs could not be loaded'), 4)

    def test_report_refusals(self):
        page = os.path.join(self.root, b"report.html")
        cases = [
            ("without --evaluate", ["classify", "--model", self.model, "--report", page, self.test_dir],
             (2, "tesk: --report FILE goes with --evaluate DIR")),
            ("without a name", ["classify", "--model", self.model, "--evaluate", self.test_dir, "--report", ""],
             (2, "tesk: --report needs a file name")),
            ("no such folder", ["classify", "--model", self.model, "--evaluate", self.test_dir,
                                "--report", os.path.join(self.root, b"missing", b"r.html")],
             (1, "tesk: %s/missing/r.html: cannot be written: no folder %s/missing; nothing was computed\n"
              % (self.dir, self.dir))),
        ]
        for name, arguments, (status, message) in cases:
            with self.subTest(name):
                rc, out, err = run(*arguments)
                self.assertEqual((rc, out), (status, ""))
                self.assertTrue(err.startswith(message), err)
        self.assertFalse(os.path.exists(page))


# Written into the page's head before its security policy, so that the policy holds for everything
# the page itself holds; run once the page and every picture in it are loaded.
PROBE = """<script>
window.addEventListener("securitypolicyviolation", function (e) {
  (window.violations = window.violations || []).push(e.violatedDirective + " " + e.blockedURI);
});
window.addEventListener("load", function () {
  var cells = function (id) {
    return Array.from(document.querySelectorAll("#" + id + " tr")).map(function (row) {
      return Array.from(row.children).map(function (cell) {
        return [cell.textContent, getComputedStyle(cell).backgroundColor];
      });
    });
  };
  var probe = document.createElement("pre");
  probe.id = "probe";
  probe.textContent = JSON.stringify({
    confusion: cells("confusion"),
    figures: cells("figures"),
    images: Array.from(document.querySelectorAll("figure.picture")).map(function (figure) {
      var img = figure.querySelector("img");
      // The sums of the channels of the pixels decoded: a picture cut short keeps its declared
      // size, and is complete, but its missing rows are blank.
      var canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      var context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      var sums = [0, 0, 0];
      var pixels = context.getImageData(0, 0, Math.max(1, canvas.width), Math.max(1, canvas.height)).data;
      for (var i = 0; i < pixels.length; i += 4)
        for (var k = 0; k < 3; ++k)
          sums[k] += pixels[i + k];
      return [img.complete, img.naturalWidth, img.naturalHeight, img.width, img.height,
              figure.querySelector("figcaption").textContent, sums];
    }),
    resources: performance.getEntriesByType("resource").map(function (e) { return e.name; }),
    violations: window.violations || []
  });
  document.body.appendChild(probe);
});
</script>
"""


class ProbeReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.inside = False
        self.text = ""

    def handle_starttag(self, tag, attrs):
        self.inside = tag == "pre" and ("id", "probe") in attrs

    def handle_endtag(self, tag):
        self.inside = False

    def handle_data(self, data):
        if self.inside:
            self.text += data


def rgb(colour):
    """(r, g, b) of a computed colour "rgb(r, g, b)"."""
    return tuple(int(v) for v in colour[colour.index("(") + 1:colour.index(")")].split(","))


class BrowserTests(EvaluationTest):
    def setUp(self):
        self.browser = shutil.which("chromium") or shutil.which("chromium-headless-shell")
        if not self.browser:
            self.skipTest("no chromium to load the page in (Debian: apt-get install chromium)")
        super().setUp()

    def browse(self, page, *action):
        """Chromium run once on the page, with a profile of its own and nothing from the network."""
        profile = tempfile.mkdtemp(dir=self.dir)
        command = [self.browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                   "--window-size=1000,1400", *action]
        if os.geteuid() == 0:
            command.append("--no-sandbox")   # Chromium's sandbox refuses to run as root
        process = subprocess.run(command + ["file://" + page], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=120, env=dict(os.environ, HOME=profile))
        self.assertEqual(process.returncode, 0, process.stderr.decode(errors="replace")[-2000:])
        return process.stdout

    def test_a_browser_shows_the_table_the_figures_and_the_thumbnails(self):
        page = os.path.join(self.dir, "report.html")
        rc, out, err = run("classify", "--model", self.model, "--evaluate", self.test_dir, "--report", page)
        self.assertEqual((rc, err), (0, ""))
        with open(page, encoding="utf-8") as f:
            text = f.read()
        probe_page = os.path.join(self.dir, "probe.html")
        with open(probe_page, "w", encoding="utf-8") as f:
            f.write(text.replace("<head>\n", "<head>\n" + PROBE, 1))
        reader = ProbeReader()
        reader.feed(self.browse(probe_page, "--dump-dom").decode())
        self.assertTrue(reader.text, "the probe wrote nothing: the page did not finish loading")
        shows = json.loads(reader.text)
        self.assertEqual((shows["resources"], shows["violations"]), ([], []))

        predicted = self.classify_predictions()
        names = [shown(c) for c in sorted(set(os.listdir(self.train_dir)) | set(os.listdir(self.test_dir)))]
        counted = {(t, p): 0 for t in names for p in names}
        for _, truth, given in predicted:
            counted[truth, given] += 1
        confusion = shows["confusion"]
        self.assertEqual([c[0] for c in confusion[0][1:]], names)
        self.assertEqual([row[0][0] for row in confusion[1:]], names)
        for r, row in enumerate(confusion[1:]):
            total = sum(counted[names[r], p] for p in names)
            for c, (count, colour) in enumerate(row[1:]):
                with self.subTest(cell=(names[r], names[c])):
                    self.assertEqual(int(count), counted[names[r], names[c]])
                    red, green, blue = rgb(colour)
                    share = int(count) / total if total else 0
                    # White for no picture, else green on the diagonal and red elsewhere, the
                    # deeper the larger the share of its row.
                    if share == 0:
                        self.assertEqual((red, green, blue), (255, 255, 255))
                    elif r == c:
                        self.assertGreater(green, max(red, blue))
                    else:
                        self.assertGreater(red, max(green, blue))
                    self.assertAlmostEqual(255 - min(red, green, blue), share * (255 - (34 if r == c else 40)), delta=1)
        rows, means = read_figures(out)
        self.assertEqual([[cell[0] for cell in row] for row in shows["figures"][1:]],
                         [[c, *f] for c, f in rows] + [["accuracy", "", "", *means["accuracy"]]]
                         + [[m, *means[m]] for m in ("macro avg", "weighted avg")])

        wrong = [(path, truth, given) for path, truth, given in predicted if truth != given]
        self.assertEqual(len(shows["images"]), len(wrong))
        natural = {"h.pgm": (40, 40), "v.pgm": (40, 40), "colour.png": (96, 64), "wide.pgm": (96, 31),
                   shown(ODD_PICTURE): (40, 40)}
        thumbnails = [np.asarray(Image.open(io.BytesIO(base64.b64decode(m.group(1)))).convert("RGB"))
                      for m in re.finditer(r'src="data:image/png;base64,([^"]*)"', text)]
        for (complete, width, height, shown_width, shown_height, caption, sums), (path, truth, given), thumbnail \
                in zip(shows["images"], wrong, thumbnails):
            with self.subTest(picture=path):
                # Decoded whole: the pixels the browser drew are the PNG's.
                self.assertTrue(complete)
                self.assertEqual((width, height), natural[os.path.basename(path)])
                self.assertEqual(sums, thumbnail.astype(np.int64).sum(axis=(0, 1)).tolist())
                self.assertEqual(max(shown_width, shown_height), 96)
                self.assertEqual(caption, "%strue %s, predicted %s" % (path, truth, given))

        shot = os.path.join(self.dir, "page.png")
        self.browse(page, "--screenshot=" + shot)
        picture = np.asarray(Image.open(shot).convert("RGB")).reshape(-1, 3)
        colours = {tuple(p) for p in picture[::7]}
        # Not blank: the text, the full green of a class all classified right, the thumbnails' greys.
        self.assertGreater(len(colours), 50)
        self.assertTrue(np.any(np.all(np.abs(picture.astype(int) - (34, 139, 34)) <= 2, axis=1)))


def main():
    arguments = sys.argv[1:]
    if arguments[:1] == ["--tool"]:
        test_tool.TOOL = arguments[1]
        arguments = arguments[2:]
    if not test_tool.TOOL:
        sys.exit("usage: test_evaluation.py --tool PATH [unittest arguments]")
    unittest.main(argv=[sys.argv[0], *arguments], verbosity=2)


if __name__ == "__main__":
    main()
