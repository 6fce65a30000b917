// The binary end to end: command line, files, messages, status and the bytes
// of the image, on small grids in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_support.h"

using namespace testing_support;
using namespace cli;

namespace {

// Runs the tool in a temporary folder on grids written there, then checks exit status, the two
// output streams and the image bytes. GoogleTest builds a new fixture for each test, so no files
// pass between tests, though cases within one test share the folder. The tool starts inside that
// folder and takes relative names, while the checks open the same files through path(). The text
// fed to standard input answers the tool's questions: an empty line converts the whole grid, and
// "n" is followed by first column, last column, first row and last row, counted from one. In the
// raw images a sample becomes three bytes: zero, low byte, high byte.
struct CliRun : ::testing::Test {
    TempDir dir;
    std::string path(const std::string& name) const { return dir.file(name); }
    void small_fixture() {
        write_file(path("g.hdr"), small_header());
        write_file(path("g.dem"), small_grid());
    }
};

// A lone argument is not taken as a grid or an image name: the banner goes to standard error,
// standard output stays empty, and no file of that name appears.
TEST_F(CliRun, TooFewArgumentsPrintBannerAndTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {{}, {"only.tga"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const ToolResult r = run_tool(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, banner());
        EXPECT_FALSE(file_exists(path("only.tga")));
    }
}

TEST_F(CliRun, ConvertsSmallGridWithHeader) {
    small_fixture();
    const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "g.tga"}, dir.path, "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, size_report(3, 2));
    EXPECT_EQ(r.err, raw_log(3, 2));
    EXPECT_EQ(read_file(path("g.tga")), small_raw_image());
}

// With exactly two arguments both are file names, even one that starts with a dash, so "-s" is
// opened as a grid and fails as a missing file. With more arguments, what stands before the last
// two is read as options, and an unknown one stops the run even when a valid -h follows it.
TEST_F(CliRun, OptionsAreExaminedOnlyBeforeTheTwoNames) {
    small_fixture();
    struct Row { const char* name; std::vector<std::string> args; int status; std::string err; };
    const Row rows[] = {
        {"two arguments: -s is the grid name", {"-s", "g.dem"}, 1, "Error opening input file -s\nReason: No such file or directory\nOptions stand before the grid and image file names\n"},
        {"unknown option refused", {"-x", "-h", "g.hdr", "g.dem", "g.tga"}, 1,
         "Error: unknown option -x\nelevpack --help lists the options\n"},
        // -h names the argument right after it, wherever it stands; right
        // before the two names it would read the grid as a header and make
        // the grid name the image's, so it is refused before reading.
        {"-h right before the two names", {"-h", "g.hdr", "-h", "g.dem", "g.tga"}, 1,
         "Error: -h g.dem must be followed by the grid file and the image file\n"},
        {"missing header", {"-h", "none.hdr", "g.dem", "g.tga"}, 1, "Error opening header file none.hdr\nReason: No such file or directory\n"},
        {"directory as header", {"-h", ".", "g.dem", "g.tga"}, 1, "Error opening header file .\nReason: Is a directory\n"},
    };
    for (const Row& row : rows) {
        // Clears the image name before each case, so the check that no image exists speaks for
        // this run alone.
        SCOPED_TRACE(row.name);
        ::unlink(path("g.tga").c_str());
        const ToolResult r = run_tool(row.args, dir.path, "y\n");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        if (row.status == 0) {
            EXPECT_EQ(read_file(path("g.tga")), small_raw_image());
        } else {
            EXPECT_FALSE(file_exists(path("g.tga")));
        }
    }
}

// -s must not swallow the -h that follows it. The 3 x 2 size report shows that g.hdr was read,
// because without a header the tool assumes 4800 x 6000.
TEST_F(CliRun, HeaderAfterScaleOptionIsTheOneNamed) {
    small_fixture();
    const ToolResult r = run_tool({"-s", "-h", "g.hdr", "g.dem", "g.tga"}, dir.path, "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, size_report(3, 2));
}

// Grid and image are both opened before the size is reported, so each of these failures leaves
// standard output empty.
TEST_F(CliRun, OpeningFailures) {
    small_fixture();
    ::mkdir(path("folder").c_str(), 0755);
    // not_created is the name that must still be absent after the run. It is null where the image
    // name is a folder the test made itself, and for the image in a missing folder it names that
    // folder, which the tool must not create.
    struct Row { const char* name; std::vector<std::string> args; std::string err; const char* not_created; };
    const Row rows[] = {
        {"missing grid", {"-h", "g.hdr", "none.dem", "out.tga"}, "Error opening input file none.dem\nReason: No such file or directory\n", "out.tga"},
        {"directory as grid", {"-h", "g.hdr", "folder", "out.tga"}, "Error opening input file folder\nReason: Is a directory\n", "out.tga"},
        {"image in a missing folder", {"-h", "g.hdr", "g.dem", "nowhere/out.tga"},
         "Error opening output file nowhere/out.tga\nReason: No such file or directory\n", "nowhere"},
        {"directory as image", {"-h", "g.hdr", "g.dem", "folder"}, "Error opening output file folder\nReason: Is a directory\n", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolResult r = run_tool(row.args, dir.path, "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        if (row.not_created) {
            EXPECT_FALSE(file_exists(path(row.not_created)));
        }
    }
    // The grid was an input or stood beside the failing name in these runs, and its bytes must
    // come through unchanged.
    EXPECT_EQ(read_file(path("g.dem")), small_grid());
}

// The two parts are 250 and 254 characters, each within the usual limit of 255 for one name, while
// the whole path of 505 characters would overflow a small fixed buffer. The second run uses a
// 604-character name, which the system refuses, and the message must still carry it uncut.
TEST_F(CliRun, LongFileNames) {
    small_fixture();
    const std::string long_name = std::string(250, 'a') + "/" + std::string(250, 'b') + ".tga";
    ::mkdir(path(std::string(250, 'a')).c_str(), 0755);
    const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", long_name}, dir.path, "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path(long_name)), small_raw_image());

    const std::string missing = std::string(600, 'm') + ".dem";
    const ToolResult m = run_tool({missing, "x.tga"}, dir.path, "\n");
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, "Error opening input file " + missing + "\nReason: File name too long\n");
}

