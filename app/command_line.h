// The command line: the banner and usage, and the options before the two
// file names.
//
// Offers:
// - print_usage: the banner and usage lines;
// - parse_command_line: the options, read in order; each header file named
//   with -h is read at once into the run's grid.
#pragma once

#include <cstdio>

#include "app/run_state.h"

void print_usage(std::FILE* err);

// False after an error whose message has been written.
bool parse_command_line(RunState& run, int argc, const char* const* argv);
