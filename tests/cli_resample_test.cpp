// Engine sizes through the binary: -r WIDTH HEIGHT against the plain
// reference of the rule (resample_reference.h) on real grids, and -t SIZE
// tile sets: names, shared edges, the tiles laid together against the untiled
// image, padding and its warning, and a set that appears whole or not at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "resample_reference.h"

using namespace testing_support;
using namespace cli;

namespace {

// Holds one decoded image. Pixel lookup does no range check: an x equal to the width lands on the
// first pixel of the next row, so callers compare with width and height before they index.
struct Levels {
    std::int64_t width = 0, height = 0;
    std::vector<std::uint16_t> at;  // row after row
    std::uint16_t operator()(std::int64_t x, std::int64_t y) const {
        return at[static_cast<std::size_t>(y * width + x)];
    }
};

// A TGA image of this tool as its levels (red x 256 + green).
Levels tga_levels(const std::string& bytes) {
    // A string shorter than the 18-byte TGA header gives a 0 x 0 image with no levels, so an empty
    // or cut file shows up as a wrong size in the caller's checks and not as a read past the end.
    Levels l;
    if (bytes.size() < 18) return l;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // TGA stores both sizes low byte first, and the shift binds tighter than the or: bytes 01 01
    // at 12 and 13 give 1 | 256 = 257.
    l.width = byte(12) | byte(13) << 8;
    l.height = byte(14) | byte(15) << 8;
    // Pixels are blue, green, red, three bytes each, and blue is ignored. The bytes 00 02 01
    // become 1 x 256 + 2 = 258. Rows stay in file order, and an incomplete pixel at the end is
    // dropped by the bound.
    for (std::size_t i = 18; i + 2 < bytes.size(); i += 3)
        l.at.push_back(static_cast<std::uint16_t>(byte(i + 2) << 8 | byte(i + 1)));
    return l;
}

// A grid file's samples (big-endian).
std::vector<std::int32_t> samples_of(const std::string& bytes) {
    // The cast to 16 bits signed is what brings back negative samples: D8 F1 is 55537 as a plain
    // number and -9999 after the cast. Without it no-data would reach the reference as a large
    // height.
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                                static_cast<unsigned char>(bytes[i + 1])));
    return out;
}

