#!/usr/bin/python3
"""What the tesk tool writes, and where: output that cannot be written, names and labels of lines,
precision, specification strings, evaluation of a labelled test folder, and the style of messages.

    /usr/bin/python3 test_output.py --tool PATH [unittest arguments, e.g. MatchOutputTests]

The oracles: each picture's histogram computed alone, the k-nearest vote recomputed from the
printed histograms with the measures of test_tool, and the rounding of Python's own formatting.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tool  # noqa: E402
from test_tool import (SIMILARITY, RecognitionTest, ToolTest, measures_of, parse_libsvm, parse_text,  # noqa: E402
                       random_rgb, run, smooth_grey, textures, write_pnm)

FULL_DISK = "tesk: cannot write the output: no space left on device\n"


def escaped(path):
    return path.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def run_into(target, *arguments, ignore_sigpipe=False):
    """The tool with standard output on an open file object; (status, standard error). Standard
    error goes to a file, so that the status comes as soon as the tool ends, whether or not
    processes it left behind hold standard error open."""
    def ignore():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    with tempfile.TemporaryFile() as err:
        process = subprocess.run([test_tool.TOOL, *arguments], stdout=target, stderr=err, timeout=240,
                                 preexec_fn=ignore if ignore_sigpipe else None)
        err.seek(0)
        return process.returncode, err.read().decode()


def running_with(text):
    """The processes, zombies aside, whose command line holds `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class WriteFailureTests(ToolTest):
    def test_a_full_disk_stops_every_command_with_status_1(self):
        textures.write_set(self.path("set"), 2, 40, 3, ("checker", "noise"))
        pictures = [write_pnm(self.path("p%d.pgm" % i), smooth_grey(30, 30, i)) for i in range(12)]
        cases = [
            ("histogram of a file", ["histogram", pictures[0]]),
            ("histogram of a folder", ["histogram", self.dir]),
            ("histogram of a folder with workers", ["histogram", "--jobs", "3", self.dir]),
            ("compare", ["compare", pictures[0], pictures[1]]),
            ("match", ["match", "--models", self.path("set"), pictures[0]]),
            ("match --leave-one-out", ["match", "--leave-one-out", self.path("set")]),
            ("maps", ["maps", "--out", self.path("maps"), pictures[0]]),
            ("help", ["histogram", "--help"]),
            ("version", ["--version"]),
        ]
        # The folder holds the labelled set besides the pictures: it is said to be skipped first.
        skipped = "tesk: %s: 1 entry skipped (1 folder); --verbose names each\n" % self.dir
        for name, arguments in cases:
            with self.subTest(name):
                expected = (skipped if self.dir in arguments else "") + FULL_DISK
                with open("/dev/full", "wb") as full:
                    self.assertEqual(run_into(full, *arguments), (1, expected))

    def test_a_closed_pipe_ends_the_run_quietly_by_sigpipe(self):
        # The first picture is done at once; the others are FIFOs that nobody writes, so a worker
        # that opens one waits there until it is killed: one left behind would run for ever,
        # however long its end takes on a loaded machine.
        folder = self.path("many")
        os.makedirs(folder)
        pictures = [write_pnm(os.path.join(folder, "0.pgm"), smooth_grey(30, 30, 1))]
        for i in range(1, 6):
            pictures.append(os.path.join(folder, "%d.pgm" % i))
            os.mkfifo(pictures[-1])
        cases = [
            ("one process", [], False),
            ("worker processes", ["--jobs", "3"], False),
            ("SIGPIPE ignored by the caller", ["--jobs", "3"], True),
        ]
        for name, options, ignored in cases:
            with self.subTest(name):
                reader, writer = os.pipe()
                os.close(reader)
                with os.fdopen(writer, "wb") as closed:
                    status, err = run_into(closed, "histogram", *options, *pictures, ignore_sigpipe=ignored)
                self.assertEqual((status, err), (-signal.SIGPIPE, ""))
                # The workers are killed as the tool ends, and go once they are scheduled.
                deadline = time.monotonic() + 60
                while running_with(folder) and time.monotonic() < deadline:
                    time.sleep(0.01)
                left = running_with(folder)
                for pid in left:
                    os.kill(pid, signal.SIGKILL)
                self.assertEqual(left, [])

    def test_head_sees_the_first_line_and_the_shell_status_141(self):
        pictures = [write_pnm(self.path("p%02d.ppm" % i), random_rgb(300, 300, i)) for i in range(40)]
        first = self.assertRuns("histogram", pictures[0])
        # The folder given many times makes far more output than a pipe holds, so the tool is still
        # writing when head has gone, however fast it computes: it must meet the closed pipe.
        folders = [self.dir] * 40
        for options in ([], ["--jobs", "4"]):
            with self.subTest(options=options):
                shell = subprocess.run(["bash", "-c", '"$@" | head -1; echo "status ${PIPESTATUS[0]}"', "bash",
                                        test_tool.TOOL, "histogram", *options, *folders],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
                self.assertEqual((shell.stdout.decode(), shell.stderr), (first + "status 141\n", b""))


class OutputFileTests(ToolTest):
    def test_a_file_that_cannot_be_written_is_refused_before_any_picture_is_read(self):
        # A missing picture would say so if it were read: the refusal is the only line.
        missing = self.path("missing.pgm")
        os.makedirs(self.path("folder"))
        a_file = write_pnm(self.path("p.pgm"), smooth_grey(30, 30, 1))
        cases = [
            ("--output a folder", ["histogram", "--output", self.path("folder"), missing], self.path("folder"),
             "it is a folder"),
            ("--output in a missing folder", ["histogram", "--output", self.path("nodir", "x.txt"), missing],
             self.path("nodir", "x.txt"), "no folder " + self.path("nodir")),
            ("--output below a file", ["histogram", "--output", a_file + "/x.txt", missing], a_file + "/x.txt",
             "not a directory"),
            ("--names-file a folder", ["histogram", "--names-file", self.path("folder"), missing], self.path("folder"),
             "it is a folder"),
            ("--classes-file in a missing folder", ["histogram", "--libsvm", "--classes", missing, "--classes-file",
                                                    self.path("nodir", "c.txt")], self.path("nodir", "c.txt"),
             "no folder " + self.path("nodir")),
            ("train --output in a missing folder", ["train", "--classes", missing, "--output",
                                                    self.path("nodir", "x.model")], self.path("nodir", "x.model"),
             "no folder " + self.path("nodir")),
        ]
        for name, arguments, target, reason in cases:
            with self.subTest(name):
                self.assertEqual(run(*arguments),
                                 (1, "", "tesk: %s: cannot be written: %s; nothing was computed\n" % (target, reason)))
        self.assertEqual(sorted(os.listdir(self.dir)), ["folder", "p.pgm"])

    def test_an_existing_file_its_user_may_not_write_is_refused_before_any_picture_is_read(self):
        user = None
        if os.geteuid() == 0:
            # Root writes every file: the tool runs as nobody, in a folder nobody may write in.
            if not shutil.which("setpriv"):
                self.skipTest("running as root without setpriv")
            user = 65534
            os.chmod(self.dir, 0o777)
        locked = self.path("locked.txt")
        with open(locked, "w") as f:
            f.write("old\n")
        os.chmod(locked, 0o444)
        missing = self.path("missing.pgm")
        self.assertEqual(run_bytes("histogram", "--output", locked, missing, user=user),
                         (1, b"", ("tesk: %s: cannot be written: permission denied; nothing was computed\n"
                                   % locked).encode()))
        with open(locked) as f:
            self.assertEqual(f.read(), "old\n")

    def test_a_run_that_reads_no_picture_leaves_the_files_as_they_were(self):
        good = write_pnm(self.path("p.pgm"), smooth_grey(30, 30, 1))
        broken = self.path("broken.pgm")
        with open(broken, "wb") as f:
            f.write(b"P5\n30 30\n255\n")
        output, names = self.path("old.txt"), self.path("names.txt")
        for path in (output, names):
            with open(path, "w") as f:
                f.write("earlier run\n")
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                rc, out, err = run("histogram", "--jobs", jobs, "--output", output, "--names-file", names, broken,
                                   self.path("missing.pgm"))
                self.assertEqual((rc, out), (1, ""))
                self.assertEqual(err.splitlines()[-2:], ["tesk: %s: left as it was, as no picture could be read" % p
                                                         for p in (output, names)])
                for path in (output, names):
                    with open(path) as f:
                        self.assertEqual(f.read(), "earlier run\n")
        rc, _, err = run("histogram", "--output", self.path("new.txt"), broken)
        self.assertEqual(err.splitlines()[-1],
                         "tesk: %s: not written, as no picture could be read" % self.path("new.txt"))
        self.assertFalse(os.path.exists(self.path("new.txt")))
        # One picture read is a result, and it replaces the old one.
        rc, _, _ = run("histogram", "--output", output, broken, good)
        with open(output) as f:
            self.assertEqual((rc, f.read()), (1, self.assertRuns("histogram", good)))


class OrderTests(ToolTest):
    def test_lines_and_messages_sharing_a_file_come_in_picture_order(self):
        # Many small pictures of a folder, a few damaged: however the lines are gathered before
        # they are written, each message comes after the lines of the pictures before it.
        folder = self.path("many")
        os.makedirs(folder)
        expected = ""
        for i in range(600):
            path = os.path.join(folder, "p%03d.pgm" % i)
            if i % 150 == 75:
                with open(path, "wb") as f:
                    f.write(b"P5\n9 9\n255\n")
                expected += "tesk: %s: truncated: fewer pixel bytes than the header announces\n" % path
            else:
                write_pnm(path, smooth_grey(9, 9, i))
                expected += self.assertRuns("histogram", "--border", "1", path)
        for options in ([], ["--jobs", "3"]):
            with self.subTest(options=options):
                with tempfile.TemporaryFile() as both:
                    status = subprocess.run([test_tool.TOOL, "histogram", "--border", "1", *options, folder],
                                            stdout=both, stderr=both, timeout=240).returncode
                    both.seek(0)
                    self.assertEqual((status, both.read().decode()), (1, expected))


class NamesTests(ToolTest):
    def test_names_tell_which_picture_each_line_belongs_to(self):
        folder = self.path("pictures")
        os.makedirs(folder)
        names = ["plain.pgm", "tab\there.pgm", "line\nfeed.pgm", "back\\slash.pgm", "broken.pgm"]
        for i, name in enumerate(names):
            write_pnm(os.path.join(folder, name), smooth_grey(30, 30, i))
        with open(os.path.join(folder, "broken.pgm"), "wb") as f:
            f.write(b"P5\n30 30\n255\n")
        good = [os.path.join(folder, n) for n in sorted(names) if n != "broken.pgm"]
        text = {p: self.assertRuns("histogram", p) for p in good}
        svm = {p: self.assertRuns("histogram", "--libsvm", p) for p in good}

        rc, out, _ = run("histogram", "--names", folder)
        self.assertEqual(rc, 1)
        self.assertEqual(out, "".join(escaped(p) + "\t" + text[p] for p in good))
        self.assertEqual(len(out.splitlines()), len(good))
        cases = [
            ("text lines", [], text),
            ("LibSVM lines", ["--libsvm"], svm),
            ("text lines with workers", ["--jobs", "3"], text),
        ]
        for name, options, lines in cases:
            with self.subTest(name):
                names_file = self.path("names.txt")
                rc, out, _ = run("histogram", *options, "--names-file", names_file, folder)
                self.assertEqual((rc, out), (1, "".join(lines[p] for p in good)))
                with open(names_file) as f:
                    self.assertEqual(f.read(), "".join(escaped(p) + "\n" for p in good))
        rc, out, err = run("histogram", "--names", "--output", self.path("out.txt"), good[0])
        with open(self.path("out.txt")) as f:
            self.assertEqual((rc, out, err, f.read()), (0, "", "", escaped(good[0]) + "\t" + text[good[0]]))

    def test_names_do_not_go_into_libsvm_lines(self):
        picture = write_pnm(self.path("p.pgm"), smooth_grey(30, 30, 1))
        rc, out, err = run("histogram", "--libsvm", "--names", picture)
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("tesk: --names does not go with --libsvm", err)


class ClassesTests(ToolTest):
    def make_classes(self):
        top = self.path("train")
        layout = {"bark": 2, "Zebra": 1, "brick wall": 2, "empty": 0}
        for folder, count in layout.items():
            os.makedirs(os.path.join(top, folder))
            for i in range(count):
                write_pnm(os.path.join(top, folder, "%d.ppm" % i), random_rgb(30, 30, 10 * len(folder) + i))
        # Subfolders in code-unit order; one without pictures is no class.
        return top, ["Zebra", "bark", "brick wall"]

    def test_subfolders_are_labelled_in_name_order(self):
        top, classes = self.make_classes()
        expected = ""
        paths = []
        for label, name in enumerate(classes):
            for picture in sorted(os.listdir(os.path.join(top, name))):
                paths.append(os.path.join(top, name, picture))
                expected += self.assertRuns("histogram", "--libsvm", "--normalize", "--label", str(label), paths[-1])
        rc, out, err = run("histogram", "--libsvm", "--normalize", "--classes", top)
        self.assertEqual((rc, out, err), (0, expected, "".join(c + "\n" for c in classes)))
        rc, out, err = run("histogram", "--libsvm", "--normalize", "--jobs", "2", "--classes", top,
                           "--classes-file", self.path("classes.txt"), "--names-file", self.path("names.txt"))
        self.assertEqual((rc, out, err), (0, expected, ""))
        with open(self.path("classes.txt")) as f:
            self.assertEqual(f.read(), "".join(c + "\n" for c in classes))
        with open(self.path("names.txt")) as f:
            self.assertEqual(f.read().splitlines(), paths)

    def test_usage_errors(self):
        top, _ = self.make_classes()
        cases = [
            ("text lines have no label", ["--classes", top], "tesk: --classes goes with --libsvm"),
            ("a label of its own", ["--libsvm", "--label", "3", "--classes", top],
             "tesk: --classes labels the pictures by their subfolder; --label does not go with it"),
            ("pictures as well", ["--libsvm", "--classes", top, top], "tesk: --classes DIR takes the place of the picture arguments"),
            ("a classes file alone", ["--libsvm", "--classes-file", self.path("c.txt"), top],
             "tesk: --classes-file goes with --classes"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                self.assertEqual(run("histogram", *arguments), (2, "", message + "\ntesk: try 'tesk histogram --help'\n"))
        self.assertEqual(run("histogram", "--libsvm", "--classes", self.path("train", "empty")),
                         (1, "", "tesk: %s: no pictures in its subfolders (one subfolder per class)\n"
                          % self.path("train", "empty")))


class PrecisionTests(ToolTest):
    def test_values_are_rounded_to_the_digits_asked_for(self):
        picture = write_pnm(self.path("p.ppm"), random_rgb(60, 50, 4))
        exact = self.histogram(picture, "--normalize")
        counts = self.histogram(picture)
        for digits in (1, 3, 6, 17):
            with self.subTest(digits=digits):
                rounded = [(k, float("%.*g" % (digits, v))) for k, v in exact]
                self.assertEqual(self.histogram(picture, "--normalize", "--precision", str(digits)), rounded)
                out = self.assertRuns("histogram", "--libsvm", "--normalize", "--precision", str(digits), picture)
                self.assertEqual(parse_libsvm(out), (0, rounded))
        self.assertEqual(self.assertRuns("histogram", "--precision", "17", picture), self.assertRuns("histogram", picture))
        self.assertEqual(self.histogram(picture, "--precision", "4"), counts, "counts below 10^4 stay whole")
        for bad in ("0", "18", "six"):
            with self.subTest(bad=bad):
                self.assertEqual(run("histogram", "--precision", bad, picture)[:2], (2, ""))


class SpecificationTests(ToolTest):
    def test_the_tool_reads_specifications_as_users_write_them(self):
        picture = write_pnm(self.path("p.ppm"), random_rgb(40, 40, 6))
        default = self.assertRuns("histogram", picture)
        accepted = [
            ("blanks around the plus", "Lx(2,16) + Ly(2,16)"),
            ("blanks inside terms", " Lx( 2 , 16 )+Ly(2,\t16) "),
            ("line ends are blanks", "Lx(2,16)\n+ Ly(2,\r\n16)\n"),
        ]
        for name, spec in accepted:
            with self.subTest(name):
                self.assertEqual(self.assertRuns("histogram", "--spec", spec, picture), default)
        ranged = self.histogram(picture, "--spec", "Lx(2,16,-8,8)+Ly(2,16)")
        self.assertNotEqual(ranged, parse_text(default), "a range of its own quantises differently")
        refused = [
            ("second term left open", "Ly(2,16)+Lx(2,16", "unbalanced brackets"),
            ("a second pair of brackets", "Lx((2,16))", "more than one pair of brackets"),
            ("a mixed derivative at scale 0", "L(1,8)+Lxy(0,4)", "needs a scale above 0"),
            ("a semicolon for the comma", "Lx(2;16)", "has an unexpected character ';' between its brackets"),
            ("bins written with an exponent", "Lx(2,1e3)", "has a bin count '1e3' that is not written in digits: "
                                                          "write 1000"),
        ]
        for name, spec, reason in refused:
            with self.subTest(name):
                rc, out, err = run("histogram", "--spec", spec, picture)
                self.assertEqual((rc, out), (2, ""))
                self.assertIn(reason, err)

    def test_kernels_beyond_their_bound_are_refused_before_any_is_built(self):
        # Twelve scales near the widest kernel: 3.1 GB of kernels from 155 characters.
        spec = "+".join("L(7.%02de12,1)" % i for i in range(12))
        picture = write_pnm(self.path("p.pgm"), smooth_grey(20, 20, 1))
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen([test_tool.TOOL, "histogram", "--spec", spec, picture], stdout=out, stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            result = (process.returncode, out.read().decode(), err.read().decode())
        self.assertEqual(result, (2, "", "tesk: the kernels of this specification need 3.1 GB; the bound is 500 MB "
                                         "(each distinct scale t takes about 96 sqrt(t) bytes: use fewer large "
                                         "scales, or smaller ones)\ntesk: try 'tesk histogram --help'\n"))
        # Far below the 3.1 GB, and above what the tool itself takes, also under the sanitizers.
        self.assertLess(usage.ru_maxrss, 300 * 1024)

    def test_help_states_ranges_and_what_the_scale_is(self):
        text = " ".join(self.assertRuns("histogram", "--help").split())
        for phrase in ("NAME(SCALE,BINS,LO,HI)", "L 0..255", "derivatives -128..128", "variance σ²", "(not σ)",
                       "blanks ignored", "above 0 for the derivatives"):
            self.assertIn(phrase, text)


def knn(histogram, models, classes, measure, k, skip=None):
    """(winning class, its nearest model, value): the class most of the k nearest belong to, a tie
    going to the class of the nearest; equal values ranked in model order."""
    scored = [(measures_of(histogram, m)[measure], i) for i, m in enumerate(models) if i != skip]
    scored.sort(key=lambda s: (-s[0] if SIMILARITY[measure] else s[0], s[1]))
    nearest = scored[:k]
    votes = {}
    for _, i in nearest:
        votes[classes[i]] = votes.get(classes[i], 0) + 1
    best = max(votes.values())
    value, model = next((v, i) for v, i in nearest if votes[classes[i]] == best)
    return classes[model], model, value


def read_report(out):
    """({(truth, predicted): count}, class names, accuracy line) of a confusion report."""
    lines = out.splitlines()
    assert lines[0] == "rows: true class, columns: predicted class", out
    names = lines[1].split()
    counts = {}
    for row in lines[2:lines.index("")]:
        words = row.split()
        for c, count in zip(names, words[1:]):
            counts[words[0], c] = int(count)
    return counts, names, lines[-1]


class MatchOutputTests(RecognitionTest):
    def test_a_test_folder_of_class_subfolders_is_evaluated(self):
        models_dir, models = self.make_set("train", 3, 61, classes=("checker", "hstripes", "vstripes"))
        test_dir, tests = self.make_set("test", 2, 62, classes=("checker", "noise", "vstripes"))
        model_hist = self.normalised([p for _, p in models])
        test_hist = self.normalised([p for _, p in tests])
        classes = sorted({c for c, _ in models} | {c for c, _ in tests})
        for measure in ("intersection", "chi2"):
            for k in (1, 3):
                with self.subTest(measure=measure, k=k):
                    counts = {(t, p): 0 for t in classes for p in classes}
                    for (truth, _), h in zip(tests, test_hist):
                        counts[truth, knn(h, model_hist, [c for c, _ in models], measure, k)[0]] += 1
                    correct = sum(counts[c, c] for c in classes)
                    arguments = ["match", "--measure", measure, "-k", str(k), "--models", models_dir, test_dir]
                    out = self.assertRuns(*arguments)
                    self.assertEqual(read_report(out), (counts, classes, "accuracy: %.3f (%d of %d)"
                                                        % (correct / len(tests), correct, len(tests))))
                    self.assertEqual(self.assertRuns(*arguments, "--jobs", "3"), out)
        rc, out, err = run("match", "--models", models_dir, test_dir, models[0][1])
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("holds class subfolders", err)

    def test_k_votes_among_the_nearest_with_ties_to_the_nearest(self):
        # L(0,2) over every pixel: a picture's histogram is its share of dark pixels, so the l1
        # distance of two pictures is twice the difference of their shares.
        def picture(path, dark_percent):
            pixels = np.full(100, 255, dtype=np.uint8)
            pixels[:dark_percent] = 0
            os.makedirs(os.path.dirname(path), exist_ok=True)
            return write_pnm(path, pixels.reshape(10, 10))
        near_a = picture(self.path("models", "a", "50.pgm"), 50)
        near_b = picture(self.path("models", "b", "60.pgm"), 60)
        picture(self.path("models", "b", "65.pgm"), 65)
        query = picture(self.path("query.pgm"), 52)
        cases = [
            ("the nearest alone", 1, "a", near_a, 0.04),
            ("one vote each: the nearest's class", 2, "a", near_a, 0.04),
            ("two votes beat the nearest", 3, "b", near_b, 0.16),
            ("more than there are models", 9, "b", near_b, 0.16),
        ]
        for name, k, label, model, value in cases:
            with self.subTest(name):
                out = self.assertRuns("match", "--spec", "L(0,2)", "--border", "0", "--measure", "l1", "-k", str(k),
                                      "--models", self.path("models"), query)
                found = out.rstrip("\n").split("\t")
                self.assertEqual(found[:3], [query, label, model])
                self.assertAlmostEqual(float(found[3]), value, places=12)
        self.assertEqual(run("match", "-k", "0", "--models", self.path("models"), query)[0], 2)

    def test_leave_one_out_votes_too(self):
        folder, pictures = self.make_set("set", 3, 71)
        histograms = self.normalised([p for _, p in pictures])
        labels = [c for c, _ in pictures]
        classes = sorted(set(labels))
        counts = {(t, p): 0 for t in classes for p in classes}
        for i, h in enumerate(histograms):
            counts[labels[i], knn(h, histograms, labels, "hellinger", 4, skip=i)[0]] += 1
        out = self.assertRuns("match", "--leave-one-out", "--measure", "hellinger", "-k", "4", folder)
        self.assertEqual(read_report(out)[0], counts)

    def test_compare_prints_the_measure_asked_for(self):
        _, pictures = self.make_set("set", 1, 81, classes=("checker", "noise"))
        a, b = (p for _, p in pictures)
        lines = self.assertRuns("compare", a, b).splitlines()
        for line in lines:
            with self.subTest(line.split(":")[0]):
                self.assertEqual(self.assertRuns("compare", "--measure", line.split(":")[0], a, b), line + "\n")
        self.assertEqual(run("compare", "--measure", "cosine", a, b),
                         (2, "", "tesk: unknown measure 'cosine' (intersection, chi2, hellinger or l1)\n"
                          "tesk: try 'tesk compare --help'\n"))


def run_bytes(*arguments, user=None):
    """The tool with arguments given as bytes (or str); (status, standard output, standard error)
    as bytes. With `user`, run under that uid and gid."""
    command = [os.fsencode(test_tool.TOOL), *map(os.fsencode, arguments)]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *command]
    process = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
    return process.returncode, process.stdout, process.stderr


def escaped_bytes(name):
    """The tool's line escape of a name given as bytes, by Python's own UTF-8 decoder."""
    out = []
    for c in name.decode("utf-8", "surrogateescape"):
        if c in "\\\t\n":
            out.append({"\\": b"\\\\", "\t": b"\\t", "\n": b"\\n"}[c])
        elif 0xdc80 <= ord(c) <= 0xdcff:
            out.append(b"\\x%02X" % (ord(c) - 0xdc00))
        elif ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f:
            out.append(b"".join(b"\\x%02X" % byte for byte in c.encode()))
        else:
            out.append(c.encode())
    return b"".join(out)


class ByteNamesTests(ToolTest):
    """Names that are not UTF-8, and names with control characters, through every way a name goes
    in and out: listed, opened, written on lines and in files, as class and folder names."""

    def setUp(self):
        super().setUp()
        self.root = os.fsencode(self.dir)
        self.folder = os.path.join(self.root, b"f")
        os.makedirs(self.folder)
        # Different pictures, so that a line cannot belong to the other name.
        self.latin = write_pnm(os.path.join(self.folder, b"caf\xe9.pgm"), smooth_grey(30, 30, 1))
        self.plain = write_pnm(os.path.join(self.folder, b"ok.pgm"), smooth_grey(30, 30, 2))
        self.lines = {}
        for path, seed in ((self.latin, 1), (self.plain, 2)):
            copy = write_pnm(self.path("copy%d.pgm" % seed), smooth_grey(30, 30, seed))
            self.lines[path] = (self.assertRuns("histogram", copy).encode(),
                                self.assertRuns("histogram", "--libsvm", "--label", "%d" % (seed - 1), copy).encode())

    def test_a_name_that_is_not_utf8_is_listed_opened_and_written_escaped(self):
        latin = self.folder + b"/caf\\xE9.pgm"
        plain = self.folder + b"/ok.pgm"
        names = self.path("names.txt")
        for options in ([], ["--jobs", "2"]):
            with self.subTest(options=options):
                rc, out, err = run_bytes("histogram", "--verbose", "--names", "--names-file", names, *options,
                                         self.folder)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out, latin + b"\t" + self.lines[self.latin][0] + plain + b"\t" + self.lines[self.plain][0])
                with open(names, "rb") as f:
                    self.assertEqual(f.read(), latin + b"\n" + plain + b"\n")
        # Named directly, as the shell passes it.
        self.assertEqual(run_bytes("histogram", self.latin), (0, self.lines[self.latin][0], b""))
        # Messages name it with the same escape.
        os.rename(self.latin, self.latin + b".gone")
        rc, out, err = run_bytes("histogram", self.latin)
        self.assertEqual((rc, out, err), (1, b"", b"tesk: " + latin + b": no such file\n"))

    def test_class_names_and_folder_names_keep_their_bytes(self):
        top = os.path.join(self.root, b"classes")
        os.makedirs(os.path.join(top, b"ok"))
        os.rename(self.folder, os.path.join(top, b"cl\xe9"))
        os.rename(os.path.join(top, b"cl\xe9", b"ok.pgm"), os.path.join(top, b"ok", b"ok.pgm"))
        latin = os.path.join(top, b"cl\xe9", b"caf\xe9.pgm")
        plain = os.path.join(top, b"ok", b"ok.pgm")
        shown = latin.replace(b"\xe9", b"\\xE9")
        expected = self.lines[self.latin][1] + self.lines[self.plain][1]
        names = self.path("names.txt")
        classes = self.path("classes.txt")
        rc, out, err = run_bytes("histogram", "--libsvm", "--classes", top, "--names-file", names)
        self.assertEqual((rc, out, err), (0, expected, b"cl\\xE9\nok\n"))
        rc, out, err = run_bytes("histogram", "--libsvm", "--classes", top, "--classes-file", classes)
        self.assertEqual((rc, out, err), (0, expected, b""))
        with open(names, "rb") as f, open(classes, "rb") as g:
            self.assertEqual((f.read(), g.read()), (shown + b"\n" + plain + b"\n", b"cl\\xE9\nok\n"))
        # The model's label and path on a match line, the picture's folder under maps --out.
        rc, out, err = run_bytes("match", "--models", top, latin)
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.startswith(shown + b"\tcl\\xE9\t" + shown + b"\t"), out)
        rc, out, err = run_bytes("maps", "--out", os.path.join(self.root, b"maps"), latin)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(os.listdir(os.path.join(self.root, b"maps")), [b"caf\xe9"])
        written = sorted(os.listdir(os.path.join(self.root, b"maps", b"caf\xe9")))
        self.assertEqual(out.splitlines(), [os.path.join(self.root, b"maps", b"caf\\xE9", name)
                                            for name in [b"1-Lx-2.png", b"1-Lx-2.mat", b"2-Ly-2.png", b"2-Ly-2.mat"]])
        self.assertEqual(written, [b"1-Lx-2.mat", b"1-Lx-2.png", b"2-Ly-2.mat", b"2-Ly-2.png"])

    def test_awkward_bytes_are_escaped_as_a_utf8_decoder_tells_them(self):
        folder = os.path.join(self.root, b"awkward")
        os.makedirs(folder)
        names = [b"overlong \xc0\xaf", b"surrogate \xed\xa0\x80", b"above \xf4\x90\x80\x80", b"cut \xe2\x82",
                 b"continuations \x80\xbf", b"emoji \xf0\x9f\x98\x80", b"euro \xe2\x82\xac", b"\xff\xfe",
                 b"cut \xf0\x9f\x98x", b"tab\tback\\slash\x7f"]
        for name in names:
            shutil.copy(self.plain, os.path.join(folder, name + b".pgm"))
        names_file = self.path("names.txt")
        rc, _, err = run_bytes("histogram", "--names-file", names_file, folder)
        self.assertEqual((rc, err), (0, b""))
        with open(names_file, "rb") as f:
            self.assertEqual(f.read(), b"".join(escaped_bytes(os.path.join(folder, name + b".pgm")) + b"\n"
                                                for name in sorted(names)))

    def test_control_characters_in_names_are_escaped_and_a_written_escape_stays_apart(self):
        top = os.path.join(self.root, b"classes")
        cases = [
            (b"bell\x07", b"bell\\x07"),
            (b"esc\x1b[31m", b"esc\\x1B[31m"),
            (b"cr\r", b"cr\\x0D"),
            (b"c1\xc2\x85", b"c1\\xC2\\x85"),
            (b"written\\xE9", b"written\\\\xE9"),
            (b"\xc3\xa9t\xc3\xa9", b"\xc3\xa9t\xc3\xa9"),
        ]
        for name, _ in cases:
            os.makedirs(os.path.join(top, name))
            write_pnm(os.path.join(top, name, b"p.pgm"), smooth_grey(30, 30, 3))
        rc, _, err = run_bytes("histogram", "--libsvm", "--classes", top)
        self.assertEqual((rc, err), (0, b"".join(shown + b"\n" for _, shown in sorted(cases))))

    def test_a_class_name_with_a_control_character_stays_escaped_through_a_model(self):
        top = os.path.join(self.root, b"classes")
        for name in (b"bell\x07", b"ok"):
            os.makedirs(os.path.join(top, name))
            shutil.copy(self.plain, os.path.join(top, name))
        model = self.path("n.tesk")
        self.assertEqual(run_bytes("train", "--nearest", "--classes", top, "--output", model)[0], 0)
        rc, out, err = run_bytes("classify", "--model", model, self.plain)
        self.assertEqual((rc, out, err), (0, self.plain + b"\tbell\\x07\n", b""))
        rc, out, err = run_bytes("classify", "--model", model, "--evaluate", top)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.splitlines()[1:4], [b"          bell\\x07        ok", b"bell\\x07         1         0",
                                                 b"ok               1         0"])

    def test_a_folder_that_cannot_be_listed_says_why(self):
        user = None
        if os.geteuid() == 0:
            # Root reads every folder: the tool runs as nobody, who can read the rest.
            if not shutil.which("setpriv"):
                self.skipTest("running as root without setpriv")
            user = 65534
            os.chmod(self.dir, 0o755)
        locked = os.path.join(self.root, b"locked")
        os.makedirs(os.path.join(locked, b"sub"))
        os.chmod(locked, 0o311)
        self.addCleanup(os.chmod, locked, 0o755)
        shown = locked.decode()
        cases = [
            ("pictures", ["histogram", locked], "tesk: %s: cannot be read: permission denied\n" % shown),
            ("classes", ["histogram", "--libsvm", "--classes", locked],
             "tesk: %s: cannot be read: permission denied\n" % shown),
            ("missing classes", ["histogram", "--libsvm", "--classes", locked + b"/nope"],
             "tesk: %s/nope: no such folder\n" % shown),
            ("a file for classes", ["histogram", "--libsvm", "--classes", self.plain],
             "tesk: %s: not a folder\n" % self.plain.decode()),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                self.assertEqual(run_bytes(*arguments, user=user), (1, b"", message.encode()))
        # A class subfolder that cannot be listed is skipped with its reason, not taken as empty.
        top = os.path.join(self.root, b"set")
        os.makedirs(os.path.join(top, b"a"))
        shutil.copy(self.plain, os.path.join(top, b"a"))
        os.makedirs(os.path.join(top, b"b"))
        os.chmod(os.path.join(top, b"b"), 0o311)
        self.addCleanup(os.chmod, os.path.join(top, b"b"), 0o755)
        rc, out, err = run_bytes("histogram", "--libsvm", "--classes", top, user=user)
        self.assertEqual((rc, out, err), (0, self.lines[self.plain][1].replace(b"1 ", b"0 ", 1),
                                          b"tesk: %s: 1 entry skipped (1 unreadable folder); --verbose names each\na\n"
                                          % top))


class MessageStyleTests(ToolTest):
    def test_every_message_is_lower_case_without_a_full_stop(self):
        picture = write_pnm(self.path("p.pgm"), smooth_grey(30, 30, 1))
        missing = self.path("missing.ppm")
        cases = [
            ("unknown option", ["histogram", "--bogus", picture], "tesk: unknown option '--bogus'"),
            ("unknown short option", ["match", "-q", picture], "tesk: unknown option '-q'"),
            ("missing value", ["histogram", picture, "--border"], "tesk: missing value after '--border'"),
            ("unexpected value", ["histogram", "--normalize=yes", picture], "tesk: unexpected value after '--normalize'"),
            ("missing picture", ["histogram", missing], None),
            ("bad specification", ["compare", "--spec", "Lq(1,2)", picture, picture], None),
            ("bad -k", ["match", "-k", "x", "--models", self.dir, picture], None),
        ]
        for name, arguments, first in cases:
            with self.subTest(name):
                rc, _, err = run(*arguments)
                self.assertNotEqual(rc, 0)
                lines = err.splitlines()
                if first is not None:
                    self.assertEqual(lines[0], first)
                for line in lines:
                    self.assertRegex(line, r"^tesk: (/|-|[a-z0-9'])")
                    self.assertFalse(line.endswith("."), line)

    def test_one_fault_is_one_line_naming_the_picture_once(self):
        picture = write_pnm(self.path("p.pgm"), smooth_grey(30, 30, 1))
        commands = "histogram, maps, compare, match, train, classify"
        cases = [
            ("a grid finer than the interior", ["histogram", "--grid", "40", picture],
             ["tesk: %s: the grid has more cells across than the interior has pixels" % picture]),
            ("a grid finer than the interior, in workers",
             ["histogram", "--jobs", "2", "--grid", "40", picture, picture],
             ["tesk: %s: the grid has more cells across than the interior has pixels" % picture] * 2),
            ("help on no such command", ["help", "nosuch"],
             ["tesk: unknown command 'nosuch' (%s)" % commands, "tesk: try 'tesk --help'"]),
            ("help on two commands", ["help", "histogram", "maps"],
             ["tesk: help takes at most one command, one of %s" % commands, "tesk: try 'tesk --help'"]),
        ]
        for name, arguments, lines in cases:
            with self.subTest(name):
                rc, out, err = run(*arguments)
                self.assertNotEqual(rc, 0)
                self.assertEqual((out, err.splitlines()), ("", lines))


if __name__ == "__main__":
    test_tool.run_with_tool("test_output.py")
