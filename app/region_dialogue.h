// The console dialogue that chooses what part of the grid to convert.
//
// It reports the grid size, asks whether to take all of it, and on an answer
// beginning with "n" or "N" asks for a rectangle in one-based, inclusive
// column and row numbers. The prompts go to `out`, each flushed before its
// number is read. Numbers are read as scanf's "%d" reads them (leading white
// space, line ends included, is skipped; text that is not a number stays in
// the input and leaves the value at 0), except that a number too large for
// 32 bits is clamped instead of overflowing. The answer to the question is
// read up to its line end; after each number the character that ends it is
// read, and both characters of a CR LF. Because the dialogue only reads lines
// and numbers, it can be answered from a pipe or a file, and a grid may
// follow the answers in the same stream.
//
// Offers:
// - read_decimal: one number, as the prompts read it;
// - check_rectangle: the four checks of a typed rectangle, in their order
//   (also for a rectangle given on the command line);
// - report_grid_size: the size report that opens the dialogue, also written
//   when the command line chooses the region;
// - ask_region: the whole dialogue.
// Nothing here writes an error; the caller names the failed check.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/records.h"

// Reads one decimal number. False, leaving `value` alone, when none is there.
bool read_decimal(std::FILE* in, std::int32_t& value);

// Which check a rectangle failed first, if any.
enum class RegionCheck { ok, start_column, start_row, end_column, end_row };

// Checks x1..x2, y1..y2 (one-based, inclusive) against the grid in the order
// start column, start row, end column, end row, and gives the region when
// all pass.
RegionCheck check_rectangle(const GridInfo& grid, std::int32_t x1, std::int32_t x2, std::int32_t y1,
                            std::int32_t y2, Region& region);

// ".DEM file width = %d, height = %d\n" on `out`, flushed.
void report_grid_size(const GridInfo& grid, std::FILE* out);

// The chosen rectangle in `region` when the result is RegionCheck::ok.
RegionCheck ask_region(const GridInfo& grid, std::FILE* in, std::FILE* out, Region& region);
