"""The same bytes for every thread count: each run of a table of sources,
formats and options is made with -j 1, 2, 7 and 0 (every processor), and
every file it leaves (the image or its tiles, the sidecar) must be the same,
byte for byte, with the same standard output, standard error and status.

    check_threads.py ELEVPACK MAKE_GRID

The grids are large enough for many bands of a PNG's deflate and of the
resampler, and for tile rows that straddle bands: a raw grid with a header
(georeferenced, with no-data), a tiled DEFLATE Int16 GeoTIFF of the same
heights (decoded by GDAL with threads) and a Float32 GeoTIFF with fractions
(the resampler's floating-point path).

Exits 77 (skipped) when GDAL's Python bindings or numpy are missing, except
under CI=true, where that is a failure.
"""
import hashlib
import os
import resource
import shutil
import subprocess
import sys
import tempfile

from interop_common import skip_or_fail

try:
    import numpy as np
    from osgeo import gdal, osr
except ImportError as error:
    skip_or_fail(f"GDAL's Python bindings or numpy are not installed ({error}); the thread check is skipped")

gdal.UseExceptions()

THREADS = ["1", "2", "7", "0"]
COLUMNS, ROWS = 1501, 1103
WEST, NORTH, CELL = 6.0, 46.0, 0.001
MAKE_GRID = None


def heights():
    rng = np.random.default_rng(26)
    y, x = np.mgrid[0:ROWS, 0:COLUMNS]
    h = 900 + 700 * np.sin(x / 97.0) * np.cos(y / 61.0) + rng.normal(0, 6, size=(ROWS, COLUMNS))
    h[300:340, 500:620] = -9999  # a lake of no-data
    return h


def make_sources(folder):
    h = heights()
    sources = {}
    dem = os.path.join(folder, "g.dem")
    h.astype(">i2").tofile(dem)
    with open(os.path.join(folder, "g.hdr"), "w") as f:
        f.write(f"BYTEORDER M\nNCOLS {COLUMNS}\nNROWS {ROWS}\nNODATA -9999\n"
                f"ULXMAP {WEST + CELL / 2}\nULYMAP {NORTH - CELL / 2}\nXDIM {CELL}\nYDIM {CELL}\n")
    sources["raw"] = ["-h", "g.hdr", "g.dem"]
    # Wide, for the failures below: five tiles of 1025 across, of the
    # tool's own synthetic terrain.
    subprocess.run([MAKE_GRID, "--rows", "1100", "--columns", "4800", "wide.dem", "wide.hdr"], cwd=folder,
                   check=True, capture_output=True)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    for name, kind, data, options in [
        ("int16.tif", gdal.GDT_Int16, h.astype(np.int16), ["TILED=YES", "COMPRESS=DEFLATE", "BLOCKXSIZE=256",
                                                           "BLOCKYSIZE=256"]),
        ("float.tif", gdal.GDT_Float32, (h + 0.375).astype(np.float32), ["COMPRESS=DEFLATE"]),
    ]:
        path = os.path.join(folder, name)
        ds = gdal.GetDriverByName("GTiff").Create(path, COLUMNS, ROWS, 1, kind, options)
        ds.SetGeoTransform([WEST, CELL, 0, NORTH, 0, -CELL])
        ds.SetProjection(srs.ExportToWkt())
        band = ds.GetRasterBand(1)
        band.SetNoDataValue(-9999 if kind == gdal.GDT_Int16 else -9999.375)
        band.WriteArray(data)
        ds = None
        sources[name] = [name]
    return sources


# Each option set with the formats it is run in. The windows of -g reach
# past the grid's south-east corner.
OPTIONS = [
    ("plain", ["-y"]),
    ("-n -w", ["-y", "-n", "-w"]),
    ("-s", ["-y", "-s"]),
    ("-r shrinking", ["-y", "-n", "-r", "1201", "777"]),
    ("-r enlarging", ["-y", "-r", "1700", "1300"]),
    ("-t", ["-y", "-n", "-t", "300"]),
    ("-r -t -w", ["-y", "-n", "-r", "1025", "1025", "-t", "257", "-w"]),
    ("-g", ["-g", "6.2", "44.8", "7.6", "45.7", "-n"]),
]
FORMATS = {"tga": "out.tga", "png": "out.png", "r16": "out.r16", "r16be": "out.raw"}


