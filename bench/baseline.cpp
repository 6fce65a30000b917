// The I/O floor for a conversion: reads a grid one row at a time (once, or
// twice as a scaling run does) and writes an image of the same size one pixel
// row at a time, computing nothing. A conversion cannot be faster than this.
//
//   io_baseline PASSES COLUMNS ROWS grid.dem out.tga
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: io_baseline PASSES COLUMNS ROWS grid.dem out.tga\n");
        return 2;
    }
    const long passes = std::atol(argv[1]), columns = std::atol(argv[2]), rows = std::atol(argv[3]);
    std::FILE* in = std::fopen(argv[4], "rb");
    std::FILE* out = std::fopen(argv[5], "wb");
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
