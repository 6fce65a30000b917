// The header file reader and the dialogue's number reading, on text held in
// memory. The same header cases run through the binary in
// cli_dialogue_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/command_line.h"
#include "app/header_file.h"
#include "app/region_dialogue.h"
#include "header_cases.h"
#include "support_streams.h"

namespace {

struct Parsed {
    GridInfo grid;
    HeaderReport report;
    std::string messages;
    bool goes_on = false;
};

// Reads `text` as header file h.hdr and writes what the run would write
// about it.
Parsed parse(const std::string& text) {
    Parsed p;
    std::FILE* f = testing_support::memory_stream(text);
    EXPECT_EQ(read_header_stream(f, p.grid, p.report), HeaderStatus::ok);
    std::fclose(f);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&buffer, &size);
    EXPECT_NE(err, nullptr);
    p.goes_on = report_header_findings(err, "h.hdr", p.grid, p.report, false);
    std::fclose(err);
    p.messages.assign(buffer, size);
    std::free(buffer);
    return p;
}

TEST(HeaderReader, Cases) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.text);
        EXPECT_EQ(p.grid.rows, c.rows);
        EXPECT_EQ(p.grid.columns, c.columns);
        EXPECT_EQ(p.grid.nodata, c.nodata);
        EXPECT_EQ(p.grid.byte_order, c.order);
        EXPECT_EQ(p.messages, c.messages);
        EXPECT_EQ(p.goes_on, !c.stops);
    }
}

// The stream is read as fgets reads it: a 0 byte ends what the keywords see
// of a piece, but not the piece.
TEST(HeaderReader, ZeroByteInALine) {
    const Parsed p = parse(std::string("NROWS 7\0NCOLS 9\nNCOLS 3\0 7\nBYTEORDER\0I\n", 39));
    EXPECT_EQ(p.grid.rows, 7);
    EXPECT_EQ(p.grid.columns, 3);
    EXPECT_EQ(p.grid.byte_order, ByteOrder::little_endian);
    EXPECT_EQ(p.messages, "");
}

TEST(HeaderReader, LongValueIsCutInTheMessage) {
    const std::string value(300, 'Q');
    const Parsed p = parse("PIXELTYPE " + value + "\n");
    EXPECT_EQ(p.messages, header_text::refused("PIXELTYPE", value.substr(0, 256)));
    // Compared in full, not by the part shown: 300 digits that make 16.
    const Parsed q = parse("NBITS " + std::string(298, '0') + "16\n");
    EXPECT_EQ(q.messages, "");
}

// A header file starts from the grid as the earlier ones left it: its byte
// order, and the columns its row bytes are judged against.
TEST(HeaderReader, LaterFileStartsFromTheEarlierOne) {
    Parsed p;
    for (const char* text : {"BYTEORDER I\nNCOLS 7\n", "TOTALROWBYTES 14\n"}) {
        std::FILE* f = testing_support::memory_stream(text);
        p.report = HeaderReport{};
        EXPECT_EQ(read_header_stream(f, p.grid, p.report), HeaderStatus::ok);
        std::fclose(f);
    }
    EXPECT_EQ(p.grid.byte_order, ByteOrder::little_endian);
    EXPECT_FALSE(p.report.refusal.found);
}

TEST(HeaderReader, DirectoryCannotBeOpened) {
    GridInfo grid;
    HeaderReport report;
    EXPECT_EQ(read_header_file("/", grid, report), HeaderStatus::open_failed);
    EXPECT_EQ(read_header_file("/nonexistent/elevpack.hdr", grid, report), HeaderStatus::open_failed);
}

TEST(ReadDecimal, ScanfLikeWithClamping) {
    struct Row { const char* name; const char* input; bool ok; std::int32_t value; const char* left; };
    const Row rows[] = {
        {"plain", "42\n", true, 42, "\n"},
        {"leading lines and blanks", " \n\t 7 8", true, 7, " 8"},
        {"sign", "-15x", true, -15, "x"},
        {"plus", "+3", true, 3, ""},
        {"letters stay", "abc", false, 0, "abc"},
        {"lone sign is consumed", "-x", false, 0, "x"},
        {"empty", "", false, 0, ""},
        {"too large", "99999999999999999999999 1", true, 2147483647, " 1"},
        {"too small", "-2147483649", true, -2147483647 - 1, ""},
        {"limit", "2147483647", true, 2147483647, ""},
        {"leading zeros", "0000000000000000000000012", true, 12, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::FILE* f = testing_support::memory_stream(row.input);
        std::int32_t value = 0;
        EXPECT_EQ(read_decimal(f, value), row.ok);
        EXPECT_EQ(value, row.value);
        std::string rest;
        for (int c; (c = std::getc(f)) != EOF;) rest.push_back(static_cast<char>(c));
        EXPECT_EQ(rest, row.left);
        std::fclose(f);
    }
}

}  // namespace
