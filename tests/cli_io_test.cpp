// The binary end to end on grids larger than its read pieces and its write
// blocks: the image bytes are exactly the selected samples' pixels whatever
// the shape, the rectangle and the kind of input, and a write that fails
// after the image's space was reserved is still reported.
#include <gtest/gtest.h>

#include <regex>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_support.h"

using namespace testing_support;
using namespace cli;

namespace {

constexpr std::int32_t nodata = -9999;

// Samples from a fixed hash, every high and low byte in use, with negative
// values and every 17th sample no-data.
std::vector<std::int32_t> hashed_samples(std::int64_t count) {
    std::vector<std::int32_t> samples;
    for (std::int64_t i = 0; i < count; ++i) {
        std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
        h ^= h >> 15;
        samples.push_back(i % 17 == 5 ? nodata : static_cast<std::int16_t>(static_cast<std::uint16_t>(h)));
    }
    return samples;
}

struct Shape {
    std::int32_t columns, rows;
};

// Rectangle in the dialogue's terms: one-based, inclusive.
struct Rect {
    std::int32_t x1, x2, y1, y2;
};

// The image the format defines for the rectangle, pixel by pixel: black for
// no-data, otherwise 0, low byte, high byte of the level, where the level is
// the sample itself (raw) or ((v - min) x c + 1) mod 65536 (-n, c = 65535 /
// (max - min + 1) truncated).
struct Expected {
    std::string image;
    std::string err;
};

Expected expected_run(const std::vector<std::int32_t>& samples, const Shape& shape, const Rect& rect,
                      bool normalize) {
    auto at = [&](std::int32_t x, std::int32_t y) { return samples[std::size_t(y - 1) * shape.columns + (x - 1)]; };
    std::int32_t low = 32767, high = -32768;
    for (std::int32_t y = rect.y1; y <= rect.y2; ++y)
        for (std::int32_t x = rect.x1; x <= rect.x2; ++x)
            if (at(x, y) != nodata) {
                low = std::min(low, at(x, y));
                high = std::max(high, at(x, y));
            }
    const std::int64_t coefficient = normalize ? 65535 / (std::int64_t{high} - low + 1) : 1;
    const std::int32_t width = rect.x2 - rect.x1 + 1, height = rect.y2 - rect.y1 + 1;
    Expected e;
    e.image = tga_header(unsigned(width), unsigned(height));
    for (std::int32_t y = rect.y1; y <= rect.y2; ++y) {
        for (std::int32_t x = rect.x1; x <= rect.x2; ++x) {
            const std::int32_t v = at(x, y);
            const std::int64_t level = v == nodata ? 0 : normalize ? (v - low) * coefficient + 1 : v;
            const auto w = static_cast<std::uint16_t>(level & 0xFFFF);
            e.image += '\0';
            e.image += static_cast<char>(v == nodata ? 0 : w & 0xFF);
            e.image += static_cast<char>(v == nodata ? 0 : w >> 8);
        }
    }
    // A span wider than any terrain (more than 30000 between the lowest and
    // the highest valid sample) may be a grid of the other byte order.
    const std::string span_warning = "Warning: the samples span " + std::to_string(low) + ".." + std::to_string(high) +
                                     "; if the grid is little-endian, say BYTEORDER I in its header\n";
    e.err = (normalize ? scan_log(low, high) : std::string()) +
            (normalize && std::int64_t{high} - low > 30000 ? span_warning : std::string()) + "Scaling coefficent is " +
            std::to_string(coefficient) + " \n" + conversion_log(width, height);
    return e;
}

struct CliIo : ::testing::Test {
    TempDir dir;
    std::string path(const std::string& name) const { return dir.file(name); }
};

TEST_F(CliIo, ImagesAreExactWhateverTheShapeRectangleAndInput) {
    // 1001 x 311: odd width, 934,011 image bytes (not a whole number of
    // blocks). 5000 x 60: a narrow rectangle leaves large gaps in each row.
    // 4559 x 230: 18 + 3 x 4559 x 230 = 3,145,728 bytes, exactly 12 write
    // blocks of 256 KiB.
    struct Row {
        const char* name;
        Shape shape;
        bool whole;
        Rect rect;
        bool normalize;
        bool pipe;
    };
    const Row rows[] = {
        {"odd width, whole", {1001, 311}, true, {1, 1001, 1, 311}, false, false},
        {"odd width, whole, -n", {1001, 311}, true, {1, 1001, 1, 311}, true, false},
        {"rectangle at the right edge", {1001, 311}, false, {902, 1001, 12, 311}, false, false},
        {"rectangle at the right edge, -n", {1001, 311}, false, {902, 1001, 12, 311}, true, false},
        {"last column", {1001, 311}, false, {1001, 1001, 1, 311}, false, false},
        {"all but the first and last column", {1001, 311}, false, {2, 1000, 2, 310}, false, false},
        {"pipe, whole", {1001, 311}, true, {1, 1001, 1, 311}, false, true},
        {"pipe, rectangle at the right edge", {1001, 311}, false, {902, 1001, 12, 311}, false, true},
        {"pipe, last column", {1001, 311}, false, {1001, 1001, 300, 311}, false, true},
        {"narrow rectangle of wide rows", {5000, 60}, false, {4990, 5000, 2, 59}, false, false},
        {"narrow rectangle of wide rows, -n", {5000, 60}, false, {1, 10, 1, 60}, true, false},
        {"pipe, narrow rectangle of wide rows", {5000, 60}, false, {2500, 2509, 31, 60}, false, true},
        {"whole number of blocks", {4559, 230}, true, {1, 4559, 1, 230}, false, false},
        {"whole number of blocks, -n", {4559, 230}, true, {1, 4559, 1, 230}, true, false},
        {"pipe, whole number of blocks", {4559, 230}, true, {1, 4559, 1, 230}, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::int32_t> samples = hashed_samples(std::int64_t{row.shape.columns} * row.shape.rows);
        const std::string grid = grid_bytes(samples);
        write_file(path("g.hdr"), "NCOLS " + std::to_string(row.shape.columns) + "\nNROWS " +
                                      std::to_string(row.shape.rows) + "\nNODATA -9999\n");
        const std::string answer = row.whole ? "\n"
                                             : "n\n" + std::to_string(row.rect.x1) + "\n" +
                                                   std::to_string(row.rect.x2) + "\n" + std::to_string(row.rect.y1) +
                                                   "\n" + std::to_string(row.rect.y2) + "\n";
        std::vector<std::string> args = {"-h", "g.hdr"};
        if (row.normalize) args.push_back("-n");
        args.push_back(row.pipe ? "g.fifo" : "g.dem");
        args.push_back("g.tga");
        ToolResult r;
        if (row.pipe) {
            ::unlink(path("g.fifo").c_str());
            FifoWriter writer(path("g.fifo"), grid);
            r = run_tool(args, dir.path, answer);
        } else {
            write_file(path("g.dem"), grid);
            r = run_tool(args, dir.path, answer);
        }
        const Expected e = expected_run(samples, row.shape, row.rect, row.normalize);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, size_report(row.shape.columns, row.shape.rows) +
                             (row.whole ? "" : rectangle_prompts(row.shape.columns, row.shape.rows)));
        EXPECT_EQ(r.err, e.err);
        const std::string image = read_file(path("g.tga"));
        EXPECT_EQ(image.size(), e.image.size());
        EXPECT_TRUE(image == e.image) << "the image bytes differ";
        if (!row.pipe) {
            EXPECT_EQ(read_file(path("g.dem")), grid);
        }
    }
}

// A write that fails part way, or a reservation refused at once. With a file
// size limit (ulimit -f) the reservation, which keeps the file's length,
// succeeds; SIGXFSZ is ignored while the image is written, so the writes past
// the limit fail and say why, instead of the process dying of the signal. On
// a full small file system the reservation itself is refused, before the
// grid is read, with the space needed and the space free.
TEST_F(CliIo, FailedWritesOfAReservedImageAreReported) {
    const Shape shape{1000, 300};  // 900,018 image bytes: four write blocks
    const std::vector<std::int32_t> samples = hashed_samples(std::int64_t{shape.columns} * shape.rows);
    write_file(path("g.dem"), grid_bytes(samples));
    write_file(path("g.hdr"), "NCOLS 1000\nNROWS 300\n");
    const std::string err_prefix = "Scaling coefficent is 1 \nWriting TGA header with width = 1000  and height = 300 \n"
                                   "Starting conversion...\n";
    struct Row { const char* name; const char* prefix; const char* image; const char* needs; std::string err; };
    const Row rows[] = {
        {"file size limit of 500 KiB", "ulimit -f 1000;", "g.tga", nullptr,
         err_prefix + "Error writing output file g\\.tga\nReason: File too large\n"},
        {"file system of 320 KiB",
         "mkdir -p small && exec unshare -rm sh -c 'mount -t tmpfs -o size=320k tmpfs small && exec \"$0\" \"$@\"' "
         "\"$0\" \"$@\";",
         "small/g.tga", "unshare -rm sh -c 'mount -t tmpfs -o size=320k tmpfs small' 2>/dev/null",
         "Error writing output file small/g\\.tga\nReason: No space left on device\n"
         "Space: the image needs 900018 bytes, and (3[0-9]{5}|[12][0-9]{5}) are free there\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs) {
            ::mkdir(path("small").c_str(), 0755);
            const std::string probe = "cd '" + dir.path + "' && " + row.needs;
            if (std::system(probe.c_str()) != 0) {
                if (under_ci()) ADD_FAILURE() << row.name << ": mounting in a user namespace is not allowed here "
                                              << "(under CI=true no test may skip)";
                else std::printf("skipped: %s (mounting in a user namespace is not allowed here)\n", row.name);
                continue;
            }
        }
        const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", row.image}, dir.path, "\n", Input::text, row.prefix);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, size_report(1000, 300));
        EXPECT_TRUE(std::regex_match(r.err, std::regex(row.err))) << r.err;
        EXPECT_FALSE(file_exists(path(row.image)));
    }
}

}  // namespace
