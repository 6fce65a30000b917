// The sidecar (-w) and the value report (-i) through the binary: what they
// write, byte for byte (for an image, a resampled image and each tile of a
// set), and what they refuse before anything is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_support.h"

using namespace testing_support;
using namespace cli;

namespace {

// The sidecar of `-n -h g.hdr g.dem out.tga` on the small grid: valid
// samples -1..1286, coefficient 50.
std::string small_normalized_sidecar() {
    // The engine values follow from the factor 50 and the minimum -1. For Unity the full span is
    // 65535 / 50 = 1310.7, and level 0 lies one level below the minimum: -1 - 1/50 = -1.02. For
    // Unreal, with heights in metres, a level is 2 cm, so the scale is 2 * 128 = 256, and the
    // middle level 32768 lies at 32767 * 2 - 100 = 65434 cm. The adjacent literals join into one
    // string, so each needs its own "\n" and leading blank to match byte for byte.
    return "{\"elevpack\": \"" ELEVPACK_VERSION "\",\n"
           " \"image\": {\"file\": \"out.tga\", \"format\": \"tga\", \"width\": 3, \"height\": 2},\n"
           " \"grid\": {\"file\": \"g.dem\", \"columns\": 3, \"rows\": 2, \"nodata\": -9999, \"byte_order\": "
           "\"big-endian\",\n"
           "  \"driver\": \"raw\", \"type\": \"Int16\", \"nodata_is_nan\": false, \"scale\": null, \"offset\": null, "
           "\"scale_applied\": false},\n"
           " \"region\": {\"x1\": 1, \"x2\": 3, \"y1\": 1, \"y2\": 2},\n"
           " \"levels\": {\"mode\": \"normalized\", \"minimum\": -1, \"coefficient\": 50, \"offset\": 1, "
           "\"nodata_level\": 0,\n"
           "  \"low\": -1, \"high\": 1286, \"range_from\": \"scan\", \"clamped\": 0,\n"
           "  \"signed_levels\": false, \"exact_low\": -1, \"exact_high\": 1286, \"nodata_level_shared\": false},\n"
           " \"height_of_level\": \"height = (level - 1) / 50 - 1\",\n"
           " \"engines\": {\"unity\": {\"terrain_height\": 1310.7, \"position_y\": -1.02},\n"
           "  \"unreal\": {\"z_scale\": 256, \"location_z\": 65434}}}\n";
}

// The image of the same run as the sidecar above. The two belong together: another minimum, offset
// or coefficient there means other pixels here.
std::string small_normalized_image() {
    // A pixel is a zero byte, then the level with its low byte first, where level = (height + 1) *
    // 50 + 1. The sample 258 gives 12951 = 0x3297, written 97 32. The lowest sample, -1, gives
    // level 1, which keeps it apart from the no-data sample, the third pixel, at level 0. The
    // highest, 1286, gives 64351 = 0xFB5F; a factor of 51 would give 65638, too large for 16 bits.
    return tga_header(3, 2) + hex("00 97 32  00 FB 96  00 00 00"
                                  "00 01 00  00 5F FB  00 CB 3A");
}

// gtest builds a new fixture for each test, so each starts from a folder of its own that holds
// g.hdr and g.dem and nothing else. The tests that compare a whole folder listing rely on that.
struct CliSidecar : ::testing::Test {
    TempDir dir;
    std::string path(const std::string& name) const { return dir.file(name); }
    // The tool runs with this folder as its working directory, so the tests pass bare names such
    // as g.dem, and those bare names are what the sidecar and the messages repeat.
    void SetUp() override {
        write_file(path("g.hdr"), small_header());
        write_file(path("g.dem"), small_grid());
    }
};

// Asking for a sidecar must not change the dialogue, the log or the image. Both rows therefore
// expect what a run without -w would say, plus the file beside the image.
TEST_F(CliSidecar, WrittenBesideTheImageWithTheRunUnchanged) {
    // The log has the order of the work: the scan finds -1..1286, the coefficient is derived from
    // that range, and then the conversion runs.
    const std::string log = scan_log(-1, 1286) + "Scaling coefficent is 50 \n" + conversion_log(3, 2);
    struct Row { const char* name; std::vector<std::string> options; std::string out, err; };
    const Row rows[] = {
        {"dialogue", {"-w", "-n"}, size_report(3, 2), log},
        {"-q keeps the sidecar", {"-q", "-y", "-n", "-w"}, "", ""},
    };
    // Both rows write the same two names. The sidecar of the row before is removed first, since
    // otherwise a second run that wrote none would still find the right bytes there.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(path("out.tga.json").c_str());
        std::vector<std::string> args = row.options;
        // The option -h and the file names go last, because options must stand before the names of
        // the grid and the image.
        for (const char* a : {"-h", "g.hdr", "g.dem", "out.tga"}) args.push_back(a);
        // The lone line end is an empty answer to the dialogue's question, which takes the whole
        // grid. The second row has -y and asks nothing, so it leaves the input unused.
        const ToolResult r = run_tool(args, dir.path, "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(read_file(path("out.tga")), small_normalized_image());
        EXPECT_EQ(read_file(path("out.tga.json")), small_normalized_sidecar());
    }
}

// With -m the range comes from the command line, so the sidecar has to say that the levels were
// cut and how many samples were affected.
TEST_F(CliSidecar, ClampedSamplesAndRectangleAreSaid) {
    // -m 0 800 clamps -1 (to 0) and 1286 (to 800).
    const ToolResult r = run_tool({"-q", "-w", "-n", "-m", "0", "800", "-c", "1", "3", "1", "2", "-h", "g.hdr",
                                   "g.dem", "out.tga"}, dir.path);
    // A clamped sample is a warning and not a failure, so the status stays 0. The text comes even
    // under -q.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: 2 samples outside 0..800 were clamped\n");
    const std::string json = read_file(path("out.tga.json"));
    // The low and high are the limits given, 0 and 800, not the samples' own -1 and 1286. The
    // count of 2 is the same number as in the warning.
    EXPECT_NE(json.find("\"low\": 0, \"high\": 800, \"range_from\": \"-m\", \"clamped\": 2,\n"), std::string::npos)
        << json;
    // The rectangle is given as first and last column, then first and last row, counted from 1
    // with both ends included. Columns 2..3 and row 2 therefore give a width of 3 - 2 + 1 = 2 and
    // a height of 1.
    const ToolResult c = run_tool({"-q", "-w", "-c", "2", "3", "2", "2", "-h", "g.hdr", "g.dem", "out.tga"},
                                  dir.path);
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(read_file(path("out.tga.json")).find("\"width\": 2, \"height\": 1},\n"), std::string::npos);
    // The region keeps the numbers as typed, so a reader can place the small image in the full
    // grid, whose own size stays under "grid".
    EXPECT_NE(read_file(path("out.tga.json")).find(" \"region\": {\"x1\": 2, \"x2\": 3, \"y1\": 2, \"y2\": 2},\n"),
              std::string::npos);
}

// With -w the run claims a second output name, and that name gets checks of its own. A refusal
// must come before any output, so neither the image nor the thing at the sidecar's name may
// change.
TEST_F(CliSidecar, WhatIsAtTheSidecarsNameDecidesBeforeAnythingIsRead) {
    // The link targets are relative, so they resolve inside the test's folder. The links and the
    // folder are made once and serve the rows marked "-"; the other rows write a plain file at
    // out.tga.json.
    ASSERT_EQ(::symlink("g.dem", path("grid-link.json").c_str()), 0);
    ASSERT_EQ(::mkdir(path("folder.tga.json").c_str(), 0755), 0);
    // This link dangles because its folder does not exist. Opening through it fails, and the run
    // must say so before it has written an image.
    ASSERT_EQ(::symlink("missing/lost.json", path("lost.tga.json").c_str()), 0);
    struct Row {
        const char* name;
        const char* image;
        std::string earlier;  // at IMAGE.json when not empty and not "-"
        int status;
        std::string err;
    };
    // What makes a file replaceable is an "elevpack" member, not its layout or its version: "0.90"
    // passes, and so does an indented copy with a line break after the brace. An object without
    // that member counts as another tool's file. An empty file holds nothing to lose and passes
    // too. For a link the place it leads to counts, so grid-link.json is reported as the grid
    // itself.
    const Row rows[] = {
        {"not a sidecar", "out.tga", "hello\n", 1,
         "Error: output file out.tga.json exists and is not an elevpack sidecar\n"},
        {"a JSON object of another tool", "out.tga", "{\"image\": 1}\n", 1,
         "Error: output file out.tga.json exists and is not an elevpack sidecar\n"},
        {"an earlier sidecar", "out.tga", "{\"elevpack\": \"0.90\"}\n", 0, ""},
        {"reformatted by a JSON tool", "out.tga", "{\n    \"elevpack\": \"" ELEVPACK_VERSION "\"\n}\n", 0, ""},
        {"an empty file", "out.tga", "\x01", 0, ""},
        {"a link to the grid", "grid-link", "-", 1,
         "Error: output file grid-link.json is the same file as input g.dem\n"},
        {"a folder", "folder.tga", "-", 1, "Error opening output file folder.tga.json\nReason: Is a directory\n"},
        {"a link into a missing folder", "lost.tga", "-", 1,
         "Error opening output file lost.tga.json\nReason: No such file or directory\n"},
    };
    // The image left by an earlier successful row is removed at the start, so that the check for a
    // missing image below speaks of this run alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string side = path(std::string(row.image) + ".json");
        ::unlink(path("out.tga").c_str());
        // The one-byte string "\x01" is a mark for an empty file at the name, and "-" means that
        // the link or folder made above stays as it is. Any other text is written as the earlier
        // content.
        if (row.earlier == "\x01") write_file(side, "");
        else if (row.earlier != "-") write_file(side, row.earlier);
        // Taken after the setup and before the run. For grid-link.json the read goes through the
        // link, so the comparison below covers the grid's bytes.
        const std::string before = read_file(side);
        const ToolResult r = run_tool({"-q", "-y", "-n", "-w", "-h", "g.hdr", "g.dem", row.image}, dir.path);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        // A successful run must replace the whole earlier file, so the comparison is with the full
        // text and not with a part of it.
        if (row.status == 0) {
            EXPECT_EQ(read_file(side), small_normalized_sidecar());
        } else {
            // No image may exist after a refusal: one without its sidecar would show that the
            // check came too late.
            EXPECT_FALSE(file_exists(path(row.image)));
            EXPECT_EQ(read_file(side), before);
        }
    }
    // One more look at the grid after all rows, since a sidecar written through grid-link.json
    // would have ended up in it.
    EXPECT_EQ(read_file(path("g.dem")), small_grid());
}

