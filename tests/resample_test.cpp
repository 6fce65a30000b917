// Unit tests of the resampler against the plain reference of the rule
// (resample_reference.h): every pixel, every path (direct, 64-bit and 128-bit
// sums), rows handed over in pieces of every size, bands of rows computed by
// one thread and by several.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "raster/resample.h"
#include "resample_reference.h"
#include "support.h"

using testing_support::grid_bytes;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// What one run handed to the row callback: `levels` holds the rows end to end, and `rows` counts
// the calls. A row of the wrong length sets a flag that stays set, since two wrong lengths could
// still add up to the right total.
struct Resampled {
    ResampleResult result;
    std::vector<std::uint16_t> levels;
    std::int64_t rows = 0;
    bool wrong_row_length = false;
};

// The region of a `columns`-wide grid through the grid reader, with a read
// buffer of `buffer_size` bytes (small ones split rows into many pieces).
Resampled run_resample(const std::vector<std::int32_t>& grid, std::int32_t columns, const Region& region,
                       const GridInfo& info, const ScaleSettings& settings, std::int32_t width, std::int32_t height,
                       ResamplePath path, std::size_t buffer_size = 64 * 1024, Workers* workers = nullptr,
                       std::int64_t refuse_at = -1) {
    TempDir dir;
    write_file(dir.file("g.dem"), grid_bytes(grid));
    const int fd = ::open(dir.file("g.dem").c_str(), O_RDONLY);
    std::vector<unsigned char> buffer(buffer_size);
    GridReader reader{fd, buffer.data(), buffer.size(), columns};
    Resampled out;
    out.result = for_each_resampled_row(
        reader, region, info, settings, width, height,
        [&](const std::uint16_t* levels, std::int64_t count) {
            if (out.rows == refuse_at) return false;
            if (count != width) out.wrong_row_length = true;
            out.levels.insert(out.levels.end(), levels, levels + count);
            ++out.rows;
            return true;
        },
        nullptr, path, workers);
    ::close(fd);
    return out;
}

// Cuts the region out row after row, the layout the reference indexes as y * w + x. Ends are
// exclusive: {5, 26, 3, 17} in a grid 30 wide starts at index 3 * 30 + 5 = 95 and gives 21 x 14 =
// 294 samples.
std::vector<std::int32_t> region_samples(const std::vector<std::int32_t>& grid, std::int32_t columns,
                                         const Region& region) {
    std::vector<std::int32_t> out;
    for (std::int32_t r = region.first_row; r < region.end_row; ++r)
        for (std::int32_t c = region.first_column; c < region.end_column; ++c)
            out.push_back(grid[static_cast<std::size_t>(r) * columns + c]);
    return out;
}

// Translates the tool's settings into the reference's own type. With a no-data value such as 70000
// no 16-bit sample can match, so matching is switched off and samples of -9999 count as heights.
// The offset comes from level_offset, so both sides of the comparison share it.
reference::Rule rule_of(const GridInfo& info, const ScaleSettings& s) {
    reference::Rule rule;
    rule.nodata = info.nodata;
    rule.nodata_matches = info.nodata >= -32768 && info.nodata <= 32767;
    rule.minimum = s.min_value;
    rule.coefficient = s.coefficient;
    rule.offset = level_offset(s);
    rule.clamp = s.clamp;
    rule.low = s.clamp_low;
    rule.high = s.clamp_high;
    return rule;
}

ScaleSettings raw() { return ScaleSettings{}; }

// The minimum is subtracted before multiplying and the offset of 1 is added after. With minimum
// -500 and coefficient 18, a sample of 3000 becomes 3500 * 18 + 1 = 63001, and one of -500 becomes
// 1.
ScaleSettings normalized(std::int32_t minimum, std::int32_t coefficient) {
    ScaleSettings s;
    s.scale = s.normalize = true;
    s.min_value = minimum;
    s.coefficient = coefficient;
    return s;
}

ScaleSettings scaled(std::int32_t coefficient) {
    ScaleSettings s;
    s.scale = true;
    s.coefficient = coefficient;
    return s;
}