// Writes g.dem and g.hdr into the folder with a fixed seed. The ASSERT leaves only this helper
// when the generator fails; the calling test goes on and fails at its first use of the files.
void make_terrain(const TempDir& dir, int columns, int rows) {
    const std::string command = std::string(MAKE_GRID_BINARY) + " --rows " + std::to_string(rows) + " --columns " +
                                std::to_string(columns) + " --sea 20 --seed 7 " + dir.file("g.dem") + " " +
                                dir.file("g.hdr");
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// The level rule a run applied, from what it said.
reference::Rule rule_of_run(const std::string& err, const std::vector<std::string>& options) {
    // Starts from the reference's defaults and overrides what the options and messages settle. For
    // "-n -m 100 900" that is clamping to 100..900, a minimum of 100 and an offset of 1, with the
    // coefficient taken from the message.
    reference::Rule rule;
    std::smatch m;
    // -n implies scaling, so -s needs looking for only when -n is absent. The whole argument list
    // may be passed in, since the search matches complete arguments.
    const bool normalize = std::find(options.begin(), options.end(), "-n") != options.end();
    const bool scale = normalize || std::find(options.begin(), options.end(), "-s") != options.end();
    // The pattern must keep the tool's own spelling of the word; a change of the message there
    // without one here would leave the default coefficient in place.
    if (std::regex_search(err, m, std::regex("Scaling coefficent is (-?[0-9]+) "))) rule.coefficient = std::stol(m[1]);
    const auto given = std::find(options.begin(), options.end(), "-m");
    // The two bounds are read from the arguments right after -m, so a list that holds -m must hold
    // both numbers behind it.
    if (given != options.end()) {
        rule.clamp = true;
        rule.low = std::stoi(given[1]);
        rule.high = std::stoi(given[2]);
        // With -m the lower bound takes the place of the grid's minimum, so the "Min value was"
        // message is consulted only for -n without -m.
        rule.minimum = normalize ? rule.low : 0;
    } else if (normalize && std::regex_search(err, m, std::regex("Min value was (-?[0-9]+),"))) {
        rule.minimum = std::stol(m[1]);
    }
    rule.offset = normalize ? 1 : 0;
    // Comes after the message was parsed so that it wins: a run with neither -n nor -s leaves
    // samples unscaled, whatever coefficient was read above.
    if (!scale) rule.coefficient = 1;
    return rule;
}

// The region's samples, -c's bounds one-based and inclusive.
std::vector<std::int32_t> region_of(const std::vector<std::int32_t>& grid, int columns, int x1, int x2, int y1,
                                    int y2) {
    // Bounds 10..100 and 5..80 turn into columns 9 to 99 and rows 4 to 79 counted from zero, 91 x
    // 76 samples. The bounds must lie inside the grid, as nothing here checks them.
    std::vector<std::int32_t> out;
    for (int y = y1 - 1; y < y2; ++y)
        for (int x = x1 - 1; x < x2; ++x) out.push_back(grid[static_cast<std::size_t>(y) * columns + x]);
    return out;
}

// Each case runs the tool, decodes the image and compares the whole vector of levels with the
// reference. The grid is made once and shared; the image g.tga is written again by each case.
TEST(CliResample, EveryPixelAsTheReferenceOnRealGrids) {
    TempDir dir;
    make_terrain(dir, 160, 120);
    const std::vector<std::int32_t> grid = samples_of(read_file(dir.file("g.dem")));
    struct Case {
        const char* name;
        std::vector<std::string> options;  // before -r
        int width, height;
        // The defaults are the whole grid and must match the size given to make_terrain. A case
        // with -c states its rectangle twice, once as options for the tool and once here for the
        // reference.
        int x1 = 1, x2 = 160, y1 = 1, y2 = 120;
    };
    const Case cases[] = {
        {"raw, shrinking by non-integer ratios", {}, 65, 33},
        {"-n, enlarging", {"-n"}, 257, 129},
        {"-n, shrinking a lot", {"-n"}, 17, 9},
        {"-s, shrinking across and enlarging down", {"-s"}, 100, 200},
        {"-n -m, samples clamped first", {"-n", "-m", "100", "900"}, 37, 41},
        {"-n, a rectangle", {"-n", "-c", "10", "100", "5", "80"}, 50, 50, 10, 100, 5, 80},
        {"one pixel", {"-n"}, 1, 1},
        {"one column", {}, 1, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-h", "g.hdr", "-y"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-r", std::to_string(c.width), std::to_string(c.height), "g.dem", "g.tga"});
        const ToolResult r = run_tool(args, dir.path);
        // Has to be fatal: g.tga is still there from the case before, and a failed run would
        // otherwise be judged by that older image.
        ASSERT_EQ(r.status, 0) << r.err;
        const Levels image = tga_levels(read_file(dir.file("g.tga")));
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        // The coefficient and minimum come from what the run itself reported, so this comparison
        // is about the resampling and rounding under that rule. The region's size is counted
        // inclusively: 100 - 10 + 1 = 91 columns.
        EXPECT_EQ(image.at, reference::resample(region_of(grid, 160, c.x1, c.x2, c.y1, c.y2), c.x2 - c.x1 + 1,
                                                c.y2 - c.y1 + 1, c.width, c.height, rule_of_run(r.err, args)));
        EXPECT_NE(r.err.find("Writing TGA header with width = " + std::to_string(c.width) +
                             "  and height = " + std::to_string(c.height) + " \n"),
                  std::string::npos);
    }
}

// The grid GDAL wrote little-endian, with its own header.
TEST(CliResample, LittleEndianGridAsTheReference) {
    // The fixture is 7 x 5 samples, and 13 x 4 enlarges it across while shrinking it down. It is
    // copied into the temporary folder so that the run can use plain names there and leave its
    // image with it.
    TempDir dir;
    const std::string data = ELEVPACK_TEST_DATA;
    write_file(dir.file("le.bil"), read_file(data + "/little_endian.bil"));
    write_file(dir.file("le.hdr"), read_file(data + "/little_endian.hdr"));
    const std::string bytes = read_file(dir.file("le.bil"));
    std::vector<std::int32_t> grid;
    // The mirror of samples_of: the second byte of each pair is the high one, so F1 D8 reads as
    // -9999.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        grid.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                                 static_cast<unsigned char>(bytes[i])));
    const std::vector<std::string> args = {"-h", "le.hdr", "-y", "-n", "-r", "13", "4", "le.bil", "le.tga"};
    const ToolResult r = run_tool(args, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tga_levels(read_file(dir.file("le.tga"))).at,
              reference::resample(grid, 7, 5, 13, 4, rule_of_run(r.err, args)));
}