// The folder's names, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    // The set puts the names in order, and the copy into a vector lets a test compare them with a
    // plain list, which must be sorted as well.
    const std::set<std::string> names = entries(folder);
    return {names.begin(), names.end()};
}

// The text of a PNG's tEXt chunk "elevpack", found by walking its chunks.
std::string png_sidecar_text(const std::string& png) {
    // PNG stores its numbers with the high byte first. The cast to unsigned char matters where
    // char is signed: a byte such as 0x89 would otherwise be widened with ones and spoil the
    // higher bytes of the sum.
    const auto big_32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    // The walk starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the
    // data and a 4-byte checksum, so 12 bytes are the least that can still hold one.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = big_32(at);
        if (png.compare(at + 4, 4, "tEXt") == 0) {
            const std::string body = png.substr(at + 8, length);
            // A tEXt chunk separates its keyword from the text with a NUL byte. The NUL is
            // appended as a character, because a literal given as a C string would end before it.
            // Comparing it too keeps a longer keyword that merely begins with "elevpack" from
            // matching.
            const std::string key = std::string("elevpack") + '\0';
            if (body.compare(0, key.size(), key) == 0) return body.substr(key.size());
        }
        // The length counts the data alone. With 5 bytes of data the next chunk begins 17 bytes
        // further on.
        at += 12 + length;
    }
    // An empty result means no such chunk was found, which makes a comparison with a real sidecar
    // fail.
    return "";
}

