// The grid file of a run: opened by name, checked against the shape it is
// given, and lent to a reader. Both the conversion and the value report
// (-i) open their grids here, with the same messages.
//
// Offers:
// - open_grid_input: opens a grid for reading and records what it is;
// - check_grid_length: a regular file must hold every row up to the last
//   selected one;
// - warn_grid_size: a regular file of another size than its shape takes;
// - make_grid_reader: a reader over the open grid and a buffer of
//   grid_buffer_size bytes.
#pragma once

#include <cstdio>
#include <string>

#include "app/run_state.h"
#include "common/records.h"
#include "raster/grid_reader.h"

// False, with "Error opening input file %s" written, when the file cannot
// be opened or is a directory.
bool open_grid_input(const std::string& name, FilePtr& file, InputFacts& facts, std::FILE* err);

bool check_grid_length(const std::string& name, const InputFacts& input, const GridInfo& grid, const Region& region,
                       std::FILE* err);

void warn_grid_size(const std::string& name, const InputFacts& input, const GridInfo& grid, std::FILE* err);

GridReader make_grid_reader(std::FILE* input, const InputFacts& facts, const GridInfo& grid, unsigned char* buffer);
