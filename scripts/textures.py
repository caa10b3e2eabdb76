#!/usr/bin/python3
"""Synthetic texture pictures in a few classes, for recognition tests and the demo.

    /usr/bin/python3 scripts/textures.py OUT_DIR [--per-class 6] [--size 64] [--seed 1]

writes OUT_DIR/<class>/<class>-NN.pgm for every class. Plain Python, no extra modules.
Each picture of a class differs from the others by its period, phase and noise; two runs with
different seeds give a training and a test set.
"""
import argparse
import math
import os
import random

CLASSES = ("checker", "hstripes", "noise", "vstripes")


def texture(kind, size, rng):
    """Rows of grey values 0..255 for one picture of the given class."""
    period = rng.uniform(6.0, 10.0)
    phase = rng.uniform(0.0, 2.0 * math.pi)
    amplitude = rng.uniform(70.0, 110.0)
    noise = rng.uniform(4.0, 12.0)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            if kind == "hstripes":
                v = 128 + amplitude * math.sin(2 * math.pi * y / period + phase)
            elif kind == "vstripes":
                v = 128 + amplitude * math.sin(2 * math.pi * x / period + phase)
            elif kind == "checker":
                cell = int(period)
                v = 128 + amplitude * (1 if ((x + int(phase * 3)) // cell + y // cell) % 2 else -1)
            elif kind == "noise":
                v = rng.uniform(128 - amplitude, 128 + amplitude)
            else:
                raise ValueError(kind)
            v += rng.gauss(0.0, noise)
            row.append(min(255, max(0, int(round(v)))))
        rows.append(row)
    return rows


def pgm_bytes(rows):
    height, width = len(rows), len(rows[0])
    return b"P5\n%d %d\n255\n" % (width, height) + bytes(v for row in rows for v in row)


def ppm_bytes(rows):
    """The grey rows as an RGB picture with equal channels."""
    height, width = len(rows), len(rows[0])
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(v for row in rows for v in row for _ in range(3))


def write_set(out_dir, per_class, size, seed, classes=CLASSES):
    """Writes the labelled set; returns a list of (class, path)."""
    rng = random.Random(seed)
    written = []
    for kind in classes:
        folder = os.path.join(out_dir, kind)
        os.makedirs(folder, exist_ok=True)
        for n in range(per_class):
            path = os.path.join(folder, "%s-%02d.pgm" % (kind, n))
            with open(path, "wb") as f:
                f.write(pgm_bytes(texture(kind, size, rng)))
            written.append((kind, path))
    return written


def main():
    parser = argparse.ArgumentParser(
        description="Writes synthetic texture pictures in the classes %s, for recognition tests and the "
                    "demo: OUT_DIR/<class>/<class>-NN.pgm, grey binary PGM." % ", ".join(CLASSES),
        epilog="For a training and a test set, run it twice with different seeds (the same seed writes "
               "the same pictures): textures.py train/ --seed 1; textures.py test/ --seed 2",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("out_dir", metavar="OUT_DIR",
                        help="folder to write into, made when missing; pictures of the same names are replaced")
    parser.add_argument("--per-class", type=int, default=6, metavar="N", help="pictures written for each class")
    parser.add_argument("--size", type=int, default=64, metavar="PIXELS",
                        help="width and height of every picture, in pixels")
    parser.add_argument("--seed", type=int, default=1,
                        help="seed of the random periods, phases and noise: a run with the same seed and sizes "
                             "writes the same pictures")
    args = parser.parse_args()
    if args.per_class < 1 or args.size < 1:
        parser.error("--per-class and --size need a whole number from 1 up")
    write_set(args.out_dir, args.per_class, args.size, args.seed)


if __name__ == "__main__":
    main()
