#include "raster/formats/image_format.h"

#include <cstring>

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
// height, or that plus a TGA 2.0 footer (whose extension and developer areas,
// if any, lie after the pixels). A grid whose first bytes happen to look like
// a header almost never has that length too.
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
    for (const std::uint64_t area : {std::uint64_t{little_32(footer)}, std::uint64_t{little_32(footer + 4)}})
        if (area != 0 && (area < pixels_end || area >= footer_at)) return false;
    return true;
}

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool recognise_png(const ExistingFile& file) {
    return file.head_size >= sizeof png_signature && std::memcmp(file.head, png_signature, sizeof png_signature) == 0;
}

bool ends_with_any_case(const char* name, const char* suffix) {
    const std::size_t n = std::strlen(name), k = std::strlen(suffix);
    if (n < k) return false;
    for (std::size_t i = 0; i < k; ++i) {
        char c = name[n - k + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool is_raw_name(const char* name) {
    return ends_with_any_case(name, ".r16") || ends_with_any_case(name, ".raw");
}

// A RAW heightmap's bytes cannot be told from a grid's, so only the name and
// an even length speak for it.
bool recognise_raw(const ExistingFile& file) {
    return is_raw_name(file.name) && file.size % 2 == 0;
}

const ImageFormat formats[] = {
    {ImageFormatId::tga, "tga", "TGA", "a TGA image", 65535, PixelLayout::bgr24, false, tga_header_size,
     recognise_tga},
    {ImageFormatId::png, "png", "PNG", "a PNG image", 65535, PixelLayout::word_be, true, 0, recognise_png},
    {ImageFormatId::r16, "r16", "RAW", "a RAW heightmap", 65535, PixelLayout::word_le, false, 0, recognise_raw},
    {ImageFormatId::r16be, "r16be", "RAW", "a RAW heightmap", 65535, PixelLayout::word_be, false, 0,
     recognise_raw},
};

}  // namespace

const ImageFormat& image_format(ImageFormatId id) {
    return formats[static_cast<int>(id)];
}

const ImageFormat* format_by_word(const char* word) {
    for (const ImageFormat& format : formats)
        if (std::strcmp(word, format.word) == 0) return &format;
    return nullptr;
}

const ImageFormat& format_for_name(const char* name) {
    if (ends_with_any_case(name, ".png")) return image_format(ImageFormatId::png);
    if (is_raw_name(name)) return image_format(ImageFormatId::r16);
    return image_format(ImageFormatId::tga);
}

std::uint64_t image_file_size(const ImageFormat& format, std::int64_t width, std::int64_t height) {
    if (format.compressed) return 0;
    if (width <= 0 || height <= 0) return format.header_size;
    return format.header_size + static_cast<std::uint64_t>(bytes_per_pixel(format.layout)) *
                                    static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

std::uint64_t image_file_size_at_most(const ImageFormat& format, std::int64_t width, std::int64_t height) {
    if (!format.compressed) return image_file_size(format, width, height);
    const std::uint64_t rows =
        width <= 0 || height <= 0
            ? 0
            : static_cast<std::uint64_t>(height) * (1 + 2 * static_cast<std::uint64_t>(width));
    return rows + rows / 1024 + 64 * 1024;
}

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
