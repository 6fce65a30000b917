/*
 * Guesses a grid file's format from its leading bytes, falling back on the file name, and supplies
 * the wording messages use for each format. The checks run in a fixed order and the first match
 * wins, so content outranks the name. Nothing here opens a file or keeps state; the caller passes
 * in the bytes it has read.
 */
#include "raster/raster_kind.h"

#include <cstring>

namespace {

// The length is passed in because some signatures contain a zero byte, where strlen would stop
// early: "MM\0*" would count as 2 bytes, not 4.
bool starts_with(const unsigned char* head, std::size_t size, const char* bytes, std::size_t length) {
    return size >= length && std::memcmp(head, bytes, length) == 0;
}

char lower_ascii(unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// `word` must be lower case, since only the file's bytes are folded.
bool starts_with_word_ignoring_case(const unsigned char* head, std::size_t size, const char* word) {
    const std::size_t length = std::strlen(word);
    // Equal lengths fail too, because the byte after the word is read below: "ncols" needs at
    // least 6 bytes.
    if (size <= length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (lower_ascii(head[i]) != word[i]) return false;
    const unsigned char after = head[length];
    return after == ' ' || after == '\t';
}

// A VRT is XML: a byte-order mark and blanks may come first.
bool is_vrt(const unsigned char* head, std::size_t size) {
    std::size_t i = 0;
    if (starts_with(head, size, "\xEF\xBB\xBF", 3)) i = 3;
    while (i < size && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    // i never passes size, so the subtraction cannot wrap; a head of blanks alone leaves 0 bytes
    // and fails the length test.
    return starts_with(head + i, size - i, "<VRTDataset", 11);
}

bool has_hgt_name(const char* name) {
    const std::size_t length = std::strlen(name);
    // Keeps `tail` from pointing before the start of a short name.
    if (length < 4) return false;
    const char* tail = name + length - 4;
    return tail[0] == '.' && lower_ascii(static_cast<unsigned char>(tail[1])) == 'h' &&
           lower_ascii(static_cast<unsigned char>(tail[2])) == 'g' &&
           lower_ascii(static_cast<unsigned char>(tail[3])) == 't';
}

}  // namespace

RasterKind raster_kind_of(const unsigned char* head, std::size_t size, const char* name) {
    if (starts_with(head, size, "II*\0", 4) || starts_with(head, size, "MM\0*", 4)) return RasterKind::tiff;
    if (starts_with(head, size, "II+\0", 4) || starts_with(head, size, "MM\0+", 4)) return RasterKind::bigtiff;
    if (is_vrt(head, size)) return RasterKind::vrt;
    if (starts_with_word_ignoring_case(head, size, "ncols") || starts_with_word_ignoring_case(head, size, "nrows") ||
        starts_with_word_ignoring_case(head, size, "xllcorner") ||
        starts_with_word_ignoring_case(head, size, "xllcenter"))
        return RasterKind::esri_ascii;
    if (starts_with(head, size, "CDF\x01", 4) || starts_with(head, size, "CDF\x02", 4) ||
        starts_with(head, size, "CDF\x05", 4))
        return RasterKind::netcdf;
    if (starts_with(head, size, "\x89HDF\r\n\x1a\n", 8)) return RasterKind::hdf5;
    // Tested after every signature, so a TIFF named "x.hgt" is still reported as a TIFF.
    if (has_hgt_name(name)) return RasterKind::srtm_hgt;
    return RasterKind::raw;
}

// With the article each name takes as it is spoken: "an" before a vowel
// sound (Esri; HDF and SRTM read letter by letter, "aitch", "ess").
const char* raster_kind_name(RasterKind kind) {
    switch (kind) {
    case RasterKind::raw: return "a raw";
    case RasterKind::tiff: return "a TIFF";
    case RasterKind::bigtiff: return "a BigTIFF";
    case RasterKind::vrt: return "a VRT";
    case RasterKind::esri_ascii: return "an Esri ASCII grid";
    case RasterKind::netcdf: return "a netCDF";
    case RasterKind::hdf5: return "an HDF5";
    case RasterKind::srtm_hgt: return "an SRTM HGT";
    case RasterKind::ehdr: return "a raw EHdr";
    }
    // Reached only by a value outside the enumerators.
    return "a raw";
}
