// Scaling (-s) and normalisation (-n) through the binary: the scan messages,
// the coefficient and the bytes of the image.
#include <gtest/gtest.h>

#include "cli_support.h"

using namespace testing_support;
using namespace cli;

namespace {

// One run of the tool: the options, grid and prompt answer go in, and the exact error text and
// image bytes come out. The rows below are brace-initialised by position, so the order of the
// fields matters; answer, err and image are all strings, and swapping two of them would still
// compile.
struct Case {
    const char* name;
    // Order counts here: when both -n and -s are given, the later one decides the mode.
    std::vector<std::string> options;
    std::string header;
    std::vector<std::int32_t> grid;
    // Text for the region prompt. A bare newline takes the whole grid; n is followed by first
    // column, last column, first row and last row, so 2, 3, 1, 1 gives a 2 x 1 image.
    std::string answer;
    std::string err;
    // Header plus three bytes per pixel: a zero, then the low and the high byte of the 16-bit
    // level. 258 x 50 = 12900 = 0x3264 gives 00 64 32.
    std::string image;
};

TEST(CliScaling, Table) {
    const std::string small = small_header();
    // Row by row, three samples each. -9999 is no-data even where the header names no such value;
    // it stays black and is left out of the scan.
    const std::vector<std::int32_t> grid = {0x0102, 0x0304, -9999, -1, 0x0506, 300};
    // Valid samples 258, 772, -1, 1286, 300.
    // -s: 65535 / 1286 = 50.96, so 50 and minimum 0.
    const std::string scaled = tga_header(3, 2) + hex("00 64 32  00 C8 96  00 00 00"
                                                      "00 CE FF  00 2C FB  00 98 3A");
    // A negative valid sample brings the wrap warning under -s, because its product is stored
    // modulo 65536: -1 x 50 = -50 becomes 0xFFCE, a bright level.
    const std::string scaled_log =
        scan_log(-1, 1286) + wrap_warning() + "Scaling coefficent is 50 \n" + conversion_log(3, 2);
    // -n: 65535 / 1288 = 50.88, so 50, minimum -1, level offset 1.
    const std::string normalized = tga_header(3, 2) + hex("00 97 32  00 FB 96  00 00 00"
                                                          "00 01 00  00 5F FB  00 CB 3A");
    // No wrap warning here, since -n subtracts the minimum first and no level can be negative.
    const std::string normalized_log = scan_log(-1, 1286) + "Scaling coefficent is 50 \n" + conversion_log(3, 2);

    // For -n the divisor is maximum - minimum + 1 and the level is (sample - minimum) x
    // coefficient + 1, which leaves 0 to no-data. With 0..255, 65535 / 256 gives 255, and 255
    // becomes 255 x 255 + 1 = 65026 = 0xFE02. Over the full span 65535 / 65536 truncates to 0, so
    // every valid sample lands on level 1. For -s the divisor is the maximum alone, and a maximum
    // of 0 gives coefficient 1 instead of a division by zero.
    const Case cases[] = {
        {"-s", {"-s"}, small, grid, "\n", scaled_log, scaled},
        {"-n", {"-n"}, small, grid, "\n", normalized_log, normalized},
        {"-n then -s scales", {"-n", "-s"}, small, grid, "\n", scaled_log, scaled},
        {"-s then -n normalizes", {"-s", "-n"}, small, grid, "\n", normalized_log, normalized},
        {"scan covers the region only", {"-s"}, small, grid, "n\n2\n3\n1\n1\n",
         // 772 alone: 65535 / 772 = 84.9, so 84; 772 x 84 = 64848.
         scan_log(772, 772) + "Scaling coefficent is 84 \n" + conversion_log(2, 1),
         tga_header(2, 1) + hex("00 50 FD  00 00 00")},
        {"no valid sample in the region", {"-n"}, small, grid, "n\n3\n3\n1\n1\n",
         scan_log(32767, -32768) + " Warning: Nodata area (probably sea) conversion!\n"
                                   "Scaling coefficent is 1 \n" + conversion_log(1, 1),
         tga_header(1, 1) + hex("00 00 00")},
        {"-n keeps valid samples off black", {"-n"}, "NCOLS 3\nNROWS 1\n", {0, -9999, 255}, "\n",
         scan_log(0, 255) + "Scaling coefficent is 255 \n" + conversion_log(3, 1),
         tga_header(3, 1) + hex("00 01 00  00 00 00  00 02 FE")},
        {"-n over the full 16-bit span", {"-n"}, "NCOLS 4\nNROWS 1\n", {-32768, 0, 32767, -9999}, "\n",
         scan_log(-32768, 32767) +
             "Warning: the samples span -32768..32767; if the grid is little-endian, say BYTEORDER I in its header\n"
             "Scaling coefficent is 0 \n" + conversion_log(4, 1),
         tga_header(4, 1) + hex("00 01 00  00 01 00  00 01 00  00 00 00")},
        {"-s with a largest sample of 0", {"-s"}, "NCOLS 2\nNROWS 1\n", {0, -5}, "\n",
         scan_log(-5, 0) + wrap_warning() + "Scaling coefficent is 1 \n" + conversion_log(2, 1),
         tga_header(2, 1) + hex("00 00 00  00 FB FF")},
        {"-s with only negative samples", {"-s"}, "NCOLS 1\nNROWS 1\n", {-10}, "\n",
         // 65535 / -10 truncates to -6553; -10 x -6553 = 65530.
         scan_log(-10, -10) + wrap_warning() + "Scaling coefficent is -6553 \n" + conversion_log(1, 1),
         tga_header(1, 1) + hex("00 FA FF")},
        {"-s 21846 truncates to 2", {"-s"}, "NCOLS 1\nNROWS 1\n", {21846}, "\n",
         scan_log(21846, 21846) + "Scaling coefficent is 2 \n" + conversion_log(1, 1),
         tga_header(1, 1) + hex("00 AC AA")},
        {"-n one valid sample", {"-n"}, "NCOLS 1\nNROWS 1\n", {-30000}, "\n",
         scan_log(-30000, -30000) + "Scaling coefficent is 65535 \n" + conversion_log(1, 1),
         tga_header(1, 1) + hex("00 01 00")},
        {"no-data from the header", {"-s"}, "NCOLS 2\nNROWS 1\nNODATA 7\n", {7, 100}, "\n",
         scan_log(100, 100) + "Scaling coefficent is 655 \n" + conversion_log(2, 1),
         tga_header(2, 1) + hex("00 00 00  00 DC FF")},
        // The wrap warning looks at valid samples only, and 0 does not wrap.
        {"-s with 0 as the lowest sample", {"-s"}, "NCOLS 3\nNROWS 1\n", {0, -9999, 255}, "\n",
         scan_log(0, 255) + "Scaling coefficent is 257 \n" + conversion_log(3, 1),
         tga_header(3, 1) + hex("00 00 00  00 00 00  00 FF FF")},
        {"-s with a negative no-data value", {"-s"}, "NCOLS 2\nNROWS 1\n", {-9999, 100}, "\n",
         scan_log(100, 100) + "Scaling coefficent is 655 \n" + conversion_log(2, 1),
         tga_header(2, 1) + hex("00 00 00  00 DC FF")},
    };
    for (const Case& c : cases) {
        // Puts the row's name in any failure message, as all rows share the checks below.
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("g.hdr"), c.header);
        write_file(dir.file("g.dem"), grid_bytes(c.grid));
        // The copy keeps the row's option order ahead of the file arguments.
        std::vector<std::string> args = c.options;
        for (const char* a : {"-h", "g.hdr", "g.dem", "g.tga"}) args.push_back(a);
        const ToolResult r = run_tool(args, dir.path, c.answer);
        // EXPECT rather than ASSERT, so one mismatch still lets the other checks and the remaining
        // rows run.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir.file("g.tga")), c.image);
        // The conversion must leave its input grid unchanged.
        EXPECT_EQ(read_file(dir.file("g.dem")), grid_bytes(c.grid));
    }
}

}  // namespace
