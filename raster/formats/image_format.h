// The image formats elevpack writes, one record each: what a pixel looks like
// in the file, what comes before and after the pixels, the largest image, and
// how an existing file of the format is recognised. Every format stores the
// same 16-bit level per pixel (raster/pixel_levels.h), 0 for no-data, top row
// first:
// - TGA: uncompressed 24-bit true-colour Truevision TGA, an 18-byte header
//   (little-endian fields, bit 5 of the image descriptor set: top row first),
//   pixels blue, green, red = 0, low byte, high byte; no ID, colour map or
//   footer;
// - PNG: 16-bit grayscale, no alpha, not interlaced (raster/formats/png_encoder.h);
// - RAW (r16, r16be): width x height 16-bit words and nothing else, low byte
//   first (r16) or high byte first (r16be).
// All are limited to 65535 x 65535 pixels: TGA by its 16-bit fields, the
// others because no terrain engine takes more (PNG itself allows 2^31 - 1).
//
// Each format lives in a file of its own, which holds its record: how its
// files are recognised, the names that choose it, and the steps of its
// encoder (what comes before the first pixel and after the last); its
// pixels are laid out by the row kernels in the record's layout
// (raster/formats/image_encoder.h puts them through). A format is added by
// adding its file and its entry in the table of image_format.cpp.
//
// Offers:
// - ImageFormatId, ImageFormat, image_format, format_by_word (the word of
//   -f, any case), format_for_name (from the image's name),
//   foreign_image_extension (a name that asks for a format not written);
// - ExistingFile, a record of what the run found at the image's name, and
//   each format's `recognise`, which says whether that file may be replaced;
// - ends_with_any_case, for the formats' names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "raster/convert_kernels.h"

enum class ImageFormatId { tga, png, r16, r16be };

// A file found at the image's name: its first bytes, its last bytes and its
// length, read by the caller (nothing here opens a file).
struct ExistingFile {
    const char* name = "";
    std::uint64_t size = 0;
    // Enough for any format's signature and for a sidecar's first member
    // behind a JSON tool's indentation.
    unsigned char head[256] = {};
    std::size_t head_size = 0;    // min(size, 256)
    unsigned char tail[26] = {};  // the last 26 bytes, or fewer
    std::size_t tail_size = 0;
};

struct ImageEncoder;

struct ImageFormat {
    ImageFormatId id;
    const char* word;              // "tga", "png", "r16", "r16be": -f and the sidecar
    const char* name;              // "TGA", "PNG", "RAW": in messages
    const char* kind_of_file;      // "a TGA image": "... exists and is not %s"
    std::int64_t max_dimension;    // for width and height alike
    PixelLayout layout;
    bool compressed;               // pixels go through an encoder, whose size is not known in advance
    // Bytes before the pixels (0 for RAW; PNG's are the encoder's).
    std::size_t header_size;
    // True when a non-empty regular file may be replaced by an image of this
    // format.
    bool (*recognise)(const ExistingFile& file);
    // The extensions that choose the format by the image's name (any case),
    // ending with nullptr; none for a format chosen with -f only.
    const char* const* extensions = nullptr;
    // The encoder's first step, before any pixel (the header; a compressed
    // format's writer), and its last, after the last pixel, with the text a
    // format that carries one keeps (may be null). Both null for a kind of
    // file that holds no pixels (a sidecar).
    bool (*begin)(ImageEncoder& encoder) = nullptr;
    bool (*finish)(ImageEncoder& encoder, const std::string* text) = nullptr;
};

// The formats, one file each.
extern const ImageFormat tga_format;   // raster/formats/tga_format.cpp
extern const ImageFormat png_format;   // raster/formats/png_format.cpp
extern const ImageFormat r16_format;   // raster/formats/raw_format.cpp
extern const ImageFormat r16be_format;

const ImageFormat& image_format(ImageFormatId id);

// The format -f names (any case), or nullptr for any other word.
const ImageFormat* format_by_word(const char* word);

// By the image's name: the format one of whose extensions it has (".png" is
// PNG, ".r16" and ".raw" are RAW with the low byte first), every other name
// TGA.
const ImageFormat& format_for_name(const char* name);

// The extension of `name` (as the name has it) when it belongs to an image
// format elevpack does not write (.tif, .jpg, ...), which such a name would
// otherwise get a TGA under; nullptr otherwise.
const char* foreign_image_extension(const char* name);

bool ends_with_any_case(const char* name, const char* suffix);

// The file's length when it is known in advance: the header and the pixels
// of a width x height image; 0 for a compressed format.
std::uint64_t image_file_size(const ImageFormat& format, std::int64_t width, std::int64_t height);

// The most the file can take: image_file_size where that is known; for a
// PNG its rows as deflate takes them (a filter byte and two bytes a pixel),
// a thousandth more for deflate's stored blocks and the chunks' framing
// should nothing compress, and 64 KiB for the chunks around the pixels.
std::uint64_t image_file_size_at_most(const ImageFormat& format, std::int64_t width, std::int64_t height);

constexpr std::size_t tga_header_size = 18;

// The header for a width x height image; both must fit 16 bits.
void make_tga_header(std::uint16_t width, std::uint16_t height, unsigned char header[tga_header_size]);
