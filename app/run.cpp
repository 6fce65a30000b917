// The run sequence, each stage in a file named after it:
// - the option table (app/command_line.h), or -i's report
//   (app/value_report.h), or --help and --version;
// - the grid file, opened once and probed once (app/grid_input.h), and its
//   driver: the raw grid reader, or GDAL (app/source_driver.h);
// - the checks of the whole job before anything is read or created: a grid
//   with samples, a raw grid and not another kind of file, one that can be
//   read as often as the run needs, outputs that may be replaced and are no
//   input (app/output_checks.h); then the image's destination, the I/O
//   buffers, the region (the command line, -g's window, or the dialogue),
//   the sizes, a tile set's names, the space reserved;
// - where the passes read (app/pass_source.h: the raw grid's region, or a
//   band), the range the levels are scaled by (app/scan_stage.h: -m, or a
//   scan), the coefficient, the sidecar's facts;
// - the destination: one image (app/image_stage.h) or a tile set
//   (app/tile_stage.h), each committed with its sidecars as one
//   (app/output_set.h); then "Done!".
// Each stage takes what it uses and says whether it succeeded; a stage that
// fails has written its message (app/run_messages.h), with the system's
// reason when a system call failed, and the run ends with status 1. A quiet
// run (-q) leaves out the progress lines, never an error or a warning.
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
#include "app/image_stage.h"
#include "app/output_checks.h"
#include "app/pass_source.h"
#include "app/scan_stage.h"
#include "app/standard_input_name.h"
#include "app/tile_stage.h"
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
#include "raster/value_scaling.h"

namespace {

// elevpack tile.dem -y: an option after the grid's name became the image's.
// A file may be named so, so the run goes on, but says it. Every option is a
// dash and a letter; "-1" or "-_" is some file's name.
void check_image_name(const std::string& name, std::FILE* err) {
    const char c = name.size() == 2 && name[0] == '-' ? name[1] : '\0';
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) report(err, Message::image_named_like_an_option, name.c_str());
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
                                 run.trust_sources, run.raster, run.io.err, run.workers.threads)) {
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
    set_worker_threads(run.workers, thread_count(run.threads));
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
    // The signal handlers are set up once for every output the run checks,
    // opens and commits (a tile set's checks open a trial tile first).
    const StopHandlersHeld stop_handlers;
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
        // Decoding a compressed raster twice costs more than keeping what the
        // scan read, beside the image or the tiles.
        const SpillPlace place = tiled ? tile_spill_place(run.output_name, format, layout)
                                       : image_spill_place(run.image, format, size);
        if (!open_band_run(b, run, reader, raw, place, spill_file, err)) return 1;
    }
    // A range given with -m stands for the scan.
    if (run.settings.scale && run.settings.clamp) {
        use_given_range(run.settings);
    } else if (run.settings.scale) {
        const bool scanned_ok =
            as_band ? band_scaling_stage(b, run.region, run.input_name, spill_file, run.settings, scanned, messages)
                    : scaling_stage(reader, run.region, run, run.settings, scanned, messages);
        if (!scanned_ok) return 1;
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