// The lower limit is also the minimum, so whatever is clamped up to it gets the lowest valid
// level. For 0..4000 with coefficient 16, a sample of -3000 gives level 1 and one of 9000 gives
// 4000 * 16 + 1 = 64001.
ScaleSettings clamped(std::int32_t low, std::int32_t high, std::int32_t coefficient) {
    ScaleSettings s = normalized(low, coefficient);
    s.clamp = true;
    s.clamp_low = low;
    s.clamp_high = high;
    return s;
}

// Samples low..high, about `nodata_share` of them no-data.
std::vector<std::int32_t> random_grid(std::int64_t count, std::int32_t low, std::int32_t high, double nodata_share,
                                      unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> value(low, high);
    std::uniform_real_distribution<double> share(0, 1);
    std::vector<std::int32_t> out(static_cast<std::size_t>(count));
    // The share is drawn first, and a height only for samples that stay valid. A share of 0 never
    // makes a hole by itself, but a range that spans -9999 can still draw that value, and it then
    // counts as no-data wherever the case's no-data value is -9999.
    for (auto& v : out) v = share(rng) < nodata_share ? -9999 : value(rng);
    return out;
}

// Smooth terrain with a no-data island in the middle and a no-data border
// along the top and left.
std::vector<std::int32_t> island_grid(std::int32_t columns, std::int32_t rows) {
    std::vector<std::int32_t> out;
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < columns; ++c) {
            const bool border = r == 0 || c == 0;
            // The bounds are strict and the divisions truncate. A 40 x 30 grid gets an island of
            // rows 11..14 and columns 14..19; a 12 x 10 grid gets the single sample at row 4,
            // column 5.
            const bool island = r > rows / 3 && r < rows / 2 && c > columns / 3 && c < columns / 2;
            // Heights also fall below 0: row 1, column 39 gives 100 + 37 - 429 + 5 = -287.
            // Normalized from 0, such samples contribute negative levels to the sums.
            out.push_back(border || island ? -9999 : 100 + 37 * r - 11 * c + (r * c) % 17);
        }
    }
    return out;
}

// Filled by position in cases(), so the order of the fields matters. `nodata` comes last with a
// default, so that only a case with another no-data value has to name it.
struct Case {
    const char* name;
    std::int32_t columns, rows;  // the grid
    Region region;               // {0,0,0,0}: the whole grid
    std::int32_t width, height;
    std::vector<std::int32_t> grid;
    ScaleSettings settings;
    std::int32_t nodata = -9999;
};

// The count given to each grid has to equal columns x rows, because region_samples indexes it
// unchecked. The case beyond 32 bits reaches (32767 + 32768) * 65535 + 1 = 4294836226, more than a
// signed 32-bit integer holds.
std::vector<Case> cases() {
    return {
        {"one pixel from many samples", 9, 7, {}, 1, 1, random_grid(63, -500, 3000, 0.1, 1), normalized(-500, 18)},
        {"one column, shrinking down", 9, 7, {}, 1, 4, random_grid(63, 0, 3000, 0.1, 2), raw()},
        {"one row, enlarging across", 5, 6, {}, 13, 1, random_grid(30, 0, 3000, 0.1, 3), raw()},
        {"enlarging both ways", 4, 3, {}, 11, 7, random_grid(12, 0, 3000, 0.0, 4), normalized(0, 21)},
        {"enlarging with no-data", 6, 5, {}, 23, 17, random_grid(30, 0, 3000, 0.2, 5), normalized(0, 21)},
        {"shrinking by a non-integer ratio", 23, 17, {}, 7, 5, random_grid(391, -20, 3000, 0.05, 6),
         normalized(-20, 21)},
        {"shrinking across, enlarging down", 23, 4, {}, 6, 9, random_grid(92, 0, 3000, 0.05, 7), raw()},
        {"enlarging across, shrinking down", 4, 23, {}, 9, 6, random_grid(92, 0, 3000, 0.05, 8), raw()},
        {"no-data island and borders", 40, 30, {}, 13, 11, island_grid(40, 30), normalized(0, 40)},
        {"no-data island, enlarged", 12, 10, {}, 31, 29, island_grid(12, 10), normalized(0, 40)},
        {"everything no-data", 8, 6, {}, 3, 5, std::vector<std::int32_t>(48, -9999), raw()},
        {"-m clamping before the filter", 17, 13, {}, 5, 4, random_grid(221, -3000, 9000, 0.1, 9),
         clamped(0, 4000, 16)},
        {"raw negative samples", 17, 13, {}, 6, 5, random_grid(221, -32768, 32767, 0.1, 10), raw()},
        {"-s with samples below 0", 17, 13, {}, 6, 5, random_grid(221, -300, 4000, 0.1, 11), scaled(16)},
        {"a negative coefficient", 11, 9, {}, 4, 3, random_grid(99, -100, -10, 0.1, 12), scaled(-6553)},
        {"levels beyond 32 bits", 11, 9, {}, 5, 4, random_grid(99, -32768, 32767, 0.0, 13),
         normalized(-32768, 65535)},
        {"one sample to many pixels", 1, 1, {}, 5, 3, {1234}, raw()},
        {"the size of the region, through the filter", 13, 11, {}, 13, 11, random_grid(143, -40, 4000, 0.1, 14),
         normalized(-40, 16)},
        {"a rectangle of a larger grid", 30, 20, {5, 26, 3, 17}, 8, 6, random_grid(600, 0, 3000, 0.1, 15),
         normalized(0, 21)},
        {"a no-data value outside 16 bits", 9, 7, {}, 4, 3, random_grid(63, -9999, 3000, 0.0, 16), raw(), 70000},
        {"one row of samples to one pixel", 50, 1, {}, 1, 1, random_grid(50, 0, 3000, 0.1, 17), raw()},
    };
}

