// elevpack -i: the value range of each grid, and of the whole set, without
// writing an image.
//
// For each grid named, in order: its shape (from -h, which then describes
// every grid, or else from its own header beside it, header_beside of
// app/grid_input.h, and the defaults when there is none), one pass of the scan kernels over the whole grid, and
// one row of the table on standard output. A grid that fails gets its usual
// message on standard error and no row; the others are still reported. With
// more than one grid, a last row "all" gives the overall range and the sums,
// so that a set's -m LOW HIGH can be read off it. A table that cannot be
// written out (standard output on a full disk) is an error.
//
// Offers run_value_report: the whole report; 0 when every grid was reported.
#pragma once

#include "app/run_state.h"

int run_value_report(RunState& run, int argc, const char* const* argv);
