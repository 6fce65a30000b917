// The run sequence: options and header files, the grid file, the image file,
// the I/O buffers, the region (from the command line or the dialogue), the
// size checks, the optional value scan (or the range given with -m, which
// stands for it), the coefficient, the image's header and the conversion
// pass in the image's format (-f, or by its name), then "Done!". Each stage takes what it uses and says whether it succeeded; a
// stage that fails has written its message (app/run_messages.h) and the run
// ends with status 1. A quiet run (-q) leaves out the progress lines, never
// an error or a warning.
#include "app/run.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "app/command_line.h"
#include "app/gdal_module.h"
#include "app/image_output.h"
#include "app/progress.h"
#include "app/region_dialogue.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "raster/band_pass.h"
#include "raster/grid_reader.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/raster_kind.h"
#include "raster/value_scaling.h"

namespace {

bool open_input(const std::string& name, FilePtr& file, InputFacts& facts, std::FILE* err) {
    file.reset(std::fopen(name.c_str(), "rb"));
    struct stat info;
    if (!file || fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) {
        report(err, Message::input_open_failed, name.c_str());
        return false;
    }
    facts.identity = identity_of(info);
    facts.regular = S_ISREG(info.st_mode);
    facts.size = info.st_size;
    return true;
}

// GDAL's block cache, capped: together with the pass's own buffers the run
// stays well within 96 MiB whatever the raster's size.
constexpr std::int64_t gdal_cache_bytes = 32 * 1024 * 1024;

// The georeference a raw grid's header files gave: all four values, or none.
Georeference raw_georeference(const HeaderGeoreference& p) {
    if (!(p.has_ulxmap && p.has_ulymap && p.has_xdim && p.has_ydim)) return Georeference{};
    return georeference_from_cell_centre(p.ulxmap, p.ulymap, p.xdim, p.ydim);
}

Georeference raster_georeference(const RasterInput& raster) {
    Georeference g;
    const ElevpackBandInfo& info = raster.info;
    if (!info.has_geotransform) return g;
    g.known = true;
    g.origin_x = info.geotransform[0];
    g.column_step = info.geotransform[1];
    g.origin_y = info.geotransform[3];
    g.row_step = info.geotransform[5];
    std::vector<char> wkt(raster.api->wkt(raster.band, nullptr, 0) + 1, '\0');
    raster.api->wkt(raster.band, wkt.data(), wkt.size());
    g.wkt.assign(wkt.data());
    return g;
}

// Which reader the grid needs. A regular file's first bytes (and an SRTM
// tile's name) are a cheap first look; a file that looks like a raster GDAL
// reads is then given to GDAL's own identification, and only a file GDAL
// takes is read through it. Everything else, a stream included, is a raw grid
// exactly as before, and no GDAL is loaded for it.
bool choose_reader(RunState& run) {
    run.georeference = raw_georeference(run.placement);
    if (!run.input_facts.regular) return true;
    std::FILE* err = run.io.err;
    const char* name = run.input_name.c_str();
    unsigned char head[raster_signature_bytes];
    ssize_t got = ::pread(fileno(run.input.get()), head, sizeof head, 0);
    if (got < 0) got = 0;
    const RasterKind kind = raster_kind_of(head, static_cast<std::size_t>(got), name);
    if (kind == RasterKind::raw) return true;
    if (!gdal_built()) {
        if (!raster_kind_needs_gdal(kind)) return true;
        report(err, Message::raster_without_gdal, name, raster_kind_name(kind));
        return false;
    }
    std::string reason;
    const ElevpackBandApi* api = load_gdal_module(reason);
    if (!api) {
        report(err, Message::raster_gdal_not_loaded, name, raster_kind_name(kind), reason.c_str());
        return false;
    }
    char driver[ELEVPACK_BAND_TEXT];
    if (!api->identify(name, driver, sizeof driver)) {
        if (!raster_kind_needs_gdal(kind)) return true;  // an .hgt name on a grid GDAL does not take
        report(err, Message::raster_not_read, name, raster_kind_name(kind), "GDAL does not recognise it");
        return false;
    }
    if (!run.headers.empty()) {
        report(err, Message::header_with_raster, name);
        return false;
    }
    char error[ELEVPACK_BAND_TEXT] = "";
    run.raster.kind = kind;
    run.raster.band = api->open(name, gdal_cache_bytes, &run.raster.info, error, sizeof error);
    if (!run.raster.band) {
        report(err, Message::raster_not_read, name, raster_kind_name(kind), error);
        return false;
    }
    run.raster.api = api;
    run.grid.columns = run.raster.info.columns;
    run.grid.rows = run.raster.info.rows;
    run.georeference = raster_georeference(run.raster);
    return true;
}

// The image replaces the file at its name, so that file must not be one of
// the inputs under another name.
bool check_output_is_not_an_input(const std::string& output_name, const std::string& input_name,
                                  const InputFacts& input, const std::vector<HeaderRecord>& headers,
                                  std::FILE* err) {
    struct stat info;
    if (stat(output_name.c_str(), &info) != 0) return true;
    const FileIdentity output = identity_of(info);
    const char* clash = nullptr;
    if (same_file(input.identity, output)) {
        clash = input_name.c_str();
    } else {
        for (const HeaderRecord& header : headers) {
            if (same_file(header.identity, output)) {
                clash = header.name.c_str();
                break;
            }
        }
    }
    if (!clash) return true;
    report(err, Message::output_is_an_input, output_name.c_str(), clash);
    return false;
}

// Nor may it be anything but an image: names swapped or one forgotten would
// otherwise turn a grid or a text into a picture.
bool check_output_is_an_image(const std::string& name, const ImageFormat& format, std::FILE* err) {
    switch (check_existing_image(name.c_str(), format)) {
    case ExistingImage::replaceable: return true;
    case ExistingImage::not_an_image:
        report(err, Message::output_not_an_image, name.c_str(), format.kind_of_file);
        return false;
    case ExistingImage::unreadable: break;  // cannot tell, so do not replace it
    }
    report(err, Message::output_open_failed, name.c_str());
    return false;
}

// The image's destination (app/image_output.h); the conversion writes to its
// descriptor.
bool open_output(const std::string& name, ImageOutput& image, std::FILE* err) {
    if (open_image_output(name.c_str(), image)) return true;
    report(err, Message::output_open_failed, name.c_str());
    return false;
}

// With the image on standard output, the size report and the prompts go to
// the error stream instead, so that the stream holds the image alone.
void keep_image_stream_clean(const ImageOutput& image, RunStreams& io) {
    const int out = fileno(io.out);
    if (out >= 0 && image_is_descriptor(image, out)) io.out = io.err;
}

// The grid is read and the image written through buffers of fixed size,
// however wide the grid is.
bool allocate_buffers(std::int32_t columns, std::unique_ptr<unsigned char[]>& grid_buffer,
                      std::unique_ptr<unsigned char[]>& image_block, std::FILE* err) {
    grid_buffer.reset(new (std::nothrow) unsigned char[grid_buffer_size]);
    image_block.reset(new (std::nothrow) unsigned char[image_block_size + block_slack]);
    if (!grid_buffer || !image_block) {
        report(err, Message::rows_not_allocated, columns);
        return false;
    }
    return true;
}

// The region from the command line, or else from the dialogue. A rectangle
// from the command line goes through the dialogue's checks, with the same
// messages.
RegionCheck region_from(const RegionRequest& request, const GridInfo& grid, bool quiet, const RunStreams& io,
                        Region& region) {
    if (request.choice == RegionChoice::ask) return ask_region(grid, io.in, io.out, region);
    if (!quiet) report_grid_size(grid, io.out);
    if (request.choice == RegionChoice::rectangle)
        return check_rectangle(grid, request.x1, request.x2, request.y1, request.y2, region);
    region = whole_grid(grid);
    return RegionCheck::ok;
}

bool choose_region(const RegionRequest& request, const GridInfo& grid, bool quiet, const RunStreams& io,
                   Region& region) {
    switch (region_from(request, grid, quiet, io, region)) {
    case RegionCheck::ok: return true;
    case RegionCheck::start_column: report(io.err, Message::start_column_out_of_range, grid.columns); break;
    case RegionCheck::start_row: report(io.err, Message::start_row_out_of_range, grid.rows); break;
    case RegionCheck::end_column: report(io.err, Message::end_column_out_of_range, grid.columns); break;
    case RegionCheck::end_row: report(io.err, Message::end_row_out_of_range, grid.rows); break;
    }
    return false;
}

// -g: the window's cells, as GDAL's translator selects them from the same
// grid. A window that reaches past the grid's edges keeps its size; the
// cells beyond are no data.
bool choose_window(RunState& run) {
    std::FILE* err = run.io.err;
    if (!run.quiet) report_grid_size(run.grid, run.io.out);
    if (!run.georeference.known) {
        report(err, Message::window_needs_georeference, run.input_name.c_str());
        return false;
    }
    double across = 0, down = 0;
    switch (window_cells(run.georeference, run.region_request.window, run.grid.columns, run.grid.rows, run.region,
                         &across, &down)) {
    case WindowFit::inside: return true;
    case WindowFit::partly_outside:
        report(err, Message::window_partly_outside, run.input_name.c_str());
        run.region_padded = true;
        return true;
    case WindowFit::outside: report(err, Message::window_outside, run.input_name.c_str()); return false;
    case WindowFit::empty: report(err, Message::window_empty, run.input_name.c_str()); return false;
    case WindowFit::too_large:
        report(err, Message::image_too_large, static_cast<std::int64_t>(std::min(across, 1e18)),
               static_cast<std::int64_t>(std::min(down, 1e18)), run.format->name);
        return false;
    }
    return false;
}

bool check_image_size(const Region& region, const ImageFormat& format, std::FILE* err) {
    const std::int64_t width = region_width(region);
    const std::int64_t height = region_height(region);
    if (width <= format.max_dimension && height <= format.max_dimension) return true;
    report(err, Message::image_too_large, width, height, format.name);
    return false;
}

// A regular grid file must hold every row up to the last selected one; a
// short file would otherwise turn into silent garbage.
bool check_input_length(const std::string& name, const InputFacts& input, const GridInfo& grid,
                        const Region& region, std::FILE* err) {
    if (!input.regular) return true;
    const std::uint64_t needed = row_offset(grid.columns, std::min(region.end_row, grid.rows));
    if (static_cast<std::uint64_t>(input.size) >= needed) return true;
    report(err, Message::input_too_short, name.c_str(), input.size, static_cast<std::int64_t>(needed));
    return false;
}

// A regular grid file of another size than its shape takes was most likely
// described by the wrong header (another tile, a mistyped or missing -h): say
// so, and go on as told.
void check_input_size(const std::string& name, const InputFacts& input, const GridInfo& grid, std::FILE* err) {
    if (!input.regular) return;
    const std::uint64_t shape_bytes = row_offset(grid.columns, grid.rows);
    if (static_cast<std::uint64_t>(input.size) == shape_bytes) return;
    report(err, Message::input_size_mismatch, name.c_str(), input.size, int{grid.rows}, int{grid.columns},
           static_cast<std::int64_t>(shape_bytes));
}

// The terminal progress of a pass, unless the run is quiet.
std::FILE* progress_stream(const MessageSink& messages) {
    return messages.quiet ? nullptr : messages.err;
}

bool scaling_stage(GridReader& reader, const Region& region, const GridInfo& grid, const std::string& input_name,
                   ScaleSettings& settings, const MessageSink& messages) {
    if (settings.clamp) {
        // A range given with -m stands for the scan's result, so the grid is
        // read once. It cannot be empty, so there is no no-data case.
        const Coefficient c = compute_coefficient(settings.clamp_low, settings.clamp_high, settings.normalize);
        settings.min_value = c.min_value;
        settings.coefficient = c.coefficient;
        return true;
    }
    report(messages, Message::scan_started);
    ScanResult scan;
    {
        const ProgressScope progress(progress_stream(messages), region);
        scan = scan_value_range(reader, region, grid, progress.hook());
    }
    if (scan.pass != PassResult::ok) {
        report(messages, Message::input_read_failed, input_name.c_str());
        return false;
    }
    report(messages, Message::value_range, scan.range.min_value, scan.range.max_value);
    const Coefficient c = compute_coefficient(scan.range.min_value, scan.range.max_value, settings.normalize);
    // -s keeps 0 as the lowest level, so a negative sample (bathymetry, a
    // depression) wraps to the top of the range.
    if (!c.nodata_area && !settings.normalize && scan.range.min_value < 0)
        report(messages, Message::negative_samples_wrap);
    if (c.nodata_area) report(messages, Message::nodata_area);
    settings.min_value = c.min_value;
    settings.coefficient = c.coefficient;
    return true;
}

struct ConversionFiles {
    const std::string& input_name;
    const std::string& output_name;
    const ImageFormat& format;
    ImageOutput& image;
    unsigned char* image_block;
    unsigned char* grid_buffer = nullptr;
};

bool conversion_stage(GridReader& reader, const Region& region, const GridInfo& grid,
                      const ScaleSettings& settings, ConversionFiles files, const MessageSink& messages) {
    // check_image_size has made sure both fit 16 bits.
    const auto width = static_cast<std::uint16_t>(region_width(region));
    const auto height = static_cast<std::uint16_t>(region_height(region));
    const int fd = files.image.fd;
    // Where the size is known and the file system refuses, the writes
    // allocate as they go.
    const std::uint64_t size = image_file_size(files.format, width, height);
    if (size > 0) reserve_file_space(fd, size);
    ByteSink sink = fd_sink(fd, files.image_block, image_block_size);
    report(messages, Message::header_written, files.format.name, int{width}, int{height});
    ImageEncoder encoder;
    const bool begun = encoder_begin(encoder, files.format, sink, width, height);
    report(messages, Message::conversion_started);
    ConversionResult result;
    if (begun) {
        const ProgressScope progress(progress_stream(messages), region);
        result = convert_region(reader, encoder, region, grid, settings, progress.hook());
        if (result.pass == PassResult::ok) encoder_finish(encoder);
    }
    sink_finish(sink);  // what was converted goes out, a read error or not
    if (result.pass == PassResult::read_failed) {
        report(messages, Message::input_read_failed, files.input_name.c_str());
        return false;
    }
    // Close and give the image its name before "Done!", so that a late
    // failure (a full disk, a failed close or rename) is still reported;
    // after one, the run's end discards the image.
    if (!begun || encoder.failed || sink.failed || !commit_image_output(files.image)) {
        report(messages, Message::output_write_failed, files.output_name.c_str());
        return false;
    }
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, settings.clamp_low, settings.clamp_high);
    return true;
}

