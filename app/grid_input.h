// The grid file of a run: opened by name, checked against the shape it is
// given, and lent to a reader. Both the conversion and the value report
// (-i) open and read their grids through here, with the same messages.
//
// Offers:
// - report_reason: the system's words for a failed call, after its error;
// - open_grid_input: opens a grid for reading and records what it is;
// - check_grid_is_raw: a grid of the wrong size that begins like a TIFF, a
//   zip archive or another known kind of file is that file;
// - check_grid_length: a regular file must hold every row up to the last
//   selected one;
// - warn_grid_size: a regular file of another size than its shape takes;
// - make_grid_reader: a reader over the open grid and a buffer of
//   grid_buffer_size bytes;
// - report_grid_read_failure: a pass that could not read the grid, and why;
// - own_header_name / header_beside: a grid's own header, the file beside it
//   with the grid's name less its extension and .HDR or else .hdr (tiles
//   come so, and GDAL writes dem.bil with dem.hdr).
#pragma once

#include <cstdio>
#include <string>

#include "app/run_messages.h"
#include "app/run_state.h"
#include "common/records.h"
#include "raster/grid_reader.h"

void report_reason(std::FILE* err, int error);

// False, with "Error opening input file %s" and its reason written, when the
// file cannot be opened or is a directory.
bool open_grid_input(const std::string& name, FilePtr& file, InputFacts& facts, std::FILE* err);

bool check_grid_is_raw(const std::string& name, const InputFacts& input, const GridInfo& grid, std::FILE* err);

bool check_grid_length(const std::string& name, const InputFacts& input, const GridInfo& grid, const Region& region,
                       std::FILE* err);

void warn_grid_size(const std::string& name, const InputFacts& input, const GridInfo& grid, std::FILE* err);

GridReader make_grid_reader(std::FILE* input, const InputFacts& facts, const GridInfo& grid, unsigned char* buffer);

void report_grid_read_failure(const std::string& name, const GridReader& reader, const MessageSink& messages);

// NAME.HDR (upper_case) or NAME.hdr, where NAME is the grid's name less its
// extension (a leading dot names a hidden file, not an extension).
std::string own_header_name(const std::string& grid_name, bool upper_case);

// The first of those that is a regular file other than the grid itself, or
// empty when there is none.
std::string header_beside(const std::string& grid_name);
