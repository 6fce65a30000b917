// The records one run of elevpack works on: the grid's shape, the selected
// rectangle and the scaling settings. They are plain values, set by the stage
// that owns them and read by the later stages.
//
// Offers ByteOrder, GridInfo, Region (with region_width, region_height and
// whole_grid) and ScaleSettings (with level_offset).
#pragma once

#include <cstdint>

// How the two bytes of a stored sample are ordered. Grids are big-endian
// unless their header says otherwise.
enum class ByteOrder { big_endian, little_endian };

// Shape of the elevation grid and the value that marks a missing sample. A
// grid file carries none of this itself; it comes from these defaults (a
// 30-arc-second tile) or from a header file.
struct GridInfo {
    std::int32_t rows = 6000;
    std::int32_t columns = 4800;
    std::int32_t nodata = -9999;
    ByteOrder byte_order = ByteOrder::big_endian;
};

// Selected rectangle, zero-based first index and exclusive end.
struct Region {
    std::int32_t first_column = 0;
    std::int32_t end_column = 0;
    std::int32_t first_row = 0;
    std::int32_t end_row = 0;
};

inline std::int64_t region_width(const Region& r) {
    return std::int64_t{r.end_column} - r.first_column;
}
inline std::int64_t region_height(const Region& r) {
    return std::int64_t{r.end_row} - r.first_row;
}
inline Region whole_grid(const GridInfo& g) {
    return Region{0, g.columns, 0, g.rows};
}

// How samples become output levels. The raw settings (min_value 0,
// coefficient 1, no offset) copy each sample's 16-bit pattern unchanged.
// With `clamp` on, every valid sample is first brought into
// clamp_low..clamp_high (both 16-bit values, clamp_low <= clamp_high).
struct ScaleSettings {
    bool scale = false;
    bool normalize = false;
    std::int32_t min_value = 0;
    std::int32_t coefficient = 1;
    bool clamp = false;
    std::int32_t clamp_low = -32768;
    std::int32_t clamp_high = 32767;
};

// Normalised output starts at level 1 so that the lowest valid sample stays
// distinct from the black of a no-data pixel.
inline std::int32_t level_offset(const ScaleSettings& s) {
    return s.normalize ? 1 : 0;
}
