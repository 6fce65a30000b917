/*
 * Adapts an open GdalBand to what the passes and reports take. The BandSource carries the GdalBand
 * as its context, and the two read callbacks cast it back and forward each window to the module's
 * function table. The georeference and the facts are copied from the info already held in the
 * band, and only the coordinate system text is asked of the module.
 */
#include "raster/sources/gdal_source.h"

#include <algorithm>
#include <vector>

namespace {

bool read_values(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                 std::int32_t rows, double* values) {
    GdalBand& g = *static_cast<GdalBand*>(context);
    if (g.api->read(g.band, first_column, first_row, columns, rows, values)) return true;
    // Copied into the band's own string, which a later successful read does not clear, so it means
    // something only after a false return.
    g.error = g.api->reason();
    return false;
}

bool read_samples(void* context, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                  std::int32_t rows, std::int16_t* samples) {
    GdalBand& g = *static_cast<GdalBand*>(context);
    if (g.api->read_samples(g.band, first_column, first_row, columns, rows, samples)) return true;
    g.error = g.api->reason();
    return false;
}

}  // namespace

BandSource gdal_band_source(GdalBand& gdal) {
    const ElevpackBandInfo& info = gdal.info;
    BandSource band;
    band.read = read_values;
    if (info.fits_int16) band.read_samples = read_samples;
    band.context = &gdal;
    band.columns = info.columns;
    band.rows = info.rows;
    // A block height of 0 or less becomes 1.
    band.block_rows = std::max(info.block_rows, 1);
    band.is_float = info.is_float != 0;
    band.has_nodata = info.has_nodata != 0;
    band.nodata = info.nodata;
    return band;
}

Georeference gdal_georeference(const GdalBand& gdal) {
    Georeference g;
    const ElevpackBandInfo& info = gdal.info;
    if (!info.has_geotransform) return g;
    g.known = true;
    g.origin_x = info.geotransform[0];
    g.column_step = info.geotransform[1];
    g.origin_y = info.geotransform[3];
    // Elements 2 and 4, GDAL's rotation terms, are not carried over.
    g.row_step = info.geotransform[5];
    // The first call passes no buffer and only gives the length; the extra zero byte ends the
    // string.
    std::vector<char> wkt(gdal.api->wkt(gdal.band, nullptr, 0) + 1, '\0');
    gdal.api->wkt(gdal.band, wkt.data(), wkt.size());
    g.wkt.assign(wkt.data());
    return g;
}

GridSource gdal_source_facts(const GdalBand& gdal) {
    const ElevpackBandInfo& info = gdal.info;
    GridSource source;
    source.driver = info.driver_name;
    source.type = info.type;
    source.has_byte_order = info.byte_order != ELEVPACK_NO_BYTE_ORDER;
    // A band without a byte order also lands on big_endian here, so has_byte_order must be checked
    // first.
    source.byte_order = info.byte_order == ELEVPACK_LITTLE_ENDIAN ? ByteOrder::little_endian : ByteOrder::big_endian;
    source.raw = false;
    // These are the band_ fields, not the has_nodata and nodata pair that gdal_band_source hands
    // the passes.
    source.has_nodata = info.band_has_nodata != 0;
    source.nodata = info.band_nodata;
    source.has_scale = info.has_scale != 0;
    source.scale = info.scale;
    source.offset = info.offset;
    source.scale_applied = info.scale_applied != 0;
    return source;
}
