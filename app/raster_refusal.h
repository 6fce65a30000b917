// Why GDAL's module gave no band for a grid (raster/gdal/band_api.h's
// ElevpackRefusal), in the tool's words: a source a VRT may not read, a
// block too large, a band that holds no heights, or GDAL's own reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "raster/gdal/band_api.h"
#include "raster/raster_kind.h"

// GDAL decodes a whole block to give any cell of it: a raster (or a VRT's
// source) whose block is larger than this is refused, so that memory stays
// bounded by what is converted, not by how a file was cut.
constexpr std::int64_t largest_block_bytes = std::int64_t{256} * 1024 * 1024;

// `reason` is GDAL's text, for a refusal of GDAL's own.
void report_refusal(const std::string& input_name, RasterKind kind, const ElevpackRefusal& r, const char* reason,
                    std::FILE* err);
