// The run sequence: options and header files, the grid file, the image file,
// the I/O buffers, the region (from the command line or the dialogue), the
// size checks, the optional value scan (or the range given with -m, which
// stands for it), the coefficient, the image's header and the conversion
// pass in the image's format (-f, or by its name), then "Done!". Each stage takes what it uses and says whether it succeeded; a
// stage that fails has written its message (app/run_messages.h) and the run
// ends with status 1. A quiet run (-q) leaves out the progress lines, never
// an error or a warning.
#include "app/run.h"

#include <cstdint>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/command_line.h"
#include "app/image_output.h"
#include "app/progress.h"
#include "app/region_dialogue.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "app/tile_set.h"
#include "raster/grid_reader.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/pixel_levels.h"
#include "raster/resample.h"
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

// A regular grid file must hold every row up to the last selected one; a
// short file would otherwise turn into silent garbage.
bool check_input_length(const std::string& name, const InputFacts& input, const GridInfo& grid,
                        const Region& region, std::FILE* err) {
    if (!input.regular) return true;
    const std::uint64_t needed = row_offset(grid.columns, region.end_row);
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

// The image as rows of levels (-r, -t): resampled, or each pixel its own
// sample's level.
template <typename OnRow>
ResampleResult level_pass(GridReader& reader, const RunState& run, const ImageSize& size, OnRow&& on_row,
                          const MessageSink& messages) {
    const ProgressScope progress(progress_stream(messages), run.region);
    return for_each_resampled_row(reader, run.region, run.grid, run.settings, static_cast<std::int32_t>(size.width),
                                  static_cast<std::int32_t>(size.height), on_row, progress.hook());
}

// What a level pass's failure is called; true when it had none.
bool level_pass_succeeded(const ResampleResult& result, const RunState& run, const ImageSize& size,
                          const MessageSink& messages) {
    if (result.out_of_memory) {
        report(messages, Message::rows_not_allocated, static_cast<int>(size.width));
        return false;
    }
    if (result.pass == PassResult::read_failed) {
        report(messages, Message::input_read_failed, run.input_name.c_str());
        return false;
    }
    return true;
}

// -r without -t: one image of the asked size.
bool resampled_image_stage(GridReader& reader, RunState& run, const MessageSink& messages) {
    const ImageSize size = image_size(run);
    const ImageFormat& format = *run.format;
    const auto width = static_cast<std::uint16_t>(size.width);
    const auto height = static_cast<std::uint16_t>(size.height);
    const int fd = run.image.fd;
    const std::uint64_t bytes = image_file_size(format, width, height);
    if (bytes > 0) reserve_file_space(fd, bytes);
    ByteSink sink = fd_sink(fd, run.image_block.get(), image_block_size);
    report(messages, Message::header_written, format.name, int{width}, int{height});
    ImageEncoder encoder;
    const bool begun = encoder_begin(encoder, format, sink, width, height);
    report(messages, Message::conversion_started);
    ResampleResult result;
    if (begun) {
        result = level_pass(
            reader, run, size,
            [&](const std::uint16_t* levels, std::int64_t count) {
                return encoder_put_levels(encoder, levels, count);
            },
            messages);
        if (result.pass == PassResult::ok && !result.out_of_memory) encoder_finish(encoder);
    }
    sink_finish(sink);
    if (!level_pass_succeeded(result, run, size, messages)) return false;
    if (!begun || encoder.failed || sink.failed || !commit_image_output(run.image)) {
        report(messages, Message::output_write_failed, run.output_name.c_str());
        return false;
    }
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, run.settings.clamp_low, run.settings.clamp_high);
    return true;
}

// Each tile's file must pass what the image's would: not an input, not
// something other than an image, in a folder where it can be made.
bool check_tile_name(const std::string& name, const RunState& run, std::FILE* err) {
    if (!check_output_is_not_an_input(name, run.input_name, run.input_facts, run.headers, err)) return false;
    if (!check_output_is_an_image(name, *run.format, err)) return false;
    struct stat info;
    // A FIFO or a device is written directly; opening one to try would wait
    // for its reader.
    if (stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return true;
    ImageOutput probe;
    if (open_image_output(name.c_str(), probe)) return true;
    report(err, Message::output_open_failed, name.c_str());
    return false;
}

// Two rows of tiles are open at once while the row they share is written:
// one descriptor per tile, beside the grid and the standard streams. The
// soft limit is raised as far as allowed.
bool check_open_files(std::int64_t across, std::FILE* err) {
    constexpr std::int64_t others = 16;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // found out when the tiles open
    const std::int64_t needed = 2 * across + others;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<std::int64_t>(limit.rlim_cur) < needed) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || static_cast<std::int64_t>(limit.rlim_max) >= needed
                              ? static_cast<rlim_t>(needed)
                              : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || static_cast<std::int64_t>(limit.rlim_cur) >= needed) return true;
    report(err, Message::tile_row_too_wide, across, static_cast<std::int64_t>(limit.rlim_cur));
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
    if (!check_open_files(layout.across, err)) return false;
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            if (!check_tile_name(tile_name(run.output_name, x, y), run, err)) return false;
        }
    }
    return true;
}

