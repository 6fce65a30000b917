"""What a run of -n over a compressed raster read through GDAL takes, on
rasters made here with GDAL (tiled DEFLATE GeoTIFFs, mostly sparse, so that
a 20000 x 20000 grid is a file of a few kilobytes):

- the bounds: -c 1 20000 1 20000 -n over a 20000 x 20000 Float64 raster,
  the tool's peak resident memory (ru_maxrss from wait4, forked from a
  small launcher) and the temporaries it held (its descriptors, read from
  /proc while it is stopped at the start of the conversion, when the spill
  is whole), which must be all it wrote besides its image and messages;
  the image's levels checked;
- the free space decides: for each sample type the scan's kept copy (the
  spill) takes 2, 4 or 8 bytes a cell; with a file system that has exactly
  that much free beside the image (preloaded SMALL_DISK library) the spill
  is made, with one byte less it is not (told by the bytes the run wrote
  besides its image and messages), and the runs' images, standard output,
  standard error and status are the same.

    check_band_bounds.py ELEVPACK SMALL_DISK_LIBRARY plain|sanitized

A sanitized build's memory is the sanitizer's: it is reported, not bounded;
what its runtime writes at start-up (ThreadSanitizer's, a file of its own)
is told by a run of --version and not counted as the tool's.
Exits 77 (skipped) when GDAL's Python bindings or numpy are missing, except
under CI=true, where that is a failure.
"""
import os
import signal
import subprocess
import sys
import tempfile

from interop_common import skip_or_fail

try:
    import numpy as np
    from osgeo import gdal
except ImportError as error:
    skip_or_fail(f"GDAL's Python bindings or numpy are not installed ({error}); the bounds check is skipped")

gdal.UseExceptions()
FAILURES = []
MIB = 1024 * 1024
# Bytes the binary's runtime writes before the tool runs (main sets it).
RUNTIME_WRITES = 0
# GDAL's libraries (about 44 MiB), its block cache (32 MiB), the pass's
# buffers (under 9 MiB), with a margin.
PEAK_MEMORY_BOUND = 160 * MIB


def fail(case, text):
    FAILURES.append(f"{case}: {text}")


