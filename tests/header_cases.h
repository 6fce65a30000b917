// Header file cases shared by the in-memory and the end-to-end tests: the
// text of a header file and the grid shape it must give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HeaderCase {
    const char* name;
    std::string text;
    std::int32_t rows, columns, nodata;
};

inline std::vector<HeaderCase> header_cases() {
    // 99 characters, then "NROWS 9": read as two lines, so both count.
    const std::string long_line = "NCOLS 3 " + std::string(91, 'x') + "NROWS 9\n";
    return {
        {"blanks and CRLF", "NROWS         6000\r\nNCOLS 2\r\n", 6000, 2, -9999},
        {"every keyword", "NCOLS 4\nNROWS 3\nNODATA -32768\n", 3, 4, -32768},
        {"NODATA then blank", "NROWS 0\nNODATA -9999\n", 0, 4800, -9999},
        {"underscore after NODATA", "NROWS 0\nNODATA_VALUE -9999\n", 0, 4800, 0},
        {"lower case ignored", "ncols 100\nNROWS 0\n", 0, 4800, -9999},
        {"NROWS wins on a line", "NCOLS 10 NROWS 20\nNCOLS 0\n", 20, 0, -9999},
        {"keyword alone", "NROWS\nNCOLS 7\n", 0, 7, -9999},
        {"equals sign", "NCOLS = 4800\nNROWS 5\n", 5, 0, -9999},
        {"only NCOLS", "NCOLS 0\n", 6000, 0, -9999},
        {"empty file", "", 6000, 4800, -9999},
        {"later line wins", "NROWS 5\nNCOLS 0\nNROWS 8\n", 8, 0, -9999},
        {"inside a word", "XNROWSY 0\nMYNCOLS 3\n", 0, 3, -9999},
        {"plus sign", "NROWS +2\nNCOLS +0\n", 2, 0, -9999},
        {"tab and vertical tab", "NROWS\t\v 4\nNCOLS 0\n", 4, 0, -9999},
        {"line past 99 characters", long_line, 9, 3, -9999},
        {"piece boundary splits keyword", "NCOLS 0 " + std::string(88, 'x') + "NROWS 9\n", 6000, 0, -9999},
        {"huge number clamps", "NROWS 0\nNCOLS 0\nNODATA 99999999999999999999\n", 0, 0, 2147483647},
        {"huge negative clamps", "NROWS 0\nNODATA -99999999999\n", 0, 4800, -2147483647 - 1},
        {"digits end at first non-digit", "NROWS 1e3\nNCOLS 0\n", 1, 0, -9999},
    };
}
