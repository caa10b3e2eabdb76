#!/usr/bin/python3
"""Writes the PNM fixtures made by another program (Pillow) and, beside each, the raw pixel bytes
Pillow holds for it (Image.tobytes). test_image loads each picture and compares it pixel for pixel
with its .raw file. Run from any directory: /usr/bin/python3 tests/data/make_pil_images.py"""
import os
import random

from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20240611)


def noise(mode, size, channels):
    image = Image.new(mode, size)
    image.frombytes(bytes(rng.randrange(256) for _ in range(size[0] * size[1] * channels)))
    return image


def save(image, name):
    image.save(os.path.join(here, name))
    with open(os.path.join(here, os.path.splitext(name)[0] + ".raw"), "wb") as raw:
        raw.write(image.tobytes())


# Odd sizes, so that a swapped width and height or a wrong row stride shows.
save(noise("RGB", (37, 23), 3), "pil_rgb.ppm")
save(noise("L", (41, 19), 1), "pil_gray.pgm")
# A one-pixel-high strip and a one-pixel-wide column.
save(noise("RGB", (300, 1), 3), "pil_rgb_row.ppm")
save(noise("L", (1, 50), 1), "pil_gray_column.pgm")
# 16-bit samples (maxval 65535): not an 8-bit file, refused by the maxval check.
Image.new("I", (4, 3), 1000).save(os.path.join(here, "pil_gray16.pgm"))
