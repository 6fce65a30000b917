"""Every option on every source: -i, -r and -t on rasters read through GDAL and
on -g windows past a raw grid's edges, checked against a model of the
resampling rule on GDAL's own cells, and every tile set against the untiled
image of the same run.

    check_every_option.py ELEVPACK

The model: output column i sits at source column i (w - 1) / (width - 1);
the weight of source column x is max(0, D - |x (width - 1) - i (w - 1)|) / D
with D = max(w - 1, width - 1), likewise down the rows; the pixel is the
weighted mean of the valid samples' levels before rounding (fractions of a
floating-point grid kept), rounded half away from zero, its low 16 bits; no
data where no valid sample has weight.

Exits 77 (skipped) when GDAL's Python bindings or numpy are missing, except
under CI=true, where that is a failure.
"""
import os
import sys
import tempfile

from interop_common import skip_or_fail

try:
    import numpy as np
    from osgeo import gdal
except ImportError as error:
    skip_or_fail(f"GDAL's Python bindings or numpy are not installed ({error}); the option check is skipped")

import check_gdal_input as base

gdal.UseExceptions()


def tent(samples, pixels):
    """The weights of one axis, pixels x samples."""
    span = max(samples - 1, pixels - 1)
    i = np.arange(pixels, dtype=np.float64)[:, None]
    x = np.arange(samples, dtype=np.float64)[None, :]
    return np.maximum(0, span - np.abs(x * (pixels - 1) - i * (samples - 1)))


def level_values(values, missing, is_float, mode, low_high=None):
    """Each cell's level before rounding, as the tool defines it, and the
    scan's range and coefficient (expected() of the plain conversion)."""
    _, scan, coefficient, clamped = base.expected(values, missing, is_float, mode, low_high)
    c = np.clip(values, -32768, 32767)
    if low_high:
        c = np.clip(c, low_high[0], low_high[1])
    if not is_float:
        c = np.trunc(c)
    if mode == "raw":
        return c, scan, coefficient, clamped
    if low_high:
        minimum, _ = base.coefficient_of(low_high[0], low_high[1], mode)
    elif scan == (32767, -32768):
        minimum = 32767
    else:
        minimum, _ = base.coefficient_of(scan[0], scan[1], mode)
    offset = 1 if mode == "-n" else 0
    return (c - minimum) * coefficient + offset, scan, coefficient, clamped


def resampled(levels, missing, width, height):
    rows, columns = levels.shape
    wx, wy = tent(columns, width), tent(rows, height)
    valid = (~missing).astype(np.float64)
    num = wy @ (np.where(missing, 0, levels) * valid) @ wx.T
    den = wy @ valid @ wx.T
    out = base.round_half_away(num / np.where(den == 0, 1, den))
    return np.where(den == 0, 0, out).astype(np.int64) % 65536


def window_cells(folder, path, window):
    """The cells of the run (the whole grid, or what -g selects, no data
    outside the grid) and their no-data mask."""
    values, nodata, is_float, _, size = base.read_band(path)
    if window is None:
        cells, x0, y0 = values, 0, 0
    else:
        cells, x0, y0 = base.projwin(folder, path, window)
    rows, columns = cells.shape
    ys, xs = np.mgrid[y0:y0 + rows, x0:x0 + columns]
    outside = (xs < 0) | (ys < 0) | (xs >= size[0]) | (ys >= size[1])
    cells = values[np.clip(ys, 0, size[1] - 1), np.clip(xs, 0, size[0] - 1)]
    missing = outside | np.isnan(cells)
    if nodata is not None:
        missing |= cells == nodata
    return cells, missing, is_float