// The size of the region: byte for byte the image without -r, in every
// format, with the same messages.
TEST(CliResample, TheRegionsOwnSizeIsThePlainImage) {
    // Runs each option list twice, with and without -r, under the names a.* and b.*, and expects
    // the same bytes. It covers a path where resampling must change nothing, not even a rounding.
    TempDir dir;
    make_terrain(dir, 160, 120);
    for (const char* image : {"a.tga", "a.png", "a.r16"}) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"-n"}, {"-n", "-c", "3", "90", "7", "50"}}) {
            SCOPED_TRACE(std::string(image) + " " + std::to_string(options.size()));
            std::vector<std::string> plain = {"-h", "g.hdr", "-y"};
            plain.insert(plain.end(), options.begin(), options.end());
            std::vector<std::string> sized = plain;
            // Only the -c list has more than one entry. Its bounds 3..90 and 7..50 are inclusive,
            // hence 88 x 44; the other two lists cover the full 160 x 120.
            const bool rectangle = options.size() > 1;
            sized.insert(sized.end(), {"-r", rectangle ? "88" : "160", rectangle ? "44" : "120"});
            plain.insert(plain.end(), {"g.dem", image});
            sized.insert(sized.end(), {"g.dem", "b"});
            const ToolResult a = run_tool(plain, dir.path);
            const std::string expected = read_file(dir.file(image));
            // Replaces the placeholder "b" by b plus the image's extension. Skipping the first
            // letter works because the names in the list start with a single a: "a.png" gives
            // "b.png".
            sized.back() = std::string("b") + (image + 1);
            const ToolResult b = run_tool(sized, dir.path);
            EXPECT_EQ(a.status, 0);
            EXPECT_EQ(b.status, 0);
            // The two runs write to different names, so this also requires that the messages do
            // not mention the image's name.
            EXPECT_EQ(a.err, b.err);
            // Compared inside EXPECT_TRUE so that a mismatch does not print two binary images.
            EXPECT_TRUE(read_file(dir.file(sized.back())) == expected);
        }
    }
}

// A bad option must end the run with status 1, one exact message on the error stream, nothing on
// standard output and no image.
TEST(CliResample, OptionErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string err;
    };
    const std::string r_error = "Error: -r needs two whole numbers from 1 to 65535\n";
    const std::string t_error = "Error: -t needs a whole number from 2 to 65535\n";
    const std::string j_error = "Error: -j needs a whole number from 0 to 1024\n";
    // The numeric cases sit just outside the accepted ranges, 0 and 65536 for -r, 1 and 65536 for
    // -t. In the cases that lack a number, the last two arguments still count as file names: "-r 4
    // g.dem g.tga" is reported as too few arguments and g.dem is not taken for the height.
    const Case cases[] = {
        {"-r 0", {"-r", "0", "5"}, r_error},
        {"-r 65536", {"-r", "4", "65536"}, r_error},
        {"-r a word", {"-r", "four", "5"}, r_error},
        {"-r negative", {"-r", "-4", "5"}, r_error},
        {"-r one number", {"-r", "4"}, "Error: -r needs 2 arguments before the grid and image file names\n"},
        {"-t 1", {"-t", "1"}, t_error},
        {"-t 65536", {"-t", "65536"}, t_error},
        {"-t a word", {"-t", "big"}, t_error},
        {"-t without its number", {"-t"}, "Error: -t needs an argument before the grid and image file names\n"},
        {"-j negative", {"-j", "-1"}, j_error},
        {"-j 1025", {"-j", "1025"}, j_error},
        {"-j a word", {"-j", "all"}, j_error},
        {"-j without its number", {"-j"}, "Error: -j needs an argument before the grid and image file names\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that the check for a missing g.tga cannot be upset by an
        // earlier run.
        TempDir dir;
        write_file(dir.file("g.hdr"), small_header());
        write_file(dir.file("g.dem"), small_grid());
        std::vector<std::string> args = {"-h", "g.hdr", "-y"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"g.dem", "g.tga"});
        const ToolResult r = run_tool(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(dir.file("g.tga")));
    }
}

