"""Reads resampled images (-r) and tile sets (-t) written by elevpack back with
an image reader users already have, and checks every pixel against the
resampling rule written out here with exact fractions: the image of -r, each
tile of -t, the edges neighbouring tiles share, and the tiles laid together
against the untiled image.

    check_tiles.py ELEVPACK {pillow,gdal}

Exits 77 (skipped) when the reader is not installed, except under CI=true,
where a missing reader is a failure.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_common import missing  # noqa: E402

NODATA = -9999


def grid(columns, rows, seed):
    """Heights with a no-data island and scattered no-data, some below 0."""
    rng = random.Random(seed)
    out = []
    for y in range(rows):
        row = []
        for x in range(columns):
            island = rows // 3 < y < rows // 2 and columns // 3 < x < columns // 2
            row.append(NODATA if island or rng.random() < 0.03 else rng.randint(-200, 3000))
        out.append(row)
    return out


def weight(x, i, n, N):
    """max(0, D - |x (N - 1) - i (n - 1)|) / D, D = max(n - 1, N - 1); 1 when both are 1."""
    D = max(n - 1, N - 1)
    if D == 0:
        return Fraction(1)
    return Fraction(max(0, D - abs(x * (N - 1) - i * (n - 1))), D)


def round_half_away(q):
    whole = (abs(q.numerator) * 2 + q.denominator) // (2 * q.denominator)
    return whole if q >= 0 else -whole


def resample(samples, W, H, minimum, coefficient, offset):
    h, w = len(samples), len(samples[0])
    wx = [[weight(x, i, w, W) for x in range(w)] for i in range(W)]
    wy = [[weight(y, j, h, H) for y in range(h)] for j in range(H)]
    levels = {}
    for y in range(h):
        for x in range(w):
            v = samples[y][x]
            if v != NODATA:
                levels[(x, y)] = (v - minimum) * coefficient + offset
    image = []
    for j in range(H):
        row = []
        for i in range(W):
            num = den = Fraction(0)
            for y in range(h):
                if wy[j][y] == 0:
                    continue
                for x in range(w):
                    if wx[i][x] == 0 or (x, y) not in levels:
                        continue
                    k = wx[i][x] * wy[j][y]
                    num += k * levels[(x, y)]
                    den += k
            row.append(0 if den == 0 else round_half_away(num / den) % 65536)
        image.append(row)
    return image


def read_png(reader, path):
    if reader == "pillow":
        from PIL import Image
        with Image.open(path) as im:
            assert im.mode in ("I;16", "I;16B", "I"), im.mode
            w, h = im.size
            data = list(im.getdata())
            return [data[r * w:(r + 1) * w] for r in range(h)]
    from osgeo import gdal
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    raw = band.ReadRaster(0, 0, ds.RasterXSize, ds.RasterYSize, buf_type=gdal.GDT_UInt16)
    values = struct.unpack("=%dH" % (ds.RasterXSize * ds.RasterYSize), raw)
    w = ds.RasterXSize
    return [list(values[r * w:(r + 1) * w]) for r in range(ds.RasterYSize)]


def run(elevpack, folder, options, image):
    proc = subprocess.run([elevpack, "-h", "g.hdr", "-y", *options, "g.dem", image], cwd=folder,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"FAIL: elevpack {' '.join(options)} failed: {proc.stderr}")
    return proc.stderr


def main():
    elevpack, reader = sys.argv[1], sys.argv[2]
    try:
        if reader == "pillow":
            import PIL  # noqa: F401
        else:
            from osgeo import gdal  # noqa: F401
    except ImportError:
        missing(reader, "python3-pil" if reader == "pillow" else "python3-gdal")
    samples = grid(41, 29, 5)
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "g.dem"), "wb") as f:
            for row in samples:
                f.write(struct.pack(">%dh" % len(row), *row))
        with open(os.path.join(folder, "g.hdr"), "w") as f:
            f.write(f"NCOLS 41\nNROWS 29\nNODATA {NODATA}\n")
        valid = [v for row in samples for v in row if v != NODATA]
        low, high = min(valid), max(valid)
        k = int(65535.0 / (high - low + 1))
        for options, size, rule in (([], (17, 13), (0, 1, 0)), (["-n"], (60, 45), (low, k, 1)),
                                    (["-n"], (1, 1), (low, k, 1))):
            W, H = size
            run(elevpack, folder, [*options, "-r", str(W), str(H)], "r.png")
            got = read_png(reader, os.path.join(folder, "r.png"))
            expected = resample(samples, W, H, *rule)
            if got != expected:
                failures += 1
                print(f"FAIL: -r {W} {H} {' '.join(options)}: the image is not the rule's")
        # Tiles of 9 from an image of 60 x 45: 8 x 6 tiles sharing their
        # edges, the last ones padded.
        run(elevpack, folder, ["-n", "-r", "60", "45"], "whole.png")
        whole = read_png(reader, os.path.join(folder, "whole.png"))
        run(elevpack, folder, ["-n", "-r", "60", "45", "-t", "9"], "t.png")
        laid = [[None] * 60 for _ in range(45)]
        for ty in range(6):
            for tx in range(8):
                tile = read_png(reader, os.path.join(folder, f"t_x{tx}_y{ty}.png"))
                if len(tile) != 9 or any(len(r) != 9 for r in tile):
                    failures += 1
                    print(f"FAIL: tile {tx}, {ty} is not 9 x 9")
                    continue
                for y in range(9):
                    for x in range(9):
                        ix, iy = tx * 8 + x, ty * 8 + y
                        if ix >= 60 or iy >= 45:
                            if tile[y][x] != 0:
                                failures += 1
                                print(f"FAIL: tile {tx}, {ty} is not padded with no-data at {x}, {y}")
                            continue
                        if laid[iy][ix] is not None and laid[iy][ix] != tile[y][x]:
                            failures += 1
                            print(f"FAIL: tiles disagree on the shared pixel {ix}, {iy}")
                        laid[iy][ix] = tile[y][x]
        if laid != whole:
            failures += 1
            print("FAIL: the tiles laid together are not the untiled image")
        if whole != resample(samples, 60, 45, low, k, 1):
            failures += 1
            print("FAIL: the untiled image is not the rule's")
    if failures:
        sys.exit(1)
    print(f"OK: {reader} reads -r images and -t tiles as the rule gives them")


if __name__ == "__main__":
    main()
