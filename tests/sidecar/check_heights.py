"""Heights back from images and their sidecars, through the built binary.

For real grids (the bundled example, the little-endian pair GDAL wrote in
tests/data) and a small grid of hostile samples (extremes, negatives,
no-data), converted raw, with -s, -n, -n -m, -s -m and as a rectangle, in
every image format: the sidecar parses with Python's json module, its
numbers agree with the run's messages, and every valid pixel's height comes
back exactly from the sidecar's numbers alone (clamped samples as LOW or
HIGH); a PNG carries the same text in its tEXt chunk. Then hostile file
names (quotes, backslashes, control bytes, bytes that are not UTF-8) must
still give valid JSON that says them as documented, and elevpack -i must
agree with the scan of a -n run on every grid.

Resampled images (-r, shrinking by a ratio that is not whole, and
enlarging) and tile sets (-t, with and without -r) with -w: every tile has
its own sidecar, which parses, names its tile and its place in the set, holds
the image's level mapping and (PNG) sits in the tile's tEXt chunk too; every
pixel's height from the sidecar's numbers is its sample's (a tile's pixel
beyond the image is no-data), and a resampled pixel's is the tent-weighted
mean of the heights under its filter, within half a level.

    check_heights.py ELEVPACK EXAMPLES_DIR TEST_DATA_DIR
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib
from fractions import Fraction

FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL:", message)


def read_header(path):
    shape = {"NROWS": 6000, "NCOLS": 4800, "NODATA": -9999}
    little = False
    with open(path, "rb") as f:
        for line in f.read().decode("latin-1").splitlines():
            words = line.split()
            if not words:
                continue
            if words[0] in shape:
                shape[words[0]] = int(words[1])
            if words[0].upper() == "BYTEORDER" and words[1].upper() in ("I", "L", "LSBFIRST"):
                little = True
    return shape["NCOLS"], shape["NROWS"], shape["NODATA"], little


def read_grid(dem, hdr):
    columns, rows, nodata, little = read_header(hdr)
    with open(dem, "rb") as f:
        data = f.read(columns * rows * 2)
    samples = list(struct.unpack(("<" if little else ">") + "%dh" % (columns * rows), data))
    return {"dem": dem, "hdr": hdr, "columns": columns, "rows": rows, "nodata": nodata, "little": little,
            "samples": samples}


def png_levels(data):
    """The gray16 levels and the tEXt chunks of a PNG, with the standard
    library alone."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, texts = 8, b"", {}
    width = height = 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 16 and colour == 0, "not 16-bit gray"
        elif kind == b"IDAT":
            idat += body
        elif kind == b"tEXt":
            key, _, text = body.partition(b"\0")
            texts[key.decode("latin-1")] = text
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 2
    levels, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - 2] if i >= 2 else 0
            b = previous[i]
            c = previous[i - 2] if i >= 2 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        levels.extend(struct.unpack(">%dH" % width, bytes(line)))
        previous = line
    return width, height, levels, texts


