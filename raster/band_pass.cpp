#include "raster/band_pass.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "raster/pixel_levels.h"
#include "raster/samples.h"

namespace {

constexpr double lowest_sample = -32768.0;
constexpr double highest_sample = 32767.0;

// The part of the window that lies inside the band.
struct Inside {
    std::int32_t first_column = 0, end_column = 0, first_row = 0, end_row = 0;
    bool any = false;
};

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
std::int32_t rows_per_read(const BandSource& band, std::int64_t width) {
    const std::int64_t fit = std::max<std::int64_t>(1, static_cast<std::int64_t>(band_values_capacity) / width);
    const std::int64_t block = std::max<std::int32_t>(band.block_rows, 1);
    const std::int64_t rows = fit >= block ? fit / block * block : fit;
    return static_cast<std::int32_t>(std::min<std::int64_t>(rows, INT32_MAX));
}

// Calls on_row(values, row) for every row of the window, top to bottom:
// `values` holds the window's width of cells, NaN for those outside the band.
// Rows wholly outside come as NaN rows too. The read's cells are used in
// place when the window lies inside the band across.
template <typename OnRow>
PassResult for_each_window_row(BandSource& band, const Region& window, BandBuffers& buffers,
                               const PassProgress* progress, OnRow&& on_row) {
    const std::int64_t width = region_width(window);
    if (width <= 0 || region_height(window) <= 0) return PassResult::ok;
    const Inside in = inside_of(window, band);
    const std::int64_t inner = in.any ? std::int64_t{in.end_column} - in.first_column : 0;
    const bool padded = inner != width;
    // A padded row is laid out after the read's cells: the buffer holds
    // band_values_capacity values, so a read takes at most what is left.
    const std::int64_t room = padded ? static_cast<std::int64_t>(band_values_capacity) - width : 0;
    if (padded && (room < 1 || (in.any && room < inner))) return PassResult::read_failed;
    double* row = padded ? buffers.values + room : nullptr;
    const double missing = std::nan("");
    if (padded) std::fill(row, row + width, missing);

    const std::int32_t step = in.any ? rows_per_read(band, padded ? room : inner) : 1;
    std::int32_t r = window.first_row;
    while (r < window.end_row) {
        if (!in.any || r < in.first_row || r >= in.end_row) {
            if (!padded) return PassResult::read_failed;  // cannot be: a row outside pads
            std::fill(row, row + width, missing);
            if (!on_row(row, r)) return PassResult::sink_failed;
            ++r;
            if (progress) progress->rows_done(progress->context, std::int64_t{r} - window.first_row);
            continue;
        }
        const std::int32_t count = std::min<std::int32_t>(step, in.end_row - r);
        if (!band.read(band.context, in.first_column, r, static_cast<std::int32_t>(inner), count, buffers.values))
            return PassResult::read_failed;
        for (std::int32_t k = 0; k < count; ++k, ++r) {
            const double* cells = buffers.values + static_cast<std::int64_t>(k) * inner;
            if (padded) {
                std::fill(row, row + width, missing);
                std::memcpy(row + (in.first_column - window.first_column), cells,
                            static_cast<std::size_t>(inner) * sizeof(double));
                cells = row;
            }
            if (!on_row(cells, r)) return PassResult::sink_failed;
            if (progress) progress->rows_done(progress->context, std::int64_t{r} + 1 - window.first_row);
        }
    }
    return PassResult::ok;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One row of the window into the spill, in its precision, no data as NaN.
bool spill_row(BandSpill& spill, const BandSource& band, const double* values, std::int64_t width) {
    const std::size_t size = spill.doubles ? sizeof(double) : sizeof(float);
    const std::size_t per_piece = spill_buffer_size / size;
    for (std::int64_t at = 0; at < width;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(width - at, per_piece));
        for (std::size_t i = 0; i < n; ++i) {
            const double v = band_value_missing(values[at + i], band) ? std::nan("") : values[at + i];
            if (spill.doubles) {
                std::memcpy(spill.buffer + i * size, &v, size);
            } else {
                const float f = static_cast<float>(v);
                std::memcpy(spill.buffer + i * size, &f, size);
            }
        }
        if (!write_all(spill.fd, spill.buffer, n * size)) return false;
        at += static_cast<std::int64_t>(n);
    }
    return true;
}

bool read_spill(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                std::int32_t rows, double* values) {
    BandSpill& spill = *static_cast<BandSpill*>(context);
    const std::size_t size = spill.doubles ? sizeof(double) : sizeof(float);
    const std::size_t per_piece = spill_buffer_size / size;
    for (std::int32_t r = 0; r < rows; ++r) {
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

// One row of the grid at a time through the reader's buffer.
bool read_raw(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
              std::int32_t rows, double* values) {
    const RawBand& raw = *static_cast<const RawBand*>(context);
    GridReader& reader = *raw.reader;
    const ByteOrder order = raw.order;
    const std::size_t piece = reader.buffer_size & ~std::size_t{1};
    if (piece == 0) return false;
    for (std::int32_t r = 0; r < rows; ++r) {
        std::uint64_t offset = row_offset(reader.columns, first_row + r) + static_cast<std::uint64_t>(first_column) * 2;
        double* out = values + static_cast<std::int64_t>(r) * columns;
        for (std::int64_t at = 0; at < columns;) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(piece, static_cast<std::uint64_t>(columns - at) * 2));
            std::size_t got = 0;
            while (got < want) {
                const ssize_t k = ::pread(reader.fd, reader.buffer + got, want - got,
                                          static_cast<off_t>(reader.start + offset + got));
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0) return false;  // an error, or the grid ends early
                got += static_cast<std::size_t>(k);
            }
            for (std::size_t i = 0; i < want / 2; ++i) out[at + i] = decode_sample(reader.buffer + 2 * i, order);
            at += static_cast<std::int64_t>(want / 2);
            offset += want;
        }
    }
    return true;
}

}  // namespace

