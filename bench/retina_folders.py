#!/usr/bin/python3
"""The folders of the decoding benchmark (tesk_folder_decoding): a 1024 x 1024 crop of
scikit-image's retina photograph, shifted 20 ways, saved by Pillow as JPEG (quality 90), PNG (its
default compression), PPM and PGM (the crop's grey, by Pillow's conversion).

    /usr/bin/python3 bench/retina_folders.py DIR     # makes DIR/jpeg, DIR/png, DIR/ppm, DIR/pgm
"""
import os
import sys

import numpy as np
import skimage.data
from PIL import Image

SIDE = 1024
PICTURES = 20


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    retina = skimage.data.retina()
    for kind in ("jpeg", "png", "ppm", "pgm"):
        os.makedirs(os.path.join(root, kind), exist_ok=True)
    for i in range(PICTURES):
        # Shifts along both axes, within the photograph's 1411 pixels.
        top, left = 17 * i, 11 * i
        crop = Image.fromarray(np.ascontiguousarray(retina[top:top + SIDE, left:left + SIDE]))
        name = "retina%02d" % i
        crop.save(os.path.join(root, "jpeg", name + ".jpg"), quality=90)
        crop.save(os.path.join(root, "png", name + ".png"))
        crop.save(os.path.join(root, "ppm", name + ".ppm"))
        crop.convert("L").save(os.path.join(root, "pgm", name + ".pgm"))


if __name__ == "__main__":
    main()
