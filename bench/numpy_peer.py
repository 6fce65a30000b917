"""The same conversion done the way a user might script it with numpy:
unscaled, no-data black, the whole grid in memory.

    python3 numpy_peer.py COLUMNS ROWS NODATA grid.dem out.tga
"""
import sys

import numpy as np

columns, rows, nodata = (int(v) for v in sys.argv[1:4])
grid = np.fromfile(sys.argv[4], dtype=">i2", count=columns * rows).reshape(rows, columns)
level = grid.astype(np.uint16)
level[grid == nodata] = 0
pixels = np.zeros((rows, columns, 3), dtype=np.uint8)
pixels[..., 1] = level & 0xFF
pixels[..., 2] = level >> 8
header = bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                columns & 0xFF, columns >> 8, rows & 0xFF, rows >> 8, 24, 32])
with open(sys.argv[5], "wb") as out:
    out.write(header)
    pixels.tofile(out)
