#!/usr/bin/python3
"""tesk train and tesk classify driven as a user drives them, against independent oracles.

    /usr/bin/python3 test_train.py --tool PATH --svm-train PATH --svm-predict PATH
                                   [--linear-train PATH --linear-predict PATH] [unittest arguments]

The oracles: LibSVM's own svm-train and svm-predict, and LIBLINEAR's liblinear-train and
liblinear-predict, on feature lines made here from the tool's plain LibSVM histograms,
scikit-learn's LinearSVC on the same features, quantiles computed with NumPy from the tool's MAT
maps, tesk match for the nearest-neighbour models, and confusion tables recounted from the
per-picture output.
"""
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np
import scipy.io

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tool  # noqa: E402
from test_tool import ToolTest, parse_libsvm, run, textures  # noqa: E402

SVM_TRAIN = None
SVM_PREDICT = None
LINEAR_TRAIN = None
LINEAR_PREDICT = None
CLASSES = ("checker", "hstripes", "noise", "vstripes")
# Two joint histograms side by side, both reading Lx at scale 2.
SET = "Lx(2,8,-40,40)+Ly(2,8,-40,40) ; Lxx(1,6,-20,20)+Lx(2,4,-40,40)"
# A descriptor given outright, so that a test of the solver's options is not given the defaults'
# descriptor (which train takes when no descriptor option is given).
GIVEN = ["--spec", "Lx(2,16)+Ly(2,16)"]
MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "models")
CHECKSUM = "the model was edited or damaged (checksum)"


def model_fields(path):
    """The header lines of a model as {name: value} (format 2 or 1), the class names under
    "names", and the LibSVM section as bytes."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"tesk-model 2\n"):
        head, _, svm = data.partition(b"\nlibsvm\n")
    else:
        head, _, svm = data.partition(b"\nsolver libsvm\n" if b"\nsolver libsvm\n" in data else b"\nsolver liblinear\n")
    # The setting lines repeat one name: settings_of reads them.
    lines = [line for line in head.decode().split("\n") if not line.startswith("setting ")]
    count = next(i for i, line in enumerate(lines) if line.startswith("classes "))
    fields = dict(line.split(" ", 1) for line in lines[1:count + 1])
    fields["names"] = lines[count + 1:count + 1 + int(fields["classes"])]
    return lines[0], fields, svm


def resealed(data):
    """A format-2 model with its checksum made right again for what follows it, so that an edit
    meets the checks behind the checksum."""
    if not data.startswith(b"tesk-model 2\nchecksum sha256 "):
        return data
    body = data.split(b"\n", 2)[2]
    return b"tesk-model 2\nchecksum sha256 %s\n%s" % (hashlib.sha256(body).hexdigest().encode(), body)


def settings_of(path):
    """A model's setting lines, in order, as (name, value)."""
    with open(path, "rb") as f:
        return [tuple(line[len("setting "):].split(" ", 1)) for line in f.read().decode().split("\n")
                if line.startswith("setting ")]


def without_search_settings(data):
    """A model's bytes from its specification line on, without its checksum and the setting lines
    a search adds."""
    lines = data.split(b"\n")[2:]
    return b"\n".join(line for line in lines if not line.startswith(b"setting search"))


def spec_ranges(spec):
    return [(float(m.group(1)), float(m.group(2))) for m in re.finditer(r",([^,()]+),([^,()]+)\)", spec)]


class TrainTest(ToolTest):
    def make_sets(self, per_class=5, held_apart=3, size=40, seed=61):
        train = self.path("train")
        test = self.path("test")
        textures.write_set(train, per_class, size, seed)
        textures.write_set(test, held_apart, size, seed + 1)
        return train, test

    def train(self, *options):
        model = self.path("m%d.model" % len(os.listdir(self.dir)))
        rc, out, err = run("train", *options, "--output", model)
        self.assertEqual((rc, out), (0, ""), err)
        return model, err

    def classified(self, model, *pictures):
        out = self.assertRuns("classify", "--model", model, *pictures)
        return [line.split("\t") for line in out.splitlines()]

    def libsvm_lines(self, folder, power, *options):
        """The training lines svm-train would be given: the tool's normalised histograms, every
        value raised to the power here, written so they read back exactly."""
        out = self.assertRuns("histogram", "--libsvm", "--normalize", "--classes", folder,
                              "--classes-file", self.path("classes.txt"), *options)
        lines = []
        for line in out.splitlines():
            label, pairs = parse_libsvm(line)
            values = [(k, math.sqrt(v) if power == 0.5 else v ** power) for k, v in pairs]
            lines.append("%d %s\n" % (label, " ".join("%d:%r" % kv for kv in values)))
        return lines