// Exact sums of a region of billions of samples a side would not fit 128
// bits: refused before anything is read (the grid here is far too short).
TEST(CliResample, SumsBeyondOneHundredTwentyFiveBitsAreRefused) {
    TempDir dir;
    // Both sides are the largest signed 32-bit number. The header alone claims this size; the grid
    // written next to it is the small fixture, so a message about the sums and not about missing
    // samples shows which check came first.
    write_file(dir.file("huge.hdr"), "NCOLS 2147483647\nNROWS 2147483647\nNODATA -9999\n");
    write_file(dir.file("huge.dem"), small_grid());
    const ToolResult r = run_tool({"-h", "huge.hdr", "-y", "-r", "2", "2", "huge.dem", "g.tga"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: -r 2 2 from 2147483647 x 2147483647 samples needs sums wider than 125 bits\n");
    EXPECT_FALSE(file_exists(dir.file("g.tga")));
}

// A -g window past a raw grid's edges is read as numbers, and -r and -t
// take it as any other region: an image of the window's own size is the
// plain window, and a tile of that size holds it whole.
TEST(CliResample, WindowsPastTheEdgesResampleAndTile) {
    TempDir dir;
    // ULXMAP and ULYMAP place the centre of the upper left sample. With steps of 1 the 3 x 2 grid
    // covers x 0 to 3 and y 0 to 2, so a window from 0 0 to 5 2 has its last two columns beyond
    // the grid's right edge.
    write_file(dir.file("g.hdr"), std::string(small_header()) + "ULXMAP 0.5\nULYMAP 1.5\nXDIM 1\nYDIM 1\n");
    write_file(dir.file("g.dem"), small_grid());
    const std::vector<std::string> window = {"-h", "g.hdr", "-g", "0", "0", "5", "2"};
    // Puts the extra options between the window and the file names, which have to stay last on the
    // command line.
    auto with = [&](std::vector<std::string> extra, const std::string& image) {
        std::vector<std::string> args = window;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"g.dem", image});
        return run_tool(args, dir.path);
    };
    const ToolResult plain = with({}, "plain.tga");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const ToolResult same = with({"-r", "5", "2"}, "same.tga");
    EXPECT_EQ(same.status, 0) << same.err;
    // Equal messages matter as much as equal pixels here: asking for the size the window already
    // has must add no warning and report no other scaling.
    EXPECT_EQ(same.err, plain.err);
    EXPECT_EQ(read_file(dir.file("same.tga")), read_file(dir.file("plain.tga")));
    // The messages are not compared with the plain run's, since 5 x 2 pixels do not fill a tile of
    // 5.
    const ToolResult tiled = with({"-t", "5"}, "t.tga");
    EXPECT_EQ(tiled.status, 0) << tiled.err;
    const Levels image = tga_levels(read_file(dir.file("plain.tga")));
    const Levels tile = tga_levels(read_file(dir.file("t_x0_y0.tga")));
    // Fatal, because the loop below indexes the tile without a range check.
    ASSERT_EQ(tile.width, 5);
    ASSERT_EQ(tile.height, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(tile(x, y), y < 2 ? image(x, y) : 0) << x << "," << y;
}

// ---- Tile sets ----------------------------------------------------------

// The folder's names, sorted.
std::vector<std::string> files_in(const std::string& folder) {
    const std::set<std::string> names = entries(folder);
    return {names.begin(), names.end()};
}

// The base comes without its extension; x counts tiles across and y down, both from zero and
// without leading zeros, as in t_x10_y2.tga.
std::string tile_file(const std::string& base, const std::string& extension, int x, int y) {
    return base + "_x" + std::to_string(x) + "_y" + std::to_string(y) + extension;
}

// Every tile of a set is the untiled image's window at its place, no-data
// beyond the image's edge; so neighbours share their edge rows and columns
// and the tiles laid together are the image.
void expect_tiles_cut_from(const Levels& image, const std::string& folder, int size, int across, int down) {
    // Neighbours overlap by one pixel, so tiles start size - 1 apart. With tiles of 33 on 160
    // pixels the fifth starts at 128, and its last column would be pixel 160, one past the edge,
    // so it is padding.
    const int step = size - 1;
    for (int ty = 0; ty < down; ++ty) {
        for (int tx = 0; tx < across; ++tx) {
            SCOPED_TRACE(tile_file("t", ".tga", tx, ty));
            const Levels tile = tga_levels(read_file(folder + "/" + tile_file("t", ".tga", tx, ty)));
            ASSERT_EQ(tile.width, size);
            ASSERT_EQ(tile.height, size);
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const std::int64_t ix = tx * step + x, iy = ty * step + y;
                    // The range test must come before the lookup. Past the right edge an unchecked
                    // lookup would quietly return a pixel of the next row.
                    const std::uint16_t expected = ix < image.width && iy < image.height ? image(ix, iy) : 0;
                    ASSERT_EQ(tile(x, y), expected) << "pixel " << x << ", " << y;
                }
            }
            // Compares the two files directly, padding included. The last tile of a row has no
            // eastern neighbour, and the last row has none to the south.
            if (tx + 1 < across) {
                const Levels east = tga_levels(read_file(folder + "/" + tile_file("t", ".tga", tx + 1, ty)));
                for (int y = 0; y < size; ++y) ASSERT_EQ(tile(size - 1, y), east(0, y));
            }
            if (ty + 1 < down) {
                const Levels south = tga_levels(read_file(folder + "/" + tile_file("t", ".tga", tx, ty + 1)));
                for (int x = 0; x < size; ++x) ASSERT_EQ(tile(x, size - 1), south(x, 0));
            }
        }
    }
}

