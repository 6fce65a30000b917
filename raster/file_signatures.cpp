#include "raster/file_signatures.h"

#include <cstring>

namespace {

struct Signature {
    const char* kind;
    const char* bytes;
    std::size_t length;
};

// Each as the format itself defines it. TIFF: "II*\0" or "MM\0*",
// and BigTIFF's 43 in place of 42; zip: a local file header, an empty
// archive's end record, or a spanned archive's marker.
const Signature signatures[] = {
    {"a TIFF", "II*\0", 4},
    {"a TIFF", "MM\0*", 4},
    {"a TIFF", "II+\0", 4},
    {"a TIFF", "MM\0+", 4},
    {"a PNG", "\x89PNG\r\n\x1a\n", 8},
    {"a JPEG", "\xFF\xD8\xFF", 3},
    {"a gzip", "\x1F\x8B", 2},
    {"a zip", "PK\x03\x04", 4},
    {"a zip", "PK\x05\x06", 4},
    {"a zip", "PK\x07\x08", 4},
    {"an xz", "\xFD" "7zXZ\0", 6},
    {"a zstd", "\x28\xB5\x2F\xFD", 4},
};

}  // namespace

const char* file_kind_of(const unsigned char* bytes, std::size_t size) {
    for (const Signature& s : signatures) {
        if (size >= s.length && std::memcmp(bytes, s.bytes, s.length) == 0) return s.kind;
    }
    // bzip2: "BZh" and the block size, a digit 1 to 9.
    if (size >= 4 && std::memcmp(bytes, "BZh", 3) == 0 && bytes[3] >= '1' && bytes[3] <= '9') return "a bzip2";
    return nullptr;
}
