#include "raster/sources/raw_source.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

// A stored sample, widened: two's complement, in the grid's byte order.
std::int32_t stored_sample(const unsigned char* p, ByteOrder order) {
    const unsigned bits = order == ByteOrder::big_endian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
}

// One row of the grid at a time through the reader's buffer, each sample
// as `Out` (a double for the band's values, a sample in the host's byte
// order for 16-bit bands).
template <typename Out>
bool read_raw_as(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                 std::int32_t rows, Out* values) {
    const RawBand& raw = *static_cast<const RawBand*>(context);
    GridReader& reader = *raw.reader;
    const ByteOrder order = raw.order;
    const std::size_t piece = reader.buffer_size & ~std::size_t{1};
    if (piece == 0) return false;
    for (std::int32_t r = 0; r < rows; ++r) {
        std::uint64_t offset = row_offset(reader.columns, first_row + r) + static_cast<std::uint64_t>(first_column) * 2;
        Out* out = values + static_cast<std::int64_t>(r) * columns;
        for (std::int64_t at = 0; at < columns;) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(piece, static_cast<std::uint64_t>(columns - at) * 2));
            std::size_t got = 0;
            while (got < want) {
                const ssize_t k = ::pread(reader.fd, reader.buffer + got, want - got,
                                          static_cast<off_t>(reader.start + offset + got));
                if (k < 0 && errno == EINTR) continue;
                if (k < 0) reader.read_error = errno;
                if (k <= 0) return false;  // an error, or the grid ends early
                got += static_cast<std::size_t>(k);
            }
            for (std::size_t i = 0; i < want / 2; ++i)
                out[at + i] = static_cast<Out>(stored_sample(reader.buffer + 2 * i, order));
            at += static_cast<std::int64_t>(want / 2);
            offset += want;
        }
    }
    return true;
}

}  // namespace

BandSource raw_band_source(RawBand& raw, GridReader& reader, const GridInfo& grid) {
    BandSource band;
    raw.reader = &reader;
    raw.order = grid.byte_order;
    band.read = read_raw_as<double>;
    band.read_samples = read_raw_as<std::int16_t>;
    band.context = &raw;
    band.columns = grid.columns;
    band.rows = grid.rows;
    band.block_rows = 1;
    band.is_float = false;
    // A no-data value outside 16 bits matches no sample.
    band.has_nodata = true;
    band.nodata = grid.nodata;
    return band;
}
