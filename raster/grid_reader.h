// Reading an elevation grid (.DEM): raw two's-complement 16-bit samples, row
// after row, top row first, no header. The file says nothing of its own shape
// or byte order; the caller supplies both (raster/samples.h decodes).
//
// Offers:
// - GridReader: borrows the open file's descriptor and a buffer of fixed size
//   (grid_buffer_size), so memory does not grow with the grid;
// - row_bytes / row_offset: sizes and offsets in 64 bits;
// - for_each_region_piece: the one walk both passes over a region (the value
//   scan and the conversion) go through, so they read the same bytes in the
//   same way.
//
// How the walk reads:
// - a file that can seek is read with pread(2) where the region lies: when
//   the columns left out of each row are few, the region is read straight
//   through in buffer-sized pieces and the gaps are stepped over in memory;
//   otherwise only the selected columns of each row are read;
// - a stream that cannot seek (a pipe) is read straight through from where
//   it stands, the bytes before the region and in its gaps read and dropped;
// - nothing after the region's last selected sample is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/records.h"

// Pieces of 64 KiB read fastest here, faster than 128 KiB or more (the
// copy out of the page cache stays in the processor's caches).
constexpr std::size_t grid_buffer_size = 64 * 1024;

// Reading through a gap of up to this many bytes costs less than a read
// request per row; measured on narrow and wide rows, the two cost the same
// at gaps of 4 KiB, and reading each row alone wins from 8 KiB on.
constexpr std::uint64_t grid_gap_read_through = 4096;

struct GridReader {
    int fd = -1;
    unsigned char* buffer = nullptr;   // buffer_size bytes
    std::size_t buffer_size = 0;       // even, at least 2
    std::int32_t columns = 0;
    // Bytes consumed from the start of a stream that cannot seek (a pipe):
    // it can still be read from its start once, or skipped forward.
    std::uint64_t position = 0;
    // Where the grid's first byte lies in a file that can seek: 0, unless
    // the file holds something else first.
    std::uint64_t start = 0;
    // After a pass that ended with read_failed: errno of the read that
    // failed, or 0 when the file ended before the region did.
    int read_error = 0;
};

inline std::uint64_t row_bytes(std::int32_t columns) {
    return columns > 0 ? static_cast<std::uint64_t>(columns) * 2 : 0;
}

// Byte offset at which zero-based row `row` begins. 64-bit: a row of a large
// grid can start far beyond 2 GiB.
inline std::uint64_t row_offset(std::int32_t columns, std::int32_t row) {
    return row_bytes(columns) * static_cast<std::uint64_t>(row > 0 ? row : 0);
}

// Told after each row of a pass how many rows are done; the caller decides
// whether and how to show it.
struct PassProgress {
    void (*rows_done)(void* context, std::int64_t rows) = nullptr;
    void* context = nullptr;
};

// How a pass ended: every row done, a read that failed or came up short, or
// the piece handler's output (the image) failing.
enum class PassResult { ok, read_failed, sink_failed };

// Called with consecutive selected samples of one row (a row may come in
// several pieces; a piece never spans two rows); returns false when its
// output failed, which ends the walk.
using SamplePiece = bool (*)(void* context, const unsigned char* bytes, std::int64_t count);

PassResult walk_region(GridReader& reader, const Region& region, SamplePiece on_piece, void* context,
                       const PassProgress* progress);

// Calls on_piece(bytes, count) for the selected samples of every selected row,
// top to bottom, left to right, in pieces. read_failed: the file could not be
// read there (an error, or it ended before the region did; a pipe cannot be
// read a second time).
template <typename OnPiece>
PassResult for_each_region_piece(GridReader& reader, const Region& region, OnPiece&& on_piece,
                                 const PassProgress* progress = nullptr) {
    using Callable = std::remove_reference_t<OnPiece>;
    auto call = [](void* context, const unsigned char* bytes, std::int64_t count) {
        return static_cast<bool>((*static_cast<Callable*>(context))(bytes, count));
    };
    return walk_region(reader, region, call, &on_piece, progress);
}

// ---- A region's samples from wherever they are stored.
//
// The passes over 16-bit samples (the resampler, a tile set's samples) read
// them through a feed: the region of a raw grid's file, or a band of a
// raster read as 16-bit samples (raster/band_pass.h). Every feed gives the
// same pieces the walk above gives: consecutive samples of one row, rows top
// to bottom, in the byte order and with the no-data sample of the grid the
// caller describes.
struct SampleFeed {
    PassResult (*walk)(void* context, SamplePiece on_piece, void* piece_context,
                       const PassProgress* progress) = nullptr;
    // Where the feed can, in place of the walk: the region's rows first_row
    // .. first_row + count - 1 (counted from its first) straight into `into`,
    // row after row, with no copy through a buffer; returns how many whole
    // rows it read (fewer: the file ended or a read failed, as the walk's
    // read_failed). A raw grid's region of whole rows in a file that can
    // seek; null for the others.
    std::int64_t (*read_rows)(void* context, std::int64_t first_row, std::int64_t count,
                              unsigned char* into) = nullptr;
    void* context = nullptr;
    std::int64_t columns = 0;  // the region's width
    std::int64_t rows = 0;     // and height
};

// A raw grid's region as a feed; `at` holds what the feed reads and must
// outlive it.
struct GridRegion {
    GridReader* reader = nullptr;
    Region region;
};
SampleFeed grid_region_feed(GridRegion& at);

template <typename OnPiece>
PassResult for_each_feed_piece(const SampleFeed& feed, OnPiece&& on_piece, const PassProgress* progress = nullptr) {
    using Callable = std::remove_reference_t<OnPiece>;
    auto call = [](void* context, const unsigned char* bytes, std::int64_t count) {
        return static_cast<bool>((*static_cast<Callable*>(context))(bytes, count));
    };
    return feed.walk(feed.context, call, &on_piece, progress);
}
