// -t: the image as a set of tiles (app/tile_set.h), fed by the pass that
// suits the source and the format, given their names together at the end.
#pragma once

#include "app/pass_source.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "app/sidecar.h"
#include "app/tile_set.h"

// -t: the image as a set of tiles, given their names together at the end.
bool tile_stage(PassSource& s, RunState& run, const TileLayout& layout, TileSet& set,
                const SidecarFacts* sidecar, const MessageSink& messages);
