// The run sequence: options and header files, the grid file and the checks
// of the whole job (a grid with samples, a raw grid and not another kind of
// file, one that can be read as often as the run needs, an image name that
// may be replaced), the image file, the I/O buffers, the region (from the
// command line or the dialogue), the size checks, the space reserved, the
// optional value scan (or the range given with -m, which stands for it), the
// coefficient, the image's header and the conversion pass in the image's
// format (-f, or by its name), then "Done!". Each stage takes what it uses and
// says whether it succeeded; a stage that fails has written its message
// (app/run_messages.h), with the system's reason when a system call failed,
// and the run ends with status 1. A quiet run (-q) leaves out the progress
// lines, never an error or a warning.
#include "app/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/gdal_module.h"
#include "app/grid_input.h"
#include "app/image_output.h"
#include "app/output_set.h"
#include "app/progress.h"
#include "app/raster_refusal.h"
#include "app/region_dialogue.h"
#include "app/source_driver.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "app/tile_set.h"
#include "raster/band_pass.h"
#include "raster/file_signatures.h"
#include "app/sidecar.h"
#include "app/value_report.h"
#include "raster/grid_reader.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/pixel_levels.h"
#include "raster/raster_kind.h"
#include "raster/resample.h"
#include "raster/sources/raw_source.h"
#include "raster/value_scaling.h"

