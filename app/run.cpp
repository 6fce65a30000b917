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
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
    // A mistyped /dev/sdX, or a loop device over the grid itself.
    case ExistingImage::block_device: report(err, Message::output_block_device, name.c_str()); return false;
    case ExistingImage::unreadable: break;  // cannot tell, so do not replace it
    }
    const int error = errno;
    report(err, Message::output_open_failed, name.c_str());
    report_reason(err, error);
    return false;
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

// No terrain on Earth spans more than this from its lowest to its highest
// point (about 20 km from the deepest trench to the highest summit); a wider
// range is most likely a little-endian grid read the other way round.
constexpr std::int32_t widest_terrain = 30000;

bool scaling_stage(GridReader& reader, const Region& region, const RunState& run, ScaleSettings& settings,
                   ValueRange& scanned, const MessageSink& messages) {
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
    const Coefficient c = compute_coefficient(range.min_value, range.max_value, settings.normalize);
    // -s keeps 0 as the lowest level, so a negative sample (bathymetry, a
    // depression) wraps to the top of the range.
    if (!c.nodata_area && !settings.normalize && range.min_value < 0) report(messages, Message::negative_samples_wrap);
    if (c.nodata_area) report(messages, Message::nodata_area);
    settings.min_value = c.min_value;
    settings.coefficient = c.coefficient;
    return true;
}

// A write that failed: the error line, the system's reason and, for a full
// disk, the space the image needs and what its file system has free once the
// temporary is gone.
void report_write_failure(const std::string& name, const ImageFormat& format, ImageOutput& image, int error,
                          std::uint64_t image_size, const MessageSink& messages) {
    discard_image_output(image);
    if (image.failure == OutputFailure::not_an_image) {
        report(messages, Message::output_not_an_image, name.c_str(), format.kind_of_file);
        return;
    }
    report(messages, Message::output_write_failed, name.c_str());
    if (error == 0) return;
    report_reason(messages.err, error);
    // The size is known for every format but a compressed one.
    if ((error == ENOSPC || error == EDQUOT) && image.free_bytes >= 0 && image_size > 0)
        report(messages, Message::space_needed, static_cast<std::int64_t>(image_size), image.free_bytes);
}

// The space is reserved before anything is read, so that a full disk shows
// at once rather than after the passes.
std::uint64_t file_size_of(const ImageFormat& format, const Region& region) {
    return image_file_size(format, region_width(region), region_height(region));
}

bool reserve_stage(const std::string& name, const ImageFormat& format, ImageOutput& image, const Region& region,
                   const MessageSink& messages) {
    const std::uint64_t size = file_size_of(format, region);
    if (size == 0 || reserve_image_space(image, size)) return true;
    report_write_failure(name, format, image, image.error, size, messages);
    return false;
}

// The sink's writes, with the errno of the first one that failed.
struct WriteRecorder {
    bool (*write)(void* context, const unsigned char* data, std::size_t size) = nullptr;
    void* context = nullptr;
    int error = 0;
};

bool record_write(void* context, const unsigned char* data, std::size_t size) {
    auto& recorder = *static_cast<WriteRecorder*>(context);
    errno = 0;
    if (recorder.write(recorder.context, data, size)) return true;
    if (recorder.error == 0) recorder.error = errno != 0 ? errno : EIO;
    return false;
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
    ByteSink sink = fd_sink(files.image.fd, files.image_block, image_block_size);
    WriteRecorder recorder{sink.write, sink.context, 0};
    sink.write = record_write;
    sink.context = &recorder;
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
        report_grid_read_failure(files.input_name, reader, messages);
        return false;
    }
    // Close and give the image its name before "Done!", so that a late
    // failure (a full disk, a failed close or rename) is still reported;
    // after one, the image is discarded.
    const std::uint64_t size = file_size_of(files.format, region);
    if (!begun || encoder.failed || sink.failed) {
        report_write_failure(files.output_name, files.format, files.image, recorder.error, size, messages);
        return false;
    }
    // The sidecar is put in place with the image, all or nothing; when it is
    // the sidecar that failed, the messages name it.
    int failed_sidecar = -1;
    const std::string side = files.sidecar ? sidecar_name(files.output_name) : "";
    // A file put at the sidecar's name during the run is checked as one that
    // was there at the start.
    if (files.sidecar && check_existing_sidecar(side.c_str()) == ExistingSidecar::not_a_sidecar) {
        discard_image_output(files.image);
        report(messages, Message::output_not_a_sidecar, side.c_str());
        return false;
    }
    const bool committed = files.sidecar ? commit_image_output_with(files.image, {CompanionFile{side, sidecar_text}},
                                                                    &failed_sidecar)
                                         : commit_image_output(files.image);
    if (!committed && failed_sidecar >= 0) {
        if (files.image.failure == OutputFailure::not_an_image) {
            report(messages, Message::output_not_a_sidecar, side.c_str());
        } else {
            report(messages, Message::output_write_failed, side.c_str());
            if (files.image.error != 0) report_reason(messages.err, files.image.error);
        }
        return false;
    }
    if (!committed) {
        report_write_failure(files.output_name, files.format, files.image, files.image.error, size, messages);
        return false;
    }
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, settings.clamp_low, settings.clamp_high);
    return true;
}

// Whether `name` leads to this process's standard input through /proc, in
// any spelling: /dev/stdin, /dev/./stdin, //dev/stdin, /dev/fd/0,
// /proc/self/fd/0, or a link to one of them. The name is followed one
// component at a time, as the kernel does, up to the link that stands for
// descriptor 0 (which itself leads to whatever file that is).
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
    check_header_beside(run.input_name, run, err);
    if (!check_grid_has_samples(run.grid, err)) return 1;
    if (!check_grid_is_raw(run.input_name, run.input, run.input_facts, run.grid, err)) return 1;
    if (!check_input_can_be_read_twice(run.input_name, run.input, run.settings, err)) return 1;
    if (!check_output_is_not_an_input(run.output_name, run.input_name, run.input_facts, run.headers, err)) return 1;
    if (!check_output_is_an_image(run.output_name, format, err)) return 1;
    if (run.sidecar && !check_sidecar(run, err)) return 1;
    if (!open_output(run.output_name, format, run.image, err)) return 1;
    keep_image_stream_clean(run.image, run.io);
    if (!allocate_buffers(run.grid_buffer, run.image_block, err)) return 1;
    if (!choose_region(run.region_request, run.grid, run.quiet, run.io, run.region)) return 1;
    skip_answers_before_the_grid(run.input_name, run.io, run.input_facts);
    if (!check_image_size(run.region, format, err)) return 1;
    if (!check_grid_length(run.input_name, run.input_facts, run.grid, run.region, err)) return 1;
    warn_grid_size(run.input_name, run.input_facts, run.grid, err);

    const MessageSink messages{err, run.quiet};
    if (!reserve_stage(run.output_name, format, run.image, run.region, messages)) return 1;
    GridReader reader = make_grid_reader(run.input.get(), run.input_facts, run.grid, run.grid_buffer.get());
    ValueRange scanned;
    if (run.settings.scale && !scaling_stage(reader, run.region, run, run.settings, scanned, messages)) return 1;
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