// ---- Grids read as numbers: through GDAL, or a raw grid's window that
// reaches past its edges (raster/band_pass.h).

// GDAL's band as the pass reads it; its last failure is kept for the message.
struct RasterReading {
    RasterInput* raster = nullptr;
    char error[ELEVPACK_BAND_TEXT] = "";
};

bool read_raster(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                 std::int32_t rows, double* values) {
    RasterReading& r = *static_cast<RasterReading*>(context);
    return r.raster->api->read(r.raster->band, first_column, first_row, columns, rows, values, r.error,
                               sizeof r.error) != 0;
}

bool read_raster_samples(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                         std::int32_t rows, std::int16_t* samples) {
    RasterReading& r = *static_cast<RasterReading*>(context);
    return r.raster->api->read_samples(r.raster->band, first_column, first_row, columns, rows, samples, r.error,
                                       sizeof r.error) != 0;
}

BandSource raster_band_source(RasterReading& reading) {
    const ElevpackBandInfo& info = reading.raster->info;
    BandSource band;
    band.read = read_raster;
    if (info.fits_int16) band.read_samples = read_raster_samples;
    band.context = &reading;
    band.columns = info.columns;
    band.rows = info.rows;
    band.block_rows = std::max(info.block_rows, 1);
    band.is_float = info.is_float != 0;
    band.has_nodata = info.has_nodata != 0;
    band.nodata = info.nodata;
    return band;
}

