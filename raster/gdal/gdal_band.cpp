// The GDAL module: band 1 of a raster through GDAL's C API, behind the plain
// interface of raster/gdal/band_api.h. This and raster_sources.cpp are the
// only code that includes GDAL's headers; it is built as a shared object of
// its own and loaded by the tool only for a grid that GDAL reads.
#include "raster/gdal/band_api.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <sys/stat.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_frmts.h>
#include <gdal_priv.h>
#include <rawdataset.h>

#include "raster/gdal/raster_sources.h"

extern char** environ;

struct ElevpackBand {
    GDALDatasetH dataset = nullptr;
    GDALRasterBandH band = nullptr;
    bool signed_bytes = false;
    // The band's scale and offset, applied to every value read; its no-data
    // value is compared with the stored value, before them.
    bool scaled = false;
    double scale = 1, offset = 0;
    bool has_nodata = false;
    double nodata = 0;
    std::vector<SourceFile> files;
};

namespace {

// The drivers the tool reads a named raster through. Its raw drivers (EHdr
// and the like) are not among them: a raw grid is the tool's own. A VRT's
// sources may also be raw tiles with their headers, as gdalbuildvrt joins
// them, so EHdr is registered for those.
const char* const allowed_drivers[] = {"GTiff", "VRT", "AAIGrid", "SRTMHGT", "netCDF", nullptr};
// A raw grid whose header states a layout the tool's own reader does not
// read (32-bit or 8-bit samples, unsigned or floating point) is opened with
// EHdr alone, and only when the tool asks for it.
const char* const ehdr_driver[] = {"EHdr", nullptr};

// GDAL's messages are kept, not printed: the last failure's text becomes the
// reason the tool gives, whole. A network failure (a server that stalls) is
// followed by GDAL's own word that the file does not exist; the network's
// reason is the one kept.
std::string last_failure;
bool network_failure = false;

void CPL_STDCALL keep_failure(CPLErr level, CPLErrorNum number, const char* message) {
    if (level != CE_Failure && level != CE_Fatal) return;
    if (network_failure && number != CPLE_HttpResponse) return;
    network_failure = number == CPLE_HttpResponse;
    last_failure = message ? message : "";
}

void forget_failure() {
    last_failure.clear();
    network_failure = false;
}

void copy_text(char* to, std::size_t size, const char* text) {
    if (size == 0) return;
    std::snprintf(to, size, "%s", text ? text : "");
}

void keep_reason(const char* fallback) {
    if (last_failure.empty()) last_failure = fallback;
}

// Settings whose names GDAL (and the libraries it drives) reads from the
// environment: left there, they would decide what GDAL runs, loads and
// fetches. Removed from this process before GDAL starts.
bool gdal_setting(const char* entry) {
    static const char* const prefixes[] = {"GDAL_", "CPL_", "VSI_", "OGR_", "GTIFF_", "VRT_", "NETCDF_", "AWS_",
                                           "GS_", "GOOGLE_", "AZURE_", "OSS_", "SWIFT_", "WEBHDFS_", "ESRI_",
                                           "AAIGRID_", "SRTMHGT_", "EHDR_", "TIFF_", "CURL_CA_BUNDLE=",
                                           "SSL_CERT_", "HDF5_", "NCRCENV_", "PROJ_NETWORK="};
    for (const char* prefix : prefixes)
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

void clear_gdal_environment() {
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!gdal_setting(*entry)) continue;
        const char* equals = std::strchr(*entry, '=');
        if (equals) names.emplace_back(*entry, static_cast<std::size_t>(equals - *entry));
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
}

// GDAL's configuration is the tool's: set here, before any driver exists
// (GDAL reads its configuration files when its driver manager is made).
void start_gdal() {
    static bool started = false;
    if (started) return;
    started = true;
    clear_gdal_environment();
    // netCDF's library reads .ncrc, .daprc and .dodsrc from the working
    // folder and the home folder unless told not to; HDF5 loads filters as
    // plugins unless its plugin path is empty.
    ::setenv("NCRCENV_IGNORE", "1", 1);
    ::setenv("HDF5_PLUGIN_PRELOAD", "::", 1);
    CPLSetErrorHandler(keep_failure);
    // No configuration file: neither the one an environment names nor the
    // user's ~/.gdal/gdalrc.
    CPLSetConfigOption("GDAL_CONFIG_FILE", "");
    // No plugin, no embedded Python, no MEM dataset behind a VRT source.
    CPLSetConfigOption("GDAL_DRIVER_PATH", "disable");
    CPLSetConfigOption("GDAL_VRT_ENABLE_PYTHON", "NO");
    CPLSetConfigOption("VRT_ALLOW_MEM_DRIVER", "NO");
    CPLSetConfigOption("CPL_ALLOW_VSISTDIN", "NO");
    // Network reads, only ever reached through trusted sources: a server
    // that does not answer, or stalls, ends the read within seconds.
    CPLSetConfigOption("GDAL_HTTP_CONNECTTIMEOUT", "10");
    CPLSetConfigOption("GDAL_HTTP_LOW_SPEED_TIME", "10");
    CPLSetConfigOption("GDAL_HTTP_LOW_SPEED_LIMIT", "1");
    CPLSetConfigOption("GDAL_HTTP_MAX_RETRY", "0");
    // Uncompressed GeoTIFF blocks go straight into the pass's buffer rather
    // than through the block cache: half the time, and no cache to fill.
    CPLSetConfigOption("GTIFF_DIRECT_IO", "YES");
    // GDAL decodes on the calling thread unless an open asks for more.
    CPLSetConfigOption("GDAL_NUM_THREADS", "1");
    // Only the drivers the tool reads through: a VRT's source opens with one
    // of these or not at all.
    GDALRegister_GTiff();
    GDALRegister_VRT();
    GDALRegister_AAIGrid();
    GDALRegister_SRTMHGT();
    GDALRegister_netCDF();
    GDALRegister_EHdr();
}

// The name as GDAL must see it to take it for the local file it is: a
// relative name that reads like a dataset string (a:b, <x) or an absolute
// one under /vsi gets a harmless prefix.
std::string local_name(const char* name) {
    if (name[0] == '/') return std::strncmp(name, "/vsi", 4) == 0 ? std::string("/.") + name : std::string(name);
    return names_no_local_file(name) ? std::string("./") + name : std::string(name);
}

int identify(const char* name, char* driver, std::size_t driver_size) {
    start_gdal();
    GDALDriverH found =
        GDALIdentifyDriverEx(local_name(name).c_str(), GDAL_OF_RASTER, allowed_drivers, nullptr);
    if (!found) return 0;
    copy_text(driver, driver_size, GDALGetDriverShortName(found));
    return 1;
}

// Texts a refusal points at: the module's, until its next call.
std::string refused_file, refused_reader, refused_detail;

ElevpackBand* refused(ElevpackRefusal* refusal, int code, const std::string& file = "",
                      const std::string& reader = "", const std::string& detail = "") {
    refused_file = file;
    refused_reader = reader;
    refused_detail = detail;
    refusal->code = code;
    refusal->file = refused_file.c_str();
    refusal->reader = refused_reader.c_str();
    refusal->detail = refused_detail.c_str();
    return nullptr;
}

// The bytes of one block of `band`: GDAL reads a whole block to give any cell
// of it, however small the window, and where the bands are interleaved cell
// by cell, a block holds every band's. Each factor is below 2^31, the
// product of the three below 2^93: it is taken in steps that stop at the
// limit.
std::int64_t block_bytes(GDALDatasetH dataset, GDALRasterBandH band, int* columns, int* rows, int* bands) {
    GDALGetBlockSize(band, columns, rows);
    const char* interleave = GDALGetMetadataItem(dataset, "INTERLEAVE", "IMAGE_STRUCTURE");
    *bands = interleave && EQUAL(interleave, "PIXEL") ? std::max(GDALGetRasterCount(dataset), 1) : 1;
    const std::int64_t bytes = std::int64_t{GDALGetDataTypeSizeBytes(GDALGetRasterDataType(band))} * *bands;
    const std::int64_t cells = std::int64_t{*columns > 0 ? *columns : 0} * std::int64_t{*rows > 0 ? *rows : 0};
    return cells > 0 && bytes > INT64_MAX / cells ? INT64_MAX : cells * bytes;
}

bool one_block_fits(GDALDatasetH dataset, GDALRasterBandH band, const std::string& file, std::int64_t limit,
                    ElevpackRefusal* refusal) {
    int columns = 0, rows = 0, bands = 1;
    const std::int64_t bytes = block_bytes(dataset, band, &columns, &rows, &bands);
    if (bytes <= limit) return true;
    refusal->numbers[0] = columns;
    refusal->numbers[1] = rows;
    refusal->numbers[2] = bytes;
    refusal->numbers[3] = bands;
    refused(refusal, ELEVPACK_BLOCK_TOO_LARGE, file, "", GDALGetDataTypeName(GDALGetRasterDataType(band)));
    return false;
}

// GDAL 3.6's resampler gives a valid cell that equals the no-data value the
// next value up; for whole-number samples it counts up in doubles, which
// beyond 2^53 (or at infinity) no longer change, and the read never ends.
bool resampling_ends(GDALRasterBandH band) {
    if (GDALDataTypeIsFloating(GDALGetRasterDataType(band))) return true;
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
    return !has_nodata || std::isnan(nodata) || std::fabs(nodata) < 9007199254740992.0;
}

// A band's blocks, and those of its overviews, which GDAL reads when a VRT
// shrinks it (looked at only once the overview files are known to be
// harmless: the look opens them).
bool block_fits(GDALDatasetH dataset, GDALRasterBandH band, const std::string& file, std::int64_t limit,
                ElevpackRefusal* refusal) {
    if (!one_block_fits(dataset, band, file, limit, refusal)) return false;
    // A VRT's overviews are its sources' (each checked as a source); asking
    // for them would open every source.
    const char* driver = GDALGetDriverShortName(GDALGetDatasetDriver(dataset));
    if (driver && std::strcmp(driver, "VRT") == 0) return true;
    const int overviews = GDALGetOverviewCount(band);
    for (int k = 0; k < overviews; ++k) {
        GDALRasterBandH overview = GDALGetOverview(band, k);
        if (!overview) continue;
        GDALDatasetH holder = GDALGetBandDataset(overview);
        if (!one_block_fits(holder ? holder : dataset, overview, file, limit, refusal)) return false;
    }
    return true;
}

// A raster's metadata may name its overviews' file (OVERVIEW_FILE, in a
// GeoTIFF's own tags, an .aux.xml or a VRT): GDAL opens it, whatever it
// names, as soon as it looks for overviews. Read here before anything looks.
bool names_no_overview_file(GDALDatasetH dataset, const std::string& file, bool trusted, ElevpackRefusal* refusal) {
    const char* overviews = GDALGetMetadataItem(dataset, "OVERVIEW_FILE", "OVERVIEWS");
    if (!overviews || trusted) return true;
    refused(refusal, ELEVPACK_SOURCE_OVERVIEW_FILE, file, "", overviews);
    return false;
}

// How much a VRT shrinks the source's window, by the window sizes it gives
// and, for a window of the whole source, by the source's size.
bool shrunk_within(const SourceRead& leaf, GDALDatasetH source, ElevpackRefusal* refusal) {
    if (leaf.most_shrink <= 0) return true;
    double shrink = leaf.shrink;
    for (std::size_t k = 0; k + 1 < leaf.whole_into.size(); k += 2)
        shrink = std::max({shrink, GDALGetRasterXSize(source) / leaf.whole_into[k],
                           GDALGetRasterYSize(source) / leaf.whole_into[k + 1]});
    if (shrink <= leaf.most_shrink) return true;
    refusal->numbers[0] = static_cast<std::int64_t>(leaf.most_shrink);
    refused(refusal, ELEVPACK_SOURCE_SHRUNK, leaf.name, leaf.reader);
    return false;
}

// A VRT's sources are opened by GDAL only when a window touches them, and
// their blocks are theirs: each one is opened here once to see its blocks.
bool sources_can_be_read(const SourceCheck& sources, std::int64_t limit, bool trusted, ElevpackRefusal* refusal) {
    for (const SourceRead& leaf : sources.leaves) {
        GDALDatasetH source =
            GDALOpenEx(leaf.name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        if (!source) continue;  // the read says why, if the window needs it
        bool fits = names_no_overview_file(source, leaf.name, trusted, refusal) && shrunk_within(leaf, source, refusal);
        for (int b = 1; b <= GDALGetRasterCount(source) && fits; ++b) {
            GDALRasterBandH band = GDALGetRasterBand(source, b);
            fits = block_fits(source, band, leaf.name, limit, refusal);
            if (fits && leaf.resampled && !resampling_ends(band)) {
                char nodata[32];
                std::snprintf(nodata, sizeof nodata, "%.17g", GDALGetRasterNoDataValue(band, nullptr));
                refused(refusal, ELEVPACK_SOURCE_NODATA_RESAMPLED, leaf.name, "", nodata);
                fits = false;
            }
        }
        GDALClose(source);
        if (!fits) return false;
    }
    return true;
}

// North-up, west to east, without rotation, every term finite: only such a
// geotransform places the tool's windows and sidecars.
int georeference_of(GDALDatasetH dataset, double transform[6]) {
    if (GDALGetGeoTransform(dataset, transform) != CE_None) return ELEVPACK_NO_GEOREFERENCE;
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(transform[k])) return ELEVPACK_NOT_NORTH_UP;
    if (transform[2] != 0 || transform[4] != 0 || !(transform[1] > 0) || !(transform[5] < 0))
        return ELEVPACK_NOT_NORTH_UP;
    return ELEVPACK_NORTH_UP;
}

// The stored samples' byte order, for the formats that have one: a TIFF
// says it in its first two bytes (II or MM), a raw band (EHdr) knows it from
// its header, and an SRTM tile is big-endian by definition. A VRT's sources
// each have their own, an ASCII grid and netCDF's none the tool can name.
int byte_order_of(GDALDatasetH dataset, GDALRasterBandH band, const std::string& name) {
    const char* driver = GDALGetDriverShortName(GDALGetDatasetDriver(dataset));
    if (!driver) return ELEVPACK_NO_BYTE_ORDER;
    if (std::strcmp(driver, "SRTMHGT") == 0) return ELEVPACK_BIG_ENDIAN;
    if (std::strcmp(driver, "EHdr") == 0) {
        const auto* raw = dynamic_cast<const RawRasterBand*>(GDALRasterBand::FromHandle(band));
        if (!raw) return ELEVPACK_NO_BYTE_ORDER;
        switch (raw->GetByteOrder()) {
        case RawRasterBand::ByteOrder::ORDER_LITTLE_ENDIAN: return ELEVPACK_LITTLE_ENDIAN;
        case RawRasterBand::ByteOrder::ORDER_BIG_ENDIAN: return ELEVPACK_BIG_ENDIAN;
        default: return ELEVPACK_NO_BYTE_ORDER;
        }
    }
    if (std::strcmp(driver, "GTiff") != 0) return ELEVPACK_NO_BYTE_ORDER;
    unsigned char head[2] = {0, 0};
    VSILFILE* file = VSIFOpenL(name.c_str(), "rb");
    if (!file) return ELEVPACK_NO_BYTE_ORDER;
    const std::size_t got = VSIFReadL(head, 1, sizeof head, file);
    VSIFCloseL(file);
    if (got == 2 && head[0] == 'I' && head[1] == 'I') return ELEVPACK_LITTLE_ENDIAN;
    if (got == 2 && head[0] == 'M' && head[1] == 'M') return ELEVPACK_BIG_ENDIAN;
    return ELEVPACK_NO_BYTE_ORDER;
}

ElevpackBand* open_band(const ElevpackOpenRequest* request, ElevpackBandInfo* info, ElevpackRefusal* refusal) {
    start_gdal();
    forget_failure();
    std::memset(refusal, 0, sizeof *refusal);
    refused(refusal, ELEVPACK_REFUSED_NOTHING);
    const std::string name = local_name(request->name);
    SourceCheck sources = check_raster_sources(name, request->trust_sources != 0);
    if (sources.code != ELEVPACK_REFUSED_NOTHING) {
        refusal->error_number = sources.error_number;
        return refused(refusal, sources.code, sources.file, sources.reader, sources.detail);
    }
    GDALSetCacheMax64(request->cache_bytes);
    // Read by the GeoTIFF driver when a dataset opens, for it and for each
    // GeoTIFF a VRT opens as a source; the decoded blocks are the same.
    const std::string threads = std::to_string(std::max<std::int32_t>(request->decode_threads, 1));
    CPLSetConfigOption("GDAL_NUM_THREADS", threads.c_str());
    GDALDatasetH dataset = GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                      request->ehdr_grid ? ehdr_driver : allowed_drivers, nullptr, nullptr);
    if (!dataset) {
        keep_reason("GDAL cannot open it");
        return refused(refusal, ELEVPACK_GDAL_FAILED);
    }
    auto give_up = [&](int code, const std::string& detail = "") {
        GDALClose(dataset);
        return refused(refusal, code, request->name, "", detail);
    };
    if (GDALGetRasterCount(dataset) < 1) return give_up(ELEVPACK_NO_BAND);
    GDALRasterBandH raster_band = GDALGetRasterBand(dataset, 1);
    const GDALDataType type = GDALGetRasterDataType(raster_band);
    if (GDALDataTypeIsComplex(type)) return give_up(ELEVPACK_COMPLEX_BAND, GDALGetDataTypeName(type));
    const bool trusted = request->trust_sources != 0;
    if (!names_no_overview_file(dataset, request->name, trusted, refusal) ||
        !block_fits(dataset, raster_band, request->name, request->block_bytes, refusal) ||
        !sources_can_be_read(sources, request->block_bytes, trusted, refusal)) {
        GDALClose(dataset);
        return nullptr;
    }
    ElevpackBand* band = new (std::nothrow) ElevpackBand;
    if (!band) {
        GDALClose(dataset);
        last_failure = "out of memory";
        return refused(refusal, ELEVPACK_GDAL_FAILED);
    }
    band->dataset = dataset;
    band->band = raster_band;
    band->files = std::move(sources.files);
    // The companions GDAL itself lists (a .prj, an .aux.xml, a world file)
    // are inputs too.
    char** listed = GDALGetFileList(dataset);
    for (char** f = listed; f && *f; ++f) {
        struct stat there;
        if (::stat(*f, &there) != 0) continue;
        bool known = false;
        for (const SourceFile& file : band->files) known = known || file.name == *f;
        if (!known) band->files.push_back(SourceFile{*f, request->name});
    }
    CSLDestroy(listed);
    if (!band->files.empty()) band->files.front() = SourceFile{request->name, request->name};  // as named