// With no header the tool falls back to 4800 columns, 6000 rows and -9999 as the void value.
TEST_F(CliRun, DefaultTileWithoutHeader) {
    // 4800 x 6000 grid of zeros but for a few known samples.
    const long columns = 4800, rows = 6000;
    {
        const int fd = ::open(path("tile.dem").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file fills it with zeros without writing them, so 57600000 bytes cost
        // almost nothing. The grid must have its full length, or the tool would refuse it as too
        // short.
        ASSERT_EQ(::ftruncate(fd, columns * rows * 2), 0);
        const std::string first = grid_bytes({0x0102, -9999});
        const std::string last = grid_bytes({-1});
        ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), 4);
        // The last sample takes the final two bytes, at offset 57599998, so a conversion that
        // stops early or slips by a sample shows at the end of the image.
        ASSERT_EQ(::pwrite(fd, last.data(), last.size(), columns * rows * 2 - 2), 2);
        ::close(fd);
    }
    const ToolResult r = run_tool({"tile.dem", "tile.tga"}, dir.path, "Y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, size_report(4800, 6000));
    EXPECT_EQ(r.err, raw_log(4800, 6000));
    const std::string image = read_file(path("tile.tga"));
    // 18 header bytes plus 4800 x 6000 x 3 pixel bytes.
    ASSERT_EQ(image.size(), 86400018u);
    // Width and height are stored low byte first: 4800 is 0x12C0, giving C0 12, and 6000 is
    // 0x1770, giving 70 17. The 18 is 24 bits per pixel, and 20 puts the first row at the top.
    EXPECT_EQ(image.substr(0, 18), hex("00 00 02 00 00 00 00 00 00 00 00 00 C0 12 70 17 18 20"));
    // 0x0102 becomes 00 02 01. The void sample -9999 becomes black, the same as the plain zero
    // after it.
    EXPECT_EQ(image.substr(18, 9), hex("00 02 01  00 00 00  00 00 00"));
    EXPECT_EQ(image.substr(image.size() - 6), hex("00 00 00  00 FF FF"));
}

