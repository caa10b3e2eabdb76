#!/usr/bin/env python3
"""Plot a picture's descriptor maps and its 2-D joint histogram into a PNG.

    env/bin/python examples/python/plot_maps.py PICTURE OUT.png [--spec "Lx(2,16)+Ly(2,16)"]

The specification has two terms: the histogram is drawn with the first term's bins across and
the second's down.
"""
import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import tesk  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("picture")
    parser.add_argument("out")
    parser.add_argument("--spec", default="Lx(2,16)+Ly(2,16)")
    args = parser.parse_args()

    system = tesk.System(args.spec)
    if len(system.terms) != 2:
        parser.error("the specification needs exactly two terms")
    maps = system.maps(args.picture)
    histogram = system.histogram(args.picture, normalize=True)
    across, down = system.bin_counts
    joint = np.zeros((down, across))
    for key, value in histogram.to_dict().items():
        first, second = histogram.bins(key)
        joint[second, first] = value

    figure, axes = plt.subplots(1, 3, figsize=(13, 4.2))
    b = system.border
    for axis, values, (name, scale, *_ ) in zip(axes, maps, system.terms):
        shown = axis.imshow(values[b:-b or None, b:-b or None], cmap="RdBu_r")
        axis.set_title(f"{name} at scale {scale:g}")
        figure.colorbar(shown, ax=axis, shrink=0.8)
    # Most pixels sit in a few bins near zero: a log scale shows the rest.
    shown = axes[2].imshow(np.ma.masked_equal(joint, 0), origin="lower", cmap="magma",
                           norm=matplotlib.colors.LogNorm())
    axes[2].set_xlabel(f"{system.terms[0][0]} bin")
    axes[2].set_ylabel(f"{system.terms[1][0]} bin")
    axes[2].set_title("joint histogram (fraction of pixels)")
    figure.colorbar(shown, ax=axes[2], shrink=0.8)
    figure.tight_layout()
    figure.savefig(args.out, dpi=100)
    print(args.out)


if __name__ == "__main__":
    main()
