// One image, of the region's size or of the size -r asks for: its space
// reserved, its header, the pass, its sidecar under -w, and its commit with
// the sidecar (app/output_set.h), or the failure's message.
#pragma once

#include <cstdint>
#include <string>

#include "app/image_output.h"
#include "app/pass_source.h"
#include "app/run_messages.h"
#include "app/run_state.h"
#include "app/sidecar.h"
#include "raster/formats/image_format.h"

bool reserve_stage(const std::string& name, const ImageFormat& format, ImageOutput& image, const ImageSize& image_size,
                   const MessageSink& messages);

// What the sidecar says of this run, all but what the conversion counts.
SidecarFacts sidecar_facts(const RunState& run, const ValueRange& scanned);

// One image, of the region's size or of the size -r asks for, with its
// sidecar under -w.
bool image_stage(PassSource& s, RunState& run, SidecarFacts* sidecar, const MessageSink& messages);
