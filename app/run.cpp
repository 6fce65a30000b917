#include "app/run.h"

#include <cstring>
#include <new>
#include <sys/stat.h>

#include "app/progress.h"
#include "app/region_dialogue.h"
#include "raster/grid_reader.h"
#include "raster/tga_writer.h"
#include "raster/value_scaling.h"

namespace {

void print_usage(std::FILE* err) {
    std::fprintf(err, "ELEVPACK v0.91: reads binary .DEM file and converts it to 16-bit .TGA.\n");
    std::fprintf(err, "Written by the elevpack developers (elevpack@example.org)\n");
    std::fprintf(err, "Based on elevpack v0.90 by the elevpack developers\n");
    std::fprintf(err, "\nUsage: elevpack [-h headerfile] [-n] [-s] dem_file tga_file\n\n");
    std::fprintf(err, " -h headerfile specifies headerfile (.HDR) for .DEM file. \n");
    std::fprintf(err, " -s scale output (maximum data value is scaled to maximum .TGA value). \n");
    std::fprintf(err, " -n scale and normalize output (minimum value is translated to level 1). \n");
}

bool read_header(RunState& run, const char* path) {
    FileIdentity identity;
    switch (read_header_file(path, run.grid, &identity)) {
    case HeaderStatus::open_failed:
        std::fprintf(run.io.err, "Error opening header file %s\n", path);
        return false;
    case HeaderStatus::read_failed:
        std::fprintf(run.io.err, "Error reading header file %s\n", path);
        return false;
    case HeaderStatus::ok:
        break;
    }
    // Row buffers cannot be sized from a negative shape.
    if (run.grid.rows < 0 || run.grid.columns < 0) {
        std::fprintf(run.io.err, "Error in header file %s: negative number of rows or columns\n", path);
        return false;
    }
    run.header_names.push_back(path);
    run.header_files.push_back(identity);
    return true;
}

bool open_input(RunState& run) {
    run.input.reset(std::fopen(run.input_name.c_str(), "rb"));
    struct stat info;
    if (!run.input || fstat(fileno(run.input.get()), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fprintf(run.io.err, "Error opening input file %s\n", run.input_name.c_str());
        return false;
    }
    run.input_is_regular = S_ISREG(info.st_mode);
    run.input_size = info.st_size;
    run.input_file_identity = FileIdentity{info.st_dev, info.st_ino, run.input_is_regular};
    return true;
}

bool same_file(const FileIdentity& a, const struct stat& b) {
    return a.regular && S_ISREG(b.st_mode) && a.device == b.st_dev && a.inode == b.st_ino;
}

// Opening the image truncates it, so it must not be one of the inputs under
// another name.
bool check_output_is_not_an_input(RunState& run) {
    struct stat info;
    if (stat(run.output_name.c_str(), &info) != 0) return true;
    const char* clash = nullptr;
    if (same_file(run.input_file_identity, info)) {
        clash = run.input_name.c_str();
    } else {
        for (std::size_t i = 0; i < run.header_files.size() && !clash; ++i)
            if (same_file(run.header_files[i], info)) clash = run.header_names[i].c_str();
    }
    if (!clash) return true;
    std::fprintf(run.io.err, "Error: output file %s is the same file as input %s\n", run.output_name.c_str(), clash);
    return false;
}

bool open_output(RunState& run) {
    run.output.reset(std::fopen(run.output_name.c_str(), "wb"));
    if (!run.output) {
        std::fprintf(run.io.err, "Error opening output file %s\n", run.output_name.c_str());
        return false;
    }
    return true;
}

bool allocate_rows(RunState& run) {
    // columns >= 0 here; at least one byte, so that an empty row is still a
    // valid buffer.
    const std::uint64_t columns = static_cast<std::uint64_t>(run.grid.columns);
    run.input_row.reset(new (std::nothrow) unsigned char[columns * 2 + 1]);
    run.output_row.reset(new (std::nothrow) unsigned char[columns * 3 + 1]);
    if (!run.input_row || !run.output_row) {
        std::fprintf(run.io.err, "Error: not enough memory for rows of %d columns\n", run.grid.columns);
        return false;
    }
    return true;
}

bool check_image_size(const RunState& run) {
    const std::int64_t width = region_width(run.region);
    const std::int64_t height = region_height(run.region);
    if (width <= tga_max_dimension && height <= tga_max_dimension) return true;
    std::fprintf(run.io.err, "Error: image size %lld x %lld exceeds the TGA limit of 65535 x 65535\n",
                 static_cast<long long>(width), static_cast<long long>(height));
    return false;
}

// A regular grid file must hold every row up to the last selected one; a
// short file would otherwise turn into silent garbage.
bool check_input_length(const RunState& run) {
    if (!run.input_is_regular) return true;
    const std::uint64_t needed = row_offset(run.grid.columns, run.region.end_row);
    if (static_cast<std::uint64_t>(run.input_size) >= needed) return true;
    std::fprintf(run.io.err, "Error: input file %s is too short (%lld bytes, %lld needed)\n", run.input_name.c_str(),
                 static_cast<long long>(run.input_size), static_cast<long long>(needed));
    return false;
}

GridReader make_reader(RunState& run) {
    GridReader reader;
    reader.file = run.input.get();
    reader.row = run.input_row.get();
    reader.columns = run.grid.columns;
    return reader;
}

void report_read_error(const RunState& run) {
    std::fprintf(run.io.err, "Error reading input file %s\n", run.input_name.c_str());
}

void report_write_error(const RunState& run) {
    std::fprintf(run.io.err, "Error writing output file %s\n", run.output_name.c_str());
}

bool scaling_stage(RunState& run, GridReader& reader) {
    std::fprintf(run.io.err, "Starting scan ...\n");
    TerminalProgress progress;
    start_progress(progress, run.io.err, run.region);
    const ScanResult scan = scan_value_range(reader, run.region, run.grid, progress_hook(progress));
    finish_progress(progress);
    if (scan.pass != PassResult::ok) {
        report_read_error(run);
        return false;
    }
    std::fprintf(run.io.err, "Min value was %d, max value was %d \n", scan.range.min_value, scan.range.max_value);
    const Coefficient c = compute_coefficient(scan.range.min_value, scan.range.max_value, run.settings.normalize);
    if (c.nodata_area) std::fprintf(run.io.err, " Warning: Nodata area (probably sea) conversion!\n");
    run.settings.min_value = c.min_value;
    run.settings.coefficient = c.coefficient;
    return true;
}

bool conversion_stage(RunState& run, GridReader& reader) {
    const auto width = static_cast<std::uint16_t>(region_width(run.region));
    const auto height = static_cast<std::uint16_t>(region_height(run.region));
    ByteSink sink = file_sink(run.output.get());
    std::fprintf(run.io.err, "Writing TGA header with width = %d  and height = %d \n", width, height);
    write_tga_header(sink, width, height);
    std::fprintf(run.io.err, "Starting conversion...\n");
    TerminalProgress progress;
    start_progress(progress, run.io.err, run.region);
    const PassResult pass = convert_region(reader, sink, run.region, run.grid, run.settings, run.output_row.get(),
                                           progress_hook(progress));
    finish_progress(progress);
    if (pass == PassResult::read_failed) {
        report_read_error(run);
        return false;
    }
    // Flush and close before "Done!", so that a late failure (a full disk)
    // is still reported.
    std::FILE* output = run.output.release();
    const bool flushed = std::fflush(output) == 0;
    const bool closed = std::fclose(output) == 0;
    if (sink.failed || !flushed || !closed) {
        report_write_error(run);
        return false;
    }
    return true;
}

}  // namespace

bool parse_command_line(RunState& run, int argc, const char* const* argv) {
    // Options stand before the two file names; anything unknown is ignored.
    // The argument after "-h" is still compared with the options in its turn.
    for (int i = 1; i <= argc - 3; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0) {
            if (!read_header(run, argv[i + 1])) return false;
        } else if (std::strcmp(arg, "-n") == 0) {
            run.settings.scale = true;
            run.settings.normalize = true;
        } else if (std::strcmp(arg, "-s") == 0) {
            run.settings.scale = true;
            run.settings.normalize = false;
        }
    }
    return true;
}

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

    if (!open_input(run)) return 1;
    if (!check_output_is_not_an_input(run)) return 1;
    if (!open_output(run)) return 1;
    if (!allocate_rows(run)) return 1;
    if (!ask_region(run.grid, run.io.in, run.io.out, run.io.err, run.region)) return 1;
    if (!check_image_size(run)) return 1;
    if (!check_input_length(run)) return 1;

    GridReader reader = make_reader(run);
    if (run.settings.scale && !scaling_stage(run, reader)) return 1;
    std::fprintf(run.io.err, "Scaling coefficent is %d \n", run.settings.coefficient);
    if (!conversion_stage(run, reader)) return 1;
    std::fprintf(run.io.err, "Done!\n");
    return 0;
}
