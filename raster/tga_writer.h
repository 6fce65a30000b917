// Writing the heightmap as an uncompressed 24-bit Truevision TGA image.
//
// Conventions fixed here:
// - the 18-byte header has little-endian 16-bit fields and sets bit 5 of the
//   image descriptor, so the first pixel row is the top row: the image shows
//   the grid in its own row order without flipping;
// - each pixel is stored blue, green, red; blue is always 0, green holds the
//   low byte and red the high byte of the 16-bit level, so no precision is
//   lost; a no-data sample is black (0, 0, 0);
// - no image ID, colour map, footer or extension area.
//
// Everything is written through a ByteSink, so the same code fills a file or
// a test buffer. A sink remembers its first failure; callers ask once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/records.h"
#include "raster/grid_reader.h"

struct ByteSink {
    bool (*write)(void* context, const unsigned char* data, std::size_t size) = nullptr;
    void* context = nullptr;
    bool failed = false;
};

ByteSink file_sink(std::FILE* file);

inline bool sink_write(ByteSink& sink, const unsigned char* data, std::size_t size) {
    if (!sink.failed && size > 0 && !sink.write(sink.context, data, size)) sink.failed = true;
    return !sink.failed;
}

constexpr std::size_t tga_header_size = 18;
constexpr std::int64_t tga_max_dimension = 65535;

// The header for a width x height image; both must fit 16 bits.
void make_tga_header(std::uint16_t width, std::uint16_t height, unsigned char header[tga_header_size]);
bool write_tga_header(ByteSink& sink, std::uint16_t width, std::uint16_t height);

// The 16-bit level of a valid sample: the low 16 bits of
// (v - min_value) x coefficient + level_offset. Computed in unsigned 32-bit
// arithmetic, which wraps, so an out-of-range product still gives the right
// low bits and nothing overflows.
inline std::uint16_t scaled_value(std::int32_t v, const ScaleSettings& s) {
    const std::uint32_t d = static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(s.min_value);
    return static_cast<std::uint16_t>(d * static_cast<std::uint32_t>(s.coefficient) +
                                      static_cast<std::uint32_t>(level_offset(s)));
}

// The same formula reduced to 16-bit operands: only the low 16 bits of each
// factor reach the low 16 bits of the result.
struct PixelRule {
    std::uint16_t minus = 0;
    std::uint16_t times = 1;
    std::uint16_t plus = 0;
    bool has_nodata = false;         // false when no-data lies outside 16 bits
    std::uint16_t nodata_bits = 0;   // its stored 16-bit pattern
};

PixelRule make_pixel_rule(const GridInfo& grid, const ScaleSettings& settings);

// Turns `count` big-endian samples into count x 3 pixel bytes, with the
// fastest kernel this processor runs.
void convert_row(const unsigned char* samples, std::int64_t count, const PixelRule& rule, unsigned char* pixels);

// The kernels one by one, for tests and benchmarks. Every kernel gives the
// same bytes; one this processor cannot run falls back to one it can.
enum class ConvertKernel { best, portable, sse2, ssse3 };
void convert_row_portable(const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                          unsigned char* pixels);
void convert_row_with(ConvertKernel kernel, const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                      unsigned char* pixels);

// One pixel row per selected grid row, built in `pixel_row` (at least width x 3
// bytes) and written as one block. PassResult::stopped means the sink failed.
PassResult convert_region(GridReader& reader, ByteSink& sink, const Region& region, const GridInfo& grid,
                          const ScaleSettings& settings, unsigned char* pixel_row,
                          const PassProgress* progress = nullptr);
