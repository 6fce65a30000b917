// The header file reader and the dialogue's number reading, on text held in
// memory. The same header cases run through the binary in
// cli_dialogue_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/header_file.h"
#include "app/region_dialogue.h"
#include "header_cases.h"
#include "support_streams.h"

namespace {

GridInfo parse(const std::string& text) {
    GridInfo grid;
    std::FILE* f = testing_support::memory_stream(text);
    EXPECT_EQ(read_header_stream(f, grid), HeaderStatus::ok);
    std::fclose(f);
    return grid;
}

TEST(HeaderReader, Cases) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        const GridInfo grid = parse(c.text);
        EXPECT_EQ(grid.rows, c.rows);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.nodata, c.nodata);
    }
}

TEST(HeaderReader, DirectoryCannotBeOpened) {
    GridInfo grid;
    EXPECT_EQ(read_header_file("/", grid), HeaderStatus::open_failed);
    EXPECT_EQ(read_header_file("/nonexistent/elevpack.hdr", grid), HeaderStatus::open_failed);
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