// What a band pass works in, allocated once: samples for the kernels, or
// values, a row of levels and the spill's buffer.
struct BandMemory {
    std::unique_ptr<double[]> values;
    std::unique_ptr<std::int16_t[]> samples;
    std::unique_ptr<std::uint16_t[]> levels;
    std::unique_ptr<unsigned char[]> spill_buffer;
    BandBuffers buffers;
};

bool allocate_band_memory(bool samples, const Region& region, std::int32_t columns, BandMemory& memory,
                          std::FILE* err) {
    if (samples) {
        memory.samples.reset(new (std::nothrow) std::int16_t[band_samples_capacity]);
    } else {
        memory.values.reset(new (std::nothrow) double[band_values_capacity]);
        memory.levels.reset(new (std::nothrow) std::uint16_t[static_cast<std::size_t>(region_width(region)) + 1]);
    }
    memory.spill_buffer.reset(new (std::nothrow) unsigned char[spill_buffer_size]);
    if ((samples ? !memory.samples : (!memory.values || !memory.levels)) || !memory.spill_buffer) {
        report(err, Message::rows_not_allocated, columns);
        return false;
    }
    memory.buffers.values = memory.values.get();
    memory.buffers.samples = memory.samples.get();
    memory.buffers.levels = memory.levels.get();
    return true;
}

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

