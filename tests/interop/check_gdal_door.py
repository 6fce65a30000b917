"""Rasters from strangers: a VRT's sources are inputs like the file on the
command line, and GDAL runs as the tool configures it, not as the
environment says.

    check_gdal_door.py ELEVPACK [plain|thread-sanitized]

Each case is made in a folder of its own (GeoTIFFs with GDAL's Python
bindings, VRTs written as text), run with the real binary, and checked for
its status, both streams exactly, and every file left in the folder with its
checksum: a refused run changes nothing. The dangerous environment of each
attack (GDAL_VRT_ENABLE_PYTHON, GDAL_DRIVER_PATH, GDAL_CONFIG_FILE, a
~/.gdal/gdalrc) is set where it applies. Peak memory of the runs that refuse
an oversized block is measured too; in a ThreadSanitizer build, whose runtime
alone takes more than the bound, it is reported, not bounded.

Exits 77 (skipped) when GDAL's Python bindings or numpy are missing, except
under CI=true, where that is a failure.
"""
import hashlib
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from xml.sax.saxutils import escape

from interop_common import skip_or_fail

try:
    import numpy as np
    from osgeo import gdal
except ImportError as error:
    skip_or_fail(f"GDAL's Python bindings or numpy are not installed ({error}); the GDAL door check is skipped")

gdal.UseExceptions()
FAILURES = []
ELEVPACK = os.path.abspath(sys.argv[1])
MEMORY_BOUNDED = sys.argv[2:] != ["thread-sanitized"]
# AddressSanitizer's own memory, over what the run holds.
MEMORY_ALLOWANCE_KIB = 32 * 1024 if sys.argv[2:] == ["address-sanitized"] else 0
HINT = "GDAL's virtual file systems, dataset strings and raw bands are read only with --trust-sources\n"


def fail(case, text):
    FAILURES.append(f"{case}: {text}")


# ---- Files -----------------------------------------------------------------

HEIGHTS = np.array([[100, 200, 300, 400], [150, 250, 350, 450], [120, 220, 320, 420]], dtype=np.int16)


def tiff(path, data=HEIGHTS, gdal_type=gdal.GDT_Int16, transform=(6.0, 0.25, 0, 46.0, 0, -0.25), options=()):
    rows, columns = data.shape
    dataset = gdal.GetDriverByName("GTiff").Create(path, columns, rows, 1, gdal_type, list(options))
    if transform:
        dataset.SetGeoTransform(transform)
    dataset.GetRasterBand(1).WriteArray(data)
    dataset = None


def simple_vrt(path, source, relative=True, columns=4, rows=3, kind="Int16"):
    write(path, f"""<VRTDataset rasterXSize="{columns}" rasterYSize="{rows}">
  <GeoTransform>6.0, 0.25, 0, 46.0, 0, -0.25</GeoTransform>
  <VRTRasterBand dataType="{kind}" band="1">
    <SimpleSource>
      <SourceFilename relativeToVRT="{1 if relative else 0}">{escape(source)}</SourceFilename>
      <SourceBand>1</SourceBand>
      <SourceProperties RasterXSize="{columns}" RasterYSize="{rows}" DataType="{kind}" BlockXSize="{columns}" BlockYSize="1" />
      <SrcRect xOff="0" yOff="0" xSize="{columns}" ySize="{rows}" />
      <DstRect xOff="0" yOff="0" xSize="{columns}" ySize="{rows}" />
    </SimpleSource>
  </VRTRasterBand>
</VRTDataset>
""")


def raw_vrt(path, source, relative=True):
    write(path, f"""<VRTDataset rasterXSize="4" rasterYSize="3">
  <VRTRasterBand dataType="Int16" band="1" subClass="VRTRawRasterBand">
    <SourceFilename relativeToVRT="{1 if relative else 0}">{source}</SourceFilename>
    <ByteOrder>MSB</ByteOrder>
  </VRTRasterBand>
</VRTDataset>
""")


def python_vrt(path, marker):
    write(path, f"""<VRTDataset rasterXSize="4" rasterYSize="3">
  <VRTRasterBand dataType="Int16" band="1" subClass="VRTDerivedRasterBand">
    <PixelFunctionType>touch</PixelFunctionType>
    <PixelFunctionLanguage>Python</PixelFunctionLanguage>
    <PixelFunctionCode><![CDATA[
def touch(in_ar, out_ar, *args, **kwargs):
    open({marker!r}, "w").write("ran")
    out_ar[:] = 1
]]></PixelFunctionCode>
    <SimpleSource><SourceFilename relativeToVRT="1">h.tif</SourceFilename><SourceBand>1</SourceBand></SimpleSource>
  </VRTRasterBand>
</VRTDataset>
""")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def snapshot(folder):
    """Every entry below the folder: a file's checksum, or what it is."""
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[key] = "link to " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[key] = hashlib.sha256(f.read()).hexdigest()
            else:
                found[key] = "other"
    return found


# ---- Running ----------------------------------------------------------------

# Settings that would let GDAL read standard input, run embedded Python, open
# MEM datasets behind a VRT, or wait forever on a server: every run has them,
# and the tool must not heed them.
HOSTILE = {"GDAL_VRT_ENABLE_PYTHON": "YES", "CPL_ALLOW_VSISTDIN": "YES", "VRT_ALLOW_MEM_DRIVER": "YES",
           "GDAL_HTTP_LOW_SPEED_TIME": "0", "GDAL_HTTP_CONNECTTIMEOUT": "1000", "GDAL_HTTP_TIMEOUT": "1000",
           "GDAL_HTTP_MAX_RETRY": "100", "GDAL_SKIP": "", "GDAL_PAM_ENABLED": "YES"}


