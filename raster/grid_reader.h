// Reading an elevation grid (.DEM): raw two's-complement 16-bit samples, row
// after row, top row first, no header. The file says nothing of its own shape
// or byte order; the caller supplies both.
//
// Offers:
// - GridReader: borrows the open file and a row buffer of columns x 2 bytes
//   and holds exactly one row, undecoded;
// - row_bytes / row_offset: sizes and offsets in 64 bits;
// - seek_first_row, read_row, sample_at;
// - for_each_region_row: the one walk both passes over a region (the value
//   scan and the conversion) go through, so they read the same rows in the
//   same way: one absolute seek to the first selected row, then whole rows
//   one after another.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/records.h"
#include "raster/samples.h"

struct GridReader {
    std::FILE* file = nullptr;
    unsigned char* row = nullptr;   // columns x 2 bytes
    std::int32_t columns = 0;
    ByteOrder order = ByteOrder::big_endian;
    // Bytes consumed from the start of the file. Lets a stream that cannot
    // seek (a pipe) still be read from its start, or skipped forward.
    std::uint64_t position = 0;
};

inline std::uint64_t row_bytes(std::int32_t columns) {
    return columns > 0 ? static_cast<std::uint64_t>(columns) * 2 : 0;
}

// Byte offset at which zero-based row `row` begins. 64-bit: a row of a large
// grid can start far beyond 2 GiB.
inline std::uint64_t row_offset(std::int32_t columns, std::int32_t row) {
    return row_bytes(columns) * static_cast<std::uint64_t>(row > 0 ? row : 0);
}

// Positions the file at the start of zero-based row `first_row`. False when
// the file cannot get there.
bool seek_first_row(GridReader& reader, std::int32_t first_row);

// Reads the next whole row into the row buffer. False on an I/O error or
// when the file ends before the row is complete.
bool read_row(GridReader& reader);

// The sample at zero-based `column` of the row held, widened to 32 bits.
inline std::int32_t sample_at(const GridReader& reader, std::int64_t column) {
    return decode_sample(reader.row + 2 * column, reader.order);
}

// Told after each row of a pass how many rows are done; the caller decides
// whether and how to show it.
struct PassProgress {
    void (*rows_done)(void* context, std::int64_t rows) = nullptr;
    void* context = nullptr;
};

// How a pass ended: every row done, a read that failed or came up short, or
// the row handler's output (the image) failing.
enum class PassResult { ok, read_failed, sink_failed };

// Calls on_row(bytes, width) for every selected row, top to bottom, with the
// row's bytes starting at first_column; on_row returns false when its output
// failed, which ends the walk. Rows are read whole however few columns are
// selected.
template <typename OnRow>
PassResult for_each_region_row(GridReader& reader, const Region& region, OnRow&& on_row,
                               const PassProgress* progress = nullptr) {
    if (!seek_first_row(reader, region.first_row)) return PassResult::read_failed;
    const std::int64_t width = region_width(region);
    const unsigned char* first = reader.row + 2 * std::int64_t{region.first_column};
    for (std::int32_t r = region.first_row; r < region.end_row; ++r) {
        if (!read_row(reader)) return PassResult::read_failed;
        if (!on_row(first, width)) return PassResult::sink_failed;
        if (progress) progress->rows_done(progress->context, std::int64_t{r} - region.first_row + 1);
    }
    return PassResult::ok;
}