class TrainClassifyTests(TrainTest):
    def test_held_apart_textures_are_classified_and_runs_repeat(self):
        train, test = self.make_sets()
        model, err = self.train("--classes", train, "--fit-ranges", "--search", "--folds", "3")
        pictures = [p for c in CLASSES for p in sorted(os.path.join(test, c, n) for n in os.listdir(os.path.join(test, c)))]
        lines = self.classified(model, *pictures)
        self.assertEqual([line[0] for line in lines], pictures)
        right = sum(line[1] == os.path.basename(os.path.dirname(line[0])) for line in lines)
        self.assertGreaterEqual(right / len(pictures), 0.9)
        with open(model, "rb") as f:
            written = f.read()
        for name, options in (("same seed", []), ("worker processes", ["--jobs", "3"])):
            with self.subTest(name):
                again, again_err = self.train("--classes", train, "--fit-ranges", "--search", "--folds", "3", *options)
                self.assertEqual(again_err, err)
                with open(again, "rb") as f:
                    self.assertEqual(f.read(), written)

    def test_search_prints_every_pair_and_chooses_the_first_best(self):
        train, _ = self.make_sets(per_class=3)
        cases = [
            ("rbf", [], [(c, g) for c in range(-5, 16, 2) for g in range(3, -16, -2)]),
            ("linear", ["--kernel", "linear"], [(c, None) for c in range(-5, 16, 2)]),
            # LIBLINEAR's C range reaches lower: its best C lies below LibSVM's.
            ("liblinear", ["--solver", "liblinear"], [(c, None) for c in range(-11, 6, 2)]),
        ]
        for name, options, pairs in cases:
            with self.subTest(name):
                _, err = self.train("--classes", train, *GIVEN, "--search", "--folds", "3", *options)
                # The settings line comes after the search's lines (ModelFileTests checks it).
                lines = err.splitlines()[:-1]
                self.assertEqual(len(lines), len(pairs) + 1)
                pattern = re.compile(r"C 2\^(-?\d+)(?: gamma 2\^(-?\d+))?: accuracy (\d\.\d{3}) \((\d+) of 12\)")
                found = [pattern.fullmatch(line) for line in lines[:-1]]
                self.assertTrue(all(found), lines)
                self.assertEqual([(int(m.group(1)), m.group(2) and int(m.group(2))) for m in found], pairs)
                for m in found:
                    self.assertEqual(m.group(3), "%.3f" % (int(m.group(4)) / 12))
                best = max(range(len(found)), key=lambda i: (int(found[i].group(4)), -i))
                self.assertEqual(lines[-1], "chosen: " + lines[best])

    def test_a_search_over_ones_own_ranges_or_a_holdout_part_chooses_the_best_pair_it_prints(self):
        """Every pair of the ranges asked for is printed in their order, with the accuracy over
        the validated pictures (all of them with folds; the held-out part alone with --holdout:
        the nearest whole number to the fraction of each class), the first best chosen and
        trained; the same with worker processes, to the byte."""
        train, _ = self.make_sets(per_class=5)
        cases = [
            ("rbf, own ranges, folds", ["--c-range", "3:-1", "--gamma-range", "-4:0:1", "--folds", "2"],
             [(c, g) for c in (3, 1, -1) for g in range(-4, 1)], 20),
            ("rbf, holdout", ["--holdout", "0.3", "--c-range", "0:6:3", "--gamma-range", "1:-1"],
             [(c, g) for c in (0, 3, 6) for g in (1, -1)], 8),
            ("liblinear, holdout, default range", ["--solver", "liblinear", "--holdout", "0.5"],
             [(c, None) for c in range(-11, 6, 2)], 12),
            ("linear kernel, one value", ["--kernel", "linear", "--c-range", "2:2", "--holdout", "0.2"],
             [(2, None)], 4),
            ("set, fitted, holdout", ["--spec", SET, "--grid", "2", "--fit-ranges", "--holdout", "0.3", "--c-range",
                                      "0:2", "--gamma-range", "0:-2"], [(c, g) for c in (0, 2) for g in (0, -2)], 8),
        ]
        pattern = re.compile(r"C 2\^(-?\d+)(?: gamma 2\^(-?\d+))?: accuracy (\d\.\d{3}) \((\d+) of (\d+)\)")
        for name, options, pairs, validated in cases:
            with self.subTest(name):
                given = [] if "--spec" in options else GIVEN
                model, err = self.train("--classes", train, *given, "--search", *options)
                lines = err.splitlines()
                self.assertEqual(len(lines), len(pairs) + 2, lines)
                found = [pattern.fullmatch(line) for line in lines[:-2]]
                self.assertTrue(all(found), lines)
                self.assertEqual([(int(m.group(1)), m.group(2) and int(m.group(2))) for m in found], pairs)
                for m in found:
                    self.assertEqual(int(m.group(5)), validated, m.group(0))
                    self.assertEqual(m.group(3), "%.3f" % (int(m.group(4)) / validated))
                best = max(range(len(found)), key=lambda i: (int(found[i].group(4)), -i))
                self.assertEqual(lines[-2], "chosen: " + lines[best])
                settings = dict(settings_of(model))
                self.assertEqual(float(settings["c"]), 2.0 ** pairs[best][0])
                if pairs[best][1] is not None:
                    self.assertEqual(float(settings["gamma"]), 2.0 ** pairs[best][1])
                holdout = next((options[i + 1] for i, o in enumerate(options) if o == "--holdout"), None)
                self.assertEqual(settings["search"], "holdout " + holdout if holdout else "folds 2")
                with open(model, "rb") as f:
                    written = f.read()
                again, again_err = self.train("--classes", train, *given, "--search", *options, "--jobs", "3")
                self.assertEqual(again_err, err)
                with open(again, "rb") as f:
                    self.assertEqual(f.read(), written)

    def test_models_equal_svm_train_and_predictions_equal_svm_predict(self):
        """The class is svm-predict's without -b (the decision function's) in every case, with or
        without --probability; the probabilities are svm-predict -b 1's."""
        train, test = self.make_sets(per_class=4, held_apart=2)
        cases = [
            ("rbf", ["-c", "4", "-g", "0.5"], ["-c", "4", "-g", "0.5"], 0.5, []),
            ("linear power 1", ["--kernel", "linear", "-c", "2", "--power", "1"], ["-t", "0", "-c", "2"], 1.0, []),
            ("grid", ["--grid", "2", "-c", "8", "-g", "0.25"], ["-c", "8", "-g", "0.25"], 0.5, ["--grid", "2"]),
            ("probability", ["--probability", "-c", "4", "-g", "0.5"], ["-b", "1", "-c", "4", "-g", "0.5"], 0.5, []),
            # Here the largest estimate belongs to another class than the decision's for the test pictures.
            ("probability disagreeing", ["--probability", "--grid", "2", "-c", "0.125", "-g", "1"],
             ["-b", "1", "-c", "0.125", "-g", "1"], 0.5, ["--grid", "2"]),
            ("set", ["--spec", SET, "--grid", "2", "-c", "4", "-g", "0.25"], ["-c", "4", "-g", "0.25"], 0.5,
             ["--spec", SET, "--grid", "2"]),
        ]
        for name, options, svm_options, power, histogram_options in cases:
            with self.subTest(name):
                given = [] if "--spec" in options else ["--spec", "Lx(2,8,-40,40)+Ly(2,8,-40,40)"]
                model, _ = self.train("--classes", train, *given, *options)
                with open(self.path("train.svm"), "w") as f:
                    f.writelines(self.libsvm_lines(train, power, *given, *histogram_options))
                reference = self.path("reference.model")
                subprocess.run([SVM_TRAIN, "-q", *svm_options, self.path("train.svm"), reference], check=True)
                with open(reference, "rb") as f:
                    self.assertEqual(model_fields(model)[2], f.read(), "the LibSVM section is svm-train's model")

                with open(self.path("test.svm"), "w") as f:
                    f.writelines(self.libsvm_lines(test, power, *given, *histogram_options))

                def svm_predict(*arguments):
                    subprocess.run([SVM_PREDICT, *arguments, self.path("test.svm"), reference, self.path("predicted")],
                                   check=True, stdout=subprocess.DEVNULL)
                    with open(self.path("predicted")) as f:
                        return f.read().splitlines()

                decided = [int(line) for line in svm_predict()]
                pictures = [os.path.join(test, c) for c in CLASSES]
                names = model_fields(model)[1]["names"]
                self.assertEqual([names.index(row[1]) for row in self.classified(model, *pictures)], decided)
                if "-b" not in svm_options:
                    continue
                estimated = svm_predict("-b", "1")
                header, estimated = estimated[0].split()[1:], estimated[1:]
                rows = self.classified(model, "--probability", *pictures)
                self.assertEqual([names.index(row[1]) for row in rows], decided)
                if name == "probability disagreeing":
                    self.assertNotEqual([int(line.split()[0]) for line in estimated], decided)
                for row, line in zip(rows, estimated):
                    given = dict(item.split(":") for item in row[2:])
                    estimates = dict(zip(header, line.split()[1:]))
                    self.assertEqual(list(given), names)
                    for label, value in estimates.items():
                        self.assertAlmostEqual(float(given[names[int(label)]]), float(value), places=5)

    def test_fitted_ranges_are_the_numpy_quantiles_of_the_maps(self):
        train, _ = self.make_sets(per_class=2)
        spec = "L(1,8)+Lxx(2,6)+Lxy(3,6,-1,1)"
        border = 7
        cases = [("default quantile", [], 0.005), ("given quantile", ["--quantile", "0.1"], 0.1),
                 ("extremes", ["--quantile", "0"], 0.0)]
        pictures = [p for c in CLASSES for p in sorted(os.path.join(train, c, n) for n in os.listdir(os.path.join(train, c)))]
        values = [[], [], []]
        for i, picture in enumerate(pictures):
            out_dir = self.path("maps%d" % i)
            self.assertRuns("maps", "--spec", spec, "--out", out_dir, picture)
            for t, (kind, scale) in enumerate((("L", 1), ("Lxx", 2), ("Lxy", 3))):
                stem = os.path.splitext(os.path.basename(picture))[0]   # maps go into a folder per picture
                mat = scipy.io.loadmat(os.path.join(out_dir, stem, "%d-%s-%d.mat" % (t + 1, kind, scale)))["%s_%d" % (kind, t + 1)]
                values[t].append(mat[border:-border, border:-border].ravel())
        values = [np.concatenate(v) for v in values]
        for name, options, q in cases:
            with self.subTest(name):
                model, _ = self.train("--classes", train, "--spec", spec, "--border", str(border), "--fit-ranges",
                                      *options, "-c", "1")
                fitted = spec_ranges(model_fields(model)[1]["specification"])
                for t in range(3):
                    low, high = np.quantile(values[t], [q, 1 - q])
                    self.assertTrue(math.isclose(fitted[t][0], low, rel_tol=1e-12, abs_tol=1e-12), (t, fitted[t], low))
                    self.assertTrue(math.isclose(fitted[t][1], high, rel_tol=1e-12, abs_tol=1e-12), (t, fitted[t], high))

    def test_a_fit_over_workers_gives_the_ranges_of_one_process(self):
        """The workers compute the pictures' values and the fit takes them in picture order, so the
        model is the same to the last bit, past the exact limit too: beyond 2^22 interior pixels the
        fit keeps a sample drawn in the order the pixels come, whose ranges are near the exact
        quantiles but not at them. Pictures of different sizes, so that batches come back out of
        order."""
        rng = np.random.default_rng(5)
        spec = "Lx(1,4)"
        for name, size, per_class, sampled in (("exact", 40, 6, False), ("sampled", 500, 9, True)):
            with self.subTest(name):
                top = self.path(name)
                for c, kind in enumerate(("waves", "noise")):
                    os.makedirs(os.path.join(top, kind))
                    for i in range(per_class):
                        h, w = size + 7 * i, size + 3 * c
                        y, x = np.mgrid[0:h, 0:w]
                        wave = 60 * np.sin(0.3 * x + 0.1 * y + i) if kind == "waves" else 0
                        pixels = np.clip(128 + wave + rng.normal(0, 30, (h, w)), 0, 255).astype(np.uint8)
                        test_tool.write_pnm(os.path.join(top, kind, "%s-%02d.pgm" % (kind, i)), pixels)
                models = []
                for options in ([], ["--jobs", "3"]):
                    model, _ = self.train("--classes", top, "--spec", spec, "--border", "0", "--fit-ranges",
                                          "--quantile", "0.01", *options)
                    with open(model, "rb") as f:
                        models.append(f.read())
                self.assertEqual(models[1], models[0])
                maps = self.path(name + "-maps")
                for kind in ("waves", "noise"):
                    self.assertRuns("maps", "--spec", spec, "--format", "pgm", "--out", maps, os.path.join(top, kind))
                values = np.concatenate([scipy.io.loadmat(os.path.join(maps, n, "1-Lx-1.mat"))["Lx_1"].ravel()
                                         for n in sorted(os.listdir(maps))])
                self.assertEqual(values.size > 2 ** 22, sampled)
                exact = np.quantile(values, [0.01, 0.99])
                fitted = spec_ranges(model_fields(model)[1]["specification"])[0]
                if sampled:
                    self.assertNotEqual(fitted, tuple(exact))
                    np.testing.assert_allclose(fitted, exact, atol=0.02 * (exact[1] - exact[0]))
                else:
                    self.assertEqual(fitted, tuple(exact))

    def test_a_sets_fit_is_each_histograms_fit_alone(self):
        """A range is the quantiles of its term's output, whichever histogram quantises it and
        however: each distinct kind and scale of a set is fitted once, and every term reading it
        gets what a fit of its own histogram alone gives it, exact or sampled, with workers or
        without. The set model's features are then those of tesk histogram with its
        specification."""
        rng = np.random.default_rng(8)
        for name, size, per_class in (("exact", 40, 3), ("sampled", 500, 9)):
            top = self.path(name)
            for c, kind in enumerate(("waves", "noise")):
                os.makedirs(os.path.join(top, kind))
                for i in range(per_class):
                    h, w = size + 7 * i, size + 3 * c
                    y, x = np.mgrid[0:h, 0:w]
                    wave = 60 * np.sin(0.3 * x + 0.1 * y + i) if kind == "waves" else 0
                    pixels = np.clip(128 + wave + rng.normal(0, 30, (h, w)), 0, 255).astype(np.uint8)
                    test_tool.write_pnm(os.path.join(top, kind, "%s-%02d.pgm" % (kind, i)), pixels)
            common = ["--nearest", "--classes", top, "--border", "3", "--fit-ranges", "--quantile", "0.01"]
            alone = []
            for histogram in SET.split(";"):
                model, _ = self.train(*common, "--spec", histogram)
                alone += spec_ranges(model_fields(model)[1]["specification"])
            for options in ([], ["--jobs", "3"]):
                with self.subTest(name, options=options):
                    model, _ = self.train(*common, "--spec", SET, *options)
                    spec = model_fields(model)[1]["specification"]
                    self.assertEqual(spec.count(";"), 1)
                    self.assertEqual(spec_ranges(spec), alone)
            if name == "exact":
                pictures = [os.path.join(top, kind) for kind in ("waves", "noise")]
                self.assertEqual(self.assertRuns("histogram", "--model", model, *pictures),
                                 self.assertRuns("histogram", "--spec", spec, "--border", "3", "--grid", "1", *pictures))

    def test_search_fits_each_folds_ranges_without_its_validation_pictures(self):
        """Two folds of two classes: a holds "normal" (100 | 160) and "outlier" (100 | 250), b two
        copies of 100 | 120 (left half | right half), counted as L(0,2) over ranges fitted to the
        extremes. Class a's pictures go to different folds, and b's are alike, so whatever the seed
        one fold trains on normal and validates outlier, the other the reverse.
        - Fitted without its validation part, the first fold's range is 100..160: normal is half in
          each bin, b all in the low one, and outlier (250 clamped to the top bin) looks like normal:
          both validation pictures right. The second fold's range is 100..250 either way, where
          normal looks like b: one right.
        - Had the first fold's range seen its validation pictures, it would be 100..250 too:
          normal and b, alike, train a decision that is the same everywhere, and one of outlier and
          b would be wrong: 2 of 4 instead of 3."""
        top = self.path("leak")
        for name, right in (("a/normal", 160), ("a/outlier", 250), ("b/1", 120), ("b/2", 120)):
            os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
            pixels = np.full((12, 12), 100, np.uint8)
            pixels[:, 6:] = right
            test_tool.write_pnm(os.path.join(top, name + ".pgm"), pixels)
        cases = [("rbf", ["--seed", "1"]), ("rbf, another split", ["--seed", "2"]),
                 ("linear", ["--kernel", "linear", "--seed", "3"])]
        for name, options in cases:
            with self.subTest(name):
                model, err = self.train("--classes", top, "--spec", "L(0,2)", "--fit-ranges", "--quantile", "0",
                                        "--search", "--folds", "2", *options)
                lines = err.splitlines()[:-1]   # the settings line last
                self.assertGreater(len(lines), 1)
                for line in lines:
                    self.assertTrue(line.endswith(": accuracy 0.750 (3 of 4)"), line)
                # The model itself is fitted over every picture.
                self.assertEqual(model_fields(model)[1]["specification"], "L(0,2,100,250)")

    def test_nearest_models_classify_as_match_does(self):
        train, test = self.make_sets(per_class=3, held_apart=2)
        one = ["--grid", "1"]
        for measure, k, options in (("chi2", 1, one), ("intersection", 3, one), ("l1", 2, one),
                                    ("l1", 1, ["--spec", SET, "--grid", "2"])):
            with self.subTest(measure=measure, k=k, options=options):
                model, _ = self.train("--nearest", "--measure", measure, "-k", str(k), "--classes", train, *options)
                folders = [os.path.join(test, c) for c in CLASSES]
                matched = self.assertRuns("match", "--measure", measure, "-k", str(k), *options, "--models", train,
                                          *folders)
                self.assertEqual(self.classified(model, *folders),
                                 [line.split("\t")[:2] for line in matched.splitlines()])

    def test_a_picture_inside_the_border_names_where_the_border_came_from(self):
        train, _ = self.make_sets(per_class=2)
        small = test_tool.write_pnm(self.path("small.pgm"), np.full((30, 18), 90, np.uint8))
        cases = [
            ("svm model", ["--border", "9"], "18x30 pixels leave nothing inside the model's border of 9 pixels"),
            ("nearest model", ["--nearest", "--border", "9"],
             "18x30 pixels leave nothing inside the model's border of 9 pixels"),
        ]
        for name, options, reason in cases:
            with self.subTest(name):
                model, _ = self.train("--classes", train, *options)
                for command in ("classify", "histogram"):
                    self.assertEqual(run(command, "--model", model, small), (1, "", "tesk: %s: %s\n" % (small, reason)))
        # Where the border is an option of the command, the message names the option.
        self.assertEqual(run("histogram", "--border", "9", small),
                         (1, "", "tesk: %s: 18x30 pixels leave nothing inside a border of 9 (--border)\n" % small))

    def test_evaluate_prints_the_table_of_the_pictures_classes(self):
        train, test = self.make_sets(per_class=3, held_apart=2)
        # A class the model never saw joins the table as a row of its own.
        os.rename(os.path.join(test, "noise"), os.path.join(test, "unseen"))
        model, _ = self.train("--classes", train, "-c", "0.05", "-g", "8")
        names = sorted(set(CLASSES) | {"unseen"})
        counts = {(t, p): 0 for t in names for p in names}
        for folder in os.listdir(test):
            for picture, predicted in self.classified(model, os.path.join(test, folder)):
                counts[folder, predicted] += 1
        out = self.assertRuns("classify", "--model", model, "--evaluate", test)
        lines = out.splitlines()
        self.assertEqual(lines[0], "rows: true class, columns: predicted class")
        self.assertEqual(lines[1].split(), names)
        table = {(row.split()[0], names[c]): int(v) for row in lines[2:lines.index("")] for c, v in enumerate(row.split()[1:])}
        self.assertEqual(table, counts)
        correct = sum(counts[c, c] for c in names)
        self.assertEqual(lines[-1], "accuracy: %.3f (%d of %d)" % (correct / 8, correct, 8))


