// What a header file says about the grid's bytes, through the binary: the
// byte order each header gives, a real little-endian grid made by GDAL against
// the same heights stored big-endian, the checks after each of several header
// files, and the warning for a grid file whose size does not fit its shape.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "cli_support.h"
#include "header_cases.h"

using namespace testing_support;
using namespace cli;

namespace {

// The heights of the committed pair tests/data/little_endian.{bil,hdr},
// written by GDAL's raw writer on x86 ("BYTEORDER I"): every sample distinct,
// high and low bytes distinct, negative samples and no-data among them.
const std::vector<std::int32_t> heights = {
    0x0102, 0x0304, -9999, -1,     0x0506, 300,    12,      //
    4000,   -9999,  2950,  77,     -32768, 0x7F01, 5,       //
    1,      2,      3,     0x1234, 0x2345, -9999,  0x3456,  //
    -500,   999,    0x4567, 6,     -9999,  8,      0x5678,  //
    0x6789, 9,      10,    11,     0x789A, -2,     13,
};

std::string little_endian_bytes(const std::vector<std::int32_t>& samples) {
    std::string bytes;
    for (std::int32_t v : samples) {
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        bytes.push_back(static_cast<char>(bits & 0xFF));
        bytes.push_back(static_cast<char>(bits >> 8));
    }
    return bytes;
}

std::string fixture(const char* name) {
    return std::string(ELEVPACK_TEST_DATA) + "/" + name;
}

// Every header case that the run goes on with, on a grid file of exactly its
// shape whose first sample is stored as the bytes 01 02: the 1 x 1 rectangle
// at the top left shows the byte order the header gave (0x0102 or 0x0201).
TEST(CliHeader, CasesDecodeInTheirByteOrder) {
    for (const HeaderCase& c : header_cases()) {
        const long long samples = 1LL * c.rows * c.columns;
        if (c.stops || samples == 0 || samples > (1 << 20)) continue;
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("h.hdr"), c.text);
        write_file(dir.file("g.dem"), hex("01 02"));
        ASSERT_EQ(::truncate(dir.file("g.dem").c_str(), samples * 2), 0);
        const ToolResult r = run_tool({"-h", "h.hdr", "g.dem", "out.tga"}, dir.path, "n\n1\n1\n1\n1\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, size_report(c.columns, c.rows) + rectangle_prompts(c.columns, c.rows));
        EXPECT_EQ(r.err, c.messages + raw_log(1, 1));
        const std::string pixel = c.order == ByteOrder::little_endian ? "00 01 02" : "00 02 01";
        EXPECT_EQ(read_file(dir.file("out.tga")), tga_header(1, 1) + hex(pixel));
    }
}

TEST(CliHeader, CommittedLittleEndianPairIsWhatGdalWrites) {
    EXPECT_EQ(read_file(fixture("little_endian.bil")), little_endian_bytes(heights));
    EXPECT_EQ(read_file(fixture("little_endian.hdr")), header_text::gdal_header());
}

// The little-endian grid converts to exactly the image of the same heights
// stored big-endian: raw, -s and -n, whole and a rectangle.
TEST(CliHeader, LittleEndianGridMatchesBigEndianConversion) {
    TempDir dir;
    write_file(dir.file("be.hdr"), "NCOLS 7\nNROWS 5\nNODATA -9999\n");
    write_file(dir.file("be.dem"), grid_bytes(heights));
    std::string raw_pixels;
    for (std::int32_t v : heights) {
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        raw_pixels += v == -9999 ? std::string(3, '\0')
                                 : std::string{'\0', static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
    }
    struct Row { const char* name; std::vector<std::string> options; const char* answers; };
    const Row rows[] = {
        {"raw, whole", {}, "\n"},
        {"-s, whole", {"-s"}, "\n"},
        {"-n, whole", {"-n"}, "\n"},
        {"raw, rectangle", {}, "n\n2\n6\n2\n4\n"},
        {"-s, rectangle", {"-s"}, "n\n2\n6\n2\n4\n"},
        {"-n, rectangle", {"-n"}, "n\n2\n6\n2\n4\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> be_args = row.options, le_args = row.options;
        for (const std::string& a : {std::string("-h"), std::string("be.hdr"), std::string("be.dem"),
                                     std::string("be.tga")})
            be_args.push_back(a);
        for (const std::string& a : {std::string("-h"), fixture("little_endian.hdr"), fixture("little_endian.bil"),
                                     std::string("le.tga")})
            le_args.push_back(a);
        const ToolResult be = run_tool(be_args, dir.path, row.answers);
        const ToolResult le = run_tool(le_args, dir.path, row.answers);
        EXPECT_EQ(be.status, 0) << be.err;
        EXPECT_EQ(le.status, 0);
        EXPECT_EQ(le.out, be.out);
        // The heights span the whole 16-bit range: read big-endian without a
        // word on the byte order, the scan says it may be the other one; the
        // little-endian grid's header says BYTEORDER I, so it stays silent.
        const std::string span_warning =
            "Warning: the samples span -32768..32513; if the grid is little-endian, say BYTEORDER I in its header\n";
        std::string be_err = be.err;
        const std::size_t at = be_err.find(span_warning);
        EXPECT_EQ(at != std::string::npos, !row.options.empty());
        if (at != std::string::npos) be_err.erase(at, span_warning.size());
        EXPECT_EQ(le.err, be_err);
        const std::string image = read_file(dir.file("le.tga"));
        EXPECT_EQ(image, read_file(dir.file("be.tga")));
        if (row.options.empty() && row.answers[0] == '\n') {
            EXPECT_EQ(image, tga_header(7, 5) + raw_pixels);
        }
    }
}

// Each header file is checked once it is read, against the grid as it
// stands then; a later file overrides an earlier one.
TEST(CliHeader, SeveralHeaderFiles) {
    const std::string image = small_raw_image();
    struct Row {
        const char* name;
        const char* first;
        const char* second;
        bool little_endian_grid;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {"later file sets big-endian", "BYTEORDER I\nNCOLS 3\nNROWS 2\n", "BYTEORDER M\n", false, 0, raw_log(3, 2)},
        {"later file sets little-endian", "NCOLS 3\nNROWS 2\n", "byteorder lsbfirst\n", true, 0, raw_log(3, 2)},
        {"byte order kept from an earlier file", "BYTEORDER L\n", "NCOLS 3\nNROWS 2\n", true, 0, raw_log(3, 2)},
        {"row bytes against the earlier file's columns", "NCOLS 3\nNROWS 2\n", "TOTALROWBYTES 6\n", false, 0,
         raw_log(3, 2)},
        {"row bytes judged before the later NCOLS", "TOTALROWBYTES 6\n", "NCOLS 3\nNROWS 2\n", false, 1,
         "Error in header file first.hdr: TOTALROWBYTES 6 is not supported\n"},
        {"warnings of the first file, then the second one's error", "ncols 3\nNROWS = 2\n", "NBITS 8\n", false, 1,
         "Warning: header file first.hdr: ncols is not read; the keywords are NROWS, NCOLS and NODATA in "
         "capitals\n"
         "Warning: header file first.hdr: NROWS set to 0 by \"NROWS = 2\"\n"
         "Error in header file second.hdr: NBITS 8 is read through GDAL, which takes the header beside the grid\n"
         "g.dem has no header beside it; GDAL reads the one at g.hdr\n"},
        {"warnings of each file as it is read", "NCOLS 3\nNROWS 2\nNCOLS: 3\nNCOLS 3\n", "nrows 2\n", false, 0,
         "Warning: header file first.hdr: NCOLS set to 0 by \"NCOLS: 3\"\n"
         "Warning: header file second.hdr: nrows is not read; the keywords are NROWS, NCOLS and NODATA in "
         "capitals\n"
         "Warning: header file second.hdr sets nothing; the grid keeps its shape of 2 rows and 3 columns\n" +
             raw_log(3, 2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir.file("first.hdr"), row.first);
        write_file(dir.file("second.hdr"), row.second);
        write_file(dir.file("g.dem"), row.little_endian_grid ? hex("02 01  04 03  F1 D8  FF FF  06 05  2C 01")
                                                             : small_grid());
        const ToolResult r =
            run_tool({"-h", "first.hdr", "-h", "second.hdr", "g.dem", "out.tga"}, dir.path, "\n");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        if (row.status == 0) {
            EXPECT_EQ(r.out, size_report(3, 2));
            EXPECT_EQ(read_file(dir.file("out.tga")), image);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(file_exists(dir.file("out.tga")));
        }
    }
}

// A regular grid file of another size than rows x columns x 2 bytes is
// converted as told, with a warning after the length check and before the
// scan; a file too short for the selected rows stays an error.
TEST(CliHeader, GridSizeDoesNotMatchItsShape) {
    const std::string grid = small_grid();  // 3 x 2, 12 bytes
    const std::string first_row = grid.substr(0, 6);
    const std::string warning_18 = "Warning: input file g.dem holds 18 bytes, but 2 rows of 3 columns take 12\n";
    struct Row {
        const char* name;
        const char* header;
        std::vector<std::string> options;  // before the grid's name
        std::string bytes;
        const char* grid_name;
        const char* answers;
        int status;
        std::string out, err, image;
    };
    const Row rows[] = {
        {"exact size is silent", small_header(), {"-h", "g.hdr"}, grid, "g.dem", "\n", 0, size_report(3, 2),
         raw_log(3, 2), small_raw_image()},
        {"a row too many", small_header(), {"-h", "g.hdr"}, grid + first_row, "g.dem", "\n", 0, size_report(3, 2),
         warning_18 + raw_log(3, 2), small_raw_image()},
        {"one byte too many", small_header(), {"-h", "g.hdr"}, grid + "x", "g.dem", "\n", 0, size_report(3, 2),
         "Warning: input file g.dem holds 13 bytes, but 2 rows of 3 columns take 12\n" + raw_log(3, 2),
         small_raw_image()},
        {"header with too few columns", "NCOLS 2\nNROWS 2\n", {"-h", "g.hdr"}, grid, "g.dem", "\n", 0,
         size_report(2, 2),
         "Warning: input file g.dem holds 12 bytes, but 2 rows of 2 columns take 8\n" + raw_log(2, 2),
         tga_header(2, 2) + hex("00 02 01  00 04 03  00 00 00  00 FF FF")},
        {"short file, rectangle within it", small_header(), {"-h", "g.hdr"}, first_row, "g.dem", "n\n1\n3\n1\n1\n", 0,
         size_report(3, 2) + rectangle_prompts(3, 2),
         "Warning: input file g.dem holds 6 bytes, but 2 rows of 3 columns take 12\n" + raw_log(3, 1),
         tga_header(3, 1) + hex("00 02 01  00 04 03  00 00 00")},
        {"short file for the region stays an error", small_header(), {"-h", "g.hdr"}, first_row, "g.dem", "\n", 1,
         size_report(3, 2), "Error: input file g.dem is too short (6 bytes, 12 needed)\n", ""},
        {"before the scan", small_header(), {"-n", "-h", "g.hdr"}, grid + first_row, "g.dem", "\n", 0,
         size_report(3, 2), warning_18 + scan_log(-1, 1286) + "Scaling coefficent is 50 \n" + conversion_log(3, 2),
         tga_header(3, 2) + hex("00 97 32  00 FB 96  00 00 00  00 01 00  00 5F FB  00 CB 3A")},
        {"a device is not measured", small_header(), {"-h", "g.hdr"}, "", "/dev/zero", "\n", 0, size_report(3, 2),
         raw_log(3, 2), tga_header(3, 2) + std::string(18, '\0')},
        // -H is no option: the run stops before the default tile shape is
        // taken for a grid of one such row, and nothing is asked.
        {"mistyped -h", small_header(), {"-H", "g.hdr"}, std::string(9600, '\0'), "g.dem", "n\n1\n1\n1\n1\n", 1, "",
         "Error: unknown option -H\nelevpack --help lists the options\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir.file("g.hdr"), row.header);
        write_file(dir.file("g.dem"), row.bytes);
        std::vector<std::string> args = row.options;
        args.push_back(row.grid_name);
        args.push_back("out.tga");
        const ToolResult r = run_tool(args, dir.path, row.answers);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        if (row.status == 0) {
            EXPECT_EQ(read_file(dir.file("out.tga")), row.image);
        }
    }
}

}  // namespace
