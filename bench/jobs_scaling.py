#!/usr/bin/python3
"""How much `tesk histogram --jobs N` gains over one job on a folder of generated pictures.

    /usr/bin/python3 bench/jobs_scaling.py [--tool PATH] [--count 70000] [--size 28] [--jobs 8] [--runs 3]
        [--compute-sum]

Writes --count grey pictures of --size x --size pixels (binary PGM, random pixels) into a temporary
folder, then times one job and --jobs jobs over the folder, alternating, --runs times each, and
prints the fastest run of each and their ratio. Both runs must write the same bytes. The machine
should be otherwise idle: other work slows the parallel run more than the single one.

--compute-sum also prints the sum over the pictures of the library's computeHistogram time alone
(the fastest of three calls each, on the picture already read, through the Python package of the
build tree) and one job's time against it: what reading, formatting and writing add.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np


def compute_sum(root, folder):
    sys.path.insert(0, os.path.join(root, "build", "python"))
    import tesk
    from tesk import _tesk
    system = tesk.System()
    return sum(_tesk._library_seconds(system, os.fsencode(os.path.join(folder, name)), system.border, 3)
               for name in sorted(os.listdir(folder)))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default=os.path.join(root, "build", "tools", "tesk", "tesk"))
    parser.add_argument("--count", type=int, default=70000)
    parser.add_argument("--size", type=int, default=28)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--compute-sum", action="store_true")
    options = parser.parse_args()
    if not os.access(options.tool, os.X_OK):
        sys.exit("no tesk at %s (build first, or give --tool)" % options.tool)

    folder = tempfile.mkdtemp(prefix="tesk-jobs-")
    try:
        rng = np.random.default_rng(1)
        header = b"P5\n%d %d\n255\n" % (options.size, options.size)
        for i in range(options.count):
            pixels = rng.integers(0, 256, size=(options.size, options.size), dtype=np.uint8)
            with open(os.path.join(folder, "%06d.pgm" % i), "wb") as f:
                f.write(header + pixels.tobytes())
        best = {}
        outputs = {}
        for _ in range(options.runs):
            for jobs in (1, options.jobs):
                started = time.monotonic()
                done = subprocess.run([options.tool, "histogram", "--jobs", str(jobs), folder],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
                elapsed = time.monotonic() - started
                best[jobs] = min(best.get(jobs, elapsed), elapsed)
                outputs.setdefault(jobs, done.stdout)
                if done.stdout != outputs[jobs] or done.stdout != outputs[1]:
                    sys.exit("--jobs %d wrote other bytes than one job" % jobs)
        print("%d pictures of %d x %d, fastest of %d runs" % (options.count, options.size, options.size, options.runs))
        print("  --jobs 1:  %.2f s" % best[1])
        print("  --jobs %d:  %.2f s  (%.1f x)" % (options.jobs, best[options.jobs], best[1] / best[options.jobs]))
        if options.compute_sum:
            total = compute_sum(root, folder)
            print("  computeHistogram summed: %.2f s; one job is %.2f x that" % (total, best[1] / total))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
