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
#include <sys/stat.h>
#include <unistd.h>

#include "app/command_line.h"
#include "app/grid_input.h"
#include "app/image_output.h"
#include "app/progress.h"
#include "app/region_dialogue.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "app/sidecar.h"
#include "app/value_report.h"
#include "raster/grid_reader.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/value_scaling.h"

namespace {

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

bool check_image_size(const Region& region, const ImageFormat& format, std::FILE* err) {
    const std::int64_t width = region_width(region);
    const std::int64_t height = region_height(region);
    if (width <= format.max_dimension && height <= format.max_dimension) return true;
    report(err, Message::image_too_large, width, height, format.name);
    return false;
}

// The terminal progress of a pass, unless the run is quiet.
std::FILE* progress_stream(const MessageSink& messages) {
    return messages.quiet ? nullptr : messages.err;
}

bool scaling_stage(GridReader& reader, const Region& region, const GridInfo& grid, const std::string& input_name,
                   ScaleSettings& settings, ValueRange& scanned, const MessageSink& messages) {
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
    scanned = scan.range;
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
    SidecarFacts* sidecar;  // null without -w
};

// The sidecar's name must not lead to an input either, nor hold anything
// but an earlier sidecar; both are settled before anything is read.
bool check_sidecar(const RunState& run, std::FILE* err) {
    const std::string name = sidecar_name(run.output_name);
    if (!check_output_is_not_an_input(name, run.input_name, run.input_facts, run.headers, err)) return false;
    switch (check_sidecar_destination(name)) {
    case SidecarDestination::ok: return true;
    case SidecarDestination::not_a_sidecar: report(err, Message::output_not_a_sidecar, name.c_str()); return false;
    case SidecarDestination::cannot_open: break;
    }
    report(err, Message::output_open_failed, name.c_str());
    return false;
}

// What the sidecar says of this run, all but what the conversion counts.
SidecarFacts sidecar_facts(const RunState& run, const ValueRange& scanned) {
    SidecarFacts facts;
    facts.image_name = run.output_name;
    facts.format = run.format->word;
    facts.width = region_width(run.region);
    facts.height = region_height(run.region);
    facts.grid_name = run.input_name;
    facts.grid = run.grid;
    facts.region = run.region;
    facts.levels = level_mapping(run.settings, scanned.min_value, scanned.max_value);
    return facts;
}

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
    }
    // The sidecar is made now that the clamped samples are counted; a PNG
    // carries the same text.
    std::string sidecar_text;
    if (files.sidecar) {
        files.sidecar->clamped = result.clamped;
        sidecar_text = sidecar_json(*files.sidecar);
    }
    if (begun && result.pass == PassResult::ok) encoder_finish(encoder, files.sidecar ? &sidecar_text : nullptr);
    sink_finish(sink);  // what was converted goes out, a read error or not
    if (result.pass == PassResult::read_failed) {
        report(messages, Message::input_read_failed, files.input_name.c_str());
        return false;
    }
    // Close and give the image its name before "Done!", so that a late
    // failure (a full disk, a failed close or rename) is still reported;
    // after one, the run's end discards the image. The sidecar is put in
    // place with it, all or nothing.
    bool committed = begun && !encoder.failed && !sink.failed;
    if (committed) {
        if (files.sidecar) {
            const std::vector<CompanionFile> companions{
                CompanionFile{sidecar_name(files.output_name), sidecar_text}};
            committed = commit_image_output_with(files.image, companions);
        } else {
            committed = commit_image_output(files.image);
        }
    }
    if (!committed) {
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

}  // namespace

int run_converter(int argc, const char* const* argv, RunStreams io) {
    RunState run;
    run.io = io;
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

    if (!open_grid_input(run.input_name, run.input, run.input_facts, err)) return 1;
    if (!check_output_is_not_an_input(run.output_name, run.input_name, run.input_facts, run.headers, err)) return 1;
    if (!check_output_is_an_image(run.output_name, format, err)) return 1;
    if (run.sidecar && !check_sidecar(run, err)) return 1;
    if (!open_output(run.output_name, run.image, err)) return 1;
    keep_image_stream_clean(run.image, run.io);
    if (!allocate_buffers(run.grid.columns, run.grid_buffer, run.image_block, err)) return 1;
    if (!choose_region(run.region_request, run.grid, run.quiet, run.io, run.region)) return 1;
    skip_answers_before_the_grid(run.input_name, run.io, run.input_facts);
    if (!check_image_size(run.region, format, err)) return 1;
    if (!check_grid_length(run.input_name, run.input_facts, run.grid, run.region, err)) return 1;
    warn_grid_size(run.input_name, run.input_facts, run.grid, err);

    const MessageSink messages{err, run.quiet};
    GridReader reader = make_grid_reader(run.input.get(), run.input_facts, run.grid, run.grid_buffer.get());
    ValueRange scanned;
    if (run.settings.scale &&
        !scaling_stage(reader, run.region, run.grid, run.input_name, run.settings, scanned, messages))
        return 1;
    report(messages, Message::coefficient, run.settings.coefficient);
    SidecarFacts sidecar;
    if (run.sidecar) sidecar = sidecar_facts(run, scanned);
    if (!conversion_stage(reader, run.region, run.grid, run.settings,
                          ConversionFiles{run.input_name, run.output_name, format, run.image, run.image_block.get(),
                                          run.sidecar ? &sidecar : nullptr},
                          messages))
        return 1;
    report(messages, Message::done);
    return 0;
}
