/*
 * Walks a window of a raster band from top to bottom and turns its rows into a value range, 16-bit
 * levels, unrounded level pairs or a copy in a spill file. Each pass goes through
 * for_each_window_row, which reads groups of rows into the caller's buffers, pads what lies
 * outside the band and hands one row at a time to a callback; a false from the callback ends the
 * pass as sink_failed. Values travel as doubles, or as 16-bit samples when sample_path_takes
 * allows it. A scan can spill the rows it reads, and spill_band_source or spilled_sample_grid then
 * describes that copy for a later pass. The passes overwrite the same BandBuffers, so two passes
 * must not share them at once.
 */
#include "raster/band_pass.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "raster/byte_sink.h"
#include "raster/pixel_levels.h"
#include "raster/samples.h"

namespace {


// The limits of a signed 16-bit sample, kept as doubles so that band values are compared and
// clamped before any conversion to an integer.
constexpr double lowest_sample = -32768.0;
constexpr double highest_sample = 32767.0;

// The part of the window that lies inside the band.
struct Inside {
    std::int32_t first_column = 0, end_column = 0, first_row = 0, end_row = 0;
    bool any = false;
};

// Intersects the window with the band, in the band's coordinates: columns -10..50 of a 40-column
// band give 0..40. When they do not meet, a first index is at or past its end and only `any` means
// anything, so test it first.
Inside inside_of(const Region& window, const BandSource& band) {
    Inside in;
    in.first_column = std::max(window.first_column, 0);
    in.end_column = std::min(window.end_column, band.columns);
    in.first_row = std::max(window.first_row, 0);
    in.end_row = std::min(window.end_row, band.rows);
    in.any = in.first_column < in.end_column && in.first_row < in.end_row;
    return in;
}

// Rows per read: whole blocks where they fit the buffer, else as many rows
// as fit.
std::int32_t rows_per_read(const BandSource& band, std::int64_t width, std::size_t capacity) {
    // With a capacity of 1000000 cells and a width of 4800, 208 rows fit: blocks of 64 rows give
    // 208 / 64 * 64 = 192, while blocks of 256 do not fit and leave 208. The result is at least 1
    // even when a row does not fit, so the caller checks the capacity itself. The width must not
    // be 0.
    const std::int64_t fit = std::max<std::int64_t>(1, static_cast<std::int64_t>(capacity) / width);
    const std::int64_t block = std::max<std::int32_t>(band.block_rows, 1);
    const std::int64_t rows = fit >= block ? fit / block * block : fit;
    return static_cast<std::int32_t>(std::min<std::int64_t>(rows, INT32_MAX));
}

// Calls on_row(cells, row) for every row of the window, top to bottom:
// `cells` holds the window's width of cells, `missing` for those outside the
// band. Rows wholly outside come as rows of `missing`. A read's cells are
// used in place when the window lies inside the band across. `buffer` holds
// `capacity` cells.
template <typename Cell, typename Read, typename OnRow>
PassResult for_each_window_row(const BandSource& band, const Region& window, Cell* buffer, std::size_t capacity,
                               Cell missing, Read&& read, const PassProgress* progress, OnRow&& on_row) {
    const std::int64_t width = region_width(window);
    if (width <= 0 || region_height(window) <= 0) return PassResult::ok;
    const Inside in = inside_of(window, band);
    const std::int64_t inner = in.any ? std::int64_t{in.end_column} - in.first_column : 0;
    // Rows above or below the band, or cells left or right of it.
    const bool padded = inner != width || !in.any || in.first_row != window.first_row || in.end_row != window.end_row;
    // A padded row is laid out after the read's cells, so a read takes at
    // most what is left.
    const std::int64_t room = padded ? static_cast<std::int64_t>(capacity) - width : 0;
    // The buffer must hold one full output row and at least one row of read cells. A window 100
    // cells wide with 60 inside the band needs a capacity of 160. Too small a buffer is refused
    // here, before any row is handed on.
    if (padded && (room < 1 || (in.any && room < inner))) return PassResult::read_failed;
    // A read of one row must fit too (band_buffer_cells sizes the buffer so).
    if (!padded && inner > static_cast<std::int64_t>(capacity)) return PassResult::read_failed;
    // The padded row takes the last `width` cells of the buffer and reads stay within the first
    // `room`, so copying from one to the other never overlaps.
    Cell* row = padded ? buffer + room : nullptr;
    if (padded) std::fill(row, row + width, missing);

    // Only the inner cells are read, so their width and not the window's decides how many rows
    // fit.
    const std::int32_t step =
        in.any ? rows_per_read(band, inner, padded ? static_cast<std::size_t>(room) : capacity) : 1;
    std::int32_t r = window.first_row;
    while (r < window.end_row) {
        if (!in.any || r < in.first_row || r >= in.end_row) {
            // Filled anew each time, because the callback's previous row may have left band cells
            // here. `row` is not null: a row outside the band makes the window padded.
            std::fill(row, row + width, missing);  // padded here: a row outside the band
            if (!on_row(row)) return PassResult::sink_failed;
            ++r;
            if (progress) progress->rows_done(progress->context, std::int64_t{r} - window.first_row);
            continue;
        }
        // The last read is cut at the band's end; rows of the window below it then take the branch
        // above.
        const std::int32_t count = std::min<std::int32_t>(step, in.end_row - r);
        if (!read(in.first_column, r, static_cast<std::int32_t>(inner), count, buffer))
            return PassResult::read_failed;
        for (std::int32_t k = 0; k < count; ++k, ++r) {
            // A read packs its rows `inner` cells apart, without gaps for the padding.
            const Cell* cells = buffer + static_cast<std::int64_t>(k) * inner;
            if (padded) {
                std::fill(row, row + width, missing);
                std::copy(cells, cells + inner, row + (in.first_column - window.first_column));
                cells = row;
            }
            if (!on_row(cells)) return PassResult::sink_failed;
            // The loop advances r only after this call, hence the 1 added here; the branch for
            // outside rows has already advanced it.
            if (progress) progress->rows_done(progress->context, std::int64_t{r} + 1 - window.first_row);
        }
    }
    return PassResult::ok;
}

// Pads with NaN, which needs no no-data value from the band and cannot be mistaken for a real
// height; row_levels turns it into level 0.
template <typename OnRow>
PassResult for_each_value_row(BandSource& band, const Region& window, BandBuffers& buffers,
                              const PassProgress* progress, OnRow&& on_row) {
    auto read = [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, double* values) {
        return band.read(band.context, x, y, w, h, values);
    };
    return for_each_window_row(band, window, buffers.values, buffers.values_capacity, std::nan(""), read, progress,
                               on_row);
}

// A 16-bit sample has no NaN, so the caller must name the value that fills cells outside the band.
template <typename OnRow>
PassResult for_each_sample_row(BandSource& band, const Region& window, BandBuffers& buffers,
                               std::int16_t missing, const PassProgress* progress, OnRow&& on_row) {
    auto read = [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int16_t* samples) {
        return band.read_samples(band.context, x, y, w, h, samples);
    };
    return for_each_window_row(band, window, buffers.samples, buffers.samples_capacity, missing, read, progress,
                               on_row);
}


// Bytes into the spill, through its buffer.
bool spill_put(BandSpill& spill, const unsigned char* data, std::size_t size) {
    // A value may straddle two writes: with 3 bytes of room left, an 8-byte double puts 3 bytes
    // in, the full buffer is written, and the other 5 start the next one. On entry the buffer must
    // not be full, or n would be 0 and the loop would not advance. A failed write leaves it full,
    // so the caller must stop there.
    while (size > 0) {
        const std::size_t n = std::min(size, spill_buffer_size - spill.filled);
        std::memcpy(spill.buffer + spill.filled, data, n);
        spill.filled += n;
        data += n;
        size -= n;
        if (spill.filled == spill_buffer_size) {
            if (!write_fully(spill.fd, spill.buffer, spill.filled)) return false;
            spill.filled = 0;
        }
    }
    return true;
}

// Writes the partly filled last buffer. Without it the end of the spill would be missing when
// read_spill asks for it. The buffer counts as empty afterwards, even when the write failed.
bool spill_flush(BandSpill& spill) {
    const bool ok = spill.filled == 0 || write_fully(spill.fd, spill.buffer, spill.filled);
    spill.filled = 0;
    return ok;
}

// One row of the window into the spill, in its precision, no data as NaN.
bool spill_row(BandSpill& spill, const BandSource& band, const double* values, std::int64_t width) {
    for (std::int64_t i = 0; i < width; ++i) {
        // No data becomes NaN before any narrowing to float. A no-data value such as 0.1 would
        // come back from a float slightly changed and no longer equal the band's own.
        const double v = band_value_missing(values[i], band) ? std::nan("") : values[i];
        if (spill.doubles) {
            unsigned char bytes[sizeof(double)];
            std::memcpy(bytes, &v, sizeof v);
            if (!spill_put(spill, bytes, sizeof bytes)) return false;
        } else {
            // A float holds whole numbers exactly only up to 2^24: 16777217 would come back as
            // 16777216. `doubles` must therefore be set before the scan for bands that need more.
            const float f = static_cast<float>(v);
            unsigned char bytes[sizeof(float)];
            std::memcpy(bytes, &f, sizeof f);
            if (!spill_put(spill, bytes, sizeof bytes)) return false;
        }
    }
    return true;
}

// Reads cells back as doubles, whatever their stored size. It reuses the spill's write buffer as
// scratch space, so the spill must have been flushed, and two reads must not run at once on one
// spill.
bool read_spill(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                std::int32_t rows, double* values) {
    BandSpill& spill = *static_cast<BandSpill*>(context);
    const std::size_t size = spill.doubles ? sizeof(double) : sizeof(float);
    // Rounded down to whole values, so no value is split between two pieces.
    const std::size_t per_piece = spill_buffer_size / size;
    for (std::int32_t r = 0; r < rows; ++r) {
        // Rows are stored without gaps from byte 0 of the file. In a float spill of 100 columns,
        // row 2, column 5 lies at (2 * 100 + 5) * 4 = 820.
        std::uint64_t offset =
            ((static_cast<std::uint64_t>(first_row) + r) * static_cast<std::uint64_t>(spill.columns) +
             static_cast<std::uint64_t>(first_column)) * size;
        double* out = values + static_cast<std::int64_t>(r) * columns;
        for (std::int64_t at = 0; at < columns;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(columns - at, per_piece));
            std::size_t got = 0;
            while (got < n * size) {
                const ssize_t k = ::pread(spill.fd, spill.buffer + got, n * size - got,
                                          static_cast<off_t>(offset + got));
                if (k < 0 && errno == EINTR) continue;
                // An end of file counts as a failure too: the spill holds fewer cells than were
                // asked for.
                if (k <= 0) return false;
                got += static_cast<std::size_t>(k);
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (spill.doubles) {
                    std::memcpy(&out[at + i], spill.buffer + i * size, size);
                } else {
                    float f;
                    std::memcpy(&f, spill.buffer + i * size, size);
                    out[at + i] = f;
                }
            }
            at += static_cast<std::int64_t>(n);
            offset += n * size;
        }
    }
    return true;
}

}  // namespace


