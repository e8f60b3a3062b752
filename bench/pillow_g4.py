#!/usr/bin/python3
"""The Pillow contender: opens a PCX or DCX and saves every page, one after
the other, into one Group 4 TIFF through Pillow's libtiff encoder.

    pillow_g4.py IN OUT
"""

import sys

from PIL import Image

with Image.open(sys.argv[1]) as im:
    im.save(sys.argv[2], format="TIFF", compression="group4", save_all=True)