TEST(Resample, EveryPixelAsTheReferenceOnEveryPath) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Region region = c.region;
        if (region.end_column == 0) region = Region{0, c.columns, 0, c.rows};
        GridInfo info;
        info.columns = c.columns;
        info.rows = c.rows;
        info.nodata = c.nodata;
        // Computed once per case, so the paths below are held to the same image and thereby to
        // each other.
        const std::vector<std::uint16_t> expected =
            reference::resample(region_samples(c.grid, c.columns, region), region_width(region),
                                region_height(region), c.width, c.height, rule_of(info, c.settings));
        struct Path { ResamplePath path; std::size_t buffer; };
        // The same 64-bit filter runs twice. The second time its 6-byte buffer is smaller than a
        // row of the wider grids, so their rows arrive in pieces, and the image must not change.
        for (const Path p : {Path{ResamplePath::fastest, 64 * 1024}, Path{ResamplePath::filter_64, 64 * 1024},
                             Path{ResamplePath::filter_128, 64 * 1024}, Path{ResamplePath::filter_64, 6}}) {
            // Packs path and buffer size into one number for the failure message: a path whose
            // enum value is 2 with 65536 bytes shows as 2065536.
            SCOPED_TRACE(static_cast<int>(p.path) * 1000000 + static_cast<int>(p.buffer));
            const Resampled got = run_resample(c.grid, c.columns, region, info, c.settings, c.width, c.height,
                                               p.path, p.buffer);
            // Without a complete pass the rows mean nothing, so this ends the test, while the
            // checks after it report and go on.
            ASSERT_EQ(got.result.pass, PassResult::ok);
            EXPECT_FALSE(got.wrong_row_length);
            EXPECT_EQ(got.rows, c.height);
            EXPECT_EQ(got.levels, expected);
        }
    }
}

