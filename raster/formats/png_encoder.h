// 16-bit grayscale PNG, streamed row by row into a ByteSink, its pixels
// deflated in bands of rows that the run's workers compress side by side.
//
// The rows per band follow from the image's width alone (png_band_rows), so
// the bands, and with them every byte of the file, are the same for any
// number of threads. Each band is filtered with the Up filter (its first row
// against the last row of the band above) and deflated on its own as raw
// deflate, primed with the last 32 KiB of the band above so that it
// compresses as one stream would, and ended by a sync flush at a byte
// boundary (the last band by the stream's end): the bands joined in order
// are one zlib stream, whose Adler-32 is combined from theirs. The thread
// that feeds the rows writes the finished bands in order, as IDAT chunks of
// 256 KiB, then the tEXt chunk and IEND; a worker touches only its band.
//
// The settings were chosen by measurement on real and synthetic terrain
// (bench/png_settings): deflate level 1 with the Up filter (each row minus
// the row above, which on terrain leaves small differences) compresses a
// 4800 x 6000 tile about as well as the adaptive filters at level 6, in a
// fraction of the time.
//
// Memory: a ring of `bands_in_flight` band slots, each about two bands'
// bytes and a deflate state (about 0.8 MiB at 4800 columns), made as the
// first bands need them.
//
// Offers png_encoder_begin / png_encoder_row_space / png_encoder_row /
// png_encoder_finish / png_encoder_free, png_band_rows, PngSettings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/workers.h"
#include "raster/byte_sink.h"

struct PngEncoder;

// How the bands are deflated: the tool's are the defaults; only the
// measurements (bench/png_settings) change them.
struct PngSettings {
    int strategy = 0;                      // zlib's Z_DEFAULT_STRATEGY
    int mem_level = 8;                     // zlib's default
    std::size_t band_bytes = 256 * 1024;   // filtered bytes a band aims at
};

// The rows of a band of an image `width` pixels wide: enough for about
// band_bytes filtered bytes, at least one.
std::int64_t png_band_rows(std::uint32_t width, std::size_t band_bytes);

// Writes the signature and the header chunk. The bands are deflated on
// `workers` (null: on the calling thread), at most `bands_in_flight` (at
// least 1) at a time. nullptr when out of memory; a failure of the sink is
// remembered by the sink.
PngEncoder* png_encoder_begin(ByteSink& sink, std::uint32_t width, std::uint32_t height, Workers* workers,
                              int bands_in_flight, const PngSettings& settings = PngSettings{});

// Where the next row goes: width big-endian 16-bit gray values, to be
// filled before png_encoder_row; valid until then.
unsigned char* png_encoder_row_space(PngEncoder* png);

// The row at png_encoder_row_space is in (top row first). False once
// anything failed: the sink, a band's deflate, memory.
bool png_encoder_row(PngEncoder* png);

// Ends the image after its last row: the bands still in flight, the
// checksum, a tEXt chunk `keyword` = `text` when text is not null (Latin-1,
// no NUL; keyword of 1 to 79 characters), then IEND.
bool png_encoder_finish(PngEncoder* png, const char* keyword, const char* text);

// Waits for every band in flight (their memory is the encoder's), then
// frees it all. Takes nullptr.
void png_encoder_free(PngEncoder* png);
