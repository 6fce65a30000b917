// Makes a synthetic elevation grid: fractal value noise shaped like hills and
// valleys, with the lowest part of the map turned into a no-data "sea". The
// output is fully determined by the options (only integer hashing and basic
// floating-point operations are used), so every machine makes the same bytes.
//
//   make_grid [--rows N] [--columns N] [--sea PERCENT] [--seed N] grid.dem [grid.hdr]
//
// The grid is written in the tool's input format (big-endian signed 16-bit,
// row after row); the optional header gives its shape and no-data value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

namespace {

constexpr std::int32_t nodata = -9999;

std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

double lattice(std::int64_t x, std::int64_t y, std::uint32_t seed) {
    return static_cast<double>(hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), seed) & 0xFFFF) /
           65535.0;
}

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Smoothly interpolated lattice noise, in [0, 1].
double value_noise(double x, double y, std::uint32_t seed) {
    const auto xi = static_cast<std::int64_t>(x);
    const auto yi = static_cast<std::int64_t>(y);
    const double tx = smooth(x - static_cast<double>(xi));
    const double ty = smooth(y - static_cast<double>(yi));
    const double a = lattice(xi, yi, seed), b = lattice(xi + 1, yi, seed);
    const double c = lattice(xi, yi + 1, seed), d = lattice(xi + 1, yi + 1, seed);
    const double top = a + (b - a) * tx;
    const double bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
}

// Relative height in [0, 1]. A smooth base of broad hills and basins, with
// ridged noise on top whose strength grows with the base height, so that
// lowlands stay gentle and the highlands carry sharp crests and valleys.
double terrain(std::int64_t row, std::int64_t column, std::uint32_t seed) {
    const double x = static_cast<double>(column), y = static_cast<double>(row);
    double base = 0, base_weight = 0, amplitude = 1, scale = 1.0 / 240.0;
    for (int octave = 0; octave < 3; ++octave) {
        base += amplitude * value_noise(x * scale, y * scale, seed + static_cast<std::uint32_t>(octave));
        base_weight += amplitude;
        amplitude *= 0.5;
        scale *= 2.0;
    }
    base /= base_weight;
    double ridges = 0, ridge_weight = 0;
    amplitude = 1;
    scale = 1.0 / 90.0;
    for (int octave = 0; octave < 5; ++octave) {
        const double n = value_noise(x * scale, y * scale, seed + 100 + static_cast<std::uint32_t>(octave));
        const double ridge = 1.0 - (n > 0.5 ? 2.0 * n - 1.0 : 1.0 - 2.0 * n);
        ridges += amplitude * ridge * ridge;
        ridge_weight += amplitude;
        amplitude *= 0.5;
        scale *= 2.0;
    }
    ridges /= ridge_weight;
    return base * (0.6 + 0.4 * ridges * base * 2.0) / 1.4;
}

void usage() {
    std::fprintf(stdout, "usage: make_grid [--rows N] [--columns N] [--sea PERCENT] [--seed N] grid.dem [grid.hdr]\n");
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 400, columns = 600, sea = 20, seed = 7;
    const char* grid_name = nullptr;
    const char* header_name = nullptr;
    for (int i = 1; i < argc; ++i) {
        long* option = nullptr;
        if (!std::strcmp(argv[i], "--help")) return usage(), 0;
        if (!std::strcmp(argv[i], "--rows")) option = &rows;
        else if (!std::strcmp(argv[i], "--columns")) option = &columns;
        else if (!std::strcmp(argv[i], "--sea")) option = &sea;
        else if (!std::strcmp(argv[i], "--seed")) option = &seed;
        if (option) {
            if (++i == argc) return usage(), 2;
            *option = std::strtol(argv[i], nullptr, 10);
        } else if (!grid_name) {
            grid_name = argv[i];
        } else if (!header_name) {
            header_name = argv[i];
        } else {
            return usage(), 2;
        }
    }
    if (!grid_name || rows < 0 || columns < 0 || rows > INT32_MAX || columns > INT32_MAX || sea < 0 || sea > 100)
        return usage(), 2;
    const auto s = static_cast<std::uint32_t>(seed);

    // Sea level: the chosen percentile of a coarse sample of the map.
    std::vector<double> sample;
    for (long r = 0; r < rows; r += 8)
        for (long c = 0; c < columns; c += 8) sample.push_back(terrain(r, c, s));
    std::sort(sample.begin(), sample.end());
    const double sea_level =
        sea == 0 || sample.empty() ? -1.0 : sample[std::min(sample.size() - 1, sample.size() * sea / 100)];
    const double peak = sample.empty() ? 1.0 : sample.back();

    std::FILE* grid = std::fopen(grid_name, "wb");
    if (!grid) return std::perror(grid_name), 1;
    std::vector<unsigned char> row(static_cast<std::size_t>(columns) * 2);
    for (long r = 0; r < rows; ++r) {
        for (long c = 0; c < columns; ++c) {
            const double h = terrain(r, c, s);
            std::int32_t v = nodata;
            if (h >= sea_level) {
                // Metres above the shore, up to about 3000 m.
                const double above = (h - std::max(sea_level, 0.0)) / (peak - std::max(sea_level, 0.0) + 1e-9);
                v = static_cast<std::int32_t>(std::min(1.0, std::max(0.0, above)) * 3000.0);
            }
            const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
            row[2 * c] = static_cast<unsigned char>(bits >> 8);
            row[2 * c + 1] = static_cast<unsigned char>(bits & 0xFF);
        }
        if (std::fwrite(row.data(), 1, row.size(), grid) != row.size()) return std::perror(grid_name), 1;
    }
    if (std::fclose(grid) != 0) return std::perror(grid_name), 1;

    if (header_name) {
        std::FILE* header = std::fopen(header_name, "w");
        if (!header) return std::perror(header_name), 1;
        std::fprintf(header,
                     "BYTEORDER      M\nLAYOUT         BIL\nNROWS          %ld\nNCOLS          %ld\n"
                     "NBANDS         1\nNBITS          16\nPIXELTYPE      SIGNEDINT\nNODATA         %d\n",
                     rows, columns, nodata);
        if (std::fclose(header) != 0) return std::perror(header_name), 1;
    }
    return 0;
}