// -r: the resampled image's size, the source region, and the resampling.
TEST_F(CliSidecar, ResampledImageSaysItsSizeAndTheRegion) {
    // The reference run differs from the next in -w and the output name only, so a difference
    // between the two images would be the doing of -w.
    const ToolResult plain = run_tool({"-q", "-y", "-n", "-r", "2", "2", "-h", "g.hdr", "g.dem", "plain.tga"},
                                      dir.path);
    ASSERT_EQ(plain.status, 0);
    const ToolResult r = run_tool({"-q", "-y", "-n", "-w", "-r", "2", "2", "-h", "g.hdr", "g.dem", "out.tga"},
                                  dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("out.tga")), read_file(path("plain.tga")));
    // Compared in full to fix where the "resampled" member stands, between the region and the
    // levels. The grid stays 3 by 2 and the range is still that of the source samples, -1..1286,
    // although the image is 2 by 2.
    EXPECT_EQ(read_file(path("out.tga.json")),
              "{\"elevpack\": \"" ELEVPACK_VERSION "\",\n"
              " \"image\": {\"file\": \"out.tga\", \"format\": \"tga\", \"width\": 2, \"height\": 2},\n"
              " \"grid\": {\"file\": \"g.dem\", \"columns\": 3, \"rows\": 2, \"nodata\": -9999, \"byte_order\": "
              "\"big-endian\",\n"
              "  \"driver\": \"raw\", \"type\": \"Int16\", \"nodata_is_nan\": false, \"scale\": null, \"offset\": null, "
              "\"scale_applied\": false},\n"
              " \"region\": {\"x1\": 1, \"x2\": 3, \"y1\": 1, \"y2\": 2},\n"
              " \"resampled\": {\"width\": 2, \"height\": 2},\n"
              " \"levels\": {\"mode\": \"normalized\", \"minimum\": -1, \"coefficient\": 50, \"offset\": 1, "
              "\"nodata_level\": 0,\n"
              "  \"low\": -1, \"high\": 1286, \"range_from\": \"scan\", \"clamped\": 0,\n"
              "  \"signed_levels\": false, \"exact_low\": -1, \"exact_high\": 1286, \"nodata_level_shared\": false},\n"
              " \"height_of_level\": \"height = (level - 1) / 50 - 1\",\n"
              " \"engines\": {\"unity\": {\"terrain_height\": 1310.7, \"position_y\": -1.02},\n"
              "  \"unreal\": {\"z_scale\": 256, \"location_z\": 65434}}}\n");
    // -m clamps -1 and 1286, counted once each though their pixels overlap;
    // a PNG carries the same text.
    const ToolResult m = run_tool({"-q", "-y", "-n", "-w", "-m", "0", "800", "-r", "5", "3", "-c", "1", "3", "1", "2",
                                   "-h", "g.hdr", "g.dem", "out.png"},
                                  dir.path);
    EXPECT_EQ(m.status, 0);
    // Enlarging 3 by 2 samples to 5 by 3 pixels lets one sample reach several pixels. The count is
    // of samples, so it stays 2.
    EXPECT_EQ(m.err, "Warning: 2 samples outside 0..800 were clamped\n");
    const std::string json = read_file(path("out.png.json"));
    EXPECT_NE(json.find(" \"image\": {\"file\": \"out.png\", \"format\": \"png\", \"width\": 5, \"height\": 3},\n"
                        " \"grid\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(" \"region\": {\"x1\": 1, \"x2\": 3, \"y1\": 1, \"y2\": 2},\n"
                        " \"resampled\": {\"width\": 5, \"height\": 3},\n"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"range_from\": \"-m\", \"clamped\": 2,\n"), std::string::npos) << json;
    // The chunk holds the very bytes of the file beside the image, the last line end included, so
    // both must come from the same text.
    EXPECT_EQ(png_sidecar_text(read_file(path("out.png"))), json);
}

