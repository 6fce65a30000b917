// The tile set's writer fed a row of samples in pieces of any size: the same
// tiles as from whole rows, each tile the image's window, and every clamped
// sample counted once however many tiles share it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/tile_set.h"
#include "raster/formats/image_format.h"
#include "raster/pixel_levels.h"
#include "support.h"

using testing_support::read_file;
using testing_support::TempDir;

namespace {

constexpr int width = 9, height = 7, tile = 4;  // 3 x 2 tiles: columns 3 and 6 and row 3 shared
constexpr std::int32_t nodata = -9999, low = 100, high = 900;

// Distinct high and low bytes, a few below and above the range, one no-data.
std::int32_t sample_at(int x, int y) {
    if (x == 3 && y == 3) return nodata;  // on a shared column and row
    return (x * 0x0102 + y * 0x0A03) % 1300 - 150;
}

// Big-endian stored samples, row after row.
std::string stored_grid() {
    std::string bytes;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto v = static_cast<std::uint16_t>(sample_at(x, y));
            bytes.push_back(static_cast<char>(v >> 8));
            bytes.push_back(static_cast<char>(v & 0xFF));
        }
    return bytes;
}

// Tile (tx, ty) as a TGA: its header, then 0, low, high of each pixel's
// clamped sample, no-data and the padding beyond the image black.
std::string expected_tile(int tx, int ty) {
    std::string bytes(18, '\0');
    bytes[2] = 2;
    bytes[12] = tile;
    bytes[14] = tile;
    bytes[16] = 24;
    bytes[17] = 32;
    for (int y = 0; y < tile; ++y)
        for (int x = 0; x < tile; ++x) {
            const int ix = tx * (tile - 1) + x, iy = ty * (tile - 1) + y;
            std::uint16_t level = 0;
            if (ix < width && iy < height && sample_at(ix, iy) != nodata)
                level = static_cast<std::uint16_t>(std::clamp(sample_at(ix, iy), low, high));
            bytes += std::string{'\0', static_cast<char>(level & 0xFF), static_cast<char>(level >> 8)};
        }
    return bytes;
}

}  // namespace

TEST(TileSet, PiecesOfAnySizeGiveTheTilesAndCountEachClampOnce) {
    std::int64_t clamped_samples = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            clamped_samples += sample_at(x, y) != nodata && (sample_at(x, y) < low || sample_at(x, y) > high);
    ASSERT_GT(clamped_samples, 10);
    const std::string grid_bytes = stored_grid();
    // Pieces cut where tiles begin and end, across a shared column, and a
    // whole row at once.
    const std::vector<std::vector<int>> cuts = {{9}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {3, 1, 5}, {4, 3}, {2, 5, 2}};
    for (const std::vector<int>& cut : cuts) {
        std::string label;
        for (int n : cut) label += std::to_string(n) + " ";
        SCOPED_TRACE("pieces of " + label);
        TempDir dir;
        GridInfo grid;
        grid.columns = width;
        grid.rows = height;
        grid.nodata = nodata;
        ScaleSettings settings;
        settings.clamp = true;
        settings.clamp_low = low;
        settings.clamp_high = high;
        TileSet set;
        const TileLayout layout = make_tile_layout(width, height, tile);
        ASSERT_TRUE(open_tile_set(set, layout, tga_format, dir.file("t.tga")));
        set.rule = make_pixel_rule(grid, settings);
        for (int y = 0; y < height; ++y) {
            const char* row = grid_bytes.data() + 2 * width * y;
            int column = 0;
            for (std::size_t k = 0; column < width; k = (k + 1) % cut.size()) {
                const int n = std::min(cut[k], width - column);
                ASSERT_TRUE(put_tile_set_samples(set, reinterpret_cast<const unsigned char*>(row) + 2 * column, n));
                column += n;
            }
        }
        ASSERT_TRUE(finish_tile_set(set));
        EXPECT_EQ(set.clamped, clamped_samples);
        for (int ty = 0; ty < 2; ++ty)
            for (int tx = 0; tx < 3; ++tx)
                EXPECT_EQ(read_file(dir.file(tile_name("t.tga", tx, ty))), expected_tile(tx, ty)) << tx << "," << ty;
    }
}
