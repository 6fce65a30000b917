#include "raster/value_scaling.h"

// Finds the smallest and largest valid sample of a region, optionally with sample counts, and
// turns such a range into a whole-number scale factor. Both scans give each piece to a row kernel
// that updates one running result, so it does not matter where the pieces are cut.
ScanResult scan_value_range(GridReader& reader, const Region& region, const GridInfo& grid,
                            const PassProgress* progress) {
    const ScanRule rule = make_scan_rule(grid);
    ScanResult result;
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
                                const PassProgress* progress) {
    const ScanRule rule = make_scan_rule(grid);
    CensusResult result;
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