TEST(CliTiles, TilesAreTheImageCutWithSharedEdges) {
    struct Case {
        const char* name;
        std::vector<std::string> options;  // of both runs
        // Tiles across are (width - 1) / (size - 1) rounded up: 159 / 32 gives 5 and 119 / 32
        // gives 4. The size a warning proposes goes the other way, 5 x 32 + 1 = 161 by 4 x 32 + 1
        // = 129. A case without padding has an empty warning, such as 129 x 97, where 128 / 32 and
        // 96 / 32 are whole.
        int size, across, down;
        std::string warning;
        bool little_endian = false;  // the grid's bytes read the other way round
    };
    const Case cases[] = {
        {"the region, padded", {"-n"}, 33, 5, 4,
         "Warning: 160 x 120 pixels do not fill tiles of 33; the last ones are padded with no-data; -r 161 129 fills "
         "them\n"},
        {"resampled to fill them exactly", {"-n", "-r", "129", "97"}, 33, 4, 3, ""},
        {"resampled, padded", {"-r", "100", "50"}, 64, 2, 1,
         "Warning: 100 x 50 pixels do not fill tiles of 64; the last ones are padded with no-data; -r 127 64 fills "
         "them\n"},
        {"one tile larger than the image", {"-n"}, 1000, 1, 1,
         "Warning: 160 x 120 pixels do not fill tiles of 1000; the last ones are padded with no-data; -r 1000 1000 "
         "fills them\n"},
        {"a rectangle of the grid", {"-n", "-c", "11", "75", "21", "53"}, 17, 4, 2, ""},
        // A sample on a shared edge goes to two tiles and counts once, as in
        // the untiled run's warning: most samples are clamped here, no-data
        // among them is not.
        {"-m clamps, shared edges counted once", {"-n", "-m", "300", "310"}, 17, 10, 8,
         "Warning: 160 x 120 pixels do not fill tiles of 17; the last ones are padded with no-data; -r 161 129 fills "
         "them\n"},
        {"-m clamps, little-endian grid", {"-n", "-m", "-20000", "-10000"}, 17, 10, 8,
         "Warning: 160 x 120 pixels do not fill tiles of 17; the last ones are padded with no-data; -r 161 129 fills "
         "them\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        make_terrain(dir, 160, 120);
        if (c.little_endian) {
            std::string header = read_file(dir.file("g.hdr"));
            const std::size_t order = header.find("BYTEORDER      M");
            ASSERT_NE(order, std::string::npos);
            header[order + 15] = 'I';
            write_file(dir.file("g.hdr"), header);
        }
        std::vector<std::string> untiled = {"-h", "g.hdr", "-y"};
        untiled.insert(untiled.end(), c.options.begin(), c.options.end());
        // Copied before the file names are added, so both runs share exactly the same options and
        // differ only in -t and the image name.
        std::vector<std::string> tiled = untiled;
        untiled.insert(untiled.end(), {"g.dem", "whole.tga"});
        tiled.insert(tiled.end(), {"-t", std::to_string(c.size), "g.dem", "t.tga"});
        const ToolResult whole = run_tool(untiled, dir.path);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const Levels image = tga_levels(read_file(dir.file("whole.tga")));
        const ToolResult r = run_tool(tiled, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // The same messages, but for the warning and the line that names the
        // set instead of one header.
        std::string expected = whole.err;
        // Cuts out the header line with its newline and puts the line about tiles in its place.
        // What remains, clamping counts included, must be the same in both runs, which is how a
        // shared edge counted twice would be noticed.
        const std::size_t header = expected.find("Writing TGA header");
        expected.replace(header, expected.find('\n', header) + 1 - header,
                         "Writing " + std::to_string(c.across) + " x " + std::to_string(c.down) + " TGA tiles of " +
                             std::to_string(c.size) + " x " + std::to_string(c.size) + " pixels\n");
        EXPECT_EQ(r.err, c.warning + expected);
        EXPECT_EQ(r.out, whole.out);
        // The exact set of names also rules out a leftover temporary file and an image named t.tga
        // beside the tiles.
        std::set<std::string> expected_files = {"g.dem", "g.hdr", "whole.tga"};
        for (int y = 0; y < c.down; ++y)
            for (int x = 0; x < c.across; ++x) expected_files.insert(tile_file("t", ".tga", x, y));
        const std::vector<std::string> found = files_in(dir.path);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected_files);
        expect_tiles_cut_from(image, dir.path, c.size, c.across, c.down);
    }
}

// Every format cuts the same way: a RAW set holds the TGA set's levels.
TEST(CliTiles, EveryFormatHoldsTheSameTiles) {
    // Two pairs of sets are written: t, resampled to 97 x 65, in TGA and .r16, and u, the full 160
    // x 120, in TGA and big-endian RAW chosen with -f. At tiles of 33 the first makes 3 x 2 tiles
    // without padding and the second 5 x 4 with padding, which the loop bounds below repeat.
    TempDir dir;
    make_terrain(dir, 160, 120);
    ASSERT_EQ(run_tool({"-h", "g.hdr", "-y", "-q", "-n", "-r", "97", "65", "-t", "33", "g.dem", "t.tga"}, dir.path)
                  .status,
              0);
    ASSERT_EQ(run_tool({"-h", "g.hdr", "-y", "-q", "-n", "-r", "97", "65", "-t", "33", "g.dem", "t.r16"}, dir.path)
                  .status,
              0);
    ASSERT_EQ(run_tool({"-h", "g.hdr", "-y", "-q", "-n", "-t", "33", "-f", "r16be", "g.dem", "u.raw"}, dir.path)
                  .status,
              0);
    ASSERT_EQ(run_tool({"-h", "g.hdr", "-y", "-q", "-n", "-t", "33", "g.dem", "u.tga"}, dir.path).status, 0);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            SCOPED_TRACE(tile_file("t", "", x, y));
            const Levels tga = tga_levels(read_file(dir.file(tile_file("t", ".tga", x, y))));
            const std::string raw = read_file(dir.file(tile_file("t", ".r16", x, y)));
            // RAW has no header: 33 x 33 levels of two bytes are the whole file, 2178 bytes.
            // Checked first because the loop indexes into it.
            ASSERT_EQ(raw.size(), 33u * 33u * 2u);
            // The .r16 format keeps the low byte first, unlike the r16be set further down.
            for (std::size_t i = 0; i < tga.at.size(); ++i)
                ASSERT_EQ(tga.at[i], static_cast<unsigned char>(raw[2 * i]) | static_cast<unsigned char>(raw[2 * i + 1]) << 8);
        }
    }
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) {
            const Levels tga = tga_levels(read_file(dir.file(tile_file("u", ".tga", x, y))));
            const std::string raw = read_file(dir.file(tile_file("u", ".raw", x, y)));
            ASSERT_EQ(raw.size(), 33u * 33u * 2u);
            for (std::size_t i = 0; i < tga.at.size(); ++i)
                ASSERT_EQ(tga.at[i], static_cast<unsigned char>(raw[2 * i]) << 8 | static_cast<unsigned char>(raw[2 * i + 1]));
        }
    }
}

