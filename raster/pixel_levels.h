// How a grid sample becomes a 16-bit output level: the one rule every image
// format shares (raster/convert_kernels.h applies it to rows).
//
// Offers:
// - scaled_value: the level formula for one valid sample, the definition the
//   kernels must match: the low 16 bits of
//   (v - min_value) x coefficient + level_offset, after clamping v into
//   clamp_low..clamp_high when clamping is on;
// - PixelRule / make_pixel_rule: the same settings reduced to what a kernel
//   needs (only the low 16 bits of each factor reach the low 16 bits of the
//   result), plus the no-data rule and the grid's byte order. A no-data
//   sample's level is 0.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/records.h"
#include "raster/samples.h"

// A valid sample brought into the clamping range, when clamping is on.
inline std::int32_t clamped_sample(std::int32_t v, const ScaleSettings& s) {
    return s.clamp ? std::clamp(v, s.clamp_low, s.clamp_high) : v;
}

// Computed in unsigned 32-bit arithmetic, which wraps, so an out-of-range
// product still gives the right low bits and nothing overflows.
inline std::uint16_t scaled_value(std::int32_t v, const ScaleSettings& s) {
    const std::uint32_t d =
        static_cast<std::uint32_t>(clamped_sample(v, s)) - static_cast<std::uint32_t>(s.min_value);
    return static_cast<std::uint16_t>(d * static_cast<std::uint32_t>(s.coefficient) +
                                      static_cast<std::uint32_t>(level_offset(s)));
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