namespace {

// elevpack tile.dem -y: an option after the grid's name became the image's.
// A file may be named so, so the run goes on, but says it.
void check_image_name(const std::string& name, std::FILE* err) {
    if (name.size() == 2 && name[0] == '-' && name[1] != '-') report(err, Message::image_named_like_an_option, name.c_str());
}

bool check_grid_has_samples(const GridInfo& grid, std::FILE* err) {
    if (grid.rows > 0 && grid.columns > 0) return true;
    report(err, Message::grid_empty, int{grid.rows}, int{grid.columns});
    return false;
}

// Without -h, a header beside the grid (its name with .HDR or .hdr for the
// extension: dem.bil and dem.hdr as GDAL writes them) is most likely the one
// meant, and the default shape is then wrong.
void check_header_beside(const std::string& grid_name, const RunState& run, std::FILE* err) {
    if (!run.headers.empty()) return;
    const std::string header = header_beside(grid_name);
    if (!header.empty()) report(err, Message::header_beside_not_read, header.c_str(), header.c_str());
}

// -s and -n without -m read the grid twice: a pipe cannot give it twice, so
// say so before anything is read from it.
bool check_input_can_be_read_twice(const std::string& name, const FilePtr& file, const ScaleSettings& settings,
                                   std::FILE* err) {
    if (!settings.scale || settings.clamp || lseek(fileno(file.get()), 0, SEEK_CUR) >= 0) return true;
    report(err, Message::input_read_twice, name.c_str(), settings.normalize ? "-n" : "-s");
    return false;
}

// The georeference a raw grid's header files gave: all four values, or none.
Georeference raw_georeference(const HeaderGeoreference& p) {
    if (!(p.has_ulxmap && p.has_ulymap && p.has_xdim && p.has_ydim)) return Georeference{};
    return georeference_from_cell_centre(p.ulxmap, p.ulymap, p.xdim, p.ydim);
}

// Every file the raster reads, besides the grid's own name, with its
// identity, for the checks that no output is one of them.
void keep_sources(const GdalBand& raster, InputFacts& facts) {
    const std::int64_t count = raster.api->file_count(raster.band);
    for (std::int64_t k = 1; k < count; ++k) {
        SourceRecord source{raster.api->file_name(raster.band, k), raster.api->file_reader(raster.band, k), {}};
        struct stat info;
        if (::stat(source.name.c_str(), &info) != 0) continue;
        source.identity = identity_of(info);
        facts.sources.push_back(std::move(source));
    }
}

// The grid's driver (app/source_driver.h); a raster brings its own shape,
// georeference and the files it reads. A raw grid whose own header states
// samples that only GDAL's EHdr driver reads is read through it, with that
// header alone.
bool choose_reader(RunState& run) {
    run.georeference = raw_georeference(run.placement);
    const bool ehdr = !run.ehdr_header.empty();
    if (ehdr && run.headers.size() > 1) {
        report(run.io.err, Message::header_ehdr_alone, run.input_name.c_str(), run.ehdr_header.c_str());
        return false;
    }
    switch (choose_source_driver(run.input_name, run.input_facts, run.grid, !run.headers.empty(), ehdr,
                                 run.trust_sources, run.raster, run.io.err)) {
    case SourceDriver::raw: return true;
    case SourceDriver::failed: return false;
    case SourceDriver::gdal: break;
    }
    run.grid.columns = run.raster.info.columns;
    run.grid.rows = run.raster.info.rows;
    run.georeference = gdal_georeference(run.raster);
    keep_sources(run.raster, run.input_facts);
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
    if (clash) {
        report(err, Message::output_is_an_input, output_name.c_str(), clash);
        return false;
    }
    for (const SourceRecord& source : input.sources) {
        if (!same_file(source.identity, output)) continue;
        report(err, Message::output_is_a_source, output_name.c_str(), source.name.c_str(), source.reader.c_str());
        return false;
    }
    return true;
}

// Nor may it be anything but an image: names swapped or one forgotten would
// otherwise turn a grid or a text into a picture. The destination itself is
// opened next.
bool check_output_is_an_image(const std::string& name, const ImageFormat& format, std::FILE* err) {
    return check_output_name(name, format, err, false);
}

// The image's destination (app/image_output.h); the conversion writes to its
// descriptor.
bool open_output(const std::string& name, const ImageFormat& format, ImageOutput& image, std::FILE* err) {
    image.format = &format;
    if (open_image_output(name.c_str(), image)) return true;
    report(err, Message::output_open_failed, name.c_str());
    report_reason(err, image.error);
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
bool allocate_buffers(std::unique_ptr<unsigned char[]>& grid_buffer, std::unique_ptr<unsigned char[]>& image_block,
                      std::FILE* err) {
    grid_buffer.reset(new (std::nothrow) unsigned char[grid_buffer_size]);
    image_block.reset(new (std::nothrow) unsigned char[image_block_size + block_slack]);
    if (!grid_buffer || !image_block) {
        report(err, Message::buffers_not_allocated,
               static_cast<std::int64_t>(grid_buffer_size + image_block_size + block_slack));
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
        if (run.raster.api && run.raster.info.georeference == ELEVPACK_NOT_NORTH_UP) {
            report(err, Message::window_not_north_up, run.input_name.c_str());
        } else {
            report(err, Message::window_needs_georeference, run.input_name.c_str());
        }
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

// The image's size: the region's, or the one -r asks for.
struct ImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

ImageSize image_size(const RunState& run) {
    if (run.resample.on) return ImageSize{run.resample.width, run.resample.height};
    return ImageSize{region_width(run.region), region_height(run.region)};
}

// A tile set may be cut from an image of any size: only its tiles are
// written.
bool check_image_size(const ImageSize& size, bool tiled, const ImageFormat& format, std::FILE* err) {
    if (tiled || (size.width <= format.max_dimension && size.height <= format.max_dimension)) return true;
    report(err, Message::image_too_large, size.width, size.height, format.name);
    return false;
}

// Sums too wide for exact arithmetic take a region of billions of samples
// per side; refused before anything is read.
bool check_resample(const RunState& run, std::FILE* err) {
    if (!run.resample.on) return true;
    const std::int64_t w = region_width(run.region), h = region_height(run.region);
    // The coefficient is not known before the scan: the widest levels any
    // scaling can give (|v - minimum| and the coefficient at most 65535).
    ScaleSettings widest = run.settings;
    if (widest.scale) {
        widest.normalize = true;
        widest.clamp = false;
        widest.min_value = -32768;
        widest.coefficient = 65535;
    }
    if (resample_sums(make_resample_axis(w, run.resample.width), make_resample_axis(h, run.resample.height),
                      widest) != ResampleSums::too_wide)
        return true;
    report(err, Message::resample_too_wide, int{run.resample.width}, int{run.resample.height}, w, h);
    return false;
}

// The terminal progress of a pass, unless the run is quiet.
std::FILE* progress_stream(const MessageSink& messages) {
    return messages.quiet ? nullptr : messages.err;
}

// No terrain on Earth spans more than this from its lowest to its highest
// point (about 20 km from the deepest trench to the highest summit); a wider
// range is most likely a little-endian grid read the other way round.
constexpr std::int32_t widest_terrain = 30000;

// A range given with -m stands for the scan's result, so the grid is read
// once. It cannot be empty, so there is no no-data case.
void use_given_range(ScaleSettings& settings) {
    const Coefficient c = compute_coefficient(settings.clamp_low, settings.clamp_high, settings.normalize);
    settings.min_value = c.min_value;
    settings.coefficient = c.coefficient;
}

// The coefficient from the range a scan found, with its warnings.
void use_scanned_range(const ValueRange& range, ScaleSettings& settings, const MessageSink& messages) {
    const Coefficient c = compute_coefficient(range.min_value, range.max_value, settings.normalize);
    // -s keeps 0 as the lowest level, so a negative sample (bathymetry, a
    // depression) wraps to the top of the range.
    if (!c.nodata_area && !settings.normalize && range.min_value < 0) report(messages, Message::negative_samples_wrap);
    if (c.nodata_area) report(messages, Message::nodata_area);
    settings.min_value = c.min_value;
    settings.coefficient = c.coefficient;
}

bool scaling_stage(GridReader& reader, const Region& region, const RunState& run, ScaleSettings& settings,
                   ValueRange& scanned, const MessageSink& messages) {
    if (settings.clamp) {
        use_given_range(settings);
        return true;
    }
    report(messages, Message::scan_started);
    ScanResult scan;
    {
        const ProgressScope progress(progress_stream(messages), region);
        scan = scan_value_range(reader, region, run.grid, progress.hook());
    }
    if (scan.pass != PassResult::ok) {
        report_grid_read_failure(run.input_name, reader, messages);
        return false;
    }
    const ValueRange& range = scan.range;
    report(messages, Message::value_range, range.min_value, range.max_value);
    scanned = range;
    if (!run.byte_order_stated && !no_valid_sample(range) &&
        std::int64_t{range.max_value} - range.min_value > widest_terrain)
        report(messages, Message::byte_order_suspect, range.min_value, range.max_value);
    use_scanned_range(range, settings, messages);
    return true;
}

// A write that failed: the error line, the system's reason and, for a full
// disk, the space the image needs and what its file system has free once the
// temporary is gone.
void report_write_failure(const std::string& name, const ImageFormat& format, ImageOutput& image, int error,
                          std::uint64_t image_size, const MessageSink& messages) {
    discard_image_output(image);
    report_output_failure(name, &image, format, OutputStep::write, error, messages);
    if (image.failure != OutputFailure::system_call && image.failure != OutputFailure::none) return;
    // The size is known for every format but a compressed one.
    if ((error == ENOSPC || error == EDQUOT) && image.free_bytes >= 0 && image_size > 0)
        report(messages, Message::space_needed, static_cast<std::int64_t>(image_size), image.free_bytes);
}

// The space is reserved before anything is read, so that a full disk shows
// at once rather than after the passes.
std::uint64_t file_size_of(const ImageFormat& format, const ImageSize& size) {
    return image_file_size(format, size.width, size.height);
}

bool reserve_stage(const std::string& name, const ImageFormat& format, ImageOutput& image, const ImageSize& image_size,
                   const MessageSink& messages) {
    const std::uint64_t size = file_size_of(format, image_size);
    if (size == 0 || reserve_image_space(image, size)) return true;
    report_write_failure(name, format, image, image.error, size, messages);
    return false;
}

struct ConversionFiles {
    const std::string& input_name;
    const std::string& output_name;
    const ImageFormat& format;
    ImageOutput& image;
    unsigned char* image_block;
    unsigned char* grid_buffer = nullptr;
    SidecarFacts* sidecar = nullptr;  // null without -w
};

// An image being written: the sink over its descriptor (which keeps its
// first failure's reason), the format's encoder, and whether its header went
// out. It stays where it is made: the encoder points at the sink.
struct ImageWriting {
    ByteSink sink;
    ImageEncoder encoder;
    bool begun = false;
    ImageWriting() = default;
    ImageWriting(const ImageWriting&) = delete;
    ImageWriting& operator=(const ImageWriting&) = delete;
};

// The progress lines and the header of a width x height image (the size
// checks have made sure both fit 16 bits).
void begin_image(ImageWriting& w, const ConversionFiles& files, std::int64_t width, std::int64_t height,
                 const MessageSink& messages) {
    const auto w16 = static_cast<std::uint16_t>(width), h16 = static_cast<std::uint16_t>(height);
    w.sink = fd_sink(files.image.fd, files.image_block, image_block_size);
    report(messages, Message::header_written, files.format.name, int{w16}, int{h16});
    w.begun = encoder_begin(w.encoder, files.format, w.sink, w16, h16);
    report(messages, Message::conversion_started);
}

// A sidecar whose name leads where an image of the run goes (a link to the
// image's file, or to the name it will take) would be taken by that image's
// rename, or take its place.
bool check_not_one_file(const std::string& sidecar, const std::string& image, std::FILE* err) {
    OutputPlace a, b;
    if (!output_place(sidecar, a) || !output_place(image, b) || !(a == b)) return true;
    report(err, Message::outputs_are_one_file, sidecar.c_str(), image.c_str());
    return false;
}

// The sidecar's name must not lead to an input either, nor to the image's
// file, nor hold anything but an earlier sidecar; all settled before
// anything is read. An image written in place (a device, a FIFO, a stream)
// has no name of its own to put a sidecar beside (/dev/null.json): none is
// written, which the run says; a PNG still carries the text.
bool check_sidecar(const RunState& run, std::FILE* err) {
    if (image_written_in_place(run.output_name.c_str())) {
        report(err, Message::no_sidecar_beside_stream, run.output_name.c_str());
        return true;
    }
    const std::string name = sidecar_name(run.output_name);
    if (!check_output_is_not_an_input(name, run.input_name, run.input_facts, run.headers, err)) return false;
    return check_output_name(name, sidecar_file_kind, err) && check_not_one_file(name, run.output_name, err);
}

// What the sidecar says of this run, all but what the conversion counts.
SidecarFacts sidecar_facts(const RunState& run, const ValueRange& scanned) {
    SidecarFacts facts;
    facts.image_name = run.output_name;
    facts.format = run.format->word;
    const ImageSize size = image_size(run);
    facts.width = size.width;
    facts.height = size.height;
    facts.grid_name = run.input_name;
    facts.grid = run.grid;
    if (run.raster.api) facts.source = gdal_source_facts(run.raster);
    facts.region = run.region;
    facts.levels = level_mapping(run.settings, scanned.min_value, scanned.max_value);
    if (run.georeference.known) facts.georeference = region_georeference(run.georeference, run.region);
    if (run.resample.on) {
        facts.resampled = true;
        facts.resampled_width = size.width;
        facts.resampled_height = size.height;
        if (facts.georeference.known)
            facts.georeference = resampled_georeference(facts.georeference, region_width(run.region),
                                                        region_height(run.region), size.width, size.height);
    }
    return facts;
}

// The sidecar's text, once the conversion has counted the clamped samples;
// empty without -w.
std::string sidecar_text_of(ConversionFiles& files, std::int64_t clamped) {
    if (!files.sidecar) return std::string();
    files.sidecar->clamped = clamped;
    return sidecar_json(*files.sidecar);
}

// Puts the image in place under its name, with its sidecar under -w, all or
// nothing; when it is the sidecar that failed, the messages name it.
bool commit_outputs(ConversionFiles& files, const std::string& sidecar_text, std::uint64_t size,
                    const MessageSink& messages) {
    // An image written in place gets no sidecar file (check_sidecar).
    const bool beside = files.sidecar && files.image.kind != ImageKind::direct;
    if (!beside) {
        if (commit_image_output(files.image)) return true;
        report_write_failure(files.output_name, files.format, files.image, files.image.error, size, messages);
        return false;
    }
    const std::string side = sidecar_name(files.output_name);
    ImageOutput sidecar;
    OutputStep step = OutputStep::write;
    // Opened at the end, so that what is at its name then is what it
    // replaces; a failure there is the commit's, a failed write.
    if (!write_small_output(sidecar, side, sidecar_file_kind, sidecar_text, step)) {
        discard_image_output(files.image);
        report_output_failure(side, &sidecar, sidecar_file_kind, OutputStep::write, sidecar.error, messages);
        return false;
    }
    ImageOutput* both[] = {&sidecar, &files.image};
    if (commit_outputs(both, 2)) return true;
    if (sidecar.failure != OutputFailure::none) {
        report_output_failure(side, &sidecar, sidecar_file_kind, OutputStep::write, sidecar.error, messages);
        return false;
    }
    report_write_failure(files.output_name, files.format, files.image, files.image.error, size, messages);
    return false;
}

// Each tile's file must pass what the image's would: not an input, not
// something other than an image, in a folder where it can be made.
// `probe` is where the trial destination is opened; the caller keeps one
// open across the checks, so that the signal handlers are set up once for
// the set rather than once for each tile. The tiles' names differ only in
// their file names, so a tile with nothing at its name opens where the first
// one does, and only the first is tried.
bool check_tile_name(const std::string& name, const RunState& run, bool first, ImageOutput& probe, std::FILE* err) {
    if (!check_output_is_not_an_input(name, run.input_name, run.input_facts, run.headers, err)) return false;
    if (!check_output_is_an_image(name, *run.format, err)) return false;
    struct stat info;
    if (lstat(name.c_str(), &info) != 0 && errno == ENOENT && !first) return true;
    // A FIFO or a device is written directly; opening one to try would wait
    // for its reader.
    if (stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return true;
    probe.format = run.format;
    if (open_image_output(name.c_str(), probe)) return true;
    report(err, Message::output_open_failed, name.c_str());
    report_reason(err, probe.error);
    return false;
}

// Under -w, each tile's sidecar name as the image's (check_sidecar): not an
// input, nothing there but an earlier sidecar. Its folder is the tile's.
bool check_tile_sidecar_name(const std::string& tile, const RunState& run, std::FILE* err) {
    const std::string name = sidecar_name(tile);
    if (!check_output_is_not_an_input(name, run.input_name, run.input_facts, run.headers, err)) return false;
    return check_output_name(name, sidecar_file_kind, err, false);
}

// Under -w, no tile's sidecar may lead where a tile of the set goes
// (check_not_one_file).
bool check_tile_sidecar_places(const RunState& run, const TileLayout& layout, std::FILE* err) {
    std::map<OutputPlace, std::string> tiles;
    OutputPlace place;
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            const std::string name = tile_name(run.output_name, x, y);
            if (output_place(name, place)) tiles.emplace(place, name);
        }
    }
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            const std::string side = sidecar_name(tile_name(run.output_name, x, y));
            if (!output_place(side, place)) continue;
            const auto found = tiles.find(place);
            if (found == tiles.end()) continue;
            report(err, Message::outputs_are_one_file, side.c_str(), found->second.c_str());
            return false;
        }
    }
    return true;
}

// Two rows of tiles are open at once while the row they share is written,
// a descriptor per tile, and every finished tile keeps one on its folder
// until the set is committed, and so does each sidecar under -w; beside
// them the grid and the standard streams. The soft limit is raised as far as
// allowed.
bool check_open_files(const TileLayout& layout, bool sidecars, std::FILE* err) {
    constexpr std::int64_t others = 16;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // found out when the tiles open
    const std::int64_t tiles = layout.across * layout.down;
    const std::int64_t needed = (sidecars ? 2 : 1) * tiles + 2 * layout.across + others;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<std::int64_t>(limit.rlim_cur) < needed) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || static_cast<std::int64_t>(limit.rlim_max) >= needed
                              ? static_cast<rlim_t>(needed)
                              : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || static_cast<std::int64_t>(limit.rlim_cur) >= needed) return true;
    report(err, Message::tile_files_limit, tiles, needed, static_cast<std::int64_t>(limit.rlim_cur));
    return false;
}

