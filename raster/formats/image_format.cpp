// The table of formats and what is chosen by word or by name; each format's
// own bytes are in its file (raster/formats/*_format.cpp).
#include "raster/formats/image_format.h"

#include <cstring>

namespace {

// In the order of ImageFormatId.
const ImageFormat* const formats[] = {&tga_format, &png_format, &r16_format, &r16be_format};

// Only ASCII letters are folded, independent of the locale; other bytes, such as those of a UTF-8
// name, must match exactly.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The image formats that elevpack does not write but that an image's name
// may ask for.
const char* const foreign_image_extensions[] = {".tif", ".tiff", ".jpg", ".jpeg", ".bmp", ".gif", ".webp", ".exr"};

}  // namespace

bool ends_with_any_case(const char* name, const char* suffix) {
    const std::size_t n = std::strlen(name), k = std::strlen(suffix);
    // Both lengths are unsigned, so without this test n - k would wrap round for a short name and
    // index far outside it.
    if (n < k) return false;
    for (std::size_t i = 0; i < k; ++i)
        if (lower(name[n - k + i]) != lower(suffix[i])) return false;
    return true;
}

const ImageFormat& image_format(ImageFormatId id) {
    return *formats[static_cast<int>(id)];
}

const ImageFormat* format_by_word(const char* word) {
    for (const ImageFormat* format : formats) {
        const std::size_t n = std::strlen(word);
        // Equal lengths turn the suffix test into a whole-word test; otherwise "xpng" would choose
        // PNG.
        if (n == std::strlen(format->word) && ends_with_any_case(word, format->word)) return format;
    }
    return nullptr;
}

const ImageFormat& format_for_name(const char* name) {
    for (const ImageFormat* format : formats) {
        // TGA and r16be have a null list, which the inner loop would dereference.
        if (!format->extensions) continue;
        for (const char* const* extension = format->extensions; *extension; ++extension)
            if (ends_with_any_case(name, *extension)) return *format;
    }
    return tga_format;
}

const char* foreign_image_extension(const char* name) {
    // The result points into `name` itself, so it keeps the caller's case and lives no longer than
    // that string: "DEM.TIF" gives ".TIF", at offset 7 - 4 = 3.
    for (const char* extension : foreign_image_extensions)
        if (ends_with_any_case(name, extension)) return name + std::strlen(name) - std::strlen(extension);
    return nullptr;
}

std::uint64_t image_file_size(const ImageFormat& format, std::int64_t width, std::int64_t height) {
    if (format.compressed) return 0;
    // A negative dimension cast to unsigned would become a huge factor.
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
    // For 4800 x 6000, rows is 6000 * 9601 = 57606000, and the bound 57606000 + 56255 + 65536 =
    // 57727791 bytes.
    return rows + rows / 1024 + 64 * 1024;
}
