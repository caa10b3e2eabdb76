#!/usr/bin/python3
"""Writes data/sample.ppm, the project's sample picture: a 256 x 256 binary P6 image with a colour
gradient background, a few flat shapes with sharp edges, a soft glow, and a striped and noisy
texture patch, so that every descriptor kind has something to respond to.

Usage: /usr/bin/python3 data/make_sample.py [OUTPUT]   (default: sample.ppm next to this script)
       /usr/bin/python3 data/make_sample.py --check FILE   (exit 1 unless FILE holds exactly these bytes)

Standard library only, and deterministic: the same bytes on every run.
"""
import math
import os
import sys

WIDTH = 256
HEIGHT = 256


def clamp(value):
    return max(0, min(255, int(round(value))))


class Lcg:
    """A small linear congruential generator, so the texture does not depend on Python's random."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (1664525 * self.state + 1013904223) & 0xFFFFFFFF
        return self.state >> 8


def pixel(x, y, noise):
    # Background: red rises to the right, blue downward, green along the diagonal.
    r = 40 + 150 * x / (WIDTH - 1)
    g = 60 + 80 * (x + y) / (WIDTH + HEIGHT - 2)
    b = 50 + 160 * y / (HEIGHT - 1)

    # A soft bright glow, a smooth bump for the second derivatives.
    glow = 90 * math.exp(-((x - 190) ** 2 + (y - 70) ** 2) / (2 * 28.0 ** 2))
    r, g, b = r + glow, g + glow, b + 0.5 * glow

    # Flat shapes with sharp edges.
    if (x - 70) ** 2 + (y - 75) ** 2 < 40 ** 2:
        r, g, b = 230, 200, 40
    if 140 <= x < 230 and 150 <= y < 200:
        r, g, b = 30, 90, 170
    if 30 <= y < 110 and abs(x - 190) < (y - 30) * 0.45:
        r, g, b = 200, 40, 60

    # A textured patch: diagonal stripes with a little noise.
    if 20 <= x < 120 and 150 <= y < 240:
        stripe = 60 * math.sin((x + 2 * y) * 0.5)
        n = noise.next() % 41 - 20
        r, g, b = 120 + stripe + n, 150 + stripe + n, 110 - stripe + n

    return clamp(r), clamp(g), clamp(b)


def picture():
    noise = Lcg(20240607)
    raster = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            raster.extend(pixel(x, y, noise))
    header = b"P6\n# libTESK sample picture, written by data/make_sample.py\n%d %d\n255\n" % (WIDTH, HEIGHT)
    return header + bytes(raster)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2], "rb") as f:
            same = f.read() == picture()
        print(("%s is" if same else "%s is not") % sys.argv[2], "what data/make_sample.py writes")
        return 0 if same else 1
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.ppm")
    with open(output, "wb") as f:
        f.write(picture())
    return 0


if __name__ == "__main__":
    sys.exit(main())