def image_levels(path, word):
    with open(path, "rb") as f:
        data = f.read()
    if word == "tga":
        width, height = struct.unpack("<HH", data[12:16])
        pixels = data[18:]
        return width, height, [pixels[3 * i + 2] * 256 + pixels[3 * i + 1] for i in range(width * height)], {}
    if word == "png":
        return png_levels(data)
    return None, None, list(struct.unpack(("<" if word == "r16" else ">") + "%dH" % (len(data) // 2), data)), {}


def height_of(levels, level):
    """The height a level stands for, from the sidecar's numbers alone."""
    if levels["signed_levels"] and level >= 32768:
        level -= 65536
    return (level - levels["offset"]) / levels["coefficient"] + levels["minimum"]


def check_run(elevpack, folder, grid, options, word, label):
    image = os.path.join(folder, "out." + ("tga" if word == "tga" else "png" if word == "png" else "r16"))
    for path in (image, image + ".json"):
        if os.path.exists(path):
            os.unlink(path)
    cmd = [elevpack, "-y", "-w", "-f", word, *options, "-h", grid["hdr"], grid["dem"], image]
    run = subprocess.run(cmd, capture_output=True)
    err = run.stderr.decode()
    if run.returncode != 0:
        fail(f"{label}: status {run.returncode}: {err}")
        return
    with open(image + ".json", "rb") as f:
        text = f.read()
    try:
        side = json.loads(text)
    except ValueError as e:
        fail(f"{label}: the sidecar is not JSON: {e}")
        return
    levels = side["levels"]
    coefficient = int(re.search(r"Scaling coefficent is (-?\d+) ", err).group(1))
    if levels["coefficient"] != coefficient:
        fail(f"{label}: coefficient {levels['coefficient']} against the log's {coefficient}")
    scan = re.search(r"Min value was (-?\d+), max value was (-?\d+) ", err)
    if scan and (levels["low"], levels["high"]) != (int(scan.group(1)), int(scan.group(2))):
        fail(f"{label}: low/high {levels['low']}/{levels['high']} against the scan's {scan.groups()}")
    if "-n" in options and scan and levels["minimum"] != int(scan.group(1)):
        fail(f"{label}: minimum {levels['minimum']} against the scan's {scan.group(1)}")
    clamped = re.search(r"Warning: (\d+) samples outside", err)
    if levels["clamped"] != (int(clamped.group(1)) if clamped else 0):
        fail(f"{label}: clamped {levels['clamped']} against the log")
    if side["image"]["format"] != word or side["grid"]["columns"] != grid["columns"]:
        fail(f"{label}: image or grid facts wrong: {side['image']} {side['grid']}")
    r = side["region"]
    width, height = r["x2"] - r["x1"] + 1, r["y2"] - r["y1"] + 1
    if (side["image"]["width"], side["image"]["height"]) != (width, height):
        fail(f"{label}: image size {side['image']} against the region {r}")
    got_width, got_height, image_data, texts = image_levels(image, word)
    if word == "png" and texts.get("elevpack") != text:
        fail(f"{label}: the PNG's tEXt chunk differs from the sidecar")
    if got_width is not None and (got_width, got_height) != (width, height):
        fail(f"{label}: the image is {got_width} x {got_height}, the sidecar says {width} x {height}")
    if len(image_data) != width * height:
        fail(f"{label}: {len(image_data)} pixels for {width} x {height}")
        return
    exact, checked = 0, 0
    low, high = levels["low"], levels["high"]
    for y in range(height):
        for x in range(width):
            sample = grid["samples"][(r["y1"] - 1 + y) * grid["columns"] + r["x1"] - 1 + x]
            level = image_data[y * width + x]
            if sample == grid["nodata"]:
                if level != levels["nodata_level"]:
                    fail(f"{label}: no-data at {x},{y} is level {level}")
                    return
                continue
            checked += 1
            expected = min(max(sample, low), high) if levels["range_from"] == "-m" else sample
            if levels["exact_low"] is None or not levels["exact_low"] <= expected <= levels["exact_high"]:
                continue
            if level == 0 and not levels["nodata_level_shared"]:
                fail(f"{label}: valid sample {sample} at {x},{y} is level 0")
                return
            if height_of(levels, level) != expected:
                fail(f"{label}: at {x},{y} level {level} gives {height_of(levels, level)}, the sample was {expected}")
                return
            exact += 1
    # Only -s with samples below 0 leaves valid pixels out of the exact
    # range, and -n over the full 16-bit span (coefficient 0) keeps none.
    wrapped = "Warning: samples below 0 wrap" in err
    full_span = levels["coefficient"] == 0 and levels["exact_low"] is None
    if exact != checked and not wrapped and not full_span:
        fail(f"{label}: {exact} of {checked} valid pixels came back")
    else:
        print(f"ok: {label}: {exact} of {checked} valid pixels back exactly")


def extension(word):
    return {"tga": ".tga", "png": ".png", "r16": ".r16", "r16be": ".raw"}[word]


def tent(samples, pixels):
    """For each output place, the (source place, weight numerator) pairs of
    the tent: max(0, D - |x (pixels - 1) - i (samples - 1)|), D = max(both - 1)."""
    d = max(samples - 1, pixels - 1)
    out = []
    for i in range(pixels):
        if d == 0:
            out.append([(0, 1)])
            continue
        centre = i * (samples - 1)
        first = max(0, (centre - d) // max(pixels - 1, 1))
        pairs = []
        for x in range(first, samples):
            w = d - abs(x * (pixels - 1) - centre)
            if w > 0:
                pairs.append((x, w))
            elif x * (pixels - 1) > centre:
                break
        out.append(pairs)
    return out


class Expected:
    """What each pixel of a run's image (before tiling) must give back."""

    def __init__(self, grid, side, resampled):
        self.grid, self.levels, self.region = grid, side["levels"], side["region"]
        r = self.region
        self.w, self.h = r["x2"] - r["x1"] + 1, r["y2"] - r["y1"] + 1
        self.resampled = resampled
        if resampled:
            self.tx, self.ty = tent(self.w, resampled[0]), tent(self.h, resampled[1])

    def sample(self, x, y):
        r, g = self.region, self.grid
        v = g["samples"][(r["y1"] - 1 + y) * g["columns"] + r["x1"] - 1 + x]
        if v == g["nodata"]:
            return None
        if self.levels["range_from"] == "-m":
            v = min(max(v, self.levels["low"]), self.levels["high"])
        return v

    def height(self, i, j):
        """None for no-data, else the height as a Fraction and the tolerance."""
        if not self.resampled:
            v = self.sample(i, j)
            return None if v is None else (Fraction(v), Fraction(0))
        num = den = 0
        for y, wy in self.ty[j]:
            for x, wx in self.tx[i]:
                v = self.sample(x, y)
                if v is not None:
                    num += wx * wy * v
                    den += wx * wy
        if den == 0:
            return None
        return Fraction(num, den), Fraction(1, 2 * max(1, abs(self.levels["coefficient"])))


def check_pixel(expected, level, label, where):
    """False after a failure."""
    levels = expected.levels
    want = expected.height(*where)
    if want is None:
        if level != levels["nodata_level"]:
            fail(f"{label}: no-data at {where} is level {level}")
            return False
        return True
    value, tolerance = want
    if levels["exact_low"] is None or not levels["exact_low"] <= value <= levels["exact_high"]:
        return True
    if level == 0 and (levels["nodata_level_shared"] or expected.resampled):
        return True
    signed = level - 65536 if levels["signed_levels"] and level >= 32768 else level
    back = Fraction(signed - levels["offset"], levels["coefficient"]) + levels["minimum"]
    if abs(back - value) > tolerance:
        fail(f"{label}: at {where} level {level} gives {float(back)}, the pixel stands for {float(value)}")
        return False
    return True


def check_engine_run(elevpack, folder, grid, options, word, label, resample=None, tile=None):
    """-r and -t with -w: the sidecars and every pixel's height."""
    base = os.path.join(folder, "e")
    for name in os.listdir(folder):
        if name.startswith("e") and not name.endswith((".dem", ".hdr")):
            os.unlink(os.path.join(folder, name))
    sizes = ["-r", str(resample[0]), str(resample[1])] if resample else []
    common = [elevpack, "-y", "-w", "-f", word, *options, *sizes, "-h", grid["hdr"], grid["dem"]]
    whole = base + "_whole" + extension(word)
    run = subprocess.run(common + [whole], capture_output=True)
    if run.returncode != 0:
        fail(f"{label}: untiled run, status {run.returncode}: {run.stderr.decode()}")
        return
    with open(whole + ".json", "rb") as f:
        whole_side = json.loads(f.read())
    if resample and (whole_side.get("resampled") != {"width": resample[0], "height": resample[1]} or
                     (whole_side["image"]["width"], whole_side["image"]["height"]) != tuple(resample)):
        fail(f"{label}: the resampled image's sidecar says {whole_side['image']}, {whole_side.get('resampled')}")
    expected = Expected(grid, whole_side, resample)
    width, height = (resample if resample else (expected.w, expected.h))
    if not tile:
        got_width, got_height, data, texts = image_levels(whole, word)
        with open(whole + ".json", "rb") as f:
            text = f.read()
        if word == "png" and texts.get("elevpack") != text:
            fail(f"{label}: the PNG's tEXt chunk differs from the sidecar")
        if len(data) != width * height:
            fail(f"{label}: {len(data)} pixels for {width} x {height}")
            return
        for j in range(height):
            for i in range(width):
                if not check_pixel(expected, data[j * width + i], label, (i, j)):
                    return
        print(f"ok: {label}: every pixel's height back from the sidecar")
        return
    image = base + extension(word)
    run = subprocess.run(common[:1] + ["-t", str(tile)] + common[1:] + [image], capture_output=True)
    if run.returncode != 0:
        fail(f"{label}: status {run.returncode}: {run.stderr.decode()}")
        return
    step = tile - 1
    across, down = max(1, -(-(width - 1) // step)), max(1, -(-(height - 1) // step))
    stem, ext = os.path.splitext(image)
    made = sorted(n for n in os.listdir(folder) if n.startswith("e_x"))
    wanted = sorted(os.path.basename(f"{stem}_x{x}_y{y}{ext}{j}") for y in range(down) for x in range(across)
                    for j in ("", ".json"))
    if made != wanted:
        fail(f"{label}: files {made}, not {wanted}")
        return
    for ty in range(down):
        for tx in range(across):
            name = f"{stem}_x{tx}_y{ty}{ext}"
            with open(name + ".json", "rb") as f:
                text = f.read()
            try:
                side = json.loads(text)
            except ValueError as e:
                fail(f"{label}: {name}'s sidecar is not JSON: {e}")
                return
            facts = {"x": tx, "y": ty, "first_column": tx * step, "first_row": ty * step, "tiles_across": across,
                     "tiles_down": down, "set_width": width, "set_height": height}
            if side["image"] != {"file": name, "format": word, "width": tile, "height": tile} or \
                    side.get("tile") != facts or side["region"] != whole_side["region"] or \
                    side.get("resampled") != whole_side.get("resampled"):
                fail(f"{label}: {name}'s sidecar says {side['image']} {side.get('tile')}, not {facts}")
                return
            mapping = dict(whole_side["levels"], clamped=None)
            if side["levels"] != mapping or side["height_of_level"] != whole_side["height_of_level"] or \
                    side["engines"] != whole_side["engines"]:
                fail(f"{label}: {name}'s level mapping {side['levels']} is not the image's {mapping}")
                return
            got_width, got_height, data, texts = image_levels(name, word)
            if word == "png" and texts.get("elevpack") != text:
                fail(f"{label}: {name}'s tEXt chunk differs from its sidecar")
                return
            if len(data) != tile * tile:
                fail(f"{label}: {name} has {len(data)} pixels")
                return
            for y in range(tile):
                for x in range(tile):
                    i, j = tx * step + x, ty * step + y
                    level = data[y * tile + x]
                    if i >= width or j >= height:
                        if level != 0:
                            fail(f"{label}: {name}'s padding at {x},{y} is level {level}")
                            return
                    elif not check_pixel(expected, level, f"{label} {os.path.basename(name)}", (i, j)):
                        return
    print(f"ok: {label}: {across} x {down} tiles, each sidecar gives every pixel's height back")


def expected_text(name):
    """A name's bytes as the sidecar documents them: valid UTF-8 as itself,
    every other byte U+FFFD."""
    out, i = [], 0
    while i < len(name):
        b = name[i]
        n = 1 if b < 0x80 else 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else 4 if 0xF0 <= b <= 0xF4 else 0
        try:
            if n == 0:
                raise ValueError
            out.append(name[i:i + n].decode("utf-8"))
            i += n
        except (ValueError, UnicodeDecodeError):
            out.append("\ufffd")
            i += 1
    return "".join(out)


def check_names(elevpack, folder, grid):
    names = [b'quote".tga', b"back\\slash.tga", b"new\nline\ttab.tga", b"ctl\x01\x1f\x7f.tga",
             b"latin-1 h\xf6he.tga", b"utf-8 h\xc3\xb6he \xe2\x82\xac \xf0\x9f\x97\xbb.tga", b"stray \x80\xc0\xaf.tga",
             b"cut \xe2\x82.tga", b"\xed\xa0\x80 surrogate.tga"]
    dem = os.path.join(os.fsencode(folder), b'grid "\\\xff.dem')
    if os.path.lexists(dem):
        os.unlink(dem)
    os.symlink(os.fsencode(grid["dem"]), dem)
    for name in names:
        path = os.path.join(os.fsencode(folder), name)
        run = subprocess.run([elevpack, "-y", "-q", "-w", "-n", "-h", grid["hdr"], dem, path], capture_output=True)
        label = f"name {name!r}"
        if run.returncode != 0:
            fail(f"{label}: status {run.returncode}: {run.stderr!r}")
            continue
        with open(path + b".json", "rb") as f:
            text = f.read()
        try:
            side = json.loads(text.decode("ascii"))
        except ValueError as e:
            fail(f"{label}: not ASCII JSON: {e}")
            continue
        if side["image"]["file"] != expected_text(path) or side["grid"]["file"] != expected_text(dem):
            fail(f"{label}: said as {side['image']['file']!r} and {side['grid']['file']!r}")
            continue
        print(f"ok: {label}")


def check_value_report(elevpack, grids):
    names = [g["dem"] for g in grids]
    run = subprocess.run([elevpack, "-i", *names], capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        fail(f"-i: status {run.returncode}, {run.stderr}")
        return
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    if lines[0] != ["file", "columns", "rows", "byte_order", "nodata", "min", "max", "valid", "nodata_samples"]:
        fail(f"-i: head {lines[0]}")
    low, high, valid, nodata = 32767, -32768, 0, 0
    for grid, row in zip(grids, lines[1:]):
        scan = subprocess.run([elevpack, "-y", "-n", "-h", grid["hdr"], grid["dem"], "/dev/null"],
                              capture_output=True, text=True)
        found = re.search(r"Min value was (-?\d+), max value was (-?\d+) ", scan.stderr)
        values = [s for s in grid["samples"] if s != grid["nodata"]]
        expected = [grid["dem"], str(grid["columns"]), str(grid["rows"]),
                    "little-endian" if grid["little"] else "big-endian", str(grid["nodata"]),
                    found.group(1), found.group(2), str(len(values)), str(len(grid["samples"]) - len(values))]
        if row != expected:
            fail(f"-i: {row} against the -n scan and the counts {expected}")
        low, high = min(low, int(found.group(1))), max(high, int(found.group(2)))
        valid, nodata = valid + len(values), nodata + len(grid["samples"]) - len(values)
    if lines[-1] != ["all", "-", "-", "-", "-", str(low), str(high), str(valid), str(nodata)] or \
            len(lines) != len(grids) + 2:
        fail(f"-i: last line {lines[-1]}")
    else:
        print(f"ok: -i on {len(grids)} grids agrees with the scans of -n runs")


def main():
    elevpack, examples, data = (os.path.abspath(a) for a in sys.argv[1:4])
    with tempfile.TemporaryDirectory() as folder:
        small_dem, small_hdr = os.path.join(folder, "small.dem"), os.path.join(folder, "small.hdr")
        samples = [0x0102, 0x0304, -9999, -1, 0x0506, 300, 12, 4000, -9999, 2950, 77, -32768, 0x7F01, 5,
                   1, 2, 3, 0x1234, 0, -9999, 32767, -500, 999, 0x4567, 6, -9999, 8, 0x5678]
        with open(small_dem, "wb") as f:
            f.write(struct.pack(">%dh" % len(samples), *samples))
        with open(small_hdr, "w") as f:
            f.write("NCOLS 7\nNROWS 4\nNODATA -9999\n")
        grids = [read_grid(os.path.join(examples, "valley.dem"), os.path.join(examples, "valley.hdr")),
                 read_grid(os.path.join(data, "little_endian.bil"), os.path.join(data, "little_endian.hdr")),
                 read_grid(small_dem, small_hdr)]
        for grid in grids:
            values = [s for s in grid["samples"] if s != grid["nodata"]]
            lo, hi = min(values), max(values)
            mid_low, mid_high = lo + (hi - lo) // 4, hi - (hi - lo) // 4
            columns, rows = grid["columns"], grid["rows"]
            rectangle = ["-c", "2", str(max(2, columns - 1)), "2", str(max(2, rows - 1))]
            modes = [("raw", []), ("-s", ["-s"]), ("-n", ["-n"]),
                     ("-n -m", ["-n", "-m", str(mid_low), str(mid_high)]),
                     ("-s -m", ["-s", "-m", str(max(0, mid_low)), str(max(1, mid_high))]),
                     ("-n rectangle", ["-n", *rectangle])]
            for word in ("tga", "png", "r16", "r16be"):
                for label, options in modes:
                    check_run(elevpack, folder, grid, options, word,
                              f"{os.path.basename(grid['dem'])} {label} {word}")
        # Resampled images and tile sets: a rectangle of each grid shrunk by
        # a ratio that is not whole and enlarged, and cut into tiles that do
        # and do not fill the image.
        for grid in grids:
            values = [s for s in grid["samples"] if s != grid["nodata"]]
            lo, hi = min(values), max(values)
            columns, rows = grid["columns"], grid["rows"]
            x2, y2 = min(columns, 160), min(rows, 120)
            rectangle = ["-c", "1", str(x2), "1", str(y2)]
            shrink = (max(2, x2 * 2 // 5), max(2, y2 * 2 // 5))
            enlarge = (2 * x2 + 1, 2 * y2 - 1)
            modes = [("raw", []), ("-n", ["-n"]), ("-n -m", ["-n", "-m", str(lo + (hi - lo) // 4), str(hi - (hi - lo) // 4)])]
            name = os.path.basename(grid["dem"])
            for label, options in modes:
                options = options + rectangle
                for word in ("png", "tga"):
                    check_engine_run(elevpack, folder, grid, options, word, f"{name} {label} -t 33 {word}", tile=33)
                check_engine_run(elevpack, folder, grid, options, "png", f"{name} {label} -r {shrink} png",
                                 resample=shrink)
                check_engine_run(elevpack, folder, grid, options, "r16", f"{name} {label} -r {enlarge} r16",
                                 resample=enlarge)
                check_engine_run(elevpack, folder, grid, options, "png", f"{name} {label} -r {enlarge} -t 65 png",
                                 resample=enlarge, tile=65)
        check_names(elevpack, folder, grids[2])
        check_value_report(elevpack, grids)
    if FAILURES:
        print(f"{len(FAILURES)} failures")
        sys.exit(1)


if __name__ == "__main__":
    main()
