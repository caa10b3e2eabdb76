#!/usr/bin/python3
"""scikit-learn's handwritten digits as a folder of classes, for the training figures in README.

    /usr/bin/python3 scripts/digits.py OUT_DIR --first 0 --count 600

writes OUT_DIR/<digit>/<digit>-NNNN.pgm for pictures FIRST .. FIRST + COUNT - 1 of
sklearn.datasets.load_digits() (shipped with scikit-learn, nothing is downloaded). Each 8 x 8
picture is shown 4x, every pixel a 4 x 4 block, as 32 x 32; its grey levels 0..16 become
round(v * 255 / 16). NNNN is the picture's index in the collection, so two ranges that do not
overlap make a training and a test set.
"""
import argparse
import os

from sklearn.datasets import load_digits


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--count", type=int, default=600)
    args = parser.parse_args()
    digits = load_digits()
    last = min(args.first + args.count, len(digits.images))
    for index in range(args.first, last):
        label = str(digits.target[index])
        folder = os.path.join(args.out_dir, label)
        os.makedirs(folder, exist_ok=True)
        rows = bytearray()
        for row in digits.images[index]:
            line = bytes(int(round(v * 255 / 16)) for v in row for _ in range(4))
            rows += line * 4
        with open(os.path.join(folder, f"{label}-{index:04d}.pgm"), "wb") as f:
            f.write(b"P5\n32 32\n255\n" + bytes(rows))


if __name__ == "__main__":
    main()