def run(elevpack, folder, args, file_limit=None):
    out_dir = os.path.join(folder, "out")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.mkdir(out_dir)

    def limit():
        if file_limit:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

    r = subprocess.run([elevpack] + args, cwd=folder, capture_output=True, stdin=subprocess.DEVNULL,
                       preexec_fn=limit)
    files = {}
    for name in sorted(os.listdir(out_dir)):
        with open(os.path.join(out_dir, name), "rb") as f:
            files[name] = hashlib.sha256(f.read()).hexdigest()
    return r.returncode, r.stdout, r.stderr, files


def main():
    global MAKE_GRID
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    elevpack = os.path.abspath(sys.argv[1])
    MAKE_GRID = os.path.abspath(sys.argv[2])
    failures = []
    runs = 0
    with tempfile.TemporaryDirectory() as folder:
        sources = make_sources(folder)
        for source, source_args in sources.items():
            for label, options in OPTIONS:
                for word, image in FORMATS.items():
                    # The other sources through every option in PNG, the
                    # format whose bands are threads' work.
                    if source != "raw" and word not in ("png", "tga"):
                        continue
                    case = f"{source} {label} -f {word}"
                    results = {}
                    for threads in THREADS:
                        args = ["-q", "-j", threads, "-f", word] + options + source_args[:-1] + \
                               [source_args[-1], os.path.join("out", image)]
                        results[threads] = run(elevpack, folder, args)
                        runs += 1
                    first = results[THREADS[0]]
                    if first[0] != 0:
                        failures.append(f"{case}: status {first[0]}: {first[2].decode(errors='replace')}")
                        continue
                    if not first[3]:
                        failures.append(f"{case}: no file written")
                    for threads in THREADS[1:]:
                        other = results[threads]
                        for what, a, b in [("status", first[0], other[0]), ("stdout", first[1], other[1]),
                                           ("stderr", first[2], other[2])]:
                            if a != b:
                                failures.append(f"{case}: -j {threads} {what} differs from -j 1: {b!r} != {a!r}")
                        if sorted(other[3]) != sorted(first[3]):
                            failures.append(f"{case}: -j {threads} wrote {sorted(other[3])}, -j 1 {sorted(first[3])}")
                        else:
                            for name in first[3]:
                                if other[3][name] != first[3][name]:
                                    failures.append(f"{case}: -j {threads} {name} differs from -j 1")
        # A failed write names the same file for every thread count, and
        # leaves nothing: past a file-size limit of 600 KiB (a PNG tile's
        # bands go out as its slots come round, whatever -j).
        for label, options, image in [("-t PNG", ["-y", "-s", "-t", "1025"], "out.png"),
                                      ("PNG", ["-y", "-s"], "out.png"), ("-r TGA", ["-y", "-r", "4000", "1000"],
                                                                          "out.tga")]:
            results = {}
            for threads in THREADS:
                args = ["-q", "-j", threads] + options + ["-h", "wide.hdr", "wide.dem", os.path.join("out", image)]
                results[threads] = run(elevpack, folder, args, file_limit=600 * 1024)
                runs += 1
            first = results[THREADS[0]]
            case = f"{label} past a file-size limit"
            if first[0] != 1 or b"File too large" not in first[2]:
                failures.append(f"{case}: status {first[0]}, {first[2]!r}")
            for threads in THREADS:
                if results[threads][:3] != first[:3]:
                    failures.append(f"{case}: -j {threads} says {results[threads][2]!r}, -j 1 {first[2]!r}")
                if results[threads][3]:
                    failures.append(f"{case}: -j {threads} left {sorted(results[threads][3])}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{runs} runs, {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
