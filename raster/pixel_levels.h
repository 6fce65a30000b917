// How a height becomes a 16-bit output level: the one rule every path
// shares (the row kernels of raster/convert_kernels.h, the resampler of
// raster/resample.h, the bands read as numbers of raster/band_pass.h).
//
// The rule: a valid height v, brought into clamp_low..clamp_high when
// clamping is on (and, read as a number, into the 16-bit range first), has
// the level (v - min_value) x coefficient + level_offset before any rounding
// or wrap. A pixel is the low 16 bits of that level: of the level itself for
// a whole-number height, of the level rounded half away from zero for a
// height with a fraction, of the rounded weighted mean of levels when
// resampled. No data is level 0.
//
// Offers:
// - LevelFormula / make_level_formula, level_before_wrap,
//   height_level_before_rounding, wrapped_level: the rule itself;
// - scaled_value: the rule for one valid 16-bit sample, the definition the
//   kernels must match;
// - PixelRule / make_pixel_rule: the same settings reduced to what a kernel
//   needs (only the low 16 bits of each factor reach the low 16 bits of the
//   result), plus the no-data rule and the grid's byte order.
// - sample_clamped: whether the kernels count one stored sample as clamped.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/records.h"
#include "raster/samples.h"

struct LevelFormula {
    std::int64_t minus = 0;
    std::int64_t times = 1;
    std::int64_t plus = 0;
    bool clamp = false;
    std::int32_t clamp_low = -32768;
    std::int32_t clamp_high = 32767;
};

inline LevelFormula make_level_formula(const ScaleSettings& s) {
    LevelFormula f;
    f.minus = s.min_value;
    f.times = s.coefficient;
    f.plus = level_offset(s);
    f.clamp = s.clamp;
    f.clamp_low = s.clamp_low;
    f.clamp_high = s.clamp_high;
    return f;
}

// A clamped whole-number height's level: |v - minus| <= 2^17 and the
// coefficient a 32-bit number, so |level| < 2^49.
inline std::int64_t level_before_wrap(std::int64_t v, const LevelFormula& f) {
    return (v - f.minus) * f.times + f.plus;
}

// A clamped height's level, its fraction kept.
inline double height_level_before_rounding(double v, const LevelFormula& f) {
    return (v - static_cast<double>(f.minus)) * static_cast<double>(f.times) + static_cast<double>(f.plus);
}

inline std::uint16_t wrapped_level(std::int64_t level) {
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(level));
}

// A valid sample brought into the clamping range, when clamping is on.
inline std::int32_t clamped_sample(std::int32_t v, const ScaleSettings& s) {
    return s.clamp ? std::clamp(v, s.clamp_low, s.clamp_high) : v;
}

inline std::uint16_t scaled_value(std::int32_t v, const ScaleSettings& s) {
    return wrapped_level(level_before_wrap(clamped_sample(v, s), make_level_formula(s)));
}

struct PixelRule {
    std::uint16_t minus = 0;
    std::uint16_t times = 1;
    std::uint16_t plus = 0;
    NodataRule nodata;
    ByteOrder order = ByteOrder::big_endian;
    bool clamp = false;
    std::int16_t clamp_low = -32768;
    std::int16_t clamp_high = 32767;
};

PixelRule make_pixel_rule(const GridInfo& grid, const ScaleSettings& settings);

// Whether the row kernels count the stored sample at `sample` as clamped
// under `rule`: a valid sample outside the clamping range. For a caller that
// converts a sample twice (a column two tiles share) and counts it once.
inline bool sample_clamped(const unsigned char* sample, const PixelRule& rule) {
    if (!rule.clamp) return false;
    const auto bits = static_cast<std::uint16_t>(rule.order == ByteOrder::big_endian ? sample[0] << 8 | sample[1]
                                                                                    : sample[1] << 8 | sample[0]);
    if (rule.nodata.matches_any && bits == rule.nodata.bits) return false;
    const auto v = static_cast<std::int16_t>(bits);
    return v < rule.clamp_low || v > rule.clamp_high;
}