class DefaultsTests(TrainTest):
    def test_what_the_command_line_leaves_is_the_defaults_printed_as_options_that_give_the_same_model(self):
        """Without descriptor or solver options train takes the defaults for the folder (six joint
        histograms at scales 1, 2 and 4, a grid of the pictures' side / 4, border 0, fitted ranges;
        for a small folder LibSVM's RBF kernel over a hold-out search), says them as the options they
        stand for, and records which parts it took: the same options typed give the same model, but
        for that line. Either part given leaves the other to the defaults."""
        train, test = self.make_sets(per_class=6, size=32)
        six = " ; ".join("Lx(%d,8)+Ly(%d,8) ; Lxx(%d,6)+Lyy(%d,6)+Lxy(%d,6)" % ((s,) * 5) for s in (1, 2, 4))
        descriptor = ["--spec", six, "--grid", "8", "--border", "0", "--power", "0.5", "--fit-ranges", "--quantile",
                      "0.005"]
        # 1 / (6 histograms x 64 cells) lies nearest 2^-9: gamma 2^-10 and 2^-8.
        solver = ["--solver", "libsvm", "--kernel", "rbf", "--search", "--holdout", "0.2", "--c-range", "0:6:3",
                  "--gamma-range", "-10:-8:2"]
        cases = [("nothing given", [], descriptor + solver, "descriptor solver"),
                 ("a solver's option given", ["-c", "2"], descriptor, "descriptor"),
                 ("a descriptor's option given: one histogram in 2 x 2 cells, 1 / 4 = 2^-2", ["--grid", "2"],
                  ["--solver", "libsvm", "--kernel", "rbf", "--search", "--holdout", "0.2", "--c-range", "0:6:3",
                   "--gamma-range", "-3:-1:2"], "solver"),
                 ("nearest neighbours", ["--nearest"], [], None)]
        for name, given, defaults, parts in cases:
            with self.subTest(name):
                model, err = self.train("--classes", train, *given)
                said = [line for line in err.splitlines() if line.startswith("defaults for ")]
                settings = dict(settings_of(model))
                if parts is None:
                    self.assertEqual((said, settings.get("defaults")), ([], None))
                    continue
                typed = " ".join('"%s"' % word if " " in word or "(" in word else word for word in defaults)
                self.assertEqual(said, ["defaults for 24 pictures of 4 classes: " + typed])
                self.assertEqual(settings["defaults"], parts)
                typed_model, typed_err = self.train("--classes", train, *given, *defaults)
                with open(model, "rb") as f, open(typed_model, "rb") as g:
                    self.assertEqual(without_search_settings(f.read()).replace(b"setting defaults %s\n" % parts.encode(),
                                                                               b""),
                                     without_search_settings(g.read()))
        model, _ = self.train("--classes", train)
        pictures = [os.path.join(test, c, n) for c in CLASSES for n in sorted(os.listdir(os.path.join(test, c)))]
        right = sum(line[1] == os.path.basename(os.path.dirname(line[0])) for line in self.classified(model, *pictures))
        self.assertGreaterEqual(right / len(pictures), 0.9)


