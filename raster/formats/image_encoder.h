// One image of a format written into a ByteSink: the header, the pixels in
// the format's layout, the trailer. The levels reach it either as stored grid
// samples converted straight into the format's layout (convert_region, the
// fast path of a plain conversion) or as rows of levels computed elsewhere
// (encoder_put_levels).
//
// Offers:
// - ImageEncoder with encoder_begin, encoder_put_levels (or encoder_put_samples,
//   encoder_put_nodata), encoder_finish;
// - convert_region: the conversion pass of a region of a grid, through the
//   row kernels of raster/convert_kernels.h;
// - png_text_keyword: the keyword of the tEXt chunk a PNG may carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/records.h"
#include "common/workers.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_format.h"
#include "raster/formats/png_encoder.h"
#include "raster/grid_reader.h"

constexpr const char* png_text_keyword = "elevpack";

struct ImageEncoder {
    const ImageFormat* format = nullptr;
    ByteSink* sink = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // A compressed format takes whole rows: the row being filled, width x 2
    // bytes (the PNG encoder's), and how many of its pixels are in.
    unsigned char* row = nullptr;
    std::int64_t row_filled = 0;
    PngEncoder* png = nullptr;
    bool failed = false;
    // Where a PNG's bands are deflated (null: on the calling thread) and how
    // many may be in flight at once, each about two bands' bytes and a
    // deflate state: the caller's to set before encoder_begin, as it knows
    // how many encoders are live at once.
    Workers* workers = nullptr;
    int bands_in_flight = 1;

    ImageEncoder() = default;
    ImageEncoder(const ImageEncoder&) = delete;
    ImageEncoder& operator=(const ImageEncoder&) = delete;
    ~ImageEncoder() { png_encoder_free(png); }
};

// Writes the format's header for a width x height image (each 1 to the
// format's largest). False when the encoder could not be set up (memory) or
// the sink failed.
bool encoder_begin(ImageEncoder& encoder, const ImageFormat& format, ByteSink& sink, std::uint16_t width,
                   std::uint16_t height);

// `count` consecutive pixels as 16-bit levels (0 = no-data), row after row,
// top row first.
bool encoder_put_levels(ImageEncoder& encoder, const std::uint16_t* levels, std::int64_t count);

// `count` consecutive no-data pixels (level 0), as the padding of a tile:
// level 0 is zero bytes in every layout, so they are filled, not computed.
bool encoder_put_nodata(ImageEncoder& encoder, std::int64_t count);

// `count` consecutive pixels as stored 16-bit samples, turned into levels by
// `rule` through the row kernels; `clamped` grows by the number of valid
// samples clamped.
bool encoder_put_samples(ImageEncoder& encoder, const unsigned char* samples, std::int64_t count,
                         const PixelRule& rule, std::int64_t& clamped);

// Ends the image after its last pixel; a PNG carries `text`, when given, in a
// tEXt chunk with the keyword png_text_keyword. The caller then ends the sink
// with sink_finish.
bool encoder_finish(ImageEncoder& encoder, const std::string* text = nullptr);

struct ConversionResult {
    PassResult pass = PassResult::ok;
    std::int64_t clamped = 0;   // valid samples brought into the clamping range
};

// The pixels of the region, top row first, converted straight into the
// encoder's layout.
ConversionResult convert_region(GridReader& reader, ImageEncoder& encoder, const Region& region,
                                const GridInfo& grid, const ScaleSettings& settings,
                                const PassProgress* progress = nullptr);

// The same from any feed of a region's samples, stored as `grid` says.
ConversionResult convert_feed(const SampleFeed& feed, ImageEncoder& encoder, const GridInfo& grid,
                              const ScaleSettings& settings, const PassProgress* progress = nullptr);
