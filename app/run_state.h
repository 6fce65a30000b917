// What one run holds from its start to its end, private to the run control
// (app/). The run owns the records, both files and both I/O buffers, and
// lends them to the stages; a stage takes only what it uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/file_identity.h"
#include "app/header_file.h"
#include "app/image_output.h"
#include "app/run.h"
#include "app/run_messages.h"
#include "common/georeference.h"
#include "common/records.h"
#include "common/workers.h"
#include "raster/formats/image_format.h"
#include "raster/gdal/band_api.h"
#include "raster/raster_kind.h"
#include "raster/sources/gdal_source.h"

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A header file that was read, by the name it was given.
struct HeaderRecord {
    std::string name;
    FileIdentity identity;
};

// A file that a raster reads beside itself (a VRT's source, a companion
// GDAL lists), by the name GDAL opens, and the file that names it.
struct SourceRecord {
    std::string name;
    std::string reader;
    FileIdentity identity;
};

// The grid file once opened: what it is and how long, and every other file
// a raster read through GDAL reads.
// A regular grid file's first and last bytes, read once when it is opened:
// every look at what kind of file it is (a raster GDAL reads, another known
// kind of file, an earlier image) takes them from here.
struct FileProbe {
    unsigned char head[512] = {};
    std::size_t head_size = 0;  // min(size, 512), or fewer where the read fell short
    unsigned char tail[26] = {};
    std::size_t tail_size = 0;
};

struct InputFacts {
    FileIdentity identity;
    bool regular = false;
    std::int64_t size = 0;       // bytes from `start` to the end
    std::uint64_t start = 0;     // where the grid begins in the file
    std::vector<SourceRecord> sources;
    FileProbe probe;             // a regular file's
};

// Where the region comes from: the dialogue, or the command line (-y for the
// whole grid, -c for a rectangle, checked like a typed one once the grid's
// shape is known, -g for a window in the grid's coordinates).
enum class RegionChoice { ask, whole_grid, rectangle, window };

struct RegionRequest {
    RegionChoice choice = RegionChoice::ask;
    // -c's bounds, one-based and inclusive, as typed.
    std::int32_t x1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y1 = 0;
    std::int32_t y2 = 0;
    // -g's window.
    GeoWindow window;
};

// -r WIDTH HEIGHT: the region resampled to an image of that size.
struct ResampleRequest {
    bool on = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
};


struct RunState {
    GridInfo grid;
    RegionRequest region_request;
    Region region;
    // With -m, settings.clamp is on and clamp_low..clamp_high is the value
    // range: it stands for the scan.
    ScaleSettings settings;
    ResampleRequest resample;
    // -t SIZE: the image cut into tiles of SIZE x SIZE pixels; 0 for none.
    std::int32_t tile_size = 0;
    // -q: progress lines and, with -y or -c, the size report are left out.
    bool quiet = false;
    // -j: the threads for the work that computes; 0 for every processor the
    // process may run on. -1 until given: the default (default_threads).
    std::int32_t threads = -1;
    // -f, or else chosen by the image's name once it is known.
    const ImageFormat* format = nullptr;
    // -w: the image's sidecar (app/sidecar.h) is written with it.
    bool sidecar = false;
    // --trust-sources: a VRT may read GDAL's virtual file systems, dataset
    // strings and raw bands.
    bool trust_sources = false;
    // -i: no image; every argument from argv[first_grid] on is a grid whose
    // value range is reported (app/value_report.h).
    bool value_report = false;
    int first_grid = 0;
    std::string input_name;
    std::string output_name;
    std::vector<HeaderRecord> headers;
    // -h named the header beside the grid, and it states samples that GDAL's
    // EHdr driver reads (app/header_file.h): the grid is read through GDAL.
    std::string ehdr_header;
    // Some header file said which byte order the grid has.
    bool byte_order_stated = false;
    InputFacts input_facts;
    // The georeference values of the header files read so far (a later
    // file's value overrides an earlier one's).
    HeaderGeoreference placement;
    // The grid's georeference: from the header files for a raw grid, from
    // GDAL for the others.
    Georeference georeference;
    // The region may reach past the grid's edges (a window of -g partly
    // outside); the cells there are no data.
    bool region_padded = false;
    // Released in this order at the end of the run: the image destination
    // (discarded unless committed), the grid, the buffers.
    std::unique_ptr<unsigned char[]> image_block;  // image_block_size + block_slack bytes
    std::unique_ptr<unsigned char[]> grid_buffer;  // grid_buffer_size bytes
    FilePtr input;
    // A grid read through GDAL: its band, open from the moment the grid is
    // known to be one until the end of the run (no api for a raw grid).
    GdalBand raster;
    ImageOutput image;
    RunStreams io;
    // Started on the first task that can run beside another; every task is
    // waited for before the stage that gave it returns, and the threads are
    // joined first at the end of the run. The stages that only read the
    // run's decisions still hand it work.
    mutable Workers workers;
};

// -j's largest count.
constexpr std::int32_t max_threads = 1024;
// Without -j, every processor the process may run on, up to this many. A
// PNG still gained at 14 threads of a 15-processor machine (0.67 x its time
// at 8); past 16 each thread holds two bands more (about 1.6 MiB) for a gain
// no machine here could show.
constexpr int default_thread_cap = 16;

// The threads a run uses: -j N as given, -j 0 every usable processor, and
// without -j those up to default_thread_cap.
inline int thread_count(std::int32_t requested) {
    if (requested > 0) return requested;
    const int cores = usable_cores();
    if (requested == 0) return cores;
    return cores < default_thread_cap ? cores : default_thread_cap;
}

// The image's size: the region's, or the one -r asks for.
struct ImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

inline ImageSize image_size(const RunState& run) {
    if (run.resample.on) return ImageSize{run.resample.width, run.resample.height};
    return ImageSize{region_width(run.region), region_height(run.region)};
}

// The terminal progress of a pass, unless the run is quiet.
inline std::FILE* progress_stream(const MessageSink& messages) {
    return messages.quiet ? nullptr : messages.err;
}
