"""What a raster really holds, read through GDAL:

- a band with a scale and an offset converts to exactly the image of the
  same heights (stored x scale + offset) kept unscaled in a Float32 GeoTIFF,
  with -n, -m and -s, striped and DEFLATE-compressed (the second pass reads
  back what the scan kept);
- EHdr grids of 32-bit floats with NaN voids, 32-bit integers, unsigned
  16-bit integers and bytes, little- and big-endian, given with the header
  beside them, convert to exactly the image of the same heights in a
  GeoTIFF; a header that is not the one beside the grid, and several bands,
  are refused with their own words;
- every sidecar (-w) is strict JSON (no NaN, no infinity) and says the
  grid's driver, type, byte order, no-data value and scale as they are.

    check_source_facts.py ELEVPACK

Exits 77 (skipped) when GDAL's Python bindings or numpy are not installed,
except under CI=true, where a missing reader is a failure.
"""
import json
import math
import os
import subprocess
import sys
import tempfile

from interop_common import skip_or_fail

failures = []


def fail(case, why):
    failures.append(f"{case}: {why}")


def run(elevpack, folder, args):
    result = subprocess.run([elevpack, *args], cwd=folder, capture_output=True)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def write_tiff(gdal, path, array, gdal_type, nodata=None, scale=None, offset=None, compress=False, geotransform=True):
    rows, columns = array.shape
    options = ["COMPRESS=DEFLATE"] if compress else []
    dataset = gdal.GetDriverByName("GTiff").Create(path, columns, rows, 1, gdal_type, options=options)
    if geotransform:
        dataset.SetGeoTransform([10.0, 0.5, 0.0, 50.0, 0.0, -0.5])
    band = dataset.GetRasterBand(1)
    band.WriteArray(array)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    if scale is not None:
        band.SetScale(scale)
    if offset is not None:
        band.SetOffset(offset)
    dataset = None


def strict_json(text):
    """json.loads that refuses NaN and Infinity, as any strict reader does."""
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    return json.loads(text, parse_constant=refuse)


def same_images(elevpack, folder, case, options, first, second):
    """Both grids converted with the same options give the same bytes."""
    images = []
    for k, args in enumerate((first, second)):
        image = f"{case.replace(' ', '_')}-{k}.tga"
        status, _, err = run(elevpack, folder, ["-q", "-y", *options, *args, image])
        if status != 0:
            fail(case, f"{' '.join(args)} failed: {err}")
            return
        images.append(read(folder, image))
    if images[0] != images[1]:
        differ = sum(1 for a, b in zip(*images) if a != b)
        fail(case, f"images differ in {differ} bytes")


def check_scaled_band(np, gdal, elevpack, folder):
    # Stored decimetres from a 100 m datum: fractions, one no-data cell, the
    # lowest and highest heights apart by more than a level's worth.
    stored = np.array([[10, 25, -32768, 400, 1005, -3, 777],
                       [0, 1, 2, 3, 4, 5, 6],
                       [999, -998, 123, 456, 789, 1000, 31],
                       [-1000, 500, 250, 125, 62, 31, 15]], dtype=np.int16)
    heights = np.where(stored == -32768, np.nan, stored.astype(np.float64) * 0.1 + 100.0).astype(np.float32)
    write_tiff(gdal, os.path.join(folder, "heights.tif"), heights, gdal.GDT_Float32, nodata=float("nan"))
    for compress in (False, True):
        name = "scaled-deflate.tif" if compress else "scaled.tif"
        write_tiff(gdal, os.path.join(folder, name), stored, gdal.GDT_Int16, nodata=-32768, scale=0.1, offset=100,
                   compress=compress)
        for options in (["-n"], ["-s"], ["-n", "-m", "0", "250"], ["-s", "-m", "0", "250"]):
            same_images(elevpack, folder, f"{name} {' '.join(options)}", options, [name], ["heights.tif"])
    # gdal_translate -unscale makes the same heights from the scaled band.
    subprocess.run(["gdal_translate", "-q", "-unscale", "-ot", "Float32", "scaled.tif", "unscaled.tif"], cwd=folder,
                   check=True)
    same_images(elevpack, folder, "scaled against gdal_translate -unscale", ["-n"], ["scaled.tif"], ["unscaled.tif"])
    # A scale of 1 and an offset of 0 are heights as they stand.
    write_tiff(gdal, os.path.join(folder, "unit.tif"), stored, gdal.GDT_Int16, nodata=-32768, scale=1, offset=0)
    write_tiff(gdal, os.path.join(folder, "plain.tif"), stored, gdal.GDT_Int16, nodata=-32768)
    for options in ([], ["-n"]):
        same_images(elevpack, folder, f"unit scale {' '.join(options)}", options, ["unit.tif"], ["plain.tif"])


