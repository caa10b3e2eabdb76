#!/usr/bin/python3
"""What fitting quantisation ranges costs, beside NumPy's quantiles over the same values.

    PYTHONPATH=build/python bench/python/range_fit.py [--pictures 10000] [--size 28] [--border 4]

Makes the pictures (smooth random grey pictures, seeded), then times:
- the maps: every picture's outputs computed through the package (System.maps), the work a fit
  cannot avoid;
- NumPy: np.quantile over every interior value of every term, the maps already at hand;
- tesk.fit_ranges: the library's fit over the same pictures, maps included.
The fit's own cost is the fit less the maps. The ranges are compared with NumPy's: equal to the
last bit while the interiors hold at most 2^22 pixels (the exact fit), within a few per cent of
the width beyond (a seeded sample of 2^20 pixels). Target: 10,000 pictures of 28 x 28 fitted
within 2 s of one core, maps included.
"""
import argparse
import re
import time

import numpy as np

import tesk

SPEC = "L(1,8)+Lx(1,8)+Ly(1,8)"


def pictures(count, size, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size]
    out = []
    for _ in range(count):
        fx, fy, phase = rng.uniform(0.1, 0.6, 2).tolist() + [rng.uniform(0, 6.3)]
        wave = 127.5 + 70 * np.sin(fx * x + fy * y + phase)
        out.append(np.clip(wave + rng.normal(0, 25, (size, size)), 0, 255).astype(np.uint8))
    return out


def ranges_of(spec):
    return [(float(a), float(b)) for a, b in re.findall(r",([^,()]+),([^,()]+)\)", spec)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pictures", type=int, default=10000)
    parser.add_argument("--size", type=int, default=28)
    parser.add_argument("--border", type=int, default=4)
    parser.add_argument("--spec", default=SPEC)
    parser.add_argument("--quantile", type=float, default=0.005)
    args = parser.parse_args()
    images = pictures(args.pictures, args.size, 1)
    b = args.border
    system = tesk.System(args.spec)

    start = time.perf_counter()
    maps = [system.maps(image) for image in images]
    maps_time = time.perf_counter() - start

    start = time.perf_counter()
    terms = len(maps[0])
    values = [np.concatenate([m[t][b:m[t].shape[0] - b, b:m[t].shape[1] - b].ravel() for m in maps])
              for t in range(terms)]
    expected = [tuple(np.quantile(v, [args.quantile, 1 - args.quantile])) for v in values]
    numpy_time = time.perf_counter() - start

    start = time.perf_counter()
    fitted = tesk.fit_ranges(images, args.spec, border=b, quantile=args.quantile)
    fit_time = time.perf_counter() - start

    pixels = len(values[0])
    exact = pixels <= 2 ** 22
    got = ranges_of(fitted)
    print(f"{args.pictures} pictures of {args.size} x {args.size}, border {b}, {args.spec}: "
          f"{pixels} interior pixels ({'exact fit' if exact else 'sampled fit'})")
    print(f"  maps (System.maps)          {maps_time:8.3f} s")
    print(f"  NumPy quantiles of the maps {numpy_time:8.3f} s")
    print(f"  tesk.fit_ranges             {fit_time:8.3f} s   (less the maps: {fit_time - maps_time:.3f} s)")
    for t, ((low, high), (want_low, want_high)) in enumerate(zip(got, expected)):
        if exact:
            same = "equal" if (low, high) == (want_low, want_high) else "DIFFERENT"
        else:
            width = want_high - want_low
            same = "off by %.2f %% / %.2f %% of the width" % (100 * abs(low - want_low) / width,
                                                              100 * abs(high - want_high) / width)
        print(f"  term {t + 1}: fitted {low!r} .. {high!r}, NumPy {want_low!r} .. {want_high!r}: {same}")


if __name__ == "__main__":
    main()
