// TGA: uncompressed 24-bit true-colour Truevision TGA, an 18-byte header
// (little-endian fields, bit 5 of the image descriptor set: top row first),
// pixels blue, green, red = 0, low byte, high byte; no ID, colour map or
// footer. 65535 x 65535 pixels at most, by its 16-bit fields.
#include <algorithm>
#include <cstring>

#include "raster/formats/image_encoder.h"
#include "raster/formats/image_format.h"

namespace {

// A TGA 2.0 file ends with this footer: two 4-byte offsets (the extension
// and developer areas, 0 when absent), then the signature.
constexpr std::size_t tga_footer_size = 26;
constexpr char tga_footer_signature[] = "TRUEVISION-XFILE.";  // with its NUL, 18 bytes

std::uint32_t little_32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Replaceable only when the header declares what elevpack writes, an
// uncompressed 24-bit true-colour image without a colour map, and the file's
// length is exactly what that header implies: 18 + ID length + 3 x width x
// height, or that plus a TGA 2.0 footer, with the extension and developer
// areas it points to, if any, between the pixels and the footer (as image
// editors save a TGA). A grid whose first bytes happen to look like a header
// almost never has that length too, nor a footer at its end; bytes after the
// pixels that no area of the footer accounts for make it no such image.
bool recognise_tga(const ExistingFile& file) {
    if (file.head_size < tga_header_size) return false;
    const unsigned char* h = file.head;
    if (h[1] != 0 || h[2] != 2 || h[16] != 24) return false;
    const std::uint64_t width = h[12] | h[13] << 8, height = h[14] | h[15] << 8;
    const std::uint64_t pixels_end = tga_header_size + h[0] + 3 * width * height;
    if (file.size == pixels_end) return true;
    if (file.size < pixels_end + tga_footer_size || file.tail_size < tga_footer_size) return false;
    const unsigned char* footer = file.tail + file.tail_size - tga_footer_size;
    if (std::memcmp(footer + 8, tga_footer_signature, sizeof tga_footer_signature) != 0) return false;
    const std::uint64_t footer_at = file.size - tga_footer_size;
    std::uint64_t first_area = footer_at;  // the footer itself, when no area comes first
    for (const std::uint64_t area : {std::uint64_t{little_32(footer)}, std::uint64_t{little_32(footer + 4)}}) {
        if (area == 0) continue;
        if (area < pixels_end || area >= footer_at) return false;
        first_area = std::min(first_area, area);
    }
    // Whatever follows the pixels at once is an area or the footer: nothing
    // unaccounted lies between.
    return first_area == pixels_end;
}

bool begin_tga(ImageEncoder& e) {
    unsigned char header[tga_header_size];
    make_tga_header(static_cast<std::uint16_t>(e.width), static_cast<std::uint16_t>(e.height), header);
    return sink_write(*e.sink, header, tga_header_size);
}

bool finish_tga(ImageEncoder&, const std::string*) {
    return true;
}

}  // namespace

void make_tga_header(std::uint16_t width, std::uint16_t height, unsigned char header[tga_header_size]) {
    for (std::size_t i = 0; i < tga_header_size; ++i) header[i] = 0;
    header[2] = 2;  // uncompressed true-colour
    header[12] = static_cast<unsigned char>(width & 0xFF);
    header[13] = static_cast<unsigned char>(width >> 8);
    header[14] = static_cast<unsigned char>(height & 0xFF);
    header[15] = static_cast<unsigned char>(height >> 8);
    header[16] = 24;  // bits per pixel
    header[17] = 32;  // top-left origin, no attribute bits
}

// Chosen by every name no other format's extension claims (format_for_name).
const ImageFormat tga_format{ImageFormatId::tga, "tga", "TGA", "a TGA image", 65535, PixelLayout::bgr24, false,
                             tga_header_size, recognise_tga, nullptr, begin_tga, finish_tga};
