"""Rasters read through GDAL, checked against GDAL itself: every pixel of
every image must be the level of what GDAL gives for the same grid and
window (gdal_translate -projwin ... -of EHdr, read with numpy), together
with the run's standard output, standard error and status.

    check_gdal_input.py ELEVPACK with-gdal|without-gdal

The grids are made here with GDAL: 16-bit GeoTIFFs striped and tiled,
uncompressed and DEFLATE, a Float32 grid with fractions, halves, NaN and a
no-data value, a Float64 grid, an Int32 grid with heights beyond 16 bits, a
UInt16 and a Byte grid, an Esri ASCII grid, an SRTM .hgt tile, a 2 x 2 tile
set of GeoTIFFs and one of raw .DEM/.HDR tiles, each joined by a VRT. Raw
grids with ULXMAP/ULYMAP/XDIM/YDIM headers are windowed with -g and checked
against GDAL's reading of the same raw grid.

A build without GDAL (without-gdal) must refuse the rasters with its message
and still read raw grids, -g included.

Exits 77 (skipped) when GDAL's Python bindings or numpy are missing, except
under CI=true, where that is a failure.
"""
import json
import os
import subprocess
import sys
import tempfile

from interop_common import SKIP, skip_or_fail


def missing(how):
    skip_or_fail(f"{how}; the GDAL input check is skipped")


try:
    import numpy as np
    from osgeo import gdal, osr
except ImportError as error:
    missing(f"GDAL's Python bindings or numpy are not installed ({error})")

gdal.UseExceptions()
FAILURES = []


def fail(case, text):
    FAILURES.append(f"{case}: {text}")


# ---- Grids ------------------------------------------------------------------

def terrain(rows, columns, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns]
    return 400 + 300 * np.sin(x / 7.0) * np.cos(y / 5.0) + rng.uniform(-50, 50, size=(rows, columns))


def make_tiff(path, data, gdal_type, transform, nodata=None, options=(), srs="EPSG:4326"):
    rows, columns = data.shape
    dataset = gdal.GetDriverByName("GTiff").Create(path, columns, rows, 1, gdal_type, list(options))
    if transform:
        dataset.SetGeoTransform(transform)
    if srs:
        dataset.SetProjection(srs_wkt(srs))
    band = dataset.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(data)
    dataset = None
    return path


def srs_wkt(code):
    from osgeo import osr
    reference = osr.SpatialReference()
    reference.SetFromUserInput(code)
    return reference.ExportToWkt()


def read_band(path):
    """The band's values as float64, its no-data value, whether it is
    floating point, and its geotransform."""
    dataset = gdal.Open(path)
    band = dataset.GetRasterBand(1)
    values = band.ReadAsArray().astype(np.float64)
    nodata = band.GetNoDataValue()
    is_float = gdal.GetDataTypeName(band.DataType).startswith(("Float", "CFloat"))
    return values, nodata, is_float, dataset.GetGeoTransform(), (dataset.RasterXSize, dataset.RasterYSize)


def projwin(folder, path, window):
    """What gdal_translate -projwin selects: its cells (as EHdr, read back
    with GDAL) and their offset in the source grid."""
    west, south, east, north = window
    # EHdr holds every sample type but Float64; those go to a GeoTIFF.
    dataset = gdal.Open(path)  # kept while its band is used
    float64 = dataset.GetRasterBand(1).DataType == gdal.GDT_Float64
    dataset = None
    out = os.path.join(folder, "projwin.tif" if float64 else "projwin.bil")
    result = subprocess.run(["gdal_translate", "-q", "-projwin", repr(west), repr(north), repr(east), repr(south),
                             "-of", "GTiff" if float64 else "EHdr", path, out], capture_output=True)
    if result.returncode != 0:
        return None
    values, _, _, transform, _ = read_band(out)
    _, _, _, source, _ = read_band(path)
    x0 = round((transform[0] - source[0]) / source[1])
    y0 = round((transform[3] - source[3]) / source[5])
    return values, x0, y0


# ---- The expected image ----------------------------------------------------

