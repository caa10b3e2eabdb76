#!/usr/bin/python3
"""What writing its lines costs a Dask worker: the compiled writers it calls (text, LibSVM, class
and names lines) against the same lines put together in Python from the histogram's text, and a
whole partition (computing and writing) beside them, without a cluster.

    PYTHONPATH=build/python bench/python/worker_lines.py [--pictures 200] [--side 256]

A build without the compiled writers runs the Python rows and the partition alone, as a baseline.
Times are the best of --repeats, in microseconds per line; the histograms are computed once and
their lines written again and again, so the figures are the writing alone.
"""
import argparse
import os
import tempfile
import time

import numpy as np

SPEC = "L(1,8)+Lx(2,8)+Ly(2,8)+Lxx(4,4)+Lyy(4,4)"


def best(repeats, run):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def python_text(h, path, precision, names):
    text = h.to_text(precision)
    line = text + " \n" if text else "\n"
    return (_tesk.escaped_name(path) + "\t" + line) if names else line


def python_class(path, label, names, probabilities):
    line = _tesk.escaped_name(path) + "\t" + _tesk.escaped_name(label)
    return line + "".join(f"\t{name}:{'%.17g' % p}" for name, p in zip(names, probabilities)) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pictures", type=int, default=200)
    parser.add_argument("--side", type=int, default=256)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    global _tesk
    from PIL import Image

    import tesk
    import tesk.dask as td
    from tesk import _tesk

    with tempfile.TemporaryDirectory(prefix="tesk-lines-") as scratch:
        rng = np.random.default_rng(1)
        paths = []
        base = rng.integers(0, 256, size=(args.side, args.side, 3)).astype(np.float64)
        for axis in (0, 1):
            base = (base + np.roll(base, 1, axis=axis)) / 2   # smoother: derivatives over many bins
        for i in range(args.pictures):
            path = os.path.join(scratch, f"picture {i:04d}.png")
            Image.fromarray(np.roll(base, i, axis=0).astype(np.uint8)).save(path)
            paths.append(path)
        system = tesk.System(SPEC)
        histograms = [system.histogram(path, normalize=True) for path in paths]
        bins = sum(len(h) for h in histograms) / len(histograms)
        print(f"{len(paths)} pictures of {args.side}x{args.side}, {bins:.0f} bins a histogram")
        count = len(paths)

        compiled = hasattr(_tesk, "class_line")

        def row(what, run):
            if what.endswith("compiled") and not compiled:
                return
            seconds = best(args.repeats, run)
            print(f"{what:<52} {seconds / count * 1e6:10.1f} us/line", flush=True)

        for precision in (17, 6):
            row(f"text --names --precision {precision}, Python", lambda: b"".join(
                python_text(h, p, precision, True).encode() for h, p in zip(histograms, paths)))
            row(f"text --names --precision {precision}, compiled", lambda: b"".join(
                _tesk.text_line(h, precision, p) for h, p in zip(histograms, paths)))
        row("libsvm, Python", lambda: b"".join((h.to_libsvm(1, 17) + "\n").encode() for h in histograms))
        row("libsvm, compiled", lambda: b"".join(_tesk.libsvm_line(h, 1, 17) for h in histograms))
        row("names file, Python", lambda: "".join(_tesk.escaped_name(p) + "\n" for p in paths).encode())
        row("names file, compiled", lambda: b"".join(_tesk.name_line(p) for p in paths))
        classes = [f"class {c}" for c in range(10)]
        estimates = rng.dirichlet(np.ones(len(classes)), size=count)
        names = [_tesk.escaped_name(name) for name in classes]
        row("classify --probability (10 classes), Python", lambda: "".join(
            python_class(p, classes[3], names, e) for p, e in zip(paths, estimates)).encode())
        row("classify --probability (10 classes), compiled", lambda: b"".join(
            _tesk.class_line(p, classes[3], classes, e) for p, e in zip(paths, estimates)))

        # A whole partition as a worker computes and writes it, for scale.
        features = td.histograms(paths, SPEC, normalize=True)._features()
        items = [(i, p, None, p) for i, p in enumerate(paths)]
        out = os.path.join(scratch, "out")
        os.mkdir(out)
        row("a partition computed and written (text --names)", lambda: td._write_part(
            td._HistogramLines(features, False, 17, True), items, 0, os.path.join(out, "part-00000.txt"),
            os.path.join(out, "part-00000.names")))


if __name__ == "__main__":
    main()