def write_ehdr(np, folder, name, array, nbits, pixeltype, little, nodata):
    """A .bil and its .hdr as GDAL's EHdr driver writes them, in the byte order asked."""
    rows, columns = array.shape
    with open(os.path.join(folder, name + ".bil"), "wb") as f:
        f.write(array.astype(array.dtype.newbyteorder("<" if little else ">")).tobytes())
    row_bytes = columns * nbits // 8
    lines = [f"BYTEORDER      {'I' if little else 'M'}", "LAYOUT         BIL", f"NROWS          {rows}",
             f"NCOLS          {columns}", "NBANDS         1", f"NBITS          {nbits}",
             f"BANDROWBYTES   {row_bytes}", f"TOTALROWBYTES  {row_bytes}", f"PIXELTYPE      {pixeltype}",
             "ULXMAP         10.25", "ULYMAP         49.75", "XDIM           0.5", "YDIM           0.5"]
    if nodata is not None:
        lines.append(f"NODATA         {nodata}")
    with open(os.path.join(folder, name + ".hdr"), "w") as f:
        f.write("\n".join(lines) + "\n")


def check_ehdr(np, gdal, elevpack, folder):
    floats = np.array([[1.25, -7.5, np.nan, 3000.75, 12.5],
                       [np.nan, 0.5, -0.5, 8848.25, -10.75],
                       [2.0, 4.0, 6.0, np.nan, 1.5]], dtype=np.float32)
    int32 = np.array([[100000, -9999, 35000, -40000, 7],
                      [1, 2, 3, 4, 5],
                      [-9999, 300, 301, 302, 2 ** 31 - 1]], dtype=np.int32)
    uint16 = np.array([[0, 65535, 40000, 1, 2],
                       [3, 4, 5, 65000, 32768],
                       [32767, 100, 200, 300, 400]], dtype=np.uint16)
    uint8 = np.array([[0, 255, 128, 1, 2],
                      [3, 4, 5, 250, 200],
                      [127, 10, 20, 30, 40]], dtype=np.uint8)
    kinds = [
        ("float32", floats, 32, "FLOAT", "nan", gdal.GDT_Float32, float("nan")),
        ("int32", int32, 32, "SIGNEDINT", "-9999", gdal.GDT_Int32, -9999),
        ("uint16", uint16, 16, "UNSIGNEDINT", "65535", gdal.GDT_UInt16, 65535),
        ("byte", uint8, 8, "UNSIGNEDINT", "0", gdal.GDT_Byte, 0),
    ]
    for kind, array, nbits, pixeltype, nodata, gdal_type, tiff_nodata in kinds:
        write_tiff(gdal, os.path.join(folder, kind + ".tif"), array, gdal_type, nodata=tiff_nodata)
        for little in (True, False):
            name = f"{kind}-{'le' if little else 'be'}"
            write_ehdr(np, folder, name, array, nbits, pixeltype, little, nodata)
            for options in ([], ["-n"], ["-s"], ["-n", "-m", "0", "300"]):
                same_images(elevpack, folder, f"{name} {' '.join(options) or 'raw'}", options,
                            ["-h", name + ".hdr", name + ".bil"], [kind + ".tif"])
            status, _, err = run(elevpack, folder, ["-q", "-y", "-w", "-h", name + ".hdr", name + ".bil",
                                                    name + ".tga"])
            if status != 0:
                fail(name, f"the sidecar's run failed: {err}")
                continue
            grid = strict_json(read(folder, name + ".tga.json").decode())["grid"]
            expected = {"driver": "EHdr", "byte_order": "little-endian" if little else "big-endian",
                        "type": {"float32": "Float32", "int32": "Int32", "uint16": "UInt16", "byte": "Byte"}[kind],
                        "nodata": None if kind == "float32" else int(nodata), "nodata_is_nan": kind == "float32"}
            for key, value in expected.items():
                if grid.get(key) != value:
                    fail(name, f"the sidecar's grid says {key} {grid.get(key)!r}, not {value!r}")

    # Another header than the one beside the grid: GDAL would not read it.
    with open(os.path.join(folder, "float32-le.hdr")) as f:
        header = f.read()
    with open(os.path.join(folder, "other.hdr"), "w") as f:
        f.write(header)
    got = run(elevpack, folder, ["-y", "-h", "other.hdr", "float32-le.bil", "x.tga"])
    want = (1, "", "Error in header file other.hdr: NBITS 32 is read through GDAL, which takes the header beside "
                   "the grid\nThe header beside float32-le.bil is float32-le.hdr; give -h float32-le.hdr\n")
    if got != want:
        fail("another header", f"got {got}, want {want}")
    os.rename(os.path.join(folder, "float32-le.bil"), os.path.join(folder, "lonely.bil"))
    got = run(elevpack, folder, ["-y", "-h", "other.hdr", "lonely.bil", "x.tga"])
    want = (1, "", "Error in header file other.hdr: NBITS 32 is read through GDAL, which takes the header beside "
                   "the grid\nlonely.bil has no header beside it; GDAL reads the one at lonely.hdr\n")
    if got != want:
        fail("no header beside", f"got {got}, want {want}")
    with open(os.path.join(folder, "extra.hdr"), "w") as f:
        f.write("NCOLS 5\n")
    got = run(elevpack, folder, ["-y", "-h", "int32-le.hdr", "-h", "extra.hdr", "int32-le.bil", "x.tga"])
    want = (1, "", "Error: int32-le.bil is read through GDAL with the header beside it, int32-le.hdr, alone; "
                   "give no other -h\n")
    if got != want:
        fail("a second header", f"got {got}, want {want}")
    # Several bands stay refused, with the line that says so.
    with open(os.path.join(folder, "int32-be.hdr"), "a") as f:
        f.write("NBANDS         3\n")
    got = run(elevpack, folder, ["-y", "-h", "int32-be.hdr", "int32-be.bil", "x.tga"])
    want = (1, "", "Error in header file int32-be.hdr: NBANDS 3 is not supported\n")
    if got != want:
        fail("several bands", f"got {got}, want {want}")
    if os.path.exists(os.path.join(folder, "x.tga")):
        fail("refusals", "an image was written")