def run(folder, args, env=None, timeout=120, prefix=()):
    """Status, both streams, seconds taken and the child's peak memory (KiB)."""
    environment = dict(os.environ)
    environment.update(HOSTILE)
    environment.update(env or {})
    start = time.monotonic()
    child = subprocess.Popen([*prefix, ELEVPACK, *args], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=environment)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return None, out.decode(errors="replace"), err.decode(errors="replace"), timeout, 0
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (child.returncode, out.decode(errors="replace"), err.decode(errors="replace"), time.monotonic() - start,
            usage.ru_maxrss)


def case(name, make, args, status, stdout, stderr, env=None, changed=(), timeout=120, within=None, peak_kib=None,
         prefix=()):
    """One row: `make` fills the folder; the run must give exactly `status`,
    `stdout` and `stderr`, and change no file but those in `changed`."""
    folder = tempfile.mkdtemp(prefix="door-")
    failures_before = len(FAILURES)
    try:
        extra_env = make(folder) or {}
        extra_env.update(env or {})
        before = snapshot(folder)
        if peak_kib is not None:
            code, out, err, seconds, peak = run_measured(folder, args, extra_env, timeout)
        else:
            code, out, err, seconds, peak = run(folder, args, extra_env, timeout, prefix)
        after = snapshot(folder)
        if code is None:
            fail(name, f"still running after {timeout} s")
            print(f"FAILED: {name} (still running after {timeout} s)")
            return
        if code != status:
            fail(name, f"status {code}, not {status}; stderr: {err!r}")
        expected_out = stdout(folder) if callable(stdout) else stdout
        expected_err = stderr(folder) if callable(stderr) else stderr
        if out != expected_out:
            fail(name, f"stdout {out!r}, not {expected_out!r}")
        if expected_err is not None and err != expected_err:
            fail(name, f"stderr {err!r}, not {expected_err!r}")
        for entry in sorted(set(before) | set(after)):
            if entry in changed:
                continue
            if before.get(entry) != after.get(entry):
                fail(name, f"{entry}: {before.get(entry, 'absent')} before, {after.get(entry, 'absent')} after")
        if within is not None and seconds > within:
            fail(name, f"took {seconds:.1f} s, more than {within} s")
        if peak_kib is not None and MEMORY_BOUNDED and peak > peak_kib + MEMORY_ALLOWANCE_KIB:
            fail(name, f"peak memory {peak} KiB, more than {peak_kib + MEMORY_ALLOWANCE_KIB} KiB")
        verdict = "ok" if len(FAILURES) == failures_before else "FAILED"
        print(f"{verdict}: {name} ({seconds:.2f} s{'' if peak_kib is None else f', {peak} KiB'})")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_measured(folder, args, env, timeout):
    """A run in a child of its own, so that its peak memory is its own."""
    helper = ("import os,resource,subprocess,sys;"
              "r=subprocess.run(sys.argv[2:],cwd=sys.argv[1],stdin=subprocess.DEVNULL,capture_output=True);"
              "sys.stdout.buffer.write(b'%d %d\\n'%(r.returncode,resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
              "+r.stdout+b'\\0'+r.stderr)")
    environment = dict(os.environ)
    environment.update(HOSTILE)
    environment.update(env)
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-c", helper, folder, ELEVPACK, *args], capture_output=True,
                            env=environment, timeout=timeout)
    head, _, rest = result.stdout.partition(b"\n")
    code, peak = (int(x) for x in head.split())
    out, _, err = rest.partition(b"\0")
    return code, out.decode(errors="replace"), err.decode(errors="replace"), time.monotonic() - start, peak


# ---- Expected texts ---------------------------------------------------------

def conversion(width=4, height=3, grid=(4, 3), coefficient=186, scan=(100, 450)):
    out = f".DEM file width = {grid[0]}, height = {grid[1]}\n"
    err = "Starting scan ...\n" + f"Min value was {scan[0]}, max value was {scan[1]} \n"
    err += f"Scaling coefficent is {coefficient} \n"
    err += f"Writing TGA header with width = {width}  and height = {height} \nStarting conversion...\nDone!\n"
    return out, err


# ---- The cases ---------------------------------------------------------------

def with_heights(folder):
    tiff(os.path.join(folder, "h.tif"))


def vrt_over_heights(folder):
    with_heights(folder)
    simple_vrt(os.path.join(folder, "h.vrt"), "h.tif")


def vrt_over_png(folder):
    """A 16-bit PNG of the heights, as the tool writes one, behind a VRT."""
    with_heights(folder)
    subprocess.run([ELEVPACK, "-q", "-y", "h.tif", "h.png"], cwd=folder, check=True, capture_output=True)
    simple_vrt(os.path.join(folder, "h.vrt"), "h.png", kind="UInt16")


def nested_vrt(folder):
    with_heights(folder)
    os.mkdir(os.path.join(folder, "sub"))
    simple_vrt(os.path.join(folder, "sub", "inner.vrt"), "../h.tif")
    simple_vrt(os.path.join(folder, "outer.vrt"), "sub/inner.vrt")