BandScan scan_band(BandSource& band, const Region& window, BandBuffers& buffers, BandSpill* spill,
                   const PassProgress* progress) {
    BandScan scan;
    // The limits start crossed, at 32768 and -32769, so the first valid value replaces both. If
    // they are still crossed at the end, no valid cell was seen.
    double low = highest_sample + 1, high = lowest_sample - 1;
    const std::int64_t width = region_width(window);
    // read_spill computes its offsets from `columns`, so the spill takes the window's width, not
    // the band's.
    if (spill) spill->columns = static_cast<std::int32_t>(width), spill->filled = 0;
    bool spill_failed = false;
    scan.pass = for_each_value_row(band, window, buffers, progress, [&](const double* values) {
        for (std::int64_t i = 0; i < width; ++i) {
            const double v = values[i];
            if (band_value_missing(v, band)) continue;
            ++scan.valid_cells;
            // Limits the range only, so a value of 40000 counts as 32767 here; the spill below
            // still gets the value as read.
            const double c = std::clamp(v, lowest_sample, highest_sample);
            low = std::min(low, c);
            high = std::max(high, c);
        }
        if (spill && !spill_row(*spill, band, values, width)) {
            spill_failed = true;
            return false;
        }
        return true;
    });
    // The last buffer is flushed only after a complete pass; a failed flush makes the whole scan
    // fail, since the copy would lack its end.
    if (spill_failed || (spill && scan.pass == PassResult::ok && !spill_flush(*spill)))
        scan.pass = PassResult::sink_failed;
    // Cells of the window outside the band count as missing. After a pass that stopped early, so
    // do the rows it never reached.
    scan.missing_cells = width * region_height(window) - scan.valid_cells;
    if (low <= high) {
        // Rounded outwards so that the whole numbers enclose every value: 12.3 to 87.6 gives 12 to
        // 88. With no valid cell the range keeps its initial values.
        scan.range.min_value = static_cast<std::int32_t>(std::floor(low));
        scan.range.max_value = static_cast<std::int32_t>(std::ceil(high));
    }
    return scan;
}

