#!/usr/bin/python3
"""Sets of joint histograms ("A ; B") in tesk histogram and tesk match.

    /usr/bin/python3 test_sets.py --tool PATH [unittest arguments]

The oracle: the same pictures through each histogram alone, with the same treatment and border,
its keys moved up by the keys of the histograms before it (the product of their bin counts times
their cells), the values written as the tool writes them for that histogram alone.
"""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tool  # noqa: E402
from test_tool import RecognitionTest, ToolTest, default_border, parse_text, run, smooth_grey, write_pnm  # noqa: E402

# Lx(2) is read by both histograms, quantised differently in each.
SET = "Lx(2,8,-30,30)+Ly(2,8,-30,30) ; Lxx(1,6,-20,20)+Lx(2,4,-30,30)"
HISTOGRAMS = [h.strip() for h in SET.split(";")]


def cell_keys(histogram):
    return math.prod(int(term.split(",")[1]) for term in histogram.split("+"))


def moved(line, offset, base):
    """The pairs of a line with every key moved up by `offset`; `base` words before them (a
    LibSVM label) and a name before a tab kept apart."""
    name, tab, rest = line.rpartition("\t")
    words = rest.split()
    pairs = ["%d:%s" % (int(k) + offset, v) for k, v in (w.split(":") for w in words[base:])]
    return name + tab, words[:base], pairs


class SetHistogramTests(ToolTest):
    def pictures(self):
        paths = []
        for i, (w, h) in enumerate([(37, 29), (24, 41)]):
            paths.append(self.path("p%d.pgm" % i))
            write_pnm(paths[-1], smooth_grey(w, h, 30 + i))
        return paths

    def expected(self, options, paths, cells):
        """The set's lines from each histogram alone, at the set's border."""
        border = ["--border", str(max(default_border(h) for h in HISTOGRAMS))]
        if "--border" in options:
            border = []
        base = 1 if "--libsvm" in options else 0
        alone = [self.assertRuns("histogram", "--spec", h, *border, *options, *paths).splitlines() for h in HISTOGRAMS]
        self.assertEqual(len({len(lines) for lines in alone}), 1)
        lines = []
        for parts in zip(*alone):
            offset, prefix, words = 0, None, []
            for h, line in zip(HISTOGRAMS, parts):
                name, label, pairs = moved(line, offset, base)
                prefix = prefix if prefix is not None else name + " ".join(label + [""]) if label else name
                words += pairs
                offset += cell_keys(h) * cells
            lines.append(prefix + " ".join(words) + ("" if "--libsvm" in options else " "))
        return lines

    def test_a_sets_lines_are_each_histogram_alone_with_its_keys_moved_up(self):
        paths = self.pictures()
        cases = [
            ("counts", [], 1),
            ("normalised", ["--normalize"], 1),
            ("grid, power and workers", ["--grid", "3", "--power", "0.5", "--jobs", "2"], 9),
            ("own border", ["--border", "2", "--normalize"], 1),
            ("LibSVM with a label", ["--libsvm", "--label", "3", "--grid", "2"], 4),
            ("precision and names", ["--precision", "6", "--names", "--normalize"], 1),
        ]
        for name, options, cells in cases:
            with self.subTest(name):
                out = self.assertRuns("histogram", "--spec", SET, *options, *paths)
                self.assertEqual(out.splitlines(), self.expected(options, paths, cells))
                keys = [int(p.split(":")[0]) for line in out.splitlines() for p in line.split("\t")[-1].split()[
                    1 if "--libsvm" in options else 0:]]
                self.assertLess(max(keys), sum(cell_keys(h) for h in HISTOGRAMS) * cells + (1 if "--libsvm" in options else 0))
                self.assertGreaterEqual(max(keys), cell_keys(HISTOGRAMS[0]) * cells, "the second histogram is there")

    def test_a_labelled_set_of_class_folders(self):
        folder = self.path("classes")
        for c, seed in (("a", 1), ("b", 2)):
            os.makedirs(os.path.join(folder, c))
            write_pnm(os.path.join(folder, c, "x.pgm"), smooth_grey(30, 30, seed))
        out = self.assertRuns("histogram", "--spec", SET, "--libsvm", "--classes", folder, "--classes-file",
                              self.path("names.txt"))
        paths = [os.path.join(folder, c, "x.pgm") for c in "ab"]
        expected = self.expected(["--libsvm"], paths, 1)
        self.assertEqual(out.splitlines(), [str(i) + line[1:] for i, line in enumerate(expected)])

    def test_thinning_does_not_go_with_a_set_and_one_histogram_keeps_it(self):
        picture = self.pictures()[0]
        rc, out, err = run("histogram", "--spec", SET, "--filter", "0.01", picture)
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err.splitlines()[0], "tesk: --filter does not go with a set of joint histograms (a --spec "
                                              "with ';'), whose histograms would each be thinned by the pixels of all")
        self.assertRuns("histogram", "--spec", HISTOGRAMS[0], "--filter", "0.01", picture)
        # A ';' inside brackets is no set: the term is refused as ever.
        rc, _, err = run("histogram", "--spec", "Lx(2;8)", "--filter", "0.01", picture)
        self.assertEqual(rc, 2)
        self.assertIn("term 1 ('Lx(2;8)')", err)

    def test_a_refused_set_is_a_usage_error_naming_the_term(self):
        picture = self.pictures()[0]
        for name, spec, said in [("empty histogram", "Lx(2,8);", "term 2 is empty"),
                                 ("bad term in the second", "Lx(2,8);Ly(2,0)", "term 2 ('Ly(2,0)')")]:
            with self.subTest(name):
                rc, out, err = run("histogram", "--spec", spec, picture)
                self.assertEqual((rc, out), (2, ""))
                self.assertIn(said, err.splitlines()[0])
        # A set the library refuses when it is built is said once, in the tool's words.
        for command in (["histogram", picture], ["match", "--leave-one-out", self.path("nowhere")]):
            with self.subTest(command[0] + ": keys beyond a histogram key"):
                rc, out, err = run(*command[:1], "--spec", "Lx(1,8);Ly(1,8)", "--grid", "20000", *command[1:])
                self.assertEqual((rc, out), (2, ""))
                self.assertEqual(err.splitlines(), [
                    "tesk: the set spans 6400000000 keys; a histogram key holds at most 2147483647",
                    f"tesk: try 'tesk {command[0]} --help'"])
        for command in (["maps", "--out", self.path("maps")], ["compare", picture]):
            with self.subTest(command[0]):
                rc, _, err = run(*command, "--spec", SET, picture)
                self.assertEqual(rc, 2)
                self.assertIn("holds 2 joint histograms separated by ';', where one joint histogram is read", err)