def tga_levels(data):
    width, height = data[12] | data[13] << 8, data[14] | data[15] << 8
    pixels = np.frombuffer(data[18:], np.uint8).reshape(height, width, 3)
    return pixels[:, :, 2].astype(np.int64) << 8 | pixels[:, :, 1]


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def check_resampled(elevpack, folder, case, path, mode, size, window=None, low_high=None, run_args=None):
    cells, missing, is_float = window_cells(folder, path, window)
    levels, _, _, _ = level_values(cells, missing, is_float, mode, low_high)
    want = resampled(levels, missing, *size)
    options = [] if mode == "raw" else [mode]
    if low_high:
        options += ["-m", str(low_high[0]), str(low_high[1])]
    region = ["-y"] if window is None else ["-g", *(repr(v) for v in window)]
    args = run_args or [os.path.basename(path)]
    status, _, err = base.run(elevpack, folder,
                              ["-q", *options, *region, "-r", str(size[0]), str(size[1]), *args, "r.tga"])
    if status != 0 or err.startswith("Error"):
        base.fail(case, f"status {status}, stderr {err!r}")
        return
    got = tga_levels(read(folder, "r.tga"))
    if got.shape != want.shape or not np.array_equal(got, want):
        differ = int(np.count_nonzero(got != want)) if got.shape == want.shape else "all"
        base.fail(case, f"the resampled image differs from the model in {differ} pixels")