def check_sidecars(np, gdal, elevpack, folder):
    """One table: each kind of source, its sidecar parsed strictly, and what
    its grid member must say (None: the member is absent)."""
    int16 = np.array([[1, 2, -32768], [4, 5, 6]], dtype=np.int16)
    write_tiff(gdal, os.path.join(folder, "i16.tif"), int16, gdal.GDT_Int16, nodata=-32768)
    floats = np.array([[1.5, np.nan, 3.25], [4.0, 5.5, np.nan]], dtype=np.float32)
    write_tiff(gdal, os.path.join(folder, "f32.tif"), floats, gdal.GDT_Float32, nodata=float("nan"))
    write_tiff(gdal, os.path.join(folder, "i16-nogt.tif"), int16, gdal.GDT_Int16, nodata=-32768,
               geotransform=False)
    write_tiff(gdal, os.path.join(folder, "dm.tif"), int16, gdal.GDT_Int16, nodata=-32768, scale=0.1, offset=100)
    with open(os.path.join(folder, "nogt.vrt"), "w") as f:
        f.write('<VRTDataset rasterXSize="3" rasterYSize="2">\n'
                '  <VRTRasterBand dataType="Int16" band="1">\n'
                '    <NoDataValue>-32768</NoDataValue>\n'
                '    <SimpleSource><SourceFilename relativeToVRT="1">i16-nogt.tif</SourceFilename>'
                '<SourceBand>1</SourceBand></SimpleSource>\n'
                '  </VRTRasterBand>\n</VRTDataset>\n')
    with open(os.path.join(folder, "raw.dem"), "wb") as f:
        f.write(bytes([0, 1, 0, 2, 0xD8, 0xF1, 0, 4, 0, 5, 0, 6]))
    with open(os.path.join(folder, "raw.hdr"), "w") as f:
        f.write("NCOLS 3\nNROWS 2\nNODATA -9999\n")
    absent = "absent"
    rows = [
        ("raw grid", ["-h", "raw.hdr", "raw.dem"],
         {"driver": "raw", "type": "Int16", "nodata": -9999, "nodata_is_nan": False, "byte_order": "big-endian",
          "scale": None, "offset": None, "scale_applied": False}, False),
        ("Int16 GeoTIFF with no-data", ["i16.tif"],
         {"driver": "GTiff", "type": "Int16", "nodata": -32768, "nodata_is_nan": False,
          "byte_order": "little-endian", "scale": None, "offset": None, "scale_applied": False}, True),
        ("Float32 GeoTIFF, NaN voids", ["f32.tif"],
         {"driver": "GTiff", "type": "Float32", "nodata": None, "nodata_is_nan": True,
          "byte_order": "little-endian"}, True),
        ("VRT without geotransform", ["nogt.vrt"],
         {"driver": "VRT", "type": "Int16", "nodata": -32768, "nodata_is_nan": False, "byte_order": absent}, False),
        ("scaled band", ["-n", "dm.tif"],
         {"driver": "GTiff", "type": "Int16", "nodata": -32768, "scale": 0.1, "offset": 100,
          "scale_applied": True}, True),
    ]
    for case, args, expected, georeferenced in rows:
        image = case.replace(" ", "_").replace(",", "") + ".tga"
        status, _, err = run(elevpack, folder, ["-q", "-y", "-w", *args, image])
        if status != 0:
            fail(case, f"the run failed: {err}")
            continue
        text = read(folder, image + ".json").decode()
        try:
            sidecar = strict_json(text)
        except ValueError as error:
            fail(case, f"the sidecar is not strict JSON ({error}):\n{text}")
            continue
        grid = sidecar["grid"]
        for key, value in expected.items():
            got = grid.get(key, absent)
            if got != value or type(got) is not type(value):
                fail(case, f"grid {key} is {got!r}, not {value!r}")
        if ("georeference" in sidecar) != georeferenced:
            fail(case, f"the georeference is {'there' if 'georeference' in sidecar else 'missing'}")
        if "georeference" in sidecar:
            if not all(math.isfinite(sidecar["georeference"][k]) for k in ("west", "north", "cell_width",
                                                                             "cell_height")):
                fail(case, "the georeference holds a number that is not finite")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    elevpack = os.path.abspath(sys.argv[1])
    try:
        import numpy as np
        from osgeo import gdal
    except ImportError as error:
        skip_or_fail(f"GDAL's Python bindings or numpy are not installed ({error}); the source facts are not checked")
    gdal.UseExceptions()
    with tempfile.TemporaryDirectory() as folder:
        check_scaled_band(np, gdal, elevpack, folder)
        check_ehdr(np, gdal, elevpack, folder)
        check_sidecars(np, gdal, elevpack, folder)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("scaled bands, EHdr grids through GDAL and every sidecar say what the raster holds")


if __name__ == "__main__":
    main()
