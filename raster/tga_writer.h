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
// - ByteSink, fd_sink, sink_write, sink_finish: where the bytes go, a write
//   function and a block, so the same code fills a file or a test buffer.
//   A sink gathers the bytes in its block and hands them on one whole block
//   at a time: every write but the last is block_size bytes long and starts
//   at a multiple of block_size from where the sink began (the 18 header
//   bytes are the first bytes of block 0). A sink remembers its first
//   failure, so callers ask once, after sink_finish;
// - reserve_file_space: the image's final size reserved on disk first;
// - make_tga_header / write_tga_header: the header for a width x height image;
// - convert_region: the conversion pass, the pixels converted straight into
//   the sink's block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"
#include "raster/grid_reader.h"

// Blocks of 256 KiB wrote fastest here, with smaller and larger ones no
// better: whole page-cache pages are filled by each write, and the block stays
// in the processor's caches while it is filled.
constexpr std::size_t image_block_size = 256 * 1024;
// A block buffer is block_size + block_slack bytes: the last pixel put into
// a block may run past its end, and what runs over starts the next block.
constexpr std::size_t block_slack = 16;

struct ByteSink {
    // Takes one block (or the last, shorter one); false when it failed.
    bool (*write)(void* context, const unsigned char* data, std::size_t size) = nullptr;
    void* context = nullptr;
    unsigned char* block = nullptr;   // block_size + block_slack bytes, borrowed
    std::size_t block_size = 0;       // at least 1
    std::size_t filled = 0;           // bytes of the current block so far
    bool failed = false;
};

// Writes with write(2) to `fd`, resuming after a signal or a short write.
ByteSink fd_sink(int fd, unsigned char* block, std::size_t block_size);

// Where the next bytes go, and how many fit the current block (at least 1).
// Up to block_slack bytes more may be written past them.
inline unsigned char* sink_space(ByteSink& sink) { return sink.block + sink.filled; }
inline std::size_t sink_room(const ByteSink& sink) { return sink.block_size - sink.filled; }

// Takes `size` bytes just written at sink_space (at most sink_room +
// block_slack) and hands the block on once it is full.
bool sink_commit(ByteSink& sink, std::size_t size);

bool sink_write(ByteSink& sink, const unsigned char* data, std::size_t size);

// Hands on the last, partial block. True when every byte went out.
bool sink_finish(ByteSink& sink);

// Reserves `size` bytes on disk for a regular file, so that writing it does
// not allocate as it goes; the file's length stays as it is, so a run that
// stops early leaves only what it wrote. False where `fd` is not a regular
// file or its file system refuses; nothing changes then, and writing works
// as before (a full disk is still found by the writes).
bool reserve_file_space(int fd, std::uint64_t size);

constexpr std::size_t tga_header_size = 18;
constexpr std::int64_t tga_max_dimension = 65535;

// The header for a width x height image; both must fit 16 bits.
void make_tga_header(std::uint16_t width, std::uint16_t height, unsigned char header[tga_header_size]);
bool write_tga_header(ByteSink& sink, std::uint16_t width, std::uint16_t height);

struct ConversionResult {
    PassResult pass = PassResult::ok;
    std::int64_t clamped = 0;   // valid samples brought into the clamping range
};

// The 18 + 3 x width x height bytes of the image of `region`.
inline std::uint64_t tga_file_size(const Region& region) {
    const std::int64_t width = region_width(region), height = region_height(region);
    if (width <= 0 || height <= 0) return tga_header_size;
    return tga_header_size + 3 * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

// The pixels of the region, top row first, converted straight into the
// sink's blocks (the caller ends with sink_finish).
ConversionResult convert_region(GridReader& reader, ByteSink& sink, const Region& region, const GridInfo& grid,
                                const ScaleSettings& settings, const PassProgress* progress = nullptr);
