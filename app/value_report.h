// elevpack -i: the value range of each grid, and of the whole set, without
// writing an image.
//
// For each grid named, in order: its shape (from -h, which then describes
// every grid, or else from its own header beside it: the same name with the
// extension .HDR, or else .hdr, in place of its own, and the defaults when
// there is neither), one pass of the scan kernels over the whole grid, and
// one row of the table on standard output. A grid that fails gets its usual
// message on standard error and no row; the others are still reported. With
// more than one grid, a last row "all" gives the overall range and the sums,
// so that a set's -m LOW HIGH can be read off it. A table that cannot be
// written out (standard output on a full disk) is an error.
//
// Offers own_header_name (where a grid's own header is looked for) and
// run_value_report (the whole report; 0 when every grid was reported).
#pragma once

#include <string>

#include "app/run_state.h"

// The header names tried for a grid without -h, in order: NAME.HDR, then
// NAME.hdr, where NAME is the grid's name less its extension.
std::string own_header_name(const std::string& grid_name, bool upper_case);

int run_value_report(RunState& run, int argc, const char* const* argv);
