// The command line: the option table, the banner and usage, and the options
// before the file names.
//
// One table (command_line.cpp) names every option: its word, how many of the
// words after it are its own, how it reads them, and its usage line. The
// parser, the look for -i, --help and --version among the leading options,
// and the usage all walk it, so no option is known to one and not another.
//
// Offers:
// - print_usage: the banner and the usage lines, on the given stream;
// - answer_help_or_version: --help (the usage) or --version among the
//   leading options, answered on standard output;
// - parse_command_line: the options, read in order. The words are checked
//   whole first: an unknown option, or an image named for a format elevpack
//   does not write (.tif, .jpg, ...) without -f, stops the run before any
//   file is read. Then each header file named with -h is read at once into
//   the run's grid, and the arguments of -c, -g, -m, -r, -t and -f are
//   checked as they come, before any data file is opened; a word that is no
//   option is ignored with a warning. Whether -m has -s or -n beside it is
//   checked after the last option. A header whose samples only GDAL reads
//   is taken when it is the grid's own, the one beside it, and the grid is
//   then read through GDAL (run.ehdr_header); another such header is
//   refused. With -i among the options the names that follow them are all
//   grids: the options end at the first argument that does not begin with
//   '-' (or is "-" alone);
// - report_header_findings: the checks made after each header file, with
//   their messages.
#pragma once

#include <cstdio>

#include "app/header_file.h"
#include "app/run_state.h"

void print_usage(std::FILE* stream);

// -1 when the leading options (the words before the first that is no option,
// each option's arguments stepped over) ask neither --help nor --version;
// otherwise the first of them asked is answered on `out` and the run's
// status returned: 0, or 1 when the answer could not be written (the
// message on `err`).
int answer_help_or_version(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// False after an error whose message has been written.
bool parse_command_line(RunState& run, int argc, const char* const* argv);

// After the header file `path` is read into `grid`: a negative shape (row
// buffers cannot be sized from it) first, then the first refused line (the
// samples that GDAL reads among them, unless `gdal_reads_layout`), then the
// warnings in line order. Writes the messages; false when the run stops, in
// which case no warning is written.
bool report_header_findings(std::FILE* err, const char* path, const GridInfo& grid, const HeaderReport& report,
                            bool gdal_reads_layout);
