// What may be replaced and where, settled before anything is read: no output
// may be an input (the grid, a header, a raster's source) under another name,
// nor anything but a file of its kind (app/output_set.h's one rule), nor two
// outputs one file; a tile set's every name, and the descriptors it needs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "app/tile_set.h"
#include "raster/formats/image_format.h"

// The image replaces the file at its name, so that file must not be one of
// the inputs under another name.
bool check_output_is_not_an_input(const std::string& output_name, const std::string& input_name,
                                  const InputFacts& input, const std::vector<HeaderRecord>& headers,
                                  std::FILE* err);

// Nor may it be anything but an image: names swapped or one forgotten would
// otherwise turn a grid or a text into a picture. The destination itself is
// opened next.
bool check_output_is_an_image(const std::string& name, const ImageFormat& format, std::FILE* err);

// The sidecar's name must not lead to an input either, nor to the image's
// file, nor hold anything but an earlier sidecar; all settled before
// anything is read. An image written in place (a device, a FIFO, a stream)
// has no name of its own to put a sidecar beside (/dev/null.json): none is
// written, which the run says; a PNG still carries the text.
bool check_sidecar(const RunState& run, std::FILE* err);

// The set's shape and every tile's name, checked before anything is read.
bool prepare_tiles(const RunState& run, const ImageSize& size, TileLayout& layout, std::FILE* err);