// Six samples of two bytes need 12 bytes and the file has 11. The length is checked after the size
// report and the question, because the answer decides how many rows are needed.
TEST_F(CliRun, ShortGridIsAnError) {
    small_fixture();
    write_file(path("short.dem"), small_grid().substr(0, 11));
    const ToolResult r = run_tool({"-h", "g.hdr", "short.dem", "g.tga"}, dir.path, "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, size_report(3, 2));
    EXPECT_EQ(r.err, "Error: input file short.dem is too short (11 bytes, 12 needed)\n");
    EXPECT_EQ(read_file(path("g.tga")), "");

    // Only the rows up to the last selected one must be there.
    const ToolResult top = run_tool({"-h", "g.hdr", "short.dem", "g.tga"}, dir.path, "n\n1\n3\n1\n1\n");
    // Row 1 ends at byte 6, so the same 11-byte file is long enough when that row alone is
    // selected.
    EXPECT_EQ(top.status, 0) << top.err;
    EXPECT_EQ(read_file(path("g.tga")), tga_header(3, 1) + hex("00 02 01  00 04 03  00 00 00"));
}

// A pipe has no length to check in advance and cannot seek, so the tool must read it in order and
// discover a shortage on the way.
TEST_F(CliRun, GridFromPipe) {
    small_fixture();
    {
        FifoWriter writer(path("pipe.dem"), small_grid());
        const ToolResult r = run_tool({"-h", "g.hdr", "pipe.dem", "g.tga"}, dir.path, "\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path("g.tga")), small_raw_image());
    }
    {
        // Skipping forward to a later row works on a pipe too.
        FifoWriter writer(path("pipe2.dem"), small_grid());
        const ToolResult r = run_tool({"-h", "g.hdr", "pipe2.dem", "g.tga"}, dir.path, "n\n2\n3\n2\n2\n");
        EXPECT_EQ(r.status, 0) << r.err;
        // Columns 2 to 3 of row 2 start after four samples, so eight bytes are read and dropped
        // first. 0x0506 gives 00 06 05 and 300, which is 0x012C, gives 00 2C 01.
        EXPECT_EQ(read_file(path("g.tga")), tga_header(2, 1) + hex("00 06 05  00 2C 01"));
    }
    {
        // Seven bytes hold the first row and half a sample of the second, so the end comes in the
        // middle of the conversion.
        FifoWriter writer(path("pipe3.dem"), small_grid().substr(0, 7));
        const ToolResult r = run_tool({"-h", "g.hdr", "pipe3.dem", "g.tga"}, dir.path, "\n");
        EXPECT_EQ(r.status, 1);
        // The last six characters of raw_log belong to a finished run. They are cut off here, and
        // the error follows the start of the conversion instead.
        EXPECT_EQ(r.err, raw_log(3, 2).substr(0, raw_log(3, 2).size() - 6) +
                             "Error reading input file pipe3.dem\n"
                             "Reason: the grid ends before the last selected sample\n");
    }
    {
        // The scan needs the grid a second time, which a pipe cannot give:
        // refused before anything is read or asked.
        ::unlink(path("g.tga").c_str());
        // The writer has nothing to send, since the run must be refused before it reads a sample.
        FifoWriter writer(path("pipe4.dem"), "");
        const ToolResult r = run_tool({"-h", "g.hdr", "-n", "pipe4.dem", "g.tga"}, dir.path, "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: input file pipe4.dem cannot be read twice for -n; give the range with -m LOW HIGH\n");
        EXPECT_FALSE(file_exists(path("g.tga")));
    }
}

// Linux's /dev/full opens normally and fails writes with "no space left". The expected text
// therefore includes the opening messages but not the closing one, even if the error surfaces only
// when buffered data is flushed.
TEST_F(CliRun, FullDiskIsReportedAndNeverDone) {
    small_fixture();
    const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "/dev/full"}, dir.path, "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Scaling coefficent is 1 \nWriting TGA header with width = 3  and height = 2 \n"
                     "Starting conversion...\nError writing output file /dev/full\nReason: No space left on device\n");
    EXPECT_EQ(read_file(path("g.dem")), small_grid());
}

// TGA keeps width and height in 16 bits each, so 65536 would wrap to 0 if it were written
// unchecked. One case exceeds the limit in width, the other in height.
TEST_F(CliRun, ImageLargerThanTgaAllows) {
    struct Row { const char* header; const char* answer; std::string err; };
    const Row rows[] = {
        {"NCOLS 65536\nNROWS 1\n", "\n", "Error: image size 65536 x 1 exceeds the TGA limit of 65535 x 65535\n"},
        {"NCOLS 1\nNROWS 70000\n", "\n", "Error: image size 1 x 70000 exceeds the TGA limit of 65535 x 65535\n"},
    };
    write_file(path("empty.dem"), "");  // the size limit is checked before the length
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        write_file(path("big.hdr"), row.header);
        const ToolResult r = run_tool({"-h", "big.hdr", "empty.dem", "big.tga"}, dir.path, row.answer);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(read_file(path("big.tga")), "");
    }
}