// Means of exactly one half: away from zero, on both sides of it.
TEST(Resample, HalvesRoundAwayFromZero) {
    // One row reduced to one pixel weighs all its samples alike, so the result is their plain
    // mean. For {1, 2, 3, 3} the reference has weight 3 for each: 27 / 12 = 2.25, rounded as (54 +
    // 12) / 24 = 2. Negative results are expected in their 16-bit form, -2 as 65534.
    struct Row { const char* name; std::vector<std::int32_t> samples; unsigned expected; };
    const Row rows[] = {
        {"1.5 becomes 2", {1, 2}, 2},
        {"-1.5 becomes -2", {-1, -2}, 65534},
        {"-0.5 becomes -1", {0, -1}, 65535},
        {"0.5 becomes 1", {0, 1}, 1},
        {"a mean of 2.25 becomes 2", {1, 2, 3, 3}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto n = static_cast<std::int32_t>(row.samples.size());
        GridInfo info;
        info.columns = n;
        info.rows = 1;
        const Resampled got =
            run_resample(row.samples, n, Region{0, n, 0, 1}, info, raw(), 1, 1, ResamplePath::fastest);
        ASSERT_EQ(got.levels.size(), 1u);
        EXPECT_EQ(got.levels[0], row.expected);
    }
}

// The corners of the image sit on the corner samples: enlarged, they are
// those samples' levels (shrunk, the filter averages around them).
TEST(Resample, EnlargedCornerPixelsAreCornerSamples) {
    const std::vector<std::int32_t> grid = random_grid(23 * 17, 0, 3000, 0.0, 20);
    GridInfo info;
    info.columns = 23;
    info.rows = 17;
    // No size is smaller than the 23 x 17 grid. For N >= n the weight is N - 1 - |x (N - 1) - i (n
    // - 1)|, so at i = 0 the neighbour x = 1 gets exactly 0 and the corner sample stands alone.
    // Raw levels of 0..3000 equal the samples, so they compare directly.
    for (const auto& size : {std::pair<int, int>{40, 33}, {23, 17}, {45, 17}, {23, 100}}) {
        const Resampled got = run_resample(grid, 23, Region{0, 23, 0, 17}, info, raw(), size.first, size.second,
                                           ResamplePath::fastest);
        const auto w = static_cast<std::size_t>(size.first);
        const std::size_t last_row = (static_cast<std::size_t>(size.second) - 1) * w;
        EXPECT_EQ(got.levels[0], grid[0]);
        EXPECT_EQ(got.levels[w - 1], grid[22]);
        EXPECT_EQ(got.levels[last_row], grid[16 * 23]);
        EXPECT_EQ(got.levels[last_row + w - 1], grid[16 * 23 + 22]);
    }
}

// Works from the axes and settings alone, so sizes can be tested for which no grid could be
// written. For a million samples to 2 pixels, the weights of one pixel add up to about 5 * 10^11
// along each axis; times each other and a level of about 4.3 * 10^9 that is about 10^33, beyond 64
// bits but within 128. For the widest grid to 2 the same product is about 2^154, beyond 128 bits
// as well.
TEST(Resample, SumsWidthFollowsTheSizes) {
    struct Row { const char* name; std::int64_t w, h, W, H; ScaleSettings settings; ResampleSums expected; };
    const Row rows[] = {
        {"the default tile to 4097", 4800, 6000, 4097, 4097, normalized(-32768, 65535), ResampleSums::fit_64},
        {"the largest image from it", 4800, 6000, 65535, 65535, normalized(-32768, 65535), ResampleSums::fit_64},
        {"a million samples a side to 2", 1000000, 1000000, 2, 2, normalized(-32768, 65535), ResampleSums::fit_128},
        {"the widest grid to one pixel", 2147483647, 2147483647, 1, 1, raw(), ResampleSums::fit_128},
        {"the widest grid to 2", 2147483647, 2147483647, 2, 2, normalized(-32768, 65535), ResampleSums::too_wide},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resample_sums(make_resample_axis(row.w, row.W), make_resample_axis(row.h, row.H), row.settings),
                  row.expected);
    }
}

}  // namespace