def round_half_away(x):
    return np.where(x >= 0, np.floor(x + 0.5), -np.floor(-x + 0.5))


def expected(values, missing_mask, is_float, mode, low_high=None):
    """Levels, the scan's range (or None), the coefficient and the number of
    clamped samples, as the tool defines them."""
    valid = ~missing_mask
    c = np.clip(values, -32768, 32767)
    scan = None
    if mode == "raw":
        minimum, coefficient, offset = 0, 1, 0
    elif low_high:
        low, high = low_high
        minimum, coefficient = coefficient_of(low, high, mode)
        offset = 1 if mode == "-n" else 0
    else:
        if valid.any():
            scan = (int(np.floor(c[valid].min())), int(np.ceil(c[valid].max())))
        else:
            scan = (32767, -32768)
        minimum, coefficient = coefficient_of(scan[0], scan[1], mode)
        offset = 1 if mode == "-n" else 0
    if low_high:
        c = np.clip(c, low_high[0], low_high[1])
    clamped = int(np.count_nonzero(valid & (c != values)))
    if is_float:
        if mode == "raw":
            levels = round_half_away(c)
        else:
            levels = round_half_away((c - minimum) * coefficient) + offset
    else:
        levels = (c - minimum) * coefficient + offset
    levels = np.where(valid, levels, 0).astype(np.int64) % 65536
    return levels, scan, coefficient, clamped


def coefficient_of(low, high, mode):
    if low == 32767 and high == -32768:
        return low, 1
    if mode == "-n":
        return low, int(65535.0 / (high - low + 1))
    return 0, 1 if high == 0 else int(65535.0 / high)


def tga(levels):
    rows, columns = levels.shape
    header = bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, columns & 0xFF, columns >> 8, rows & 0xFF, rows >> 8, 24, 32])
    pixels = np.zeros((rows, columns, 3), dtype=np.uint8)
    pixels[:, :, 1] = levels & 0xFF
    pixels[:, :, 2] = levels >> 8
    return header + pixels.tobytes()


def messages(grid_size, width, height, scan, mode, coefficient, clamped, clamp_range, warning=None):
    out = f".DEM file width = {grid_size[0]}, height = {grid_size[1]}\n"
    err = warning or ""
    if scan is not None:
        err += "Starting scan ...\n" + f"Min value was {scan[0]}, max value was {scan[1]} \n"
        nodata_area = scan == (32767, -32768)
        if not nodata_area and mode == "-s" and scan[0] < 0:
            err += "Warning: samples below 0 wrap to high levels with -s; -n keeps them in order\n"
        if nodata_area:
            err += " Warning: Nodata area (probably sea) conversion!\n"
    err += f"Scaling coefficent is {coefficient} \n"
    err += f"Writing TGA header with width = {width}  and height = {height} \nStarting conversion...\n"
    if clamped:
        err += f"Warning: {clamped} samples outside {clamp_range[0]}..{clamp_range[1]} were clamped\n"
    return out, err + "Done!\n"


def run(elevpack, folder, args):
    """One run; GDAL must leave nothing behind beside its inputs (no
    .aux.xml), and no input may change: only the image (and with -w its
    sidecar) may be new."""
    before = snapshot(folder)
    result = subprocess.run([elevpack, *args], cwd=folder, capture_output=True, stdin=subprocess.DEVNULL)
    # The image, and with -w its sidecar.
    outputs = {args[-1], args[-1] + ".json"} if "-w" in args else {args[-1]}
    after = snapshot(folder)
    for name in set(before) | set(after):
        if name not in outputs and before.get(name) != after.get(name):
            fail(" ".join(args), f"{name} was {'made' if name not in before else 'changed or removed'} by the run")
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def snapshot(folder):
    """Every file of the folder: its size and modification time."""
    found = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            info = os.stat(path)
            found[name] = (info.st_size, info.st_mtime_ns)
    return found