    std::memset(info, 0, sizeof *info);
    info->columns = GDALGetRasterXSize(dataset);
    info->rows = GDALGetRasterYSize(dataset);
    info->is_float = GDALDataTypeIsFloating(type) ? 1 : 0;
    info->sample_bytes = GDALGetDataTypeSizeBytes(type);
    // Bytes that the GeoTIFF driver marks as signed: GDAL hands them on as
    // 0..255, and the read turns them back into -128..127.
    const char* pixel_type = GDALGetMetadataItem(raster_band, "PIXELTYPE", "IMAGE_STRUCTURE");
    band->signed_bytes = type == GDT_Byte && pixel_type && std::strcmp(pixel_type, "SIGNEDBYTE") == 0;
    info->fits_int16 = (type == GDT_Int16 || (type == GDT_Byte && !band->signed_bytes)) ? 1 : 0;
    int has_nodata = 0;
    info->band_nodata = GDALGetRasterNoDataValue(raster_band, &has_nodata);
    info->band_has_nodata = has_nodata ? 1 : 0;
    info->nodata = info->band_nodata;
    info->has_nodata = info->band_has_nodata;
    // Heights are stored x scale + offset (a band of decimetres, say), as
    // gdal_translate -unscale gives them. A scale of 1 and an offset of 0
    // change nothing, so such a band keeps the 16-bit sample path.
    int has_scale = 0, has_offset = 0;
    const double scale = GDALGetRasterScale(raster_band, &has_scale);
    const double offset = GDALGetRasterOffset(raster_band, &has_offset);
    info->has_scale = has_scale || has_offset ? 1 : 0;
    info->scale = has_scale ? scale : 1;
    info->offset = has_offset ? offset : 0;
    if (info->has_scale && !(info->scale == 1 && info->offset == 0)) {
        info->scale_applied = 1;
        band->scaled = true;
        band->scale = info->scale;
        band->offset = info->offset;
        band->has_nodata = info->band_has_nodata != 0;
        band->nodata = info->band_nodata;
        // The values read are doubles with fractions; their no-data cells
        // are NaN, so no scaled height can be taken for the stored no-data
        // value.
        info->is_float = 1;
        info->sample_bytes = 8;
        info->fits_int16 = 0;
        info->has_nodata = 0;
        info->nodata = 0;
    }
    info->byte_order = byte_order_of(dataset, raster_band, name);
    double transform[6];
    info->georeference = georeference_of(dataset, transform);
    if (info->georeference == ELEVPACK_NORTH_UP) {
        info->has_geotransform = 1;
        std::memcpy(info->geotransform, transform, sizeof transform);
    }
    const char* compression = GDALGetMetadataItem(dataset, "COMPRESSION", "IMAGE_STRUCTURE");
    const char* driver = GDALGetDriverShortName(GDALGetDatasetDriver(dataset));
    info->cheap_to_read_again =
        driver && std::strcmp(driver, "GTiff") == 0 && (!compression || std::strcmp(compression, "NONE") == 0);
    int block_columns = 0, block_rows = 0;
    GDALGetBlockSize(raster_band, &block_columns, &block_rows);
    info->block_rows = block_rows;
    copy_text(info->type, sizeof info->type, band->signed_bytes ? "Int8" : GDALGetDataTypeName(type));
    copy_text(info->driver_name, sizeof info->driver_name, driver);
    return band;
}

