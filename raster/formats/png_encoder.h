// 16-bit grayscale PNG through libpng, streamed row by row into a ByteSink:
// only the current and the previous row are held, whatever the image's size.
//
// The settings were chosen by measurement on real and synthetic terrain
// (bench/png_settings): deflate level 1 with the Up filter (each row minus
// the row above, which on terrain leaves small differences) compresses a
// 4800 x 6000 tile about as well as libpng's adaptive filters at level 6, in
// a fraction of the time.
//
// Offers png_encoder_begin / png_encoder_row / png_encoder_finish /
// png_encoder_free. libpng reports its own failures by a long jump, which
// never leaves these functions; a failure of the sink is remembered by the
// sink.
#pragma once

#include <cstdint>

#include "raster/byte_sink.h"

struct PngEncoder;

// Writes the signature and the header chunk. nullptr when libpng could not
// be set up (out of memory).
PngEncoder* png_encoder_begin(ByteSink& sink, std::uint32_t width, std::uint32_t height);

// One row of width big-endian 16-bit gray values, top row first.
bool png_encoder_row(PngEncoder* png, const unsigned char* row);

// Ends the image: a tEXt chunk `keyword` = `text` after the pixels when text
// is not null (Latin-1, no NUL; keyword of 1 to 79 characters), then IEND.
bool png_encoder_finish(PngEncoder* png, const char* keyword, const char* text);

void png_encoder_free(PngEncoder* png);