// Presents the spill as a band whose cell (0, 0) is the window's first cell, so later passes must
// use a window starting at 0, 0. The source points to the spill, which must outlive it.
BandSource spill_band_source(BandSpill& spill, const BandSource& band, const Region& window) {
    BandSource kept;
    kept.read = read_spill;
    kept.context = &spill;
    kept.columns = static_cast<std::int32_t>(region_width(window));
    kept.rows = static_cast<std::int32_t>(region_height(window));
    kept.block_rows = 1;
    kept.is_float = band.is_float;
    kept.has_nodata = false;  // no data is NaN there
    return kept;
}

namespace {

// One row of values to levels, band_level's rule, one instance per kind of
// band and no-data rule so that the loop's tests are taken out of it.
template <bool is_float, bool has_nodata>
std::int64_t row_levels(const double* values, std::int64_t count, const BandSource& band,
                        const ScaleSettings& settings, std::uint16_t* levels) {
    const double nodata = band.nodata;
    std::int64_t clamped = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double v = values[i];
        // Comparing v with itself catches NaN, including padding and a no-data value that is
        // itself NaN, which the equality test would miss.
        if (v != v || (has_nodata && v == nodata)) {
            levels[i] = 0;
            continue;
        }
        bool moved = false;
        levels[i] = band_level(v, is_float, settings, moved);
        clamped += moved;
    }
    return clamped;
}

