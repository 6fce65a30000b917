/*
 * Sets up where a pass reads its heights, then runs it. For a band, open_band_run comes first: it
 * chooses samples or numbers, allocates the buffers and may open a spill. After the caller's scan,
 * band_pass_source points a PassSource at what was kept, or at the band itself; a raw grid's
 * region goes straight to raw_pass_source. level_rows then runs the pass and pass_succeeded
 * reports how it ended. A PassSource holds pointers into the BandRun and the reader, so both must
 * outlive it.
 */
#include "app/pass_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "app/grid_input.h"
#include "app/image_output.h"
#include "app/output_set.h"
#include "app/progress.h"
#include "app/run_messages.h"
#include "app/sidecar.h"
#include "app/tile_set.h"
#include "raster/band_pass.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/grid_reader.h"
#include "raster/pixel_levels.h"
#include "raster/resample.h"
#include "raster/value_scaling.h"

namespace {

// The slash is kept, so "out/a.png" gives "out/" and "/a.png" gives "/", not an empty name; a bare
// "a.png" gives ".".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

bool allocate_band_memory(bool samples, const Region& region, BandMemory& memory, std::FILE* err) {
    // A window wider than the fixed buffer takes two of its rows.
    const std::size_t sample_cells = band_buffer_cells(region, band_samples_capacity);
    const std::size_t value_cells = band_buffer_cells(region, band_values_capacity);
    const auto row = static_cast<std::size_t>(region_width(region)) + 1;
    if (samples) {
        memory.samples.reset(new (std::nothrow) std::int16_t[sample_cells]);
    } else {
        memory.values.reset(new (std::nothrow) double[value_cells]);
        memory.levels.reset(new (std::nothrow) std::uint16_t[row]);
    }
    memory.spill_buffer.reset(new (std::nothrow) unsigned char[spill_buffer_size]);
    // Every array is tried before this one test, so the message can give the whole amount needed.
    // Those that were allocated stay owned by `memory`.
    if ((samples ? !memory.samples : (!memory.values || !memory.levels)) || !memory.spill_buffer) {
        const std::size_t bytes =
            samples ? sample_cells * sizeof(std::int16_t) : value_cells * sizeof(double) + row * 2;
        report(err, Message::buffers_not_allocated, static_cast<std::int64_t>(bytes + spill_buffer_size));
        return false;
    }
    // Plain pointers into the arrays `memory` owns, valid only as long as it is. Both capacities
    // are set whichever path was chosen, so a capacity does not show that its buffer exists; the
    // pointer does.
    memory.buffers.values = memory.values.get();
    memory.buffers.samples = memory.samples.get();
    memory.buffers.levels = memory.levels.get();
    memory.buffers.values_capacity = value_cells;
    memory.buffers.samples_capacity = sample_cells;
    return true;
}

SpillPlace image_spill_place(const ImageOutput& image, const ImageFormat& format, const ImageSize& size) {
    SpillPlace place;
    // An image that is not a temporary returns with `allowed` false, and open_spill then does
    // nothing.
    if (image.kind != ImageKind::unnamed_temporary && image.kind != ImageKind::named_temporary) return place;
    place.allowed = true;
    place.folder = folder_of(image.final_path);
    place.free = output_free_bytes(image);
    // Space already reserved is the image's own; asking for it a second time would turn away
    // spills that fit.
    place.room = image.reserved ? 0 : image_file_size_at_most(format, size.width, size.height);
    return place;
}

SpillPlace tile_spill_place(const std::string& image_name, const ImageFormat& format, const TileLayout& layout) {
    SpillPlace place;
    place.allowed = true;
    place.folder = folder_of(image_name);
    struct statvfs info;
    // If statvfs fails, `free` stays -1, which open_spill takes as unknown. f_bavail counts the
    // blocks an ordinary user may still take, in units of f_frsize.
    if (statvfs(place.folder.c_str(), &info) == 0)
        place.free = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    const std::uint64_t tile = image_file_size_at_most(format, layout.size, layout.size);
    // Every tile is counted at its largest: a set 4 across and 3 down asks for twelve times that
    // size.
    place.room = tile * static_cast<std::uint64_t>(layout.across * layout.down);
    return place;
}

// The spill is made only where it leaves the outputs their room; otherwise
// the conversion reads the raster again, which costs time and not a byte of
// the image. Where the free space cannot be told the spill is tried, and a
// write that fails on a full disk falls back the same way.
void open_spill(const SpillPlace& place, std::uint64_t bytes, SpillFile& spill) {
#ifdef O_TMPFILE
    if (!place.allowed) return;
    if (place.free >= 0) {
        const auto available = static_cast<std::uint64_t>(place.free);
        // The first test keeps the unsigned subtraction from wrapping. With 100 bytes free and a
        // room of 70, a spill of 30 is opened and one of 31 is not.
        if (bytes > available || place.room > available - bytes) return;
    }
    // The file never has a name, so closing it is all the cleaning up there is. A failed open
    // leaves -1, which means no spill, and is not reported.
    spill.fd = ::open(place.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
    (void)place;
    (void)bytes;
    (void)spill;
#endif
}

// A raw grid's region, its file read directly.
void raw_pass_source(PassSource& s, GridReader& reader, const Region& region, const GridInfo& grid) {
    // Filled before the feed is made from it, as the feed points here. `samples` is not set and
    // must still be true, its default.
    s.grid_region = GridRegion{&reader, region};
    s.feed = grid_region_feed(s.grid_region);
    s.grid = grid;
    s.reader = &reader;
}

// A band: what its scan kept where it kept it, else the band itself.
void band_pass_source(PassSource& s, BandRun& b, const Region& region, unsigned char* grid_buffer) {
    s.gdal = b.gdal;
    if (!b.gdal) s.reader = b.reader;
    if (b.samples && b.use_kept) {
        // The kept samples are a raw grid of the window.
        const GridInfo kept = spilled_sample_grid(b.band, region);
        // The kept grid holds the window alone, so it is read whole and from its own column 0: a
        // window over columns 100 to 300 becomes a grid 200 wide.
        s.kept.fd = b.kept_fd;
        s.kept.buffer = grid_buffer;
        s.kept.buffer_size = grid_buffer_size;
        s.kept.columns = kept.columns;
        raw_pass_source(s, s.kept, whole_grid(kept), kept);
        // raw_pass_source has just set `reader` to the kept grid's, so this must follow it. With
        // both pointers null, a failed read is reported without a reason, and neither the input's
        // reader nor GDAL is blamed.
        s.reader = nullptr;
        s.gdal = nullptr;
    } else if (b.samples) {
        s.band_window = BandWindow{&b.band, region, &b.memory.buffers};
        s.feed = band_sample_feed(s.band_window);
        s.grid = spilled_sample_grid(b.band, region);
    } else {
        s.samples = false;
        s.band = b.use_kept ? &b.kept : &b.band;
        // Cells in the spill count from 0, so the window becomes the whole kept band; the band
        // itself still needs the region's own place.
        s.window = b.use_kept ? Region{0, b.kept.columns, 0, b.kept.rows} : region;
        s.buffers = &b.memory.buffers;
        if (b.use_kept) s.gdal = nullptr, s.reader = nullptr;
    }
}

void report_source_read_failure(const PassSource& s, const std::string& input_name, const MessageSink& messages) {
    // A raw grid's reader explains its own failure. Otherwise the general message is written,
    // followed by GDAL's text when there is any.
    if (s.reader) {
        report_grid_read_failure(input_name, *s.reader, messages);
        return;
    }
    report(messages, Message::input_read_failed, input_name.c_str());
    if (s.gdal && !s.gdal->error.empty()) report(messages, Message::reason, s.gdal->error.c_str());
}

// The image as rows of levels (-r, -t): resampled, or each pixel its own
// sample's level.
ResampleResult level_rows(PassSource& s, RunState& run, const ImageSize& size, LevelRow on_row, void* context,
                          const MessageSink& messages) {
    // Lives until the pass has returned, because the pass uses its hook. It is gone before
    // pass_succeeded writes a message, so the two do not share a line.
    const ProgressScope progress(progress_stream(messages), run.region);
    const auto w = static_cast<std::int32_t>(size.width), h = static_cast<std::int32_t>(size.height);
    if (s.samples)
        return resample_feed(s.feed, s.grid, run.settings, w, h, on_row, context, progress.hook(),
                             ResamplePath::fastest, &run.workers);
    return resample_band(*s.band, s.window, *s.buffers, run.settings, w, h, on_row, context, progress.hook(),
                         &run.workers);
}

// What a pass's failure is called; true when it had none.
bool pass_succeeded(const ResampleResult& result, const PassSource& s, const RunState& run, const ImageSize& size,
                    const MessageSink& messages) {
    if (result.out_of_memory) {
        report(messages, Message::image_rows_not_allocated, static_cast<int>(size.width), static_cast<int>(size.height));
        return false;
    }
    if (result.too_wide) {
        report(messages, Message::resample_too_wide, static_cast<int>(size.width), static_cast<int>(size.height),
               region_width(run.region), region_height(run.region));
        return false;
    }
    // Only read_failed counts as a failure here; with any other value of `pass` the answer is
    // true.
    if (result.pass == PassResult::read_failed) {
        report_source_read_failure(s, run.input_name, messages);
        return false;
    }
    return true;
}

// Only a raster scaled without a clamp may get a spill; otherwise `spill` is left as it came.
// Having none is no failure: false means only that the memory was not had.
bool open_band_run(BandRun& b, RunState& run, GridReader& reader, RawBand& raw, const SpillPlace& place,
                   SpillFile& spill, std::FILE* err) {
    const bool raster = run.raster.api != nullptr;
    if (raster) {
        b.gdal = &run.raster;
        b.band = gdal_band_source(run.raster);
    } else {
        b.reader = &reader;
        b.band = raw_band_source(raw, reader, run.grid);
    }
    // Settled once: this decides which arrays are allocated next and which branch band_pass_source
    // takes later, so it must not change after this point.
    b.samples = sample_path_takes(b.band, run.region);
    if (!allocate_band_memory(b.samples, run.region, b.memory, err)) return false;
    // An uncompressed GeoTIFF is read again faster than its spill.
    if (raster && run.settings.scale && !run.settings.clamp && !run.raster.info.cheap_to_read_again)
        open_spill(place, spill_size(b.band, run.raster.info.sample_bytes, run.region), spill);
    b.spill.doubles = spill_needs_doubles(b.band.is_float, run.raster.info.sample_bytes);
    return true;
}

