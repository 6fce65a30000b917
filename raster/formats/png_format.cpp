// PNG: 16-bit grayscale, no alpha, not interlaced, written by libpng
// (raster/formats/png_encoder.h) from whole rows; a tEXt chunk may carry the
// run's sidecar. 65535 x 65535 pixels at most, as no terrain engine takes
// more (PNG itself allows 2^31 - 1).
#include <cstring>
#include <new>

#include "raster/formats/image_encoder.h"
#include "raster/formats/image_format.h"

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool recognise_png(const ExistingFile& file) {
    return file.head_size >= sizeof png_signature && std::memcmp(file.head, png_signature, sizeof png_signature) == 0;
}

bool begin_png(ImageEncoder& e) {
    e.row.reset(new (std::nothrow) unsigned char[2 * static_cast<std::size_t>(e.width)]);
    e.png = e.row ? png_encoder_begin(*e.sink, static_cast<std::uint32_t>(e.width),
                                      static_cast<std::uint32_t>(e.height))
                  : nullptr;
    return e.png && !e.sink->failed;
}

bool finish_png(ImageEncoder& e, const std::string* text) {
    return png_encoder_finish(e.png, png_text_keyword, text ? text->c_str() : nullptr);
}

const char* const png_extensions[] = {".png", nullptr};

}  // namespace

const ImageFormat png_format{ImageFormatId::png, "png", "PNG", "a PNG image", 65535, PixelLayout::word_be, true, 0,
                             recognise_png, png_extensions, begin_png, finish_png};