// -t: the image as a set of tiles, given their names together at the end.
bool tile_stage(GridReader& reader, RunState& run, const TileLayout& layout, TileSet& set,
                const MessageSink& messages) {
    const ImageSize size = image_size(run);
    report(messages, Message::tiles_written, layout.across, layout.down, run.format->name, int{layout.size},
           int{layout.size});
    report(messages, Message::conversion_started);
    auto failed = [&]() {
        const char* name = set.failed_tile >= 0 ? set.names[static_cast<std::size_t>(set.failed_tile)].c_str()
                                                : run.output_name.c_str();
        report(messages, set.failure == TileFailure::open ? Message::output_open_failed : Message::output_write_failed,
               name);
        discard_tile_set(set);
        return false;
    };
    if (!open_tile_set(set, layout, *run.format, run.output_name)) {
        report(messages, Message::rows_not_allocated, static_cast<int>(size.width));
        return false;
    }
    ResampleResult result;
    // The image is the region: its samples go straight into the tiles,
    // unless the format compresses rows (it takes levels then).
    if (run.resample.on || run.format->compressed) {
        result = level_pass(
            reader, run, size,
            [&](const std::uint16_t* levels, std::int64_t count) { return put_tile_set_row(set, levels, count); },
            messages);
        if (!level_pass_succeeded(result, run, size, messages)) {
            discard_tile_set(set);
            return false;
        }
    } else {
        set.rule = make_pixel_rule(run.grid, run.settings);
        const ProgressScope progress(progress_stream(messages), run.region);
        result.pass = for_each_region_piece(
            reader, run.region,
            [&](const unsigned char* bytes, std::int64_t count) { return put_tile_set_samples(set, bytes, count); },
            progress.hook());
        result.clamped = set.clamped;
        if (result.pass == PassResult::read_failed) {
            report(messages, Message::input_read_failed, run.input_name.c_str());
            discard_tile_set(set);
            return false;
        }
    }
    if (result.pass != PassResult::ok || !finish_tile_set(set)) return failed();
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, run.settings.clamp_low, run.settings.clamp_high);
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
    // A tile set writes its tiles only, checked once their number is known.
    const bool tiled = run.tile_size > 0;
    if (!tiled) {
        if (!check_output_is_not_an_input(run.output_name, run.input_name, run.input_facts, run.headers, err))
            return 1;
        if (!check_output_is_an_image(run.output_name, format, err)) return 1;
        if (!open_output(run.output_name, run.image, err)) return 1;
        keep_image_stream_clean(run.image, run.io);
    }
    if (!allocate_buffers(run.grid.columns, run.grid_buffer, run.image_block, err)) return 1;
    if (!choose_region(run.region_request, run.grid, run.quiet, run.io, run.region)) return 1;
    skip_answers_before_the_grid(run.input_name, run.io, run.input_facts);
    const ImageSize size = image_size(run);
    if (!check_image_size(size, tiled, format, err)) return 1;
    if (!check_resample(run, err)) return 1;
    if (!check_input_length(run.input_name, run.input_facts, run.grid, run.region, err)) return 1;
    check_input_size(run.input_name, run.input_facts, run.grid, err);
    TileLayout layout;
    if (tiled && !prepare_tiles(run, size, layout, err)) return 1;

    const MessageSink messages{err, run.quiet};
    GridReader reader = make_reader(run);
    if (run.settings.scale &&
        !scaling_stage(reader, run.region, run.grid, run.input_name, run.settings, messages))
        return 1;
    report(messages, Message::coefficient, run.settings.coefficient);
    if (tiled) {
        TileSet set;
        if (!tile_stage(reader, run, layout, set, messages)) return 1;
    } else if (run.resample.on) {
        if (!resampled_image_stage(reader, run, messages)) return 1;
    } else if (!conversion_stage(reader, run.region, run.grid, run.settings,
                                 ConversionFiles{run.input_name, run.output_name, format, run.image,
                                                 run.image_block.get()},
                                 messages)) {
        return 1;
    }
    report(messages, Message::done);
    return 0;
}
