// Writing the heightmap as an uncompressed 24-bit Truevision TGA image.
//
// Conventions fixed here:
// - the 18-byte header has little-endian 16-bit fields and sets bit 5 of the
//   image descriptor, so the first pixel row is the top row: the image shows
//   the grid in its own row order without flipping;
// - each pixel is stored blue, green, red (raster/pixel_levels.h makes them);
// - no image ID, colour map, footer or extension area.
//
// Offers:
// - ByteSink, file_sink, string_sink, sink_write: where the bytes go. The same
//   code fills a file or a test buffer; a sink remembers its first failure, so
//   callers ask once;
// - make_tga_header / write_tga_header: the header for a width x height image;
// - convert_region: the conversion pass, one pixel row per selected grid row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/records.h"
#include "raster/grid_reader.h"

struct ByteSink {
    bool (*write)(void* context, const unsigned char* data, std::size_t size) = nullptr;
    void* context = nullptr;
    bool failed = false;
};

ByteSink file_sink(std::FILE* file);
// Appends to `*text`, which must outlive the sink.
ByteSink string_sink(std::string* text);

inline bool sink_write(ByteSink& sink, const unsigned char* data, std::size_t size) {
    if (!sink.failed && size > 0 && !sink.write(sink.context, data, size)) sink.failed = true;
    return !sink.failed;
}

constexpr std::size_t tga_header_size = 18;
constexpr std::int64_t tga_max_dimension = 65535;

// The header for a width x height image; both must fit 16 bits.
void make_tga_header(std::uint16_t width, std::uint16_t height, unsigned char header[tga_header_size]);
bool write_tga_header(ByteSink& sink, std::uint16_t width, std::uint16_t height);

struct ConversionResult {
    PassResult pass = PassResult::ok;
    std::int64_t clamped = 0;   // valid samples brought into the clamping range
};

// One pixel row per selected grid row, built in `pixel_row` (at least
// width x 3 bytes) and written as one block.
ConversionResult convert_region(GridReader& reader, ByteSink& sink, const Region& region, const GridInfo& grid,
                                const ScaleSettings& settings, unsigned char* pixel_row,
                                const PassProgress* progress = nullptr);