// Address-space limits do not mix with the sanitizer runtime, so a
// sanitized build has no such test rather than one that skips.
#ifndef ELEVPACK_SANITIZED
TEST_F(CliRun, BuffersDoNotGrowWithTheGrid) {
    // Rows of 2000000000 columns would need 10 GB of row buffers; in 1 GB of
    // address space the run still gets to the checks that follow.
    write_file(path("wide.hdr"), "NCOLS 2000000000\nNROWS 1\n");
    write_file(path("empty.dem"), "");
    struct Row { const char* name; const char* answer; std::string out; std::string err; };
    const Row rows[] = {
        {"whole grid", "\n", size_report(2000000000, 1),
         "Error: image size 2000000000 x 1 exceeds the TGA limit of 65535 x 65535\n"},
        {"last three columns", "n\n1999999998\n2000000000\n1\n1\n",
         size_report(2000000000, 1) + rectangle_prompts(2000000000, 1),
         "Error: input file empty.dem is too short (0 bytes, 4000000000 needed)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The shell limit counts in units of 1024 bytes, so this is about 1 GB. The three-column
        // case passes the TGA limit with a width of 3 and reaches the length check, where
        // 2000000000 x 2 = 4000000000 bytes no longer fits a signed 32-bit number.
        const ToolResult r = run_tool({"-h", "wide.hdr", "empty.dem", "wide.tga"}, dir.path, row.answer, Input::text,
                                      "ulimit -v 1000000;");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(read_file(path("wide.tga")), "");
    }
}
#endif

// Opening the image for writing would empty a grid or header that is the same file, so the
// comparison has to come first. It must go by file identity, because links and roundabout paths
// give one file several names.
TEST_F(CliRun, ImageNeverReplacesAnInput) {
    small_fixture();
    // A hard link is a second name for the same file with nothing to resolve, so comparing
    // cleaned-up paths would miss it.
    ASSERT_EQ(::link(path("g.dem").c_str(), path("hard.dem").c_str()), 0);
    ASSERT_EQ(::symlink("g.dem", path("soft.tga").c_str()), 0);
    ASSERT_EQ(::symlink("g.hdr", path("soft.hdr").c_str()), 0);
    struct Row { const char* name; std::vector<std::string> args; std::string err; };
    // The path through ".." leaves the temporary folder and comes back by its own name. In the
    // last case both headers are the same file, and the message names the first one given.
    const Row rows[] = {
        {"same name as grid", {"-h", "g.hdr", "g.dem", "g.dem"},
         "Error: output file g.dem is the same file as input g.dem\n"},
        {"hard link to grid", {"-h", "g.hdr", "g.dem", "hard.dem"},
         "Error: output file hard.dem is the same file as input g.dem\n"},
        {"symbolic link to grid", {"-h", "g.hdr", "g.dem", "soft.tga"},
         "Error: output file soft.tga is the same file as input g.dem\n"},
        {"grid through another path", {"-h", "g.hdr", "./g.dem", "../" + dir.path.substr(dir.path.rfind('/') + 1) + "/g.dem"},
         "Error: output file ../" + dir.path.substr(dir.path.rfind('/') + 1) +
             "/g.dem is the same file as input ./g.dem\n"},
        {"same as header", {"-h", "g.hdr", "g.dem", "g.hdr"},
         "Error: output file g.hdr is the same file as input g.hdr\n"},
        {"symbolic link to header", {"-h", "soft.hdr", "g.dem", "g.hdr"},
         "Error: output file g.hdr is the same file as input soft.hdr\n"},
        {"second header", {"-h", "g.hdr", "-h", "soft.hdr", "g.dem", "soft.hdr"},
         "Error: output file soft.hdr is the same file as input g.hdr\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolResult r = run_tool(row.args, dir.path, "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        // Checked after each case, because one damaged input would also spoil the cases that
        // follow.
        EXPECT_EQ(read_file(path("g.dem")), small_grid());
        EXPECT_EQ(read_file(path("g.hdr")), small_header());
    }
}

// The file is 2400000000 bytes long and the selected samples start at byte 2399919994, past the
// 2147483647 that a signed 32-bit offset can hold. An offset that wrapped would read the wrong
// place or fail.
TEST_F(CliRun, RegionBeyondTwoGibibytes) {
    // 40000 x 30000 samples (2.4 GB, sparse) with real rows at the end.
    const long columns = 40000, rows = 30000;
    write_file(path("big.hdr"), "NCOLS 40000\nNROWS 30000\nNODATA -9999\n");
    {
        const int fd = ::open(path("big.dem").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Leaves a hole that reads as zeros, so little disk space is used. The second write below
        // ends exactly at the file's last byte.
        ASSERT_EQ(::ftruncate(fd, columns * rows * 2), 0);
        // Rows 29999 and 30000 (one-based), columns 39998..40000.
        const std::string a = grid_bytes({0x0A0B, -9999, 0x0C0D});
        const std::string b = grid_bytes({-2, 0x7F00, 40});
        ASSERT_EQ(::pwrite(fd, a.data(), a.size(), (29998L * columns + 39997) * 2), 6);
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), (29999L * columns + 39997) * 2), 6);
        ::close(fd);
    }
    const ToolResult raw = run_tool({"-h", "big.hdr", "big.dem", "big.tga"}, dir.path, "n\n39998\n40000\n29999\n30000\n");
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, size_report(40000, 30000) + rectangle_prompts(40000, 30000));
    EXPECT_EQ(raw.err, raw_log(3, 2));
    // Negative samples keep their two's complement bits: -2 is 0xFFFE and gives 00 FE FF. The
    // -9999 between its neighbours is void and gives zeros.
    EXPECT_EQ(read_file(path("big.tga")), tga_header(3, 2) + hex("00 0B 0A  00 00 00  00 0D 0C"
                                                                 "00 FE FF  00 00 7F  00 28 00"));

    // Normalised: -2..32512, coefficient 65535 / 32515 = 2.
    const ToolResult norm =
        run_tool({"-n", "-h", "big.hdr", "big.dem", "big.tga"}, dir.path, "n\n39998\n40000\n29999\n30000\n");
    EXPECT_EQ(norm.status, 0) << norm.err;
    // The scan leaves void samples out, or the low end would be -9999 rather than -2. The divisor
    // 32515 is 32512 + 2 + 1, and the quotient of about 2.016 is cut to 2.
    EXPECT_EQ(norm.err, scan_log(-2, 32512) +
                            "Warning: the samples span -2..32512; if the grid is little-endian, say BYTEORDER I in "
                            "its header\nScaling coefficent is 2 \n" +
                            conversion_log(3, 2));
    // (v + 2) x 2 + 1: 2571 -> 5147, 3085 -> 6175, -2 -> 1, 32512 -> 65029, 40 -> 85.
    EXPECT_EQ(read_file(path("big.tga")), tga_header(3, 2) + hex("00 1B 14  00 00 00  00 1F 18"
                                                                 "00 01 00  00 05 FE  00 55 00"));
}

