#include "raster/grid_reader.h"

#include <cerrno>
#include <sys/types.h>

namespace {

// Forward over a stream that cannot seek, by reading and dropping bytes.
bool skip_forward(GridReader& reader, std::uint64_t count) {
    unsigned char scratch[65536];
    while (count > 0) {
        const std::size_t want = count < sizeof scratch ? static_cast<std::size_t>(count) : sizeof scratch;
        const std::size_t got = std::fread(scratch, 1, want, reader.file);
        reader.position += got;
        count -= got;
        if (got != want) return false;
    }
    return true;
}

}  // namespace

bool seek_first_row(GridReader& reader, std::int32_t first_row) {
    const std::uint64_t target = row_offset(reader.columns, first_row);
    if (target > static_cast<std::uint64_t>(INT64_MAX)) return false;
    if (fseeko(reader.file, static_cast<off_t>(target), SEEK_SET) == 0) {
        reader.position = target;
        return true;
    }
    if (errno != ESPIPE || target < reader.position) return false;
    std::clearerr(reader.file);
    return skip_forward(reader, target - reader.position);
}

bool read_row(GridReader& reader) {
    const std::uint64_t bytes = row_bytes(reader.columns);
    if (bytes == 0) return true;
    const std::size_t got = std::fread(reader.row, 1, bytes, reader.file);
    reader.position += got;
    return got == bytes;
}