def check_conversion(elevpack, folder, case, path, mode, window=None, low_high=None, answers=None):
    """One run against GDAL's own reading of the same cells."""
    values, nodata, is_float, transform, size = read_band(path)
    warning = None
    if window is None:
        cells, x0, y0 = values, 0, 0
        region = ["-y"]
    else:
        got = projwin(folder, path, window)
        if got is None:
            fail(case, "gdal_translate refused the window")
            return
        cells, x0, y0 = got
        region = ["-g", *(repr(v) for v in window)]
    rows, columns = cells.shape
    # Cells outside the grid are no data, whatever GDAL filled them with;
    # the others must be the grid's own.
    ys, xs = np.mgrid[y0:y0 + rows, x0:x0 + columns]
    outside = (xs < 0) | (ys < 0) | (xs >= size[0]) | (ys >= size[1])
    if outside.any():
        warning = f"Warning: the window of -g reaches outside {os.path.basename(path)}; the cells there are no data\n"
    inside_values = values[np.clip(ys, 0, size[1] - 1), np.clip(xs, 0, size[0] - 1)]
    if not np.array_equal(np.where(outside, 0, cells), np.where(outside, 0, inside_values), equal_nan=True):
        fail(case, "gdal_translate's cells are not the grid's (the offset is wrong)")
        return
    missing_mask = outside | np.isnan(cells)
    if nodata is not None:
        missing_mask |= cells == nodata
    levels, scan, coefficient, clamped = expected(cells, missing_mask, is_float, mode, low_high)
    options = [] if mode == "raw" else [mode]
    if low_high:
        options += ["-m", str(low_high[0]), str(low_high[1])]
    image = os.path.join(folder, "out.tga")
    if os.path.exists(image):
        os.unlink(image)
    status, out, err = run(elevpack, folder, options + region + [os.path.basename(path), "out.tga"])
    want_out, want_err = messages(size, columns, rows, scan, mode, coefficient, clamped,
                                  low_high or (-32768, 32767), warning)
    if status != 0 or out != want_out or err != want_err:
        fail(case, f"status {status}\n  stdout {out!r}\n  wanted {want_out!r}\n  stderr {err!r}\n  wanted {want_err!r}")
        return
    with open(image, "rb") as f:
        got_image = f.read()
    want = tga(levels)
    if got_image != want:
        differ = int(np.count_nonzero(np.frombuffer(got_image[18:], np.uint8) != np.frombuffer(want[18:], np.uint8)))
        fail(case, f"image differs from GDAL's cells in {differ} bytes (sizes {len(got_image)}, {len(want)})")


def check_formats(elevpack, folder, case, path, mode, window):
    """The same levels in every image format: the PNG read back by GDAL, the
    RAW images as words; each must hold what the TGA holds."""
    region = ["-g", *(repr(v) for v in window)]
    options = [mode] if mode != "raw" else []
    images = {}
    for fmt, name in (("tga", "f.tga"), ("png", "f.png"), ("r16", "f.r16"), ("r16be", "f-be.r16")):
        status, _, err = run(elevpack, folder, options + ["-f", fmt] + region + [os.path.basename(path), name])
        if status != 0:
            fail(f"{case} -f {fmt}", f"status {status}, stderr {err!r}")
            return
        images[fmt] = os.path.join(folder, name)
    with open(images["tga"], "rb") as f:
        data = f.read()
    width, height = data[12] | data[13] << 8, data[14] | data[15] << 8
    pixels = np.frombuffer(data[18:], np.uint8).reshape(height, width, 3)
    levels = pixels[:, :, 2].astype(np.uint16) << 8 | pixels[:, :, 1]
    dataset = gdal.Open(images["png"])  # kept while its band is read
    png = dataset.GetRasterBand(1).ReadAsArray()
    dataset = None
    little = np.fromfile(images["r16"], "<u2").reshape(height, width)
    big = np.fromfile(images["r16be"], ">u2").reshape(height, width)
    for fmt, got in (("png", png), ("r16", little), ("r16be", big)):
        if not np.array_equal(got, levels):
            fail(f"{case} -f {fmt}", "the levels differ from the TGA's")