namespace {

// Workers of 1, 2 and 7 threads (the last more than there are bands in
// flight), and none.
struct Pools {
    Workers one, two, seven;
    Pools() {
        set_worker_threads(one, 1);
        set_worker_threads(two, 2);
        set_worker_threads(seven, 7);
    }
    std::vector<std::pair<const char*, Workers*>> all() {
        return {{"no workers", nullptr}, {"1 thread", &one}, {"2 threads", &two}, {"7 threads", &seven}};
    }
};

std::int64_t clamped_in(const std::vector<std::int32_t>& samples, const GridInfo& info, const ScaleSettings& s) {
    std::int64_t n = 0;
    for (const std::int32_t v : samples) n += s.clamp && v != info.nodata && (v < s.clamp_low || v > s.clamp_high);
    return n;
}

// Whether a shape's bands fit their source rows' memory, for every region
// size: a band read as numbers of 2^30 x 2^30 samples shrunk to one output
// row reads 2^64 bytes of source rows, which must stream, not wrap to a
// small count and take the bands; the bound itself is still a band's.
TEST(ResampleBands, SourceRowsPastWhat64BitsCountStream) {
    struct Shape {
        const char* name;
        std::int64_t columns, rows, width, height;
        bool as_numbers;
        std::int64_t band_rows;
    };
    constexpr std::int64_t most = 2147483647;
    const Shape shapes[] = {
        {"numbers: exactly the source rows a band may read", 256, 1024, 2, 1, true, 1},
        {"numbers: one row more", 256, 1025, 2, 1, true, 0},
        {"numbers: 2^64 bytes of source rows", std::int64_t{1} << 30, std::int64_t{1} << 30, 2, 1, true, 0},
        {"numbers: the largest region to one pixel", most, most, 1, 1, true, 0},
        {"samples: the largest region to one row", most, most, 2, 1, false, 0},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(resample_band_rows(make_resample_axis(s.columns, s.width), make_resample_axis(s.rows, s.height),
                                     s.as_numbers),
                  s.band_rows);
    }
}

// Shapes that cut the image into bands of rows: several with a short last
// one, bands of one row, one row from the whole region (which streams); both
// axes shrinking and enlarging; no-data edges; every path and thread count,
// each pixel as the reference gives it.
TEST(ResampleBands, EveryThreadCountGivesTheReferenceImage) {
    struct Row {
        const char* name;
        std::int32_t columns, rows, width, height;
        ScaleSettings settings;
        std::int64_t band_rows;  // as resample_band_rows gives them: the shape's bands
        double nodata_share;
    };
    const Row rows[] = {
        {"several bands, shrinking both ways, the last short", 600, 700, 200, 301, normalized(-500, 18), 64, 0.05},
        {"shrinking across, enlarging down", 500, 40, 120, 333, raw(), 64, 0.1},
        {"enlarging both ways", 30, 20, 257, 200, normalized(-500, 21), 64, 0.1},
        {"bands of one output row", 2400, 400, 50, 10, raw(), 1, 0.05},
        {"one row from every source row: streamed", 2400, 900, 7, 1, raw(), 0, 0.05},
        {"clamped, with negative levels", 300, 500, 97, 129, clamped(-200, 2500, -7), 64, 0.05},
    };
    Pools pools;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(resample_band_rows(make_resample_axis(row.columns, row.width),
                                     make_resample_axis(row.rows, row.height), false),
                  row.band_rows);
        std::vector<std::int32_t> grid =
            random_grid(std::int64_t{row.columns} * row.rows, -500, 3000, row.nodata_share, 40);
        // A no-data lake across band boundaries, for the pixels at its edge.
        for (std::int32_t r = row.rows / 5; r < row.rows / 2; ++r)
            for (std::int32_t c = row.columns / 4; c < row.columns / 2; ++c)
                grid[static_cast<std::size_t>(r) * row.columns + c] = -9999;
        GridInfo info;
        info.columns = row.columns;
        info.rows = row.rows;
        info.nodata = -9999;
        // The whole grid (its rows read straight into the bands' ring), and
        // a rectangle of it (its rows come in pieces through the walk).
        const Region whole{0, row.columns, 0, row.rows};
        const Region inside{3, row.columns - 2, 0, row.rows};
        for (const Region& region : {whole, inside}) {
            SCOPED_TRACE(region_width(region));
            const std::vector<std::int32_t> samples = region_samples(grid, row.columns, region);
            const std::int32_t w = region_width(region);
            const std::vector<std::uint16_t> expected =
                reference::resample(samples, w, row.rows, row.width, row.height, rule_of(info, row.settings));
            const std::int64_t clamped = clamped_in(samples, info, row.settings);
            for (const ResamplePath path : {ResamplePath::fastest, ResamplePath::filter_64, ResamplePath::filter_128}) {
                SCOPED_TRACE(static_cast<int>(path));
                for (const auto& [name, pool] : pools.all()) {
                    SCOPED_TRACE(name);
                    const Resampled got = run_resample(grid, row.columns, region, info, row.settings, row.width,
                                                       row.height, path, 4 * 1024 + 6, pool);
                    ASSERT_EQ(got.result.pass, PassResult::ok);
                    EXPECT_EQ(got.result.clamped, clamped);
                    EXPECT_FALSE(got.wrong_row_length);
                    EXPECT_EQ(got.levels, expected);
                }
            }
        }
    }
}

