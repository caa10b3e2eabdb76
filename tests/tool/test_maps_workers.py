#!/usr/bin/python3
"""tesk maps over several pictures, in every format and drawing, and the worker processes of --jobs.

    /usr/bin/python3 test_maps_workers.py --tool PATH [unittest arguments, e.g. MapsFilesTests]

The oracles: the drawn pictures recomputed with NumPy from the MAT files the same run wrote (read
with SciPy, the pictures with PIL), pictures whose signs are known (ramps, a flat picture), and for
the workers the serial run of the same pictures.
"""
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.io
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tool  # noqa: E402
from test_tool import ToolTest, default_border, random_rgb, run, smooth_grey, terms, write_pnm  # noqa: E402


def stretched(values, low, high):
    return np.trunc((values - low) * (255.0 / (high - low)) + 0.5).astype(np.uint8)


def diverging(values, magnitude):
    """Blue for -magnitude, white for 0, red for +magnitude: the fading channels are 255 (1 - |t|)."""
    t = values / magnitude
    faded = np.trunc(255.0 * (1.0 - np.abs(t)) + 0.5).astype(np.uint8)
    full = np.full_like(faded, 255)
    return np.stack([np.where(t < 0, faded, full), faded, np.where(t > 0, faded, full)], axis=-1)