using RowLevels = std::int64_t (*)(const double*, std::int64_t, const BandSource&, const ScaleSettings&,
                                   std::uint16_t*);

// Turns the run-time no-data flag into a template argument, so the choice is made once for a pass
// and not for each cell.
template <bool is_float>
RowLevels row_levels_for(bool has_nodata) {
    return has_nodata ? row_levels<is_float, true> : row_levels<is_float, false>;
}

}  // namespace

BandConversion convert_band(BandSource& band, const Region& window, const ScaleSettings& settings,
                            BandBuffers& buffers, const LevelRows& out, const PassProgress* progress) {
    BandConversion result;
    const std::int64_t width = region_width(window);
    const RowLevels levels_of =
        band.is_float ? row_levels_for<true>(band.has_nodata) : row_levels_for<false>(band.has_nodata);
    result.pass = for_each_value_row(band, window, buffers, progress, [&](const double* values) {
        // The levels buffer holds one row and is overwritten by the next, so it needs room for the
        // window's width. The count includes the row whose put fails.
        result.clamped += levels_of(values, width, band, settings, buffers.levels);
        return out.put(out.context, buffers.levels, width);
    });
    return result;
}

// A no-data value counts only if a 16-bit sample can equal it: -9999 is returned as it is, while
// -9999.5, 1e20 and NaN give INT32_MIN.
std::int32_t sample_band_nodata(const BandSource& band) {
    const double v = band.nodata;
    if (band.has_nodata && v >= lowest_sample && v <= highest_sample && v == std::floor(v))
        return static_cast<std::int32_t>(v);
    return INT32_MIN;  // outside 16 bits: matches nothing
}

bool sample_path_takes(const BandSource& band, const Region& window) {
    if (!band.read_samples) return false;
    const Inside in = inside_of(window, band);
    const bool padded = !in.any || in.first_column != window.first_column || in.end_column != window.end_column ||
                        in.first_row != window.first_row || in.end_row != window.end_row;
    // A padded window needs a 16-bit value to mark the cells outside the band. Without one, the
    // band must go through the double path, where NaN does this.
    return !padded || sample_band_nodata(band) != INT32_MIN;
}

std::uint64_t spill_size(const BandSource& band, std::int32_t sample_bytes, const Region& window) {
    // The cell size follows the path taken. A window of 4800 by 6000 cells needs 57600000 bytes as
    // samples, 115200000 as floats and 230400000 as doubles.
    const std::int64_t width = region_width(window), height = region_height(window);
    if (width <= 0 || height <= 0) return 0;
    const std::uint64_t cell = sample_path_takes(band, window)                       ? 2
                               : spill_needs_doubles(band.is_float, sample_bytes) ? sizeof(double)
                                                                                  : sizeof(float);
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * cell;
}

GridInfo spilled_sample_grid(const BandSource& band, const Region& window) {
    GridInfo grid;
    grid.columns = static_cast<std::int32_t>(region_width(window));
    grid.rows = static_cast<std::int32_t>(region_height(window));
    grid.nodata = sample_band_nodata(band);
    // Samples are spilled as they lie in memory, so their byte order is the host's, whatever the
    // order in the source file.
    grid.byte_order = host_is_little_endian() ? ByteOrder::little_endian : ByteOrder::big_endian;
    return grid;
}