// The set's shape and every tile's name, checked before anything is read.
bool prepare_tiles(const RunState& run, const ImageSize& size, TileLayout& layout, std::FILE* err) {
    const std::int32_t tile = run.tile_size;
    layout = make_tile_layout(size.width, size.height, tile);
    if (layout.across * layout.down > max_tiles) {
        report(err, Message::too_many_tiles, layout.across, layout.down, int{tile}, static_cast<int>(max_tiles));
        return false;
    }
    if (!tiles_fill(size.width, tile) || !tiles_fill(size.height, tile)) {
        report(err, Message::tiles_padded, static_cast<int>(size.width), static_cast<int>(size.height), int{tile},
               static_cast<int>(filling_size(size.width, tile)), static_cast<int>(filling_size(size.height, tile)));
    }
    if (!check_open_files(layout, run.sidecar, err)) return false;
    // The first tile's trial destination stays open until every name is
    // checked; each other one goes at once.
    ImageOutput first, probe;
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            const bool is_first = x + y == 0;
            const std::string name = tile_name(run.output_name, x, y);
            if (!check_tile_name(name, run, is_first, is_first ? first : probe, err)) return false;
            if (run.sidecar && !check_tile_sidecar_name(name, run, err)) return false;
            discard_image_output(probe);
        }
    }
    return !run.sidecar || check_tile_sidecar_places(run, layout, err);
}

