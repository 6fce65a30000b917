#include "raster/grid_reader.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace {

// Fills `size` bytes, from `offset` on a file that can seek, from where the
// stream stands otherwise; fewer only where the file ends. -1 on an error.
std::int64_t read_full(GridReader& reader, bool seekable, std::uint64_t offset, unsigned char* data,
                       std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = seekable ? ::pread(reader.fd, data + got, size - got,
                                                    static_cast<off_t>(reader.start + offset + got))
                                   : ::read(reader.fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reader.read_error = errno;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (!seekable) reader.position += got;
    return static_cast<std::int64_t>(got);
}

std::size_t at_most(std::size_t limit, std::uint64_t count) {
    return count < limit ? static_cast<std::size_t>(count) : limit;
}

}  // namespace

PassResult walk_region(GridReader& reader, const Region& region, SamplePiece on_piece, void* context,
                       const PassProgress* progress) {
    reader.read_error = 0;
    // No sample to read: rows of no columns are not walked one by one.
    if (region.end_row <= region.first_row || region_width(region) <= 0) return PassResult::ok;
    const std::size_t piece = reader.buffer_size & ~std::size_t{1};  // whole samples
    if (piece == 0) return PassResult::read_failed;
    const std::uint64_t stride = row_bytes(reader.columns);
    const std::uint64_t span = static_cast<std::uint64_t>(region_width(region)) * 2;
    const std::uint64_t column_offset = static_cast<std::uint64_t>(region.first_column) * 2;
    // One past the last selected byte; the offsets must fit a file offset.
    const std::uint64_t end = row_offset(reader.columns, region.end_row - 1) + column_offset + span;
    if (end > static_cast<std::uint64_t>(INT64_MAX) - reader.start) {
        reader.read_error = EOVERFLOW;
        return PassResult::read_failed;
    }

    const bool seekable = ::lseek(reader.fd, 0, SEEK_CUR) >= 0;
    if (!seekable && row_offset(reader.columns, region.first_row) + column_offset < reader.position) {
        reader.read_error = ESPIPE;  // a pipe cannot go back
        return PassResult::read_failed;
    }
    // Straight through when the gaps are small, or when there is no choice.
    const bool through = !seekable || stride - span <= grid_gap_read_through;

    // The buffer holds the file's bytes [next - filled, next); the next
    // selected byte not yet handed on is at buffer[head].
    std::uint64_t next = seekable ? 0 : reader.position;
    std::size_t filled = 0, head = 0;
    for (std::int32_t r = region.first_row; r < region.end_row; ++r) {
        std::uint64_t at = row_offset(reader.columns, r) + column_offset;
        const std::uint64_t row_end = at + span;
        if (span > 0 && at < next) {
            head = static_cast<std::size_t>(at - (next - filled));  // already in the buffer
        } else if (span > 0) {
            head = filled = 0;
            if (seekable) next = at;
            while (next < at) {  // a pipe: read and drop
                const std::size_t want = at_most(piece, at - next);
                if (read_full(reader, false, next, reader.buffer, want) != static_cast<std::int64_t>(want))
                    return PassResult::read_failed;
                next += want;
            }
        }
        while (at < row_end) {
            if (head == filled) {
                // Where the file ends early, the whole samples before its end
                // are still handed on; the next read then finds nothing.
                const std::size_t want = at_most(piece, (through ? end : row_end) - next);
                const std::int64_t got = read_full(reader, seekable, next, reader.buffer, want);
                if (got < 2) return PassResult::read_failed;
                filled = static_cast<std::size_t>(got) & ~std::size_t{1};
                next += filled;
                head = 0;
            }
            const std::size_t n = at_most(filled - head, row_end - at);
            if (!on_piece(context, reader.buffer + head, static_cast<std::int64_t>(n / 2)))
                return PassResult::sink_failed;
            head += n;
            at += n;
        }
        if (progress) progress->rows_done(progress->context, std::int64_t{r} - region.first_row + 1);
    }
    return PassResult::ok;
}

namespace {

PassResult walk_grid_region(void* context, SamplePiece on_piece, void* piece_context, const PassProgress* progress) {
    GridRegion& at = *static_cast<GridRegion*>(context);
    return walk_region(*at.reader, at.region, on_piece, piece_context, progress);
}

std::int64_t read_grid_rows(void* context, std::int64_t first_row, std::int64_t count, unsigned char* into) {
    GridRegion& at = *static_cast<GridRegion*>(context);
    GridReader& reader = *at.reader;
    reader.read_error = 0;
    const std::uint64_t row = row_bytes(reader.columns);
    const std::uint64_t offset = row_offset(reader.columns, static_cast<std::int32_t>(at.region.first_row + first_row));
    const std::int64_t got = read_full(reader, true, offset, into, static_cast<std::size_t>(row * count));
    return got < 0 ? 0 : static_cast<std::int64_t>(static_cast<std::uint64_t>(got) / row);
}

}  // namespace

SampleFeed grid_region_feed(GridRegion& at) {
    SampleFeed feed;
    feed.walk = walk_grid_region;
    // Whole rows of a file that can seek lie one after the other: read
    // straight where the caller wants them.
    const Region& r = at.region;
    const GridReader& reader = *at.reader;
    if (r.first_column == 0 && r.end_column == reader.columns && r.first_row >= 0 && r.end_row > r.first_row &&
        reader.fd >= 0 && ::lseek(reader.fd, 0, SEEK_CUR) >= 0)
        feed.read_rows = read_grid_rows;
    feed.context = &at;
    feed.columns = region_width(at.region);
    feed.rows = region_height(at.region);
    return feed;
}