// The 3 x 2 fixture (258 772 -9999 / -1 1286 300) in tiles of 2, by hand.
TEST(CliTiles, SmallestTilesByteForByte) {
    // With tiles of 2 the step is 1, so three columns make (3 - 1) / 1 = 2 tiles and two rows make
    // one, with no padding and no warning.
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    const ToolResult r = run_tool({"-h", "g.hdr", "-y", "-t", "2", "g.dem", "g.tga"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ".DEM file width = 3, height = 2\n");
    EXPECT_EQ(r.err, "Scaling coefficent is 1 \nWriting 2 x 1 TGA tiles of 2 x 2 pixels\nStarting conversion...\nDone!\n");
    // Each level is written as 00, low byte, high byte: 772 is 0x0304 and gives 00 04 03. The
    // middle column, 772 and 1286, appears in both tiles. Unscaled, -1 keeps its bits as FF FF,
    // while -9999 is no-data and becomes 0.
    EXPECT_EQ(read_file(dir.file("g_x0_y0.tga")), tga_header(2, 2) + hex("00 02 01  00 04 03  00 FF FF  00 06 05"));
    EXPECT_EQ(read_file(dir.file("g_x1_y0.tga")), tga_header(2, 2) + hex("00 04 03  00 00 00  00 06 05  00 2C 01"));
    EXPECT_FALSE(file_exists(dir.file("g.tga")));
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"g.dem", "g.hdr", "g_x0_y0.tga", "g_x1_y0.tga"}));
}

