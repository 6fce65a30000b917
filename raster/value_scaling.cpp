#include "raster/value_scaling.h"

#include <algorithm>

void scan_row(const unsigned char* bytes, std::int64_t count, std::int32_t nodata, ValueRange& range) {
    // On 16-bit lanes with masks instead of branches, so that the compiler
    // vectorises it: a no-data sample is replaced by the start values, which
    // change nothing. A no-data value outside 16 bits masks nothing.
    const bool has_nodata = nodata >= -32768 && nodata <= 32767;
    const auto nodata_bits = static_cast<std::uint16_t>(static_cast<std::uint32_t>(nodata));
    const std::uint16_t has_mask = has_nodata ? 0xFFFF : 0;
    auto lo = static_cast<std::int16_t>(std::clamp(range.min_value, std::int32_t{-32768}, std::int32_t{32767}));
    auto hi = static_cast<std::int16_t>(std::clamp(range.max_value, std::int32_t{-32768}, std::int32_t{32767}));
    for (std::int64_t i = 0; i < count; ++i) {
        const auto raw = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        const auto skip = static_cast<std::uint16_t>(-static_cast<std::uint16_t>(raw == nodata_bits) & has_mask);
        const auto keep = static_cast<std::uint16_t>(raw & ~skip);
        const auto as_min = static_cast<std::int16_t>(keep | (0x7FFF & skip));
        const auto as_max = static_cast<std::int16_t>(keep | (0x8000 & skip));
        lo = as_min < lo ? as_min : lo;
        hi = as_max > hi ? as_max : hi;
    }
    range.min_value = lo;
    range.max_value = hi;
}

ScanResult scan_value_range(GridReader& reader, const Region& region, const GridInfo& grid,
                            const PassProgress* progress) {
    ScanResult result;
    result.pass = for_each_region_row(
        reader, region,
        [&](const unsigned char* bytes, std::int64_t width) {
            scan_row(bytes, width, grid.nodata, result.range);
            return true;
        },
        progress);
    return result;
}

Coefficient compute_coefficient(std::int32_t min_value, std::int32_t max_value, bool normalize) {
    Coefficient c;
    if (min_value == 32767 && max_value == -32768) {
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
        c.coefficient = static_cast<std::int32_t>(65535.0 / divisor);
        return c;
    }
    c.min_value = 0;
    c.coefficient = max_value == 0 ? 1 : static_cast<std::int32_t>(65535.0 / static_cast<double>(max_value));
    return c;
}