// Whether `name` leads to this process's standard input through /proc, in
// any spelling: /dev/stdin, /dev/./stdin, //dev/stdin, /dev/fd/0,
// /proc/self/fd/0, or a link to one of them. The name is followed one
// component at a time, as the kernel does, up to the link that stands for
// descriptor 0 (which itself leads to whatever file that is).
// ---- Grids read as numbers: through GDAL, or a raw grid's window that
// reaches past its edges (raster/band_pass.h).

// What a band pass works in, allocated once: samples for the kernels, or
// values, a row of levels and the spill's buffer.
struct BandMemory {
    std::unique_ptr<double[]> values;
    std::unique_ptr<std::int16_t[]> samples;
    std::unique_ptr<std::uint16_t[]> levels;
    std::unique_ptr<unsigned char[]> spill_buffer;
    BandBuffers buffers;
};

bool allocate_band_memory(bool samples, const Region& region, BandMemory& memory, std::FILE* err) {
    if (samples) {
        memory.samples.reset(new (std::nothrow) std::int16_t[band_samples_capacity]);
    } else {
        memory.values.reset(new (std::nothrow) double[band_values_capacity]);
        memory.levels.reset(new (std::nothrow) std::uint16_t[static_cast<std::size_t>(region_width(region)) + 1]);
    }
    memory.spill_buffer.reset(new (std::nothrow) unsigned char[spill_buffer_size]);
    if ((samples ? !memory.samples : (!memory.values || !memory.levels)) || !memory.spill_buffer) {
        const std::size_t cells = samples ? band_samples_capacity * sizeof(std::int16_t)
                                          : band_values_capacity * sizeof(double) +
                                                static_cast<std::size_t>(region_width(region) + 1) * 2;
        report(err, Message::buffers_not_allocated, static_cast<std::int64_t>(cells + spill_buffer_size));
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

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

SpillPlace image_spill_place(const ImageOutput& image, const ImageFormat& format, const ImageSize& size) {
    SpillPlace place;
    if (image.kind != ImageKind::unnamed_temporary && image.kind != ImageKind::named_temporary) return place;
    place.allowed = true;
    place.folder = folder_of(image.final_path);
    place.free = output_free_bytes(image);
    place.room = image.reserved ? 0 : image_file_size_at_most(format, size.width, size.height);
    return place;
}

SpillPlace tile_spill_place(const std::string& image_name, const ImageFormat& format, const TileLayout& layout) {
    SpillPlace place;
    place.allowed = true;
    place.folder = folder_of(image_name);
    struct statvfs info;
    if (statvfs(place.folder.c_str(), &info) == 0)
        place.free = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    const std::uint64_t tile = image_file_size_at_most(format, layout.size, layout.size);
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
        if (bytes > available || place.room > available - bytes) return;
    }
    spill.fd = ::open(place.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
    (void)place;
    (void)bytes;
    (void)spill;
#endif
}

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

// GDAL's reason, or the raw grid's.
void report_band_read_failure(const std::string& input_name, const BandRun& b, const MessageSink& messages) {
    if (b.gdal) {
        report(messages, Message::input_read_failed, input_name.c_str());
        if (!b.gdal->error.empty()) report(messages, Message::reason, b.gdal->error.c_str());
    } else {
        report_grid_read_failure(input_name, *b.reader, messages);
    }
}

bool band_scaling_stage(BandRun& b, const Region& region, const std::string& input_name, SpillFile& spill_file,
                        ScaleSettings& settings, ValueRange& scanned, const MessageSink& messages) {
    if (settings.clamp) {
        use_given_range(settings);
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
        report_band_read_failure(input_name, b, messages);
        return false;
    }
    report(messages, Message::value_range, scan.range.min_value, scan.range.max_value);
    scanned = scan.range;
    use_scanned_range(scan.range, settings, messages);
    return true;
}


// ---- The passes, whatever the source.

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

// A raw grid's region, its file read directly.
void raw_pass_source(PassSource& s, GridReader& reader, const Region& region, const GridInfo& grid) {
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
        s.kept.fd = b.kept_fd;
        s.kept.buffer = grid_buffer;
        s.kept.buffer_size = grid_buffer_size;
        s.kept.columns = kept.columns;
        raw_pass_source(s, s.kept, whole_grid(kept), kept);
        s.reader = nullptr;
        s.gdal = nullptr;
    } else if (b.samples) {
        s.band_window = BandWindow{&b.band, region, &b.memory.buffers};
        s.feed = band_sample_feed(s.band_window);
        s.grid = spilled_sample_grid(b.band, region);
    } else {
        s.samples = false;
        s.band = b.use_kept ? &b.kept : &b.band;
        s.window = b.use_kept ? Region{0, b.kept.columns, 0, b.kept.rows} : region;
        s.buffers = &b.memory.buffers;
        if (b.use_kept) s.gdal = nullptr, s.reader = nullptr;
    }
}

void report_source_read_failure(const PassSource& s, const std::string& input_name, const MessageSink& messages) {
    if (s.reader) {
        report_grid_read_failure(input_name, *s.reader, messages);
        return;
    }
    report(messages, Message::input_read_failed, input_name.c_str());
    if (s.gdal && !s.gdal->error.empty()) report(messages, Message::reason, s.gdal->error.c_str());
}

// The image as rows of levels (-r, -t): resampled, or each pixel its own
// sample's level.
ResampleResult level_rows(PassSource& s, const RunState& run, const ImageSize& size, LevelRow on_row, void* context,
                          const MessageSink& messages) {
    const ProgressScope progress(progress_stream(messages), run.region);
    const auto w = static_cast<std::int32_t>(size.width), h = static_cast<std::int32_t>(size.height);
    if (s.samples) return resample_feed(s.feed, s.grid, run.settings, w, h, on_row, context, progress.hook());
    return resample_band(*s.band, s.window, *s.buffers, run.settings, w, h, on_row, context, progress.hook());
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
    if (result.pass == PassResult::read_failed) {
        report_source_read_failure(s, run.input_name, messages);
        return false;
    }
    return true;
}

bool put_levels(void* context, const std::uint16_t* levels, std::int64_t count) {
    return encoder_put_levels(*static_cast<ImageEncoder*>(context), levels, count);
}

// One image, of the region's size or of the size -r asks for, with its
// sidecar under -w.
bool image_stage(PassSource& s, RunState& run, SidecarFacts* sidecar, const MessageSink& messages) {
    const ImageSize size = image_size(run);
    const ImageFormat& format = *run.format;
    ConversionFiles files{run.input_name, run.output_name, format, run.image, run.image_block.get(),
                          run.grid_buffer.get(), sidecar};
    ImageWriting w;
    begin_image(w, files, size.width, size.height, messages);
    ImageEncoder& encoder = w.encoder;
    ResampleResult result;
    if (w.begun && s.samples && !run.resample.on) {
        // Stored samples straight into the format's layout.
        const ProgressScope progress(progress_stream(messages), run.region);
        const ConversionResult r = convert_feed(s.feed, encoder, s.grid, run.settings, progress.hook());
        result.pass = r.pass;
        result.clamped = r.clamped;
    } else if (w.begun) {
        result = level_rows(s, run, size, put_levels, &encoder, messages);
    }
    // The sidecar is made now that the clamped samples are counted; a PNG
    // carries the same text.
    const std::string sidecar_text = sidecar_text_of(files, result.clamped);
    if (w.begun && result.pass == PassResult::ok && !result.out_of_memory)
        encoder_finish(encoder, sidecar ? &sidecar_text : nullptr);
    sink_finish(w.sink);  // what was converted goes out, a read error or not
    if (!pass_succeeded(result, s, run, size, messages)) return false;
    // Close and give the image its name before "Done!", so that a late
    // failure (a full disk, a failed close or rename) is still reported;
    // after one, the image is discarded.
    const std::uint64_t bytes = file_size_of(format, size);
    if (!w.begun || encoder.failed || w.sink.failed || result.pass == PassResult::sink_failed) {
        report_write_failure(run.output_name, format, run.image, w.sink.error, bytes, messages);
        return false;
    }
    if (!commit_outputs(files, sidecar_text, bytes, messages)) return false;
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, run.settings.clamp_low, run.settings.clamp_high);
    return true;
}

