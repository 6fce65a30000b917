// The I/O floor for a conversion: reads a grid (once, or twice as a scaling
// run does) and writes an image of the same size, computing nothing. A
// conversion cannot be faster than the same pattern of I/O.
//
//   io_baseline PASSES COLUMNS ROWS grid.dem out.tga
//   io_baseline --aligned [--block BYTES] [--read BYTES] [--no-prealloc] PASSES COLUMNS ROWS grid.dem out.tga
//
// Without --aligned it is the naive pattern: stdio, one grid row read and one
// pixel row written at a time.
//
// With --aligned it is the pattern a careful single-threaded converter can
// reach: the image is first reserved at its final size (posix_fallocate, on a
// regular file), the grid is read with read(2) in pieces of --read bytes
// (default 64 KiB), and the 18 + 3 x COLUMNS x ROWS image bytes are written
// with write(2) in blocks of --block bytes (default 256 KiB) that start at
// multiples of the block size, the 18 header bytes being the first bytes of
// block 0. Every read and write is checked; short writes and EINTR are
// resumed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int row_by_row(long passes, long columns, long rows, const char* grid, const char* image) {
    std::FILE* in = std::fopen(grid, "rb");
    std::FILE* out = std::fopen(image, "wb");
    if (!in || !out || passes < 1 || columns < 0 || rows < 0) return 1;
    std::vector<unsigned char> row(static_cast<std::size_t>(columns) * 2 + 1);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(columns) * 3 + 1);
    unsigned char header[18] = {};
    if (std::fwrite(header, 1, 18, out) != 18) return 1;
    unsigned sum = 0;
    for (long p = 0; p < passes; ++p) {
        if (std::fseek(in, 0, SEEK_SET) != 0) return 1;
        for (long r = 0; r < rows; ++r) {
            if (std::fread(row.data(), 1, row.size() - 1, in) != row.size() - 1) return 1;
            sum += row[0];
            if (p == passes - 1 && std::fwrite(pixels.data(), 1, pixels.size() - 1, out) != pixels.size() - 1)
                return 1;
        }
    }
    if (std::fclose(out) != 0) return 1;
    std::fclose(in);
    return sum == 0xFFFFFFFFu ? 3 : 0;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Fills `size` bytes or stops at the end of the file; -1 on an error.
long long read_full(int fd, unsigned char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

struct Aligned {
    std::size_t block = 256 * 1024;
    std::size_t piece = 64 * 1024;
    bool prealloc = true;
};

int aligned_blocks(const Aligned& how, long passes, long columns, long rows, const char* grid, const char* image) {
    if (passes < 1 || columns < 0 || rows < 0 || how.block < 18 || how.piece < 2 || how.piece % 2 != 0) return 1;
    const int in = ::open(grid, O_RDONLY);
    const int out = ::open(image, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0) return 1;
    const std::uint64_t grid_bytes = static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(rows) * 2;
    const std::uint64_t image_bytes = 18 + grid_bytes / 2 * 3;
    struct stat info;
    if (how.prealloc && fstat(out, &info) == 0 && S_ISREG(info.st_mode) && image_bytes > 0)
        (void)posix_fallocate(out, 0, static_cast<off_t>(image_bytes));
    std::vector<unsigned char> piece(how.piece);
    std::vector<unsigned char> block(how.block);  // zeros; byte 0..17 is the header
    std::uint64_t written = 0, pending = 18;       // bytes of the current block filled
    unsigned sum = 0;
    for (long p = 0; p < passes; ++p) {
        if (::lseek(in, 0, SEEK_SET) != 0) return 1;
        std::uint64_t left = grid_bytes;
        while (left > 0) {
            const std::size_t want = left < how.piece ? static_cast<std::size_t>(left) : how.piece;
            if (read_full(in, piece.data(), want) != static_cast<long long>(want)) return 1;
            left -= want;
            sum += piece[0];
            if (p != passes - 1) continue;
            pending += want / 2 * 3;
            while (pending >= how.block) {
                if (!write_all(out, block.data(), how.block)) return 1;
                written += how.block;
                pending -= how.block;
            }
        }
    }
    if (pending > 0 && !write_all(out, block.data(), static_cast<std::size_t>(pending))) return 1;
    written += pending;
    if (written != image_bytes || ::close(out) != 0) return 1;
    ::close(in);
    return sum == 0xFFFFFFFFu ? 3 : 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: io_baseline PASSES COLUMNS ROWS grid.dem out.tga\n"
                 "       io_baseline --aligned [--block BYTES] [--read BYTES] [--no-prealloc] "
                 "PASSES COLUMNS ROWS grid.dem out.tga\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool aligned = false;
    Aligned how;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--aligned") == 0) {
            aligned = true;
        } else if (std::strcmp(argv[i], "--no-prealloc") == 0) {
            how.prealloc = false;
        } else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            how.block = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--read") == 0 && i + 1 < argc) {
            how.piece = std::strtoul(argv[++i], nullptr, 10);
        } else {
            usage();
            return 2;
        }
    }
    if (argc - i != 5) {
        usage();
        return 2;
    }
    const long passes = std::atol(argv[i]), columns = std::atol(argv[i + 1]), rows = std::atol(argv[i + 2]);
    if (aligned) return aligned_blocks(how, passes, columns, rows, argv[i + 3], argv[i + 4]);
    return row_by_row(passes, columns, rows, argv[i + 3], argv[i + 4]);
}
