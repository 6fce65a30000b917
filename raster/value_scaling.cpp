#include "raster/value_scaling.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// A scan on many threads: the region cut into bands of rows, each read with
// pread by a worker through a reader of its own (the same descriptor, a
// buffer of its own) and folded into a census of its own; the main thread
// takes the bands in order and adds them up. Minimum, maximum and counts do
// not depend on the order, so the result is the one of a single pass; the
// first band that fails is where a single pass would have failed.
constexpr std::uint64_t scan_band_bytes = 4 * 1024 * 1024;

struct ScanBand {
    GridReader reader;
    Region rows;
    ScanRule rule;
    bool count = false;  // a census, not only the range
    ValueCensus census;
    PassResult pass = PassResult::ok;
    WorkerTask task;
};

void scan_band(void* context) {
    ScanBand& b = *static_cast<ScanBand*>(context);
    b.census = ValueCensus{};
    b.pass = for_each_region_piece(b.reader, b.rows, [&b](const unsigned char* bytes, std::int64_t count) {
        if (b.count) {
            census_row(bytes, count, b.rule, b.census);
        } else {
            scan_row(bytes, count, b.rule, b.census.range);
        }
        return true;
    });
}

void add_census(ValueCensus& to, const ValueCensus& from) {
    if (from.range.min_value < to.range.min_value) to.range.min_value = from.range.min_value;
    if (from.range.max_value > to.range.max_value) to.range.max_value = from.range.max_value;
    to.valid_samples += from.valid_samples;
    to.nodata_samples += from.nodata_samples;
}

// False when the region is not worth it or the file cannot seek: the caller
// walks it in one pass then.
bool scan_in_bands(GridReader& reader, const Region& region, const ScanRule& rule, bool count, Workers* workers,
                   const PassProgress* progress, PassResult& pass, ValueCensus& total) {
    if (!workers || !workers_parallel(*workers) || region_width(region) <= 0) return false;
    const std::uint64_t span = static_cast<std::uint64_t>(region_width(region)) * 2;
    const std::int64_t band_rows = static_cast<std::int64_t>(span >= scan_band_bytes ? 1 : scan_band_bytes / span);
    const std::int64_t rows = region_height(region);
    const std::int64_t bands = (rows + band_rows - 1) / band_rows;
    if (bands < 2 || ::lseek(reader.fd, 0, SEEK_CUR) < 0) return false;
    const std::int64_t slots = std::min<std::int64_t>(bands, 2 * std::int64_t{workers->threads});
    std::unique_ptr<ScanBand[]> band(new (std::nothrow) ScanBand[static_cast<std::size_t>(slots)]);
    std::unique_ptr<unsigned char[]> buffers(
        new (std::nothrow) unsigned char[static_cast<std::size_t>(slots) * grid_buffer_size]);
    if (!band || !buffers) return false;
    for (std::int64_t i = 0; i < slots; ++i) {
        ScanBand& b = band[static_cast<std::size_t>(i)];
        b.reader = reader;
        b.reader.buffer = buffers.get() + static_cast<std::size_t>(i) * grid_buffer_size;
        b.reader.buffer_size = grid_buffer_size;
        b.rule = rule;
        b.count = count;
        b.task.run = scan_band;
        b.task.context = &b;
    }
    auto start = [&](std::int64_t k) {
        ScanBand& b = band[static_cast<std::size_t>(k % slots)];
        b.rows = region;
        b.rows.first_row = static_cast<std::int32_t>(region.first_row + k * band_rows);
        b.rows.end_row = static_cast<std::int32_t>(std::min<std::int64_t>(region.end_row, b.rows.first_row + band_rows));
        submit_task(*workers, b.task);
    };
    std::int64_t submitted = 0;
    for (; submitted < slots; ++submitted) start(submitted);
    pass = PassResult::ok;
    for (std::int64_t k = 0; k < bands; ++k) {
        ScanBand& b = band[static_cast<std::size_t>(k % slots)];
        wait_task(*workers, b.task);
        if (pass == PassResult::ok) {
            if (b.pass != PassResult::ok) {
                pass = b.pass;
                reader.read_error = b.reader.read_error;
            } else {
                add_census(total, b.census);
                if (progress) progress->rows_done(progress->context, std::int64_t{b.rows.end_row} - region.first_row);
            }
        }
        // Nothing more is read after a failure; what is out is waited for.
        if (pass == PassResult::ok && submitted < bands) start(submitted++);
    }
    return true;
}

}  // namespace

ScanResult scan_value_range(GridReader& reader, const Region& region, const GridInfo& grid,
                            const PassProgress* progress, Workers* workers) {
    const ScanRule rule = make_scan_rule(grid);
    ScanResult result;
    ValueCensus census;
    if (scan_in_bands(reader, region, rule, false, workers, progress, result.pass, census)) {
        result.range = census.range;
        return result;
    }
    result.pass = for_each_region_piece(
        reader, region,
        [&](const unsigned char* bytes, std::int64_t count) {
            scan_row(bytes, count, rule, result.range);
            return true;
        },
        progress);
    return result;
}

CensusResult census_value_range(GridReader& reader, const Region& region, const GridInfo& grid,
                                const PassProgress* progress, Workers* workers) {
    const ScanRule rule = make_scan_rule(grid);
    CensusResult result;
    if (scan_in_bands(reader, region, rule, true, workers, progress, result.pass, result.census)) return result;
    result.pass = for_each_region_piece(
        reader, region,
        [&](const unsigned char* bytes, std::int64_t count) {
            census_row(bytes, count, rule, result.census);
            return true;
        },
        progress);
    return result;
}

Coefficient compute_coefficient(std::int32_t min_value, std::int32_t max_value, bool normalize) {
    Coefficient c;
    // Tested before any division, because the divisor below relies on max >= min.
    if (no_valid_sample(ValueRange{min_value, max_value})) {
        // Every sample is no-data and becomes black; min_value never reaches
        // a pixel.
        c.min_value = min_value;
        c.nodata_area = true;
        return c;
    }
    if (normalize) {
        // max >= min here, so the divisor is 1 to 65536 and the quotient
        // fits; the span of the full 16-bit range gives coefficient 0.
        const double divisor = static_cast<double>(std::int64_t{max_value} - min_value + 1);
        c.min_value = min_value;
        // The cast truncates, which keeps the top level within 16 bits: for 0 to 999, 65535 / 1000
        // gives 65, and 999 x 65 = 64935.
        c.coefficient = static_cast<std::int32_t>(65535.0 / divisor);
        return c;
    }
    c.min_value = 0;
    // A maximum of 0 would make the quotient infinite, which cannot be converted to an integer, so
    // 1 is used.
    c.coefficient = max_value == 0 ? 1 : static_cast<std::int32_t>(65535.0 / static_cast<double>(max_value));
    return c;
}
