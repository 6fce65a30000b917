// How fast libpng writes a 16-bit grayscale heightmap, and how large, for each
// deflate level, row filter and strategy: the measurement behind the settings
// of raster/formats/png_encoder.cpp (its filter and level; bench/png_engines
// measures the strategy, memory level and band size of its bands).
//
//     png_settings LEVELS.r16 WIDTH HEIGHT [ROUNDS]
//
// LEVELS.r16 is an image elevpack wrote with -f r16 (16-bit levels, low byte
// first). Each setting encodes the whole image into memory ROUNDS times (5
// unless given), in rotating order so that a slow spell hits them all alike;
// the table gives the median time and the size.
#include "bench/levels_file.h"
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Setting {
    const char* name;
    int level;
    int filter;
    int strategy;
};

struct Memory {
    std::size_t size = 0;
};

void count_bytes(png_structp png, png_bytep, png_size_t size) {
    static_cast<Memory*>(png_get_io_ptr(png))->size += size;
}

void no_flush(png_structp) {}

// Seconds and bytes of one encoding.
std::pair<double, std::size_t> encode(const Setting& s, const std::vector<unsigned char>& rows, std::uint32_t width,
                                      std::uint32_t height) {
    Memory out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    const auto start = std::chrono::steady_clock::now();
    png_set_write_fn(png, &out, count_bytes, no_flush);
    png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, s.level);
    png_set_compression_strategy(png, s.strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, s.filter);
    png_set_compression_buffer_size(png, 256 * 1024);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rows.data() + static_cast<std::size_t>(y) * width * 2));
    png_write_end(png, info);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    png_destroy_write_struct(&png, &info);
    return {seconds, out.size};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: png_settings LEVELS.r16 WIDTH HEIGHT [ROUNDS]\n");
        return 2;
    }
    const auto width = static_cast<std::uint32_t>(std::atol(argv[2]));
    const auto height = static_cast<std::uint32_t>(std::atol(argv[3]));
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    std::vector<unsigned char> rows;
    if (!read_levels_high_first(argv[1], width, height, rows)) {
        std::fprintf(stderr, "png_settings: cannot read %s\n", argv[1]);
        return 1;
    }
    const Setting settings[] = {
        {"level 1, Up", 1, PNG_FILTER_UP, Z_DEFAULT_STRATEGY},
        {"level 1, Sub", 1, PNG_FILTER_SUB, Z_DEFAULT_STRATEGY},
        {"level 1, None", 1, PNG_FILTER_NONE, Z_DEFAULT_STRATEGY},
        {"level 1, Paeth", 1, PNG_FILTER_PAETH, Z_DEFAULT_STRATEGY},
        {"level 1, adaptive", 1, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY},
        {"level 2, Up", 2, PNG_FILTER_UP, Z_DEFAULT_STRATEGY},
        {"level 1, Up, filtered", 1, PNG_FILTER_UP, Z_FILTERED},
        {"RLE, Up", 1, PNG_FILTER_UP, Z_RLE},
        {"RLE, Sub", 1, PNG_FILTER_SUB, Z_RLE},
        {"RLE, Paeth", 1, PNG_FILTER_PAETH, Z_RLE},
        {"Huffman only, Up", 1, PNG_FILTER_UP, Z_HUFFMAN_ONLY},
        {"Huffman only, Sub", 1, PNG_FILTER_SUB, Z_HUFFMAN_ONLY},
        {"level 6, adaptive (libpng's default)", 6, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY},
    };
    const std::size_t n = sizeof settings / sizeof *settings;
    std::vector<std::vector<double>> times(n);
    std::vector<std::size_t> sizes(n);
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
            const auto [seconds, size] = encode(settings[i], rows, width, height);
            times[i].push_back(seconds);
            sizes[i] = size;
        }
    }
    std::printf("| setting | median time | size |\n|---|---:|---:|\n");
    for (std::size_t i = 0; i < n; ++i) {
        std::sort(times[i].begin(), times[i].end());
        std::printf("| %s | %.0f ms | %.1f MB |\n", settings[i].name, times[i][times[i].size() / 2] * 1000,
                    static_cast<double>(sizes[i]) / 1e6);
    }
    return 0;
}
