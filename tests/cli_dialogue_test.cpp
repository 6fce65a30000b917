// The header file and the region dialogue through the binary: what the user
// sees on each stream, the status, and which rectangle is converted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli_support.h"
#include "header_cases.h"

using namespace testing_support;
using namespace cli;

namespace {

// Each header case runs on a zero-byte grid, so every run ends with status 1 and the text on the
// two streams shows how far it got: stopped by the header, refused for an empty shape, or halted
// by the length check. The last of these also proves which shape was read, since the error names
// the bytes that shape needs.
TEST(CliHeader, CasesThroughTheBinary) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("h.hdr"), c.text);
        write_file(dir.file("empty.dem"), "");
        // The bare line end answers the region question with the whole grid, so the length check
        // covers all rows and columns.
        const ToolResult r = run_tool({"-h", "h.hdr", "empty.dem", "out.tga"}, dir.path, "\n");
        if (c.stops) {
            EXPECT_EQ(r.status, 1);
            // A refused header ends the run before the size report, which would otherwise be the
            // first text on standard output.
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, binary_messages(c));
            EXPECT_FALSE(file_exists(dir.file("out.tga")));  // stopped before any data file
            continue;
        }
        // Two bytes per sample. The 2LL comes first so that the whole product is computed in 64
        // bits: 70000 x 70000 samples need 9800000000 bytes, beyond a 32-bit int.
        const long long needed = 2LL * c.rows * c.columns;
        if (needed == 0) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 1);
            // Messages about the header come before the error that ends the run, because the
            // header is read before the shape is judged.
            EXPECT_EQ(r.err, c.messages + "Error: the grid has " + std::to_string(c.rows) + " rows and " +
                                 std::to_string(c.columns) + " columns; there is nothing to convert\n");
            EXPECT_FALSE(file_exists(dir.file("out.tga")));
        } else {
            EXPECT_EQ(r.out, size_report(c.columns, c.rows));
            EXPECT_EQ(r.status, 1);
            // For 2 rows of 3 columns the message must ask for 2 * 2 * 3 = 12 bytes.
            EXPECT_EQ(r.err, c.messages + "Error: input file empty.dem is too short (0 bytes, " +
                                 std::to_string(needed) + " needed)\n");
        }
    }
}