void open_spill(const ImageOutput& image, SpillFile& spill) {
#ifdef O_TMPFILE
    if (image.kind != ImageKind::unnamed_temporary && image.kind != ImageKind::named_temporary) return;
    const std::size_t slash = image.final_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : image.final_path.substr(0, slash + 1);
    spill.fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
    (void)image;
    (void)spill;
#endif
}

void report_band_read_failure(const std::string& input_name, const RasterReading& reading,
                              const MessageSink& messages) {
    if (reading.error[0] != '\0') {
        report(messages, Message::input_read_failed_because, input_name.c_str(), reading.error);
    } else {
        report(messages, Message::input_read_failed, input_name.c_str());
    }
}

struct BandRun {
    BandSource band;
    bool samples = false;     // read as 16-bit samples, through the kernels
    BandSource kept;          // the spill, once the scan has filled it
    bool use_kept = false;
    int kept_fd = -1;
    RasterReading* reading;
    BandMemory memory;
    BandSpill spill;
};

bool band_scaling_stage(BandRun& b, const Region& region, const std::string& input_name, SpillFile& spill_file,
                        ScaleSettings& settings, const MessageSink& messages) {
    if (settings.clamp) {
        const Coefficient c = compute_coefficient(settings.clamp_low, settings.clamp_high, settings.normalize);
        settings.min_value = c.min_value;
        settings.coefficient = c.coefficient;
        return true;
    }
    report(messages, Message::scan_started);
    ScanResult scan;
    {
        const ProgressScope progress(progress_stream(messages), region);
        BandSpill* spill = spill_file.fd >= 0 ? &b.spill : nullptr;
        if (spill) {
            b.spill.fd = spill_file.fd;
            b.spill.buffer = b.memory.spill_buffer.get();
        }
        auto scan_with = [&](BandSpill* keep) {
            if (b.samples) return scan_sample_band(b.band, region, b.memory.buffers, keep, progress.hook());
            const BandScan s = scan_band(b.band, region, b.memory.buffers, keep, progress.hook());
            return ScanResult{s.pass, s.range};
        };
        scan = scan_with(spill);
        if (scan.pass == PassResult::sink_failed) {
            // The spill could not be written (a full disk): read the raster
            // twice instead.
            scan = scan_with(nullptr);
        } else if (spill && scan.pass == PassResult::ok) {
            if (!b.samples) b.kept = spill_band_source(b.spill, b.band, region);
            b.kept_fd = spill_file.fd;
            b.use_kept = true;
        }
    }
    if (scan.pass != PassResult::ok) {
        report_band_read_failure(input_name, *b.reading, messages);
        return false;
    }
    report(messages, Message::value_range, scan.range.min_value, scan.range.max_value);
    const Coefficient c = compute_coefficient(scan.range.min_value, scan.range.max_value, settings.normalize);
    if (!c.nodata_area && !settings.normalize && scan.range.min_value < 0)
        report(messages, Message::negative_samples_wrap);
    if (c.nodata_area) report(messages, Message::nodata_area);
    settings.min_value = c.min_value;
    settings.coefficient = c.coefficient;
    return true;
}

