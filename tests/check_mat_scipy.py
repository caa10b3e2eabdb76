#!/usr/bin/python3
"""Loads the MAT files that the library writes with SciPy, a reader of its own, and compares them.

Usage: check_mat_scipy.py WRITER WORK_DIR

WRITER is the write_mat_samples program; it writes the sample files and a manifest (file, variable
name, rows, cols, then the bits of every element in row-major order) to WORK_DIR.
Every file must load under its name alone, with the right shape and every element bit for bit.
"""
import os
import shutil
import subprocess
import sys

import numpy as np
import scipy.io


def main():
    writer, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run([writer, work], check=True)

    failures = 0
    with open(os.path.join(work, "manifest.txt"), encoding="ascii") as manifest:
        lines = [line.split() for line in manifest if line.strip()]
    if len(lines) < 5:
        print(f"manifest lists {len(lines)} samples, expected 5")
        return 1
    for fields in lines:
        file_name, name, rows, cols = fields[0], fields[1], int(fields[2]), int(fields[3])
        bits = np.array([int(h, 16) for h in fields[4:]], dtype=np.uint64)
        content = scipy.io.loadmat(os.path.join(work, file_name), appendmat=False)
        variables = sorted(k for k in content if not k.startswith("__"))
        if variables != [name]:
            print(f"{file_name}: variables {variables}, expected [{name!r}]")
            failures += 1
            continue
        value = content[name]
        if value.shape != (rows, cols) or value.dtype != np.float64:
            print(f"{file_name}: shape {value.shape} {value.dtype}, expected ({rows}, {cols}) float64")
            failures += 1
            continue
        loaded = np.ascontiguousarray(value).reshape(-1).view(np.uint64)
        if not np.array_equal(loaded, bits):
            print(f"{file_name}: elements differ at {np.nonzero(loaded != bits)[0].tolist()}")
            failures += 1
            continue
        print(f"{file_name}: {name[:40]} {rows} x {cols} loads unchanged")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