def check_tiled(elevpack, folder, case, path, options, tile, fmt="tga"):
    """A tile set of the run and the run's untiled image: the tiles laid
    together (neighbours share an edge row and column) are the image, no
    data beyond its edge."""
    status, _, err = base.run(elevpack, folder, ["-q", *options, "-f", fmt, path, "whole." + fmt])
    if status != 0:
        base.fail(case, f"untiled: status {status}, stderr {err!r}")
        return
    image = image_levels(folder, "whole." + fmt, fmt)
    tiles_folder = os.path.join(folder, "tiles")
    os.makedirs(tiles_folder, exist_ok=True)
    for name in os.listdir(tiles_folder):
        os.unlink(os.path.join(tiles_folder, name))
    status, _, err = base.run(elevpack, folder,
                              ["-q", *options, "-f", fmt, "-t", str(tile), path, os.path.join("tiles", "t." + fmt)])
    if status != 0:
        base.fail(case, f"tiled: status {status}, stderr {err!r}")
        return
    height, width = image.shape
    step = tile - 1
    across, down = max(1, -(-(width - 1) // step)), max(1, -(-(height - 1) // step))
    for ty in range(down):
        for tx in range(across):
            got = image_levels(tiles_folder, f"t_x{tx}_y{ty}.{fmt}", fmt)
            want = np.zeros((tile, tile), np.int64)
            part = image[ty * step:ty * step + tile, tx * step:tx * step + tile]
            want[:part.shape[0], :part.shape[1]] = part
            if got.shape != want.shape or not np.array_equal(got, want):
                base.fail(case, f"tile ({tx}, {ty}) is not the image's window")
                return


def image_levels(folder, name, fmt):
    if fmt == "tga":
        return tga_levels(read(folder, name))
    dataset = gdal.Open(os.path.join(folder, name))  # kept while its band is read
    levels = dataset.GetRasterBand(1).ReadAsArray().astype(np.int64)
    dataset = None
    return levels


def check_report(elevpack, folder, paths):
    """-i on rasters: a line per grid with its shape, sample type, no-data
    value, the range a run's scan finds and the counts, and the set's line."""
    want = "file\tcolumns\trows\tbyte_order\tnodata\tmin\tmax\tvalid\tnodata_samples\n"
    low, high, valid_all, missing_all = None, None, 0, 0
    for path in paths:
        values, nodata, is_float, _, (columns, rows) = base.read_band(path)
        dataset = gdal.Open(path)  # kept while its band is read
        kind = gdal.GetDataTypeName(dataset.GetRasterBand(1).DataType)
        dataset = None
        missing = np.isnan(values)
        if nodata is not None:
            missing |= values == nodata
        valid = int(np.count_nonzero(~missing))
        c = np.clip(values[~missing], -32768, 32767)
        shown = "-" if nodata is None else repr(float(nodata)).removesuffix(".0")
        if nodata is not None and abs(nodata) >= 1e16:
            shown = "%.17g" % nodata
        line = f"{os.path.basename(path)}\t{columns}\t{rows}\t{kind}\t{shown}\t"
        if valid:
            lo, hi = int(np.floor(c.min())), int(np.ceil(c.max()))
            line += f"{lo}\t{hi}\t"
            low = lo if low is None else min(low, lo)
            high = hi if high is None else max(high, hi)
        else:
            line += "-\t-\t"
        want += line + f"{valid}\t{values.size - valid}\n"
        valid_all += valid
        missing_all += values.size - valid
    if len(paths) > 1:
        want += f"all\t-\t-\t-\t-\t{low}\t{high}\t{valid_all}\t{missing_all}\n"
    status, out, err = base.run(elevpack, folder, ["-i", *(os.path.basename(p) for p in paths)])
    if status != 0 or out != want or err != "":
        base.fail("-i on every raster", f"status {status}\n  stdout {out!r}\n  wanted {want!r}\n  stderr {err!r}")


def check_options(elevpack, folder):
    grids = base.make_grids(folder)
    vrt = base.make_tile_sets(folder)["tif"]
    grids["mosaic.vrt"] = vrt
    check_report(elevpack, folder, list(grids.values()))
    for name, path in grids.items():
        name = os.path.basename(path)
        _, _, _, _, (columns, rows) = base.read_band(path)
        # Shrinking, enlarging, and one axis each way.
        sizes = [(max(2, columns // 3), max(2, rows // 2)), (columns + 17, rows * 2), (columns // 2, rows + 5)]
        if columns > 1000:
            sizes = [(257, 257), (100, 1500)]
        for size in sizes:
            for mode in ("raw", "-n", "-s"):
                check_resampled(elevpack, folder, f"{name} {mode} -r {size}", path, mode, size)
        check_resampled(elevpack, folder, f"{name} -n -m -r", path, "-n", sizes[0], low_high=(300, 600))
        check_tiled(elevpack, folder, f"{name} -n -t", name, ["-n"], 16)
        check_tiled(elevpack, folder, f"{name} -n -t png", name, ["-n"], 16, "png")
        check_tiled(elevpack, folder, f"{name} -n -r -t", name, ["-n", "-r", "40", "30"], 16)
        if name not in ("N45E006.hgt", "grid.asc", "grid.nc"):
            window = base.WINDOWS["partly outside"]
            check_resampled(elevpack, folder, f"{name} -n -g partly outside -r", path, "-n", (20, 31), window)
            check_tiled(elevpack, folder, f"{name} raw -g partly outside -t", name,
                        ["-g", *(repr(v) for v in window)], 9)
    # Rasters wider than a pass's fixed buffer (a million values, two million
    # samples): the buffer takes two of their rows.
    rng = np.random.default_rng(9)
    wide = {"wide-f32.tif": (rng.uniform(-50, 900, size=(2, 1048579)).astype(np.float32), gdal.GDT_Float32),
            "wide-i16.tif": (np.round(rng.uniform(-50, 900, size=(1, 2097155))).astype(np.int16), gdal.GDT_Int16)}
    for name, (data, kind) in wide.items():
        path = base.make_tiff(os.path.join(folder, name), data, kind, [0, 1, 0, 1, 0, -1], None,
                              ["COMPRESS=DEFLATE", "TILED=YES"])
        check_report(elevpack, folder, [path])
        check_resampled(elevpack, folder, f"{name} -n -r", path, "-n", (5, 3))
        check_resampled(elevpack, folder, f"{name} raw -r", path, "raw", (7, 2))
        # The tool's own raw grid, its -g window past the edges: read as a band.
    base.check_raw_windows(elevpack, folder, True)
    window = (-20.05, 39.6, -19.8, 40.1)
    for mode in ("raw", "-n"):
        check_resampled(elevpack, folder, f"raw grid -g partly outside {mode} -r", os.path.join(folder, "placed.bil"), mode, (11, 40),
                        window, run_args=["-h", "placed.hdr", "placed.dem"])
    check_tiled(elevpack, folder, "raw grid -g partly outside -t", "placed.dem",
                ["-h", "placed.hdr", "-g", *(repr(v) for v in window)], 8)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    elevpack = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as folder:
        check_options(elevpack, folder)
    for failure in base.FAILURES:
        print("FAIL:", failure)
    if base.FAILURES:
        sys.exit(1)
    print("-r and -t on every source equal the model and the untiled image")


if __name__ == "__main__":
    main()