// Names: the extension is the file's own (a dot in a folder's name is not
// one), and a name without one gets the suffix at its end.
TEST(CliTiles, TileNames) {
    struct Case { const char* image; std::vector<std::string> tiles; };
    // The suffix goes before the last dot of the file's own name, so a.b.png gives a.b_x0_y0.png.
    // The 3 x 2 fixture in tiles of 2 makes two tiles for each name.
    const Case cases[] = {
        {"alps.tga", {"alps_x0_y0.tga", "alps_x1_y0.tga"}},
        {"alps", {"alps_x0_y0", "alps_x1_y0"}},
        {"my.maps/alps", {"my.maps/alps_x0_y0", "my.maps/alps_x1_y0"}},
        {"a.b.png", {"a.b_x0_y0.png", "a.b_x1_y0.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        TempDir dir;
        write_file(dir.file("g.hdr"), small_header());
        write_file(dir.file("g.dem"), small_grid());
        ::mkdir(dir.file("my.maps").c_str(), 0755);
        const ToolResult r = run_tool({"-h", "g.hdr", "-y", "-q", "-t", "2", "g.dem", c.image}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& tile : c.tiles) EXPECT_TRUE(file_exists(dir.file(tile))) << tile;
    }
}

// Each tile's name passes the image's checks before anything is read; a set
// that fails leaves none of its tiles and keeps every earlier file.
TEST(CliTiles, ASetAppearsWholeOrNotAtAll) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // made first: "NAME" holds a text, "NAME=old" an earlier set's tile
        std::vector<std::string> options;
        // The grid's name varies so that the input itself can sit where a tile or its sidecar
        // would be written.
        std::string grid_name;
        std::string err;
    };
    // Most blocked names belong to the second tile, so a run that wrote the first before checking
    // the second would leave a trace. In the case with too many tiles, a step of 1 turns 65535
    // pixels into 65534 tiles a side.
    const Case cases[] = {
        {"a text at one tile's name", {"t_x1_y0.tga"}, {}, "g.dem",
         "Error: output file t_x1_y0.tga exists and is not a TGA image\n"},
        {"the grid at one tile's name", {}, {}, "t_x0_y0.tga",
         "Error: output file t_x0_y0.tga is the same file as input t_x0_y0.tga\n"},
        {"a folder at one tile's name", {"t_x1_y0.tga/"}, {}, "g.dem",
         "Error opening output file t_x1_y0.tga\nReason: Is a directory\n"},
        {"too many tiles", {}, {"-r", "65535", "65535", "-t", "2"}, "g.dem",
         "Error: 65534 x 65534 tiles of 2 are more than one set may hold (65536)\n"},
        // -w: each tile's sidecar name as the image's.
        {"a text at one tile's sidecar name", {"t_x1_y0.tga.json"}, {"-w"}, "g.dem",
         "Error: output file t_x1_y0.tga.json exists and is not an elevpack sidecar\n"},
        {"a folder at one tile's sidecar name", {"t_x0_y0.tga.json/"}, {"-w"}, "g.dem",
         "Error opening output file t_x0_y0.tga.json\nReason: Is a directory\n"},
        {"the grid at one tile's sidecar name", {}, {"-w"}, "t_x1_y0.tga.json",
         "Error: output file t_x1_y0.tga.json is the same file as input t_x1_y0.tga.json\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("g.hdr"), small_header());
        write_file(dir.file(c.grid_name), small_grid());
        for (const std::string& f : c.files) {
            // A trailing slash in a case's file list asks for a folder; other entries become a
            // short text that is neither an image nor a sidecar.
            if (f.back() == '/') {
                ::mkdir(dir.file(f).c_str(), 0755);
            } else {
                write_file(dir.file(f), "notes, not an image\n");
            }
        }
        std::vector<std::string> args = {"-h", "g.hdr", "-y", "-t", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {c.grid_name, "t.tga"});
        // Taken after the fixtures are in place and before the run, so that the later comparison
        // shows any tile, sidecar or temporary file the run left behind.
        const std::vector<std::string> before = files_in(dir.path);
        const ToolResult r = run_tool(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(files_in(dir.path), before);
    }
}

// A grid that ends before the region does (a pipe cut short) fails the run
// after some tiles (and with -w their sidecars) were written: none of them
// stays, no temporary either, and the earlier set at those names is kept
// byte for byte.
TEST(CliTiles, AFailedRunKeepsTheEarlierSet) {
    for (const bool sidecars : {false, true}) {
        SCOPED_TRACE(sidecars ? "with -w" : "without -w");
        TempDir dir;
        make_terrain(dir, 160, 120);
        ::mkdir(dir.file("set").c_str(), 0755);
        // Makes the earlier set in a folder of its own, away from the grid and the pipe, so that
        // what is counted there later is the set and nothing else.
        std::vector<std::string> first = {"-h", "g.hdr", "-y", "-q", "-t", "33", "g.dem", "set/t.tga"};
        if (sidecars) first.insert(first.begin(), "-w");
        ASSERT_EQ(run_tool(first, dir.path).status, 0);
        std::vector<std::string> earlier;
        for (const std::string& name : files_in(dir.file("set")))
            earlier.push_back(read_file(dir.file("set/" + name)));
        const std::string grid = read_file(dir.file("g.dem"));
        // Half of the 38400 bytes is exactly 60 rows of 320, and the 7 extra bytes end the data in
        // the middle of a sample. The first row of tiles needs 33 rows and is complete by then;
        // the second needs 65 and is not.
        FifoWriter writer(dir.file("cut.dem"), grid.substr(0, grid.size() / 2 + 7));
        // These options differ from the first run's, so a tile that was wrongly replaced would
        // hold other levels and fail the comparison. The warning is expected even under -q.
        std::vector<std::string> args = {"-h", "g.hdr", "-y", "-q", "-n", "-m", "0", "3000", "-t", "33", "cut.dem",
                                         "set/t.tga"};
        if (sidecars) args.insert(args.begin(), "-w");
        const ToolResult r = run_tool(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Warning: 160 x 120 pixels do not fill tiles of 33; the last ones are padded with no-data; -r "
                         "161 129 fills them\nError reading input file cut.dem\nReason: the grid ends before the last "
                         "selected sample\n");
        // files_in sorts the names, so the two lists of contents line up tile by tile.
        std::vector<std::string> after;
        for (const std::string& name : files_in(dir.file("set"))) after.push_back(read_file(dir.file("set/" + name)));
        // 5 x 4 tiles, doubled by the sidecars; a temporary file left in the folder would raise
        // the count.
        EXPECT_EQ(files_in(dir.file("set")).size(), sidecars ? 40u : 20u);
        EXPECT_TRUE(after == earlier);
    }
}

// The same for a resampled image and its sidecar: the earlier pair stays.
TEST(CliResample, AFailedRunKeepsTheEarlierPair) {
    // No warning is expected here, as one comes only with tiles. The second run asks for -n -m
    // where the first did not, so an image or sidecar replaced by mistake would differ from the
    // saved one.
    TempDir dir;
    make_terrain(dir, 160, 120);
    ASSERT_EQ(run_tool({"-w", "-h", "g.hdr", "-y", "-q", "-r", "65", "65", "g.dem", "r.png"}, dir.path).status, 0);
    const std::string image = read_file(dir.file("r.png")), sidecar = read_file(dir.file("r.png.json"));
    const std::string grid = read_file(dir.file("g.dem"));
    FifoWriter writer(dir.file("cut.dem"), grid.substr(0, grid.size() / 2 + 7));
    const ToolResult r = run_tool({"-w", "-h", "g.hdr", "-y", "-q", "-n", "-m", "0", "3000", "-r", "65", "65",
                                   "cut.dem", "r.png"},
                                  dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error reading input file cut.dem\nReason: the grid ends before the last selected sample\n");
    EXPECT_TRUE(read_file(dir.file("r.png")) == image);
    EXPECT_EQ(read_file(dir.file("r.png.json")), sidecar);
    // cut.dem is the test's own pipe; beyond it only the inputs and the earlier pair may be there.
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"cut.dem", "g.dem", "g.hdr", "r.png", "r.png.json"}));
}