def check_sidecar_georeference(elevpack, folder, case, path, window):
    """With -w, the sidecar places the image where gdal_translate -projwin
    places the same window: its west and north edges, the cell size, and the
    raster's coordinate system."""
    status, _, err = run(elevpack, folder, ["-q", "-w", "-g", *(repr(v) for v in window), os.path.basename(path),
                                            "placed.png"])
    if status != 0:
        fail(case, f"status {status}, stderr {err!r}")
        return
    with open(os.path.join(folder, "placed.png.json")) as f:
        got = json.load(f)["georeference"]
    west, south, east, north = window
    out = os.path.join(folder, "placed.tif")
    subprocess.run(["gdal_translate", "-q", "-projwin", repr(west), repr(north), repr(east), repr(south), path, out],
                   check=True)
    dataset = gdal.Open(out)
    transform, wkt = dataset.GetGeoTransform(), dataset.GetProjection()
    dataset = None
    want = {"west": transform[0], "north": transform[3], "cell_width": transform[1], "cell_height": -transform[5]}
    for key, value in want.items():
        if abs(got[key] - value) > 1e-9 * max(1.0, abs(value)):
            fail(case, f"georeference {key} is {got[key]}, gdal_translate gives {value}")
    if osr.SpatialReference(got["wkt"]).IsSame(osr.SpatialReference(wkt)) != 1:
        fail(case, f"the sidecar's coordinate system {got['wkt']!r} is not the raster's {wkt!r}")
    for name in ("placed.png", "placed.png.json", "placed.tif"):
        os.unlink(os.path.join(folder, name))


def check_failure(elevpack, folder, case, args, want_err, want_out=""):
    status, out, err = run(elevpack, folder, args)
    if status != 1 or err != want_err or out != want_out:
        fail(case, f"status {status}\n  stdout {out!r}\n  wanted {want_out!r}\n  stderr {err!r}\n  wanted {want_err!r}")
    if os.path.exists(os.path.join(folder, "failed.tga")):
        fail(case, "a failed run left an image")


# ---- The cases ----------------------------------------------------------------

GEO = [10.0, 0.25, 0.0, 50.0, 0.0, -0.25]  # 0.25-degree cells from 10 E, 50 N