class SetMatchTests(RecognitionTest):
    def test_match_compares_sets_and_grids_as_their_histograms_give_them(self):
        """The nearest model by the printed histograms of tesk histogram with the same treatment."""
        models_dir, models = self.make_set("models", 3, 41)
        _, queries = self.make_set("queries", 2, 42)
        model_paths = [p for _, p in models]
        query_paths = [p for _, p in queries]
        for name, spec, options in [("set", SET, []), ("grid", HISTOGRAMS[0], ["--grid", "2"]),
                                    ("set and grid", SET, ["--grid", "2"])]:
            with self.subTest(name):
                def histograms(paths):
                    out = self.assertRuns("histogram", "--spec", spec, "--normalize", *options, *paths)
                    return [dict(parse_text(line)) for line in out.splitlines()]

                model_histograms = histograms(model_paths)
                out = self.assertRuns("match", "--spec", spec, "--measure", "l1", *options, "--models", models_dir,
                                      *query_paths)
                for line, query in zip(out.splitlines(), histograms(query_paths)):
                    best, value = self.nearest(query, model_histograms, "l1")
                    fields = line.split("\t")
                    self.assertEqual(fields[2], model_paths[best])
                    self.assertClose(float(fields[3]), value, "l1")
                out = self.assertRuns("match", "--spec", spec, *options, "--leave-one-out", models_dir)
                self.assertIn("accuracy: ", out)

    def test_grid_is_a_whole_number_from_one(self):
        models_dir, _ = self.make_set("models", 1, 43)
        rc, out, err = run("match", "--grid", "0", "--leave-one-out", models_dir)
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("--grid needs a whole number from 1 up, not '0'", err)


if __name__ == "__main__":
    test_tool.run_with_tool(__file__)
