// Where the passes read the image's heights, whatever the source: a raw
// grid's region straight from its file, or a band (a raster through GDAL, or
// a raw grid's window past its edges) read as 16-bit samples or as numbers,
// with what its scan kept in a spill file; and the passes over them that
// every destination shares (level_rows, pass_succeeded).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "app/image_output.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "app/tile_set.h"
#include "raster/band_pass.h"
#include "raster/grid_reader.h"
#include "raster/resample.h"
#include "raster/sources/gdal_source.h"
#include "raster/sources/raw_source.h"

// What a band pass works in, allocated once: samples for the kernels, or
// values, a row of levels and the spill's buffer.
struct BandMemory {
    std::unique_ptr<double[]> values;
    std::unique_ptr<std::int16_t[]> samples;
    std::unique_ptr<std::uint16_t[]> levels;
    std::unique_ptr<unsigned char[]> spill_buffer;
    BandBuffers buffers;
};

// The scan's values, kept so that the conversion does not decode the raster
// a second time: an unnamed file in the image's folder, gone with the
// process. Where none can be made, the conversion reads the raster again.
struct SpillFile {
    int fd = -1;
    SpillFile() = default;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Where a spill may go: the folder of the image (a temporary of its own,
// not an image written in place) or of a tile set, the bytes free there and
// the room the outputs still need: an image's size, or for a PNG the most it
// can take, nothing once its space is reserved; every tile's most for a set.
struct SpillPlace {
    bool allowed = false;
    std::string folder;
    std::int64_t free = -1;  // unknown
    std::uint64_t room = 0;
};

struct BandRun {
    BandSource band;
    bool samples = false;     // read as 16-bit samples, through the kernels
    BandSource kept;          // the spill, once the scan has filled it
    bool use_kept = false;
    int kept_fd = -1;
    GdalBand* gdal = nullptr;          // a raster read through GDAL
    GridReader* reader = nullptr;      // or a raw grid
    BandMemory memory;
    BandSpill spill;
};

// Where the passes read the image's heights: 16-bit samples through a feed
// (a raw grid's region, the samples a band's scan kept, or a band read as
// samples), or a band read as numbers. It stays where it is made: the feed
// points into it.
struct PassSource {
    bool samples = true;
    SampleFeed feed;
    GridInfo grid;  // how the feed's samples are stored
    BandSource* band = nullptr;  // or the band read as numbers
    Region window;
    BandBuffers* buffers = nullptr;
    // Whose reason a failed read has: the raw grid's, GDAL's, or neither
    // (the kept samples of a scan).
    const GridReader* reader = nullptr;
    const GdalBand* gdal = nullptr;
    // What the feed reads.
    GridRegion grid_region;
    BandWindow band_window;
    GridReader kept;
    PassSource() = default;
    PassSource(const PassSource&) = delete;
    PassSource& operator=(const PassSource&) = delete;
};

bool allocate_band_memory(bool samples, const Region& region, BandMemory& memory, std::FILE* err);

SpillPlace image_spill_place(const ImageOutput& image, const ImageFormat& format, const ImageSize& size);

SpillPlace tile_spill_place(const std::string& image_name, const ImageFormat& format, const TileLayout& layout);

// The spill is made only where it leaves the outputs their room; otherwise
// the conversion reads the raster again, which costs time and not a byte of
// the image. Where the free space cannot be told the spill is tried, and a
// write that fails on a full disk falls back the same way.
void open_spill(const SpillPlace& place, std::uint64_t bytes, SpillFile& spill);

// A raw grid's region, its file read directly.
void raw_pass_source(PassSource& s, GridReader& reader, const Region& region, const GridInfo& grid);

// A band: what its scan kept where it kept it, else the band itself.
void band_pass_source(PassSource& s, BandRun& b, const Region& region, unsigned char* grid_buffer);

void report_source_read_failure(const PassSource& s, const std::string& input_name, const MessageSink& messages);

// The image as rows of levels (-r, -t): resampled, or each pixel its own
// sample's level.
ResampleResult level_rows(PassSource& s, RunState& run, const ImageSize& size, LevelRow on_row, void* context,
                          const MessageSink& messages);

// What a pass's failure is called; true when it had none.
bool pass_succeeded(const ResampleResult& result, const PassSource& s, const RunState& run, const ImageSize& size,
                    const MessageSink& messages);

// A raster through GDAL (run.raster open), or else the raw grid of `reader`
// whose window reaches past its edges, as the band `b` reads (through `raw`
// for the raw grid): read as samples where it can, its memory allocated, and
// the spill a scan of a compressed raster keeps opened at `place` where it
// fits. False when the memory cannot be had (its message written).
bool open_band_run(BandRun& b, RunState& run, GridReader& reader, RawBand& raw, const SpillPlace& place,
                   SpillFile& spill, std::FILE* err);