// -t: the image as a set of tiles, given their names together at the end.
bool tile_stage(PassSource& s, RunState& run, const TileLayout& layout, TileSet& set,
                const SidecarFacts* sidecar, const MessageSink& messages) {
    const ImageSize size = image_size(run);
    const ImageFormat& format = *run.format;
    // What a killed run of this set left goes before this one makes a file.
    const std::int64_t removed = claim_tile_folder(set.folder, run.output_name, layout);
    if (removed > 0) report(messages, Message::killed_tile_set_files_removed, removed);
    report(messages, Message::tiles_written, layout.across, layout.down, format.name, int{layout.size},
           int{layout.size});
    report(messages, Message::conversion_started);
    auto failed = [&]() {
        const auto tile = static_cast<std::size_t>(set.failed_tile);
        const std::string name = set.failed_tile < 0 ? run.output_name
                                 : set.failed_sidecar ? sidecar_name(set.names[tile])
                                                      : set.names[tile];
        const ImageOutput* output = set.failed_tile < 0 ? nullptr
                                    : set.failed_sidecar ? set.sidecars[tile].get()
                                                         : set.outputs[tile].get();
        const int error = set.error != 0 ? set.error : output ? output->error : 0;
        discard_tile_set(set);
        report_output_failure(name, output, set.failed_sidecar ? sidecar_file_kind : format,
                              set.failure == TileFailure::open ? OutputStep::open : OutputStep::write, error,
                              messages);
        return false;
    };
    if (!open_tile_set(set, layout, format, run.output_name, sidecar)) {
        report(messages, Message::image_rows_not_allocated, static_cast<int>(size.width), static_cast<int>(size.height));
        return false;
    }
    ResampleResult result;
    // Stored samples go straight into the tiles, unless the image is
    // resampled, the format compresses rows or the band is read as numbers
    // (the tiles take levels then).
    if (run.resample.on || format.compressed || !s.samples) {
        auto put_row = [](void* context, const std::uint16_t* levels, std::int64_t count) {
            return put_tile_set_row(*static_cast<TileSet*>(context), levels, count);
        };
        result = level_rows(s, run, size, put_row, &set, messages);
        if (!pass_succeeded(result, s, run, size, messages)) {
            discard_tile_set(set);
            return false;
        }
    } else {
        set.rule = make_pixel_rule(s.grid, run.settings);
        const ProgressScope progress(progress_stream(messages), run.region);
        result.pass = for_each_feed_piece(
            s.feed,
            [&](const unsigned char* bytes, std::int64_t count) { return put_tile_set_samples(set, bytes, count); },
            progress.hook());
        result.clamped = set.clamped;
        if (result.pass == PassResult::read_failed) {
            report_source_read_failure(s, run.input_name, messages);
            discard_tile_set(set);
            return false;
        }
    }
    if (result.pass != PassResult::ok || !finish_tile_set(set)) return failed();
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, run.settings.clamp_low, run.settings.clamp_high);
    return true;
}