int read_rows(ElevpackBand* band, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
              std::int32_t rows, double* values) {
    forget_failure();
    if (GDALRasterIO(band->band, GF_Read, first_column, first_row, columns, rows, values, columns, rows,
                     GDT_Float64, 0, 0) != CE_None) {
        keep_reason("GDAL cannot read it");
        return 0;
    }
    const std::int64_t cells = std::int64_t{columns} * rows;
    if (band->signed_bytes) {
        for (std::int64_t k = 0; k < cells; ++k)
            if (values[k] >= 128) values[k] -= 256;
    }
    if (band->scaled) {
        for (std::int64_t k = 0; k < cells; ++k) {
            const double v = values[k];
            values[k] = v != v || (band->has_nodata && v == band->nodata) ? std::nan("")
                                                                          : v * band->scale + band->offset;
        }
    }
    return 1;
}

int read_samples(ElevpackBand* band, std::int32_t first_column, std::int32_t first_row, std::int32_t columns,
                 std::int32_t rows, std::int16_t* samples) {
    forget_failure();
    if (GDALRasterIO(band->band, GF_Read, first_column, first_row, columns, rows, samples, columns, rows,
                     GDT_Int16, 0, 0) == CE_None)
        return 1;
    keep_reason("GDAL cannot read it");
    return 0;
}

const char* reason() { return last_failure.c_str(); }

std::size_t band_wkt(ElevpackBand* band, char* text, std::size_t size) {
    const char* wkt = GDALGetProjectionRef(band->dataset);
    if (!wkt) wkt = "";
    copy_text(text, size, wkt);
    return std::strlen(wkt);
}

std::int64_t file_count(ElevpackBand* band) { return static_cast<std::int64_t>(band->files.size()); }

const char* file_name(ElevpackBand* band, std::int64_t index) {
    return band->files[static_cast<std::size_t>(index)].name.c_str();
}

const char* file_reader(ElevpackBand* band, std::int64_t index) {
    return band->files[static_cast<std::size_t>(index)].reader.c_str();
}

void close_band(ElevpackBand* band) {
    if (!band) return;
    GDALClose(band->dataset);
    delete band;
}

const ElevpackBandApi api = {ELEVPACK_BAND_API_VERSION, identify, open_band, read_rows, read_samples, reason,
                             band_wkt, file_count, file_name, file_reader, close_band};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ElevpackBandApi* elevpack_band_api(void) {
    return &api;
}
