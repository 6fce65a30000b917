// The range the levels are scaled by: given with -m, or found by a scan of
// the region (a raw grid's, or a band's, which keeps what it read where it
// can), with the warnings the range calls for.
#pragma once

#include <string>

#include "app/pass_source.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "raster/grid_reader.h"

// A range given with -m stands for the scan's result, so the grid is read
// once. It cannot be empty, so there is no no-data case.
void use_given_range(ScaleSettings& settings);

bool scaling_stage(GridReader& reader, const Region& region, const RunState& run, ScaleSettings& settings,
                   ValueRange& scanned, const MessageSink& messages);

bool band_scaling_stage(BandRun& b, const Region& region, const std::string& input_name, SpillFile& spill_file,
                        ScaleSettings& settings, ValueRange& scanned, const MessageSink& messages);