bool names_standard_input(const std::string& name) {
    const std::string own = "/proc/" + std::to_string(getpid());
    auto is_descriptor_0 = [&](const std::string& path) {
        if (path == own + "/fd/0") return true;
        const std::string task = own + "/task/";
        if (path.compare(0, task.size(), task) != 0 || path.size() < task.size() + 6) return false;
        const std::size_t digits_end = path.find('/', task.size());
        if (digits_end == std::string::npos || digits_end == task.size()) return false;
        for (std::size_t k = task.size(); k < digits_end; ++k)
            if (path[k] < '0' || path[k] > '9') return false;
        return path.compare(digits_end, std::string::npos, "/fd/0") == 0;
    };
    std::vector<std::string> left;  // components still to walk, the next one last
    auto push = [&](const std::string& path) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at <= path.size()) {
            const std::size_t slash = std::min(path.find('/', at), path.size());
            parts.push_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        left.insert(left.end(), parts.rbegin(), parts.rend());
    };
    std::string resolved;  // absolute, without a trailing slash; empty for the root
    if (name.empty()) return false;
    if (name[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return false;
        resolved = cwd[1] == '\0' ? "" : cwd;
    }
    push(name);
    for (int links = 0; !left.empty();) {
        const std::string part = left.back();
        left.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            resolved.erase(std::min(resolved.rfind('/'), resolved.size()));
            continue;
        }
        const std::string candidate = resolved + "/" + part;
        if (is_descriptor_0(candidate)) return left.empty() || (left.size() == 1 && left.back().empty());
        struct stat info;
        if (lstat(candidate.c_str(), &info) != 0) return false;
        if (!S_ISLNK(info.st_mode)) {
            resolved = candidate;
            continue;
        }
        if (++links > 40) return false;
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
        const ssize_t got = readlink(candidate.c_str(), target.data(), target.size());
        if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return false;
        const std::string text(target.data(), static_cast<std::size_t>(got));
        if (text[0] == '/') resolved.clear();
        push(text);
    }
    return false;
}