def raw_over_r16(folder):
    with open(os.path.join(folder, "h.r16"), "wb") as f:
        f.write(HEIGHTS.astype(">i2").tobytes())
    raw_vrt(os.path.join(folder, "raw.vrt"), "h.r16")


def source_at(name, relative=False):
    def make(folder):
        with_heights(folder)
        simple_vrt(os.path.join(folder, "s.vrt"), name, relative=relative)
    return make


def raw_at(name):
    def make(folder):
        raw_vrt(os.path.join(folder, "s.vrt"), name, relative=False)
    return make


def fifo_source(folder):
    with_heights(folder)
    os.mkdir(os.path.join(folder, "sub"))
    os.mkfifo(os.path.join(folder, "sub", "fifo.tif"))
    simple_vrt(os.path.join(folder, "s.vrt"), "sub/fifo.tif")


def companion(name, kind="fifo"):
    """A file GDAL would open beside a raster, by the raster's name."""
    def make(folder):
        with_heights(folder)
        simple_vrt(os.path.join(folder, "mosaic.vrt"), "h.tif")
        path = os.path.join(folder, name)
        if kind == "fifo":
            os.mkfifo(path)
        else:
            os.symlink(kind, path)
    return make


def python_band(folder):
    with_heights(folder)
    python_vrt(os.path.join(folder, "py.vrt"), os.path.join(folder, "python-ran"))
    return {"GDAL_VRT_ENABLE_PYTHON": "YES"}


def plugin_folder(folder):
    """A GDAL plugin whose constructor leaves a mark: loading it would run it."""
    with_heights(folder)
    plugins = os.path.join(folder, "plugins")
    os.mkdir(plugins)
    source = os.path.join(folder, "plugin.c")
    write(source, "#include <stdio.h>\n__attribute__((constructor)) static void mark(void) {\n"
                  f"  FILE* f = fopen(\"{folder}/plugin-ran\", \"w\"); if (f) fclose(f);\n}}\n"
                  "void GDALRegisterMe(void) {}\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(plugins, "gdal_mark.so"), source], check=True)
    os.remove(source)
    return {"GDAL_DRIVER_PATH": plugins}


def config_fifos(folder):
    """Configuration files that are FIFOs: reading one would wait forever."""
    with_heights(folder)
    os.mkdir(os.path.join(folder, "conf"))
    os.mkfifo(os.path.join(folder, "conf", "gdalrc"))
    home = os.path.join(folder, "home")
    os.makedirs(os.path.join(home, ".gdal"))
    os.mkfifo(os.path.join(home, ".gdal", "gdalrc"))
    return {"GDAL_CONFIG_FILE": os.path.join(folder, "conf", "gdalrc")}


def home_fifo(folder):
    env = config_fifos(folder)
    return {"HOME": os.path.join(folder, "home")}


def big_block(folder):
    """16000 x 16000 Float64 in one DEFLATE strip, sparse: a file of a few
    hundred bytes whose one block is 2 GB."""
    dataset = gdal.GetDriverByName("GTiff").Create(os.path.join(folder, "big.tif"), 16000, 16000, 1,
                                                   gdal.GDT_Float64,
                                                   ["COMPRESS=DEFLATE", "BLOCKYSIZE=16000", "SPARSE_OK=TRUE"])
    dataset.SetGeoTransform((6.0, 0.001, 0, 46.0, 0, -0.001))
    dataset = None


def big_block_behind_vrt(folder):
    big_block(folder)
    simple_vrt(os.path.join(folder, "big.vrt"), "big.tif", columns=16000, rows=16000, kind="Float64")


def interleaved_bands(folder):
    """64 x 64 tiles of 8200 Float64 bands interleaved cell by cell: each tile
    holds every band's, 268,697,600 bytes."""
    gdal.GetDriverByName("GTiff").Create(os.path.join(folder, "many.tif"), 64, 64, 8200, gdal.GDT_Float64,
                                         ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "INTERLEAVE=PIXEL",
                                          "COMPRESS=DEFLATE", "SPARSE_OK=TRUE"])


def resampled_huge_nodata(folder):
    """A cubic-resampled source of Int32 whose no-data value is 1e17: GDAL
    3.6's resampler would count past it forever."""
    dataset = gdal.GetDriverByName("GTiff").Create(os.path.join(folder, "n.tif"), 14, 14, 1, gdal.GDT_Int32)
    dataset.GetRasterBand(1).WriteArray(np.arange(196).reshape(14, 14))
    dataset.GetRasterBand(1).SetNoDataValue(1e17)
    dataset = None
    write(os.path.join(folder, "r.vrt"), """<VRTDataset rasterXSize="45" rasterYSize="45">
  <VRTRasterBand dataType="Float64" band="1">
    <ComplexSource resampling="cubic">
      <SourceFilename relativeToVRT="1">n.tif</SourceFilename><SourceBand>1</SourceBand>
      <SrcRect xOff="0" yOff="0" xSize="14" ySize="14"/><DstRect xOff="5" yOff="5" xSize="5" ySize="5"/>
    </ComplexSource>
  </VRTRasterBand>
</VRTDataset>
""")


def vrt_text(sources, columns=4, rows=3, band_attributes="", inside_band=""):
    return (f'<VRTDataset rasterXSize="{columns}" rasterYSize="{rows}">\n'
            f'  <VRTRasterBand dataType="Int16" band="1"{band_attributes}>{inside_band}{sources}</VRTRasterBand>\n'
            '</VRTDataset>\n')


