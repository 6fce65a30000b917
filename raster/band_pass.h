// Passes over a band of heights that is read as numbers rather than as
// stored 16-bit samples: a raster read through GDAL (any sample type,
// floating point included), or a raw grid whose window reaches past its
// edges. The window may lie partly outside the band; its cells there are
// no data.
//
// The tool's samples are 16-bit: a valid value outside -32768..32767 is
// clamped to that range first, in every mode, and counted. Then:
// - a whole-number band gives each value the level of raster/pixel_levels.h
//   (scaled_value);
// - a floating-point band keeps its fractions: with scaling, a valid value v
//   becomes round((v - min_value) x coefficient) + level offset, rounded half
//   away from zero, which is the same level for whole numbers; unscaled, v
//   is rounded to the nearest whole number first. The scan's range of such a
//   band is floor(lowest) .. ceil(highest), so the coefficient stays a whole
//   number that keeps the top at or below 65535.
// No data: NaN, and the band's no-data value when it has one, compared with
// the value as read, before any clamping.
//
// Offers:
// - BandSource: how a band is read (a window of cells, as doubles) and what
//   its values mean;
// - BandBuffers / band_values_capacity: the memory a pass works in, fixed
//   whatever the band's size;
// - band_level: the level of one valid value;
// - scan_band / convert_band: the value scan and the conversion pass, the
//   latter handing on rows of levels (0 for no data);
// - BandSpill / spill_band_source: the scan can keep what it read, in the
//   band's precision, in a file the caller opened, so that the conversion
//   reads that file instead of decoding the band a second time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/records.h"
#include "raster/formats/image_encoder.h"
#include "raster/grid_reader.h"
#include "raster/pixel_levels.h"
#include "raster/value_scaling.h"

struct BandSource {
    // Reads `columns` x `rows` cells from (first_column, first_row), all
    // inside the band, row after row, into `values`; false when it failed.
    bool (*read)(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                 std::int32_t rows, double* values) = nullptr;
    // Bands whose every value is a 16-bit sample (bytes, 16-bit integers) can
    // be read as such, in the host's byte order, and then take the raw
    // grid's row kernels; null for the others.
    bool (*read_samples)(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                         std::int32_t rows, std::int16_t* samples) = nullptr;
    void* context = nullptr;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::int32_t block_rows = 1;  // reads of whole multiples of this many rows run best
    bool is_float = false;
    bool has_nodata = false;
    double nodata = 0;
};

// The cells of one read: 8 MiB of values, or 4 MiB of samples, for any
// window up to half that wide; a wider one needs two of its rows (one read,
// and a padded row beside it), band_buffer_cells.
constexpr std::size_t band_values_capacity = 1024 * 1024;
constexpr std::size_t band_samples_capacity = 2 * 1024 * 1024;

// The cells a pass over `window` needs at `capacity`: the capacity, or two
// of the window's rows where they do not fit it.
inline std::size_t band_buffer_cells(const Region& window, std::size_t capacity) {
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(region_width(window), 0));
    return std::max(capacity, 2 * width);
}

struct BandBuffers {
    double* values = nullptr;         // values_capacity doubles, for a band read as values
    std::int16_t* samples = nullptr;  // samples_capacity samples, for a band read as samples
    std::uint16_t* levels = nullptr;  // one row of the window
    std::size_t values_capacity = band_values_capacity;
    std::size_t samples_capacity = band_samples_capacity;
};

inline bool band_value_missing(double v, const BandSource& band) {
    return v != v || (band.has_nodata && v == band.nodata);
}

// x rounded to the nearest whole number, halves away from zero, for
// |x| < 2^62: the truncation is exact and so is the fraction left.
inline std::int64_t round_half_away(double x) {
    std::int64_t whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    if (fraction >= 0.5) ++whole;
    if (fraction <= -0.5) --whole;
    return whole;
}

// The level of a valid value; `clamped` is set when the value lay outside
// the tool's range or, with -m, outside clamp_low..clamp_high.
inline std::uint16_t band_level(double v, bool is_float, const ScaleSettings& settings, bool& clamped) {
    double low = -32768.0, high = 32767.0;
    if (settings.clamp) {
        low = std::max(low, static_cast<double>(settings.clamp_low));
        high = std::min(high, static_cast<double>(settings.clamp_high));
    }
    const double c = v < low ? low : (v > high ? high : v);
    clamped = c != v;
    const LevelFormula f = make_level_formula(settings);
    // A whole-number band's value is an exact 32-bit whole number here.
    if (!is_float) return wrapped_level(level_before_wrap(static_cast<std::int32_t>(c), f));
    // |level| < 2^49: exact enough and far within the rounding's range.
    return wrapped_level(round_half_away(height_level_before_rounding(c, f)));
}