class ModelFeaturesTests(TrainTest):
    """tesk histogram --model writes the features a model was trained on, which tesk classify
    computes of every picture: its specification with its ranges, border, grid, normalisation
    and power, the pictures read as it records."""

    def settings(self, model):
        """The options of tesk histogram that give the model's features, from its header."""
        fields = model_fields(model)[1]
        return ["--spec", fields["specification"], "--border", fields["border"], "--grid", fields["grid"],
                "--power", fields["power"]]

    def test_the_features_are_those_classify_gives_the_model(self):
        """The lines equal tesk histogram's with the model's settings written out, and svm-predict
        on them with the model's own LibSVM part decides as tesk classify does."""
        train, test = self.make_sets(per_class=3, held_apart=2)
        cases = [
            ("grid, fitted ranges, power 0.5", ["--grid", "2", "--fit-ranges", "-c", "4"]),
            ("another specification and border, power 1", ["--spec", "Lxx(1,6)+Ly(3,5)", "--border", "8",
                                                           "--power", "1", "--kernel", "linear"]),
            ("fitted ranges, given quantile, power 0.25", ["--fit-ranges", "--quantile", "0.05", "--power", "0.25"]),
        ]
        for name, options in cases:
            with self.subTest(name):
                model, _ = self.train("--classes", train, *options)
                features = self.assertRuns("histogram", "--model", model, "--libsvm", "--classes", test,
                                           "--classes-file", self.path("classes.txt"))
                written_out = self.assertRuns("histogram", *self.settings(model), "--libsvm", "--classes", test,
                                              "--classes-file", self.path("classes.txt"))
                self.assertEqual(features, written_out)
                self.assertEqual(self.assertRuns("histogram", "--model", model, "--jobs", "2", "--libsvm", "--classes",
                                                 test, "--classes-file", self.path("classes.txt")), features)
                plain = self.assertRuns("histogram", "--normalize", "--libsvm", "--classes", test,
                                        "--classes-file", self.path("classes.txt"))
                self.assertNotEqual(features, plain)
                with open(self.path("features.svm"), "w") as f:
                    f.write(features)
                with open(self.path("libsvm.model"), "wb") as f:
                    f.write(model_fields(model)[2])
                subprocess.run([SVM_PREDICT, self.path("features.svm"), self.path("libsvm.model"),
                                self.path("predicted")], check=True, stdout=subprocess.DEVNULL)
                with open(self.path("predicted")) as f:
                    decided = [int(line) for line in f.read().splitlines()]
                names = model_fields(model)[1]["names"]
                classified = self.classified(model, *[os.path.join(test, c) for c in CLASSES])
                self.assertEqual([names.index(row[1]) for row in classified], decided)

    def test_a_nearest_models_features_are_its_stored_histograms(self):
        train, _ = self.make_sets(per_class=2)
        for name, options in (("one cell", []), ("grid", ["--grid", "3"]), ("border", ["--border", "9"])):
            with self.subTest(name):
                model, _ = self.train("--nearest", "--classes", train, *options)
                with open(model) as f:
                    lines = f.read().split("\n")
                count = int(next(line for line in lines if line.startswith("histograms ")).split()[1])
                stored = lines[lines.index("histograms %d" % count) + 1:][:count]
                features = self.assertRuns("histogram", "--model", model, "--libsvm", "--classes", train,
                                           "--classes-file", self.path("classes.txt"))
                self.assertEqual([parse_libsvm(line) for line in features.splitlines()],
                                 [parse_libsvm(line) for line in stored])

    def test_pictures_are_read_as_the_model_records(self):
        """Vertical stripes stored with EXIF orientation 6: the features of the turned or the stored
        pixels, as the model records, or the stored ones with --no-orientation."""
        from PIL import Image
        train, _ = self.make_sets(per_class=2)
        stripes = np.array(textures.texture("vstripes", 40, textures.random.Random(4)), np.uint8)
        exif = Image.Exif()
        exif[0x0112] = 6
        picture = self.path("turned.jpg")
        Image.fromarray(stripes).save(picture, quality=100, exif=exif.tobytes())
        turned, _ = self.train("--classes", train, "--grid", "2")
        stored, _ = self.train("--classes", train, "--grid", "2", "--no-orientation")
        cases = [
            ("trained turned", turned, [], []),
            ("trained turned, read stored", turned, ["--no-orientation"], ["--no-orientation"]),
            ("trained on the stored pixels", stored, [], ["--no-orientation"]),
            ("format 1", os.path.join(MODELS, "format1-svm.model"), [], []),
        ]
        for name, model, options, reading in cases:
            with self.subTest(name):
                rc, out, err = run("histogram", "--model", model, *options, picture)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, self.assertRuns("histogram", *self.settings(model), *reading, picture))
                other = ["--no-orientation"] if not reading else []
                self.assertNotEqual(out, self.assertRuns("histogram", *self.settings(model), *other, picture))

    def test_what_contradicts_the_model_is_a_usage_error(self):
        train, _ = self.make_sets(per_class=1)
        model, _ = self.train("--nearest", "--classes", train)
        picture = os.path.join(train, "noise", sorted(os.listdir(os.path.join(train, "noise")))[0])
        given = " does not go with --model, which gives the specification, border, grid, normalisation and power"
        cases = [
            ("spec", ["--spec", "Lx(2,16)+Ly(2,16)"], "--spec" + given),
            ("border", ["--border", "6"], "--border" + given),
            ("grid", ["--grid", "1"], "--grid" + given),
            ("power", ["--power", "1"], "--power" + given),
            ("normalize", ["--normalize"], "--normalize" + given),
            ("filter", ["--filter", "0"], "--filter" + given),
            ("no model file named", ["--model="], "--model needs a model file"),
        ]
        for name, options, message in cases:
            with self.subTest(name):
                self.assertEqual(run("histogram", "--model", model, *options, picture),
                                 (2, "", "tesk: %s\ntesk: try 'tesk histogram --help'\n" % message))
        missing = self.path("missing.model")
        self.assertEqual(run("histogram", "--model", missing, picture), (1, "", "tesk: %s: no such file\n" % missing))