def make_raster(path, gdal_type, columns, rows, tiles):
    """A tiled DEFLATE GeoTIFF whose unwritten tiles are not stored (they
    read as 0); `tiles` maps a tile's (column, row) to its 256 x 256 values."""
    options = ["COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "SPARSE_OK=TRUE"]
    dataset = gdal.GetDriverByName("GTiff").Create(path, columns, rows, 1, gdal_type, options)
    band = dataset.GetRasterBand(1)
    for (column, row), values in tiles.items():
        band.WriteArray(values, column * 256, row * 256)
    dataset = None
    return path


def temporaries(pid, folder):
    """inode -> size of every unnamed or deleted file of `folder` that the
    process holds."""
    found = {}
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            link = os.readlink(os.path.join(fds, fd))
            if link.startswith(folder + "/") and link.endswith(" (deleted)"):
                info = os.stat(os.path.join(fds, fd))
                found[info.st_ino] = info.st_size
        except OSError:
            pass  # closed meanwhile
    return found


# Starts the tool from a small process: a child's peak memory counts the
# pages of the process it was forked from, and the test's own are many
# (GDAL, numpy, the images it read back); this one's few megabytes are below
# any run's peak. Says the tool's pid, then its wait status, its ru_maxrss
# and the bytes it wrote (its write calls' wchar, which the kernel adds to
# the parent's own when the child is reaped).
LAUNCHER = r"""
import os, sys
def written():
    for line in open("/proc/self/io"):
        if line.startswith("wchar:"):
            return int(line.split()[1])
print(os.getpid(), flush=True)
before = written()
pid = os.fork()
if pid == 0:
    try:
        out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(out, 1)
        os.execv(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
wrote = written() - before
print(pid, status, usage.ru_maxrss, wrote, flush=True)
"""


class Run:
    """What one run did: status, stdout, stderr, peak memory in bytes, the
    bytes it wrote, and the temporaries (inode -> size) it held in the folder
    when the conversion started, when those were asked for."""


def watched_run(elevpack, folder, args, free_bytes=None, small_disk=None, look=False):
    """Runs the tool; with `look`, when it says the conversion starts (the
    scan, and with it the spill, is complete), stops it, takes the
    temporaries it holds in `folder`, and lets it go on. That moment is
    seconds long only for a large window, so the bytes written are what
    tells a small run's spill."""
    env = dict(os.environ)
    if free_bytes is not None:
        env["LD_PRELOAD"] = small_disk
        env["SMALL_DISK_FREE_BYTES"] = str(free_bytes)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    # One thread: the bytes counted are the run's own, and a sanitizer's
    # runtime writes a few bytes of its own for every thread it watches.
    if args and args[0] != "--version":
        args = ["-j", "1"] + list(args)
    run = Run()
    run.held = {}
    with tempfile.NamedTemporaryFile() as out:
        launcher = subprocess.Popen([sys.executable, "-S", "-c", LAUNCHER, out.name, elevpack, *args], cwd=folder,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=env)
        launcher_pid = int(launcher.stdout.readline())
        err = b""
        for line in launcher.stderr:
            err += line
            if look and line == b"Starting conversion...\n":
                # The launcher's only child is the tool.
                with open(f"/proc/{launcher_pid}/task/{launcher_pid}/children") as f:
                    pid = int(f.read().split()[0])
                os.kill(pid, signal.SIGSTOP)
                run.held = temporaries(pid, folder)
                os.kill(pid, signal.SIGCONT)
        _, status, peak, run.wrote = (int(word) for word in launcher.stdout.readline().split())
        launcher.wait()
        run.out = out.read().decode()
    run.status = os.waitstatus_to_exitcode(status)
    run.err = err.decode()
    run.peak = peak * 1024
    return run


def spill_written(run, image):
    """The bytes the run wrote that are neither its image nor its messages."""
    return run.wrote - RUNTIME_WRITES - os.path.getsize(image) - len(run.out.encode()) - len(run.err.encode())


def runtime_writes(elevpack, folder):
    """What a run of --version writes besides its output: nothing in a plain
    or AddressSanitizer build; ThreadSanitizer's runtime fills a file of its
    own in the temporary folder at start-up."""
    run = watched_run(elevpack, folder, ["--version"])
    return run.wrote - len(run.out.encode()) - len(run.err.encode())


def spills(folder, image, held):
    """The sizes of the temporaries that are not the image (which keeps its
    inode when it is given its name)."""
    own = os.stat(os.path.join(folder, image)).st_ino if os.path.exists(os.path.join(folder, image)) else None
    return sorted(size for inode, size in held.items() if inode != own)


def round_half_away(x):
    return np.where(x >= 0, np.floor(x + 0.5), -np.floor(-x + 0.5))


def check_the_reported_raster(elevpack, folder, sanitized):
    """The 20000 x 20000 Float64 window: 8 bytes a cell kept, when the disk
    has room for them and the image; memory within its bound either way."""
    case = "-c 1 20000 1 20000 -n over a 20000 x 20000 Float64 DEFLATE raster"
    n = 20000
    ramp = 100 + (np.arange(256 * 256).reshape(256, 256) % 16) * 0.5
    path = make_raster(os.path.join(folder, "big64.tif"), gdal.GDT_Float64, n, n,
                       {(0, 0): np.full((256, 256), 812.75), (77, 77): np.full((256, 256), -41.5), (5, 7): ramp})
    cells = n * n
    spill = 8 * cells
    image = 2 * cells
    free = os.statvfs(folder)
    free = free.f_bavail * free.f_frsize
    run = watched_run(elevpack, folder, ["-c", "1", str(n), "1", str(n), "-n", "big64.tif", "big64.r16"], look=True)
    status, out, err, peak = run.status, run.out, run.err, run.peak
    kept = spills(folder, "big64.r16", run.held)
    written = spill_written(run, os.path.join(folder, "big64.r16")) if status == 0 else None
    print(f"{case}: raster file {os.path.getsize(path)} bytes, peak memory {peak / MIB:.1f} MiB, "
          f"temporaries beside the image {kept}, {written} bytes written to them ({free} bytes were free)")
    # The lowest value is -41.5, the highest 812.75: the range -42..813.
    coefficient = 65535 // (813 + 42 + 1)
    want_err = ("Starting scan ...\nMin value was -42, max value was 813 \n"
                f"Scaling coefficent is {coefficient} \n"
                f"Writing RAW header with width = {n}  and height = {n} \nStarting conversion...\nDone!\n")
    want_out = f".DEM file width = {n}, height = {n}\n"
    if status != 0 or out != want_out or err != want_err:
        fail(case, f"status {status}\n  stdout {out!r}\n  wanted {want_out!r}\n  stderr {err!r}\n  wanted {want_err!r}")
        return
    if not sanitized and peak > PEAK_MEMORY_BOUND:
        fail(case, f"peak memory {peak} bytes, over {PEAK_MEMORY_BOUND}")
    # Room for the spill beside the image, or clearly none: anything near
    # the edge may go either way while other tests write.
    margin = 512 * MIB
    if free - image >= spill + margin and kept != [spill]:
        fail(case, f"with {free} bytes free the spill should be {spill} bytes; the run held {kept}")
    if free - image < spill - margin and kept:
        fail(case, f"with {free} bytes free no spill fits, yet the run held {kept}")
    if len(kept) > 1:
        fail(case, f"more than one temporary beside the image: {kept}")
    if written != sum(kept):
        fail(case, f"{written} bytes written beside the image and the messages, yet the spill holds {kept}")

    def level(v):
        return int(round_half_away((np.float64(v) + 42) * coefficient)) + 1

    levels = np.memmap(os.path.join(folder, "big64.r16"), dtype="<u2", mode="r", shape=(n, n))
    want_ramp = (round_half_away((ramp + 42) * coefficient) + 1).astype(np.uint16)
    tiles = {(0, 0): level(812.75), (77, 77): level(-41.5)}
    for (column, row), value in tiles.items():
        got = levels[row * 256:(row + 1) * 256, column * 256:(column + 1) * 256]
        if not np.all(got == value):
            fail(case, f"tile {column}, {row} is not level {value}")
    if not np.array_equal(levels[7 * 256:8 * 256, 5 * 256:6 * 256], want_ramp):
        fail(case, "the ramp's tile differs")
    zero = level(0)
    for top in range(0, n, 1000):  # everything else is 0, in pieces of 40 MB
        rows = np.array(levels[top:top + 1000])
        for (column, row) in [(0, 0), (77, 77), (5, 7)]:
            y0, y1 = max(row * 256 - top, 0), min((row + 1) * 256 - top, rows.shape[0])
            if y0 < y1:
                rows[y0:y1, column * 256:(column + 1) * 256] = zero
        if not np.all(rows == zero):
            fail(case, f"rows {top} to {top + 999} hold levels other than 0's ({zero}) outside the written tiles")
            break
    del levels
    os.unlink(os.path.join(folder, "big64.r16"))
    os.unlink(path)


def png_room(columns, rows):
    """The most a PNG of that size takes, as the tool reckons it: its rows
    for deflate, a thousandth more, and 64 KiB around them."""
    stored = rows * (1 + 2 * columns)
    return stored + stored // 1024 + 64 * 1024


def check_free_space_decides(elevpack, folder, small_disk):
    """For each type the spill's exact size decides: free = what it needs
    (with the PNG's room, whose space is not reserved) makes it, one byte
    less does not, and nothing else about the run changes."""
    columns, rows = 4000, 2500
    y, x = np.mgrid[0:256, 0:256]
    pattern = 300 + 200 * np.sin(x / 9.0) * np.cos(y / 13.0)
    cases = [
        ("Float64", gdal.GDT_Float64, pattern + 0.375, 8, "r16"),
        ("Float64 into a PNG", gdal.GDT_Float64, pattern + 0.375, 8, "png"),
        ("Float32", gdal.GDT_Float32, pattern + 0.25, 4, "r16"),
        ("Int32", gdal.GDT_Int32, np.round(pattern * 3), 4, "r16"),
        ("UInt16, not a 16-bit sample", gdal.GDT_UInt16, np.round(pattern), 4, "r16"),
        ("Int16, kept as read", gdal.GDT_Int16, np.round(pattern) - 400, 2, "tga"),
        ("Byte, kept as read", gdal.GDT_Byte, np.round(pattern) % 256, 2, "r16"),
    ]
    for name, gdal_type, tile, per_cell, fmt in cases:
        path = make_raster(os.path.join(folder, "typed.tif"), gdal_type, columns, rows,
                           {(1, 1): tile, (14, 8): tile[::-1]})
        need = per_cell * columns * rows
        if fmt == "png":
            need += png_room(columns, rows)
        args = ["-c", "1", str(columns), "1", str(rows), "-n", "typed.tif", f"typed.{fmt}"]
        results = {}
        for free in (need, need - 1):
            run = watched_run(elevpack, folder, args, free, small_disk)
            image = os.path.join(folder, f"typed.{fmt}")
            if run.status != 0 or not run.err.endswith("Done!\n"):
                fail(f"{name}, {free} bytes free", f"status {run.status}, stderr {run.err!r}")
                continue
            kept = spill_written(run, image)
            with open(image, "rb") as f:
                results[free] = (run.status, run.out, run.err, f.read())
            os.unlink(image)
            want = per_cell * columns * rows if free == need else 0
            print(f"{name}: {free} bytes free, {kept} bytes kept, peak memory {run.peak / MIB:.1f} MiB")
            if kept != want:
                fail(f"{name}, {free} bytes free", f"the run wrote {kept} bytes beside its image; wanted {want}")
        if len(results) < 2:
            continue
        if results[need] != results[need - 1]:
            same = [a == b for a, b in zip(results[need], results[need - 1])]
            fail(name, f"the run without a spill differs from the one with (status, stdout, stderr, image same: "
                       f"{same})")
        os.unlink(path)


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("plain", "sanitized"):
        sys.exit(__doc__)
    elevpack = os.path.abspath(sys.argv[1])
    small_disk = os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as folder:
        if sys.argv[3] == "sanitized":
            global RUNTIME_WRITES
            RUNTIME_WRITES = runtime_writes(elevpack, folder)
        check_the_reported_raster(elevpack, folder, sys.argv[3] == "sanitized")
        check_free_space_decides(elevpack, folder, small_disk)
    for failure in FAILURES:
        print("FAIL:", failure)
    if FAILURES:
        sys.exit(1)
    print("the spill is 2, 4 or 8 bytes a cell by type, made only where it fits; memory stays bounded")


if __name__ == "__main__":
    main()
