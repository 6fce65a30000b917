/* The GDAL module's interface: band 1 of a raster that GDAL reads, as plain
 * C, so that the tool (which carries its own C++ runtime) and the module
 * (which links GDAL and the system's) share nothing but these records.
 *
 * The module is a shared object that the tool loads only when a grid needs
 * it. It exports one function, elevpack_band_api, which gives the table of
 * the functions below; its `version` must be ELEVPACK_BAND_API_VERSION.
 *
 * GDAL is configured by the module alone: the environment's GDAL settings
 * and GDAL's configuration files are not read, no plugin is loaded, and only
 * the drivers the tool reads through are registered (raster_sources.h).
 *
 * - identify: whether GDAL takes the file with one of the drivers the tool
 *   reads through it (GTiff, VRT, AAIGrid, SRTMHGT, netCDF); 1 when it does,
 *   with the driver's short name in `driver`, 0 otherwise;
 * - open: checks every file the raster would read (a VRT's sources, and
 *   theirs) against the request, then opens band 1 read-only with GDAL's
 *   block cache capped at `cache_bytes` and fills `info`. Null on failure,
 *   with what was refused in `refusal`. With `ehdr_grid`, the file is a raw
 *   grid whose header beside it (NAME.hdr) states a layout only GDAL's EHdr
 *   driver reads, and it is opened with that driver alone. GDAL decodes
 *   compressed blocks (a DEFLATE GeoTIFF's, a VRT's GeoTIFF sources') on up
 *   to `decode_threads` threads of its own; 1 (or less) decodes on the
 *   calling thread alone. The values read are the same for every count;
 * - read: `columns` x `rows` cells from (`first_column`, `first_row`),
 *   wholly inside the band, row after row, as heights in doubles (GDAL
 *   converts; bytes marked signed are read signed; a band's scale and
 *   offset are applied, stored x scale + offset, and its no-data cells are
 *   then NaN); 1 on success, 0 with the reason kept;
 * - read_samples: the stored values as 16-bit signed samples in the host's
 *   byte order, for a band whose values all are such samples and heights
 *   as they stand (fits_int16);
 * - reason: the text of the last failure (GDAL's own words), whole; valid
 *   until the next call;
 * - wkt: the coordinate system as WKT (empty when there is none), copied
 *   into `text` up to `size` - 1 bytes and ended with a 0; its full length;
 * - file_count, file_name, file_reader: every local file the raster reads,
 *   the named one first, and the file that names it (the raster itself, or
 *   the VRT whose source it is);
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

#define ELEVPACK_BAND_API_VERSION 5u
#define ELEVPACK_BAND_TEXT 256

typedef struct ElevpackBand ElevpackBand;

/* How the grid lies, from its geotransform. */
enum {
    ELEVPACK_NO_GEOREFERENCE = 0,
    ELEVPACK_NORTH_UP = 1,      /* rows from north to south, columns from west to east, no rotation */
    ELEVPACK_NOT_NORTH_UP = 2,  /* a geotransform that is rotated, south-up, east-to-west or not finite */
};

/* The byte order of the stored samples, where the format has one. */
enum {
    ELEVPACK_NO_BYTE_ORDER = 0,
    ELEVPACK_LITTLE_ENDIAN = 1,
    ELEVPACK_BIG_ENDIAN = 2,
};

typedef struct ElevpackBandInfo {
    int32_t columns;
    int32_t rows;
    int32_t is_float;          /* values whose fractions count: floating-point samples, or scaled ones */
    int32_t sample_bytes;      /* bytes that keep one value read exactly: the stored sample's, 8 when scaled */
    int32_t fits_int16;        /* every value is a 16-bit signed sample (bytes, 16-bit integers), unscaled */
    int32_t has_nodata;        /* the values read equal `nodata` where there is no data (NaN is no data too) */
    double nodata;
    int32_t band_has_nodata;   /* the band's own no-data value, as stored (NaN for a NaN one) */
    double band_nodata;
    int32_t has_scale;         /* the band states a scale or an offset */
    int32_t scale_applied;     /* the values read are stored x scale + offset (not 1 and 0) */
    double scale;              /* 1 and 0 when the band states none */
    double offset;
    int32_t byte_order;        /* ELEVPACK_NO_BYTE_ORDER, _LITTLE_ENDIAN or _BIG_ENDIAN */
    int32_t georeference;      /* ELEVPACK_NO_GEOREFERENCE, _NORTH_UP or _NOT_NORTH_UP */
    int32_t has_geotransform;  /* north-up: the geotransform below holds */
    double geotransform[6];    /* GDAL's: x0, column step, 0, y0, 0, row step */
    int32_t cheap_to_read_again; /* an uncompressed GeoTIFF: a second pass costs little */
    int32_t block_rows;        /* the rows of the band's natural block */
    char type[ELEVPACK_BAND_TEXT];    /* the sample type's name */
    char driver_name[ELEVPACK_BAND_TEXT];  /* the driver's short name (GTiff, EHdr) */
} ElevpackBandInfo;

