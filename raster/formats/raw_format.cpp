// RAW (r16, r16be): width x height 16-bit words and nothing else, low byte
// first (r16) or high byte first (r16be). 65535 x 65535 pixels at most, as
// no terrain engine takes more.
#include "raster/formats/image_encoder.h"
#include "raster/formats/image_format.h"

namespace {

const char* const raw_extensions[] = {".r16", ".raw", nullptr};

// A RAW heightmap's bytes cannot be told from a grid's, so only the name and
// an even length speak for it.
bool recognise_raw(const ExistingFile& file) {
    for (const char* const* extension = raw_extensions; *extension; ++extension)
        if (ends_with_any_case(file.name, *extension)) return file.size % 2 == 0;
    return false;
}

bool begin_raw(ImageEncoder&) {
    return true;
}

bool finish_raw(ImageEncoder&, const std::string*) {
    return true;
}

}  // namespace

// A RAW name chooses the low byte first, as most engines read it.
const ImageFormat r16_format{ImageFormatId::r16, "r16", "RAW", "a RAW heightmap", 65535, PixelLayout::word_le, false,
                             0, recognise_raw, raw_extensions, begin_raw, finish_raw};
const ImageFormat r16be_format{ImageFormatId::r16be, "r16be", "RAW", "a RAW heightmap", 65535, PixelLayout::word_be,
                               false, 0, recognise_raw, nullptr, begin_raw, finish_raw};