TEST(CliHeader, Failures) {
    // A null text means the test writes no header for that row: the name is a directory, a system
    // path or absent. An empty text still creates the file.
    struct Row { const char* name; std::string header_name; const char* text; std::string err; };
    const Row rows[] = {
        {"negative rows", "h.hdr", "NROWS -5\nNCOLS 3\n",
         "Error in header file h.hdr: negative number of rows or columns\n"},
        {"negative columns", "h.hdr", "NCOLS -2147483648\n",
         "Error in header file h.hdr: negative number of rows or columns\n"},
        {"huge negative clamps and is refused", "h.hdr", "NCOLS -99999999999999\n",
         "Error in header file h.hdr: negative number of rows or columns\n"},
        {"directory", "folder", nullptr, "Error opening header file folder\nReason: Is a directory\n"},
        {"missing", "missing.hdr", nullptr,
         "Error opening header file missing.hdr\nReason: No such file or directory\n"},
        {"unreadable", "/proc/self/mem", nullptr,
         "Error reading header file /proc/self/mem\nReason: Input/output error\n"},
        // A header that never ends is no header.
        {"endless", "/dev/zero", nullptr, "Error in header file /dev/zero: longer than 1 MiB; not a header\n"},
        {"longer than 1 MiB", "big.hdr", "", "Error in header file big.hdr: longer than 1 MiB; not a header\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        ::mkdir(dir.file("folder").c_str(), 0755);
        // This has to stay ahead of the big.hdr write below: the row for that name has an empty
        // text, which would otherwise replace the oversized header. That header is 16 bytes of
        // keywords plus 1048576 - 15 fill bytes, 1048577 in all.
        if (row.text) write_file(dir.file(row.header_name), row.text);
        // One byte more than 1 MiB; exactly 1 MiB is read.
        write_file(dir.file("big.hdr"), "NROWS 2\nNCOLS 3\n" + std::string((1 << 20) - 15, '#'));
        // The grid is valid, so the header is the one thing that can fail the run.
        write_file(dir.file("g.dem"), small_grid());
        const ToolResult r = run_tool({"-h", row.header_name, "g.dem", "out.tga"}, dir.path, "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        EXPECT_FALSE(file_exists(dir.file("out.tga")));  // stopped before any data file
    }
}

TEST(CliHeader, NodataFromHeaderMakesBlack) {
    TempDir dir;
    // The underscore makes the no-data value 0.
    write_file(dir.file("h.hdr"), "NCOLS 3\nNROWS 1\nNODATA_VALUE -9999\n");
    write_file(dir.file("g.dem"), grid_bytes({0, -9999, 1}));
    const ToolResult r = run_tool({"-h", "h.hdr", "g.dem", "out.tga"}, dir.path, "\n");
    EXPECT_EQ(r.status, 0);
    // Each pixel is a zero byte, then the low and the high byte of the level. With no-data at 0,
    // -9999 is an ordinary sample and keeps its bits: 0xD8F1, stored as F1 D8.
    EXPECT_EQ(read_file(dir.file("out.tga")), tga_header(3, 1) + hex("00 00 00  00 F1 D8  00 01 00"));
}

// One conversation and its outcome. An empty err selects the checks for a finished run, and image
// is compared only then.
struct DialogueCase {
    const char* name;
    std::string input;
    Input mode;
    bool prompts;       // the four rectangle prompts are written
    std::string err;    // empty: a complete run
    std::string image;  // for a complete run
};

// Numbers are entered as x1, x2, y1, y2 but checked as x1, y1, x2, y2, counted from 1 with both
// ends included. Input 2, 1, 5, 1 on the 3 x 2 grid has both x2 below x1 and y1 too large, and
// must report the start row. Input that ends after x1 = 2 also reports the start row, since the
// missing y1 is checked before the missing x2.
TEST(CliDialogue, Table) {
    const std::string whole = small_raw_image();
    // The uneven spacing inside the brackets is part of the expected text, as standard error is
    // compared byte for byte.
    const std::string start_column = "ERROR in start column range [ 1 <= start column <=3]\n";
    const std::string start_row = "ERROR in start row range [ 1 <= start row <= 2]\n";
    const std::string end_column = "ERROR in end column range [ start column <= end column <= 3]\n";
    const std::string end_row = "ERROR in end row range [ start row <= end row <= 2]\n";
    // Only the first character of the answer counts: n or N asks for a rectangle, anything else, a
    // leading blank included, takes the whole grid. In the "no" row, columns 2 to 3 of row 2 hold
    // 0x0506 and 300 (0x012C), hence the pixels 00 06 05 and 00 2C 01.
    const DialogueCase cases[] = {
        {"n takes a rectangle", "n\n1\n3\n1\n2\n", Input::text, true, "", whole},
        {"N, 1 x 1", "N\n2\n2\n2\n2\n", Input::text, true, "", tga_header(1, 1) + hex("00 06 05")},
        {"no", "no\n2\n3\n2\n2\n", Input::text, true, "", tga_header(2, 1) + hex("00 06 05  00 2C 01")},
        {"Nope, numbers on one line", "Nope\n1 1 2 2\n", Input::text, true, "",
         tga_header(1, 1) + hex("00 FF FF")},
        {"y", "y\n", Input::text, false, "", whole},
        {"Y", "Y\n", Input::text, false, "", whole},
        {"blank before n", " n\n1\n1\n1\n1\n", Input::text, false, "", whole},
        {"empty line", "\n", Input::text, false, "", whole},
        {"no input at all", "", Input::text, false, "", whole},
        {"standard input closed", "", Input::closed, false, "", whole},
        {"answer without line end", "n", Input::text, true, start_column, ""},
        {"letters at the first prompt", "n\nabc\n", Input::text, true, start_column, ""},
        {"input ends after the answer", "n\n", Input::text, true, start_column, ""},
        {"input ends after x1", "n\n2\n", Input::text, true, start_row, ""},
        {"input ends after x2", "n\n1\n3\n", Input::text, true, start_row, ""},
        {"input ends after y1", "n\n1\n3\n2\n", Input::text, true, end_row, ""},
        {"x1 too large", "n\n4\n4\n1\n1\n", Input::text, true, start_column, ""},
        {"x1 zero", "n\n0\n1\n1\n1\n", Input::text, true, start_column, ""},
        {"y1 checked before x2", "n\n2\n1\n5\n1\n", Input::text, true, start_row, ""},
        {"x2 below x1", "n\n2\n1\n1\n1\n", Input::text, true, end_column, ""},
        {"x2 beyond the grid", "n\n1\n4\n1\n1\n", Input::text, true, end_column, ""},
        {"y2 below y1", "n\n1\n1\n2\n1\n", Input::text, true, end_row, ""},
        {"y2 beyond the grid", "n\n1\n1\n1\n3\n", Input::text, true, end_row, ""},
        {"number beyond 32 bits", "n\n99999999999999999999\n1\n1\n1\n", Input::text, true, start_column, ""},
        {"negative beyond 32 bits", "n\n1\n3\n-99999999999\n1\n", Input::text, true, start_row, ""},
        {"clamped number does not stop later reads", "n\n1\n99999999999\n1\n1\n", Input::text, true,
         end_column, ""},
        // The answer is read to its line end; the rest of a long line is no number.
        {"answer longer than 19 characters", "nnnnnnnnnnnnnnnnnnn9\n2\n3\n1\n1\n", Input::text, true, "",
         tga_header(2, 1) + hex("00 04 03  00 00 00")},
        {"long answer not starting with n", "yyyyyyyyyyyyyyyyyyyn\n", Input::text, false, "", whole},
    };
    for (const DialogueCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("g.hdr"), small_header());
        write_file(dir.file("g.dem"), small_grid());
        const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "g.tga"}, dir.path, c.input, c.mode);
        // All four prompts are expected even where the first number is already bad, so the range
        // checks may not cut the dialogue short.
        EXPECT_EQ(r.out, size_report(3, 2) + (c.prompts ? rectangle_prompts(3, 2) : ""));
        if (c.err.empty()) {
            // Bytes 12 and 14 are the low bytes of the TGA header's little-endian width and
            // height. They suffice because no expected image exceeds 3 x 2; larger ones would need
            // bytes 13 and 15 too.
            const unsigned width = static_cast<unsigned char>(c.image[12]);
            const unsigned height = static_cast<unsigned char>(c.image[14]);
            EXPECT_EQ(r.status, 0);
            // The log must name the size of the chosen rectangle, not that of the grid.
            EXPECT_EQ(r.err, raw_log(width, height));
            EXPECT_EQ(read_file(dir.file("g.tga")), c.image);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(read_file(dir.file("g.tga")), "");  // opened, left empty
        }
        // Holds for finished and refused runs alike: the input grid is never altered, though its
        // name differs from the image's only in the extension.
        EXPECT_EQ(read_file(dir.file("g.dem")), small_grid());
    }
}

}  // namespace
