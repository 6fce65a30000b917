"""What the interop checks share: the small grid they convert, and how a
missing reader is reported (a skip, or under CI=true a failure)."""
import os
import shutil
import subprocess
import sys

SKIP = 77

# 7 columns x 5 rows: every sample distinct, high and low bytes distinct,
# negative samples and no-data (-9999) among them, nothing symmetric.
COLUMNS, ROWS, NODATA = 7, 5, -9999
GRID = [
    [0x0102, 0x0304, -9999, -1, 0x0506, 300, 12],
    [4000, -9999, 2950, 77, -32768, 0x7F01, 5],
    [1, 2, 3, 0x1234, 0x2345, -9999, 0x3456],
    [-500, 999, 0x4567, 6, -9999, 8, 0x5678],
    [0x6789, 9, 10, 11, 0x789A, -2, 13],
]


def missing(reader, how):
    skip_or_fail(f"{reader} is not installed ({how}); its check is skipped")


def skip_or_fail(message):
    """A check that cannot run: skipped, or under CI=true a failure."""
    if os.environ.get("CI") == "true":
        print(f"FAIL: {message} - CI must install it")
        sys.exit(1)
    print(f"SKIP: {message}")
    sys.exit(SKIP)


def imagemagick_tool(name):
    """The path of ImageMagick's `name` (convert, identify), or None."""
    path = shutil.which(name)
    if not path:
        return None
    version = subprocess.run([path, "-version"], capture_output=True, text=True).stdout
    return path if "ImageMagick" in version else None
