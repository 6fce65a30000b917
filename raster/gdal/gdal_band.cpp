// The GDAL module: band 1 of a raster through GDAL's C API, behind the plain
// interface of raster/gdal/band_api.h. This is the only code that includes
// GDAL's headers; it is built as a shared object of its own and loaded by the
// tool only for a grid that GDAL reads.
#include "raster/gdal/band_api.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>

struct ElevpackBand {
    GDALDatasetH dataset = nullptr;
    GDALRasterBandH band = nullptr;
};

namespace {

// The drivers the tool reads through GDAL. Its raw drivers (EHdr and the
// like) are not among them: a raw grid is the tool's own.
const char* const allowed_drivers[] = {"GTiff", "VRT", "AAIGrid", "SRTMHGT", "netCDF", nullptr};

// GDAL's messages are kept, not printed: the last failure's text becomes the
// reason the tool gives.
char last_failure[ELEVPACK_BAND_TEXT];

void CPL_STDCALL keep_failure(CPLErr level, CPLErrorNum, const char* message) {
    if (level != CE_Failure && level != CE_Fatal) return;
    std::snprintf(last_failure, sizeof last_failure, "%s", message ? message : "");
}

void copy_text(char* to, std::size_t size, const char* text) {
    if (size == 0) return;
    std::snprintf(to, size, "%s", text ? text : "");
}

void give_failure(char* error, std::size_t size, const char* fallback) {
    copy_text(error, size, last_failure[0] != '\0' ? last_failure : fallback);
}

void start_gdal() {
    static bool started = false;
    if (started) return;
    started = true;
    CPLSetErrorHandler(keep_failure);
    // Uncompressed GeoTIFF blocks go straight into the pass's buffer rather
    // than through the block cache: half the time, and no cache to fill.
    CPLSetConfigOption("GTIFF_DIRECT_IO", "YES");
    // The tool runs on one thread, whatever GDAL_NUM_THREADS says.
    CPLSetConfigOption("GDAL_NUM_THREADS", "1");
    GDALAllRegister();
}

int identify(const char* name, char* driver, std::size_t driver_size) {
    start_gdal();
    GDALDriverH found = GDALIdentifyDriverEx(name, GDAL_OF_RASTER, allowed_drivers, nullptr);
    if (!found) return 0;
    copy_text(driver, driver_size, GDALGetDriverShortName(found));
    return 1;
}

ElevpackBand* open_band(const char* name, std::int64_t cache_bytes, ElevpackBandInfo* info, char* error,
                        std::size_t error_size) {
    start_gdal();
    last_failure[0] = '\0';
    GDALSetCacheMax64(cache_bytes);
    GDALDatasetH dataset =
        GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY, allowed_drivers, nullptr, nullptr);
    if (!dataset) {
        give_failure(error, error_size, "GDAL cannot open it");
        return nullptr;
    }
    if (GDALGetRasterCount(dataset) < 1) {
        GDALClose(dataset);
        copy_text(error, error_size, "it holds no raster band");
        return nullptr;
    }
    ElevpackBand* band = new (std::nothrow) ElevpackBand;
    if (!band) {
        GDALClose(dataset);
        copy_text(error, error_size, "out of memory");
        return nullptr;
    }
    band->dataset = dataset;
    band->band = GDALGetRasterBand(dataset, 1);

    std::memset(info, 0, sizeof *info);
    info->columns = GDALGetRasterXSize(dataset);
    info->rows = GDALGetRasterYSize(dataset);
    const GDALDataType type = GDALGetRasterDataType(band->band);
    info->is_float = GDALDataTypeIsFloating(type) ? 1 : 0;
    info->sample_bytes = GDALGetDataTypeSizeBytes(type);
    // Bytes that the GeoTIFF driver marks as signed are not among them: GDAL
    // hands them on as 0..255.
    const char* pixel_type = GDALGetMetadataItem(band->band, "PIXELTYPE", "IMAGE_STRUCTURE");
    const bool signed_byte = pixel_type && std::strcmp(pixel_type, "SIGNEDBYTE") == 0;
    info->fits_int16 = (type == GDT_Int16 || (type == GDT_Byte && !signed_byte)) ? 1 : 0;
    int has_nodata = 0;
    info->nodata = GDALGetRasterNoDataValue(band->band, &has_nodata);
    info->has_nodata = has_nodata ? 1 : 0;
    double transform[6];
    if (GDALGetGeoTransform(dataset, transform) == CE_None && transform[2] == 0 && transform[4] == 0 &&
        transform[1] != 0 && transform[5] != 0) {
        info->has_geotransform = 1;
        std::memcpy(info->geotransform, transform, sizeof transform);
    }
    const char* compression = GDALGetMetadataItem(dataset, "COMPRESSION", "IMAGE_STRUCTURE");
    const char* driver = GDALGetDriverShortName(GDALGetDatasetDriver(dataset));
    info->cheap_to_read_again =
        driver && std::strcmp(driver, "GTiff") == 0 && (!compression || std::strcmp(compression, "NONE") == 0);
    int block_columns = 0, block_rows = 0;
    GDALGetBlockSize(band->band, &block_columns, &block_rows);
    info->block_columns = block_columns;
    info->block_rows = block_rows;
    copy_text(info->driver, sizeof info->driver, GDALGetDriverLongName(GDALGetDatasetDriver(dataset)));
    copy_text(info->type, sizeof info->type, GDALGetDataTypeName(type));
    return band;
}

int read_rows(ElevpackBand* band, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
              std::int32_t rows, double* values, char* error, std::size_t error_size) {
    last_failure[0] = '\0';
    if (GDALRasterIO(band->band, GF_Read, first_column, first_row, columns, rows, values, columns, rows,
                     GDT_Float64, 0, 0) == CE_None)
        return 1;
    give_failure(error, error_size, "GDAL cannot read it");
    return 0;
}

int read_samples(ElevpackBand* band, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                 std::int32_t rows, std::int16_t* samples, char* error, std::size_t error_size) {
    last_failure[0] = '\0';
    if (GDALRasterIO(band->band, GF_Read, first_column, first_row, columns, rows, samples, columns, rows,
                     GDT_Int16, 0, 0) == CE_None)
        return 1;
    give_failure(error, error_size, "GDAL cannot read it");
    return 0;
}

std::size_t band_wkt(ElevpackBand* band, char* text, std::size_t size) {
    const char* wkt = GDALGetProjectionRef(band->dataset);
    if (!wkt) wkt = "";
    copy_text(text, size, wkt);
    return std::strlen(wkt);
}

void close_band(ElevpackBand* band) {
    if (!band) return;
    GDALClose(band->dataset);
    delete band;
}

const ElevpackBandApi api = {ELEVPACK_BAND_API_VERSION, identify, open_band, read_rows, read_samples,
                             band_wkt, close_band};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ElevpackBandApi* elevpack_band_api(void) {
    return &api;
}