def fifo_in_sub(folder):
    with_heights(folder)
    os.mkdir(os.path.join(folder, "sub"))
    os.mkfifo(os.path.join(folder, "sub", "fifo"))


def attribute_source(folder):
    fifo_in_sub(folder)
    write(os.path.join(folder, "a.vrt"), vrt_text('<SimpleSource SourceFilename="sub/fifo"><SourceBand>1</SourceBand>'
                                                  '</SimpleSource>'))


def linked_vrt(folder):
    """h.vrt is a link to sub/real.vrt: GDAL takes its relative sources from sub/."""
    fifo_in_sub(folder)
    write(os.path.join(folder, "fifo"), "")
    write(os.path.join(folder, "sub", "real.vrt"),
          vrt_text('<SimpleSource><SourceFilename relativeToVRT="1">fifo</SourceFilename></SimpleSource>'))
    os.symlink("sub/real.vrt", os.path.join(folder, "h.vrt"))


def open_options(folder):
    with_heights(folder)
    write(os.path.join(folder, "o.vrt"), vrt_text(
        '<SimpleSource><SourceFilename relativeToVRT="1">h.tif</SourceFilename>'
        '<OpenOptions><OOI key="ROOT_PATH">elsewhere</OOI></OpenOptions></SimpleSource>'))


def overview_file(target):
    """A GeoTIFF whose own metadata names the file of its overviews."""
    def make(folder):
        tiff(os.path.join(folder, "h.tif"))
        dataset = gdal.Open(os.path.join(folder, "h.tif"), gdal.GA_Update)
        dataset.SetMetadataItem("OVERVIEW_FILE", target, "OVERVIEWS")
        dataset = None
        for extra in os.listdir(folder):
            if extra.endswith(".aux.xml"):
                os.remove(os.path.join(folder, extra))
    return make


def word_flag_inline_xml(folder):
    fifo_in_sub(folder)
    name = 'a&lt;VRTDataset rasterXSize="4" rasterYSize="3"/&gt;'
    write(os.path.join(folder, "w.vrt"), vrt_text(
        f'<SimpleSource><SourceFilename relativeToVRT="yes">{name}</SourceFilename></SimpleSource>'))


def netcdf(form, ncrc=False):
    def make(folder):
        os.mkdir(os.path.join(folder, "data"))
        tiff(os.path.join(folder, "h.tif"))
        gdal.Translate(os.path.join(folder, "data", "h.nc"), os.path.join(folder, "h.tif"), format="netCDF",
                       creationOptions=[f"FORMAT={form}"])
        os.remove(os.path.join(folder, "h.tif"))
        for extra in os.listdir(os.path.join(folder, "data")):
            if extra.endswith(".aux.xml"):
                os.remove(os.path.join(folder, "data", extra))
        if ncrc:
            os.mkfifo(os.path.join(folder, ".ncrc"))
    return make


def netcdf_bomb(behind_vrt):
    """A 29-byte classic netCDF file whose list of dimensions claims 1.3
    billion entries: libnetcdf allocated 10 GB for it, and filled 20 GB."""
    def make(folder):
        with open(os.path.join(folder, "b.nc"), "wb") as f:
            f.write(b"CDF\x01\x01\x00\x00\x00\x00\x00\x00\x0aN\x01\x01,\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00")
        if behind_vrt:
            with open(os.path.join(folder, "b.vrt"), "w") as f:
                f.write('<VRTDataset rasterXSize="4" rasterYSize="3"><VRTRasterBand dataType="Int16" band="1">'
                        '<SimpleSource><SourceFilename relativeToVRT="1">b.nc</SourceFilename>'
                        '<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>')
    return make


def trusted_raw_band_overview(folder):
    fifo_in_sub(folder)
    with open(os.path.join(folder, "h.r16"), "wb") as f:
        f.write(HEIGHTS.astype(">i2").tobytes())
    write(os.path.join(folder, "r.vrt"), vrt_text(
        '<SourceFilename relativeToVRT="1">h.r16</SourceFilename><ByteOrder>MSB</ByteOrder>'
        '<Overview><SourceFilename relativeToVRT="1">sub/fifo</SourceFilename><SourceBand>1</SourceBand></Overview>',
        band_attributes=' subClass="VRTRawRasterBand"'))


def big_kernel(folder):
    with_heights(folder)
    write(os.path.join(folder, "k.vrt"), vrt_text(
        '<KernelFilteredSource><SourceFilename relativeToVRT="1">h.tif</SourceFilename><SourceBand>1</SourceBand>'
        '<Kernel><Size>257</Size><Coefs>1</Coefs></Kernel></KernelFilteredSource>'))


def shrunk_source(folder):
    tiff(os.path.join(folder, "h.tif"), np.zeros((30, 40), dtype=np.int16))
    write(os.path.join(folder, "s.vrt"), vrt_text(
        '<ComplexSource resampling="average"><SourceFilename relativeToVRT="1">h.tif</SourceFilename>'
        '<SourceBand>1</SourceBand><SrcRect xOff="0" yOff="0" xSize="40" ySize="30"/>'
        '<DstRect xOff="0" yOff="0" xSize="4" ySize="3"/></ComplexSource>'))


def derived_band(folder):
    with_heights(folder)
    write(os.path.join(folder, "d.vrt"), vrt_text(
        '<PixelFunctionType>sum</PixelFunctionType>'
        '<SimpleSource><SourceFilename relativeToVRT="1">h.tif</SourceFilename></SimpleSource>',
        band_attributes=' subClass="VRTDerivedRasterBand"'))


