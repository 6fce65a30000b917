// The console dialogue that chooses what part of the grid to convert.
//
// It reports the grid size, asks whether to take all of it, and on an answer
// beginning with "n" or "N" asks for a rectangle in one-based, inclusive
// column and row numbers. The prompts go to `out`, each flushed before its
// number is read; range errors go to `err`. Numbers are read as scanf's "%d"
// reads them (leading white space, line ends included, is skipped; text that
// is not a number stays in the input and leaves the value at 0), except that a
// number too large for 32 bits is clamped instead of overflowing. Because the
// dialogue only reads lines and numbers, it can be answered from a pipe or a
// file.
#pragma once

#include <cstdio>

#include "common/records.h"

// Reads one decimal number. False, leaving `value` alone, when none is there.
bool read_decimal(std::FILE* in, std::int32_t& value);

// The chosen rectangle in `region`. False after a range error, whose message
// has been written to `err`.
bool ask_region(const GridInfo& grid, std::FILE* in, std::FILE* out, std::FILE* err, Region& region);
