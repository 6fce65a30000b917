#include "app/value_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>

#include "app/command_line.h"
#include "app/grid_input.h"
#include "app/header_file.h"
#include "app/progress.h"
#include "app/run_messages.h"
#include "app/pass_source.h"
#include "app/source_driver.h"
#include "raster/band_pass.h"
#include "raster/value_scaling.h"

namespace {

// The header beside a grid, if there is one, read into a fresh shape. False
// after an error whose message has been written (one that is there but
// cannot be read or is refused).
bool read_own_header(const std::string& grid_name, std::FILE* err, GridInfo& grid) {
    grid = GridInfo{};
    const std::string name = header_beside(grid_name);
    if (name.empty()) return true;
    HeaderReport findings;
    switch (read_header_file(name.c_str(), grid, findings)) {
    case HeaderStatus::open_failed:
        report(err, Message::header_open_failed, name.c_str());
        report_reason(err, errno);
        return false;
    case HeaderStatus::read_failed:
        report(err, Message::header_read_failed, name.c_str());
        report_reason(err, errno);
        return false;
    case HeaderStatus::too_long: report(err, Message::header_too_long, name.c_str()); return false;
    case HeaderStatus::ok: break;
    }
    return report_header_findings(err, name.c_str(), grid, findings, false);
}

// One row of the table: a grid, or the line "all" (no shape).
struct TableRow {
    const char* file = "";
    const GridInfo* grid = nullptr;  // null for "all"
    const ElevpackBandInfo* raster = nullptr;  // or a raster's facts
    bool has_range = false;          // false when no sample was valid
    ValueRange range;
    std::int64_t valid_samples = 0, nodata_samples = 0;
};

// A name as one field of the tab-separated table: a tab, a line end or a
// backslash in it is written as \t, \n, \r or \\, so that every row stays
// one line of the same fields whatever the grid is called.
std::string table_field(const char* name) {
    std::string field;
    for (const char* p = name; *p; ++p) {
        switch (*p) {
        case '\t': field += "\\t"; break;
        case '\n': field += "\\n"; break;
        case '\r': field += "\\r"; break;
        case '\\': field += "\\\\"; break;
        default: field += *p; break;
        }
    }
    return field;
}

void print_row(std::FILE* out, const TableRow& row) {
    const MessageSink sink{out};
    report(sink, Message::value_table_file, table_field(row.file).c_str());
    if (row.raster) {
        // A raster has no byte order of its own to tell: its sample type
        // stands in that column, and its no-data value as GDAL gives it.
        char nodata[32] = "-";
        if (row.raster->band_has_nodata) std::snprintf(nodata, sizeof nodata, "%.17g", row.raster->band_nodata);
        report(sink, Message::value_table_raster_shape, int{row.raster->columns}, int{row.raster->rows},
               row.raster->type, nodata);
    } else if (row.grid) {
        report(sink, Message::value_table_shape, int{row.grid->columns}, int{row.grid->rows},
               row.grid->byte_order == ByteOrder::little_endian ? "little-endian" : "big-endian",
               int{row.grid->nodata});
    } else {
        report(sink, Message::value_table_no_shape);
    }
    if (row.has_range) {
        report(sink, Message::value_table_range, int{row.range.min_value}, int{row.range.max_value});
    } else {
        report(sink, Message::value_table_no_range);
    }
    report(sink, Message::value_table_counts, row.valid_samples, row.nodata_samples);
}

// The range means nothing until has_range is set, which the first grid with a valid sample does.
struct SetTotals {
    bool has_range = false;
    ValueRange range;
    std::int64_t valid_samples = 0, nodata_samples = 0;
};

void add_to_totals(const TableRow& row, SetTotals& totals);

// A grid's line, written at once, and its share of the set's line.
void report_row(const std::string& name, TableRow& row, const ValueRange& range, std::int64_t valid,
                std::int64_t missing, std::FILE* out, SetTotals& totals) {
    row.file = name.c_str();
    row.has_range = valid > 0;
    row.range = range;
    row.valid_samples = valid;
    row.nodata_samples = missing;
    print_row(out, row);
    std::fflush(out);
    add_to_totals(row, totals);
}

void add_to_totals(const TableRow& row, SetTotals& totals) {
    if (row.has_range) {
        totals.range.min_value = totals.has_range ? std::min(totals.range.min_value, row.range.min_value)
                                                  : row.range.min_value;
        totals.range.max_value = totals.has_range ? std::max(totals.range.max_value, row.range.max_value)
                                                  : row.range.max_value;
        totals.has_range = true;
    }
    totals.valid_samples += row.valid_samples;
    totals.nodata_samples += row.nodata_samples;
}

// A raster read through GDAL: its range as a run's scan finds it (16 bits,
// a floating-point band's lowest value rounded down and highest up), which
// is what -m takes for the same heights.
bool report_raster(const std::string& name, GdalBand& raster, const MessageSink& messages, std::FILE* out,
                   SetTotals& totals) {
    const ElevpackBandInfo& info = raster.info;
    BandSource band = gdal_band_source(raster);
    band.read_samples = nullptr;  // counted as values
    const Region region{0, info.columns, 0, info.rows};
    BandMemory memory;
    if (!allocate_band_memory(false, region, memory, messages.err)) return false;
    BandBuffers& buffers = memory.buffers;
    BandScan scan;
    {
        const ProgressScope progress(messages.quiet ? nullptr : messages.err, region);
        scan = scan_band(band, region, buffers, nullptr, progress.hook());
    }
    if (scan.pass != PassResult::ok) {
        report(messages, Message::input_read_failed, name.c_str());
        if (!raster.error.empty()) report(messages, Message::reason, raster.error.c_str());
        return false;
    }
    TableRow row;
    row.raster = &info;
    report_row(name, row, scan.range, scan.valid_cells, scan.missing_cells, out, totals);
    return true;
}

// One grid: false after an error whose message has been written.
bool report_grid(const std::string& name, const GridInfo& grid, bool headers_given, bool trust_sources,
                 unsigned char* buffer, Workers& workers, const MessageSink& messages, std::FILE* out,
                 SetTotals& totals) {
    std::FILE* err = messages.err;
    FilePtr file;
    InputFacts facts;
    if (!open_grid_input(name, file, facts, err)) return false;
    GdalBand raster;
    switch (choose_source_driver(name, facts, grid, headers_given, false, trust_sources, raster, err,
                                 workers.threads)) {
    case SourceDriver::failed: return false;
    case SourceDriver::gdal: return report_raster(name, raster, messages, out, totals);
    case SourceDriver::raw: break;
    }
    if (!check_grid_is_raw(name, facts, grid, err)) return false;
    const Region region = whole_grid(grid);
    if (!check_grid_length(name, facts, grid, region, err)) return false;
    warn_grid_size(name, facts, grid, err);
    GridReader reader = make_grid_reader(file.get(), facts, grid, buffer);
    CensusResult result;
    {
        const ProgressScope progress(messages.quiet ? nullptr : err, region);
        result = census_value_range(reader, region, grid, progress.hook(), &workers);
    }
    if (result.pass != PassResult::ok) {
        report_grid_read_failure(name, reader, messages);
        return false;
    }
    const ValueCensus& c = result.census;
    TableRow row;
    row.grid = &grid;
    report_row(name, row, c.range, c.valid_samples, c.nodata_samples, out, totals);
    return true;
}

}  // namespace

int run_value_report(RunState& run, int argc, const char* const* argv) {
    std::FILE* err = run.io.err;
    std::FILE* out = run.io.out;
    run.grid_buffer.reset(new (std::nothrow) unsigned char[grid_buffer_size]);
    if (!run.grid_buffer) {
        report(err, Message::buffers_not_allocated, static_cast<std::int64_t>(grid_buffer_size));
        return 1;
    }
    const MessageSink messages{err, run.quiet};
    // -h describes every grid; without it each grid brings its own.
    const bool shared_header = !run.headers.empty();
    report(MessageSink{out}, Message::value_table_head);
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
        if (!report_grid(name, grid, shared_header, run.trust_sources, run.grid_buffer.get(), run.workers, messages,
                         out, totals))
            failed = true;
    }
    if (argc - run.first_grid > 1) {
        TableRow all;
        all.file = "all";
        all.has_range = totals.has_range;
        all.range = totals.range;
        all.valid_samples = totals.valid_samples;
        all.nodata_samples = totals.nodata_samples;
        print_row(out, all);
    }
    // A table that did not reach its reader (a full disk, a closed pipe) is
    // an error like any lost output.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        report(err, Message::report_write_failed);
        return 1;
    }
    return failed ? 1 : 0;
}
