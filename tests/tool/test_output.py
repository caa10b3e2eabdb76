#!/usr/bin/python3
"""What the tesk tool writes, and where: output that cannot be written, names and labels of lines,
precision, specification strings, evaluation of a labelled test folder, and the style of messages.

    /usr/bin/python3 test_output.py --tool PATH [unittest arguments, e.g. MatchOutputTests]

The oracles: each picture's histogram computed alone, the k-nearest vote recomputed from the
printed histograms with the measures of test_tool, and the rounding of Python's own formatting.
"""
import os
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
        # The second picture is a FIFO, written only once head has gone and nothing reads the
        # pipe any more: so the tool's next line always meets the closed pipe, however the run and
        # head are scheduled (the whole output would fit the pipe's buffer, so without the FIFO
        # the tool could write it all before head had read anything, and end with status 0).
        pictures = [write_pnm(self.path("p%d.ppm" % i), random_rgb(300, 300, i)) for i in range(8)]
        first = self.assertRuns("histogram", pictures[0])
        with open(pictures[1], "rb") as f:
            second = f.read()
        fifo = self.path("fifo.ppm")
        os.mkfifo(fifo)
        gone = self.path("head-gone")
        # Once head has ended, its group closes its own copy of the pipe's read end, then says so.
        script = '"$@" | { head -1; exec 0<&-; : > "$GONE"; }; echo "status ${PIPESTATUS[0]}"'
        for options in ([], ["--jobs", "4"]):
            with self.subTest(options=options):
                if os.path.exists(gone):
                    os.remove(gone)
                shell = subprocess.Popen(["bash", "-c", script, "bash", test_tool.TOOL, "histogram", *options,
                                          pictures[0], fifo, *pictures[2:]],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env=dict(os.environ, GONE=gone))
                try:
                    deadline = time.monotonic() + 240
                    while not os.path.exists(gone) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    # The reader of the FIFO has it open by now or will soon; its bytes go once it has.
                    writer = None
                    while writer is None and shell.poll() is None and time.monotonic() < deadline:
                        try:
                            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                        except OSError:
                            time.sleep(0.01)
                    if writer is not None:
                        os.set_blocking(writer, True)
                        with os.fdopen(writer, "wb") as f:
                            f.write(second)
                    out, err = shell.communicate(timeout=240)
                finally:
                    if shell.poll() is None:
                        shell.kill()
                        shell.wait()
                self.assertEqual((out.decode(), err), (first + "status 141\n", b""))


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
    for row in lines[2:-1]:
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


if __name__ == "__main__":
    test_tool.run_with_tool("test_output.py")