BandSource raw_band_source(RawBand& raw, GridReader& reader, const GridInfo& grid) {
    BandSource band;
    raw.reader = &reader;
    raw.order = grid.byte_order;
    band.read = read_raw;
    band.context = &raw;
    band.columns = grid.columns;
    band.rows = grid.rows;
    band.block_rows = 1;
    band.is_float = false;
    // A no-data value outside 16 bits matches no sample.
    band.has_nodata = true;
    band.nodata = grid.nodata;
    return band;
}

std::uint16_t band_level(double v, bool is_float, const ScaleSettings& settings, bool& clamped) {
    double c = std::clamp(v, lowest_sample, highest_sample);
    if (settings.clamp) c = std::clamp(c, static_cast<double>(settings.clamp_low),
                                       static_cast<double>(settings.clamp_high));
    clamped = c != v;
    if (!is_float) return scaled_value(static_cast<std::int32_t>(c), settings);
    if (!settings.scale) {
        const auto whole = static_cast<std::int32_t>(std::round(c));  // halves away from zero
        return static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole));
    }
    // |c - min_value| < 2^17 and |coefficient| < 2^16 here, so the product
    // and its rounding are exact enough and fit 64 bits.
    const double scaled = (c - settings.min_value) * settings.coefficient;
    const long long level = std::llround(scaled) + level_offset(settings);
    return static_cast<std::uint16_t>(static_cast<unsigned long long>(level));
}

BandScan scan_band(BandSource& band, const Region& window, BandBuffers& buffers, BandSpill* spill,
                   const PassProgress* progress) {
    BandScan scan;
    double low = highest_sample + 1, high = lowest_sample - 1;
    const std::int64_t width = region_width(window);
    if (spill) spill->columns = static_cast<std::int32_t>(width);
    bool spill_failed = false;
    scan.pass = for_each_window_row(band, window, buffers, progress, [&](const double* values, std::int32_t) {
        for (std::int64_t i = 0; i < width; ++i) {
            const double v = values[i];
            if (band_value_missing(v, band)) continue;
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
    if (spill_failed) scan.pass = PassResult::sink_failed;
    if (low <= high) {
        scan.range.min_value = static_cast<std::int32_t>(std::floor(low));
        scan.range.max_value = static_cast<std::int32_t>(std::ceil(high));
    }
    return scan;
}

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

BandConversion convert_band(BandSource& band, const Region& window, const ScaleSettings& settings,
                            BandBuffers& buffers, const LevelRows& out, const PassProgress* progress) {
    BandConversion result;
    const std::int64_t width = region_width(window);
    result.pass = for_each_window_row(band, window, buffers, progress, [&](const double* values, std::int32_t) {
        for (std::int64_t i = 0; i < width; ++i) {
            const double v = values[i];
            if (band_value_missing(v, band)) {
                buffers.levels[i] = 0;
                continue;
            }
            bool clamped = false;
            buffers.levels[i] = band_level(v, band.is_float, settings, clamped);
            result.clamped += clamped;
        }
        return out.put(out.context, buffers.levels, width);
    });
    return result;
}
