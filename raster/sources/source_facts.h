// What a source is, as it was read: the facts every driver gives of the
// grid behind the passes, for the sidecar and the reports.
#pragma once

#include <string>

#include "common/records.h"

// What the grid is, as it was read: the tool's raw grid, or a raster read
// through GDAL, with GDAL's own facts.
struct GridSource {
    // A raw grid's no-data value and byte order are its GridInfo's (a whole
    // number, and the order its header gave).
    bool raw = true;
    std::string driver = "raw";   // "raw", or GDAL's short driver name (GTiff, VRT, EHdr ...)
    std::string type = "Int16";   // the stored samples' type, in GDAL's names
    // A raster's: the byte order where its format has one, and the no-data
    // value as stored (none, NaN or any double).
    bool has_byte_order = false;
    ByteOrder byte_order = ByteOrder::big_endian;
    bool has_nodata = false;
    double nodata = 0;
    // The band's scale and offset, where it states them, and whether the
    // heights are stored x scale + offset (a scale of 1 and an offset of 0
    // change nothing, and are not applied).
    bool has_scale = false;
    double scale = 1, offset = 0;
    bool scale_applied = false;
};