// The rounding of each path where it is closest: quotients of exactly one
// half (an image enlarged to twice its size less one), of both signs, at
// levels up to beyond 2^32, beside no-data (whose pixels take their weight
// from the samples), in bands, on every path and thread count.
TEST(ResampleBands, HalvesAtEveryMagnitudeRoundAwayFromZero) {
    struct Row { const char* name; std::int32_t low, high; ScaleSettings settings; double nodata_share; };
    const Row rows[] = {
        {"raw samples of both signs", -32768, 32767, raw(), 0.0},
        {"beside no-data", -300, 300, raw(), 0.3},
        {"negative levels", -100, -10, scaled(-6553), 0.1},
        {"levels beyond 32 bits", -32768, 32767, normalized(-32768, 65535), 0.1},
    };
    Pools pools;
    const std::int32_t columns = 41, grid_rows = 150, width = 2 * columns - 1, height = 2 * grid_rows - 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::int32_t> grid =
            random_grid(std::int64_t{columns} * grid_rows, row.low, row.high, row.nodata_share, 41);
        GridInfo info;
        info.columns = columns;
        info.rows = grid_rows;
        const std::vector<std::uint16_t> expected =
            reference::resample(grid, columns, grid_rows, width, height, rule_of(info, row.settings));
        for (const ResamplePath path : {ResamplePath::fastest, ResamplePath::filter_64, ResamplePath::filter_128}) {
            SCOPED_TRACE(static_cast<int>(path));
            for (const auto& [name, pool] : pools.all()) {
                SCOPED_TRACE(name);
                const Resampled got = run_resample(grid, columns, Region{0, columns, 0, grid_rows}, info,
                                                   row.settings, width, height, path, 64 * 1024, pool);
                ASSERT_EQ(got.result.pass, PassResult::ok);
                EXPECT_EQ(got.levels, expected);
            }
        }
    }
}

// A refused row stops the pass at once, whatever the threads: the rows
// before it handed on, nothing after it, the failure returned. A file that
// ends early hands on every row its rows make, as one thread does.
TEST(ResampleBands, FailuresStopThePassOnEveryThreadCount) {
    const std::int32_t columns = 600, grid_rows = 700, width = 200, height = 301;
    const std::vector<std::int32_t> grid = random_grid(std::int64_t{columns} * grid_rows, -500, 3000, 0.05, 42);
    GridInfo info;
    info.columns = columns;
    info.rows = grid_rows;
    const std::vector<std::uint16_t> expected =
        reference::resample(grid, columns, grid_rows, width, height, rule_of(info, raw()));
    Pools pools;
    for (const auto& [name, pool] : pools.all()) {
        SCOPED_TRACE(name);
        for (const std::int64_t refused : {std::int64_t{0}, std::int64_t{70}, std::int64_t{300}}) {
            const Resampled got = run_resample(grid, columns, Region{0, columns, 0, grid_rows}, info, raw(), width,
                                               height, ResamplePath::fastest, 64 * 1024, pool, refused);
            EXPECT_EQ(got.result.pass, PassResult::sink_failed);
            EXPECT_EQ(got.rows, refused);
            EXPECT_EQ(got.levels, std::vector<std::uint16_t>(expected.begin(), expected.begin() + refused * width));
        }
        // The file holds 500 of the 700 rows and half of the next: output
        // row j needs source rows up to floor((j 699 + 699 - 1) / 300), so
        // rows 0..213 are made.
        std::vector<std::int32_t> cut(grid.begin(), grid.begin() + std::int64_t{columns} * 500 + columns / 2);
        for (const ResamplePath path : {ResamplePath::fastest, ResamplePath::filter_64}) {
            const Resampled got = run_resample(cut, columns, Region{0, columns, 0, grid_rows}, info, raw(), width,
                                               height, path, 64 * 1024, pool);
            EXPECT_EQ(got.result.pass, PassResult::read_failed);
            EXPECT_EQ(got.rows, 214);
            EXPECT_EQ(got.levels, std::vector<std::uint16_t>(expected.begin(), expected.begin() + got.rows * width));
        }
    }
}

