// The run sequence: options and header files, the grid file, the image file,
// the I/O buffers, the region, the size checks, the optional value scan, the
// coefficient, the TGA header and the conversion pass, then "Done!". Each
// stage takes what it uses and says whether it succeeded; a stage that fails
// has written its message (app/run_messages.h) and the run ends with status 1.
#include "app/run.h"

#include <cstdint>
#include <new>
#include <sys/stat.h>

#include "app/command_line.h"
#include "app/progress.h"
#include "app/region_dialogue.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "raster/grid_reader.h"
#include "raster/tga_writer.h"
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

// Opening the image truncates it, so it must not be one of the inputs under
// another name.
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

bool open_output(const std::string& name, FilePtr& file, std::FILE* err) {
    file.reset(std::fopen(name.c_str(), "wb"));
    if (!file) {
        report(err, Message::output_open_failed, name.c_str());
        return false;
    }
    return true;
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

bool choose_region(const GridInfo& grid, const RunStreams& io, Region& region) {
    switch (ask_region(grid, io.in, io.out, region)) {
    case RegionCheck::ok: return true;
    case RegionCheck::start_column: report(io.err, Message::start_column_out_of_range, grid.columns); break;
    case RegionCheck::start_row: report(io.err, Message::start_row_out_of_range, grid.rows); break;
    case RegionCheck::end_column: report(io.err, Message::end_column_out_of_range, grid.columns); break;
    case RegionCheck::end_row: report(io.err, Message::end_row_out_of_range, grid.rows); break;
    }
    return false;
}

bool check_image_size(const Region& region, std::FILE* err) {
    const std::int64_t width = region_width(region);
    const std::int64_t height = region_height(region);
    if (width <= tga_max_dimension && height <= tga_max_dimension) return true;
    report(err, Message::image_too_large, width, height);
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

bool scaling_stage(GridReader& reader, const Region& region, const GridInfo& grid, const std::string& input_name,
                   ScaleSettings& settings, std::FILE* err) {
    report(err, Message::scan_started);
    ScanResult scan;
    {
        const ProgressScope progress(err, region);
        scan = scan_value_range(reader, region, grid, progress.hook());
    }
    if (scan.pass != PassResult::ok) {
        report(err, Message::input_read_failed, input_name.c_str());
        return false;
    }
    report(err, Message::value_range, scan.range.min_value, scan.range.max_value);
    const Coefficient c = compute_coefficient(scan.range.min_value, scan.range.max_value, settings.normalize);
    if (c.nodata_area) report(err, Message::nodata_area);
    settings.min_value = c.min_value;
    settings.coefficient = c.coefficient;
    return true;
}

struct ConversionFiles {
    const std::string& input_name;
    const std::string& output_name;
    FilePtr& output;
    unsigned char* image_block;
};

bool conversion_stage(GridReader& reader, const Region& region, const GridInfo& grid,
                      const ScaleSettings& settings, ConversionFiles files, std::FILE* err) {
    // check_image_size has made sure both fit 16 bits.
    const auto width = static_cast<std::uint16_t>(region_width(region));
    const auto height = static_cast<std::uint16_t>(region_height(region));
    const int fd = fileno(files.output.get());
    reserve_file_space(fd, tga_file_size(region));  // where refused, the writes allocate as they go
    ByteSink sink = fd_sink(fd, files.image_block, image_block_size);
    report(err, Message::tga_header_written, int{width}, int{height});
    write_tga_header(sink, width, height);
    report(err, Message::conversion_started);
    ConversionResult result;
    {
        const ProgressScope progress(err, region);
        result = convert_region(reader, sink, region, grid, settings, progress.hook());
    }
    sink_finish(sink);  // what was converted goes out, a read error or not
    if (result.pass == PassResult::read_failed) {
        report(err, Message::input_read_failed, files.input_name.c_str());
        return false;
    }
    // Flush and close before "Done!", so that a late failure (a full disk)
    // is still reported.
    std::FILE* output = files.output.release();
    const bool flushed = std::fflush(output) == 0;
    const bool closed = std::fclose(output) == 0;
    if (sink.failed || !flushed || !closed) {
        report(err, Message::output_write_failed, files.output_name.c_str());
        return false;
    }
    return true;
}

GridReader make_reader(RunState& run) {
    GridReader reader;
    reader.fd = fileno(run.input.get());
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
    std::FILE* err = run.io.err;

    if (!open_input(run.input_name, run.input, run.input_facts, err)) return 1;
    if (!check_output_is_not_an_input(run.output_name, run.input_name, run.input_facts, run.headers, err)) return 1;
    if (!open_output(run.output_name, run.output, err)) return 1;
    if (!allocate_buffers(run.grid.columns, run.grid_buffer, run.image_block, err)) return 1;
    if (!choose_region(run.grid, run.io, run.region)) return 1;
    if (!check_image_size(run.region, err)) return 1;
    if (!check_input_length(run.input_name, run.input_facts, run.grid, run.region, err)) return 1;

    GridReader reader = make_reader(run);
    if (run.settings.scale &&
        !scaling_stage(reader, run.region, run.grid, run.input_name, run.settings, err))
        return 1;
    report(err, Message::coefficient, run.settings.coefficient);
    if (!conversion_stage(reader, run.region, run.grid, run.settings,
                          ConversionFiles{run.input_name, run.output_name, run.output, run.image_block.get()}, err))
        return 1;
    report(err, Message::done);
    return 0;
}