// -t: each tile its own sidecar, naming its file and its place in the set;
// a PNG tile carries it too. The tiles are those of a run without -w.
TEST_F(CliSidecar, EachTileHasItsOwnSidecar) {
    ::mkdir(path("plain").c_str(), 0755);
    // The set without -w goes into a folder of its own, so its tiles can carry the same names as
    // those of the run under test.
    ASSERT_EQ(run_tool({"-q", "-y", "-n", "-t", "2", "-h", "g.hdr", "g.dem", "plain/t.tga"}, dir.path).status, 0);
    const ToolResult r = run_tool({"-q", "-y", "-n", "-w", "-t", "2", "-h", "g.hdr", "g.dem", "t.tga"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Neighbouring tiles share an edge column: tiles of 2 over 3 columns take columns 0..1 and
    // 1..2, which gives (3 - 1) / (2 - 1) = 2 tiles across.
    for (const char* tile : {"t_x0_y0.tga", "t_x1_y0.tga"})
        EXPECT_EQ(read_file(path(tile)), read_file(path(std::string("plain/") + tile))) << tile;
    // The name given on the command line is only the pattern for the tiles' names, so no sidecar
    // may appear for it.
    EXPECT_FALSE(file_exists(path("t.tga.json")));
    // The second tile is spelled out because its place is not all zeros: it begins at column 1,
    // counted from 0, while the region counts from 1. The region and the levels are those of the
    // whole set, and "clamped" is null here instead of a count.
    EXPECT_EQ(read_file(path("t_x1_y0.tga.json")),
              "{\"elevpack\": \"" ELEVPACK_VERSION "\",\n"
              " \"image\": {\"file\": \"t_x1_y0.tga\", \"format\": \"tga\", \"width\": 2, \"height\": 2},\n"
              " \"grid\": {\"file\": \"g.dem\", \"columns\": 3, \"rows\": 2, \"nodata\": -9999, \"byte_order\": "
              "\"big-endian\",\n"
              "  \"driver\": \"raw\", \"type\": \"Int16\", \"nodata_is_nan\": false, \"scale\": null, \"offset\": null, "
              "\"scale_applied\": false},\n"
              " \"region\": {\"x1\": 1, \"x2\": 3, \"y1\": 1, \"y2\": 2},\n"
              " \"tile\": {\"x\": 1, \"y\": 0, \"first_column\": 1, \"first_row\": 0,\n"
              "  \"tiles_across\": 2, \"tiles_down\": 1, \"set_width\": 3, \"set_height\": 2},\n"
              " \"levels\": {\"mode\": \"normalized\", \"minimum\": -1, \"coefficient\": 50, \"offset\": 1, "
              "\"nodata_level\": 0,\n"
              "  \"low\": -1, \"high\": 1286, \"range_from\": \"scan\", \"clamped\": null,\n"
              "  \"signed_levels\": false, \"exact_low\": -1, \"exact_high\": 1286, \"nodata_level_shared\": false},\n"
              " \"height_of_level\": \"height = (level - 1) / 50 - 1\",\n"
              " \"engines\": {\"unity\": {\"terrain_height\": 1310.7, \"position_y\": -1.02},\n"
              "  \"unreal\": {\"z_scale\": 256, \"location_z\": 65434}}}\n");
    // The first tile differs in its name and place alone.
    std::string first = read_file(path("t_x1_y0.tga.json"));
    // The expected text is made from the other tile's file, which was checked in full above. Each
    // replacement takes the first match, and the quotes in "x": 1 keep it from hitting the
    // region's "x1": 1. The lengths 7, 6 and 17 are those of the texts looked for.
    first.replace(first.find("t_x1_y0"), 7, "t_x0_y0");
    first.replace(first.find("\"x\": 1"), 6, "\"x\": 0");
    first.replace(first.find("\"first_column\": 1"), 17, "\"first_column\": 0");
    EXPECT_EQ(read_file(path("t_x0_y0.tga.json")), first);
    // -r and -t together: both members; PNG tiles hold their own text.
    const ToolResult p =
        run_tool({"-q", "-y", "-n", "-w", "-r", "5", "3", "-t", "3", "-h", "g.hdr", "g.dem", "t.png"}, dir.path);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    // Tiles of 3 over the resampled 5 by 3 image share column 2, so (5 - 1) / (3 - 1) = 2 stand
    // across and one down. The set's size is therefore the resampled one and not the grid's 3 by
    // 2.
    for (const char* tile : {"t_x0_y0.png", "t_x1_y0.png"}) {
        SCOPED_TRACE(tile);
        const std::string json = read_file(path(std::string(tile) + ".json"));
        EXPECT_NE(json.find(std::string(" \"image\": {\"file\": \"") + tile +
                            "\", \"format\": \"png\", \"width\": 3, \"height\": 3},\n"),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find(" \"resampled\": {\"width\": 5, \"height\": 3},\n \"tile\": {"), std::string::npos);
        EXPECT_NE(json.find("\"tiles_across\": 2, \"tiles_down\": 1, \"set_width\": 5, \"set_height\": 3},\n"),
                  std::string::npos);
        EXPECT_EQ(png_sidecar_text(read_file(path(tile))), json);
    }
    // The full listing shows that nothing else was left behind: no temporary file, no sidecar for
    // t.png, and the TGA set of the earlier run still beside the PNG one.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"g.dem", "g.hdr", "plain", "t_x0_y0.png",
                                                             "t_x0_y0.png.json", "t_x0_y0.tga", "t_x0_y0.tga.json",
                                                             "t_x1_y0.png", "t_x1_y0.png.json", "t_x1_y0.tga",
                                                             "t_x1_y0.tga.json"}));
}