def make_grids(folder):
    """name -> path of each GDAL-made grid."""
    grids = {}
    heights = terrain(37, 53, 1)
    int16 = np.round(heights).astype(np.int16)
    int16[3, 4:9] = -9999
    int16[0, 0] = -32768
    int16[1, 1] = 32767
    for name, options in (("striped.tif", []), ("tiled.tif", ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"]),
                          ("deflate.tif", ["COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16"])):
        grids[name] = make_tiff(os.path.join(folder, name), int16, gdal.GDT_Int16, GEO, -9999, options)
    grids["nonodata.tif"] = make_tiff(os.path.join(folder, "nonodata.tif"), int16, gdal.GDT_Int16, GEO, None)

    floats = heights.astype(np.float32)
    floats[2, 2:6] = [0.5, 1.5, -0.5, -2.5]   # halves round away from zero
    floats[5, 5] = np.nan
    floats[6, 6:9] = -3.4028234663852886e38   # the no-data value
    floats[7, 7] = 1e9                         # beyond 16 bits: clamped
    floats[8, 8] = -40000.25
    grids["float32.tif"] = make_tiff(os.path.join(folder, "float32.tif"), floats, gdal.GDT_Float32, GEO,
                                     -3.4028234663852886e38, ["COMPRESS=DEFLATE"])
    grids["float64.tif"] = make_tiff(os.path.join(folder, "float64.tif"), heights * 1.000001 - 500.123456789,
                                     gdal.GDT_Float64, GEO, None)
    int32 = (heights * 100).astype(np.int32)
    int32[4, 4] = -2147483648
    grids["int32.tif"] = make_tiff(os.path.join(folder, "int32.tif"), int32, gdal.GDT_Int32, GEO, -2147483648)
    grids["uint16.tif"] = make_tiff(os.path.join(folder, "uint16.tif"), (heights * 100).astype(np.uint16),
                                    gdal.GDT_UInt16, GEO, 0)
    grids["byte.tif"] = make_tiff(os.path.join(folder, "byte.tif"), (heights / 4).astype(np.uint8), gdal.GDT_Byte,
                                  GEO, 255)
    grids["bigtiff.tif"] = make_tiff(os.path.join(folder, "bigtiff.tif"), int16, gdal.GDT_Int16, GEO, -9999,
                                     ["BIGTIFF=YES"])
    ascii_path = os.path.join(folder, "grid.asc")
    gdal.Translate(ascii_path, grids["striped.tif"], format="AAIGrid")
    grids["grid.asc"] = ascii_path
    netcdf_path = os.path.join(folder, "grid.nc")
    if gdal.GetDriverByName("netCDF"):
        gdal.Translate(netcdf_path, grids["striped.tif"], format="netCDF")
        grids["grid.nc"] = netcdf_path
    # An SRTM tile: 1201 x 1201 big-endian samples, named for its corner.
    hgt = os.path.join(folder, "N45E006.hgt")
    tile = np.round(terrain(1201, 1201, 3)).astype(">i2")
    tile[10, 10:20] = -32768
    tile.tofile(hgt)
    grids["N45E006.hgt"] = hgt
    return grids


def make_tile_sets(folder):
    """A 2 x 2 set of GeoTIFF tiles and one of raw big-endian .DEM/.HDR tiles
    with their placement in the header, each joined by gdalbuildvrt; the
    north-east tile is missing, so part of the mosaic has no tile."""
    vrts = {}
    for kind in ("tif", "dem"):
        tiles = []
        for row in range(2):
            for column in range(2):
                if row == 0 and column == 1:
                    continue
                data = np.round(terrain(20, 30, 10 + 2 * row + column) + 1000 * row + 300 * column).astype(np.int16)
                data[5, 5] = -9999
                west, north = 10.0 + column * 30 * 0.25, 50.0 - row * 20 * 0.25
                name = os.path.join(folder, f"tile{row}{column}.{kind if kind == 'tif' else 'DEM'}")
                if kind == "tif":
                    make_tiff(name, data, gdal.GDT_Int16, [west, 0.25, 0, north, 0, -0.25], -9999)
                else:
                    data.astype(">i2").tofile(name)
                    with open(name[:-4] + ".HDR", "w") as f:
                        f.write(f"BYTEORDER M\nLAYOUT BIL\nNROWS 20\nNCOLS 30\nNBANDS 1\nNBITS 16\n"
                                f"ULXMAP {west + 0.125}\nULYMAP {north - 0.125}\nXDIM 0.25\nYDIM 0.25\n"
                                f"NODATA -9999\n")
                tiles.append(name)
        vrt = os.path.join(folder, f"mosaic-{kind}.vrt")
        subprocess.run(["gdalbuildvrt", "-q", vrt, *tiles], check=True)
        vrts[kind] = vrt
    return vrts


WINDOWS = {
    "inside": (10.6, 47.1, 19.3, 49.4),
    "edges on cell edges": (11.0, 45.0, 12.5, 50.0),
    "edges near cell edges": (11.0 - 1e-9, 45.0 + 1e-9, 12.5 + 0.1, 49.9 - 1e-9),
    "partly outside": (9.1, 44.3, 12.2, 48.0),
    "one cell": (12.1, 48.1, 12.3, 48.3),
}


def check_with_gdal(elevpack, folder):
    grids = make_grids(folder)
    modes = ("raw", "-s", "-n")
    for name, path in grids.items():
        for mode in modes:
            check_conversion(elevpack, folder, f"{name} {mode} whole", path, mode)
        if name in ("N45E006.hgt", "grid.asc", "grid.nc"):
            continue
        for label, window in WINDOWS.items():
            check_conversion(elevpack, folder, f"{name} -n -g {label}", path, "-n", window)
        check_conversion(elevpack, folder, f"{name} -n -m", path, "-n", WINDOWS["partly outside"], (100, 600))
        check_conversion(elevpack, folder, f"{name} -s -m", path, "-s", None, (-50, 300))
    check_conversion(elevpack, folder, "N45E006.hgt -n -g", grids["N45E006.hgt"], "-n", (6.2, 45.1, 6.6, 45.5))
    check_hgt_with_header(elevpack, folder, grids, "an SRTM tile with its header, with GDAL")
    check_conversion(elevpack, folder, "nonodata.tif raw -g partly outside", grids["nonodata.tif"], "raw",
                     WINDOWS["partly outside"])
    check_conversion(elevpack, folder, "float32.tif raw -g partly outside", grids["float32.tif"], "raw",
                     WINDOWS["partly outside"])

    check_formats(elevpack, folder, "float32.tif -n partly outside", grids["float32.tif"], "-n",
                  WINDOWS["partly outside"])
    check_formats(elevpack, folder, "deflate.tif -n partly outside", grids["deflate.tif"], "-n",
                  WINDOWS["partly outside"])
    check_formats(elevpack, folder, "striped.tif raw inside", grids["striped.tif"], "raw", WINDOWS["inside"])
    check_sidecar_georeference(elevpack, folder, "striped.tif -w -g inside", grids["striped.tif"], WINDOWS["inside"])

    for kind, vrt in make_tile_sets(folder).items():
        for mode in modes:
            check_conversion(elevpack, folder, f"{kind} mosaic {mode} whole", vrt, mode)
        for label, window in (("across the seams", (11.1, 44.6, 19.9, 48.3)),
                              ("across the seams and outside", (9.0, 43.0, 25.0, 51.0)),
                              ("where no tile is", (18.0, 46.0, 19.0, 49.0))):
            check_conversion(elevpack, folder, f"{kind} mosaic -n -g {label}", vrt, "-n", window)
            check_conversion(elevpack, folder, f"{kind} mosaic -s -m -g {label}", vrt, "-s", window, (0, 2000))

    # A raw tile by itself, windowed by its header's placement.
    check_conversion(elevpack, folder, "raw tile read by GDAL", os.path.join(folder, "tile10.tif"), "-n",
                     (10.3, 44.1, 12.0, 45.9))
    check_raw_windows(elevpack, folder, True)
    check_loading(elevpack, folder, os.path.basename(grids["striped.tif"]))

    tif = os.path.basename(grids["striped.tif"])
    with open(os.path.join(folder, "any.hdr"), "w") as f:
        f.write("NROWS 37\nNCOLS 53\n")
    check_failure(elevpack, folder, "-h with a GeoTIFF", ["-h", "any.hdr", "-y", tif, "failed.tga"],
                  f"Error: -h is for raw grids; {tif} is read with its own georeferencing\n")
    check_failure(elevpack, folder, "-g wholly outside", ["-g", "0", "0", "1", "1", tif, "failed.tga"],
                  f"Error: the window of -g lies wholly outside {tif}\n", ".DEM file width = 53, height = 37\n")
    check_failure(elevpack, folder, "-g of no whole cell", ["-g", "11", "48", "11.1", "48.1", tif, "failed.tga"],
                  f"Error: the window of -g holds no whole cell of {tif}\n", ".DEM file width = 53, height = 37\n")
    make_tiff(os.path.join(folder, "bare.tif"), np.zeros((3, 4), np.int16), gdal.GDT_Int16, None, None, srs=None)
    check_failure(elevpack, folder, "-g on a grid without georeference",
                  ["-g", "0", "0", "1", "1", "bare.tif", "failed.tga"],
                  "Error: -g needs a georeferenced grid; bare.tif has none\n", ".DEM file width = 4, height = 3\n")
    with open(os.path.join(folder, "broken.tif"), "wb") as f:
        f.write(b"II*\0" + b"\xff" * 60)
    status, out, err = run(elevpack, folder, ["-y", "broken.tif", "failed.tga"])
    if status != 1 or not err.startswith("Error: input file broken.tif is a TIFF raster that GDAL cannot read\n"
                                         "Reason: broken.tif: "):
        fail("a broken TIFF", f"status {status}, stderr {err!r}")


def loaded_libraries(elevpack, folder, args):
    """The shared objects the dynamic loader opens during a run."""
    result = subprocess.run([elevpack, *args], cwd=folder, capture_output=True, stdin=subprocess.DEVNULL,
                            env={**os.environ, "LD_DEBUG": "files"})
    return result.returncode, result.stderr.decode(errors="replace")


def check_loading(elevpack, folder, tif):
    """GDAL is loaded for a raster only, never for a raw grid's run; without
    its module beside the binary (or in the installed folder) a raster is
    refused with the loader's reason."""
    status, log = loaded_libraries(elevpack, folder, ["-y", "-n", "-h", "placed.hdr", "placed.dem", "raw.tga"])
    if status != 0 or "libgdal" in log or "elevpack_gdal" in log:
        fail("a raw grid's run", f"status {status}; GDAL was loaded" if status == 0 else f"status {status}")
    status, log = loaded_libraries(elevpack, folder, ["-y", tif, "raster.tga"])
    if status != 0 or "libgdal" not in log:
        fail("a raster's run", f"status {status}; GDAL was not loaded")
    alone = os.path.join(folder, "alone")
    os.mkdir(alone)
    copy = os.path.join(alone, "elevpack")
    with open(elevpack, "rb") as source, open(copy, "wb") as target:
        target.write(source.read())
    os.chmod(copy, 0o755)
    status, out, err = run(copy, folder, ["-y", tif, "failed.tga"])
    module = os.path.normpath(os.path.join(alone, "..", "lib", "elevpack", "elevpack_gdal.so"))
    want = f"Error: input file {tif} is a TIFF raster, but GDAL could not be loaded\nReason: "
    if status != 1 or not err.startswith(want) or not err.endswith("elevpack_gdal.so is missing\n"):
        fail("a raster without the GDAL module", f"status {status}, stderr {err!r} (module looked for as {module})")
    status, _, err = run(copy, folder, ["-y", "-h", "placed.hdr", "placed.dem", "raw.tga"])
    if status != 0:
        fail("a raw grid without the GDAL module", f"status {status}, stderr {err!r}")


def check_raw_windows(elevpack, folder, gdal_built):
    """-g on the tool's own raw grids, placed by ULXMAP/ULYMAP/XDIM/YDIM in
    their header; GDAL reads the same raw grid for the expectation."""
    rows, columns = 40, 60
    data = np.round(terrain(rows, columns, 5)).astype(np.int16)
    data[7, 7:12] = -9999
    data.astype(">i2").tofile(os.path.join(folder, "placed.dem"))
    header = (f"byteorder M\nNROWS {rows}\nNCOLS {columns}\nNODATA -9999\n"
              "ULXMAP -19.99583333333333\nULYMAP 39.99583333333333\nXDIM 0.00833333333333\nYDIM 0.00833333333333\n")
    with open(os.path.join(folder, "placed.hdr"), "w") as f:
        f.write(header)
    # The expectation: GDAL's EHdr reading of the same grid and header.
    os.symlink("placed.dem", os.path.join(folder, "placed.bil"))
    bil = os.path.join(folder, "placed.bil")
    for label, window in (("inside", (-19.9, 39.75, -19.6, 39.95)),
                          ("partly outside", (-20.05, 39.6, -19.8, 40.1)),
                          ("whole", (-20.0, 39.66666666666667, -19.5, 40.0))):
        got = projwin(folder, bil, window)
        if got is None:
            fail(f"raw -g {label}", "gdal_translate refused the window")
            continue
        cells, x0, y0 = got
        h, w = cells.shape
        ys, xs = np.mgrid[y0:y0 + h, x0:x0 + w]
        outside = (xs < 0) | (ys < 0) | (xs >= columns) | (ys >= rows)
        full = data.astype(np.float64)[np.clip(ys, 0, rows - 1), np.clip(xs, 0, columns - 1)]
        missing_mask = outside | (full == -9999)
        for mode in ("raw", "-n"):
            levels, scan, coefficient, clamped = expected(full, missing_mask, False, mode)
            options = [] if mode == "raw" else [mode]
            status, out, err = run(elevpack, folder, options + ["-h", "placed.hdr", "-g", *(repr(v) for v in window),
                                                                "placed.dem", "placed.tga"])
            warning = ("Warning: the window of -g reaches outside placed.dem; the cells there are no data\n"
                       if outside.any() else None)
            want_out, want_err = messages((columns, rows), w, h, scan, mode, coefficient, clamped,
                                          (-32768, 32767), warning)
            case = f"raw grid -g {label} {mode}"
            if status != 0 or out != want_out or err != want_err:
                fail(case, f"status {status}\n  stderr {err!r}\n  wanted {want_err!r}\n  stdout {out!r}")
                continue
            with open(os.path.join(folder, "placed.tga"), "rb") as f:
                if f.read() != tga(levels):
                    fail(case, "image differs from GDAL's cells")
    with open(os.path.join(folder, "unplaced.hdr"), "w") as f:
        f.write(f"NROWS {rows}\nNCOLS {columns}\nULXMAP 3\n")
    check_failure(elevpack, folder, "raw -g without a full placement",
                  ["-h", "unplaced.hdr", "-g", "0", "0", "1", "1", "placed.dem", "failed.tga"],
                  "Error: -g needs a georeferenced grid; placed.dem has none\n",
                  f".DEM file width = {columns}, height = {rows}\n")
    for args in (["1", "0", "0", "1"], ["0", "1", "1", "0"], ["0", "0", "1", "x"], ["0", "0", "1", "0x1"],
                 ["0", "0", "1", "inf"]):
        check_failure(elevpack, folder, f"-g {' '.join(args)}", ["-g", *args, "placed.dem", "failed.tga"],
                      "Error: -g needs four numbers WEST < EAST and SOUTH < NORTH\n")


def check_hgt_with_header(elevpack, folder, grids, case):
    """An SRTM tile is a raw big-endian grid itself: given with a header of its
    shape it is read as one, in every build."""
    with open(os.path.join(folder, "hgt.hdr"), "w") as f:
        f.write("NROWS 1201\nNCOLS 1201\nNODATA -32768\n")
    status, _, err = run(elevpack, folder, ["-q", "-y", "-h", "hgt.hdr", "N45E006.hgt", "hgt.tga"])
    tile = np.fromfile(grids["N45E006.hgt"], ">i2").reshape(1201, 1201).astype(np.float64)
    with open(os.path.join(folder, "hgt.tga"), "rb") as f:
        image = f.read() if status == 0 else b""
    if status != 0 or err != "" or image != tga(expected(tile, tile == -32768, False, "raw")[0]):
        fail(case, f"status {status}, stderr {err!r}")


def check_without_gdal(elevpack, folder):
    grids = make_grids(folder)
    for name, kind in (("striped.tif", "a TIFF"), ("bigtiff.tif", "a BigTIFF"), ("grid.asc", "an Esri ASCII grid")):
        check_failure(elevpack, folder, f"{name} without GDAL", ["-y", name, "failed.tga"],
                      f"Error: input file {name} is {kind} raster; this elevpack was built without GDAL\n")
    check_hgt_with_header(elevpack, folder, grids, "an SRTM tile with its header, without GDAL")
    vrt = make_tile_sets(folder)["tif"]
    name = os.path.basename(vrt)
    check_failure(elevpack, folder, "a VRT without GDAL", ["-y", name, "failed.tga"],
                  f"Error: input file {name} is a VRT raster; this elevpack was built without GDAL\n")
    check_raw_windows(elevpack, folder, False)


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("with-gdal", "without-gdal"):
        sys.exit(__doc__)
    elevpack = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as folder:
        if sys.argv[2] == "with-gdal":
            check_with_gdal(elevpack, folder)
        else:
            check_without_gdal(elevpack, folder)
    for failure in FAILURES:
        print("FAIL:", failure)
    if FAILURES:
        sys.exit(1)
    if sys.argv[2] == "with-gdal":
        print("every raster converts to the levels of GDAL's own cells")
    else:
        print("a build without GDAL refuses the rasters and reads raw grids, windows included")


if __name__ == "__main__":
    main()