// A band read as numbers (resample_band): whole numbers, which the double
// sums hold exactly, give the reference's levels; values with fractions give
// on every thread count the bytes one thread gives, each output row summed
// in the same order.
struct Values {
    std::vector<double> v;
    std::int32_t columns = 0;
};

bool read_values(void* context, std::int32_t c0, std::int32_t r0, std::int32_t columns, std::int32_t rows,
                 double* out) {
    const Values& values = *static_cast<const Values*>(context);
    for (std::int32_t r = 0; r < rows; ++r)
        for (std::int32_t c = 0; c < columns; ++c)
            out[std::int64_t{r} * columns + c] = values.v[static_cast<std::size_t>(r0 + r) * values.columns + c0 + c];
    return true;
}

std::vector<std::uint16_t> resampled_band(Values& values, std::int32_t rows, std::int32_t width, std::int32_t height,
                                          Workers* workers) {
    BandSource band;
    band.read = read_values;
    band.context = &values;
    band.columns = values.columns;
    band.rows = rows;
    band.is_float = true;
    band.has_nodata = true;
    band.nodata = -9999;
    std::vector<double> cells(band_values_capacity);
    std::vector<std::uint16_t> row(static_cast<std::size_t>(values.columns) + 1);
    BandBuffers buffers;
    buffers.values = cells.data();
    buffers.levels = row.data();
    std::vector<std::uint16_t> out;
    auto keep = [](void* context, const std::uint16_t* levels, std::int64_t count) {
        auto& o = *static_cast<std::vector<std::uint16_t>*>(context);
        o.insert(o.end(), levels, levels + count);
        return true;
    };
    const ResampleResult r = resample_band(band, Region{0, values.columns, 0, rows}, buffers, raw(), width, height,
                                           keep, &out, nullptr, workers);
    EXPECT_EQ(r.pass, PassResult::ok);
    return out;
}

TEST(ResampleBands, BandsReadAsNumbersGiveTheSameBytesOnEveryThreadCount) {
    struct Row { const char* name; std::int32_t columns, rows, width, height; std::int64_t band_rows; };
    const Row rows[] = {
        {"several bands, shrinking both ways, the last short", 300, 500, 120, 201, 42},
        {"enlarging both ways", 40, 30, 97, 150, 64},
        {"bands of one output row", 500, 1200, 20, 20, 1},
    };
    Pools pools;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(resample_band_rows(make_resample_axis(row.columns, row.width),
                                     make_resample_axis(row.rows, row.height), true),
                  row.band_rows);
        const std::int64_t n = std::int64_t{row.columns} * row.rows;
        const std::vector<std::int32_t> whole = random_grid(n, -4000, 24000, 0.05, 43);
        Values exact{std::vector<double>(whole.begin(), whole.end()), row.columns};
        Values any = exact;
        std::mt19937 rng(44);
        std::uniform_real_distribution<double> fraction(-0.49, 0.49);
        for (double& v : any.v)
            if (v != -9999) v += fraction(rng);
        const std::vector<std::uint16_t> expected =
            reference::resample(whole, row.columns, row.rows, row.width, row.height, reference::Rule{});
        const std::vector<std::uint16_t> one = resampled_band(any, row.rows, row.width, row.height, nullptr);
        for (const auto& [name, pool] : pools.all()) {
            SCOPED_TRACE(name);
            EXPECT_EQ(resampled_band(exact, row.rows, row.width, row.height, pool), expected);
            EXPECT_EQ(resampled_band(any, row.rows, row.width, row.height, pool), one);
        }
    }
}

}  // namespace
