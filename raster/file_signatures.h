// What kind of file a grid really is, from its first bytes: the formats that
// people most often give in place of a raw grid (a GeoTIFF as downloaded, an
// SRTM tile still zipped, an image, a compressed archive).
//
// Offers:
// - file_signature_bytes: how many leading bytes the test looks at, at most;
// - file_kind_of: the name of the kind, with its article as spoken ("a TIFF",
//   "a PNG", "a JPEG", "a gzip", "a zip", "a bzip2", "an xz", "a zstd"), whose
//   signature the bytes begin with, or null.
//
// A raw grid can begin with any bytes, so a signature alone proves nothing:
// the caller asks only about a file whose size does not fit its grid shape.
#pragma once

#include <cstddef>

constexpr std::size_t file_signature_bytes = 8;

// `size` is how many bytes there are (fewer than file_signature_bytes when
// the file is that short). Pure: looks at nothing but the bytes.
const char* file_kind_of(const unsigned char* bytes, std::size_t size);
