// The command line: the banner and usage, and the options before the two
// file names.
//
// Offers:
// - print_usage: the banner and usage lines;
// - parse_command_line: the options, read in order (one that is unknown is
//   ignored, with a warning when it begins with "-"); each header file named
//   with -h is read at once into the run's grid, and the arguments of -c and
//   -m are checked as they come, before any data file is opened. Whether -m
//   has -s or -n beside it is checked after the last option. With -i among
//   the options the names that follow them are all grids: the options end
//   at the first argument that does not begin with '-' (or is "-" alone),
//   and the argument of -h is the header's alone;
// - report_header_findings: the checks made after each header file, with
//   their messages.
#pragma once

#include <cstdio>

#include "app/header_file.h"
#include "app/run_state.h"

void print_usage(std::FILE* err);

// False after an error whose message has been written.
bool parse_command_line(RunState& run, int argc, const char* const* argv);

// After the header file `path` is read into `grid`: a negative shape (row
// buffers cannot be sized from it) first, then the first refused line (a
// refused layout with how to convert `grid_name`), then the warnings in line
// order. Writes the messages; false when the run stops, in which case no
// warning is written.
bool report_header_findings(std::FILE* err, const char* path, const char* grid_name, const GridInfo& grid,
                            const HeaderReport& report);