// An earlier set's sidecars (or an empty file) are replaced; the tiles'
// sidecars of another tool are refused before anything is read (the cases
// beside the tiles' own, in CliTiles).
TEST_F(CliSidecar, EarlierTileSidecarsAreReplaced) {
    // One tile has an earlier sidecar and the other an empty file, so both kinds of replaceable
    // content meet in one run.
    write_file(path("t_x0_y0.tga.json"), "{\"elevpack\": \"0.90\"}\n");
    write_file(path("t_x1_y0.tga.json"), "");
    const ToolResult r = run_tool({"-q", "-y", "-w", "-t", "2", "-h", "g.hdr", "g.dem", "t.tga"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The start of the text up to the opening quote of the file name. The 7 characters added below
    // are the tile's name, such as t_x0_y0, which shows that the old "0.90" is gone and that each
    // file names its own tile.
    const std::string head = "{\"elevpack\": \"" ELEVPACK_VERSION "\",\n \"image\": {\"file\": \"";
    for (const char* side : {"t_x0_y0.tga.json", "t_x1_y0.tga.json"})
        EXPECT_EQ(read_file(path(side)).substr(0, head.size() + 7), head + std::string(side, 7)) << side;
}

// The bytes a reader of the FIFO `fifo` gets, read on a thread of its own
// while the run writes; released should the run never open it.
struct FifoReader {
    std::string fifo, bytes;
    std::thread thread;
    explicit FifoReader(const std::string& name) : fifo(name) {
        ::mkfifo(fifo.c_str(), 0644);
        // Opening a FIFO for reading waits until a writer opens it. On the test's own thread that
        // wait would keep the run that is to write from being started.
        thread = std::thread([this] {
            const int fd = ::open(fifo.c_str(), O_RDONLY);
            char buffer[4096];
            // A read of 0 means that the last writer has closed its end, which is the end of the
            // image. A failed open leaves the bytes empty.
            for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, static_cast<std::size_t>(got));
            if (fd >= 0) ::close(fd);
        });
    }
    std::string finish() {
        // If the run did not open the FIFO, the reader still waits in its open. A short-lived
        // writer lets it through, and the close then gives it an end of file. O_NONBLOCK makes
        // this open fail at once when no reader is left, which is the usual case after a good run.
        const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (release >= 0) ::close(release);
        // The bytes may be read only after the join, since the thread appends to them without a
        // lock.
        thread.join();
        ::unlink(fifo.c_str());
        return bytes;
    }
};

// An image written in place (a device, standard output, a FIFO) has no name
// of its own to put a sidecar beside: the run says so and writes none, least
// of all /dev/null.json or /dev/stdout.json (a run as root could make them);
// the image is the same, and a PNG still carries the text.
TEST_F(CliSidecar, AnImageWrittenInPlaceGetsNoSidecar) {
    // Left by a build that wrote them: only a regular file is taken away.
    for (const char* stale : {"/dev/null.json", "/dev/stdout.json"}) {
        // lstat looks at the name itself, so a link or a device at one of these names is left
        // alone.
        struct stat info;
        if (::lstat(stale, &info) == 0 && S_ISREG(info.st_mode)) ::unlink(stale);
    }
    const auto warning = [](const std::string& image) {
        return "Warning: the image " + image + " is a device or a stream; no sidecar is written beside it\n";
    };
    struct Row {
        const char* name;
        std::vector<std::string> options;
        std::string image;
        std::string out, err;
        std::string fifo_bytes;  // what a reader of the FIFO gets, for a FIFO image
    };
    const std::string fifo = path("img.fifo");
    // The warning stands before the conversion's log and is given under -q as well. For
    // /dev/stdout the expected output is the image alone, so any other word there would spoil it.
    // For the FIFO the image reaches the reader, and standard output stays empty.
    const Row rows[] = {
        {"/dev/null", {"-y"}, "/dev/null", ".DEM file width = 3, height = 2\n", warning("/dev/null") + raw_log(3, 2), ""},
        {"/dev/null, -q", {"-q", "-y"}, "/dev/null", "", warning("/dev/null"), ""},
        {"/dev/stdout on a file", {"-q", "-y"}, "/dev/stdout", small_raw_image(), warning("/dev/stdout"), ""},
        {"a FIFO", {"-q", "-y"}, fifo, "", warning(fifo), small_raw_image()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<FifoReader> reader;
        // The reader has to be there before the run starts, because a plain open of a FIFO for
        // writing waits for one.
        if (row.image == fifo) reader = std::make_unique<FifoReader>(fifo);
        std::vector<std::string> args = row.options;
        for (const std::string a : {"-w", "-h", "g.hdr", "g.dem"}) args.push_back(a);
        args.push_back(row.image);
        const ToolResult r = run_tool(args, dir.path);
        // finish() also removes the FIFO, which is why the listing below expects the grid and its
        // header alone for this row too.
        const std::string got = reader ? reader->finish() : "";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(got, row.fifo_bytes);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"g.dem", "g.hdr"}));
        EXPECT_EQ(read_file(path("g.dem")), small_grid());
        EXPECT_EQ(read_file(path("g.hdr")), small_header());
        EXPECT_FALSE(file_exists("/dev/null.json"));
        EXPECT_FALSE(file_exists("/dev/stdout.json"));
    }
    // A PNG on standard output keeps the text in its tEXt chunk.
    const ToolResult png = run_tool({"-q", "-y", "-w", "-f", "png", "-h", "g.hdr", "g.dem", "/dev/stdout"}, dir.path);
    // With no file name to judge by, -f png names the format. The sidecar's text then gives
    // /dev/stdout as the image's file, just as it was typed.
    EXPECT_EQ(png.status, 0);
    EXPECT_EQ(png.err, warning("/dev/stdout"));
    // The first 8 bytes of standard output must be the PNG signature, so the warning may not have
    // got in front of the image.
    EXPECT_EQ(png.out.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    EXPECT_NE(png_sidecar_text(png.out).find(" \"image\": {\"file\": \"/dev/stdout\", \"format\": \"png\""),
              std::string::npos);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"g.dem", "g.hdr"}));
    EXPECT_FALSE(file_exists("/dev/stdout.json"));
}

