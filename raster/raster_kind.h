// What a grid file looks like from its first bytes and its name: the tool's
// own raw grid, or a raster format that carries its own shape and
// georeference and is read through GDAL.
//
// Offers:
// - RasterKind / raster_kind_name: the formats told apart, and the name a
//   message gives each, with its article ("a TIFF", "an Esri ASCII grid");
// - raster_kind_of: the kind that the first bytes (and, for SRTM tiles, the
//   name) suggest. It is a cheap first look, made before GDAL is loaded:
//   GDAL's own identification decides in the end, and a file it does not
//   take is a raw grid after all;
// - raster_kind_needs_gdal: whether a file of that kind is refused, rather
//   than read as heights, when GDAL is not there. SRTM .hgt tiles are raw
//   big-endian grids themselves, so without GDAL they stay raw grids.
#pragma once

#include <cstddef>

// ehdr: a raw grid whose header beside it states a layout that only GDAL's
// EHdr driver reads; the header tells, never the first bytes.
enum class RasterKind { raw, tiff, bigtiff, vrt, esri_ascii, netcdf, hdf5, srtm_hgt, ehdr };

// Bytes enough for every signature below, a VRT's leading blanks included.
constexpr std::size_t raster_signature_bytes = 512;

RasterKind raster_kind_of(const unsigned char* head, std::size_t size, const char* name);

const char* raster_kind_name(RasterKind kind);

inline bool raster_kind_needs_gdal(RasterKind kind) {
    return kind != RasterKind::raw && kind != RasterKind::srtm_hgt;
}
