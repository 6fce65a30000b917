// The optional header file (.HDR): plain text that gives a grid its shape and
// its no-data value, since the grid file carries neither.
//
// It is read in pieces of at most 99 characters (a longer line arrives as
// several pieces, each taken as a line of its own). In each piece the first of
// "NROWS", "NCOLS", "NODATA" found, in that precedence, sets its field from the
// number right after the keyword; everything else is ignored. Keywords are
// case-sensitive and may stand anywhere, also inside a longer word. A later
// line overrides an earlier one.
#pragma once

#include <cstdio>
#include <sys/types.h>

#include "common/records.h"

// Which file a name led to, so that the image can be kept from replacing an
// input under another name (a hard or symbolic link).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;
};

// Applies one piece of header text to `grid`.
void apply_header_line(const char* line, GridInfo& grid);

enum class HeaderStatus { ok, open_failed, read_failed };

// Reads every piece of an open stream into `grid`.
HeaderStatus read_header_stream(std::FILE* file, GridInfo& grid);

// Opens `path` as text, reads it and closes it. A directory counts as a file
// that cannot be opened. `identity`, when given, receives the file's identity.
HeaderStatus read_header_file(const char* path, GridInfo& grid, FileIdentity* identity = nullptr);
