// How fast the PNG encoder (raster/formats/png_encoder.h) writes a 16-bit
// grayscale heightmap, and how large, for each zlib strategy and memory level
// at level 1 and each band size, on one thread: the measurement behind
// PngSettings' defaults. Beside them, libdeflate at level 1 on the same bands
// (when built with it), as a reference for the deflate alone: its
// whole-buffer compressor ends every band with a final block, so its bands
// do not join into one stream, and its size is the sum of the bands'.
//
//     png_engines LEVELS.r16 WIDTH HEIGHT [ROUNDS]
//
// LEVELS.r16 is an image elevpack wrote with -f r16 (16-bit levels, low byte
// first). Each case encodes the whole image into memory ROUNDS times (5
// unless given), in rotating order so that a slow spell hits them all alike;
// the table gives the median time and the size.
#include "bench/levels_file.h"
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef ELEVPACK_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "raster/byte_sink.h"
#include "raster/formats/png_encoder.h"

namespace {

struct Case {
    std::string name;
    PngSettings settings;
    bool libdeflate = false;
};

bool count_bytes(void* context, const unsigned char*, std::size_t size) {
    *static_cast<std::size_t*>(context) += size;
    return true;
}

using Clock = std::chrono::steady_clock;

// Seconds and bytes of one encoding through the encoder.
std::pair<double, std::size_t> encode(const PngSettings& settings, const std::vector<unsigned char>& rows,
                                      std::uint32_t width, std::uint32_t height) {
    std::vector<unsigned char> block(image_block_size + block_slack);
    std::size_t size = 0;
    ByteSink sink;
    sink.write = count_bytes;
    sink.context = &size;
    sink.block = block.data();
    sink.block_size = image_block_size;
    const auto start = Clock::now();
    PngEncoder* png = png_encoder_begin(sink, width, height, nullptr, 1, settings);
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(width);
    bool ok = png != nullptr;
    for (std::uint32_t y = 0; ok && y < height; ++y) {
        std::memcpy(png_encoder_row_space(png), rows.data() + y * row_bytes, row_bytes);
        ok = png_encoder_row(png);
    }
    ok = ok && png_encoder_finish(png, "elevpack", nullptr) && sink_finish(sink);
    png_encoder_free(png);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) std::abort();
    return {seconds, size};
}

#ifdef ELEVPACK_BENCH_LIBDEFLATE
// The same bands, Up-filtered, through libdeflate at level 1 with their
// Adler-32s, each a stream of its own.
std::pair<double, std::size_t> encode_libdeflate(std::size_t band_bytes, const std::vector<unsigned char>& rows,
                                                 std::uint32_t width, std::uint32_t height) {
    const auto start = Clock::now();
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(width);
    const auto band_rows = static_cast<std::uint32_t>(png_band_rows(width, band_bytes));
    std::vector<unsigned char> filtered(band_rows * (row_bytes + 1));
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(c, filtered.size()));
    std::size_t size = 0;
    std::uint32_t adler = 1;
    for (std::uint32_t first = 0; first < height; first += band_rows) {
        const std::uint32_t end = std::min(height, first + band_rows);
        std::size_t n = 0;
        for (std::uint32_t y = first; y < end; ++y) {
            const unsigned char* row = rows.data() + y * row_bytes;
            filtered[n++] = y == 0 ? 0 : 2;
            for (std::size_t i = 0; i < row_bytes; ++i)
                filtered[n++] = static_cast<unsigned char>(row[i] - (y > 0 ? row[i - row_bytes] : 0));
        }
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, libdeflate_adler32(1, filtered.data(), n), static_cast<z_off_t>(n)));
        size += libdeflate_deflate_compress(c, filtered.data(), n, out.data(), out.size());
    }
    libdeflate_free_compressor(c);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (adler == 0) std::abort();  // keeps the checksum computed
    return {seconds, size};
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: png_engines LEVELS.r16 WIDTH HEIGHT [ROUNDS]\n");
        return 2;
    }
    const auto width = static_cast<std::uint32_t>(std::atol(argv[2]));
    const auto height = static_cast<std::uint32_t>(std::atol(argv[3]));
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    std::vector<unsigned char> rows;
    if (!read_levels_high_first(argv[1], width, height, rows)) {
        std::fprintf(stderr, "png_engines: cannot read %s\n", argv[1]);
        return 1;
    }

    std::vector<Case> cases;
    const struct { const char* name; int strategy; } strategies[] = {
        {"default", Z_DEFAULT_STRATEGY}, {"filtered", Z_FILTERED}, {"RLE", Z_RLE}, {"Huffman only", Z_HUFFMAN_ONLY}};
    for (const auto& s : strategies) {
        for (const int mem_level : {8, 9}) {
            Case c;
            c.name = std::string(s.name) + ", memLevel " + std::to_string(mem_level) + ", 256 KiB bands";
            c.settings.strategy = s.strategy;
            c.settings.mem_level = mem_level;
            cases.push_back(c);
        }
    }
    for (const int mem_level : {8, 9}) {
        for (const std::size_t kib : {128, 512, 1024, 16384}) {
            Case c;
            c.name = "default, memLevel " + std::to_string(mem_level) + ", " + std::to_string(kib) + " KiB bands";
            c.settings.mem_level = mem_level;
            c.settings.band_bytes = kib * 1024;
            cases.push_back(c);
        }
    }
#ifdef ELEVPACK_BENCH_LIBDEFLATE
    for (const std::size_t kib : {256, 1024}) {
        Case c;
        c.name = "libdeflate level 1, " + std::to_string(kib) + " KiB bands (not joinable)";
        c.settings.band_bytes = kib * 1024;
        c.libdeflate = true;
        cases.push_back(c);
    }
#endif
    const std::size_t n = cases.size();
    std::vector<std::vector<double>> times(n);
    std::vector<std::size_t> sizes(n);
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
            std::pair<double, std::size_t> result;
#ifdef ELEVPACK_BENCH_LIBDEFLATE
            if (cases[i].libdeflate)
                result = encode_libdeflate(cases[i].settings.band_bytes, rows, width, height);
            else
#endif
                result = encode(cases[i].settings, rows, width, height);
            times[i].push_back(result.first);
            sizes[i] = result.second;
        }
    }
    std::printf("| case | median time | size |\n|---|---:|---:|\n");
    for (std::size_t i = 0; i < n; ++i) {
        std::sort(times[i].begin(), times[i].end());
        std::printf("| %s | %.0f ms | %zu |\n", cases[i].name.c_str(), times[i][times[i].size() / 2] * 1000, sizes[i]);
    }
    return 0;
}