def fan_out(folder):
    """Each VRT reads the one before it four times: 4^10 reads of the first."""
    with_heights(folder)
    write(os.path.join(folder, "v0"), vrt_text(
        '<SimpleSource><SourceFilename relativeToVRT="1">h.tif</SourceFilename></SimpleSource>'))
    for level in range(1, 11):
        source = f'<SimpleSource><SourceFilename relativeToVRT="1">v{level - 1}</SourceFilename></SimpleSource>'
        write(os.path.join(folder, f"v{level}"), vrt_text(source * 4))


def overview_vrt(folder):
    """h.tif.ovr, which GDAL opens as a dataset of any driver, is a VRT over
    a FIFO in another folder."""
    fifo_in_sub(folder)
    write(os.path.join(folder, "h.tif.ovr"), vrt_text(
        '<SimpleSource><SourceFilename relativeToVRT="1">sub/fifo</SourceFilename></SimpleSource>', 2, 2))


def overview_block(folder):
    """An overview stored in one 8192 x 8192 Float64 strip, which GDAL reads
    when a VRT shrinks the raster by 2."""
    tiff(os.path.join(folder, "h.tif"), np.zeros((256, 256), dtype=np.float64), gdal.GDT_Float64,
         options=["TILED=YES"])
    dataset = gdal.GetDriverByName("GTiff").Create(os.path.join(folder, "h.tif.ovr"), 8192, 8192, 1,
                                                   gdal.GDT_Float64, ["COMPRESS=DEFLATE", "BLOCKYSIZE=8192",
                                                                      "SPARSE_OK=TRUE"])
    dataset = None


def unlisted_folder(folder):
    """A folder that can be entered but not listed, holding a FIFO where GDAL
    looks for a world file; run as another user than root, who lists any."""
    os.chmod(folder, 0o777)
    os.mkdir(os.path.join(folder, "d"))
    tiff(os.path.join(folder, "d", "h.tif"))
    os.mkfifo(os.path.join(folder, "d", "h.tfw"))
    os.chmod(os.path.join(folder, "d"), 0o311)


def complex_band(folder):
    tiff(os.path.join(folder, "c.tif"), HEIGHTS.astype(np.complex64), gdal.GDT_CInt16)


def signed_bytes(folder):
    data = np.array([[-1, 0, 127, -128]], dtype=np.int8)
    tiff(os.path.join(folder, "s.tif"), data.view(np.uint8), gdal.GDT_Byte, options=["PIXELTYPE=SIGNEDBYTE"])
    tiff(os.path.join(folder, "i.tif"), data.astype(np.int16), gdal.GDT_Int16)
    subprocess.run([ELEVPACK, "-q", "-y", "-n", "i.tif", "i.tga"], cwd=folder, check=True, capture_output=True)


def south_up(folder):
    tiff(os.path.join(folder, "s.tif"), transform=(6.0, 0.25, 0, 45.25, 0, 0.25))


def nan_transform(folder):
    with_heights(folder)
    simple_vrt(os.path.join(folder, "n.vrt"), "h.tif")
    text = open(os.path.join(folder, "n.vrt")).read().replace("6.0, 0.25, 0, 46.0, 0, -0.25", "nan, nan, 0, nan, 0, nan")
    write(os.path.join(folder, "n.vrt"), text)


LONG = "x" * 200


def truncated_long_name(folder):
    """A GeoTIFF cut after its header: GDAL's reason names the file, and with
    a long name runs past any fixed buffer."""
    tiff(os.path.join(folder, "h.tif"))
    data = open(os.path.join(folder, "h.tif"), "rb").read()
    with open(os.path.join(folder, LONG + ".tif"), "wb") as f:
        f.write(data[:12])


