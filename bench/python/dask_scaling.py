#!/usr/bin/python3
"""The cost per picture of `tesk histogram --jobs N` and of tesk.dask on a local cluster, Dask's
cost per task, and the partition size that hides it (the figures of docs/scaling.md).

    PYTHONPATH=build/python bench/python/dask_scaling.py --tool build/tools/tesk/tesk [--cores 6]

Pictures are generated into a scratch folder (about 600 MB) and read from there, so the page cache
holds them: the figures are compute and decoding, not storage. Times are wall-clock seconds of
the best of --repeats runs; the local cluster's start is timed apart from its runs.
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

SPECS = {"2 terms": "Lx(2,16)+Ly(2,16)", "5 terms": "L(1,8)+Lx(2,8)+Ly(2,8)+Lxx(4,4)+Lyy(4,4)"}


def make_pictures(folder, side, count, suffix):
    from PIL import Image
    rng = np.random.default_rng(side)
    base = rng.integers(0, 256, size=(side, side, 3)).astype(np.float64)
    for axis in (0, 1):
        base = (base + np.roll(base, 1, axis=axis)) / 2
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"{side}-{i:05d}.{suffix}")
        Image.fromarray(np.roll(base, i, axis=0).astype(np.uint8)).save(path)
        paths.append(path)
    return paths


def best(repeats, run):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def row(what, seconds, pictures, cores):
    per = seconds / pictures * 1e3
    print(f"{what:<44} {seconds:8.2f} s {per:9.3f} ms/picture {per * cores:9.3f} ms/picture/core", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--cores", type=int, default=6)
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()

    import dask
    from distributed import Client, LocalCluster

    import tesk.dask as td

    scratch = tempfile.mkdtemp(prefix="tesk-scaling-")
    try:
        sets = {"1024x1024 PPM": make_pictures(scratch, 1024, 96, "ppm"),
                "256x256 PPM": make_pictures(scratch, 256, 1536, "ppm")}
        png = make_pictures(scratch, 1023, 24, "png")

        print("-- the tool, one process per job")
        for name, paths in sets.items():
            for spec_name, spec in SPECS.items():
                for jobs in (1, args.cores):
                    seconds = best(args.repeats, lambda: subprocess.run(
                        [args.tool, "histogram", "--jobs", str(jobs), "--spec", spec] + paths,
                        stdout=subprocess.DEVNULL, check=True))
                    row(f"{name}, {spec_name}, --jobs {jobs}", seconds, len(paths), jobs)
        seconds = best(args.repeats, lambda: subprocess.run([args.tool, "histogram"] + png,
                                                            stdout=subprocess.DEVNULL, check=True))
        row("1023x1023 PNG, 2 terms, --jobs 1", seconds, len(png), 1)

        for workers in (1, args.cores):
            start = time.perf_counter()
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address=None)
            client = Client(cluster)
            print(f"-- local cluster of {workers} worker processes, started in "
                  f"{time.perf_counter() - start:.2f} s")
            try:
                for name, paths in sets.items():
                    for spec_name, spec in SPECS.items():
                        size = max(1, len(paths) // (4 * workers))
                        out = os.path.join(scratch, "out")
                        seconds = best(args.repeats, lambda: td.histograms(
                            paths, spec, partition_size=size, client=client).to_text(out))
                        row(f"{name}, {spec_name}, partitions of {size}", seconds, len(paths), workers)
                if workers == args.cores:
                    print("-- Dask's cost per task: 4000 tasks that do nothing")
                    tasks = [dask.delayed(int, pure=False)(i) for i in range(4000)]
                    seconds = best(args.repeats, lambda: dask.compute(*tasks, scheduler=client))
                    print(f"{'per task, scheduler and client included':<44} {seconds / 4000 * 1e6:8.0f} us")
                    print("-- 256x256, 2 terms, by partition size")
                    paths = sets["256x256 PPM"]
                    for size in (1, 4, 16, 64, 256):
                        seconds = best(args.repeats, lambda: td.histograms(
                            paths, partition_size=size, client=client).to_text(os.path.join(scratch, "out")))
                        row(f"partitions of {size} ({-(-len(paths) // size)} tasks)", seconds, len(paths), workers)
            finally:
                client.close()
                cluster.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
