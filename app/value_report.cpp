#include "app/value_report.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/stat.h>

#include "app/command_line.h"
#include "app/grid_input.h"
#include "app/header_file.h"
#include "app/progress.h"
#include "app/run_messages.h"
#include "raster/value_scaling.h"

std::string own_header_name(const std::string& grid_name, bool upper_case) {
    const std::size_t slash = grid_name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = grid_name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    const bool has_extension = dot != std::string::npos && dot > base;
    return (has_extension ? grid_name.substr(0, dot) : grid_name) + (upper_case ? ".HDR" : ".hdr");
}

namespace {

// The header beside a grid, if there is one, read into a fresh shape. False
// after an error whose message has been written (one that is there but
// cannot be read or is refused).
bool read_own_header(const std::string& grid_name, std::FILE* err, GridInfo& grid) {
    grid = GridInfo{};
    for (const bool upper : {true, false}) {
        const std::string name = own_header_name(grid_name, upper);
        struct stat info;
        if (stat(name.c_str(), &info) != 0 && errno == ENOENT) continue;
        HeaderReport findings;
        switch (read_header_file(name.c_str(), grid, findings)) {
        case HeaderStatus::open_failed: report(err, Message::header_open_failed, name.c_str()); return false;
        case HeaderStatus::read_failed: report(err, Message::header_read_failed, name.c_str()); return false;
        case HeaderStatus::ok: break;
        }
        return report_header_findings(err, name.c_str(), grid, findings);
    }
    return true;
}

struct SetTotals {
    bool has_range = false;
    ValueRange range;
    std::int64_t valid_samples = 0, nodata_samples = 0;
};

// One grid: false after an error whose message has been written.
bool report_grid(const std::string& name, const GridInfo& grid, unsigned char* buffer, const MessageSink& messages,
                 std::FILE* out, SetTotals& totals) {
    std::FILE* err = messages.err;
    FilePtr file;
    InputFacts facts;
    if (!open_grid_input(name, file, facts, err)) return false;
    const Region region = whole_grid(grid);
    if (!check_grid_length(name, facts, grid, region, err)) return false;
    warn_grid_size(name, facts, grid, err);
    GridReader reader = make_grid_reader(file.get(), facts, grid, buffer);
    CensusResult result;
    {
        const ProgressScope progress(messages.quiet ? nullptr : err, region);
        result = census_value_range(reader, region, grid, progress.hook());
    }
    if (result.pass != PassResult::ok) {
        report(err, Message::input_read_failed, name.c_str());
        return false;
    }
    const ValueCensus& c = result.census;
    ValueTableRow row;
    row.file = name.c_str();
    row.columns = grid.columns;
    row.rows = grid.rows;
    row.nodata = grid.nodata;
    row.little_endian = grid.byte_order == ByteOrder::little_endian;
    row.has_range = c.valid_samples > 0;
    row.min_value = c.range.min_value;
    row.max_value = c.range.max_value;
    row.valid_samples = c.valid_samples;
    row.nodata_samples = c.nodata_samples;
    print_value_table_row(out, row);
    std::fflush(out);
    if (row.has_range) {
        totals.range.min_value = totals.has_range ? std::min(totals.range.min_value, c.range.min_value)
                                                  : c.range.min_value;
        totals.range.max_value = totals.has_range ? std::max(totals.range.max_value, c.range.max_value)
                                                  : c.range.max_value;
        totals.has_range = true;
    }
    totals.valid_samples += c.valid_samples;
    totals.nodata_samples += c.nodata_samples;
    return true;
}

}  // namespace

int run_value_report(RunState& run, int argc, const char* const* argv) {
    std::FILE* err = run.io.err;
    std::FILE* out = run.io.out;
    run.grid_buffer.reset(new (std::nothrow) unsigned char[grid_buffer_size]);
    if (!run.grid_buffer) {
        report(err, Message::rows_not_allocated, int{run.grid.columns});
        return 1;
    }
    const MessageSink messages{err, run.quiet};
    // -h describes every grid; without it each grid brings its own.
    const bool shared_header = !run.headers.empty();
    print_value_table_head(out);
    std::fflush(out);
    SetTotals totals;
    bool failed = false;
    for (int i = run.first_grid; i < argc; ++i) {
        const std::string name = argv[i];
        GridInfo grid = run.grid;
        if (!shared_header && !read_own_header(name, err, grid)) {
            failed = true;
            continue;
        }
        if (!report_grid(name, grid, run.grid_buffer.get(), messages, out, totals)) failed = true;
    }
    if (argc - run.first_grid > 1) {
        ValueTableRow all;
        all.file = "all";
        all.has_shape = false;
        all.has_range = totals.has_range;
        all.min_value = totals.range.min_value;
        all.max_value = totals.range.max_value;
        all.valid_samples = totals.valid_samples;
        all.nodata_samples = totals.nodata_samples;
        print_value_table_row(out, all);
    }
    // A table that did not reach its reader (a full disk, a closed pipe) is
    // an error like any lost output.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        report(err, Message::report_write_failed);
        return 1;
    }
    return failed ? 1 : 0;
}
