#!/usr/bin/python3
"""What the Python package adds to the library's computeHistogram.

    PYTHONPATH=build/python bench/python/overhead.py [--repeats 30]

For each picture size, the fastest of the repeats of the library's own computeHistogram (timed
in C++ on an already converted picture) against the fastest System.histogram call from Python
(checking the array, copying it once into the library's layout, the lock, the result's arrays).
Targets: at most 5 % more on a 1024 x 1024 picture, at most 20 microseconds more per call on
25 x 25 pictures.
"""
import argparse
import time

import numpy as np

import tesk
from tesk import _tesk


def fastest_call(system, picture, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        system.histogram(picture)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=30)
    args = parser.parse_args()
    system = tesk.System("Lx(2,16)+Ly(2,16)")
    rng = np.random.default_rng(1)
    print(f"{'picture':>16} {'library':>12} {'package':>12} {'added':>12} {'added %':>8}  target")
    for size, channels, repeats, target in [(1024, 3, args.repeats, "5 %"), (1024, None, args.repeats, "5 %"),
                                            (25, 3, 200 * args.repeats, "20 us"),
                                            (25, None, 200 * args.repeats, "20 us")]:
        shape = (size, size) if channels is None else (size, size, channels)
        picture = rng.integers(0, 256, size=shape, dtype=np.uint8)
        for _ in range(3):
            system.histogram(picture)   # warm caches and the allocator
        library = _tesk._library_seconds(system, picture, system.border, repeats)
        package = fastest_call(system, picture, repeats)
        added = package - library
        name = f"{size}x{size}" + (" RGB" if channels else " grey")
        print(f"{name:>16} {library * 1e6:10.1f}us {package * 1e6:10.1f}us {added * 1e6:10.1f}us "
              f"{100 * added / library:7.1f}%  {target}")


if __name__ == "__main__":
    main()
