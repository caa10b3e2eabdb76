#!/usr/bin/python3
"""`tesk histogram` over folders of many small pictures and of fewer large ones, beside the sum of
the library's own computeHistogram times over the same pictures.

    taskset -c 2-5 /usr/bin/python3 bench/small_pictures.py --folders /tmp/small [--jobs 4] [--runs 5]
        [--tool build/tools/tesk/tesk] [--baseline-tool old/tesk --baseline-libraries old/lib]
        [--kinds pgm28,png28,pgm1024,png1024] [--start-ups 200]

Makes the folders once (DIR/pgm28 and DIR/png28: 70,000 grey pictures of 28 x 28 random pixels;
DIR/pgm1024 and DIR/png1024: 500 grey pictures of 1024 x 1024, a smooth random field with noise,
PNG written by Pillow), then, for each folder, times a fresh `tesk histogram DIR` with one job pinned
to the first CPU the benchmark may use, and with --jobs N spread over the first N of them; each
tool and job count takes its turn in every round, and the fastest of the rounds is kept. Every
run must write the same bytes as the first.

The compute sum is the sum over the folder's pictures of the fastest of three computeHistogram
calls on the picture already read (through the build tree's Python package, on the first CPU):
what the tool would take if reading, formatting and writing cost nothing. Printed beside it: one
job's time against it, and one job's time against --jobs N. Run it on CPUs nothing else uses (see
taskset above): the ratios are what count, and other work slows the parallel runs most.

With --start-ups N, first times N fresh runs of `tesk histogram` over the first picture of each
folder, one job on the first CPU, the tools taking turns: the median and the fastest, which is
mostly the process's start-up (loading libraries, the codecs modules for PNG) for 28 x 28 pictures.
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

SMALL_COUNT = 70000
LARGE_COUNT = 500


def make_folder(path, kind):
    from PIL import Image
    if os.path.isdir(path) and len(os.listdir(path)) == (SMALL_COUNT if kind.endswith("28") else LARGE_COUNT):
        return
    os.makedirs(path, exist_ok=True)
    rng = np.random.default_rng(1)
    suffix = kind[:3]
    if kind.endswith("28"):
        pictures = (rng.integers(0, 256, size=(28, 28), dtype=np.uint8) for _ in range(SMALL_COUNT))
    else:
        def large():
            for _ in range(LARGE_COUNT):
                coarse = rng.normal(128, 50, size=(33, 33))
                field = np.kron(coarse, np.ones((32, 32)))[:1024, :1024]
                yield np.clip(field + rng.normal(0, 8, size=(1024, 1024)), 0, 255).astype(np.uint8)
        pictures = large()
    for i, pixels in enumerate(pictures):
        name = os.path.join(path, "%06d.%s" % (i, suffix))
        if suffix == "pgm":
            with open(name, "wb") as f:
                f.write(b"P5\n%d %d\n255\n" % (pixels.shape[1], pixels.shape[0]) + pixels.tobytes())
        else:
            Image.fromarray(pixels).save(name)


def compute_sum(root, folder, cpu):
    """The compute sum of a folder, in a child pinned to `cpu` (the package is imported there only)."""
    script = ("import os, sys\n"
              "sys.path.insert(0, %r)\n"
              "import tesk\n"
              "from tesk import _tesk\n"
              "system = tesk.System()\n"
              "folder = %r\n"
              "print(sum(_tesk._library_seconds(system, os.fsencode(os.path.join(folder, name)),"
              " system.border, 3) for name in sorted(os.listdir(folder))))\n"
              % (os.path.join(root, "build", "python"), folder))
    done = subprocess.run(["taskset", "-c", str(cpu), sys.executable, "-c", script],
                          stdout=subprocess.PIPE, check=True)
    return float(done.stdout)


def timed(command, cpus, env):
    started = time.monotonic()
    done = subprocess.run(["taskset", "-c", ",".join(map(str, cpus))] + command, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - started
    if done.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(command), done.returncode, done.stderr.decode()[-500:]))
    return elapsed, done.stdout


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--folders", required=True, help="where the folders are made, and kept for later runs")
    parser.add_argument("--tool", default=os.path.join(root, "build", "tools", "tesk", "tesk"))
    parser.add_argument("--baseline-tool", help="another build of the tool, run in the same rounds")
    parser.add_argument("--baseline-libraries", help="LD_LIBRARY_PATH for the baseline tool")
    parser.add_argument("--kinds", default="pgm28,png28,pgm1024,png1024")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--start-ups", type=int, default=0, help="fresh runs over one picture, per folder and tool")
    options = parser.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < options.jobs:
        sys.exit("%d CPUs allowed, --jobs %d wants as many (taskset -c ...)" % (len(cpus), options.jobs))
    tools = [("tool", options.tool, dict(os.environ))]
    if options.baseline_tool:
        env = dict(os.environ)
        if options.baseline_libraries:
            env["LD_LIBRARY_PATH"] = options.baseline_libraries
        tools.insert(0, ("baseline", options.baseline_tool, env))
    for _, tool, _ in tools:
        if not os.access(tool, os.X_OK):
            sys.exit("no tesk at %s (build first, or give --tool)" % tool)

    print("CPUs %s; one job on CPU %d, --jobs %d on CPUs %s; fastest of %d rounds"
          % (",".join(map(str, cpus)), cpus[0], options.jobs, ",".join(map(str, cpus[:options.jobs])), options.runs))
    for kind in options.kinds.split(",") if options.start_ups else ():
        folder = os.path.join(options.folders, kind)
        make_folder(folder, kind)
        picture = os.path.join(folder, min(os.listdir(folder)))
        times = {name: [] for name, _, _ in tools}
        for _ in range(options.start_ups):
            for name, tool, env in tools:
                times[name].append(timed([tool, "histogram", picture], cpus[:1], env)[0])
        for name, _, _ in tools:
            ordered = sorted(times[name])
            print("%-8s start-up of %-8s median %.2f ms, fastest %.2f ms of %d"
                  % (kind, name, 1000 * ordered[len(ordered) // 2], 1000 * ordered[0], len(ordered)))
    for kind in options.kinds.split(","):
        folder = os.path.join(options.folders, kind)
        make_folder(folder, kind)
        total = compute_sum(root, folder, cpus[0])
        best = {}
        first = None
        for _ in range(options.runs):
            for name, tool, env in tools:
                for jobs in (1, options.jobs):
                    elapsed, output = timed([tool, "histogram", "--jobs", str(jobs), folder],
                                            cpus[:1] if jobs == 1 else cpus[:jobs], env)
                    if first is None:
                        first = output
                    elif output != first:
                        sys.exit("%s --jobs %d wrote other bytes on %s" % (name, jobs, kind))
                    best[name, jobs] = min(best.get((name, jobs), elapsed), elapsed)
        print("%-8s %6d pictures, compute sum %.3f s" % (kind, len(os.listdir(folder)), total))
        for name, _, _ in tools:
            one, many = best[name, 1], best[name, options.jobs]
            print("  %-8s  one job %.3f s = %.2f x the sum;  --jobs %d %.3f s = %.2f x faster"
                  % (name, one, one / total, options.jobs, many, one / many))


if __name__ == "__main__":
    main()
