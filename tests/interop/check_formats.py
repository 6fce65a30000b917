"""Reads back every image format elevpack writes with readers users already
have, and checks that each pixel is the level the TGA of the same run holds
(red x 256 + green), for unscaled, -s, -n and -m runs, a rectangle, an odd
width and a little-endian grid written by GDAL.

    check_formats.py ELEVPACK DATA_FOLDER {pillow,gdal,imagemagick,pngcheck}

- pillow: the PNG, as a 16-bit grayscale image;
- gdal: the PNG through GDAL's PNG driver, and both RAW byte orders through a
  header written here (GDAL's EHdr driver, unsigned 16-bit);
- imagemagick: the PNG, and both RAW byte orders read as `-depth 16 gray:`;
- pngcheck: every PNG passes its strict check.

Exits 77 (skipped) when the reader is not installed, except under CI=true,
where a missing reader is a failure.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from interop_common import COLUMNS, GRID, ROWS, imagemagick_tool, missing


RUNS = [
    ("raw", ["-y"]),
    ("scaled", ["-y", "-s"]),
    ("normalized", ["-y", "-n"]),
    ("range", ["-y", "-n", "-m", "0", "5000"]),
    ("rectangle", ["-c", "2", "6", "2", "4", "-n"]),
]


def tga_levels(path):
    data = open(path, "rb").read()
    width, height = data[12] | data[13] << 8, data[14] | data[15] << 8
    pixels = data[18:]
    return width, height, [[pixels[3 * (y * width + x) + 2] * 256 + pixels[3 * (y * width + x) + 1]
                            for x in range(width)] for y in range(height)]


def make_images(elevpack, data_folder, folder):
    """(name, format, path, width, height, expected levels) for every run and format."""
    with open(os.path.join(folder, "g.dem"), "wb") as f:
        for row in GRID:
            f.write(struct.pack(">%dh" % COLUMNS, *row))
    with open(os.path.join(folder, "g.hdr"), "w") as f:
        f.write(f"NCOLS {COLUMNS}\nNROWS {ROWS}\nNODATA -9999\n")
    grids = [("", "g.hdr", os.path.join(folder, "g.dem")),
             ("little-endian ", os.path.join(data_folder, "little_endian.hdr"),
              os.path.join(data_folder, "little_endian.bil"))]
    images = []
    for grid_name, header, grid in grids:
        for run_name, options in RUNS:
            name = grid_name + run_name
            stem = os.path.join(folder, name.replace(" ", "-"))
            outputs = {}
            for format_word, extension in (("tga", ".tga"), ("png", ".png"), ("r16", ".r16"), ("r16be", ".be.r16")):
                path = stem + extension
                run = subprocess.run([elevpack, *options, "-q", "-f", format_word, "-h", header, grid, path],
                                     cwd=folder, capture_output=True)
                if run.returncode != 0:
                    sys.exit(f"elevpack failed for {name} as {format_word}: {run.stderr.decode()}")
                outputs[format_word] = path
            width, height, levels = tga_levels(outputs["tga"])
            for format_word in ("png", "r16", "r16be"):
                images.append((name, format_word, outputs[format_word], width, height, levels))
    return images


def read_pillow(fmt, path, width, height):
    if fmt != "png":
        return None
    from PIL import Image
    with Image.open(path) as image:
        if image.mode not in ("I", "I;16", "I;16B"):
            sys.exit(f"Pillow opened {path} as mode {image.mode}, not as 16-bit grayscale")
        w, h = image.size
        return w, h, [[image.getpixel((x, y)) for x in range(w)] for y in range(h)]


def read_gdal(fmt, path, width, height):
    from osgeo import gdal
    gdal.UseExceptions()
    if fmt == "png":
        dataset = gdal.Open(path)
        if dataset.GetDriver().ShortName != "PNG":
            sys.exit(f"GDAL opened {path} with {dataset.GetDriver().ShortName}, not its PNG reader")
    else:
        # A raw file needs a header beside it to be read: GDAL's EHdr.
        bil = path + ".bil"
        shutil.copyfile(path, bil)
        with open(path + ".hdr", "w") as f:
            f.write(f"BYTEORDER {'I' if fmt == 'r16' else 'M'}\nLAYOUT BIL\nNROWS {height}\nNCOLS {width}\n"
                    "NBANDS 1\nNBITS 16\n")
        dataset = gdal.OpenEx(bil, allowed_drivers=["EHdr"])
    band = dataset.GetRasterBand(1)
    if gdal.GetDataTypeName(band.DataType) != "UInt16":
        sys.exit(f"GDAL reads {path} as {gdal.GetDataTypeName(band.DataType)}, not UInt16")
    w, h = dataset.RasterXSize, dataset.RasterYSize
    data = band.ReadRaster(0, 0, w, h, buf_type=gdal.GDT_UInt16)
    values = struct.unpack(f"<{w * h}H", data)
    return w, h, [list(values[y * w:(y + 1) * w]) for y in range(h)]


def imagemagick_convert():
    return imagemagick_tool("convert")


def read_imagemagick(fmt, path, width, height):
    convert = imagemagick_convert()
    source = [path] if fmt == "png" else ["-size", f"{width}x{height}", "-depth", "16", "-endian",
                                          "LSB" if fmt == "r16" else "MSB", f"gray:{path}"]
    pgm = subprocess.run([convert, *source, "-depth", "16", "pgm:-"], check=True, capture_output=True).stdout
    # P5, width, height, maxval 65535, then big-endian 16-bit samples.
    fields, at = [], 0
    while len(fields) < 4:
        while pgm[at:at + 1].isspace():
            at += 1
        end = at
        while not pgm[end:end + 1].isspace():
            end += 1
        fields.append(pgm[at:end])
        at = end
    at += 1
    w, h = int(fields[1]), int(fields[2])
    if fields[0] != b"P5" or fields[3] != b"65535":
        sys.exit(f"ImageMagick gave {fields[0]!r} with maxval {fields[3]!r} for {path}")
    values = struct.unpack(f">{w * h}H", pgm[at:at + 2 * w * h])
    return w, h, [list(values[y * w:(y + 1) * w]) for y in range(h)]


def main():
    elevpack, data_folder, reader = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    if reader == "pillow":
        try:
            import PIL  # noqa: F401
        except ImportError:
            missing("Pillow", "apt-get install python3-pil")
        read = read_pillow
    elif reader == "gdal":
        try:
            from osgeo import gdal  # noqa: F401
        except ImportError:
            missing("GDAL's Python bindings", "apt-get install python3-gdal")
        read = read_gdal
    elif reader == "imagemagick":
        if not imagemagick_convert():
            missing("ImageMagick", "apt-get install imagemagick")
        read = read_imagemagick
    elif reader == "pngcheck":
        if not shutil.which("pngcheck"):
            missing("pngcheck", "apt-get install pngcheck")
        read = None
    else:
        sys.exit(f"unknown reader {reader}")

    failures = checked = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, fmt, path, width, height, levels in make_images(elevpack, data_folder, folder):
            if read is None:
                if fmt != "png":
                    continue
                check = subprocess.run(["pngcheck", "-q", path], capture_output=True, text=True)
                checked += 1
                if check.returncode != 0:
                    print(f"pngcheck {name}: {check.stdout}{check.stderr}")
                    failures += 1
                continue
            got = read(fmt, path, width, height)
            if got is None:
                continue
            checked += 1
            w, h, pixels = got
            if (w, h) != (width, height):
                print(f"{reader} {name} {fmt}: size {w} x {h}, expected {width} x {height}")
                failures += 1
                continue
            bad = [(x, y) for y in range(height) for x in range(width) if pixels[y][x] != levels[y][x]]
            for x, y in bad[:5]:
                print(f"{reader} {name} {fmt}: pixel ({x}, {y}) is {pixels[y][x]}, expected {levels[y][x]}")
            failures += bool(bad)
            print(f"{reader} {name} {fmt}: {w} x {h}, {'FAILED' if bad else 'ok'}")
    if checked == 0:
        sys.exit(f"{reader}: nothing was checked")
    print(f"{reader}: {checked} images, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
