// The optional header file (.HDR): plain text that gives a grid its shape and
// its no-data value, since the grid file carries neither.
//
// It is read in pieces of at most 99 characters (a longer line arrives as
// several pieces, each taken as a line of its own). In each piece the first of
// "NROWS", "NCOLS", "NODATA" found, in that precedence, sets its field from the
// number right after the keyword; everything else is ignored. Keywords are
// case-sensitive and may stand anywhere, also inside a longer word. A later
// line overrides an earlier one.
//
// Offers:
// - apply_header_line: one piece of text applied to a grid;
// - read_header_stream: every piece of an open stream;
// - read_header_file: a header file by name, opened, read and closed.
#pragma once

#include <cstdio>
#include <sys/stat.h>

#include "common/records.h"

// Applies one piece of header text to `grid`.
void apply_header_line(const char* line, GridInfo& grid);

enum class HeaderStatus { ok, open_failed, read_failed };

// Reads every piece of an open stream into `grid`.
HeaderStatus read_header_stream(std::FILE* file, GridInfo& grid);

// Opens `path` as text, reads it and closes it. A directory counts as a file
// that cannot be opened. `opened`, when given, receives the status of the
// file that was read, so the caller can tell which file it was.
HeaderStatus read_header_file(const char* path, GridInfo& grid, struct stat* opened = nullptr);
