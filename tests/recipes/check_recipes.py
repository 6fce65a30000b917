"""The batch recipes of the documentation, run as they are written.

    check_recipes.py ELEVPACK MAKE_GRID DOCS...

Every fenced sh block that follows a line `<!-- recipe: NAME -->` in the
given Markdown files is a recipe; each named here gets its folder of tiles
(raw .DEM tiles with their headers, made by make_grid, or GeoTIFF tiles made
with GDAL), runs with elevpack first on PATH, and must end with status 0,
print nothing, and leave one PNG per tile, every sidecar with the set's one
level mapping.

Exits 77 (skipped) when GDAL's Python bindings or numpy are missing, except
under CI=true, where that is a failure.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "interop"))
from interop_common import skip_or_fail  # noqa: E402

try:
    import numpy as np
    from osgeo import gdal
except ImportError as error:
    skip_or_fail(f"GDAL's Python bindings or numpy are not installed ({error}); the recipes are not run")

gdal.UseExceptions()


def recipes(paths):
    found = {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        for match in re.finditer(r"<!-- recipe: ([\w-]+) -->\s*```sh\n(.*?)```", text, re.S):
            found[match.group(1)] = match.group(2)
    return found


def dem_tiles(make_grid, folder):
    for name, sea, seed in (("W020N40", 20, 7), ("W020N90", 35, 8)):
        # One header as GDAL writes it, lower case.
        header = name + (".hdr" if name == "W020N90" else ".HDR")
        subprocess.run([make_grid, "--rows", "40", "--columns", "60", "--sea", str(sea), "--seed", str(seed),
                        os.path.join(folder, name + ".DEM"), os.path.join(folder, header)],
                       check=True, capture_output=True)
    return ["W020N40", "W020N90"]


def tif_tiles(folder):
    names = []
    rng = np.random.default_rng(3)
    for row in range(2):
        for column in range(2):
            name = f"N{46 - row}E00{6 + column}"
            data = np.round(rng.uniform(-20, 2500, size=(50, 60))).astype(np.int16)
            data[:5, :] = -32768
            dataset = gdal.GetDriverByName("GTiff").Create(os.path.join(folder, name + ".tif"), 60, 50, 1,
                                                           gdal.GDT_Int16, ["COMPRESS=DEFLATE"])
            dataset.SetGeoTransform([6 + column, 1 / 60, 0, 47 - row, 0, -1 / 50])
            dataset.GetRasterBand(1).SetNoDataValue(-32768)
            dataset.GetRasterBand(1).WriteArray(data)
            dataset = None
            names.append(name)
    return names


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    elevpack, make_grid = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    found = recipes(sys.argv[3:])
    failures = []
    for name, make in (("batch-dem", lambda f: dem_tiles(make_grid, f)), ("batch-geotiff", tif_tiles)):
        if name not in found:
            failures.append(f"{name}: no such recipe in {', '.join(sys.argv[3:])}")
            continue
        with tempfile.TemporaryDirectory() as folder:
            bin_folder = os.path.join(folder, "bin")
            os.mkdir(bin_folder)
            os.symlink(elevpack, os.path.join(bin_folder, "elevpack"))
            tiles = os.path.join(folder, "tiles")
            os.mkdir(tiles)
            stems = make(tiles)
            # The recipe starts in the tiles' parent where it says `cd tiles`.
            where = folder if re.search(r"^cd tiles$", found[name], re.M) else tiles
            env = {**os.environ, "PATH": bin_folder + os.pathsep + os.environ.get("PATH", "")}
            result = subprocess.run(["sh", "-e", "-c", found[name]], cwd=where, env=env, capture_output=True,
                                    stdin=subprocess.DEVNULL)
            if result.returncode != 0 or result.stdout or result.stderr:
                failures.append(f"{name}: status {result.returncode}, stdout {result.stdout!r}, "
                                f"stderr {result.stderr!r}")
                continue
            mappings = set()
            for stem in stems:
                sidecar = os.path.join(tiles, stem + ".png.json")
                if not os.path.exists(os.path.join(tiles, stem + ".png")) or not os.path.exists(sidecar):
                    failures.append(f"{name}: {stem}.png or its sidecar is missing")
                    continue
                with open(sidecar) as f:
                    mappings.add(json.dumps(json.load(f)["levels"], sort_keys=True))
            if len(mappings) != 1:
                failures.append(f"{name}: the tiles do not share one level mapping: {mappings}")
            shutil.rmtree(bin_folder)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("every batch recipe runs as written")


if __name__ == "__main__":
    main()
