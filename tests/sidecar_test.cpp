// The sidecar's parts in process: the escaping of names, the recogniser of an
// earlier sidecar, the level mapping and where it is exact, and the image
// committed together with its companion files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "app/grid_input.h"
#include "app/image_output.h"
#include "app/output_set.h"
#include "app/sidecar.h"
#include "raster/pixel_levels.h"
#include "raster/value_scaling.h"
#include "support.h"

using namespace testing_support;

namespace {

TEST(JsonString, EscapesEveryByteIntoAscii) {
    struct Row { const char* name; std::string bytes; std::string json; };
    const Row rows[] = {
        {"plain", "W020N40.tga", "\"W020N40.tga\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"other control bytes and DEL", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"two-byte UTF-8", "h\xc3\xb6he", "\"h\\u00f6he\""},
        {"three-byte UTF-8", "\xe2\x82\xac", "\"\\u20ac\""},
        {"four-byte UTF-8 as a surrogate pair", "\xf0\x9f\x97\xbb", "\"\\ud83d\\uddfb\""},
        {"a stray continuation byte", "a\x80z", "\"a\\ufffdz\""},
        {"Latin-1 byte", "h\xf6he", "\"h\\ufffdhe\""},
        {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"encoded surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"cut short at the end", "x\xe2\x82", "\"x\\ufffd\\ufffd\""},
        {"empty", "", "\"\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json_string(row.bytes), row.json);
    }
}

// The key has to match to its closing quote, so "elevpacker" is refused, and it has to come first,
// so an object that names it later is refused too. White space may stand before the brace, the key
// and the colon. The rest of the text may be incomplete: the accepted rows stop at the colon, the
// version or the comma after it.
TEST(LooksLikeSidecar, TakesOnlyAnObjectWhoseFirstMemberIsElevpack) {
    struct Row { const char* text; bool sidecar; };
    const Row rows[] = {
        {"{\"elevpack\": \"" ELEVPACK_VERSION "\",\n", true},
        {"  {\n    \"elevpack\" :\"" ELEVPACK_VERSION "\"", true},  // reformatted by a JSON tool
        {"{\"elevpack\":", true},
        {"{\"image\": {}, \"elevpack\": \"" ELEVPACK_VERSION "\"}", false},
        {"{\"elevpacker\": 1}", false},
        {"[\"elevpack\"]", false},
        {"elevpack", false},
        {"\x89PNG\r\n", false},
        {"{\"elev", false},  // cut short
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(looks_like_sidecar(row.text, std::strlen(row.text)), row.sidecar);
    }
}

// Minimum and coefficient are taken as given and not derived from the range, so a row states
// exactly the numbers its formula is to show. Left out, the limits are the whole 16-bit signed
// range with clamping off.
ScaleSettings settings_of(bool scale, bool normalize, std::int32_t min_value, std::int32_t coefficient,
                          bool clamp = false, std::int32_t low = -32768, std::int32_t high = 32767) {
    ScaleSettings s;
    s.scale = scale;
    s.normalize = normalize;
    s.min_value = min_value;
    s.coefficient = coefficient;
    s.clamp = clamp;
    s.clamp_low = low;
    s.clamp_high = high;
    return s;
}

TEST(LevelMapping, Table) {
    // exact_low and exact_high are compared only when has_exact is true; the zeros in the other
    // rows are fillers. In the -s rows shared is true where the range takes in 0, since 0 times
    // the coefficient is level 0, the no-data level. Normalized levels of valid samples start at 1
    // and stay clear of it.
    struct Row {
        const char* name;
        ScaleSettings settings;
        std::int32_t scanned_min, scanned_max;
        const char* mode;
        const char* range_from;
        bool signed_levels;
        bool has_exact;
        std::int32_t exact_low, exact_high;
        bool shared;
        const char* formula_in_json;
    };
    // For "-n scanned", height 1000 becomes (1000 + 10) x 64 + 1 = 64641 and decodes to 1000
    // again. For "-s with negative samples", -1 x 50 wraps to 65486, which divided by 50 is about
    // 1309, so -1 lies outside the exact range. With all heights negative the coefficient is
    // negative as well, and -10 x -6553 = 65530 fits.
    const Row rows[] = {
        {"raw", settings_of(false, false, 0, 1), 0, 0, "raw", "none", true, true, -32768, 32767, true,
         "\"height = L, where L is the level, or the level - 65536 for a level of 32768 or more\""},
        {"-n scanned", settings_of(true, true, -10, 64), -10, 1000, "normalized", "scan", false, true, -10, 1000,
         false, "\"height = (level - 1) / 64 - 10\""},
        {"-n -m -500 9000", settings_of(true, true, -500, 6, true, -500, 9000), 0, 0, "normalized", "-m", false, true,
         -500, 9000, false, "\"height = (level - 1) / 6 - 500\""},
        // Below 0, -s wraps: only 0..high comes back.
        {"-s with negative samples", settings_of(true, false, 0, 50), -1, 1286, "scaled", "scan", false, true, 0,
         1286, true, "\"height = level / 50\""},
        {"-s all negative", settings_of(true, false, 0, -6553), -10, -10, "scaled", "scan", false, true, -10, -10,
         false, "\"height = level / -6553\""},
        // 65535 / -1 wraps for -2 and below.
        {"-s all negative, wide", settings_of(true, false, 0, -65535), -5, -1, "scaled", "scan", false, true, -1, -1,
         false, "\"height = level / -65535\""},
        {"-s highest 0", settings_of(true, false, 0, 1), -20, 0, "scaled", "scan", true, true, -20, 0, true,
         "\"height = L, where L is the level, or the level - 65536 for a level of 32768 or more\""},
        {"-n full span", settings_of(true, true, -32768, 0), -32768, 32767, "normalized", "scan", false, false, 0, 0,
         false, "\"none: with coefficient 0 every valid sample is level 1\""},
        {"no valid sample", settings_of(true, true, 32767, 1), 32767, -32768, "normalized", "scan", false, false, 0,
         0, false, "\"height = (level - 1) + 32767\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The -m row passes 0 and 0 as the scanned range and still expects -500..9000: with
        // clamping on, the range comes from the settings. The raw row ignores the scan as well and
        // expects every 16-bit value to be exact.
        const LevelMapping m = level_mapping(row.settings, row.scanned_min, row.scanned_max);
        EXPECT_STREQ(m.mode, row.mode);
        EXPECT_STREQ(m.range_from, row.range_from);
        EXPECT_EQ(m.signed_levels, row.signed_levels);
        EXPECT_EQ(m.has_exact, row.has_exact);
        if (row.has_exact) {
            EXPECT_EQ(m.exact_low, row.exact_low);
            EXPECT_EQ(m.exact_high, row.exact_high);
        }
        EXPECT_EQ(m.nodata_level_shared, row.shared);
        SidecarFacts facts;
        facts.levels = m;
        // The comma and line break after the formula belong to the search, so a longer formula
        // that merely begins with the expected text does not pass. The other facts keep their
        // defaults, as only the levels matter here.
        EXPECT_NE(sidecar_json(facts).find("\"height_of_level\": " + std::string(row.formula_in_json) + ",\n"),
                  std::string::npos)
            << sidecar_json(facts);
        // The engines follow only a mapping that brings heights back in
        // order, unsigned.
        const bool engines = row.has_exact && !row.signed_levels && m.coefficient > 0;
        // The search is for the text with both engines null, so not finding it means that engine
        // settings were written.
        EXPECT_EQ(sidecar_json(facts).find("\"engines\": {\"unity\": null, \"unreal\": null}") == std::string::npos,
                  engines);
    }
}

// For every range a scan or -m can give (a sample of them), every sample of
// exact_low..exact_high comes back from its level, and none outside it.
TEST(LevelMapping, ExactRangeIsWhereEverySampleComesBack) {
    // The ends lie on both sides of 0 and at the limits of the type, and some sit where a
    // truncated quotient matters: with -s, 65535 / 21846 gives 2, while 21845 would still give 3.
    const std::int32_t ends[] = {-32768, -9000, -501, -10, -1, 0, 1, 2, 255, 1286, 9000, 21846, 32767};
    for (const bool normalize : {false, true}) {
        for (const bool clamp : {false, true}) {
            for (const std::int32_t low : ends) {
                for (const std::int32_t high : ends) {
                    // Equal ends stay in, which covers ranges of a single height, where the span
                    // is 0, and 0..0, where -s has no highest value to divide by. That leaves 91
                    // ranges for each of the four settings.
                    if (low > high) continue;
                    SCOPED_TRACE(std::to_string(normalize) + " " + std::to_string(clamp) + " " +
                                 std::to_string(low) + ".." + std::to_string(high));
                    const Coefficient c = compute_coefficient(low, high, normalize);
                    // The same low and high go in as clamp limits and, on the next line, as the
                    // scanned range, so both sources describe one range and the result must hold
                    // whichever is used.
                    const ScaleSettings s = settings_of(true, normalize, c.min_value, c.coefficient, clamp, low, high);
                    const LevelMapping m = level_mapping(s, low, high);
                    // The counter is 32 bits wide so that it can step past 32767 and end the loop;
                    // a 16-bit one could not hold 32768.
                    for (std::int32_t v = low; v <= high; ++v) {
                        std::int32_t back = 0;
                        // A level that decodes is not enough, because a wrapped level can decode
                        // to another height. The sample counts as exact only if the call succeeds
                        // and the height is the one that went in.
                        const bool exact = height_of_level(m, scaled_value(v, s), back) && back == v;
                        const bool inside = m.has_exact && v >= m.exact_low && v <= m.exact_high;
                        // Comparing the two flags catches an exact range that is too narrow as
                        // well as one that is too wide. ASSERT ends the test at the first
                        // mismatch; otherwise one wrong range could report up to 65536 failures.
                        ASSERT_EQ(exact, inside) << v;
                    }
                    // -n always brings back its whole range, unless the
                    // coefficient is 0.
                    if (normalize && c.coefficient > 0) {
                        // The loop tries no sample outside low..high, so it cannot notice an exact
                        // range that reaches further. These two checks pin the ends themselves.
                        EXPECT_EQ(m.exact_low, low);
                        EXPECT_EQ(m.exact_high, high);
                    }
                }
            }
        }
    }
}

// The whole text is compared, so member order, spacing and line breaks are fixed here along with
// the values. The source and georeference keep their defaults, which print as driver "raw", type
// "Int16" and no georeference member.
TEST(SidecarJson, SpellsOutTheRun) {
    SidecarFacts f;
    f.image_name = "part.png";
    f.format = "png";
    f.width = 200;
    f.height = 100;
    f.grid_name = "valley.dem";
    f.grid.columns = 600;
    f.grid.rows = 400;
    f.grid.byte_order = ByteOrder::little_endian;
    // The region counts from 0 and excludes its end, while the JSON counts from 1 and includes it:
    // 100..300 is written as 101 to 300, still 200 columns, matching the image width.
    f.region = Region{100, 300, 50, 150};
    f.levels = level_mapping(settings_of(true, true, -500, 6, true, -500, 9000), 0, 0);
    f.clamped = 12;
    // The engine offsets follow from the height formula: level 0 decodes to -1/6 - 500, which is
    // position_y, and level 32768 to 32767/6 - 500, which times 100 is location_z.
    EXPECT_EQ(sidecar_json(f),
              "{\"elevpack\": \"" ELEVPACK_VERSION "\",\n"
              " \"image\": {\"file\": \"part.png\", \"format\": \"png\", \"width\": 200, \"height\": 100},\n"
              " \"grid\": {\"file\": \"valley.dem\", \"columns\": 600, \"rows\": 400, \"nodata\": -9999, "
              "\"byte_order\": \"little-endian\",\n"
              "  \"driver\": \"raw\", \"type\": \"Int16\", \"nodata_is_nan\": false, \"scale\": null, \"offset\": null, "
              "\"scale_applied\": false},\n"
              " \"region\": {\"x1\": 101, \"x2\": 300, \"y1\": 51, \"y2\": 150},\n"
              " \"levels\": {\"mode\": \"normalized\", \"minimum\": -500, \"coefficient\": 6, \"offset\": 1, "
              "\"nodata_level\": 0,\n"
              "  \"low\": -500, \"high\": 9000, \"range_from\": \"-m\", \"clamped\": 12,\n"
              "  \"signed_levels\": false, \"exact_low\": -500, \"exact_high\": 9000, \"nodata_level_shared\": false},\n"
              " \"height_of_level\": \"height = (level - 1) / 6 - 500\",\n"
              // 65535 / 6, -500 - 1/6; 12800 / 6, 100 x (-500 + 32767 / 6)
              " \"engines\": {\"unity\": {\"terrain_height\": 10922.5, \"position_y\": -500.1666666666667},\n"
              "  \"unreal\": {\"z_scale\": 2133.3333333333335, \"location_z\": 496116.6666666667}}}\n");
}

// A resampled image's pixels: centres on the samples they sit on, the corner
// pixels on the corner samples; a tile's corner moved by its first pixel.
// The grid member of a raster read through GDAL: its no-data value as
// JSON can say it, its byte order only where it has one, its scale; and no
// georeference with a number that is not finite.
TEST(SidecarJson, GridOfARasterSaysWhatItHolds) {
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    struct Row {
        const char* name;
        GridSource source;
        Georeference georeference;
        std::string grid;  // the grid member's text after the name and shape
        bool georeferenced;
    };
    // The sources below are made by copying one another and changing a few fields, so a change
    // here carries on into the later ones unless they set the field again.
    GridSource f32;
    f32.raw = false;
    f32.driver = "GTiff";
    f32.type = "Float32";
    f32.has_byte_order = true;
    f32.byte_order = ByteOrder::little_endian;
    f32.has_nodata = true;
    // A NaN no-data value is written as null, the same as having none; nodata_is_nan is what tells
    // the two apart.
    f32.nodata = nan;
    GridSource vrt = f32;
    vrt.driver = "VRT";
    vrt.type = "Int16";
    // Only the flag is cleared and byte_order keeps its little-endian value, so the row shows that
    // the flag decides whether the member is written.
    vrt.has_byte_order = false;
    vrt.nodata = -32768;
    GridSource none = vrt;
    // The value -32768 stays in the copy, so null in the output proves that has_nodata is
    // consulted and not the number.
    none.has_nodata = false;
    GridSource infinite = f32;
    // JSON has no infinity. It is written as -1e999, which is valid JSON number syntax and too
    // large for a double, so readers that convert with overflow to infinity get the value back.
    infinite.nodata = -inf;
    GridSource scaled = vrt;
    scaled.driver = "GTiff";
    scaled.has_byte_order = true;
    scaled.byte_order = ByteOrder::big_endian;
    scaled.has_scale = true;
    scaled.scale = 0.1;
    scaled.offset = 100;
    scaled.scale_applied = true;
    Georeference placed;
    placed.known = true;
    placed.origin_x = 10;
    placed.origin_y = 50;
    placed.column_step = 0.5;
    placed.row_step = -0.5;
    // One number that is not finite is enough to drop the whole georeference: here the origin,
    // below the row step, with the other values left good.
    Georeference not_finite = placed;
    not_finite.origin_x = nan;
    Georeference infinite_step = placed;
    infinite_step.row_step = -inf;
    const Row rows[] = {
        {"NaN no-data, little-endian", f32, placed,
         "\"nodata\": null, \"byte_order\": \"little-endian\",\n  \"driver\": \"GTiff\", \"type\": \"Float32\", "
         "\"nodata_is_nan\": true, \"scale\": null, \"offset\": null, \"scale_applied\": false},\n",
         true},
        {"no byte order, no geotransform's NaN", vrt, not_finite,
         "\"nodata\": -32768,\n  \"driver\": \"VRT\", \"type\": \"Int16\", \"nodata_is_nan\": false, "
         "\"scale\": null, \"offset\": null, \"scale_applied\": false},\n",
         false},
        {"no no-data value, an infinite cell height", none, infinite_step,
         "\"nodata\": null,\n  \"driver\": \"VRT\", \"type\": \"Int16\", \"nodata_is_nan\": false, "
         "\"scale\": null, \"offset\": null, \"scale_applied\": false},\n",
         false},
        {"infinite no-data", infinite, placed,
         "\"nodata\": -1e999, \"byte_order\": \"little-endian\",\n  \"driver\": \"GTiff\", \"type\": \"Float32\", "
         "\"nodata_is_nan\": false, \"scale\": null, \"offset\": null, \"scale_applied\": false},\n",
         true},
        {"scale and offset", scaled, placed,
         "\"nodata\": -32768, \"byte_order\": \"big-endian\",\n  \"driver\": \"GTiff\", \"type\": \"Int16\", "
         "\"nodata_is_nan\": false, \"scale\": 0.1, \"offset\": 100, \"scale_applied\": true},\n",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SidecarFacts f;
        f.grid_name = "r.tif";
        f.grid.columns = 3;
        f.grid.rows = 2;
        // It differs from every no-data value the rows expect, so printing this field in place of
        // the source's would show.
        f.grid.nodata = -9999;  // a raw grid's default, never a raster's
        f.region = Region{0, 3, 0, 2};
        f.source = row.source;
        f.georeference = row.georeference;
        const std::string text = sidecar_json(f);
        const std::string head = " \"grid\": {\"file\": \"r.tif\", \"columns\": 3, \"rows\": 2, ";
        const std::size_t at = text.find(head);
        // This has to stop the test: adding the length of the head to npos would wrap round to a
        // small offset, and the next check would compare unrelated text.
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(at + head.size(), row.grid.size()), row.grid);
        EXPECT_EQ(text.find("\"georeference\"") != std::string::npos, row.georeferenced);
        // The whole text is searched, not just the grid member. The colon and space in front keep
        // the key nodata_is_nan from matching.
        for (const char* not_json : {": nan", ": -nan", ": inf", ": -inf"})
            EXPECT_EQ(text.find(not_json), std::string::npos) << not_json;
    }
}

// The outermost pixel centres sit on the outermost sample centres, so a step is stretched by
// (samples - 1) / (pixels - 1), and the corner lies half a new step outside the first centre. A
// single pixel has no second centre to measure to and takes the full extent of the region instead.
TEST(SidecarGeoreference, ResampledAndTiled) {
    Georeference region;
    region.known = true;
    region.origin_x = 100;  // 3 x 2 cells of 1 x 2, west 100, north 50
    region.origin_y = 50;
    region.column_step = 1;
    region.row_step = -2;
    struct Case { const char* name; std::int64_t width, height; double west, north, column_step, row_step; };
    // For 5 x 3 the column step is 1 x 2 / 4 = 0.5 and the row step -2 x 1 / 2 = -1. The first
    // sample's centre is at 100.5, 49, so the corner is 100.5 - 0.25 = 100.25 and 49 + 0.5 = 49.5.
    // For one pixel the steps are 3 and -4, and the corner is 100.5 - 1.5 = 99 and 49 + 2 = 51.
    const Case cases[] = {
        {"the region's own size", 3, 2, 100, 50, 1, -2},
        {"enlarged: 5 x 3", 5, 3, 100.25, 49.5, 0.5, -1},
        {"shrunk to 2 x 2", 2, 2, 99.5, 50, 2, -2},
        {"one pixel: on the first sample, as wide as the region", 1, 1, 99, 51, 3, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Georeference g = resampled_georeference(region, 3, 2, c.width, c.height);
        EXPECT_TRUE(g.known);
        EXPECT_DOUBLE_EQ(g.origin_x, c.west);
        EXPECT_DOUBLE_EQ(g.origin_y, c.north);
        EXPECT_DOUBLE_EQ(g.column_step, c.column_step);
        EXPECT_DOUBLE_EQ(g.row_step, c.row_step);
        // Pixel 0's centre is sample 0's.
        EXPECT_DOUBLE_EQ(g.origin_x + g.column_step / 2, 100.5);
        EXPECT_DOUBLE_EQ(g.origin_y + g.row_step / 2, 49);
    }
    SidecarFacts image;
    image.width = 5;
    image.height = 3;
    image.georeference = resampled_georeference(region, 3, 2, 5, 3);
    const SidecarFacts tile = tile_sidecar_facts(image, "t_x1_y1.tga", 1, 1, 3, 2, 1);
    EXPECT_EQ(tile.width, 3);
    // first_column and first_row count from 0. Two pixels of 0.5 move the west edge from 100.25 to
    // 101.25, and two rows of -1 move the north edge from 49.5 to 47.5; the steps stay those of
    // the image. Three columns from column 2 end at the set's width of 5.
    EXPECT_EQ(tile.first_column, 2);
    EXPECT_EQ(tile.first_row, 2);
    EXPECT_EQ(tile.set_width, 5);
    EXPECT_DOUBLE_EQ(tile.georeference.origin_x, 101.25);
    EXPECT_DOUBLE_EQ(tile.georeference.origin_y, 47.5);
    EXPECT_DOUBLE_EQ(tile.georeference.column_step, 0.5);
    // The tile is marked as having no count of clamped samples of its own.
    EXPECT_FALSE(tile.clamped_counted);
}

// Only a dot inside the last path component starts an extension: the one in "tiles.v2" does not,
// nor does the leading dot of ".hidden", and of several dots the last one counts. The flag alone
// chooses between HDR and hdr, as "tiles.v2/tile" shows.
TEST(OwnHeaderName, ReplacesTheExtension) {
    EXPECT_EQ(own_header_name("W020N40.DEM", true), "W020N40.HDR");
    EXPECT_EQ(own_header_name("tiles/dem.bil", false), "tiles/dem.hdr");
    EXPECT_EQ(own_header_name("tiles.v2/tile", true), "tiles.v2/tile.HDR");
    EXPECT_EQ(own_header_name(".hidden", false), ".hidden.hdr");
    EXPECT_EQ(own_header_name("a.b.dem", false), "a.b.hdr");
}


// An image of a kind that takes any earlier file at its name.
bool any_file(const ExistingFile&) {
    return true;
}
// ImageOutput keeps a pointer to the format, so this object has to outlive the outputs; at
// namespace scope it does. Its last member is the recogniser, which lets the plain text "old
// image" stand in for an earlier image.
const ImageFormat any_image{ImageFormatId::tga, "tga", "TGA", "a file", 65535, PixelLayout::bgr24, false, 18,
                            any_file};

// An image and its sidecar written as the run writes them: the sidecar to
// a temporary of its own, both given their names in one commit.
bool commit_pair(ImageOutput& image, const std::string& side, const std::string& text) {
    // open_image_output is not given a format, so it is set here, before the commit.
    image.format = &any_image;
    ImageOutput sidecar;
    OutputStep step = OutputStep::write;
    if (!write_small_output(sidecar, side, sidecar_file_kind, text, step)) {
        // The image's temporary is already open at this point. Without discarding it, a failed
        // sidecar could leave it behind, and the tests require a directory without leftovers.
        discard_image_output(image);
        return false;
    }
    // The order matters: the sidecar is renamed first, so when the image's rename fails there is a
    // sidecar already in place to undo. The tests below rely on this to reach the rollback.
    ImageOutput* both[] = {&sidecar, &image};
    return commit_outputs(both, 2);
}

TEST(CommitWithSidecar, PutsThePairInPlaceOrNeither) {
    for (const bool allow_unnamed : {true, false}) {
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(allow_unnamed ? "unnamed" : "named") + (earlier ? ", earlier pair" : ""));
            // Each combination gets a directory of its own, so no files from the previous one can
            // pass for an earlier pair.
            TempDir dir;
            const std::string image_name = dir.file("a.tga"), side = dir.file("a.tga.json");
            if (earlier) {
                write_file(image_name, "old image");
                // The earlier sidecar begins the way looks_like_sidecar requires, so it is
                // recognisable as one that may be replaced.
                write_file(side, "{\"elevpack\": \"old sidecar\"}");
            }
            {
                // The block ends the output's lifetime before the checks, so the directory is
                // inspected in its final state.
                ImageOutput image;
                ASSERT_TRUE(open_image_output(image_name.c_str(), image, allow_unnamed));
                write_all(image.fd, "new image");
                ASSERT_TRUE(commit_pair(image, side, "{\"elevpack\": \"new\"}"));
            }
            EXPECT_EQ(read_file(image_name), "new image");
            EXPECT_EQ(read_file(side), "{\"elevpack\": \"new\"}");
            // The complete set of names is compared, so a temporary or a saved copy of the earlier
            // file left behind would fail here.
            EXPECT_EQ(entries(dir.path), (std::set<std::string>{"a.tga", "a.tga.json"}));

            // The image's rename fails (its temporary is gone): the
            // sidecar, already renamed, is put back.
            {
                ImageOutput image;
                // Named temporaries are required here whatever the loop says, because the next
                // step removes the temporary by its name.
                ASSERT_TRUE(open_image_output(image_name.c_str(), image, false));
                write_all(image.fd, "newer image");
                // The assertion makes sure the file really was there under that name. If nothing
                // had been removed, the commit would succeed and the rollback would go untried.
                ASSERT_EQ(::unlink(dir.file(image.temporary_name).c_str()), 0);
                EXPECT_FALSE(commit_pair(image, side, "{\"elevpack\": \"newer\"}"));
            }
            EXPECT_EQ(read_file(image_name), "new image");
            // The pair written by the block above now serves as the earlier one, so this checks
            // restoring an old sidecar even in the rounds that began with an empty directory.
            EXPECT_EQ(read_file(side), "{\"elevpack\": \"new\"}");
            EXPECT_EQ(entries(dir.path), (std::set<std::string>{"a.tga", "a.tga.json"}));

            // A sidecar that cannot be opened: nothing moves.
            {
                ImageOutput image;
                ASSERT_TRUE(open_image_output(image_name.c_str(), image, allow_unnamed));
                write_all(image.fd, "newest image");
                // The directory "missing" does not exist, so writing the sidecar fails before any
                // rename and commit_pair discards the image.
                EXPECT_FALSE(commit_pair(image, dir.file("missing/x.json"), "x"));
            }
            EXPECT_EQ(read_file(image_name), "new image");
            EXPECT_EQ(entries(dir.path), (std::set<std::string>{"a.tga", "a.tga.json"}));
        }
    }
}

// With no earlier sidecar there is nothing to restore, so undoing the first rename means removing
// the new file. The test above cannot reach this case, because a pair is always in place by the
// time its rename fails.
TEST(CommitWithSidecar, NewSidecarGoesWhenTheImageFails) {
    TempDir dir;
    const std::string image_name = dir.file("a.tga"), side = dir.file("a.tga.json");
    write_file(image_name, "old image");
    {
        ImageOutput image;
        ASSERT_TRUE(open_image_output(image_name.c_str(), image, false));
        ASSERT_EQ(::unlink(dir.file(image.temporary_name).c_str()), 0);
        EXPECT_FALSE(commit_pair(image, side, "sidecar"));
    }
    EXPECT_EQ(read_file(image_name), "old image");
    // Just the old image may remain: a sidecar left here would describe an image that was never
    // put in place.
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"a.tga"}));
}

}  // namespace