// Every entry of a folder: a file's bytes, a link's target.
std::map<std::string, std::string> folder_contents(const std::string& folder) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : entries(folder)) {
        const std::string at = folder + "/" + name;
        struct stat info;
        // lstat describes a link and not its target, so a dangling link is still recorded. An
        // entry that is gone by now is left out.
        if (::lstat(at.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t got = ::readlink(at.c_str(), target, sizeof target);
            // readlink does not end the text with a NUL, so the length it returns sets the end.
            // The "-> " mark tells a link from a file that holds the same words.
            contents[name] = "-> " + std::string(target, got > 0 ? static_cast<std::size_t>(got) : 0);
        } else if (S_ISDIR(info.st_mode)) {
            contents[name] = "folder";
        } else {
            contents[name] = read_file(at);
        }
    }
    return contents;
}

// A sidecar name that leads where an image of the run goes (through
// symbolic links, to a file that need not exist yet) would be taken by that
// image's rename, or take its place: refused before anything is written,
// with the folder as it was. Two hard links are two names, each replaced on
// its own, and stay allowed; what the earlier checks refuse keeps their
// messages.
TEST_F(CliSidecar, ASidecarThatLeadsToAnImageOfTheRunIsRefused) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, target; a target "=file" is a hard link
        std::vector<std::pair<std::string, std::string>> files;  // made first
        std::string image;
        bool tiles;
        int status;
        std::string err;
    };
    const std::string earlier_tga = tga_header(1, 1) + hex("00 34 12");
    // The earlier checks come first. Two links to an empty file pass the content check and reach
    // the same-file message, while two links to an earlier image stop at "is not an elevpack
    // sidecar". In the set, the sidecar of one tile is compared with the images of the other tiles
    // as well as with its own.
    const Row rows[] = {
        {"image and sidecar links to a missing file", {{"out.tga", "real"}, {"out.tga.json", "real"}}, {},
         "out.tga", false, 1, "Error: output files out.tga.json and out.tga lead to the same file\n"},
        {"image and sidecar links to an empty file", {{"out.tga", "real"}, {"out.tga.json", "real"}},
         {{"real", ""}}, "out.tga", false, 1, "Error: output files out.tga.json and out.tga lead to the same file\n"},
        {"the sidecar a link to the image's name", {{"out.tga.json", "out.tga"}}, {}, "out.tga", false, 1,
         "Error: output files out.tga.json and out.tga lead to the same file\n"},
        {"through a link to the folder", {{"sub", "."}, {"out.tga", "real"}, {"out.tga.json", "sub/real"}}, {},
         "out.tga", false, 1, "Error: output files out.tga.json and out.tga lead to the same file\n"},
        {"both links to an earlier image", {{"out.tga", "real"}, {"out.tga.json", "real"}}, {{"real", earlier_tga}},
         "out.tga", false, 1, "Error: output file out.tga.json exists and is not an elevpack sidecar\n"},
        {"hard links to one empty file", {{"out.tga", "=e"}, {"out.tga.json", "=e"}}, {{"e", ""}}, "out.tga",
         false, 0, ""},
        {"a tile's sidecar a link to another tile", {{"t_x0_y0.tga.json", "t_x1_y0.tga"}}, {}, "t.tga", true, 1,
         "Error: output files t_x0_y0.tga.json and t_x1_y0.tga lead to the same file\n"},
        {"a tile's sidecar a link to its own tile", {{"t_x1_y0.tga.json", "t_x1_y0.tga"}}, {}, "t.tga", true, 1,
         "Error: output files t_x1_y0.tga.json and t_x1_y0.tga lead to the same file\n"},
        {"a tile's sidecar a link to the grid", {{"t_x0_y0.tga.json", "g.dem"}}, {}, "t.tga", true, 1,
         "Error: output file t_x0_y0.tga.json is the same file as input g.dem\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, because links left by one row would change the next.
        TempDir folder;
        write_file(folder.file("g.hdr"), small_header());
        write_file(folder.file("g.dem"), small_grid());
        // Files come before links, since a hard link needs its target to exist. A symbolic link
        // does not, and several rows depend on one that leads nowhere yet.
        for (const auto& [name, bytes] : row.files) write_file(folder.file(name), bytes);
        for (const auto& [name, target] : row.links) {
            if (target[0] == '=') {
                ASSERT_EQ(::link(folder.file(target.substr(1)).c_str(), folder.file(name).c_str()), 0);
            } else {
                ASSERT_EQ(::symlink(target.c_str(), folder.file(name).c_str()), 0);
            }
        }
        const auto before = folder_contents(folder.path);
        std::vector<std::string> args = {"-q", "-y", "-n", "-w", "-h", "g.hdr", "g.dem", row.image};
        // The tile options go in front, as options must stand before the names.
        if (row.tiles) args.insert(args.begin(), {"-t", "2"});
        const ToolResult r = run_tool(args, folder.path);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        auto expected = before;
        // For the hard links the file "e" stays expected as empty. That shows each name was
        // replaced by a new file; writing into the shared one would have filled "e" as well.
        if (row.status == 0) {
            expected["out.tga"] = small_normalized_image();
            expected["out.tga.json"] = small_normalized_sidecar();
        }
        EXPECT_EQ(folder_contents(folder.path), expected);
    }
}

