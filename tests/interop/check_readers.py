"""Opens images written by elevpack with an image reader users already have,
and checks that the reader sees exactly what was meant: the width and height,
the first grid row at the top, and in every pixel red x 256 + green = the
expected level and blue = 0.

    check_readers.py ELEVPACK {pillow,imagemagick,gdal}

Exits 77 (skipped) when the reader is not installed, except under CI=true,
where a missing reader is a failure.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from interop_common import COLUMNS, GRID, NODATA, ROWS, imagemagick_tool, missing


def expected_levels(option, region):
    c0, c1, r0, r1 = region  # zero-based first, exclusive end
    valid = [v for row in GRID[r0:r1] for v in row[c0:c1] if v != NODATA]
    lo, hi = min(valid), max(valid)
    if option == "-s":
        minimum, coefficient, offset = 0, int(65535.0 / hi), 0
    elif option == "-n":
        minimum, coefficient, offset = lo, int(65535.0 / (hi - lo + 1)), 1
    else:
        minimum, coefficient, offset = 0, 1, 0
    return [[0 if v == NODATA else ((v - minimum) * coefficient + offset) % 65536 for v in row[c0:c1]]
            for row in GRID[r0:r1]]


CASES = [
    ("raw", [], "y\n", (0, 7, 0, 5)),
    ("scaled", ["-s"], "y\n", (0, 7, 0, 5)),
    ("normalized", ["-n"], "y\n", (0, 7, 0, 5)),
    ("rectangle", ["-n"], "n\n2\n6\n2\n4\n", (1, 6, 1, 4)),
]


def make_images(elevpack, folder):
    with open(os.path.join(folder, "g.dem"), "wb") as f:
        for row in GRID:
            f.write(struct.pack(">%dh" % COLUMNS, *row))
    with open(os.path.join(folder, "g.hdr"), "w") as f:
        f.write(f"NCOLS {COLUMNS}\nNROWS {ROWS}\nNODATA {NODATA}\n")
    images = []
    for name, options, answer, region in CASES:
        image = os.path.join(folder, name + ".tga")
        run = subprocess.run([elevpack, *options, "-h", "g.hdr", "g.dem", image], input=answer.encode(),
                             cwd=folder, capture_output=True)
        if run.returncode != 0:
            sys.exit(f"elevpack failed for {name}: {run.stderr.decode()}")
        option = options[0] if options else ""
        images.append((name, image, expected_levels(option, region)))
    # The image on standard output, through a pipe: the stream must hold the
    # image alone, the size report and the prompt having gone to standard
    # error.
    run = subprocess.run([elevpack, "-h", "g.hdr", "g.dem", "/dev/stdout"], input=b"y\n", cwd=folder,
                         capture_output=True)
    if run.returncode != 0:
        sys.exit(f"elevpack failed for the stream: {run.stderr.decode()}")
    image = os.path.join(folder, "stream.tga")
    with open(image, "wb") as f:
        f.write(run.stdout)
    images.append(("stream", image, expected_levels("", (0, COLUMNS, 0, ROWS))))
    return images


def pixels_pillow(path):
    from PIL import Image
    with Image.open(path) as image:
        image = image.convert("RGB") if image.mode != "RGB" else image
        width, height = image.size
        return width, height, [[image.getpixel((x, y)) for x in range(width)] for y in range(height)]


def pixels_imagemagick(path):
    identify, convert = imagemagick_tool("identify"), imagemagick_tool("convert")
    width, height = (int(v) for v in subprocess.run([identify, "-format", "%w %h", path], check=True,
                                                     capture_output=True, text=True).stdout.split())
    text = subprocess.run([convert, path, "-depth", "8", "txt:-"], check=True, capture_output=True,
                          text=True).stdout
    rows = [[None] * width for _ in range(height)]
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        where, rest = line.split(":", 1)
        x, y = (int(v) for v in where.split(","))
        values = rest[rest.index("(") + 1:rest.index(")")].split(",")
        rows[y][x] = tuple(int(float(v)) for v in values[:3])
    return width, height, rows


def pixels_gdal(path):
    info = subprocess.run(["gdalinfo", path], check=True, capture_output=True, text=True).stdout
    size_line = next(line for line in info.splitlines() if line.startswith("Size is"))
    width, height = (int(v) for v in size_line[len("Size is"):].split(","))
    from osgeo import gdal
    dataset = gdal.Open(path)
    if dataset.GetDriver().ShortName != "TGA":
        sys.exit(f"GDAL opened {path} with {dataset.GetDriver().ShortName}, not its TGA reader")
    bands = [dataset.GetRasterBand(b + 1).ReadRaster(0, 0, width, height) for b in range(3)]
    return width, height, [[tuple(bands[b][y * width + x] for b in range(3)) for x in range(width)]
                           for y in range(height)]


def main():
    elevpack, reader = os.path.abspath(sys.argv[1]), sys.argv[2]
    if reader == "pillow":
        try:
            import PIL  # noqa: F401
        except ImportError:
            missing("Pillow", "apt-get install python3-pil")
        read = pixels_pillow
    elif reader == "imagemagick":
        if not imagemagick_tool("identify") or not imagemagick_tool("convert"):
            missing("ImageMagick", "apt-get install imagemagick")
        read = pixels_imagemagick
    elif reader == "gdal":
        try:
            from osgeo import gdal  # noqa: F401
        except ImportError:
            missing("GDAL's Python bindings", "apt-get install python3-gdal")
        if not shutil.which("gdalinfo"):
            missing("gdalinfo", "apt-get install gdal-bin")
        read = pixels_gdal
    else:
        sys.exit(f"unknown reader {reader}")

    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, image, levels in make_images(elevpack, folder):
            width, height, pixels = read(image)
            want_height, want_width = len(levels), len(levels[0])
            if (width, height) != (want_width, want_height):
                print(f"{reader} {name}: size {width} x {height}, expected {want_width} x {want_height}")
                failures += 1
                continue
            for y in range(height):
                for x in range(width):
                    r, g, b = pixels[y][x]
                    if r * 256 + g != levels[y][x] or b != 0:
                        print(f"{reader} {name}: pixel ({x}, {y}) is r={r} g={g} b={b}, "
                              f"expected level {levels[y][x]} with blue 0")
                        failures += 1
            print(f"{reader} {name}: {width} x {height}, {'ok' if not failures else 'FAILED'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
