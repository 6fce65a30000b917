/* The GDAL module's interface: band 1 of a raster that GDAL reads, as plain
 * C, so that the tool (which carries its own C++ runtime) and the module
 * (which links GDAL and the system's) share nothing but these records.
 *
 * The module is a shared object that the tool loads only when a grid needs
 * it. It exports one function, elevpack_band_api, which gives the table of
 * the functions below; its `version` must be ELEVPACK_BAND_API_VERSION.
 *
 * - identify: whether GDAL takes the file with one of the drivers the tool
 *   reads through it (GTiff, VRT, AAIGrid, SRTMHGT, netCDF); 1 when it does,
 *   with the driver's short name in `driver`, 0 otherwise;
 * - open: opens band 1 read-only with GDAL's block cache capped at
 *   `cache_bytes`, and fills `info`. Null on failure, with GDAL's reason in
 *   `error`;
 * - read: `columns` x `rows` cells from (`first_column`, `first_row`),
 *   wholly inside the band, row after row, as doubles (GDAL converts); 1 on
 *   success, 0 with the reason in `error`;
 * - read_samples: the same as 16-bit signed samples in the host's byte
 *   order, for a band whose values all are such samples (fits_int16);
 * - wkt: the coordinate system as WKT (empty when there is none), copied
 *   into `text` up to `size` - 1 bytes and ended with a 0; its full length;
 * - close: the band and its dataset.
 *
 * GDAL's own messages never reach the console: the module collects them and
 * hands on the reason of a failure. */
#ifndef ELEVPACK_BAND_API_H
#define ELEVPACK_BAND_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ELEVPACK_BAND_API_VERSION 1u
#define ELEVPACK_BAND_TEXT 256

typedef struct ElevpackBand ElevpackBand;

typedef struct ElevpackBandInfo {
    int32_t columns;
    int32_t rows;
    int32_t is_float;          /* floating-point samples, whose fractions count */
    int32_t sample_bytes;      /* bytes of one stored sample */
    int32_t fits_int16;        /* every value is a 16-bit signed sample (bytes, 16-bit integers) */
    int32_t has_nodata;
    double nodata;
    int32_t has_geotransform;  /* a north-up or south-up grid without rotation */
    double geotransform[6];    /* GDAL's: x0, column step, 0, y0, 0, row step */
    int32_t cheap_to_read_again; /* an uncompressed GeoTIFF: a second pass costs little */
    int32_t block_columns;     /* the band's natural block */
    int32_t block_rows;
    char driver[ELEVPACK_BAND_TEXT];  /* the driver's long name */
    char type[ELEVPACK_BAND_TEXT];    /* the sample type's name */
} ElevpackBandInfo;

typedef struct ElevpackBandApi {
    uint32_t version;
    int (*identify)(const char* name, char* driver, size_t driver_size);
    ElevpackBand* (*open)(const char* name, int64_t cache_bytes, ElevpackBandInfo* info, char* error,
                          size_t error_size);
    int (*read)(ElevpackBand* band, int32_t first_column, int32_t first_row, int32_t columns, int32_t rows,
                double* values, char* error, size_t error_size);
    int (*read_samples)(ElevpackBand* band, int32_t first_column, int32_t first_row, int32_t columns,
                        int32_t rows, int16_t* samples, char* error, size_t error_size);
    size_t (*wkt)(ElevpackBand* band, char* text, size_t size);
    void (*close)(ElevpackBand* band);
} ElevpackBandApi;

typedef const ElevpackBandApi* (*ElevpackBandApiEntry)(void);

const ElevpackBandApi* elevpack_band_api(void);

#ifdef __cplusplus
}
#endif

#endif
