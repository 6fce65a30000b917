/*
 * Reduces the scale settings and the grid's no-data value and byte order to the 16-bit factors a
 * row kernel works with.
 */
#include "raster/pixel_levels.h"

PixelRule make_pixel_rule(const GridInfo& grid, const ScaleSettings& settings) {
    PixelRule rule;
    // Wraps modulo 65536: a minimum of -1 becomes 65535, and subtracting that adds 1.
    rule.minus = static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings.min_value));
    rule.times = static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings.coefficient));
    rule.plus = static_cast<std::uint16_t>(level_offset(settings));
    rule.nodata = nodata_rule(grid.nodata);
    rule.order = grid.byte_order;
    rule.clamp = settings.clamp;
    // Saturated before narrowing; a plain cast would turn 40000 into -25536.
    rule.clamp_low = static_cast<std::int16_t>(std::clamp(settings.clamp_low, -32768, 32767));
    rule.clamp_high = static_cast<std::int16_t>(std::clamp(settings.clamp_high, -32768, 32767));
    return rule;
}
