#!/usr/bin/python3
"""tesk.histograms on many small pictures: jobs=1 against jobs=8.

    PYTHONPATH=build/python bench/python/small_pictures.py [--folder DIR] [--counts 10000 100000]

Writes the pictures (28 x 28 grey PGM, random pixels) into DIR (a temporary folder when not
given; kept and reused when given), then times each count with jobs=1 and jobs=8 in turn, each
in a fresh process so that no pool is kept from one to the next, and in a second round with the
pool already running. Targets: jobs=8 never more than 10 % slower than jobs=1, and at least 4 x
faster on 100,000 pictures.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

TIMED = """
import os, sys, time, tesk
jobs, folder, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
paths = [os.path.join(folder, f"{i:06d}.pgm") for i in range(count)]
tesk.histograms(paths[:10])   # imports and first allocations, the same for both
for _ in range(2):
    start = time.perf_counter()
    tesk.histograms(paths, jobs=jobs)
    print(time.perf_counter() - start)
"""


def write_pictures(folder, count):
    rng = np.random.default_rng(1)
    for i in range(count):
        path = os.path.join(folder, f"{i:06d}.pgm")
        if not os.path.exists(path):
            with open(path, "wb") as file:
                file.write(b"P5\n28 28\n255\n" + rng.integers(0, 256, (28, 28), dtype=np.uint8).tobytes())


def timed(jobs, folder, count):
    """Seconds of the first call (the pool started, if any) and of the second (the pool kept)."""
    done = subprocess.run([sys.executable, "-c", TIMED, str(jobs), folder, str(count)], capture_output=True,
                          text=True, check=True)
    first, second = map(float, done.stdout.split())
    return first, second


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder")
    parser.add_argument("--counts", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    folder = args.folder or tempfile.mkdtemp(prefix="tesk-small-")
    os.makedirs(folder, exist_ok=True)
    write_pictures(folder, max(args.counts))
    print(f"{'pictures':>9} {'jobs=1':>9} {'jobs=8':>9} {'ratio':>7} {'jobs=8 kept':>12} {'ratio':>7}")
    for count in args.counts:
        best = {1: [float("inf")] * 2, 8: [float("inf")] * 2}
        for _ in range(args.repeats):
            for jobs in (1, 8):   # interleaved, so that a busy moment costs both sides
                best[jobs] = [min(a, b) for a, b in zip(best[jobs], timed(jobs, folder, count))]
        one = min(best[1])
        print(f"{count:>9} {one:8.3f}s {best[8][0]:8.3f}s {one / best[8][0]:6.2f}x {best[8][1]:11.3f}s "
              f"{one / best[8][1]:6.2f}x")


if __name__ == "__main__":
    main()