class MapsFilesTests(ToolTest):
    def interior(self, folder, position, kind, scale, border):
        values = scipy.io.loadmat(os.path.join(folder, "%d-%s-%g.mat" % (position, kind, scale)))["%s_%d" % (kind, position)]
        return values[border:values.shape[0] - border, border:values.shape[1] - border]

    def test_each_picture_gets_a_folder_named_after_it(self):
        os.makedirs(self.path("in", "more"))
        grey = smooth_grey(20, 20, 1)
        for name in ("a.ppm", "a.pgm", "a-2.pgm", "b.c.pgm", os.path.join("more", "a.pgm"), os.path.join("more", "z.pgm")):
            write_pnm(self.path("in", name), grey)
        cases = [
            ("one picture", ["b.c.pgm"], ["b.c"]),
            ("a shared base name takes the first free number",
             ["a.ppm", "a.pgm", "a-2.pgm", "more/a.pgm"], ["a", "a-2", "a-2-2", "a-3"]),
            ("a folder stands for its pictures, by name", ["more", "a.ppm"], ["a", "z", "a-2"]),
        ]
        for name, pictures, folders in cases:
            with self.subTest(name):
                out_dir = self.path("out-" + name.replace(" ", "-"))
                out = self.assertRuns("maps", "--spec", "Lx(1,8)", "--border", "2", "--out", out_dir,
                                      *[self.path("in", p) for p in pictures])
                expected = [os.path.join(out_dir, f, "1-Lx-1" + ext) for f in folders for ext in (".png", ".mat")]
                self.assertEqual(out.splitlines(), expected)
                self.assertEqual(sorted(os.listdir(out_dir)), sorted(folders))

    def test_every_format_and_drawing_shows_the_mat_outputs(self):
        width, height = 31, 26
        picture = write_pnm(self.path("p.ppm"), random_rgb(width, height, 3))
        spec = "L(1,8)+Lx(2,8)+Lxy(1.5,8)"
        border = default_border(spec)
        # (options, suffix of grey maps, suffix and PIL mode of the signed kinds' maps)
        cases = [
            ("png", [], ".png", ".png", "L"),
            ("pgm", ["--format", "pgm"], ".pgm", ".pgm", "L"),
            ("colour png", ["--color"], ".png", ".png", "RGB"),
            ("colour pgm", ["--color", "--format", "pgm"], ".pgm", ".ppm", "RGB"),
        ]
        for name, options, grey_suffix, signed_suffix, signed_mode in cases:
            with self.subTest(name):
                out_dir = self.path("out-" + name.replace(" ", "-"))
                self.assertRuns("maps", "--spec", spec, "--out", out_dir, *options, picture)
                folder = os.path.join(out_dir, "p")
                for position, (kind, scale, _) in enumerate(terms(spec), 1):
                    inner = self.interior(folder, position, kind, scale, border)
                    signed = kind != "L"
                    path = os.path.join(folder, "%d-%s-%g%s" % (position, kind, scale, signed_suffix if signed else grey_suffix))
                    with Image.open(path) as image:
                        mode = signed_mode if signed else "L"
                        self.assertEqual(image.mode, mode, path)
                        if mode == "RGB":
                            expected = diverging(inner, np.abs(inner).max())
                        else:
                            expected = stretched(inner, inner.min(), inner.max())
                        np.testing.assert_array_equal(np.asarray(image), expected, err_msg=path)

    def test_colours_follow_the_sign(self):
        ramp = np.tile(np.arange(0, 200, 5, dtype=np.uint8), (30, 1))
        cases = [
            ("values rising to the right are red", ramp, (255, 0, 0)),
            ("values falling to the right are blue", ramp[:, ::-1].copy(), (0, 0, 255)),
            ("a flat picture is white", np.full((30, 40), 77, dtype=np.uint8), (255, 255, 255)),
        ]
        for name, pixels, colour in cases:
            with self.subTest(name):
                out_dir = self.path("out-" + name.replace(" ", "-"))
                self.assertRuns("maps", "--color", "--spec", "Lx(1,8)", "--out", out_dir,
                                write_pnm(self.path("ramp.pgm"), pixels))
                with Image.open(os.path.join(out_dir, "ramp", "1-Lx-1.png")) as image:
                    self.assertEqual(set(image.getdata()), {colour})

    def test_common_range_spans_every_picture_and_term_of_a_kind(self):
        width, height = 34, 30
        strong = smooth_grey(width, height, 5)
        weak = (strong // 4 + 60).astype(np.uint8)   # the same structure at a quarter of the contrast
        pictures = [write_pnm(self.path("strong.pgm"), strong), write_pnm(self.path("weak.pgm"), weak)]
        spec = "Lx(1,8)+Lx(3,8)+L(2,8)"
        border = default_border(spec)
        for colour in (False, True):
            with self.subTest(colour=colour):
                out_dir = self.path("out-%s" % colour)
                self.assertRuns("maps", "--common-range", *(["--color"] if colour else []), "--spec", spec,
                                "--out", out_dir, *pictures)
                maps = {}
                for position, (kind, scale, _) in enumerate(terms(spec), 1):
                    for folder in ("strong", "weak"):
                        maps[(position, folder)] = self.interior(os.path.join(out_dir, folder), position, kind, scale, border)
                for position, (kind, scale, _) in enumerate(terms(spec), 1):
                    same_kind = [v for (p, _), v in maps.items() if terms(spec)[p - 1][0] == kind]
                    low, high = min(v.min() for v in same_kind), max(v.max() for v in same_kind)
                    magnitude = max(np.abs(v).max() for v in same_kind)
                    for folder in ("strong", "weak"):
                        with Image.open(os.path.join(out_dir, folder, "%d-%s-%g.png" % (position, kind, scale))) as image:
                            drawn = np.asarray(image)
                        inner = maps[(position, folder)]
                        expected = diverging(inner, magnitude) if colour and kind != "L" else stretched(inner, low, high)
                        np.testing.assert_array_equal(drawn, expected, err_msg="%s %d" % (folder, position))
                # The weak picture's maps no longer fill the whole range by themselves.
                with Image.open(os.path.join(out_dir, "weak", "3-L-2.png")) as image:
                    self.assertLess(np.asarray(image).max() - np.asarray(image).min(), 128)

    def test_failures(self):
        good = write_pnm(self.path("good.pgm"), smooth_grey(30, 30, 2))
        small = write_pnm(self.path("small.pgm"), smooth_grey(8, 30, 2))
        with open(self.path("file"), "w") as f:
            f.write("not a folder")
        rc, out, err = run("maps", "--format", "bmp", "--out", self.path("out"), good)
        self.assertEqual((rc, out, err), (2, "", "tesk: unknown format 'bmp' (png or pgm)\ntesk: try 'tesk maps --help'\n"))
        # A picture that fails leaves no folder, and the others are still written.
        for option in ([], ["--common-range"]):
            with self.subTest(option=option):
                out_dir = self.path("out%d" % len(option))
                rc, out, err = run("maps", *option, "--out", out_dir, small, good)
                self.assertEqual((rc, err), (1, "tesk: %s: 8x30 pixels leave nothing inside a border of 6 (--border)\n" % small))
                self.assertEqual(os.listdir(out_dir), ["good"])
                self.assertEqual(len(out.splitlines()), 4)
        rc, out, err = run("maps", "--out", self.path("file"), good)
        self.assertEqual((rc, out, err), (1, "", "tesk: %s: cannot create this folder\n" % self.path("file", "good")))


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


def wait_for(condition, what, seconds=240):
    """The first true value of condition(), asked every 10 ms. The deadline only ends a run that
    hangs: nothing waited for here depends on how fast the machine is."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out waiting for %s" % what)


def open_writer(fifo):
    """The FIFO's write end once a reader has opened it, else None."""
    try:
        return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return None


def holder(pids, fifo):
    """The process among pids that has the FIFO open, else None."""
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == fifo:
                        return pid
                except OSError:
                    pass
        except OSError:
            pass
    return None


class WorkersTests(ToolTest):
    def test_batches_keep_the_input_order_and_every_failure(self):
        # Enough small pictures that they travel many to a batch, with failures inside batches.
        paths = []
        for i in range(1500):
            if i % 211 == 7:
                paths.append(self.path("missing%d.pgm" % i))
            else:
                paths.append(write_pnm(self.path("p%04d.pgm" % i), random_rgb(9 + i % 5, 10, i)[:, :, 0].copy()))
        serial = run("histogram", "--border", "1", *paths)
        self.assertEqual(serial[0], 1)
        self.assertEqual(len(serial[2].splitlines()), 8)
        for jobs in ("3", "8"):
            with self.subTest(jobs=jobs):
                self.assertEqual(run("histogram", "--border", "1", "--jobs", jobs, *paths), serial)

    def test_a_killed_worker_costs_no_picture(self):
        # One picture is a FIFO: the worker that opens it waits for its bytes, which this test
        # writes only once it has killed that worker and the picture's second chance holds the
        # FIFO; so the run cannot end before the kill, however fast or loaded the machine.
        paths = [write_pnm(self.path("p%03d.pgm" % i), smooth_grey(160, 150, i)) for i in range(120)]
        options = ["--spec", "L(40,8)+Lxx(40,8)+Lyy(40,8)"]
        serial = self.assertRuns("histogram", *options, *paths)
        fifo = os.path.realpath(self.path("fifo.pgm"))
        os.mkfifo(fifo)
        gated = paths[:60] + [fifo] + paths[61:]
        # Into files: the lines before the FIFO's must not fill a pipe while nothing reads it.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen([test_tool.TOOL, "histogram", "--jobs", "3", *options, *gated], stdout=out,
                                       stderr=err)
            writer = None
            try:
                writer = wait_for(lambda: open_writer(fifo), "a worker to open the FIFO")
                victim = wait_for(lambda: holder(children(process.pid), fifo), "the reader of the FIFO")
                os.kill(victim, signal.SIGKILL)
                # The write end stays open, so that the second reader waits for the bytes instead of
                # seeing an end of file; they are written once the killed reader is gone (the pool
                # reaps it before it starts its replacement) and the picture's second chance holds it.
                wait_for(lambda: not os.path.exists("/proc/%d" % victim), "the killed worker to go")
                second = wait_for(lambda: holder(children(process.pid), fifo), "the FIFO's second reader")
                self.assertIsNone(process.poll(), "the run ended before the kill")
                later = children(process.pid)
                os.set_blocking(writer, True)
                with open(paths[60], "rb") as f:
                    data = f.read()
                while data:
                    data = data[os.write(writer, data):]
                os.close(writer)
                writer = None
                process.wait(timeout=240)
            finally:
                if writer is not None:
                    os.close(writer)
                if process.poll() is None:
                    process.kill()
                    process.wait()
            out.seek(0)
            err.seek(0)
            self.assertEqual((process.returncode, err.read()), (0, b""))
            written = out.read().decode()
        # The killed worker was replaced before its pictures were handed out again.
        self.assertNotEqual(second, victim)
        self.assertNotIn(victim, later)
        self.assertEqual(len(later), 3)
        self.assertEqual(written, serial)

    def test_a_picture_that_kills_every_worker_is_tried_twice_then_reported(self):
        # The picture is a FIFO whose bytes never come: each worker that opens it waits, and this
        # test kills it with the signal of a processor time limit once it holds the FIFO, so the
        # picture kills its worker every time it is tried, and nothing else does, however loaded
        # the machine. No core is dumped for the signal.
        light = [write_pnm(self.path("%s.pgm" % name), smooth_grey(40, 40, i)) for i, name in enumerate("abcdwxyz")]
        options = ["--spec", "L(90000,8)", "--border", "0"]
        serial = self.assertRuns("histogram", *options, *light)
        fatal = os.path.realpath(self.path("fatal.pgm"))
        os.mkfifo(fatal)

        def no_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen([test_tool.TOOL, "histogram", "--jobs", "3", *options, *light[:4], fatal,
                                        *light[4:]], stdout=out, stderr=err, preexec_fn=no_core)
            writer = None
            try:
                # Held open to the end, so that every reader waits for bytes instead of an end of file.
                writer = wait_for(lambda: open_writer(fatal), "a worker to open the FIFO")
                victims = []
                for attempt in ("first", "second"):
                    victim = wait_for(lambda: holder(children(process.pid), fatal), "the FIFO's %s reader" % attempt)
                    self.assertNotIn(victim, victims)
                    os.kill(victim, signal.SIGXCPU)
                    wait_for(lambda: not os.path.exists("/proc/%d" % victim), "the killed worker to go")
                    victims.append(victim)
                process.wait(timeout=240)
            finally:
                if writer is not None:
                    os.close(writer)
                if process.poll() is None:
                    process.kill()
                    process.wait()
            out.seek(0)
            err.seek(0)
            self.assertEqual(process.returncode, 1)
            self.assertEqual(out.read().decode(), serial)
            self.assertEqual(err.read().decode(),
                             "tesk: %s: the worker process computing it was killed by signal %d (CPU time limit "
                             "exceeded), also when tried again on a fresh worker\n" % (fatal, signal.SIGXCPU))


if __name__ == "__main__":
    test_tool.run_with_tool("test_maps_workers.py")
