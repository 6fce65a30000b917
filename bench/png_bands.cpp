// A prototype, outside the product (which stays single-threaded): what a
// parallel deflate of row bands would give for a 16-bit grayscale PNG. The
// image is cut into bands of rows; each thread filters its band's rows with
// the Up filter (the first against the row above the band) and deflates it
// as a raw deflate stream ended by a sync flush at a byte boundary, so that
// the bands joined in order form one zlib stream (the Adler-32 checksums
// combined). The PNG is assembled in memory and checked by size only; the
// command writes it when given a file name, for a reader to check.
//
//     png_bands LEVELS.r16 WIDTH HEIGHT THREADS [ROUNDS] [OUT.png]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void put32(std::string& s, std::uint32_t v) {
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
}

void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

struct Band {
    std::string deflated;
    std::uint32_t adler = 1;
    std::size_t filtered_size = 0;
};

void deflate_band(const unsigned char* rows, std::uint32_t width, std::uint32_t first, std::uint32_t end,
                  bool last, Band& band) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 2;
    std::vector<unsigned char> filtered((end - first) * (row_bytes + 1));
    for (std::uint32_t y = first; y < end; ++y) {
        unsigned char* out = &filtered[(y - first) * (row_bytes + 1)];
        const unsigned char* row = rows + y * row_bytes;
        out[0] = 2;  // Up
        for (std::size_t i = 0; i < row_bytes; ++i)
            out[1 + i] = static_cast<unsigned char>(row[i] - (y > 0 ? row[i - row_bytes] : 0));
    }
    band.filtered_size = filtered.size();
    band.adler = static_cast<std::uint32_t>(adler32(1, filtered.data(), static_cast<uInt>(filtered.size())));
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    band.deflated.resize(deflateBound(&z, filtered.size()) + 64);
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = reinterpret_cast<Bytef*>(&band.deflated[0]);
    z.avail_out = static_cast<uInt>(band.deflated.size());
    deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    band.deflated.resize(band.deflated.size() - z.avail_out);
    deflateEnd(&z);
}

std::string encode(const std::vector<unsigned char>& rows, std::uint32_t width, std::uint32_t height, int threads) {
    const int bands = threads;
    std::vector<Band> parts(static_cast<std::size_t>(bands));
    std::vector<std::thread> workers;
    for (int b = 0; b < bands; ++b) {
        const auto first = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * b / bands);
        const auto end = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * (b + 1) / bands);
        workers.emplace_back(deflate_band, rows.data(), width, first, end, b == bands - 1, std::ref(parts[b]));
    }
    for (std::thread& t : workers) t.join();
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string("\x10\x00\x00\x00\x00", 5);  // 16-bit gray
    chunk(png, "IHDR", header);
    std::string stream("\x78\x01", 2);
    std::uint32_t adler = 1;
    for (const Band& part : parts) {
        stream += part.deflated;
        adler = static_cast<std::uint32_t>(adler32_combine(adler, part.adler, static_cast<z_off_t>(part.filtered_size)));
    }
    put32(stream, adler);
    for (std::size_t at = 0; at < stream.size(); at += 256 * 1024) chunk(png, "IDAT", stream.substr(at, 256 * 1024));
    chunk(png, "IEND", "");
    return png;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: png_bands LEVELS.r16 WIDTH HEIGHT THREADS [ROUNDS] [OUT.png]\n");
        return 2;
    }
    const auto width = static_cast<std::uint32_t>(std::atol(argv[2]));
    const auto height = static_cast<std::uint32_t>(std::atol(argv[3]));
    const int threads = std::max(1, std::atoi(argv[4]));
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
    std::vector<unsigned char> rows(static_cast<std::size_t>(width) * height * 2);
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f || std::fread(rows.data(), 1, rows.size(), f) != rows.size()) {
        std::fprintf(stderr, "png_bands: cannot read %s\n", argv[1]);
        return 1;
    }
    std::fclose(f);
    for (std::size_t i = 0; i + 1 < rows.size(); i += 2) std::swap(rows[i], rows[i + 1]);
    std::vector<double> times;
    std::string png;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        png = encode(rows, width, height, threads);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%d threads: median %.0f ms, %.1f MB\n", threads, times[times.size() / 2] * 1000, png.size() / 1e6);
    if (argc > 6) {
        std::FILE* out = std::fopen(argv[6], "wb");
        if (!out || std::fwrite(png.data(), 1, png.size(), out) != png.size() || std::fclose(out) != 0) return 1;
    }
    return 0;
}
