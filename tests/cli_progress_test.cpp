// Progress on a terminal: shown for large passes and erased before the next
// message; never shown for small passes or when standard error is a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include "cli_support.h"

using namespace testing_support;
using namespace cli;

namespace {

// One progress display: percentages, each drawn over the last, then erased.
const char* const progress = "(\\r +[0-9]+%)*\\r100%\\r +\\r";

// Runs the same tile three times: raw and with -n on a terminal, then with -n into a file. The
// regular expression must match the whole of standard error, so one stray byte outside the
// progress display fails the test.
TEST(CliProgress, LargePassesOnATerminal) {
    TempDir dir;
    make_default_tile(dir.file("tile.dem"));
    const ToolResult raw = run_tool_on_terminal({"tile.dem", "tile.tga"}, dir.path, "\n");
    EXPECT_EQ(raw.status, 0);
    EXPECT_TRUE(std::regex_match(raw.err, std::regex("Scaling coefficent is 1 \n"
                                                     "Writing TGA header with width = 4800  and height = 6000 \n"
                                                     "Starting conversion...\n" +
                                                     std::string(progress) + "Done!\n")))
        << raw.err;

    const ToolResult scaled = run_tool_on_terminal({"-n", "tile.dem", "tile.tga"}, dir.path, "\n");
    EXPECT_EQ(scaled.status, 0);
    // The -n run reads the grid twice, so the display appears twice, once for the scan and once
    // for the conversion. The coefficient 53 is the largest that keeps 1234 within 16 bits: 53 x
    // 1234 = 65402, while 54 x 1234 = 66636 is over 65535.
    EXPECT_TRUE(std::regex_match(scaled.err, std::regex("Starting scan ...\n" + std::string(progress) +
                                                        "Min value was 0, max value was 1234 \n"
                                                        "Scaling coefficent is 53 \n"
                                                        "Writing TGA header with width = 4800  and height = 6000 \n"
                                                        "Starting conversion...\n" +
                                                        std::string(progress) + "Done!\n")))
        << scaled.err;

    // The same run with standard error in a file: not a byte of progress.
    const ToolResult plain = run_tool({"-n", "tile.dem", "tile.tga"}, dir.path, "\n");
    EXPECT_EQ(plain.err, scan_log(0, 1234) + "Scaling coefficent is 53 \n" + conversion_log(4800, 6000));
}

TEST(CliProgress, SmallPassesShowNothing) {
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    const ToolResult r = run_tool_on_terminal({"-s", "-h", "g.hdr", "g.dem", "g.tga"}, dir.path, "\n");
    EXPECT_EQ(r.status, 0);
    // An exact comparison instead of a pattern: although this is a terminal, a single carriage
    // return would make it fail.
    EXPECT_EQ(r.err, scan_log(-1, 1286) + wrap_warning() + "Scaling coefficent is 50 \n" + conversion_log(3, 2));
}

TEST(CliProgress, ErasedBeforeAnError) {
    TempDir dir;
    make_default_tile(dir.file("tile.dem"));
    const ToolResult r = run_tool_on_terminal({"tile.dem", "/dev/full"}, dir.path, "\n");
    EXPECT_EQ(r.status, 1);
    // Writing to /dev/full fails with no space left, so the display stops before its 100%. The +
    // asks for at least one percentage, which proves that something was drawn and then blanked
    // before the error text.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Scaling coefficent is 1 \n"
                                                   "Writing TGA header with width = 4800  and height = 6000 \n"
                                                   "Starting conversion...\n(\\r +[0-9]+%)+\\r +\\r"
                                                   "Error writing output file /dev/full\nReason: No space left on device\n")))
        << r.err;
}

}  // namespace
