// Every file a raster makes GDAL read, found and checked before GDAL opens
// it. A VRT names its sources in its XML; a source may be a VRT in turn. Each
// one is held to the rules of the file on the command line: a local regular
// file, not a FIFO, a device, a folder or a file of /proc or /sys (opening
// one of those would wait for a writer, or read the kernel's or the
// process's own state into the image). GDAL's virtual file systems
// (/vsicurl/, /vsizip/ ...), dataset strings (MEM:::, GTIFF_DIR:, vrt://,
// inline XML), bands that read a file's bytes as samples (VRTRawRasterBand)
// and VRTs of other kinds (warped, pansharpened) are refused unless the
// sources are trusted; standard input and Python pixel functions never.
//
// The folder of each of them may hold no FIFO or device (GDAL opens the
// files it finds beside a raster), the overviews and masks beside it
// (h.tif.ovr, h.tif.msk) are sources of it, and, unless trusted, no VRT may
// make GDAL read more than its sources say: open options, filter kernels
// over 255, sources shrunk over 4 times, a million reads in all, HDF5 files.
//
// The names are resolved the way GDAL's VRT driver resolves them: a source
// marked relativeToVRT is taken from the folder of the VRT's name as written,
// any other as it stands.
//
// Part of the GDAL module only (it uses GDAL's XML parser and path helpers).
//
// Offers:
// - SourceFile: one file read, and the file that names it;
// - SourceCheck: what the walk found, or what it refused (the codes of
//   band_api.h's ElevpackRefusal);
// - check_raster_sources: walks `name` (a file the tool already opened and
//   found regular) and everything it names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SourceFile {
    std::string name;    // as GDAL will open it
    std::string reader;  // the raster or VRT that names it
};

// A source GDAL reads blocks of, and whether some VRT resamples it (a
// source whose windows differ in size, read with other than nearest
// neighbour).
struct SourceRead {
    std::string name;
    std::string reader;  // the first VRT that names it
    bool resampled = false;
    double shrink = 1;               // the most a VRT shrinks a window of it, where the VRT says
    std::vector<double> whole_into;  // sizes (across, down) its whole window is read into
    double most_shrink = 0;          // the most it may be shrunk; 0 for no bound
};

struct SourceCheck {
    std::vector<SourceFile> files;   // the raster first, then every source, each once
    std::vector<SourceRead> leaves;  // every source, whose blocks GDAL reads
    // What was refused (0: nothing), with the file, the VRT that names it
    // and a word on what it is.
    int code = 0;
    int error_number = 0;
    std::string file;
    std::string reader;
    std::string detail;
};

SourceCheck check_raster_sources(const std::string& name, bool trust_sources);

// Whether GDAL would take `name` for something other than a local file: a
// virtual file system, a dataset string or a connection string, inline XML
// (GDAL takes a name that holds a VRT's tag anywhere for one, when no file has
// that name).
bool names_no_local_file(const std::string& name);
