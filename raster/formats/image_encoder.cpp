/*
 * Splits runs of pixels of any length into the pieces an image format can take and has a callback
 * write each piece in place. A compressed format gets whole rows through the PNG encoder's row
 * buffer; the others go straight into the sink's block. Levels, no-data and stored samples all
 * pass through put_pixels, so they may be mixed within one image, even within one row. The order
 * is encoder_begin, the puts, then encoder_finish; a failed put sets a flag that makes later calls
 * of both return false at once.
 */
#include "raster/formats/image_encoder.h"

#include <algorithm>
#include <cstring>

#include "raster/convert_kernels.h"

namespace {

// Pixels of a row go into the PNG encoder's row; a full row goes on. `put(target, n)` lays out n pixels at target.
template <typename Put>
bool fill_rows(ImageEncoder& e, std::int64_t count, Put&& put) {
    while (count > 0) {
        // With width 10, 7 pixels already in and count 5, the first turn puts 3 at byte 14 and
        // hands the row on; the second puts 2 at the start of the next row.
        const std::int64_t n = std::min(count, e.width - e.row_filled);
        // The offset counts 2 bytes a pixel, so a compressed format must have a two-byte layout.
        put(e.row + 2 * e.row_filled, n);
        e.row_filled += n;
        count -= n;
        if (e.row_filled == e.width) {
            e.row_filled = 0;
            if (!png_encoder_row(e.png)) return false;
            e.row = png_encoder_row_space(e.png);
        }
    }
    return true;
}

// Pixels straight into the sink's block, as many as fit it at a time; the
// last may run into the block's slack.
template <typename Put>
bool fill_blocks(ImageEncoder& e, std::int64_t count, Put&& put) {
    const auto bytes = static_cast<std::size_t>(bytes_per_pixel(e.format->layout));
    ByteSink& sink = *e.sink;
    while (count > 0) {
        // Rounds up so that a pixel may straddle the block's end: with 3-byte pixels and 4 bytes
        // of room, (4 + 2) / 3 gives 2 pixels, 6 bytes, 2 of them in the slack.
        const auto fit = static_cast<std::int64_t>((sink_room(sink) + bytes - 1) / bytes);
        const std::int64_t n = std::min(count, fit);
        put(sink_space(sink), n);
        if (!sink_commit(sink, static_cast<std::size_t>(n) * bytes)) return false;
        count -= n;
    }
    return true;
}

// `put` runs once per piece, in pixel order, so a callback with a source must advance it by n
// itself.
template <typename Put>
bool put_pixels(ImageEncoder& e, std::int64_t count, Put&& put) {
    if (e.failed) return false;
    const bool ok = e.format->compressed ? fill_rows(e, count, put) : fill_blocks(e, count, put);
    if (!ok) e.failed = true;
    return ok;
}

}  // namespace

bool encoder_begin(ImageEncoder& e, const ImageFormat& format, ByteSink& sink, std::uint16_t width,
                   std::uint16_t height) {
    e.format = &format;
    e.sink = &sink;
    e.width = width;
    e.height = height;
    e.row_filled = 0;
    e.failed = false;
    if (!format.begin(e)) e.failed = true;
    return !e.failed && !sink.failed;
}

bool encoder_put_levels(ImageEncoder& e, const std::uint16_t* levels, std::int64_t count) {
    const PixelLayout layout = e.format->layout;
    return put_pixels(e, count, [&](unsigned char* target, std::int64_t n) {
        pack_levels(levels, n, layout, target);
        levels += n;
    });
}

bool encoder_put_nodata(ImageEncoder& e, std::int64_t count) {
    const auto bytes = static_cast<std::size_t>(bytes_per_pixel(e.format->layout));
    return put_pixels(e, count, [&](unsigned char* target, std::int64_t n) {
        std::memset(target, 0, static_cast<std::size_t>(n) * bytes);
    });
}

bool encoder_put_samples(ImageEncoder& e, const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                         std::int64_t& clamped) {
    const PixelLayout layout = e.format->layout;
    return put_pixels(e, count, [&](unsigned char* target, std::int64_t n) {
        // Counted before the row or block is accepted, so after a failure the total may include
        // pixels that were never output.
        clamped += convert_row(samples, n, rule, layout, target);
        samples += 2 * n;
    });
}

bool encoder_finish(ImageEncoder& e, const std::string* text) {
    if (e.failed) return false;
    if (!e.format->finish(e, text)) e.failed = true;
    return !e.failed && !e.sink->failed;
}

// The encoder must already be begun, and ending the image is left to the caller.
ConversionResult convert_feed(const SampleFeed& feed, ImageEncoder& encoder, const GridInfo& grid,
                              const ScaleSettings& settings, const PassProgress* progress) {
    const PixelRule rule = make_pixel_rule(grid, settings);
    const PixelLayout layout = encoder.format->layout;
    ConversionResult result;
    result.pass = for_each_feed_piece(
        feed,
        [&](const unsigned char* bytes, std::int64_t count) {
            return put_pixels(encoder, count, [&](unsigned char* target, std::int64_t n) {
                result.clamped += convert_row(bytes, n, rule, layout, target);
                bytes += 2 * n;
            });
        },
        progress);
    return result;
}

ConversionResult convert_region(GridReader& reader, ImageEncoder& encoder, const Region& region,
                                const GridInfo& grid, const ScaleSettings& settings, const PassProgress* progress) {
    GridRegion at{&reader, region};
    return convert_feed(grid_region_feed(at), encoder, grid, settings, progress);
}