bool put_levels(void* context, const std::uint16_t* levels, std::int64_t count) {
    return encoder_put_levels(*static_cast<ImageEncoder*>(context), levels, count);
}

bool band_conversion_stage(BandRun& b, const Region& region, const ScaleSettings& settings,
                           ConversionFiles files, const MessageSink& messages) {
    // check_image_size has made sure both fit 16 bits.
    const auto width = static_cast<std::uint16_t>(region_width(region));
    const auto height = static_cast<std::uint16_t>(region_height(region));
    const int fd = files.image.fd;
    const std::uint64_t size = image_file_size(files.format, width, height);
    if (size > 0) reserve_file_space(fd, size);
    ByteSink sink = fd_sink(fd, files.image_block, image_block_size);
    report(messages, Message::header_written, files.format.name, int{width}, int{height});
    ImageEncoder encoder;
    const bool begun = encoder_begin(encoder, files.format, sink, width, height);
    report(messages, Message::conversion_started);
    BandConversion result;
    if (begun) {
        const ProgressScope progress(progress_stream(messages), region);
        const LevelRows out{put_levels, &encoder};
        if (b.samples && b.use_kept) {
            // The kept samples are a raw grid of the window.
            const GridInfo kept = spilled_sample_grid(b.band, region);
            GridReader reader;
            reader.fd = b.kept_fd;
            reader.buffer = files.grid_buffer;
            reader.buffer_size = grid_buffer_size;
            reader.columns = kept.columns;
            const ConversionResult r =
                convert_region(reader, encoder, whole_grid(kept), kept, settings, progress.hook());
            result = BandConversion{r.pass, r.clamped};
        } else if (b.samples) {
            const ConversionResult r =
                convert_sample_band(b.band, region, settings, b.memory.buffers, encoder, progress.hook());
            result = BandConversion{r.pass, r.clamped};
        } else if (b.use_kept) {
            const Region whole{0, b.kept.columns, 0, b.kept.rows};
            result = convert_band(b.kept, whole, settings, b.memory.buffers, out, progress.hook());
        } else {
            result = convert_band(b.band, region, settings, b.memory.buffers, out, progress.hook());
        }
        if (result.pass == PassResult::ok) encoder_finish(encoder);
    }
    sink_finish(sink);
    if (result.pass == PassResult::read_failed) {
        if (b.use_kept) {
            report(messages, Message::input_read_failed, files.input_name.c_str());
        } else {
            report_band_read_failure(files.input_name, *b.reading, messages);
        }
        return false;
    }
    if (!begun || encoder.failed || sink.failed || result.pass == PassResult::sink_failed ||
        !commit_image_output(files.image)) {
        report(messages, Message::output_write_failed, files.output_name.c_str());
        return false;
    }
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, settings.clamp_low, settings.clamp_high);
    return true;
}