/* What open is asked to do. */
typedef struct ElevpackOpenRequest {
    const char* name;
    int64_t cache_bytes;       /* GDAL's block cache */
    int64_t block_bytes;       /* the largest block any band read may have */
    int32_t trust_sources;     /* a VRT may name GDAL's virtual file systems, dataset strings and raw bands */
    int32_t ehdr_grid;         /* a raw grid with its EHdr header beside it, read by that driver alone */
    int32_t decode_threads;    /* threads GDAL may decode blocks on; 1 or less: the calling thread */
} ElevpackOpenRequest;

/* Why open gave no band. */
enum {
    ELEVPACK_REFUSED_NOTHING = 0,
    ELEVPACK_GDAL_FAILED,         /* GDAL could not open it: reason() */
    ELEVPACK_NO_BAND,             /* it holds no raster band */
    ELEVPACK_COMPLEX_BAND,        /* detail: the type */
    ELEVPACK_BLOCK_TOO_LARGE,     /* file; numbers: block columns, rows, bytes, bands interleaved in it;
                                     detail: the type */
    ELEVPACK_SOURCE_NOT_LOCAL,    /* file (as written), reader: a virtual file system or dataset string */
    ELEVPACK_SOURCE_NOT_REGULAR,  /* file, reader; detail: what it is */
    ELEVPACK_SOURCE_MISSING,      /* file, reader; error_number */
    ELEVPACK_SOURCE_RAW_BAND,     /* reader: a band that reads a file's bytes as samples */
    ELEVPACK_SOURCE_KIND,         /* reader; detail: the kind of VRT or band */
    ELEVPACK_SOURCE_PYTHON,       /* reader: a band of Python pixel functions */
    ELEVPACK_SOURCE_STDIN,        /* file, reader: standard input */
    ELEVPACK_SOURCE_COMPANION,    /* file: a companion GDAL would open (h.tif.aux.xml); reader: its raster;
                                     detail: what it is */
    ELEVPACK_SOURCES_TOO_DEEP,    /* reader: VRTs inside VRTs deeper than the tool follows */
    ELEVPACK_SOURCE_HDF5,         /* file, reader: an HDF5 (netCDF-4) file, without trusted sources */
    ELEVPACK_SOURCES_TOO_MANY,    /* reader: VRTs that read each other more than a million times in all */
    ELEVPACK_SOURCE_SHRUNK,       /* file, reader: a source shrunk more than numbers[0] times */
    ELEVPACK_SOURCE_OVERVIEW_FILE, /* file: a raster whose metadata names an overview file (detail) */
    ELEVPACK_FOLDER_UNLISTED,     /* file: a folder that cannot be listed; reader: the raster in it; error_number */
    ELEVPACK_SOURCE_NODATA_RESAMPLED, /* file: a resampled source of whole numbers whose no-data value (detail)
                                         GDAL 3.6 cannot resample */
    ELEVPACK_SOURCE_NETCDF_OVERRUN, /* file, reader: a classic netCDF file whose header claims more than the
                                       file holds */
};

typedef struct ElevpackRefusal {
    int32_t code;
    int32_t error_number;
    int64_t numbers[4];
    const char* file;    /* the module's, valid until its next call; never null */
    const char* reader;
    const char* detail;
} ElevpackRefusal;

typedef struct ElevpackBandApi {
    uint32_t version;
    int (*identify)(const char* name, char* driver, size_t driver_size);
    ElevpackBand* (*open)(const ElevpackOpenRequest* request, ElevpackBandInfo* info, ElevpackRefusal* refusal);
    int (*read)(ElevpackBand* band, int32_t first_column, int32_t first_row, int32_t columns, int32_t rows,
                double* values);
    int (*read_samples)(ElevpackBand* band, int32_t first_column, int32_t first_row, int32_t columns,
                        int32_t rows, int16_t* samples);
    const char* (*reason)(void);
    size_t (*wkt)(ElevpackBand* band, char* text, size_t size);
    int64_t (*file_count)(ElevpackBand* band);
    const char* (*file_name)(ElevpackBand* band, int64_t index);
    const char* (*file_reader)(ElevpackBand* band, int64_t index);
    void (*close)(ElevpackBand* band);
} ElevpackBandApi;

typedef const ElevpackBandApi* (*ElevpackBandApiEntry)(void);

const ElevpackBandApi* elevpack_band_api(void);

#ifdef __cplusplus
}
#endif

#endif