class ModelFileTests(TrainTest):
    def test_the_header_holds_everything_classify_needs(self):
        train, _ = self.make_sets(per_class=2)
        model, _ = self.train("--classes", train, "--spec", "Lx(2,8)+Ly(2, 8, -3, 5)", "--border", "9", "--grid", "3",
                              "--power", "0.25", "-c", "2")
        first, fields, svm = model_fields(model)
        self.assertEqual(first, "tesk-model 2")
        with open(model, "rb") as f:
            body = f.read().split(b"\n", 2)[2]
        self.assertEqual({k: v for k, v in fields.items() if k != "names"},
                         {"checksum": "sha256 " + hashlib.sha256(body).hexdigest(), "kind": "svm",
                          "specification": "Lx(2,8,-128,128)+Ly(2,8,-3,5)", "border": "9", "grid": "3",
                          "normalisation": "counted-pixels", "power": "0.25", "orientation": "yes", "classes": "4"})
        self.assertEqual(fields["names"], list(CLASSES))
        self.assertTrue(body.endswith(b"\nsolver libsvm\n" + svm))
        # Grid 3 without -g: gamma 1/9, LibSVM's %.17g of it.
        self.assertTrue(svm.startswith(b"svm_type c_svc\nkernel_type rbf\ngamma 0.1111111111111111\nnr_class 4\n"))
        stored, _ = self.train("--classes", train, "--no-orientation", "--nearest")
        self.assertEqual(model_fields(stored)[1]["orientation"], "no")

    def test_the_settings_are_recorded_printed_and_repeat_to_the_byte(self):
        """Each model's setting lines are the options it was trained with, the search's choice
        and accuracy among them, printed on one line last; the same folder trained again, and with
        worker processes, gives the same bytes and says the same."""
        train, _ = self.make_sets(per_class=4)
        common = [("power", "0.5"), ("grid", "1"), ("border", "6")]
        cases = [
            ("rbf, fitted ranges, search",
             ["--fit-ranges", "--quantile", "0.01", "--search", "--folds", "3", "--grid", "2", "--seed", "5"],
             [("solver", "libsvm"), ("kernel", "rbf"), ("c", None), ("gamma", None), ("probability", "no"),
              ("power", "0.5"), ("grid", "2"), ("border", "6"), ("fitted-quantile", "0.01"), ("seed", "5"),
              ("search", "folds 3"), ("search-c-range", "-5:15:2"), ("search-gamma-range", "3:-15:2"),
              ("search-chosen", None), ("search-accuracy", None)]),
            ("linear kernel, given C, probability",
             ["--kernel", "linear", "-c", "0.1", "--power", "1", "--probability"],
             [("solver", "libsvm"), ("kernel", "linear"), ("c", "0.1"), ("probability", "yes"), ("power", "1"),
              ("grid", "1"), ("border", "6"), ("fitted-quantile", "no"), ("seed", "1")]),
            ("rbf, given gamma", ["-g", "0.3", "--border", "2"],
             [("solver", "libsvm"), ("kernel", "rbf"), ("c", "1"), ("gamma", "0.3"), ("probability", "no"),
              ("power", "0.5"), ("grid", "1"), ("border", "2"), ("fitted-quantile", "no"), ("seed", "1")]),
            ("liblinear, search", GIVEN + ["--solver", "liblinear", "--search", "--folds", "2", "--seed", "9"],
             [("solver", "liblinear"), ("c", None), ("probability", "no")] + common
             + [("fitted-quantile", "no"), ("seed", "9"), ("search", "folds 2"), ("search-c-range", "-11:5:2"),
                ("search-chosen", None),
                ("search-accuracy", None)]),
            ("nearest", ["--nearest", "--measure", "chi2", "-k", "3"],
             [("measure", "chi2"), ("k", "3"), ("power", "1"), ("grid", "1"), ("border", "6"),
              ("fitted-quantile", "no"), ("seed", "1")]),
        ]
        picture = os.path.join(train, CLASSES[0], sorted(os.listdir(os.path.join(train, CLASSES[0])))[0])
        for name, options, expected in cases:
            with self.subTest(name):
                model, err = self.train("--classes", train, *options)
                settings = settings_of(model)
                self.assertEqual([n for n, _ in settings], [n for n, _ in expected])
                for (n, value), (_, wanted) in zip(settings, expected):
                    if wanted is not None:
                        self.assertEqual(value, wanted, n)
                lines = err.splitlines()
                self.assertEqual(lines[-1], "settings: " + "; ".join("%s %s" % s for s in settings))
                found = dict(settings)
                if "search" in found:
                    chosen = re.fullmatch(r"chosen: (C 2\^(-?\d+)(?: gamma 2\^(-?\d+))?): accuracy (.*)", lines[-2])
                    self.assertTrue(chosen, lines)
                    self.assertEqual((found["search-chosen"], found["search-accuracy"]),
                                     (chosen.group(1), chosen.group(4)))
                    self.assertEqual(float(found["c"]), 2.0 ** int(chosen.group(2)))
                    if chosen.group(3) is not None:
                        self.assertEqual(float(found["gamma"]), 2.0 ** int(chosen.group(3)))
                with open(model, "rb") as f:
                    written = f.read()
                for again_name, more in (("again", []), ("worker processes", ["--jobs", "3"])):
                    again, again_err = self.train("--classes", train, *options, *more)
                    with open(again, "rb") as f:
                        self.assertEqual(f.read(), written, again_name)
                    self.assertEqual(again_err, err, again_name)
                # A model with its settings classifies.
                self.assertEqual(self.classified(model, picture)[0][1], CLASSES[0])

    def test_the_default_gamma_is_one_over_the_cells(self):
        """With --power 0.5 each cell's features have length 1, so N x N cells put squared
        distances within 0 .. 2 N²: the default gamma 1/N² keeps gamma times them within 0 .. 2,
        as gamma 1 does for one cell. A set of H histograms has H N² cells in all: 1/(H N²). A
        given -g is kept whatever the grid."""
        train, _ = self.make_sets(per_class=2)
        cases = [("one cell", ["--grid", "1"], b"gamma 1\n"), ("no grid given", GIVEN, b"gamma 1\n"),
                 ("grid 2", ["--grid", "2"], b"gamma 0.25\n"), ("grid 4", ["--grid", "4"], b"gamma 0.0625\n"),
                 ("grid 3", ["--grid", "3"], b"gamma 0.1111111111111111\n"),
                 ("given -g", ["--grid", "4", "-g", "1"], b"gamma 1\n"),
                 ("set of two", ["--spec", SET], b"gamma 0.5\n"),
                 ("set of three, grid 2", ["--spec", "Lx(2,4);Ly(2,4);L(2,4)", "--grid", "2"],
                  b"gamma 0.083333333333333329\n"),
                 ("given -g, one cell", ["-g", "0.5"], b"gamma 0.5\n")]
        for name, options, line in cases:
            with self.subTest(name):
                # A given C keeps the solver's settings off the defaults, which choose their own gamma.
                model, _ = self.train("--classes", train, "-c", "1", *options)
                svm = model_fields(model)[2]
                self.assertEqual(svm.split(b"\n")[2] + b"\n", line, svm[:80])
        model, _ = self.train("--classes", train, "--grid", "3", "--kernel", "linear")
        self.assertNotIn(b"gamma", model_fields(model)[2])

    def test_damaged_models_are_refused_with_the_reason(self):
        train, test = self.make_sets(per_class=2, held_apart=1)
        model, _ = self.train("--classes", train, *GIVEN, "--probability")
        with open(model, "rb") as f:
            good = f.read()
        picture = os.path.join(test, "noise", "noise-00.pgm")

        def sub(pattern, replacement):
            return lambda data: re.sub(pattern, replacement, data, count=1, flags=re.M)

        def claim_more(extra):
            # total_sv and the first nr_sv count raised together, so that only the lines fall short.
            def damage(data):
                data = re.sub(rb"^total_sv (\d+)$", lambda m: b"total_sv %d" % (int(m.group(1)) + extra), data, flags=re.M)
                return re.sub(rb"^nr_sv (\d+)", lambda m: b"nr_sv %d" % (int(m.group(1)) + extra), data, flags=re.M)
            return damage

        vectors = int(re.search(rb"^total_sv (\d+)$", good, flags=re.M).group(1))
        cases = [
            ("empty", lambda d: b"", "not a tesk model"),
            ("foreign", lambda d: b"svm_type c_svc\n" + d, "not a tesk model"),
            ("later version", sub(rb"^tesk-model 2$", b"tesk-model 3"), "a tesk model of format '3'"),
            ("unknown kind", sub(rb"^kind svm$", b"kind tree"), "damaged: the kind"),
            ("refused specification", sub(rb"^specification .*$", b"specification Lx(2)"), "its specification is refused"),
            ("grid beyond the keys", sub(rb"^grid 1$", b"grid 100000"), "damaged: the grid"),
            ("power 0", sub(rb"^power .*$", b"power 0"), "damaged: the power"),
            ("a class name repeated", sub(rb"^hstripes$", b"checker"), "damaged: the name of class 1"),
            ("a class too few", lambda d: d.replace(b"classes 4\n", b"classes 3\n").replace(b"vstripes\n", b""),
             "nr_class is not the model's 3 classes"),
            ("nr_sv beyond the vectors", sub(rb"^nr_sv \d+", b"nr_sv 100000"), "nr_sv: the counts add up to"),
            ("total_sv beyond the file", claim_more(10 ** 6), "support vectors (total_sv)"),
            ("total_sv beyond every count", sub(rb"^total_sv \d+$", b"total_sv 4700000000"),
             "its LibSVM section is refused: its total_sv 4700000000 is too large: at most 2147483647 support "
             "vectors are read"),
            ("cut before gamma", lambda d: d[:d.index(b"\ngamma ") + 1], "its LibSVM section is refused: truncated before its gamma\n"),
            ("more vectors claimed than given", claim_more(3),
             "truncated before %d support vectors: only %d found" % (vectors + 3, vectors)),
            ("labels repeated", sub(rb"^label 0 1", b"label 0 0"), "label: the labels must be 0 to 3"),
            ("rho short", sub(rb"^(rho( \S+){5}) \S+$", rb"\1"), "rho: it needs 6 finite values"),
            ("probB missing", sub(rb"^probB.*\n", b""), "probB"),
            ("coefficient not a number", sub(rb"^SV\n\S+", b"SV\nnan"), "support vector 1: its coefficients"),
            ("indices descending", sub(rb"^SV\n((?:\S+ ){3})(\d+):(\S+) (\d+):(\S+)", rb"SV\n\1\4:\5 \2:\3"),
             "support vector 1: its index:value pairs"),
            ("a line after the vectors", lambda d: d + b"0 0 0 1:0.5\n", "more follows its"),
            ("no end of line", lambda d: d[:-1], "truncated"),
        ]
        # Each damage with the checksum made right again, so that it reaches the check behind it.
        for name, damage, reason in cases:
            with self.subTest(name):
                damaged = resealed(damage(good))
                self.assertNotEqual(damaged, good)
                path = self.path("damaged.model")
                with open(path, "wb") as f:
                    f.write(damaged)
                rc, out, err = run("classify", "--model", path, picture)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertTrue(err.startswith("tesk: %s: " % path) and reason in err and err.count("\n") == 1, err)

        # Cut anywhere, the file is refused and nothing reaches LibSVM's loader.
        for cut in range(0, len(good) - 1, 97):
            with self.subTest(cut=cut):
                with open(self.path("cut.model"), "wb") as f:
                    f.write(good[:cut])
                rc, out, err = run("classify", "--model", self.path("cut.model"), picture)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertRegex(err, r"^tesk: .*: (not a tesk model|truncated|its LibSVM section is refused: truncated)")

    def test_a_model_path_that_is_no_model_file_is_refused_with_the_reason(self):
        picture = self.path("one.pgm")
        with open(picture, "wb") as f:
            f.write(b"P5 4 4 255\n" + bytes(16))
        cases = [
            ("a folder", self.dir, "is a folder"),
            ("missing", self.path("missing.model"), "no such file"),
            ("below a file", os.path.join(picture, "m.model"), "cannot be read: not a directory"),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                self.assertEqual(run("classify", "--model", path, picture), (1, "", "tesk: %s: %s\n" % (path, reason)))

    def test_edits_are_refused_by_the_checksum_and_by_the_keys_the_header_gives(self):
        """The edits that once classified wrongly: 6 bins of three terms in 3 x 3 cells are 1,944
        keys. Each edit is refused by the checksum; with the checksum made right again, an edit the
        support vectors no longer fit is refused by their indices, in format 1 as in format 2."""
        train, test = self.make_sets(per_class=2, held_apart=1)
        model, _ = self.train("--classes", train, "--spec", "Lxx(2,6)+Lyy(2,6)+Lxy(2,6)", "--grid", "3")
        picture = os.path.join(test, "noise", "noise-00.pgm")
        with open(model, "rb") as f:
            good = f.read()

        def sub(pattern, replacement):
            return lambda data: re.sub(pattern, replacement, data, count=1, flags=re.M)

        def append_index(data):
            # After the last pair of the last support vector, before LibSVM's trailing blank.
            return data[:-2] + b" 99999:0.5 \n" if data.endswith(b" \n") else data[:-1] + b" 99999:0.5\n"

        beyond = "its LibSVM section is refused: support vector \\d+: index \\d+ is beyond the %d keys of its "
        cases = [
            ("specification L(0,2)", sub(rb"^specification .*$", b"specification L(0,2)"), beyond % 18),
            ("6 bins made 7", sub(rb"^specification Lxx\(2,6,", b"specification Lxx(2,7,"), None),
            ("grid 3 made 2", sub(rb"^grid 3$", b"grid 2"), beyond % 864),
            ("support-vector index 99999 appended", append_index,
             "its LibSVM section is refused: support vector \\d+: index 99999 is beyond the 1944 keys of its "),
        ]
        for name, damage, reason in cases:
            with self.subTest(name):
                path = self.path("edited.model")
                with open(path, "wb") as f:
                    f.write(damage(good))
                self.assertEqual(run("classify", "--model", path, picture), (1, "", "tesk: %s: %s\n" % (path, CHECKSUM)))
                with open(path, "wb") as f:
                    f.write(resealed(damage(good)))
                rc, out, err = run("classify", "--model", path, picture)
                if reason is None:   # the keys still fit: only the checksum stood in the way
                    self.assertEqual((rc, err), (0, ""))
                    continue
                self.assertEqual((rc, out), (1, ""))
                self.assertRegex(err, "^tesk: %s: %s" % (re.escape(path), reason))

        # A model of format 1 has no checksum: its keys are what is left to check.
        with open(os.path.join(MODELS, "format1-svm.model"), "rb") as f:
            old = f.read()
        for name, damage, keys in [("specification L(0,2)", sub(rb"^specification .*$", b"specification L(0,2)"), 8),
                                   ("grid 2 made 1", sub(rb"^grid 2$", b"grid 1"), 64),
                                   ("support-vector index 99999 appended", append_index, 256)]:
            with self.subTest("format 1: " + name):
                path = self.path("edited1.model")
                with open(path, "wb") as f:
                    f.write(damage(old))
                rc, out, err = run("classify", "--model", path, picture)
                self.assertEqual((rc, out), (1, ""))
                self.assertRegex(err, "^tesk: %s: %s\n$" % (re.escape(path), beyond % keys + "specification's joint "
                                                            "bins times its grid's cells"))

    def test_format_1_models_load_with_a_warning_and_classify_as_before(self):
        """The models in tests/data/models were written by tesk train in format 1, and the outputs
        beside them by that tesk's classify, on these training and held-apart pictures. The
        support-vector model's decision is svm-predict's; its probabilities are as they were, and
        its class with --probability is now the decision's, not the largest estimate's."""
        train, test = self.make_sets(per_class=4, held_apart=2)
        with open(os.path.join(MODELS, "format1-outputs.json")) as f:
            before = json.load(f)
        pictures = [os.path.join(test, os.path.relpath(p, "held")) for p in before["pictures"]]
        spec = "Lx(2,8,-40,40)+Ly(2,8,-40,40)"
        for name in ("format1-svm.model", "format1-nearest.model"):
            with self.subTest(name):
                path = os.path.join(MODELS, name)
                warning = ("tesk: %s: a model of format 1, from before models carried a checksum: it is read, but "
                           "damage to it cannot be detected (tesk train writes format 2)\n" % path)
                rc, out, err = run("classify", "--model", path, *pictures)
                self.assertEqual((rc, err), (0, warning))
                rows = [line.split("\t") for line in out.splitlines()]
                self.assertEqual([row[0] for row in rows], pictures)
                self.assertEqual([row[1:] for row in rows], before[name]["classify"])
        path = os.path.join(MODELS, "format1-svm.model")
        with open(self.path("held.svm"), "w") as f:
            f.writelines(self.libsvm_lines(test, 0.5, "--spec", spec, "--grid", "2"))
        with open(self.path("section"), "wb") as f:
            f.write(model_fields(path)[2])
        subprocess.run([SVM_PREDICT, self.path("held.svm"), self.path("section"), self.path("predicted")], check=True,
                       stdout=subprocess.DEVNULL)
        with open(self.path("predicted")) as f:
            decided = [CLASSES[int(line)] for line in f.read().split()]
        self.assertEqual([row[0] for row in before["format1-svm.model"]["classify"]], decided)
        rc, out, err = run("classify", "--probability", "--model", path, *pictures)
        self.assertEqual(rc, 0, err)
        rows = [line.split("\t")[1:] for line in out.splitlines()]
        self.assertEqual([row[0] for row in rows], decided)
        self.assertEqual([row[1:] for row in rows], [row[1:] for row in before["format1-svm.model"]["probability"]])
        self.assertNotEqual([row[0] for row in before["format1-svm.model"]["probability"]], decided)

    def test_pictures_are_read_as_the_model_records(self):
        """Vertical stripes stored with EXIF orientation 6 are horizontal stripes once turned."""
        from PIL import Image
        train, _ = self.make_sets(per_class=3)
        rng = textures.random.Random(4)
        stripes = np.array(textures.texture("vstripes", 40, rng), np.uint8)
        exif = Image.Exif()
        exif[0x0112] = 6
        picture = self.path("turned.jpg")
        Image.fromarray(stripes).save(picture, quality=100, exif=exif.tobytes())
        turned, _ = self.train("--classes", train)
        stored, _ = self.train("--classes", train, "--no-orientation")
        old = os.path.join(MODELS, "format1-svm.model")
        cases = [
            ("trained turned", turned, [], "hstripes"),
            ("trained turned, read stored", turned, ["--no-orientation"], "vstripes"),
            ("trained on the stored pixels", stored, [], "vstripes"),
            ("trained on the stored pixels, said again", stored, ["--no-orientation"], "vstripes"),
            ("format 1", old, [], "hstripes"),
            ("format 1, read stored", old, ["--no-orientation"], "vstripes"),
        ]
        for name, model, options, expected in cases:
            with self.subTest(name):
                rc, out, err = run("classify", "--model", model, *options, picture)
                self.assertEqual((rc, out), (0, "%s\t%s\n" % (picture, expected)), err)

    def test_an_output_that_cannot_be_written_is_refused_before_any_picture_is_read(self):
        train, _ = self.make_sets(per_class=1)
        # A picture that would fail: it is never read when the output is refused first.
        with open(os.path.join(train, "noise", "broken.pgm"), "wb") as f:
            f.write(b"P5\n40 40\n255\n")
        locked = self.path("locked")
        os.mkdir(locked)
        os.chmod(locked, 0o555)
        self.addCleanup(os.chmod, locked, 0o755)

        def takes_files(folder):
            try:
                with open(os.path.join(folder, ".probe"), "x"):
                    pass
            except OSError:
                return False
            os.remove(os.path.join(folder, ".probe"))
            return True

        if takes_files(locked):   # as root: a folder no one may write in
            locked = "/sys"
        cases = [
            ("a missing folder", self.path("nodir", "x.model"), "no folder %s" % self.path("nodir")),
            ("a folder", train, "it is a folder"),
            ("a file as the folder", os.path.join(train, "noise", "broken.pgm", "x.model"), "not a directory"),
            ("a folder that takes no file", os.path.join(locked, "x.model"),
             "no file can be created in %s: permission denied" % locked),
        ]
        for name, output, reason in cases:
            with self.subTest(name):
                if name == "a folder that takes no file" and takes_files(locked):
                    self.skipTest("no folder here refuses a new file")
                self.assertEqual(run("train", "--classes", train, "--output", output),
                                 (1, "", "tesk: %s: cannot be written: %s; nothing was computed\n" % (output, reason)))

    def test_usage_errors(self):
        train, _ = self.make_sets(per_class=1)
        cases = [
            ("no output", ["train", "--classes", train], "train needs --output MODEL"),
            ("search with -c", ["train", "--classes", train, "--search", "-c", "2", "--output", "m"],
             "--search chooses C and gamma"),
            ("nearest with power", ["train", "--nearest", "--power", "1", "--classes", train, "--output", "m"],
             "--power does not go with --nearest"),
            ("measure without nearest", ["train", "--measure", "l1", "--classes", train, "--output", "m"],
             "--measure does not go without --nearest"),
            ("quantile without fitting", ["train", "--quantile", "0.1", "--classes", train, "--output", "m"],
             "--quantile goes with --fit-ranges"),
            ("quantile one half", ["train", "--fit-ranges", "--quantile", "0.5", "--classes", train, "--output", "m"],
             "--quantile needs a number from 0 up to below 0.5"),
            ("one fold", ["train", "--search", "--folds", "1", "--classes", train, "--output", "m"],
             "--folds needs a whole number from 2 up"),
            ("holdout without search", ["train", "--holdout", "0.2", "--classes", train, "--output", "m"],
             "--holdout goes with --search"),
            ("holdout and folds", ["train", "--search", "--holdout", "0.2", "--folds", "3", "--classes", train,
                                   "--output", "m"],
             "--holdout validates on one part instead of --folds: give one of them"),
            ("holdout of all", ["train", "--search", "--holdout", "1", "--classes", train, "--output", "m"],
             "--holdout needs a fraction above 0 and below 1, not '1'"),
            ("c-range without search", ["train", "--c-range", "1:3", "--classes", train, "--output", "m"],
             "--c-range goes with --search"),
            ("gamma-range with the linear kernel", ["train", "--search", "--kernel", "linear", "--gamma-range", "1:2",
                                                    "--classes", train, "--output", "m"],
             "--gamma-range is the RBF kernel's; the linear kernel has no gamma"),
            ("gamma-range with liblinear", ["train", "--search", "--solver", "liblinear", "--gamma-range", "1:2",
                                            "--classes", train, "--output", "m"],
             "--gamma-range is LibSVM's: it does not go with --solver liblinear"),
        ] + [
            ("c-range " + value, ["train", "--search", "--c-range", value, "--classes", train, "--output", "m"],
             "--c-range needs A:B or A:B:STEP, whole exponents from -60 to 60 and a step from 1 up, not '%s'" % value)
            for value in ("1", "1:x", "1:2:0", "1:2:-1", "1:2:3:4", "0:61", "-61:0", "1.5:3", "")
        ] + [
            ("grid 0", ["train", "--grid", "0", "--classes", train, "--output", "m"], "--grid needs a whole number from 1 up"),
            ("liblinear with a kernel",
             ["train", "--solver", "liblinear", "--kernel", "linear", "--classes", train, "--output", "m"],
             "--kernel is LibSVM's: it does not go with --solver liblinear"),
            ("liblinear with gamma", ["train", "--solver", "liblinear", "-g", "1", "--classes", train, "--output", "m"],
             "-g is LibSVM's: it does not go with --solver liblinear"),
            ("liblinear with probabilities", ["train", "--solver", "liblinear", "--probability", "--classes", train,
                                              "--output", "m"],
             "--probability is LibSVM's: it does not go with --solver liblinear, whose linear classifier has no "
             "probability estimates"),
            ("an unknown solver", ["train", "--solver", "svmlight", "--classes", train, "--output", "m"],
             "--solver is libsvm or liblinear, not 'svmlight'"),
            ("nearest with a solver", ["train", "--nearest", "--solver", "libsvm", "--classes", train, "--output", "m"],
             "--solver does not go with --nearest"),
            ("classify without a model", ["classify", train], "classify needs --model MODEL"),
            ("histogram grid with filter", ["histogram", "--grid", "2", "--filter", "0.1", train],
             "--filter does not go with --grid"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                rc, out, err = run(*arguments)
                self.assertEqual((rc, out), (2, ""))
                self.assertTrue(err.startswith("tesk: " + message), err)
        self.assertFalse(os.path.exists("m"))


class LinearTests(TrainTest):
    """--solver liblinear: the model is liblinear-train's, byte for byte, and its classes are
    liblinear-predict's. Debian's liblinear-train reads -c as a float (0.1 reaches the library as
    0.10000000149...), so the costs here are ones a float holds exactly."""

    def linear_lines(self, folder, power, *options):
        """liblinear-train's lines: the tool's features with every key one up (LIBLINEAR counts
        from 1)."""
        lines = []
        for line in self.libsvm_lines(folder, power, *options):
            label, *pairs = line.split()
            shifted = ["%d:%s" % (int(k) + 1, v) for k, v in (p.split(":") for p in pairs)]
            lines.append(" ".join([label] + shifted) + "\n")
        return lines

    def liblinear(self, program, *arguments):
        if not (LINEAR_TRAIN and LINEAR_PREDICT):
            self.skipTest("liblinear-train and liblinear-predict not given (liblinear-tools)")
        subprocess.run([LINEAR_TRAIN if program == "train" else LINEAR_PREDICT, *arguments], check=True,
                       stdout=subprocess.DEVNULL)

    def test_models_equal_liblinear_train_and_predictions_equal_liblinear_predict(self):
        train, test = self.make_sets(per_class=5, held_apart=3)
        two, two_test = self.path("two"), self.path("two-test")
        for name in ("checker", "noise"):
            shutil.copytree(os.path.join(train, name), os.path.join(two, name))
            shutil.copytree(os.path.join(test, name), os.path.join(two_test, name))
        spec = "Lx(2,8,-40,40)+Ly(2,8,-40,40)"
        cases = [
            ("default C", train, test, [], ["-c", "1"], 0.5, []),
            ("C 4, grid 2", train, test, ["-c", "4", "--grid", "2"], ["-c", "4"], 0.5, ["--grid", "2"]),
            ("C 0.25, power 1", train, test, ["-c", "0.25", "--power", "1"], ["-c", "0.25"], 1.0, []),
            # One weight vector, its sign choosing between the two labels.
            ("two classes", two, two_test, ["-c", "2"], ["-c", "2"], 0.5, []),
            # Test pictures with keys beyond the training pictures' largest: left out, as
            # liblinear-predict leaves them.
            ("fewer keys trained than tested", train, test, ["--spec", "L(2,64,0,400)"], ["-c", "1"], 0.5,
             ["--spec", "L(2,64,0,400)"]),
            ("set, grid 2", train, test, ["--spec", SET, "--grid", "2"], ["-c", "1"], 0.5, ["--spec", SET, "--grid", "2"]),
        ]
        for name, folder, test, options, linear_options, power, histogram_options in cases:
            with self.subTest(name):
                given = ["--spec", spec] if "--spec" not in options else []
                model, _ = self.train("--classes", folder, "--solver", "liblinear", *given, *options)
                with open(self.path("train.linear"), "w") as f:
                    f.writelines(self.linear_lines(folder, power, *given, *histogram_options))
                reference = self.path("reference.model")
                self.liblinear("train", "-q", "-s", "1", "-B", "1", *linear_options, self.path("train.linear"),
                               reference)
                with open(reference, "rb") as f:
                    self.assertEqual(model_fields(model)[2], f.read(),
                                     "the LIBLINEAR section is liblinear-train's model")
                with open(model, "rb") as f:
                    self.assertIn(b"\nsolver liblinear\nsolver_type L2R_L2LOSS_SVC_DUAL\n", f.read())

                with open(self.path("test.linear"), "w") as f:
                    f.writelines(self.linear_lines(test, power, *given, *histogram_options))
                self.liblinear("predict", self.path("test.linear"), reference, self.path("predicted"))
                with open(self.path("predicted")) as f:
                    decided = [int(line) for line in f.read().splitlines()]
                names = model_fields(model)[1]["names"]
                pictures = [os.path.join(test, c) for c in names]
                self.assertEqual([names.index(row[1]) for row in self.classified(model, *pictures)], decided)
                if name == "fewer keys trained than tested":
                    trained = int(re.search(rb"^nr_feature (\d+)$", model_fields(model)[2], re.M).group(1))
                    tested = max(int(p.split(":")[0]) for line in self.linear_lines(test, power, *histogram_options)
                                 for p in line.split()[1:])
                    self.assertGreater(tested, trained)

    def test_accuracy_agrees_with_scikit_learns_linear_svc(self):
        """The same problem solved by scikit-learn's own copy of LIBLINEAR (its rand() is another,
        so the weights differ a little): held-apart accuracies within two pictures of 40."""
        from sklearn.svm import LinearSVC
        train, test = self.make_sets(per_class=10, held_apart=10)
        spec = "Lxx(2,6)+Lyy(2,6)+Lxy(2,6)"
        for c in ("0.03125", "1"):
            with self.subTest(c=c):
                model, _ = self.train("--classes", train, "--spec", spec, "--solver", "liblinear", "-c", c)
                rows = self.classified(model, *[os.path.join(test, name) for name in CLASSES])
                ours = sum(row[1] == os.path.basename(os.path.dirname(row[0])) for row in rows)

                def matrix(folder):
                    lines = self.libsvm_lines(folder, 0.5, "--spec", spec)
                    labels, pairs = zip(*(parse_libsvm(line) for line in lines))
                    x = np.zeros((len(pairs), 6 ** 3))
                    for i, row in enumerate(pairs):
                        for k, v in row:
                            x[i, k] = v
                    return x, np.array(labels)

                x, y = matrix(train)
                xt, yt = matrix(test)
                theirs = int((LinearSVC(C=float(c), tol=0.1, random_state=0).fit(x, y).predict(xt) == yt).sum())
                self.assertLessEqual(abs(ours - theirs), 2, (ours, theirs))
                self.assertGreaterEqual(ours, 30)

    def test_the_same_folder_gives_the_same_bytes_however_the_model_is_reached(self):
        """The dual solver draws its order with rand(): seeded before every training, the model
        after a search (whose folds drew from rand() before it, in this process or in workers) is
        the model trained straight away with the C chosen, and another seed gives another model."""
        train, _ = self.make_sets(per_class=6)
        spec = "Lxx(2,6)+Lyy(2,6)+Lxy(2,6)"
        base = ["--classes", train, "--spec", spec, "--solver", "liblinear"]
        searched, err = self.train(*base, "--search", "--folds", "3")
        chosen = re.fullmatch(r"chosen: C 2\^(-?\d+): .*", err.splitlines()[-2])
        self.assertTrue(chosen, err)
        with open(searched, "rb") as f:
            written = f.read()
        cases = [
            ("again", ["--search", "--folds", "3"]),
            ("worker processes", ["--search", "--folds", "3", "--jobs", "3"]),
            ("the chosen C straight away", ["-c", repr(2.0 ** int(chosen.group(1)))]),
        ]
        for name, options in cases:
            with self.subTest(name):
                again, _ = self.train(*base, *options)
                with open(again, "rb") as f:
                    again_bytes = f.read()
                if "--search" in options:
                    self.assertEqual(again_bytes, written)
                else:
                    # The same model but for the setting lines that record the search.
                    self.assertEqual(without_search_settings(again_bytes), without_search_settings(written))
                    self.assertNotEqual(again_bytes, written)
        other, _ = self.train(*base, "-c", repr(2.0 ** int(chosen.group(1))), "--seed", "2")
        with open(other, "rb") as f:
            self.assertNotEqual(model_fields(other)[2], model_fields(searched)[2])

    def test_damaged_liblinear_models_are_refused_with_the_reason(self):
        train, test = self.make_sets(per_class=2, held_apart=1)
        model, _ = self.train("--classes", train, "--spec", "Lxx(2,6)+Lyy(2,6)+Lxy(2,6)", "--grid", "3",
                              "--solver", "liblinear")
        with open(model, "rb") as f:
            good = f.read()
        picture = os.path.join(test, "noise", "noise-00.pgm")

        def sub(pattern, replacement):
            return lambda data: re.sub(pattern, replacement, data, count=1, flags=re.M)

        refused = "its LIBLINEAR section is refused: "
        cases = [
            ("grid 3 made 2", sub(rb"^grid 3$", b"grid 2"), refused + "its nr_feature \\d+ is beyond the 864 keys"),
            ("logistic regression", sub(rb"^solver_type .*$", b"solver_type L2R_LR"), refused + "its solver_type"),
            ("a weight not a number", sub(rb"^w\n\S+", b"w\nnan"), refused + "row 1 of its weights"),
            ("a row gone", sub(rb"^w\n.*\n", b"w\n"), refused + "truncated before its \\d+ rows of weights: only"),
            ("labels repeated", sub(rb"^label 0 1", b"label 0 0"), refused + "label: the labels must be 0 to 3"),
            ("a LibSVM section claimed", sub(rb"^solver liblinear$", b"solver libsvm"),
             "its LibSVM section is refused"),
        ]
        for name, damage, reason in cases:
            with self.subTest(name):
                path = self.path("damaged.model")
                with open(path, "wb") as f:
                    f.write(resealed(damage(good)))
                rc, out, err = run("classify", "--model", path, picture)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertRegex(err, "^tesk: %s: %s" % (re.escape(path), reason))
        for cut in range(good.index(b"\nsolver liblinear") + 1, len(good) - 1, 311):
            with self.subTest(cut=cut):
                with open(self.path("cut.model"), "wb") as f:
                    f.write(good[:cut])
                rc, out, err = run("classify", "--model", self.path("cut.model"), picture)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertRegex(err, r"^tesk: .*: truncated|its LIBLINEAR section is refused: truncated")
        # No probabilities: refused with the reason, as for a model trained without them.
        self.assertEqual(run("classify", "--model", model, "--probability", picture),
                         (1, "", "tesk: %s: no probabilities: the model was not trained with --probability (it is a "
                                 "LIBLINEAR model, which has none)\n" % model))


def main():
    global SVM_TRAIN, SVM_PREDICT, LINEAR_TRAIN, LINEAR_PREDICT
    arguments = sys.argv[1:]
    options = ("--tool", "--svm-train", "--svm-predict", "--linear-train", "--linear-predict")
    while arguments and arguments[0] in options:
        if arguments[0] == "--tool":
            test_tool.TOOL = arguments[1]
        elif arguments[0] == "--svm-train":
            SVM_TRAIN = arguments[1]
        elif arguments[0] == "--svm-predict":
            SVM_PREDICT = arguments[1]
        elif arguments[0] == "--linear-train":
            LINEAR_TRAIN = arguments[1]
        else:
            LINEAR_PREDICT = arguments[1]
        arguments = arguments[2:]
    if not (test_tool.TOOL and SVM_TRAIN and SVM_PREDICT):
        sys.exit("usage: test_train.py --tool PATH --svm-train PATH --svm-predict PATH [unittest arguments]")
    unittest.main(argv=[sys.argv[0], *arguments], verbosity=2)


if __name__ == "__main__":
    main()
