#!/usr/bin/env python3
"""Turns a heightmap written by elevpack into a 16-bit grayscale PNG whose gray
value is the level (red x 256 + green), for terrain tools that want PNG.

    tga_to_png.py image.tga image.png

Standard library only, and fast: the image is read in bands of rows, and the
bands are deflated on all cores at once (zlib level 1, no row filter). Each
band ends on a byte boundary (a sync flush), so the pieces join into one
valid zlib stream, closed by an empty final block and the Adler-32 of the
whole. Memory stays at a few bands whatever the image's size.

It reads the TGA that elevpack writes (uncompressed, 24 bits, top row first)
and refuses anything else. The PNG is written as elevpack writes its images:
a regular file, or a name that holds nothing yet, gets it through a hidden
temporary beside it that is renamed into place only when complete, so that a
failure leaves no partial file and an earlier file keeps its bytes; a symbolic
link stays and the file it leads to is replaced, with its permission bits.
A device, a pipe or standard output is written directly. A file at the name
that is not a PNG (the names swapped?) is never replaced.
"""
import os
import stat
import struct
import tempfile
import sys
import zlib
from collections import deque
from concurrent.futures import ThreadPoolExecutor

BAND_ROWS = 256


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_rows(pixels, width, rows):
    """Blue-green-red pixels to PNG rows: a filter byte 0, then per pixel the
    16-bit level, most significant byte (red) first."""
    gray = bytearray(2 * width * rows)
    gray[0::2] = pixels[2::3]
    gray[1::2] = pixels[1::3]
    step = 2 * width
    return b"".join(b"\0" + gray[y * step:(y + 1) * step] for y in range(rows))


def deflate(data):
    z = zlib.compressobj(1, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)


class Refused(Exception):
    pass


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def convert(source, target):
    try:
        found = os.stat(target)  # through any links
    except FileNotFoundError:
        found = None
    if found is not None and stat.S_ISDIR(found.st_mode):
        raise Refused(f"{target} is a directory")
    if found is not None and not stat.S_ISREG(found.st_mode):
        write_png(source, target)
        return
    if found is not None and os.path.samestat(found, os.stat(source)):
        raise Refused(f"{target} is the same file as {source}")
    try:
        standard_output = os.fstat(1)
    except OSError:
        standard_output = None
    if found is not None and standard_output is not None and os.path.samestat(found, standard_output):
        write_png(source, target)  # the caller's redirection: the stream must get it
        return
    if found is not None and found.st_size > 0:
        with open(target, "rb") as existing:
            if existing.read(len(PNG_SIGNATURE)) != PNG_SIGNATURE:
                raise Refused(f"{target} exists and is not a PNG image")
    final = os.path.realpath(target)
    folder, base = os.path.split(final)
    descriptor, part = tempfile.mkstemp(prefix=f".{base}.", dir=folder)
    try:
        os.close(descriptor)
        if found is not None:
            os.chmod(part, stat.S_IMODE(found.st_mode))
        else:
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(part, 0o666 & ~mask)
        write_png(source, part)
        os.replace(part, final)
    except BaseException:
        if os.path.exists(part):
            os.unlink(part)
        raise


def write_png(source, target):
    with open(source, "rb") as tga:
        header = tga.read(18)
        if len(header) != 18 or header[1] != 0 or header[2] != 2 or header[16] != 24 or not header[17] & 0x20:
            raise Refused(f"{source} is not an uncompressed 24-bit TGA with its top row first")
        width, height = header[12] | header[13] << 8, header[14] | header[15] << 8
        if width == 0 or height == 0:
            raise Refused(f"{source} is {width} x {height}: a PNG cannot be empty")
        tga.read(header[0])  # image ID, if any
        workers = os.cpu_count() or 1
        with open(target, "wb") as png, ThreadPoolExecutor(workers) as pool:
            png.write(PNG_SIGNATURE)
            png.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0)))
            png.write(chunk(b"IDAT", b"\x78\x01"))  # zlib header: deflate, 32 KiB window, fastest
            adler = 1
            pending = deque()
            for first in range(0, height, BAND_ROWS):
                rows = min(BAND_ROWS, height - first)
                pixels = tga.read(3 * width * rows)
                if len(pixels) != 3 * width * rows:
                    raise Refused(f"{source} ends before its last row")
                data = png_rows(pixels, width, rows)
                adler = zlib.adler32(data, adler)
                pending.append(pool.submit(deflate, data))
                while len(pending) > 2 * workers:
                    png.write(chunk(b"IDAT", pending.popleft().result()))
            while pending:
                png.write(chunk(b"IDAT", pending.popleft().result()))
            # An empty final block, then the checksum of everything deflated.
            png.write(chunk(b"IDAT", b"\x03\x00" + struct.pack(">I", adler)))
            png.write(chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: tga_to_png.py image.tga image.png\n")
        sys.exit(2)
    try:
        convert(sys.argv[1], sys.argv[2])
    except (Refused, OSError) as error:
        sys.stderr.write(f"tga_to_png: {error}\n")
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)


if __name__ == "__main__":
    main()