// A run that succeeds replaces an earlier set whole.
TEST(CliTiles, ASetReplacesAnEarlierOne) {
    TempDir dir;
    make_terrain(dir, 160, 120);
    ::mkdir(dir.file("set").c_str(), 0755);
    ASSERT_EQ(run_tool({"-h", "g.hdr", "-y", "-q", "-t", "33", "g.dem", "set/t.tga"}, dir.path).status, 0);
    ASSERT_EQ(run_tool({"-h", "g.hdr", "-y", "-q", "-n", "-t", "33", "g.dem", "set/t.tga"}, dir.path).status, 0);
    // The same options as the second run under names nobody used before. It is the yardstick:
    // tiles written over an older set must equal tiles written to an empty place.
    ASSERT_EQ(run_tool({"-h", "g.hdr", "-y", "-q", "-n", "-t", "33", "g.dem", "fresh.tga"}, dir.path).status, 0);
    // Still 5 x 4 files after two runs, so the second added nothing beside the names it replaced.
    EXPECT_EQ(files_in(dir.file("set")).size(), 20u);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_TRUE(read_file(dir.file("set/" + tile_file("t", ".tga", x, y))) ==
                        read_file(dir.file(tile_file("fresh", ".tga", x, y))));
}

// Each finished tile keeps a descriptor until the commit, and the rows being
// written two a tile; beyond the limit the run is refused before reading.
TEST(CliTiles, ARowOfTilesBeyondTheDescriptorLimit) {
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    // -r stretches the 3 x 2 fixture to 81 columns, and tiles of 3 step by 2, so one row holds (81
    // - 1) / 2 = 40 tiles. The ulimit prefix lowers the limit for this run to 64, less than two
    // descriptors for each of them.
    const ToolResult r =
        run_tool({"-h", "g.hdr", "-y", "-r", "81", "2", "-t", "3", "g.dem", "t.tga"}, dir.path, "", Input::text,
                 "ulimit -n 64;");
    EXPECT_EQ(r.status, 1);
    // The padding warning still comes first: two rows do not fill a tile of 3, and 1 x 2 + 1 = 3
    // rows would, hence the proposed 81 3.
    EXPECT_EQ(r.err, "Warning: 81 x 2 pixels do not fill tiles of 3; the last ones are padded with no-data; -r 81 3 "
                     "fills them\nError: 40 tiles need 136 open files, and the limit is 64\n");
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"g.dem", "g.hdr"}));
}

}  // namespace
