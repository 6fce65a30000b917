// Unit tests of what reading rasters and windows rests on: the cheap first
// look at a grid file, decimal numbers, the header's placement keywords, the
// window's rounding to cells, the level of a value read as a number, and
// the size of what the scan keeps of a band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/header_file.h"
#include "common/decimal.h"
#include "common/georeference.h"
#include "raster/band_pass.h"
#include "app/run_messages.h"
#include "raster/raster_kind.h"
#include "support_streams.h"

namespace {

// The name decides only where the bytes give no format away: the .HGT row and the .DEM row both
// hold plain 16-bit samples, and the extension alone tells them apart. It also matches in
// capitals.
TEST(RasterKind, FirstBytesAndName) {
    struct Row { const char* name; std::string head; const char* file; RasterKind kind; };
    // Heads with zero bytes are built with an explicit length, as a string made from the bare
    // literal would end at the first zero: "II*\0..." would shrink to the three bytes of the "TIFF
    // cut short" row and count as raw.
    const Row rows[] = {
        {"little-endian TIFF", std::string("II*\0\x08\0\0\0", 8), "a.tif", RasterKind::tiff},
        {"big-endian TIFF", std::string("MM\0*\0\0\0\x08", 8), "a", RasterKind::tiff},
        {"BigTIFF", std::string("II+\0\x08\0\0\0", 8), "a.tif", RasterKind::bigtiff},
        {"big-endian BigTIFF", std::string("MM\0+\0\x08\0\0", 8), "a.tif", RasterKind::bigtiff},
        {"VRT", "<VRTDataset rasterXSize=\"3\">", "m.vrt", RasterKind::vrt},
        {"VRT after a BOM and blanks", "\xEF\xBB\xBF\n  <VRTDataset>", "m.vrt", RasterKind::vrt},
        {"Esri ASCII grid", "ncols        4800\nnrows 6000\n", "g.asc", RasterKind::esri_ascii},
        {"Esri ASCII grid in capitals", "NCOLS\t3\n", "g.asc", RasterKind::esri_ascii},
        {"netCDF classic", "CDF\x01rest", "g.nc", RasterKind::netcdf},
        {"netCDF 64-bit offsets", "CDF\x02rest", "g.nc", RasterKind::netcdf},
        {"HDF5 (netCDF-4)", "\x89HDF\r\n\x1a\n", "g.nc", RasterKind::hdf5},
        {"SRTM tile by its name", std::string("\x01\x2C\x01\x2D", 4), "N45E006.HGT", RasterKind::srtm_hgt},
        {"raw grid", std::string("\x01\x2C\xD8\xF1", 4), "W020N40.DEM", RasterKind::raw},
        {"raw grid starting like a word", "ncolsx", "a.dem", RasterKind::raw},
        {"TIFF cut short", "II*", "a.tif", RasterKind::raw},
        {"empty", "", "a.dem", RasterKind::raw},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The length goes in beside the pointer, so zero bytes inside a head count as data and the
        // empty head is a look at 0 bytes.
        EXPECT_EQ(raster_kind_of(reinterpret_cast<const unsigned char*>(row.head.data()), row.head.size(), row.file),
                  row.kind);
    }
    EXPECT_FALSE(raster_kind_needs_gdal(RasterKind::srtm_hgt));  // an .hgt tile is a raw grid itself
    EXPECT_TRUE(raster_kind_needs_gdal(RasterKind::tiff));
}

// What `write` puts on a stream.
template <typename Write>
std::string written(Write&& write) {
    // open_memstream allocates the buffer and keeps both variables up to date, but only at a flush
    // or a close, and the caller has to free it. Hence the order below: close, copy, free.
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    write(f);
    // Before this close, `text` and `size` need not show what was written.
    std::fclose(f);
    // Built from pointer and length, so a zero byte in the output would not cut the copy short.
    std::string out(text, size);
    std::free(text);
    return out;
}

// Each kind as the refusals name it, in the sentence the run writes: the
// article is the kind's own ("an Esri ASCII grid", "an HDF5").
TEST(RasterKind, NamedWithItsArticleInTheRefusals) {
    struct Row { RasterKind kind; const char* line; };
    const Row rows[] = {
        {RasterKind::tiff, "Error: input file g is a TIFF raster that GDAL cannot read\n"},
        {RasterKind::bigtiff, "Error: input file g is a BigTIFF raster that GDAL cannot read\n"},
        {RasterKind::vrt, "Error: input file g is a VRT raster that GDAL cannot read\n"},
        {RasterKind::esri_ascii, "Error: input file g is an Esri ASCII grid raster that GDAL cannot read\n"},
        {RasterKind::netcdf, "Error: input file g is a netCDF raster that GDAL cannot read\n"},
        {RasterKind::hdf5, "Error: input file g is an HDF5 raster that GDAL cannot read\n"},
        {RasterKind::srtm_hgt, "Error: input file g is an SRTM HGT raster that GDAL cannot read\n"},
        {RasterKind::ehdr, "Error: input file g is a raw EHdr raster that GDAL cannot read\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Both messages go to one stream, so the comparison below also covers their order and that
        // nothing stands between or after them.
        const std::string text = written([&](std::FILE* f) {
            report(f, Message::raster_not_read, "g", raster_kind_name(row.kind));
            report(f, Message::raster_without_gdal, "g", raster_kind_name(row.kind));
        });
        // The second sentence is derived from the first by swapping its tail, which keeps the
        // article and the name of the kind the same in both. A row without " that GDAL cannot
        // read" would make replace throw std::out_of_range, since find then gives npos.
        std::string without = row.line;
        without.replace(without.find(" that GDAL cannot read"), std::string::npos,
                        "; this elevpack was built without GDAL\n");
        EXPECT_EQ(text, row.line + without);
    }
}

// The whole text must be one decimal number: a blank on either side, a hexadecimal prefix, a
// decimal comma, or an exponent without digits refuses it. So do "inf", "nan" and 1e999, which is
// beyond the range of a double.
TEST(DecimalNumber, WholeArgumentOnly) {
    struct Row { const char* text; bool ok; double value; };
    const Row rows[] = {
        {"12", true, 12},       {"-20.5", true, -20.5}, {"+.25", true, 0.25}, {"5.", true, 5},
        {"1e3", true, 1000},    {"-1.5E-2", true, -0.015},
        {"", false, 0},         {"-", false, 0},        {".", false, 0},      {"1e", false, 0},
        {" 1", false, 0},       {"1 ", false, 0},       {"0x10", false, 0},   {"inf", false, 0},
        {"nan", false, 0},      {"1,5", false, 0},      {"1e999", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // A marker that no row has as its value: after a refusal it must still be -7, so callers
        // can rely on a failed parse leaving their variable alone.
        double value = -7;
        EXPECT_EQ(parse_decimal_number(row.text, value), row.ok);
        EXPECT_EQ(value, row.ok ? row.value : -7);
    }
}

TEST(HeaderPlacement, FirstWordInAnyCaseWithADecimalNumber) {
    // The last line has ULXMAP as its third word, where it must not count: taken as a keyword, it
    // would replace -19.9958 by 5. The YDIM line shows that words after the number are ignored.
    const char* text =
        "ncols 4800\nNCOLS 4800\nulxmap -19.99583333333333\nULYMAP 39.99583333333333\n"
        "XDim 0.00833333333333\nYDIM 0.00833333333333 extra words\nLAYOUT BIL ULXMAP 5\n";
    std::FILE* f = testing_support::memory_stream(text);
    GridInfo grid;
    HeaderReport report;
    ASSERT_EQ(read_header_stream(f, grid, report), HeaderStatus::ok);
    std::fclose(f);
    const HeaderGeoreference& g = report.georeference;
    EXPECT_TRUE(g.has_ulxmap && g.has_ulymap && g.has_xdim && g.has_ydim);
    EXPECT_DOUBLE_EQ(g.ulxmap, -19.99583333333333);
    EXPECT_DOUBLE_EQ(g.ulymap, 39.99583333333333);
    EXPECT_DOUBLE_EQ(g.xdim, 0.00833333333333);
    EXPECT_DOUBLE_EQ(g.ydim, 0.00833333333333);
}

// Three ways to have no number: a decimal comma, no word at all, and hexadecimal. Each leaves its
// has_ flag false, and the header as a whole still reads as ok, without a warning.
TEST(HeaderPlacement, ValueThatIsNoNumberSetsNothing) {
    std::FILE* f = testing_support::memory_stream("ULXMAP 1,5\nULYMAP\nXDIM 0x1\nYDIM 2\nYDIM 3.5\n");
    GridInfo grid;
    HeaderReport report;
    ASSERT_EQ(read_header_stream(f, grid, report), HeaderStatus::ok);
    std::fclose(f);
    EXPECT_FALSE(report.georeference.has_ulxmap);
    EXPECT_FALSE(report.georeference.has_ulymap);
    EXPECT_FALSE(report.georeference.has_xdim);
    EXPECT_TRUE(report.georeference.has_ydim);
    EXPECT_EQ(report.georeference.ydim, 3.5);  // the later line
    EXPECT_TRUE(report.warnings.empty());
}

// A 4800 x 6000 tile of 30-arc-second cells whose top-left corner is 20 W,
// 40 N, as its header places it (the centre of the top-left cell).
Georeference tile() {
    // The corner lies half a cell (0.0041667 degrees) west and north of the centre given here. One
    // degree is 120 cells, so the 4800 columns reach 20 E and the 6000 rows reach 10 S.
    return georeference_from_cell_centre(-19.99583333333333, 39.99583333333333, 0.00833333333333,
                                         0.00833333333333);
}

// Windows are given as west, south, east, north; regions as first and end column, then first and
// end row, the ends exclusive. For the one degree square, columns run from (-19 + 20) * 120 = 120
// to 240, and rows, counted down from 40 N, from (40 - 39) * 120 = 120 to 240.
TEST(WindowCells, RoundedAsGdalRoundsAProjectedWindow) {
    struct Row { const char* name; GeoWindow window; WindowFit fit; Region region; };
    // An offset rounds down unless it is within about a thousandth of a cell of the next one. At
    // 0.9985 cells in, 120.9985 stays 120 and the width 119.0015 becomes 119, so the end is 239;
    // at 0.9995 the offset moves to 121 and the same width ends at 240. The empty window is 0.004
    // * 120 = 0.48 cells wide, which rounds to 0; the one too wide would need 96000 columns.
    const Row rows[] = {
        {"the whole tile", {-20, -10, 20, 40}, WindowFit::inside, {0, 4800, 0, 6000}},
        {"one degree square", {-19, 38, -18, 39}, WindowFit::inside, {120, 240, 120, 240}},
        // An edge a hair inside a cell edge still starts at that cell; the
        // width is rounded to the nearest number of cells.
        {"edges a hair inside", {-19 + 1e-9, 38, -18, 39 - 1e-9}, WindowFit::inside, {120, 240, 120, 240}},
        {"edge 0.4 cells in", {-19 + 0.4 / 120, 38, -18, 39}, WindowFit::inside, {120, 240, 120, 240}},
        // The offset and the width are rounded apart: the width comes from
        // the window's own extent.
        {"edge 0.9985 cells in stays", {-19 + 0.9985 / 120, 38, -18, 39}, WindowFit::inside, {120, 239, 120, 240}},
        {"edge 0.9995 cells in moves", {-19 + 0.9995 / 120, 38, -18, 39}, WindowFit::inside, {121, 240, 120, 240}},
        {"width 0.5 cells rounds up", {-19, 38.99, -19 + 0.5 / 120, 39}, WindowFit::inside, {120, 121, 120, 121}},
        {"across the west edge", {-20.5, 38, -19, 39}, WindowFit::partly_outside, {-60, 120, 120, 240}},
        {"across the north edge", {-19, 39, -18, 40.5}, WindowFit::partly_outside, {120, 240, -60, 120}},
        {"around the tile", {-21, -11, 21, 41}, WindowFit::partly_outside, {-120, 4920, -120, 6120}},
        {"east of it", {20, 0, 21, 1}, WindowFit::outside, {}},
        {"north of it", {0, 40, 1, 41}, WindowFit::outside, {}},
        {"less than half a cell", {0, 0, 0.004, 0.004}, WindowFit::empty, {}},
        {"too wide for an image", {-400, 0, 400, 1}, WindowFit::too_large, {}},
        // Widths that overflow to infinity, with edges whose offsets do too.
        {"width overflows", {-1e308, 0, 1e308, 1}, WindowFit::too_large, {}},
        {"height overflows", {0, -1e308, 1, 1e308}, WindowFit::too_large, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Region region;
        ASSERT_EQ(window_cells(tile(), row.window, 4800, 6000, region), row.fit);
        // Only these two results come with a region to compare; the other rows leave theirs empty.
        // A window partly outside keeps its cells past the edge, so its first column or row can be
        // negative.
        if (row.fit != WindowFit::inside && row.fit != WindowFit::partly_outside) continue;
        EXPECT_EQ(region.first_column, row.region.first_column);
        EXPECT_EQ(region.end_column, row.region.end_column);
        EXPECT_EQ(region.first_row, row.region.first_row);
        EXPECT_EQ(region.end_row, row.region.end_row);
    }
}

// The region starts at column -60 and row 120, so the image's corner is -20 - 60/120 = -20.5 and
// 40 - 120/120 = 39. A negative first column has to move the origin west and not be cut to 0.
TEST(WindowCells, TheImageIsPlacedAtItsFirstCell) {
    Georeference g = tile();
    g.wkt = "GEOGCS[\"WGS 84\"]";
    Region region;
    ASSERT_EQ(window_cells(g, GeoWindow{-20.5, 38, -19, 39}, 4800, 6000, region), WindowFit::partly_outside);
    const Georeference image = region_georeference(g, region);
    // Compared with a tolerance because the header's cell size is a rounded decimal of 1/120; the
    // steps and the WKT are carried over unchanged and so compared exactly.
    EXPECT_NEAR(image.origin_x, -20.5, 1e-9);  // 60 cells west of the tile
    EXPECT_NEAR(image.origin_y, 39, 1e-9);
    EXPECT_EQ(image.column_step, g.column_step);
    EXPECT_EQ(image.row_step, g.row_step);
    EXPECT_EQ(image.wkt, g.wkt);
}

// One value as a 1 x 1 band, through the conversion pass the run uses:
// its level, and whether the pass counted it as clamped.
struct OneValue {
    double v;
};

// Serves as the band's read callback: `context` is the OneValue that converted_level keeps alive
// during the pass. The position asked for is ignored, as every cell has the same value.
bool read_one_value(void* context, std::int32_t, std::int32_t, std::int32_t columns, std::int32_t rows,
                    double* values) {
    for (std::int32_t i = 0; i < columns * rows; ++i) values[i] = static_cast<OneValue*>(context)->v;
    return true;
}

// The row sink of the pass. It replaces what the vector held, which suits a band of one row; with
// more rows only the last would remain. Returning true lets the pass go on.
bool keep_levels(void* context, const std::uint16_t* levels, std::int64_t count) {
    static_cast<std::vector<std::uint16_t>*>(context)->assign(levels, levels + count);
    return true;
}

// Returns the levels the pass hands on and sets `clamped` to its count. The band and the buffers
// only point at locals of this function, so they are good for this one call.
std::vector<std::uint16_t> converted_level(double v, bool is_float, const ScaleSettings& settings,
                                           std::int64_t& clamped, bool has_nodata = false, double nodata = 0) {
    OneValue value{v};
    BandSource band;
    band.read = read_one_value;
    band.context = &value;
    band.columns = band.rows = 1;
    band.is_float = is_float;
    band.has_nodata = has_nodata;
    band.nodata = nodata;
    // Sized by the capacity constant and not by the single cell, since the band takes a bare
    // pointer and no length goes with it.
    std::vector<double> values(band_values_capacity);
    std::vector<std::uint16_t> row(1);
    BandBuffers buffers;
    buffers.values = values.data();
    buffers.levels = row.data();
    std::vector<std::uint16_t> levels;
    const BandConversion result =
        convert_band(band, Region{0, 1, 0, 1}, settings, buffers, LevelRows{keep_levels, &levels}, nullptr);
    EXPECT_EQ(result.pass, PassResult::ok);
    clamped = result.clamped;
    return levels;
}

TEST(BandLevel, FloatsKeepTheirFractions) {
    ScaleSettings raw;
    // With these settings a level is (v + 3) * 16 + 1, rounded. The 1 added keeps the minimum off
    // level 0, which stands for no data: -3 gives 1, and 10 gives 13 * 16 + 1 = 209.
    ScaleSettings normalized;
    normalized.scale = normalized.normalize = true;
    normalized.min_value = -3;
    normalized.coefficient = 16;
    // A copy of the settings above with the range -3 to 100 in front: 200.25 is first brought to
    // 100 and then gives 103 * 16 + 1 = 1649.
    ScaleSettings clamped = normalized;
    clamped.clamp = true;
    clamped.clamp_low = -3;
    clamped.clamp_high = 100;
    clamped.min_value = -3;
    // Scaling alone, without a minimum or the added 1, so a level can be negative and wraps modulo
    // 65536.
    ScaleSettings plain;
    plain.scale = true;
    plain.coefficient = 10;
    struct Row { const char* name; double v; bool is_float; const ScaleSettings* s; unsigned level; bool clamped; };
    // Levels are written as the unsigned 16 bits that are stored: -3 is 65533 and -32768 is 32768.
    // Clamping is judged on the value before it is rounded, so 32767.4 counts as clamped though it
    // would round to 32767 anyway. In the last row 70000 becomes 32767, times 10 is 327670, which
    // leaves 65526.
    const Row rows[] = {
        {"raw rounds to the nearest", 2.4, true, &raw, 2, false},
        {"raw halves away from zero", 2.5, true, &raw, 3, false},
        {"raw negative halves away from zero", -2.5, true, &raw, 65533, false},
        {"raw beyond 16 bits clamps", 1e9, true, &raw, 32767, true},
        {"raw below 16 bits clamps", -40000.5, true, &raw, 32768, true},
        {"raw a fraction past the top clamps", 32767.4, true, &raw, 32767, true},
        {"raw the top itself", 32767, true, &raw, 32767, false},
        {"normalized minimum is 1", -3, true, &normalized, 1, false},
        {"normalized fraction", -2.96875, true, &normalized, 2, false},  // 0.5 levels above: away from zero
        {"normalized just below a half", -2.97, true, &normalized, 1, false},
        {"normalized whole number as today", 10, false, &normalized, 13 * 16 + 1, false},
        {"-m clamps and counts", 200.25, true, &clamped, 103 * 16 + 1, true},
        {"-m low end", -7, false, &clamped, 1, true},
        {"-s negative wraps as whole numbers do", -0.25, true, &plain, 65533, false},  // round(-2.5) = -3
        {"-s integer band beyond 16 bits", 70000, false, &plain, static_cast<unsigned>(327670 % 65536), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool was_clamped = false;
        // The flag starts out false for each row, so a value within range must leave it false or
        // set it so.
        EXPECT_EQ(band_level(row.v, row.is_float, *row.s, was_clamped), row.level);
        EXPECT_EQ(was_clamped, row.clamped);
        // And the pass a run makes over such a band, which has the rule in
        // its own loop.
        std::int64_t counted = -1;
        EXPECT_EQ(converted_level(row.v, row.is_float, *row.s, counted), std::vector<std::uint16_t>{
                                                                              static_cast<std::uint16_t>(row.level)});
        // The pass counts cells where band_level sets a flag; with one cell the count can only be
        // 0 or 1, and the -1 it started from shows a count never set.
        EXPECT_EQ(counted, row.clamped ? 1 : 0);
    }
    // No data is level 0 and never counted: NaN, and the band's own value
    // even outside the tool's range.
    for (const bool is_float : {true, false}) {
        SCOPED_TRACE(is_float ? "floating point" : "whole numbers");
        std::int64_t counted = -1;
        // Without its own rule NaN would go through the scaling, and no integer level could come
        // of it. It is tried on a band of whole numbers too, as the pass takes its values as
        // doubles there as well.
        EXPECT_EQ(converted_level(std::nan(""), is_float, normalized, counted), std::vector<std::uint16_t>{0});
        EXPECT_EQ(counted, 0);
        // -99999 is below the 16-bit range, so as an ordinary value it would be clamped to -32768
        // and counted. The comparison with the band's no-data value therefore has to come before
        // the clamping.
        EXPECT_EQ(converted_level(-99999, is_float, normalized, counted, true, -99999), std::vector<std::uint16_t>{0});
        EXPECT_EQ(counted, 0);
    }
}

// What the scan keeps of a window, by the band's sample type as GDAL gives
// it: whether it is floating point, its bytes, whether its values all are
// 16-bit samples (bytes, Int16). The window counts whole, its cells past the
// band's edges too.
TEST(SpillSize, BytesByTheBandsType) {
    const Region whole{0, 20000, 0, 20000};        // 4e8 cells
    const Region past_right{19990, 20010, 0, 10};  // 200 cells, 100 past the edge
    // 65535 * 65535 cells of 8 bytes are 34358689800 bytes; the product needs 64 bits from the
    // start.
    const Region widest{0, 65535, 0, 65535};
    struct Row {
        const char* name;
        bool is_float;
        std::int32_t sample_bytes;
        bool fits_int16;
        bool has_nodata;
        double nodata;
        Region window;
        std::uint64_t bytes;
    };
    // A cell takes 2, 4 or 8 bytes: 2 if the band can be read as 16-bit samples, which makes a
    // Byte band wider than its file; 8 if it is floating point with samples of more than 4 bytes;
    // else 4. Past the edge the 2 bytes hold only with a no-data value that fits 16 bits: 200
    // cells take 400 bytes with -9999, but 800 with none or with 1e6.
    const Row rows[] = {
        {"Byte, as read", false, 1, true, false, 0, whole, 800000000},
        {"signed Byte, as a float", false, 1, false, false, 0, whole, 1600000000},
        {"Int16, as read", false, 2, true, false, 0, whole, 800000000},
        {"UInt16, as a float", false, 2, false, false, 0, whole, 1600000000},
        {"Int32, as a float", false, 4, false, false, 0, whole, 1600000000},
        {"UInt32, as a float", false, 4, false, false, 0, whole, 1600000000},
        {"Int64 has 8 bytes but no fractions: a float", false, 8, false, false, 0, whole, 1600000000},
        {"CInt16, as a float", false, 4, false, false, 0, whole, 1600000000},
        {"Float32, as a float", true, 4, false, false, 0, whole, 1600000000},
        {"Float64, as a double", true, 8, false, false, 0, whole, 3200000000},
        {"CFloat32, as a double", true, 8, false, false, 0, whole, 3200000000},
        {"CFloat64, as a double", true, 16, false, false, 0, whole, 3200000000},
        {"Float64, the widest window", true, 8, false, false, 0, widest, 34358689800},
        {"Int16 past its edge without no-data: values", false, 2, true, false, 0, past_right, 800},
        {"Int16 past its edge with no-data: samples", false, 2, true, true, -9999, past_right, 400},
        {"Int16 past its edge, no-data beyond 16 bits: values", false, 2, true, true, 1e6, past_right, 800},
        {"Float64 past its edge", true, 8, false, true, -9999, past_right, 1600},
        {"an empty window", true, 8, false, false, 0, Region{5, 5, 0, 10}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BandSource band;
        // The edge that `past_right` crosses: its columns 19990 to 20009 are half inside and half
        // beyond.
        band.columns = band.rows = 20000;
        band.is_float = row.is_float;
        band.has_nodata = row.has_nodata;
        band.nodata = row.nodata;
        // As the run sets it up for a band GDAL says fits 16 bits; never called.
        if (row.fits_int16)
            band.read_samples = [](void*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                   std::int16_t*) { return false; };
        // No cell is read for this: the size follows from the band's description, the sample's
        // bytes and the window alone, and whether read_samples is set is what tells a 16-bit band.
        EXPECT_EQ(spill_size(band, row.sample_bytes, row.window), row.bytes);
    }
}

}  // namespace