// A grid named as standard input ("/dev/stdin", in any spelling) that is a
// regular file holding the dialogue's answers first: opening the name starts
// a new read position at 0, so the grid is taken to begin where the dialogue
// stopped reading (standard input is unbuffered, so that is right after the
// answers), as it does on a pipe.
void skip_answers_before_the_grid(const std::string& name, const RunStreams& io, InputFacts& input) {
    if (!input.regular) return;
    const int fd = fileno(io.in);
    struct stat info;
    if (fd != 0 || fstat(fd, &info) != 0 || !same_file(identity_of(info), input.identity)) return;
    if (!names_standard_input(name)) return;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at <= 0 || at > input.size) return;
    input.start = static_cast<std::uint64_t>(at);
    input.size -= at;
}

}  // namespace

int run_converter(int argc, const char* const* argv, RunStreams io) {
    RunState run;
    run.io = io;
    if (const int answered = answer_help_or_version(argc, argv, io.out, io.err); answered >= 0) return answered;
    if (argc < 3) {
        print_usage(run.io.err);
        return 1;
    }
    if (!parse_command_line(run, argc, argv)) return 1;
    if (run.value_report) return run_value_report(run, argc, argv);
    run.input_name = argv[argc - 2];
    run.output_name = argv[argc - 1];
    if (!run.format) run.format = &format_for_name(run.output_name.c_str());
    const ImageFormat& format = *run.format;
    std::FILE* err = run.io.err;

    // The whole job is checked before the image is opened.
    if (!open_grid_input(run.input_name, run.input, run.input_facts, err)) return 1;
    if (!choose_reader(run)) return 1;
    // A raster read through GDAL carries its own shape and is read by GDAL,
    // as often as the run needs; the raw grid's checks are for raw grids.
    const bool raster = run.raster.api != nullptr;
    if (!raster) check_header_beside(run.input_name, run, err);
    check_image_name(run.output_name, err);
    if (!check_grid_has_samples(run.grid, err)) return 1;
    if (!raster && !check_grid_is_raw(run.input_name, run.input_facts, run.grid, err)) return 1;
    if (!raster && !check_input_can_be_read_twice(run.input_name, run.input, run.settings, err)) return 1;
    // A tile set writes its tiles only, checked once their number is known.
    const bool tiled = run.tile_size > 0;
    if (!tiled) {
        if (!check_output_is_not_an_input(run.output_name, run.input_name, run.input_facts, run.headers, err))
            return 1;
        if (!check_output_is_an_image(run.output_name, format, err)) return 1;
        if (run.sidecar && !check_sidecar(run, err)) return 1;
        if (!open_output(run.output_name, format, run.image, err)) return 1;
        keep_image_stream_clean(run.image, run.io);
    }
    if (!allocate_buffers(run.grid_buffer, run.image_block, err)) return 1;
    if (run.region_request.choice == RegionChoice::window) {
        if (!choose_window(run)) return 1;
    } else if (!choose_region(run.region_request, run.grid, run.quiet, run.io, run.region)) {
        return 1;
    }
    if (!raster) skip_answers_before_the_grid(run.input_name, run.io, run.input_facts);
    const ImageSize size = image_size(run);
    if (!check_image_size(size, tiled, format, err)) return 1;
    if (!check_resample(run, err)) return 1;
    if (!raster && !check_grid_length(run.input_name, run.input_facts, run.grid, run.region, err)) return 1;
    if (!raster) warn_grid_size(run.input_name, run.input_facts, run.grid, err);
    TileLayout layout;
    if (tiled && !prepare_tiles(run, size, layout, err)) return 1;

    const MessageSink messages{err, run.quiet};
    if (!tiled && !reserve_stage(run.output_name, format, run.image, size, messages)) return 1;
    GridReader reader = make_grid_reader(run.input.get(), run.input_facts, run.grid, run.grid_buffer.get());
    // A raster through GDAL, or a raw grid's window that reaches past its
    // edges, is read as a band (raster/band_pass.h); a raw grid's region
    // otherwise straight from its file.
    const bool as_band = raster || run.region_padded;
    BandRun b;
    RawBand raw;
    SpillFile spill_file;
    ValueRange scanned;
    if (as_band) {
        if (raster) {
            b.gdal = &run.raster;
            b.band = gdal_band_source(run.raster);
        } else {
            b.reader = &reader;
            b.band = raw_band_source(raw, reader, run.grid);
        }
        b.samples = sample_path_takes(b.band, run.region);
        if (!allocate_band_memory(b.samples, run.region, b.memory, err)) return 1;
        // Decoding a compressed raster twice costs more than keeping what the
        // scan read; an uncompressed GeoTIFF is read again faster than that.
        if (raster && run.settings.scale && !run.settings.clamp && !run.raster.info.cheap_to_read_again)
            open_spill(tiled ? tile_spill_place(run.output_name, format, layout)
                             : image_spill_place(run.image, format, size),
                       spill_size(b.band, run.raster.info.sample_bytes, run.region), spill_file);
        b.spill.doubles = spill_needs_doubles(b.band.is_float, run.raster.info.sample_bytes);
        if (run.settings.scale &&
            !band_scaling_stage(b, run.region, run.input_name, spill_file, run.settings, scanned, messages))
            return 1;
    } else if (run.settings.scale && !scaling_stage(reader, run.region, run, run.settings, scanned, messages)) {
        return 1;
    }
    report(messages, Message::coefficient, run.settings.coefficient);
    SidecarFacts sidecar;
    if (run.sidecar) sidecar = sidecar_facts(run, scanned);
    PassSource source;
    if (as_band) {
        band_pass_source(source, b, run.region, run.grid_buffer.get());
    } else {
        raw_pass_source(source, reader, run.region, run.grid);
    }
    if (tiled) {
        TileSet set;
        if (!tile_stage(source, run, layout, set, run.sidecar ? &sidecar : nullptr, messages)) return 1;
    } else if (!image_stage(source, run, run.sidecar ? &sidecar : nullptr, messages)) {
        return 1;
    }
    report(messages, Message::done);
    return 0;
}
