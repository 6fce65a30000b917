// PNG: 16-bit grayscale, no alpha, not interlaced, written from whole rows
// in bands deflated side by side (raster/formats/png_encoder.h); a tEXt
// chunk may carry the run's sidecar. 65535 x 65535 pixels at most, as no
// terrain engine takes more (PNG itself allows 2^31 - 1).
#include <cstring>

#include "raster/formats/image_encoder.h"
#include "raster/formats/image_format.h"

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool recognise_png(const ExistingFile& file) {
    return file.head_size >= sizeof png_signature && std::memcmp(file.head, png_signature, sizeof png_signature) == 0;
}

bool begin_png(ImageEncoder& e) {
    png_encoder_free(e.png);
    e.png = png_encoder_begin(*e.sink, static_cast<std::uint32_t>(e.width), static_cast<std::uint32_t>(e.height),
                              e.workers, e.bands_in_flight);
    e.row = e.png ? png_encoder_row_space(e.png) : nullptr;
    return e.png && !e.sink->failed;
}

bool finish_png(ImageEncoder& e, const std::string* text) {
    return png_encoder_finish(e.png, png_text_keyword, text ? text->c_str() : nullptr);
}

const char* const png_extensions[] = {".png", nullptr};

}  // namespace

const ImageFormat png_format{ImageFormatId::png, "png", "PNG", "a PNG image", 65535, PixelLayout::word_be, true, 0,
                             recognise_png, png_extensions, begin_png, finish_png};
