// The row kernels: stored grid samples in, image pixels out, with the level
// rule of raster/pixel_levels.h, laid out the way an image format stores a
// pixel.
//
// Offers:
// - PixelLayout: how one level is stored in the file;
// - convert_row / convert_row_with: `count` stored samples to `count` pixels,
//   with the fastest kernel this processor runs or with a chosen one. Every
//   kernel gives the same bytes for every rule and layout;
// - pack_levels: levels already computed (a resampled row, say) laid out
//   the same way.
#pragma once

#include <cstdint>

#include "raster/cpu_features.h"
#include "raster/pixel_levels.h"

enum class PixelLayout {
    bgr24,     // 3 bytes: 0, low byte, high byte (no-data 0, 0, 0)
    word_le,   // 2 bytes, low byte first
    word_be,   // 2 bytes, high byte first
};

inline int bytes_per_pixel(PixelLayout layout) {
    return layout == PixelLayout::bgr24 ? 3 : 2;
}

// Writes exactly count x bytes_per_pixel(layout) bytes. Returns how many
// valid samples were clamped.
std::int64_t convert_row(const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                         PixelLayout layout, unsigned char* pixels);

// The kernels one by one, for tests and benchmarks; a level the processor
// cannot run falls back to the highest one below it that it can.
std::int64_t convert_row_with(KernelLevel level, const unsigned char* samples, std::int64_t count,
                              const PixelRule& rule, PixelLayout layout, unsigned char* pixels);

// `count` levels laid out as `layout` (exactly count x bytes_per_pixel bytes).
void pack_levels(const std::uint16_t* levels, std::int64_t count, PixelLayout layout, unsigned char* pixels);