ScanResult scan_sample_band(BandSource& band, const Region& window, BandBuffers& buffers, BandSpill* spill,
                            const PassProgress* progress) {
    const GridInfo grid = spilled_sample_grid(band, window);
    const ScanRule rule = make_scan_rule(grid);
    const std::int64_t width = region_width(window);
    // The 0 is only a filler for a band without a usable no-data value. sample_path_takes refuses
    // padded windows of such bands, so callers must ask it first or padding would pass for real
    // zeros.
    const auto missing = static_cast<std::int16_t>(grid.nodata == INT32_MIN ? 0 : grid.nodata);
    ScanResult result;
    bool spill_failed = false;
    if (spill) spill->columns = static_cast<std::int32_t>(width), spill->filled = 0;
    result.pass = for_each_sample_row(band, window, buffers, missing, progress, [&](const std::int16_t* samples) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
        scan_row(bytes, width, rule, result.range);
        // Samples go out unchanged, two bytes each, with no data still as the band's own value and
        // not as NaN as in spill_row.
        if (spill && !spill_put(*spill, bytes, static_cast<std::size_t>(width) * 2)) {
            spill_failed = true;
            return false;
        }
        return true;
    });
    if (spill_failed || (spill && result.pass == PassResult::ok && !spill_flush(*spill)))
        result.pass = PassResult::sink_failed;
    return result;
}

namespace {

// Hands on each row as one piece of bytes in host order, the order spilled_sample_grid reports.
// Every walk reads the band again.
PassResult walk_band_samples(void* context, SamplePiece on_piece, void* piece_context, const PassProgress* progress) {
    BandWindow& at = *static_cast<BandWindow*>(context);
    const GridInfo grid = spilled_sample_grid(*at.band, at.window);
    const std::int64_t width = region_width(at.window);
    const auto missing = static_cast<std::int16_t>(grid.nodata == INT32_MIN ? 0 : grid.nodata);
    return for_each_sample_row(*at.band, at.window, *at.buffers, missing, progress, [&](const std::int16_t* samples) {
        return on_piece(piece_context, reinterpret_cast<const unsigned char*>(samples), width);
    });
}

}  // namespace

// The feed keeps a pointer to `at`, so `at`, its band and its buffers must outlive the feed.
SampleFeed band_sample_feed(BandWindow& at) {
    SampleFeed feed;
    feed.walk = walk_band_samples;
    feed.context = &at;
    feed.columns = region_width(at.window);
    feed.rows = region_height(at.window);
    return feed;
}

BandConversion band_level_pairs(BandSource& band, const Region& window, const ScaleSettings& settings,
                                BandBuffers& buffers, double* pairs, LevelPairRow on_row, void* context,
                                const PassProgress* progress) {
    BandConversion result;
    const std::int64_t width = region_width(window);
    // The clamp can narrow the 16-bit range but not widen it: a clamp of 0..5000 gives 0..5000,
    // while none leaves -32768..32767.
    double low = lowest_sample, high = highest_sample;
    if (settings.clamp) {
        low = std::max(low, static_cast<double>(settings.clamp_low));
        high = std::min(high, static_cast<double>(settings.clamp_high));
    }
    const LevelFormula f = make_level_formula(settings);
    result.pass = for_each_value_row(band, window, buffers, progress, [&](const double* values) {
        for (std::int64_t i = 0; i < width; ++i) {
            const double v = values[i];
            if (band_value_missing(v, band)) {
                // Each cell takes two doubles, its level and a 1 for valid or 0 for missing, so
                // `pairs` needs room for twice the window's width. The flag sets a missing cell
                // apart from a valid one whose level is 0.
                pairs[2 * i] = 0;
                pairs[2 * i + 1] = 0;
                continue;
            }
            const double c = v < low ? low : (v > high ? high : v);
            // Counts the cells the limits moved: with a high limit of 5000, 5000.5 becomes 5000
            // and counts, while 5000 itself does not.
            result.clamped += c != v;
            // A whole-number band's values are whole, and so is its level.
            const double whole = band.is_float ? c : std::trunc(c);
            // The level stays unrounded, so whoever takes the pairs must do the rounding.
            pairs[2 * i] = height_level_before_rounding(whole, f);
            pairs[2 * i + 1] = 1;
        }
        return on_row(context, pairs, width);
    });
    return result;
}