// Where the scan keeps the window's values, row after row: each value as a
// float (a double for a band of 8-byte floating-point samples), NaN for no
// data. `fd` is a file opened for reading and writing, empty.
struct BandSpill {
    int fd = -1;
    bool doubles = false;
    unsigned char* buffer = nullptr;  // spill_buffer_size bytes
    std::size_t filled = 0;           // bytes of `buffer` not yet written
    std::int32_t columns = 0;         // the window's width, set by the scan
};
constexpr std::size_t spill_buffer_size = 256 * 1024;

// Whether a band's values need doubles to be kept exactly.
inline bool spill_needs_doubles(bool is_float, std::int32_t sample_bytes) {
    return is_float && sample_bytes >= 8;
}

struct BandScan {
    PassResult pass = PassResult::ok;
    ValueRange range;
    std::int64_t valid_cells = 0;    // counted when the pass ends ok
    std::int64_t missing_cells = 0;  // no data, past the band's edges included
};

// The range of the valid values of `window`, after clamping to 16 bits
// (floor and ceil for a floating-point band). With `spill`, every value read
// is kept there too; sink_failed when it could not be written.
BandScan scan_band(BandSource& band, const Region& window, BandBuffers& buffers, BandSpill* spill,
                   const PassProgress* progress);

// The band that a scan with `spill` kept: the window alone, read back.
BandSource spill_band_source(BandSpill& spill, const BandSource& band, const Region& window);

// Takes one row of levels; false when the image failed.
struct LevelRows {
    bool (*put)(void* context, const std::uint16_t* levels, std::int64_t count) = nullptr;
    void* context = nullptr;
};

struct BandConversion {
    PassResult pass = PassResult::ok;
    std::int64_t clamped = 0;
};

BandConversion convert_band(BandSource& band, const Region& window, const ScaleSettings& settings,
                            BandBuffers& buffers, const LevelRows& out, const PassProgress* progress);

// ---- Bands read as 16-bit samples (read_samples), through the kernels.

// The band's no-data value as the kernels take it (GridInfo.nodata): its
// own when it is a whole number within 16 bits, otherwise one that matches
// no sample.
std::int32_t sample_band_nodata(const BandSource& band);

// Whether the sample path can take `window`: the band reads as samples, and
// a window that reaches past its edges has a no-data sample to pad with.
bool sample_path_takes(const BandSource& band, const Region& window);

// The bytes a scan of `window` keeps for `band`, whose stored samples take
// `sample_bytes` each: every cell of the window, those past the band's
// edges too, 2 bytes on the sample path (sample_path_takes), 8 where
// doubles are kept (spill_needs_doubles), 4 for the floats that keep every
// other band.
std::uint64_t spill_size(const BandSource& band, std::int32_t sample_bytes, const Region& window);

// The grid a spilled sample window is, for the raw grid's conversion pass:
// the window's shape, the band's no-data sample, the host's byte order.
GridInfo spilled_sample_grid(const BandSource& band, const Region& window);

// The scan over samples; with `spill` (its `doubles` unused), the samples
// are kept there as they were read, so that the kept file is a raw grid of
// the window (spilled_sample_grid).
ScanResult scan_sample_band(BandSource& band, const Region& window, BandBuffers& buffers, BandSpill* spill,
                            const PassProgress* progress);


// ---- Bands as the passes of an image of another size (-r) or of tiles.

// A band read as 16-bit samples (sample_path_takes) as a feed of the
// window's samples, in the grid spilled_sample_grid describes; `at` must
// outlive the feed.
struct BandWindow {
    BandSource* band = nullptr;
    Region window;
    BandBuffers* buffers = nullptr;
};
SampleFeed band_sample_feed(BandWindow& at);

// Each row of the window as (level, validity) pairs: the level every valid
// value has before any rounding or 16-bit wrap (v clamped as band_level
// clamps it, then (v - min_value) x coefficient + level offset with -s or
// -n, v itself without), and 0 with validity 0 for no data. `pairs` holds
// two doubles per column of the window.
using LevelPairRow = bool (*)(void* context, const double* pairs, std::int64_t count);
BandConversion band_level_pairs(BandSource& band, const Region& window, const ScaleSettings& settings,
                                BandBuffers& buffers, double* pairs, LevelPairRow on_row, void* context,
                                const PassProgress* progress);

