"""Converts grids written by GDAL's own raw writer (the EHdr driver, which
stores samples in the host's byte order and says so with "BYTEORDER I" on x86)
and checks that each image is byte for byte the image of the same heights
stored big-endian with a plain header: raw, -s and -n, whole and a rectangle,
with the same standard output, standard error and status.

    check_little_endian.py ELEVPACK

Exits 77 (skipped) when GDAL's Python bindings are not installed, except
under CI=true, where a missing GDAL is a failure.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

from interop_common import GRID as SMALL, NODATA, skip_or_fail


def wide_grid():
    """301 x 23 samples over the whole 16-bit range, no-data sprinkled in: rows
    long enough for any vector width, with a ragged tail."""
    rng = random.Random(12)
    rows = []
    for _ in range(23):
        rows.append([NODATA if rng.random() < 0.05 else rng.randint(-32768, 32767) for _ in range(301)])
    return rows


def missing(how):
    skip_or_fail(f"GDAL is not installed ({how}); the little-endian check is skipped")


def write_with_gdal(gdal, folder, name, grid):
    """A GeoTIFF of the heights, then gdal.Translate to EHdr, as a user would
    run gdal_translate -of EHdr."""
    rows, columns = len(grid), len(grid[0])
    tif = os.path.join(folder, name + ".tif")
    dataset = gdal.GetDriverByName("GTiff").Create(tif, columns, rows, 1, gdal.GDT_Int16)
    dataset.SetGeoTransform([10.0, 0.5, 0.0, 50.0, 0.0, -0.5])
    band = dataset.GetRasterBand(1)
    band.SetNoDataValue(NODATA)
    band.WriteRaster(0, 0, columns, rows, struct.pack("=%dh" % (rows * columns), *[v for r in grid for v in r]))
    dataset = None
    bil = os.path.join(folder, name + ".bil")
    gdal.Translate(bil, tif, format="EHdr")
    return bil, os.path.join(folder, name + ".hdr")


def raw_image(grid):
    rows, columns = len(grid), len(grid[0])
    header = bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, columns & 0xFF, columns >> 8, rows & 0xFF, rows >> 8, 24, 32])
    pixels = bytearray()
    for row in grid:
        for v in row:
            w = v & 0xFFFF
            pixels += b"\0\0\0" if v == NODATA else bytes([0, w & 0xFF, w >> 8])
    return header + bytes(pixels)


def run(elevpack, folder, args, answers):
    result = subprocess.run([elevpack, *args], input=answers.encode(), cwd=folder, capture_output=True)
    return result.returncode, result.stdout, result.stderr


def check_grid(elevpack, gdal, folder, name, grid):
    failures = []
    bil, hdr = write_with_gdal(gdal, folder, name, grid)
    with open(hdr) as f:
        header = f.read()
    first_words = [line.split()[:2] for line in header.splitlines() if line.split()]
    if ["BYTEORDER", "I"] not in first_words:
        sys.exit(f"FAIL: GDAL did not write a little-endian grid for {name}:\n{header}")
    with open(bil, "rb") as f:
        stored = f.read()
    if stored != struct.pack("<%dh" % (len(grid) * len(grid[0])), *[v for r in grid for v in r]):
        sys.exit(f"FAIL: {name}.bil does not hold the heights least significant byte first")

    rows, columns = len(grid), len(grid[0])
    with open(os.path.join(folder, name + "-be.dem"), "wb") as f:
        for row in grid:
            f.write(struct.pack(">%dh" % columns, *row))
    with open(os.path.join(folder, name + "-be.hdr"), "w") as f:
        # The byte order said, as GDAL says it for the little-endian grid, so
        # that neither run warns that its span looks like the other order.
        f.write(f"BYTEORDER M\nNCOLS {columns}\nNROWS {rows}\nNODATA {NODATA}\n")

    rectangle = f"n\n2\n{columns - 1}\n2\n{rows - 1}\n"
    for option in ([], ["-s"], ["-n"]):
        for region, answers in (("whole", "\n"), ("rectangle", rectangle)):
            case = f"{name} {' '.join(option) or 'raw'} {region}"
            little = run(elevpack, folder, option + ["-h", hdr, bil, name + "-le.tga"], answers)
            big = run(elevpack, folder, option + ["-h", name + "-be.hdr", name + "-be.dem", name + "-be.tga"],
                      answers)
            with open(os.path.join(folder, name + "-le.tga"), "rb") as f:
                little_image = f.read()
            with open(os.path.join(folder, name + "-be.tga"), "rb") as f:
                big_image = f.read()
            if big[0] != 0:
                failures.append(f"{case}: the big-endian run failed: {big[2].decode()}")
            if little != big:
                failures.append(f"{case}: status, stdout or stderr differ:\n  little {little}\n  big    {big}")
            if little_image != big_image:
                differ = sum(1 for a, b in zip(little_image, big_image) if a != b)
                failures.append(f"{case}: images differ in {differ} bytes (sizes {len(little_image)}, "
                                f"{len(big_image)})")
            if not option and region == "whole" and little_image != raw_image(grid):
                failures.append(f"{case}: the image is not the heights' raw levels")
    return failures


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    elevpack = os.path.abspath(sys.argv[1])
    try:
        from osgeo import gdal
    except ImportError:
        missing("no osgeo module for this Python")
    gdal.UseExceptions()
    if sys.byteorder != "little":
        skip_or_fail("GDAL writes big-endian grids on this host, so there is no little-endian grid to check")
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        failures += check_grid(elevpack, gdal, folder, "small", SMALL)
        failures += check_grid(elevpack, gdal, folder, "wide", wide_grid())
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("little-endian grids from GDAL convert exactly like their big-endian twins")


if __name__ == "__main__":
    main()
