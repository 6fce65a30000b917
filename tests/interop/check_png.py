"""The README's PNG recipe, tools/tga_to_png.py, on images written by
elevpack: the PNG must be well formed (chunk checksums, one complete zlib
stream) and Pillow must read a 16-bit grayscale PNG of the right size whose
every gray value is the pixel's level. Images of several bands (the tool
deflates 256 rows at a time) and of one row, a truncated image and an empty
one are tried; a refused image leaves no PNG behind.

    check_png.py ELEVPACK TGA_TO_PNG

Exits 77 (skipped) when Pillow is not installed, except under CI=true.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77


def grid(columns, rows):
    # Distinct high and low bytes, negative samples and no-data (-9999).
    samples = []
    for y in range(rows):
        for x in range(columns):
            k = y * columns + x
            samples.append(-9999 if k % 11 == 3 else ((k * 2654435761) >> 7) % 65536 - 32768)
    return samples


def level(sample):
    return 0 if sample == -9999 else sample % 65536


def convert(elevpack, folder, name, columns, rows):
    samples = grid(columns, rows)
    with open(os.path.join(folder, name + ".dem"), "wb") as f:
        f.write(struct.pack(">%dh" % len(samples), *samples))
    with open(os.path.join(folder, name + ".hdr"), "w") as f:
        f.write(f"NCOLS {columns}\nNROWS {rows}\n")
    run = subprocess.run([elevpack, "-q", "-y", "-h", name + ".hdr", name + ".dem", name + ".tga"], cwd=folder,
                         capture_output=True)
    if run.returncode != 0:
        sys.exit(f"elevpack failed for {name}: {run.stderr.decode()}")
    return samples


def stream_problem(path, columns, rows):
    """What a strict reader would refuse: a bad chunk checksum, or image data
    that is not one complete zlib stream (final block, Adler-32) of the right
    length. Pillow alone forgives both."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return "no PNG signature"
    at, idat, kinds = 8, b"", []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            return f"bad checksum in {kind!r}"
        kinds.append(kind)
        if kind == b"IDAT":
            idat += body
        at += 12 + length
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND":
        return f"chunks {kinds[0]!r} ... {kinds[-1]!r}"
    try:
        rows_data = zlib.decompress(idat)
    except zlib.error as error:
        return f"image data: {error}"
    if len(rows_data) != rows * (1 + 2 * columns):
        return f"{len(rows_data)} bytes of rows"
    return None


def main():
    elevpack, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    try:
        from PIL import Image
    except ImportError:
        message = "Pillow is not installed (apt-get install python3-pil); the PNG check is skipped"
        if os.environ.get("CI") == "true":
            print(f"FAIL: {message} - CI must install it")
            sys.exit(1)
        print(f"SKIP: {message}")
        sys.exit(SKIP)

    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for name, columns, rows in [("bands", 37, 600), ("one_row", 1000, 1), ("square", 7, 5)]:
            samples = convert(elevpack, folder, name, columns, rows)
            run = subprocess.run([sys.executable, tool, name + ".tga", name + ".png"], cwd=folder,
                                 capture_output=True, text=True)
            if run.returncode != 0 or run.stdout or run.stderr:
                failures.append(f"{name}: status {run.returncode}, {run.stdout!r}, {run.stderr!r}")
                continue
            problem = stream_problem(os.path.join(folder, name + ".png"), columns, rows)
            if problem:
                failures.append(f"{name}: {problem}")
            with Image.open(os.path.join(folder, name + ".png")) as image:
                image.load()
                if image.size != (columns, rows) or image.mode not in ("I;16", "I;16B", "I"):
                    failures.append(f"{name}: {image.size} {image.mode}, expected {(columns, rows)} 16-bit gray")
                    continue
                got = list(image.getdata())
            wrong = [k for k, s in enumerate(samples) if got[k] != level(s)]
            if wrong:
                k = wrong[0]
                failures.append(f"{name}: {len(wrong)} pixels wrong, first at ({k % columns}, {k // columns}): "
                                f"{got[k]}, expected {level(samples[k])}")
            print(f"{name}: {columns} x {rows}, {'ok' if not wrong else 'FAILED'}")

        # Refused: nothing is left under the PNG's name or beside it.
        with open(os.path.join(folder, "square.tga"), "rb") as f:
            whole = f.read()
        refused = {"truncated.tga": (whole[:-1], "tga_to_png: truncated.tga ends before its last row\n"),
                   "empty.tga": (whole[:12] + b"\0\0\0\0" + whole[16:18],
                                 "tga_to_png: empty.tga is 0 x 0: a PNG cannot be empty\n"),
                   "bottom_up.tga": (whole[:17] + b"\0" + whole[18:],
                                     "tga_to_png: bottom_up.tga is not an uncompressed 24-bit TGA with its top "
                                     "row first\n")}
        for name, (data, message) in refused.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            before = sorted(os.listdir(folder))
            run = subprocess.run([sys.executable, tool, name, "out.png"], cwd=folder, capture_output=True, text=True)
            if run.returncode != 1 or run.stderr != message or sorted(os.listdir(folder)) != before:
                failures.append(f"{name}: status {run.returncode}, stderr {run.stderr!r}, "
                                f"folder {sorted(set(os.listdir(folder)) - set(before))}")
            print(f"{name}: refused, {'ok' if run.returncode == 1 else 'FAILED'}")

    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