// A grid named as standard input ("/dev/stdin") that is a regular file
// holding the dialogue's answers first: opening the name starts a new read
// position at 0, so the grid is taken to begin where the dialogue stopped
// reading (standard input is unbuffered, so that is right after the answers),
// as it does on a pipe.
void skip_answers_before_the_grid(const std::string& name, const RunStreams& io, InputFacts& input) {
    if (!input.regular || (name != "/dev/stdin" && name != "/dev/fd/0" && name != "/proc/self/fd/0")) return;
    const int fd = fileno(io.in);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !same_file(identity_of(info), input.identity)) return;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at <= 0 || at > input.size) return;
    input.start = static_cast<std::uint64_t>(at);
    input.size -= at;
}

GridReader make_reader(RunState& run) {
    GridReader reader;
    reader.fd = fileno(run.input.get());
    reader.start = run.input_facts.start;
    reader.buffer = run.grid_buffer.get();
    reader.buffer_size = grid_buffer_size;
    reader.columns = run.grid.columns;
    return reader;
}

}  // namespace

int run_converter(int argc, const char* const* argv, RunStreams io) {
    RunState run;
    run.io = io;
    if (argc < 3) {
        print_usage(run.io.err);
        return 1;
    }
    if (!parse_command_line(run, argc, argv)) return 1;
    run.input_name = argv[argc - 2];
    run.output_name = argv[argc - 1];
    if (!run.format) run.format = &format_for_name(run.output_name.c_str());
    const ImageFormat& format = *run.format;
    std::FILE* err = run.io.err;

    if (!open_input(run.input_name, run.input, run.input_facts, err)) return 1;
    if (!choose_reader(run)) return 1;
    if (!check_output_is_not_an_input(run.output_name, run.input_name, run.input_facts, run.headers, err)) return 1;
    if (!check_output_is_an_image(run.output_name, format, err)) return 1;
    if (!open_output(run.output_name, run.image, err)) return 1;
    keep_image_stream_clean(run.image, run.io);
    if (!allocate_buffers(run.grid.columns, run.grid_buffer, run.image_block, err)) return 1;
    if (run.region_request.choice == RegionChoice::window) {
        if (!choose_window(run)) return 1;
    } else if (!choose_region(run.region_request, run.grid, run.quiet, run.io, run.region)) {
        return 1;
    }
    const bool raster = run.raster.api != nullptr;
    if (!raster) skip_answers_before_the_grid(run.input_name, run.io, run.input_facts);
    if (!check_image_size(run.region, format, err)) return 1;
    if (!raster && !check_input_length(run.input_name, run.input_facts, run.grid, run.region, err)) return 1;
    if (!raster) check_input_size(run.input_name, run.input_facts, run.grid, err);

    const MessageSink messages{err, run.quiet};
    GridReader reader = make_reader(run);
    if (raster || run.region_padded) {
        BandRun b;
        RasterReading reading;
        RawBand raw;
        reading.raster = &run.raster;
        b.reading = &reading;
        b.band = raster ? raster_band_source(reading) : raw_band_source(raw, reader, run.grid);
        b.samples = sample_path_takes(b.band, run.region);
        if (!allocate_band_memory(b.samples, run.region, run.grid.columns, b.memory, err)) return 1;
        SpillFile spill_file;
        // Decoding a compressed raster twice costs more than keeping what the
        // scan read; an uncompressed GeoTIFF is read again faster than that.
        if (raster && run.settings.scale && !run.settings.clamp && !run.raster.info.cheap_to_read_again)
            open_spill(run.image, spill_file);
        b.spill.doubles = spill_needs_doubles(b.band.is_float, run.raster.info.sample_bytes);
        if (run.settings.scale &&
            !band_scaling_stage(b, run.region, run.input_name, spill_file, run.settings, messages))
            return 1;
        report(messages, Message::coefficient, run.settings.coefficient);
        if (!band_conversion_stage(b, run.region, run.settings,
                                   ConversionFiles{run.input_name, run.output_name, format, run.image,
                                                   run.image_block.get(), run.grid_buffer.get()},
                                   messages))
            return 1;
        report(messages, Message::done);
        return 0;
    }
    if (run.settings.scale &&
        !scaling_stage(reader, run.region, run.grid, run.input_name, run.settings, messages))
        return 1;
    report(messages, Message::coefficient, run.settings.coefficient);
    if (!conversion_stage(reader, run.region, run.grid, run.settings,
                          ConversionFiles{run.input_name, run.output_name, format, run.image, run.image_block.get()},
                          messages))
        return 1;
    report(messages, Message::done);
    return 0;
}