// A grid of no samples would give an 18-byte image that no reader opens:
// refused before the image is opened, a rectangle or not.
TEST_F(CliRun, ZeroSizedGrids) {
    write_file(path("empty.dem"), "");
    struct Row { const char* header; long width, height; };
    const Row rows[] = {{"NCOLS 0\nNROWS 5\n", 0, 5}, {"NCOLS 7\nNROWS 0\n", 7, 0}, {"NCOLS 0\nNROWS 0\n", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        write_file(path("z.hdr"), row.header);
        const ToolResult r = run_tool({"-h", "z.hdr", "empty.dem", "z.tga"}, dir.path, "n\n1\n1\n1\n1\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: the grid has " + std::to_string(row.height) + " rows and " +
                             std::to_string(row.width) + " columns; there is nothing to convert\n");
        EXPECT_FALSE(file_exists(path("z.tga")));
    }
}

}  // namespace

namespace {

// 65535 is the largest width or height a 16-bit field holds. One grid file serves both shapes,
// since samples and pixels follow the same row-by-row order and only the header differs.
TEST_F(CliRun, LargestLinesTheFormatHolds) {
    // 65535 x 1 and 1 x 65535, converted whole; every sample distinct.
    std::vector<std::int32_t> samples;
    std::string pixels;
    for (std::int32_t i = 0; i < 65535; ++i) {
        // Values run from -32768 to 32766, so -9999 is among them, at i = 22769. The headers
        // therefore set NODATA to 40000, which no 16-bit signed sample can equal; otherwise that
        // pixel would turn black.
        const std::int32_t v = i - 32768;
        samples.push_back(v);
        const auto w = static_cast<std::uint16_t>(v);
        // The braces build a string of exactly three characters, so the leading zero byte is kept
        // rather than ending the text. For -32768, which is 0x8000, the bytes are 00 00 80.
        pixels += std::string{'\0', static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
    }
    write_file(path("line.dem"), grid_bytes(samples));
    struct Row { const char* header; unsigned width, height; };
    const Row rows[] = {{"NCOLS 65535\nNROWS 1\nNODATA 40000\n", 65535, 1}, {"NCOLS 1\nNROWS 65535\nNODATA 40000\n", 1, 65535}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        write_file(path("line.hdr"), row.header);
        const ToolResult r = run_tool({"-h", "line.hdr", "line.dem", "line.tga"}, dir.path, "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, raw_log(row.width, row.height));
        const std::string image = read_file(path("line.tga"));
        EXPECT_EQ(image.substr(0, 18), tga_header(row.width, row.height));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 196605 bytes
        // each.
        EXPECT_TRUE(image.substr(18) == pixels);
    }
}

}  // namespace