class SilentServer:
    """Accepts connections on the loopback and never answers."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.held = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.held.append(connection)

    def close(self):
        self.socket.close()
        for c in self.held:
            c.close()


def main():
    converted_out, converted_err = conversion()
    # The named grid and its companions keep their old checks; a VRT's sources now share them.
    # With -f: without it an image named .tif is refused before any source is looked at.
    case("a VRT's source is the image", vrt_over_heights, ["-y", "-n", "-f", "tga", "h.vrt", "h.tif"], 1, "",
         "Error: output file h.tif is h.tif, which h.vrt reads\n")
    case("a VRT's PNG source is the image", vrt_over_png, ["-y", "-n", "h.vrt", "h.png"], 1, "",
         "Error: output file h.png is h.png, which h.vrt reads\n")
    case("a source of a VRT inside a VRT is the image", nested_vrt, ["-y", "-n", "-f", "tga", "outer.vrt", "h.tif"], 1, "",
         "Error: output file h.tif is sub/../h.tif, which sub/inner.vrt reads\n")
    case("a VRT inside a VRT is the image", nested_vrt, ["-y", "-n", "outer.vrt", "sub/inner.vrt"], 1, "",
         "Error: output file sub/inner.vrt is sub/inner.vrt, which outer.vrt reads\n")
    case("a VRT over a GeoTIFF converts", vrt_over_heights, ["-y", "-n", "h.vrt", "h.tga"], 0, converted_out,
         converted_err, changed={"h.tga"})
    case("a VRT inside a VRT converts", nested_vrt, ["-y", "-n", "outer.vrt", "h.tga"], 0, converted_out,
         converted_err, changed={"h.tga"})
    case("a raw band is refused", raw_over_r16, ["-y", "-n", "raw.vrt", "h.r16"], 1, "",
         "Error: raw.vrt has a raw band (VRTRawRasterBand), which reads any file's bytes as samples\n" + HINT)
    case("a trusted raw band over the image", raw_over_r16, ["--trust-sources", "-y", "-n", "raw.vrt", "h.r16"], 1,
         "", "Error: output file h.r16 is h.r16, which raw.vrt reads\n")
    case("a trusted raw band converts", raw_over_r16, ["--trust-sources", "-y", "-n", "raw.vrt", "h.tga"], 0,
         converted_out, converted_err, changed={"h.tga"})
    case("a raw band over /etc/shadow", raw_at("/etc/shadow"), ["-y", "-n", "s.vrt", "s.tga"], 1, "",
         "Error: s.vrt has a raw band (VRTRawRasterBand), which reads any file's bytes as samples\n" + HINT)
    for name in ["/proc/self/environ", "/proc/self/maps", "/sys/kernel/mm/transparent_hugepage/enabled"]:
        if os.path.exists(name):
            case(f"a trusted raw band over {name}", raw_at(name), ["--trust-sources", "-y", "-n", "s.vrt", "s.tga"],
                 1, "", f"Error: s.vrt reads {name}, which is a file of /proc or /sys, not a regular file\n")
            case(f"a source at {name}", source_at(name), ["-y", "-n", "s.vrt", "s.tga"], 1, "",
                 f"Error: s.vrt reads {name}, which is a file of /proc or /sys, not a regular file\n")
    for name in ["/vsistdin/", "/vsistdin?buffer_limit=1"]:
        for trust in ([], ["--trust-sources"]):
            case(f"{name} {trust}", source_at(name), [*trust, "-y", "-n", "s.vrt", "s.tga"], 1, "",
                 f"Error: s.vrt reads {name}, standard input, which elevpack keeps for its questions\n")
    for name in ["/vsicurl/http://127.0.0.1:9/h.tif", "/vsizip/h.zip/h.tif", "/vsimem/h.tif",
                 "MEM:::DATAPOINTER=0x41414141,PIXELS=100,LINES=100,DATATYPE=Int16", "GTIFF_DIR:1:h.tif",
                 "vrt://h.tif", "<VRTDataset rasterXSize='1' rasterYSize='1'/>"]:
        case(f"a source at {name}", source_at(name), ["-y", "-n", "s.vrt", "s.tga"], 1, "",
             f"Error: s.vrt reads {name}, which is not a local file\n" + HINT)
    # Trusted, MEM::: is still no dataset the tool reads: no crash.
    case("a trusted MEM::: source", source_at("MEM:::DATAPOINTER=0x41414141,PIXELS=4,LINES=3,DATATYPE=Int16"),
         ["--trust-sources", "-y", "-n", "s.vrt", "s.tga"], 1, ".DEM file width = 4, height = 3\n",
         "Starting scan ...\nError reading input file s.vrt\n"
         "Reason: MEM:::DATAPOINTER=0x41414141,PIXELS=4,LINES=3,DATATYPE=Int16: No such file or directory\n")
    case("a FIFO source", fifo_source, ["-y", "-n", "s.vrt", "s.tga"], 1, "",
         "Error: s.vrt reads sub/fifo.tif, which is a FIFO, not a regular file\n", timeout=30)
    for name, kind, what in [("h.tif.aux.xml", "fifo", "a FIFO"), ("h.tfw", "fifo", "a FIFO"),
                             ("H.TIF.OVR", "fifo", "a FIFO"), ("h.prj", "/proc/self/environ", "a file of /proc or /sys"),
                             ("h_RPC.TXT", "/dev/zero", "a character device")]:
        for grid in ("h.tif", "mosaic.vrt"):
            case(f"{grid} beside {name}", companion(name, kind), ["-y", "-n", grid, "h.tga"], 1, "",
                 f"Error: {grid} lies beside {name}, which is {what}; GDAL opens the files beside a raster\n",
                 timeout=30)
    case("a device source", source_at("/dev/zero"), ["-y", "-n", "s.vrt", "s.tga"], 1, "",
         "Error: s.vrt reads /dev/zero, which is a character device, not a regular file\n")
    case("a folder source", source_at("/tmp"), ["-y", "-n", "s.vrt", "s.tga"], 1, "",
         "Error: s.vrt reads /tmp, which is a folder, not a regular file\n")
    case("a missing source", source_at("gone.tif", relative=True), ["-y", "-n", "s.vrt", "s.tga"], 1, "",
         "Error: s.vrt reads gone.tif, which cannot be opened\nReason: No such file or directory\n")
    # The environment does not decide what GDAL runs.
    for trust in ([], ["--trust-sources"]):
        case(f"Python pixel functions {trust}", python_band, [*trust, "-y", "-n", "py.vrt", "py.tga"], 1, "",
             "Error: py.vrt has a band of Python pixel functions, which elevpack never runs\n")
    plain_out, plain_err = conversion()
    case("GDAL_DRIVER_PATH loads no plugin", plugin_folder, ["-y", "-n", "h.tif", "h.tga"], 0, plain_out, plain_err,
         changed={"h.tga"})
    case("GDAL_CONFIG_FILE is not read", config_fifos, ["-y", "-n", "h.tif", "h.tga"], 0, plain_out, plain_err,
         changed={"h.tga"}, timeout=30)
    case("~/.gdal/gdalrc is not read", home_fifo, ["-y", "-n", "h.tif", "h.tga"], 0, plain_out, plain_err,
         changed={"h.tga"}, timeout=30)
    # Memory: a block larger than the bound is refused before it is read.
    block_error = ("Error: {} stores its samples in blocks of 16000 x 16000 Float64 cells (2048000000 bytes), more "
                   "than the 268435456 bytes elevpack reads at once\n"
                   "Rewrite it in tiles: gdal_translate -co TILED=YES {} tiled.tif\n")
    case("one block of 2 GB", big_block, ["-c", "1", "10", "1", "10", "big.tif", "big.tga"], 1, "",
         block_error.format("big.tif", "big.tif"), peak_kib=65536)
    case("one block of 2 GB behind a VRT", big_block_behind_vrt, ["-c", "1", "10", "1", "10", "big.vrt", "big.tga"],
         1, "", block_error.format("big.tif", "big.tif"), peak_kib=65536)
    case("8200 bands interleaved", interleaved_bands, ["-y", "-n", "many.tif", "m.tga"], 1, "",
         "Error: many.tif stores its samples in blocks of Float64 cells of 8200 bands interleaved, 64 x 64 "
         "(268697600 bytes), more than the 268435456 bytes elevpack reads at once\n"
         "Rewrite it band by band, in tiles: gdal_translate -co TILED=YES -co INTERLEAVE=BAND many.tif tiled.tif\n",
         peak_kib=65536)
    case("a resampled source whose no-data value GDAL counts past forever", resampled_huge_nodata,
         ["-y", "-n", "r.vrt", "r.tga"], 1, "",
         "Error: n.tif is resampled by a VRT, and its no-data value 1e+17 lies beyond 2^53, where GDAL's "
         "resampling of whole-number samples never ends\n", timeout=30)
    # What a first review of the walk found.
    reads_it = "With --trust-sources, GDAL reads it as it would\n"
    case("a source named by an attribute", attribute_source, ["-y", "-n", "a.vrt", "a.tga"], 1, "",
         "Error: a.vrt reads sub/fifo, which is a FIFO, not a regular file\n", timeout=30)
    case("a VRT behind a link", linked_vrt, ["-y", "-n", "h.vrt", "h.tga"], 1, "",
         "Error: h.vrt reads sub/fifo, which is a FIFO, not a regular file\n", timeout=30)
    case("open options of a source", open_options, ["-y", "-n", "o.vrt", "o.tga"], 1, "",
         "Error: o.vrt is a VRT of a kind elevpack does not read (open options of a source)\n" + reads_it)
    for target in ["/vsistdin/", "/vsicurl/http://127.0.0.1:9/o.tif", ":::BASE:::h.tif"]:
        case(f"an overview file {target}", overview_file(target), ["-y", "-n", "h.tif", "h.tga"], 1, "",
             f"Error: h.tif names an overview file of its own ({target}), which elevpack does not open\n" + reads_it,
             timeout=30)
    case("a yes/no flag and inline XML", word_flag_inline_xml, ["-y", "-n", "w.vrt", "w.tga"], 1, "",
         'Error: w.vrt reads a<VRTDataset rasterXSize="4" rasterYSize="3"/>, which is not a local file\n' + HINT,
         timeout=30)
    case("a netCDF-4 (HDF5) grid", netcdf("NC4"), ["-y", "-n", "data/h.nc", "h.tga"], 1, "",
         "Error: input file data/h.nc is an HDF5 (netCDF-4) file, which can name other files and filters inside it\n"
         + reads_it)
    case("a netCDF header that claims a billion dimensions", netcdf_bomb(False), ["-y", "-n", "b.nc", "b.tga"], 1,
         "", "Error: input file b.nc is a netCDF file whose header claims more than the file holds\n", peak_kib=65536)
    case("the same behind a VRT", netcdf_bomb(True), ["--trust-sources", "-y", "-n", "b.vrt", "b.tga"], 1, "",
         "Error: b.vrt reads b.nc, a netCDF file whose header claims more than the file holds\n", peak_kib=65536)
    case("a trusted netCDF-4 grid", netcdf("NC4"), ["--trust-sources", "-y", "-n", "data/h.nc", "h.tga"], 0,
         converted_out, converted_err, changed={"h.tga"})
    case("a classic netCDF grid beside a .ncrc FIFO", netcdf("NC", ncrc=True), ["-y", "-n", "data/h.nc", "h.tga"], 0,
         converted_out, converted_err, changed={"h.tga"}, timeout=30)
    case("a trusted raw band's overview", trusted_raw_band_overview,
         ["--trust-sources", "-y", "-n", "r.vrt", "r.tga"], 1, "",
         "Error: r.vrt reads sub/fifo, which is a FIFO, not a regular file\n", timeout=30)
    case("a filter kernel 257 wide", big_kernel, ["-y", "-n", "k.vrt", "k.tga"], 1, "",
         "Error: k.vrt is a VRT of a kind elevpack does not read (a filter kernel more than 255 wide)\n" + reads_it)
    case("a source shrunk 10 times", shrunk_source, ["-y", "-n", "s.vrt", "s.tga"], 1, "",
         "Error: s.vrt shrinks h.tif more than 4 times, which GDAL does by reading all of it at once\n" + reads_it)
    case("a band of pixel functions", derived_band, ["-y", "-n", "d.vrt", "d.tga"], 1, "",
         "Error: d.vrt is a VRT of a kind elevpack does not read (VRTDerivedRasterBand)\n" + reads_it)
    case("VRTs reading VRTs 4^10 times", fan_out, ["-y", "-n", "v10", "v.tga"], 1, "",
         "Error: v10 makes GDAL read its sources more than a million times, VRTs reading VRTs\n" + reads_it,
         timeout=30)
    # And a second one.
    case("an overview file beside a raster that is a VRT", overview_vrt, ["-y", "-n", "h.tif", "h.tga"], 1, "",
         "Error: h.tif.ovr reads sub/fifo, which is a FIFO, not a regular file\n", timeout=30)
    case("an overview's block of 512 MiB", overview_block, ["-y", "-n", "h.tif", "h.tga"], 1, "",
         "Error: h.tif stores its samples in blocks of 8192 x 8192 Float64 cells (536870912 bytes), more than the "
         "268435456 bytes elevpack reads at once\nRewrite it in tiles: gdal_translate -co TILED=YES h.tif tiled.tif\n")
    as_nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    if os.geteuid() == 0 and shutil.which("setpriv") and b"ELEVPACK v" in subprocess.run(
            [*as_nobody, ELEVPACK], capture_output=True, stdin=subprocess.DEVNULL).stderr:
        case("a folder that cannot be listed", unlisted_folder, ["-y", "-n", "d/h.tif", "h.tga"], 1, "",
             "Error: d/h.tif lies in d, a folder that cannot be listed, where GDAL would open files by name unseen\n"
             "Reason: Permission denied\n", timeout=30,
             prefix=as_nobody)
    else:
        why = "a folder that cannot be listed (needs root, setpriv and a binary that user 65534 may run)"
        if os.environ.get("CI") == "true":
            print(f"FAIL: {why} - under CI=true no case may be left out")
            FAILURES.append(why)
        else:
            print(f"skipped: {why}")
    # The smaller points.
    case("a complex band", complex_band, ["-y", "-n", "c.tif", "c.tga"], 1, "",
         "Error: input file c.tif holds complex numbers (CInt16), not heights\n")

    def same_image(folder):
        if open(os.path.join(folder, "s.tga"), "rb").read() != open(os.path.join(folder, "i.tga"), "rb").read():
            fail("signed bytes", "the image differs from the Int16 grid's of the same heights")
    case("signed bytes are read signed", signed_bytes, ["-y", "-n", "s.tif", "s.tga"], 0,
         ".DEM file width = 4, height = 1\n", conversion(4, 1, (4, 1), 255, (-128, 127))[1], changed={"s.tga"})
    folder = tempfile.mkdtemp(prefix="door-")
    signed_bytes(folder)
    subprocess.run([ELEVPACK, "-q", "-y", "-n", "s.tif", "s.tga"], cwd=folder, capture_output=True)
    same_image(folder)
    shutil.rmtree(folder)
    not_north_up = "Error: -g needs a north-up grid; the geotransform of {} is rotated, flipped or not finite\n"
    case("-g on a south-up raster", south_up, ["-g", "6", "45", "7", "46", "s.tif", "s.tga"], 1,
         ".DEM file width = 4, height = 3\n", not_north_up.format("s.tif"))
    case("-g on a NaN geotransform", nan_transform, ["-g", "6", "45", "7", "46", "n.vrt", "n.tga"], 1,
         ".DEM file width = 4, height = 3\n", not_north_up.format("n.vrt"))
    folder = tempfile.mkdtemp(prefix="door-")
    for make, grid in ((nan_transform, "n.vrt"), (south_up, "s.tif")):
        make(folder)
        subprocess.run([ELEVPACK, "-q", "-y", "-w", grid, "w.tga"], cwd=folder, capture_output=True)
        try:
            sidecar = json.load(open(os.path.join(folder, "w.tga.json")))
            if any(key in json.dumps(sidecar) for key in ('"west"', '"north"')):
                fail(f"the sidecar of {grid}", "places the image by a geotransform that is not north-up")
        except (OSError, ValueError) as error:
            fail(f"the sidecar of {grid}", f"is no JSON: {error}")
    shutil.rmtree(folder)
    case("an overflowing -g window", with_heights, ["-g", "-1e308", "45", "1e308", "46", "h.tif", "h.tga"], 1,
         ".DEM file width = 4, height = 3\n",
         "Error: image size 1000000000000000000 x 4 exceeds the TGA limit of 65535 x 65535\n")
    case("GDAL's reason whole", truncated_long_name, ["-y", "-n", LONG + ".tif", "t.tga"], 1, "",
         f"Error: input file {LONG}.tif is a TIFF raster that GDAL cannot read\n"
         f"Reason: {LONG}.tif: TIFFReadDirectory:Failed to read directory at offset 8\n")

    # A trusted network source whose server accepts and never answers: an
    # error within the stall timeout, never a hang.
    server = SilentServer()
    try:
        case("a silent server", source_at(f"/vsicurl/http://127.0.0.1:{server.port}/h.tif"),
             ["--trust-sources", "-y", "-n", "s.vrt", "s.tga"], 1, ".DEM file width = 4, height = 3\n",
             "Starting scan ...\nError reading input file s.vrt\nReason: CURL error: Operation too slow. Less than 1 "
             "bytes/sec transferred the last 10 seconds\n", timeout=120, within=60)
    finally:
        server.close()

    if FAILURES:
        print("\n".join(FAILURES))
        sys.exit(1)


if __name__ == "__main__":
    main()