// elevpack -i: the table, one row per grid and "all" for a set.
struct CliValueReport : CliSidecar {};

// Nine fields separated by tabs. A row of the table must have the same number, with "-" where a
// value has no meaning.
const char* table_head = "file\tcolumns\trows\tbyte_order\tnodata\tmin\tmax\tvalid\tnodata_samples\n";

// One row per way a grid can succeed or fail, with both streams compared in full: the table goes
// to standard output and the reasons to standard error, so a failed grid does not disturb the
// table.
TEST_F(CliValueReport, Table) {
    // Own headers beside the grids, upper or lower case; none for the third,
    // which then has the default shape and is too short.
    write_file(path("A.DEM"), grid_bytes({5, -9999, 7, 300}));
    write_file(path("A.HDR"), "NCOLS 2\nNROWS 2\n");
    write_file(path("b.bil"), hex("F6 FF  0F 27  00 00"));  // -10, 9999, 0 little-endian
    write_file(path("b.hdr"), "NCOLS 3\nNROWS 1\nNODATA 0\nBYTEORDER I\n");
    write_file(path("sea.dem"), grid_bytes({-9999, -9999}));
    write_file(path("sea.hdr"), "NCOLS 1\nNROWS 2\n");
    write_file(path("bad.dem"), grid_bytes({1, 2}));
    write_file(path("bad.hdr"), "NCOLS 1\nNROWS 2\nNBITS 32\n");
    write_file(path("plain.dem"), small_grid());  // no header beside it
    write_file(path("h.dem"), grid_bytes({5, -9999, 7, 300, 1, 2}));
    write_file(path("none.dem"), "");
    write_file(path("none.hdr"), "NCOLS 0\nNROWS 2147483647\n");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // The "all" row adds the counts (3 + 2 + 0 valid, 1 + 1 + 2 without data) and takes the outer
    // limits, and a grid with no valid sample gives "-" and does not affect them. It depends on
    // how many names were given, not on how many could be read: the third row has it for one good
    // grid. A failure does not stop the rest but makes the status 1. The 57600000 bytes are the
    // default 6000 * 4800 samples of 2 bytes.
    const Row rows[] = {
        {"one grid, no last line", {"-i", "A.DEM"}, 0, std::string(table_head) + "A.DEM\t2\t2\tbig-endian\t-9999\t5\t300\t3\t1\n",
         ""},
        {"a set", {"-i", "A.DEM", "b.bil", "sea.dem"}, 0,
         std::string(table_head) + "A.DEM\t2\t2\tbig-endian\t-9999\t5\t300\t3\t1\n"
                                   "b.bil\t3\t1\tlittle-endian\t0\t-10\t9999\t2\t1\n"
                                   "sea.dem\t1\t2\tbig-endian\t-9999\t-\t-\t0\t2\n"
                                   "all\t-\t-\t-\t-\t-10\t9999\t5\t4\n",
         ""},
        {"failed grids get no row", {"-i", "missing.dem", "A.DEM", "bad.dem", "plain.dem"}, 1,
         std::string(table_head) + "A.DEM\t2\t2\tbig-endian\t-9999\t5\t300\t3\t1\n"
                                   "all\t-\t-\t-\t-\t5\t300\t3\t1\n",
         "Error opening input file missing.dem\nReason: No such file or directory\n"
         "Error in header file bad.hdr: NBITS 32 is not supported\n"
         "Error: input file plain.dem is too short (12 bytes, 57600000 needed)\n"},
        {"-h describes every grid, -y -c -n are left alone",
         {"-y", "-n", "-c", "1", "1", "1", "1", "-h", "g.hdr", "-i", "plain.dem", "h.dem"}, 0,
         std::string(table_head) + "plain.dem\t3\t2\tbig-endian\t-9999\t-1\t1286\t5\t1\n"
                                   "h.dem\t3\t2\tbig-endian\t-9999\t1\t300\t5\t1\n"
                                   "all\t-\t-\t-\t-\t-1\t1286\t10\t2\n",
         ""},
        {"a grid too short for the shape of -h", {"-i", "-h", "g.hdr", "A.DEM", "h.dem"}, 1,
         std::string(table_head) + "h.dem\t3\t2\tbig-endian\t-9999\t1\t300\t5\t1\n"
                                   "all\t-\t-\t-\t-\t1\t300\t5\t1\n",
         "Error: input file A.DEM is too short (8 bytes, 12 needed)\n"},
        {"a grid of no samples, its rows not walked one by one", {"-i", "none.dem"}, 0,
         std::string(table_head) + "none.dem\t0\t2147483647\tbig-endian\t-9999\t-\t-\t0\t0\n", ""},
        {"-h without a grid after it", {"-i", "-h", "g.hdr"}, 1, "",
         "Error: -h g.hdr must be followed by at least one grid file\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolResult r = run_tool(row.args, dir.path);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

// A tab, a line end or a backslash in a grid's name would split its row or
// shift its fields: each is written escaped, so every row is still one line
// of nine fields, and the name comes back by undoing the escapes.
TEST_F(CliValueReport, NamesWithTabsLineEndsAndBackslashesStayOneField) {
    // Each pair is the name on disk and the text expected in the table. The backslash must be
    // escaped too, or a name with a backslash and a t would read back as one with a tab.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"tab\there.dem", "tab\\there.dem"},
        {"line\nend.dem", "line\\nend.dem"},
        {"carriage\rreturn.dem", "carriage\\rreturn.dem"},
        {"back\\t.dem", "back\\\\t.dem"},  // a backslash and a t, not a tab
        {"plain.dem", "plain.dem"},
    };
    // One header given with -h serves all five grids, so no header has to be found beside such
    // names.
    std::vector<std::string> args = {"-i", "-h", "one.hdr"};
    std::string expected = table_head;
    write_file(path("one.hdr"), "NCOLS 2\nNROWS 1\n");
    for (const auto& name : names) {
        write_file(path(name.first), grid_bytes({3, -9999}));
        args.push_back(name.first);
        expected += name.second + "\t2\t1\tbig-endian\t-9999\t3\t3\t1\t1\n";
    }
    // Each of the five grids has one valid sample and one without data, hence 5 and 5.
    expected += "all\t-\t-\t-\t-\t3\t3\t5\t5\n";
    const ToolResult r = run_tool(args, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
    // Read back as a reader of the table would: lines, then fields.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    // The head and the "all" row come on top of one line per name. This check is fatal because the
    // loop below indexes into the lines.
    ASSERT_EQ(lines.size(), names.size() + 2);
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& line = lines[k + 1];
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 8) << line;
        std::string name;
        const std::string field = line.substr(0, line.find('\t'));
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] != '\\') {
                name += field[i];
                continue;
            }
            // The character after a backslash is taken together with it. For back\\t.dem the first
            // two characters of the escape give one backslash and the t stays a t; replacing \t by
            // a tab across the whole field would get this wrong.
            const char c = field[++i];
            name += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        }
        EXPECT_EQ(name, names[k].first);
    }
}

TEST_F(CliValueReport, TableThatCannotBeWrittenIsAnError) {
    // The shell prefix points standard output at /dev/full before the tool starts, and writes to
    // that device fail for lack of space. A table lost this way must not end with status 0.
    const ToolResult r = run_tool({"-i", "-h", "g.hdr", "g.dem"}, dir.path, "", Input::text, "exec >/dev/full;");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error writing standard output\n");
}

}  // namespace
