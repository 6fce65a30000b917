// The whole run, in process, on a small raster that GDAL reads: a GeoTIFF
// written here byte by byte (then some of its bytes changed), a VRT over such
// a GeoTIFF, an Esri ASCII grid, or an SRTM .hgt tile, in a temporary folder.
//
// Input layout (every byte past the end reads as 0):
//   byte 0        the kind: 0 GeoTIFF, 1 VRT, 2 Esri ASCII grid, 3 SRTM tile
//   byte 1        the options: set = byte % 6 (-y -n | -y -s | -y -n/-s -m LOW
//                 HIGH | -c window | -g window | -y -w), the image's format =
//                 byte / 6 % 3 (TGA, PNG, RAW), bit 7 adds -q
//   bytes 2..9    the options' numbers
//   bytes 10..25  the GeoTIFF's shape (see TiffPlan), for the VRT its source's
//   bytes 26..41  the VRT's, the grid text's or the tile's shape
//   then          up to 8 changes to the GeoTIFF's bytes (3 bytes each, their
//                 count in the shape), and the samples (or a text) after them.
//
// Every run must end with status 0 or 1. A run with status 0 leaves a whole
// image of its format (a TGA of 18 + 3 x width x height bytes, a PNG from its
// signature to IEND, a RAW image of 2 bytes a pixel), of the raster's size
// with -y, and with -w its sidecar; a run with status 1
// leaves no image and no sidecar; the input files are never changed; no other
// file (a temporary, a GDAL side file) is left in the folder; the signal
// actions are those from before the run; a file that begins like a TIFF, a
// VRT or an Esri ASCII grid and that GDAL (through the tool's own module)
// cannot open is never converted. A run with -c leaves an image of exactly
// the rectangle's size.
//
// The tool's GDAL module decides which drivers GDAL has and how it is set up;
// the harness only ever asks that same module, as a run would, for the
// raster's size, and skips rasters of more than 2^21 cells, whose run would
// take long for a size the file merely declares.
//
// ELEVPACK_FUZZ_GDAL_SEEDS=FOLDER writes the seed inputs into FOLDER and
// exits (tests/fuzz/corpus/gdal/ is made so); ELEVPACK_FUZZ_GDAL_SHOW=1
// shows each run's command line and messages, and
// ELEVPACK_FUZZ_GDAL_KEEP=FOLDER (absolute) keeps a copy of its input files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "app/gdal_module.h"
#include "app/run.h"
#include "support_streams.h"

namespace {

// ---- Reading the input -----------------------------------------------------

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t at(std::size_t i) const { return i < size ? data[i] : 0; }
};

constexpr std::size_t option_bytes = 2;
constexpr std::size_t tiff_shape_at = 10;
constexpr std::size_t other_shape_at = 26;
constexpr std::size_t rest_at = 42;

// ---- Files -----------------------------------------------------------------

void write_file(const char* name, const std::string& bytes) {
    std::FILE* f = std::fopen(name, "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

std::string read_file(const char* name) {
    std::string bytes;
    std::FILE* f = std::fopen(name, "rb");
    if (!f) return "<missing>";
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, got);
    std::fclose(f);
    return bytes;
}

const char* const hgt_names[] = {"N45E006.hgt", "S12W077.hgt", "n00e000.hgt", "N45E006.HGT",
                                 "N90E180.hgt", "X45E006.hgt", "S90W180.hgt", "N45E006"};
const char* const image_names[] = {"out.tga", "out.png", "out.r16"};

// Every name a run may leave in the folder: the inputs, the image and its
// sidecar.
bool known_name(const char* name) {
    for (const char* known : {".", "..", "g.tif", "src.tif", "g.vrt", "inner.vrt", "g.asc"})
        if (std::strcmp(name, known) == 0) return true;
    for (const char* known : hgt_names)
        if (std::strcmp(name, known) == 0) return true;
    for (const char* known : image_names)
        if (std::strcmp(name, known) == 0 || std::string(name) == std::string(known) + ".json") return true;
    return false;
}

std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    if (!dir) std::abort();
    while (const dirent* entry = readdir(dir)) names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

void empty_folder() {
    for (const std::string& name : folder_entries())
        if (name != "." && name != "..") unlink(name.c_str());
}

char work_folder[] = "/tmp/elevpack-fuzz-gdal-XXXXXX";

void remove_work_folder() {
    if (chdir(work_folder) == 0) empty_folder();
    if (chdir("/") == 0) rmdir(work_folder);
}

// ---- A GeoTIFF, byte by byte -------------------------------------------------

struct SampleType {
    const char* name;
    std::uint16_t bits;
    std::uint16_t format;  // TIFF SampleFormat: 1 unsigned, 2 signed, 3 float, 5 complex int, 6 complex float
};

// Every type GDAL has, and a few bit depths that only libtiff's unpacking
// reaches.
const SampleType sample_types[] = {
    {"Byte", 8, 1},      {"SignedByte", 8, 2}, {"Int16", 16, 2},   {"UInt16", 16, 1},  {"Int32", 32, 2},
    {"UInt32", 32, 1},   {"Float32", 32, 3},   {"Float64", 64, 3}, {"CInt16", 32, 5},  {"CInt32", 64, 5},
    {"CFloat32", 64, 6}, {"CFloat64", 128, 6}, {"Int64", 64, 2},   {"UInt64", 64, 1},  {"Float16", 16, 3},
    {"1 bit", 1, 1},     {"4 bits", 4, 1},     {"12 bits", 12, 1}, {"24 bits", 24, 1}, {"void", 8, 4},
};
constexpr std::size_t sample_type_count = sizeof sample_types / sizeof *sample_types;

// GDAL_NODATA's text; the first is "absent".
const char* const nodata_texts[] = {nullptr, "nan", "inf",  "-inf",  "-32768",     "1e308", "-1e308", "0",
                                    "255",   "-9999", "32767", "65535", "-128", "4294967295", "1.5", "abc",
                                    "",      "1e400", "-nan", "0x10"};
constexpr std::size_t nodata_count = sizeof nodata_texts / sizeof *nodata_texts;

enum Compression : std::uint16_t { none = 1, lzw = 5, deflate = 8, old_deflate = 32946, packbits = 32773 };
const std::uint16_t compressions[] = {none, deflate, lzw, packbits, old_deflate, none, deflate, 2 /* CCITT */,
                                      7 /* JPEG */, 50000 /* ZSTD */, 34925 /* LZMA */, 999};

// Where the grid lies, as the harness expects GDAL to read it: for -g.
struct Place {
    double x0 = 0, dx = 1, y0 = 0, dy = -1;
};

struct TiffPlan {
    std::size_t type = 0;
    std::uint32_t width = 1, height = 1;
    bool tiled = false, big_endian = false, two_samples = false, planes = false;
    std::uint32_t tile = 16;
    std::uint16_t predictor = 0;
    std::uint32_t rows_per_strip = 0;  // 0: the whole height
    std::uint16_t compression = none;
    std::size_t nodata = 0;
    std::size_t georef = 0;
    std::size_t geokeys = 0;
    std::size_t changes = 0;
    std::uint8_t truncation = 0;
};

// Bytes 10..25.
TiffPlan tiff_plan(const Input& in) {
    const std::size_t a = tiff_shape_at;
    TiffPlan p;
    p.type = in.at(a) % sample_type_count;
    p.width = 1 + in.at(a + 1) % 64;
    p.height = 1 + in.at(a + 2) % 64;
    const std::uint8_t layout = in.at(a + 3);
    p.tiled = layout & 1;
    p.big_endian = layout & 2;
    p.two_samples = layout & 4;
    p.planes = layout & 8;
    p.tile = 16 * (1 + (layout >> 4 & 3));
    p.predictor = layout & 64 ? (layout & 128 ? 3 : 2) : 0;
    p.rows_per_strip = in.at(a + 4) % 65;
    p.compression = compressions[in.at(a + 5) % (sizeof compressions / sizeof *compressions)];
    p.nodata = in.at(a + 6) % nodata_count;
    p.georef = in.at(a + 7) % 12;
    p.geokeys = in.at(a + 8) % 6;
    p.changes = in.at(a + 9) % 9;
    p.truncation = in.at(a + 10);
    return p;
}

// Byte order of the file being written.
struct Writer {
    bool big = false;
    std::string bytes;
    void u8(std::uint8_t v) { bytes.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) {
        if (big) {
            u8(static_cast<std::uint8_t>(v >> 8));
            u8(static_cast<std::uint8_t>(v));
        } else {
            u8(static_cast<std::uint8_t>(v));
            u8(static_cast<std::uint8_t>(v >> 8));
        }
    }
    void u32(std::uint32_t v) {
        if (big) {
            u16(static_cast<std::uint16_t>(v >> 16));
            u16(static_cast<std::uint16_t>(v));
        } else {
            u16(static_cast<std::uint16_t>(v));
            u16(static_cast<std::uint16_t>(v >> 16));
        }
    }
    void u64(std::uint64_t v) {
        if (big) {
            u32(static_cast<std::uint32_t>(v >> 32));
            u32(static_cast<std::uint32_t>(v));
        } else {
            u32(static_cast<std::uint32_t>(v));
            u32(static_cast<std::uint32_t>(v >> 32));
        }
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
};

// A whole number of the stored type from a value that may be NaN or out of
// range: saturated, so that no conversion is undefined.
std::int64_t saturate(double v, double low, double high) {
    if (std::isnan(v)) return 0;
    if (v <= low) return static_cast<std::int64_t>(low);
    if (v >= high) return static_cast<std::int64_t>(high);
    return static_cast<std::int64_t>(v);
}

std::uint16_t half_of(double v) {
    if (std::isnan(v)) return 0x7e00;
    if (v >= 65504.0) return 0x7c00;
    if (v <= -65504.0) return 0xfc00;
    // Near enough: the sign, and the value's magnitude in the 10-bit fraction.
    const std::uint16_t sign = v < 0 ? 0x8000 : 0;
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(v), &exponent);
    if (v == 0 || exponent < -13) return sign;
    return static_cast<std::uint16_t>(sign | (exponent + 14) << 10 |
                                      (static_cast<std::uint16_t>((fraction * 2 - 1) * 1024) & 0x3ff));
}

// One stored value of `type`, in the writer's byte order.
void put_value(Writer& w, const SampleType& type, double v) {
    switch (type.format * 1000 + type.bits) {
    case 1008: w.u8(static_cast<std::uint8_t>(saturate(v, 0, 255))); break;
    case 2008: w.u8(static_cast<std::uint8_t>(saturate(v, -128, 127) & 0xff)); break;
    case 2016: w.u16(static_cast<std::uint16_t>(saturate(v, -32768, 32767) & 0xffff)); break;
    case 1016: w.u16(static_cast<std::uint16_t>(saturate(v, 0, 65535))); break;
    case 2032: w.u32(static_cast<std::uint32_t>(saturate(v, -2147483648.0, 2147483647.0) & 0xffffffff)); break;
    case 1032: w.u32(static_cast<std::uint32_t>(saturate(v, 0, 4294967295.0))); break;
    case 3032: w.f32(std::isfinite(v) && std::fabs(v) > 3e38 ? static_cast<float>(v > 0 ? HUGE_VAL : -HUGE_VAL)
                                                             : static_cast<float>(v));
        break;
    case 3064: w.f64(v); break;
    case 3016: w.u16(half_of(v)); break;
    case 5032: put_value(w, sample_types[2], v), put_value(w, sample_types[2], 0); break;
    case 5064: put_value(w, sample_types[4], v), put_value(w, sample_types[4], 0); break;
    case 6064: put_value(w, sample_types[6], v), put_value(w, sample_types[6], -v); break;
    case 6128: put_value(w, sample_types[7], v), put_value(w, sample_types[7], 1); break;
    case 2064: w.u64(static_cast<std::uint64_t>(saturate(v, -9.2e18, 9.2e18))); break;
    case 1064: w.u64(static_cast<std::uint64_t>(saturate(v, 0, 9.2e18))); break;
    default: w.u8(static_cast<std::uint8_t>(saturate(v, 0, 255))); break;
    }
}

// Values that the conversion treats apart: no data, the 16-bit edges, NaN,
// infinities, the largest doubles, halves.
const double special_values[] = {0, -1, 1, std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL,
                                  -32768, 32767, 32768, -32769, 1e308, -1e308, 65535, 255, -128, -9999, 0.5, -0.5,
                                  2.5, -2.5, 1e-310, 4294967295.0, -2147483648.0, 1.5e9};
constexpr std::size_t special_count = sizeof special_values / sizeof *special_values;

// The samples of the whole raster, every band, from the input's tail: a byte
// below 64 picks a special value, any other takes the next bytes as they are.
struct SampleSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() {
        if (size == 0) return 0;
        const std::uint8_t b = data[at % size];
        ++at;
        return b;
    }
};

std::string raw_samples(const TiffPlan& p, std::uint32_t width, std::uint32_t rows, bool big, SampleSource& src,
                        std::uint32_t samples_per_pixel) {
    const SampleType& type = sample_types[p.type];
    Writer w;
    w.big = big;
    const std::uint64_t row_bits = std::uint64_t{width} * samples_per_pixel * type.bits;
    if (type.bits % 8 != 0) {
        const std::uint64_t bytes = (row_bits + 7) / 8 * rows;
        for (std::uint64_t i = 0; i < bytes; ++i) w.u8(src.next());
        return w.bytes;
    }
    for (std::uint64_t i = 0; i < std::uint64_t{width} * rows * samples_per_pixel; ++i) {
        const std::uint8_t pick = src.next();
        if (pick < 64 && type.format != 4) {
            put_value(w, type, pick < 40 ? special_values[pick % special_count]
                                         : (p.nodata && nodata_texts[p.nodata][0] != '\0'
                                                ? std::strtod(nodata_texts[p.nodata], nullptr)
                                                : pick * 100.0));
        } else {
            for (int b = 0; b < type.bits / 8; ++b) w.u8(src.next());
        }
    }
    return w.bytes;
}

// LZW as TIFF reads it (codes of 9 bits, most significant bit first): every
// byte a literal, and a clear code often enough that the code width never
// grows.
std::string lzw_encode(const std::string& bytes) {
    std::string out;
    std::uint32_t bit_buffer = 0;
    int bit_count = 0;
    auto put = [&](std::uint32_t code) {
        bit_buffer = bit_buffer << 9 | code;
        bit_count += 9;
        while (bit_count >= 8) {
            out.push_back(static_cast<char>(bit_buffer >> (bit_count - 8) & 0xff));
            bit_count -= 8;
        }
    };
    put(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 200 == 0) put(256);
        put(static_cast<unsigned char>(bytes[i]));
    }
    put(257);
    if (bit_count > 0) out.push_back(static_cast<char>(bit_buffer << (8 - bit_count) & 0xff));
    return out;
}

// PackBits: runs of equal bytes replicated, the rest as literals.
std::string packbits_encode(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t run = 1;
        while (i + run < bytes.size() && run < 128 && bytes[i + run] == bytes[i]) ++run;
        if (run >= 3) {
            out.push_back(static_cast<char>(257 - run));
            out.push_back(bytes[i]);
            i += run;
            continue;
        }
        std::size_t literal = 0;
        while (i + literal < bytes.size() && literal < 128) ++literal;
        out.push_back(static_cast<char>(literal - 1));
        out.append(bytes, i, literal);
        i += literal;
    }
    return out;
}

std::string deflate_encode(const std::string& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), 6) != Z_OK)
        std::abort();
    out.resize(size);
    return out;
}

std::string compress_block(std::uint16_t compression, const std::string& bytes) {
    switch (compression) {
    case deflate:
    case old_deflate: return deflate_encode(bytes);
    case lzw: return lzw_encode(bytes);
    case packbits: return packbits_encode(bytes);
    default: return bytes;  // uncompressed, or a scheme whose bytes are then simply wrong
    }
}

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;  // 2 ASCII, 3 SHORT, 4 LONG, 12 DOUBLE
    std::uint32_t count;
    std::string value;   // already in the file's byte order
};

Entry shorts(bool big, std::uint16_t tag, std::vector<std::uint16_t> values) {
    Writer w;
    w.big = big;
    for (std::uint16_t v : values) w.u16(v);
    return {tag, 3, static_cast<std::uint32_t>(values.size()), w.bytes};
}

Entry longs(bool big, std::uint16_t tag, const std::vector<std::uint32_t>& values) {
    Writer w;
    w.big = big;
    for (std::uint32_t v : values) w.u32(v);
    return {tag, 4, static_cast<std::uint32_t>(values.size()), w.bytes};
}

Entry doubles(bool big, std::uint16_t tag, const std::vector<double>& values) {
    Writer w;
    w.big = big;
    for (double v : values) w.f64(v);
    return {tag, 12, static_cast<std::uint32_t>(values.size()), w.bytes};
}

Entry ascii(std::uint16_t tag, const char* text) {
    std::string value(text);
    value.push_back('\0');
    return {tag, 2, static_cast<std::uint32_t>(value.size()), value};
}

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// The georeference tags, and where the harness then expects the grid.
void add_georeference(const TiffPlan& p, std::vector<Entry>& entries, Place& place) {
    const bool b = p.big_endian;
    const double step = 1.0 / 120;
    switch (p.georef) {
    case 0: break;  // none
    case 1:         // north-up
        entries.push_back(doubles(b, 33550, {step, step, 0}));
        entries.push_back(doubles(b, 33922, {0, 0, 0, 6.0, 46.0, 0}));
        place = {6.0, step, 46.0, -step};
        break;
    case 2:  // south-up
        entries.push_back(doubles(b, 33550, {step, -step, 0}));
        entries.push_back(doubles(b, 33922, {0, 0, 0, 6.0, 45.0, 0}));
        place = {6.0, step, 45.0, step};
        break;
    case 3:  // rotated
        entries.push_back(doubles(b, 34264, {step, 0.001, 0, 6.0, 0.002, -step, 0, 46.0, 0, 0, 0, 0, 0, 0, 0, 1}));
        place = {6.0, step, 46.0, -step};
        break;
    case 4:  // zero steps
        entries.push_back(doubles(b, 33550, {0, 0, 0}));
        entries.push_back(doubles(b, 33922, {0, 0, 0, 6.0, 46.0, 0}));
        place = {6.0, 0, 46.0, 0};
        break;
    case 5:  // NaN
        entries.push_back(doubles(b, 33550, {nan_value, nan_value, 0}));
        entries.push_back(doubles(b, 33922, {0, 0, 0, nan_value, nan_value, 0}));
        place = {nan_value, nan_value, nan_value, nan_value};
        break;
    case 6:  // huge
        entries.push_back(doubles(b, 33550, {1e308, 1e308, 0}));
        entries.push_back(doubles(b, 33922, {0, 0, 0, -1e308, 1e308, 0}));
        place = {-1e308, 1e308, 1e308, -1e308};
        break;
    case 7:  // an infinite origin, a tiny step
        entries.push_back(doubles(b, 33550, {1e-300, 1e-300, 0}));
        entries.push_back(doubles(b, 33922, {0, 0, 0, HUGE_VAL, -HUGE_VAL, 0}));
        place = {HUGE_VAL, 1e-300, -HUGE_VAL, -1e-300};
        break;
    case 8:  // a tie point alone
        entries.push_back(doubles(b, 33922, {0, 0, 0, 6.0, 46.0, 0}));
        break;
    case 9:  // the transformation matrix, north-up
        entries.push_back(doubles(b, 34264, {step, 0, 0, 6.0, 0, -step, 0, 46.0, 0, 0, 0, 0, 0, 0, 0, 1}));
        place = {6.0, step, 46.0, -step};
        break;
    case 10:  // four tie points: control points, not a transform
        entries.push_back(doubles(b, 33922, {0, 0, 0, 6, 46, 0, 10, 0, 0, 7, 46, 0, 0, 10, 0, 6, 45, 0,
                                             10, 10, 0, 7, 45.5, 0}));
        break;
    default:  // projected metres, north-up
        entries.push_back(doubles(b, 33550, {30, 30, 0}));
        entries.push_back(doubles(b, 33922, {0.5, 0.5, 0, 500000, 5000000, 0}));
        place = {499985, 30, 5000015, -30};
        break;
    }
    switch (p.geokeys) {
    case 0: break;
    case 1:  // geographic, WGS 84, pixel is area
        entries.push_back(shorts(b, 34735, {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326}));
        break;
    case 2:  // projected, UTM 32 N
        entries.push_back(shorts(b, 34735, {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32632}));
        break;
    case 3:  // geographic, pixel is point
        entries.push_back(shorts(b, 34735, {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 2, 2048, 0, 1, 4326}));
        break;
    case 4:  // more keys announced than given
        entries.push_back(shorts(b, 34735, {1, 1, 0, 40, 1024, 0, 1, 2}));
        break;
    default:  // a key that points into a tag that is not there
        entries.push_back(shorts(b, 34735, {1, 1, 0, 1, 3073, 34737, 20, 0}));
        break;
    }
}

// A GeoTIFF of one IFD after the blocks, its long values after the IFD.
std::string write_tiff(const TiffPlan& p, SampleSource& src, Place& place) {
    const bool b = p.big_endian;
    const SampleType& type = sample_types[p.type];
    const std::uint32_t spp = p.two_samples ? 2 : 1;
    const bool separate = p.two_samples && p.planes;
    const std::uint32_t per_block = separate ? 1 : spp;

    // The blocks, plane after plane.
    std::vector<std::string> blocks;
    const std::uint32_t planes = separate ? spp : 1;
    std::uint32_t rows_per_strip = p.rows_per_strip == 0 ? p.height : p.rows_per_strip;
    for (std::uint32_t plane = 0; plane < planes; ++plane) {
        if (p.tiled) {
            for (std::uint32_t ty = 0; ty < (p.height + p.tile - 1) / p.tile; ++ty)
                for (std::uint32_t tx = 0; tx < (p.width + p.tile - 1) / p.tile; ++tx)
                    blocks.push_back(compress_block(p.compression, raw_samples(p, p.tile, p.tile, b, src, per_block)));
        } else {
            for (std::uint32_t y = 0; y < p.height; y += rows_per_strip) {
                const std::uint32_t rows = std::min(rows_per_strip, p.height - y);
                blocks.push_back(compress_block(p.compression, raw_samples(p, p.width, rows, b, src, per_block)));
            }
        }
    }

    Writer w;
    w.big = b;
    w.bytes = b ? "MM" : "II";
    w.u16(42);
    w.u32(0);  // the IFD's offset, filled in below
    std::vector<std::uint32_t> offsets, counts;
    for (const std::string& block : blocks) {
        offsets.push_back(static_cast<std::uint32_t>(w.bytes.size()));
        counts.push_back(static_cast<std::uint32_t>(block.size()));
        w.bytes += block;
        if (w.bytes.size() % 2) w.u8(0);
    }

    std::vector<Entry> entries;
    entries.push_back(longs(b, 256, {p.width}));
    entries.push_back(longs(b, 257, {p.height}));
    entries.push_back(shorts(b, 258, std::vector<std::uint16_t>(spp, type.bits)));
    entries.push_back(shorts(b, 259, {p.compression}));
    entries.push_back(shorts(b, 262, {1}));
    if (!p.tiled) entries.push_back(longs(b, 273, offsets));
    entries.push_back(shorts(b, 277, {static_cast<std::uint16_t>(spp)}));
    if (!p.tiled) entries.push_back(longs(b, 278, {rows_per_strip}));
    if (!p.tiled) entries.push_back(longs(b, 279, counts));
    entries.push_back(shorts(b, 284, {static_cast<std::uint16_t>(separate ? 2 : 1)}));
    if (p.predictor) entries.push_back(shorts(b, 317, {p.predictor}));
    if (p.tiled) {
        entries.push_back(longs(b, 322, {p.tile}));
        entries.push_back(longs(b, 323, {p.tile}));
        entries.push_back(longs(b, 324, offsets));
        entries.push_back(longs(b, 325, counts));
    }
    if (spp > 1) entries.push_back(shorts(b, 338, {0}));
    entries.push_back(shorts(b, 339, std::vector<std::uint16_t>(spp, type.format)));
    add_georeference(p, entries, place);
    if (nodata_texts[p.nodata]) entries.push_back(ascii(42113, nodata_texts[p.nodata]));
    // The IFD's entries in ascending tag order, as readers expect.
    for (std::size_t i = 1; i < entries.size(); ++i)
        for (std::size_t j = i; j > 0 && entries[j - 1].tag > entries[j].tag; --j) std::swap(entries[j - 1], entries[j]);

    const std::uint32_t ifd_at = static_cast<std::uint32_t>(w.bytes.size());
    const std::uint32_t ifd_size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    std::uint32_t extra_at = ifd_at + ifd_size;
    std::string extra;
    w.u16(static_cast<std::uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        w.u16(e.tag);
        w.u16(e.type);
        w.u32(e.count);
        if (e.value.size() <= 4) {
            w.bytes += e.value;
            w.bytes.append(4 - e.value.size(), '\0');
        } else {
            w.u32(extra_at + static_cast<std::uint32_t>(extra.size()));
            extra += e.value;
            if (extra.size() % 2) extra.push_back('\0');
        }
    }
    w.u32(0);  // no next IFD
    w.bytes += extra;
    Writer head;
    head.big = b;
    head.u32(ifd_at);
    w.bytes.replace(4, 4, head.bytes);
    return w.bytes;
}

// The raster's bytes changed where the input says (3 bytes each: a 16-bit
// position counted from the end when its top bit is set, and a value to
// exclusive-or in), and then perhaps cut short.
void change_bytes(std::string& file, const TiffPlan& p, const std::uint8_t* changes) {
    if (file.empty()) return;
    for (std::size_t i = 0; i < p.changes; ++i) {
        const std::uint8_t* c = changes + 3 * i;
        const std::size_t position = (c[0] | (c[1] & 0x7f) << 8) % file.size();
        const std::size_t at = c[1] & 0x80 ? file.size() - 1 - position : position;
        file[at] = static_cast<char>(file[at] ^ (c[2] == 0 ? 0xff : c[2]));
    }
    if (p.truncation >= 0xf0) file.resize(file.size() * (p.truncation - 0xf0) / 16);
}

// ---- A VRT -----------------------------------------------------------------

struct VrtPlan {
    std::uint8_t form;  // 0..2 generated, 3 the text as given
    std::uint32_t width, height;
    std::size_t type;
    std::uint8_t sources;
    std::uint8_t source_kind;
    std::uint8_t target;
    std::uint8_t rects[8];
    std::uint8_t extras;
    std::uint8_t damage;
};

VrtPlan vrt_plan(const Input& in) {
    const std::size_t a = other_shape_at;
    VrtPlan v;
    v.form = in.at(a) % 4;
    v.width = in.at(a + 1) % 80;   // 0 is refused by GDAL
    v.height = in.at(a + 2) % 80;
    v.type = in.at(a + 3);
    v.sources = in.at(a + 4) % 4;
    v.source_kind = in.at(a + 5);
    v.target = in.at(a + 6);
    for (int i = 0; i < 8; ++i) v.rects[i] = in.at(a + 7 + static_cast<std::size_t>(i));
    v.extras = in.at(a + 15);
    v.damage = 0;
    return v;
}

const char* const vrt_types[] = {"Byte",   "Int16",    "UInt16",   "Int32", "UInt32", "Float32", "Float64",
                                 "CInt16", "CFloat32", "CFloat64", "Int64", "UInt64", "Int8",    "Bogus"};
const char* const vrt_sources[] = {"SimpleSource", "ComplexSource", "AveragedSource", "KernelFilteredSource"};
const char* const vrt_targets[] = {"src.tif", "inner.vrt", "g.vrt", "missing.tif", "g.asc", "src.tif"};
const char* const pixel_functions[] = {"real", "imag", "mod", "sum", "mul", "inv", "sqrt", "log10", "dB",
                                       "intensity", "phase", "conj", "diff", "cmul"};

// A number from one byte: small, negative, 0, or the odd ones.
std::string odd_number(std::uint8_t b) {
    static const char* const odd[] = {"-1", "0", "1e308", "nan", "-inf", "2147483647", "-2147483648", "1e10",
                                      "0.5", "", "x", "99999999999999999999"};
    if (b >= 0xf4) return odd[b - 0xf4];
    return std::to_string(static_cast<int>(b % 96) - 8);
}

std::string vrt_text(const VrtPlan& v, const Place& place, bool nested, std::uint8_t salt) {
    std::string t;
    t += "<VRTDataset rasterXSize=\"" + std::to_string(v.width) + "\" rasterYSize=\"" + std::to_string(v.height) +
         "\">\n";
    const std::uint8_t e = static_cast<std::uint8_t>(v.extras ^ salt);
    if (e & 1) t += "  <SRS>EPSG:4326</SRS>\n";
    if (e & 2) {
        char transform[256];
        if (e & 4)
            std::snprintf(transform, sizeof transform, "%.17g, %.17g, 0, %.17g, 0, %.17g", place.x0, place.dx,
                          place.y0, place.dy);
        else
            std::snprintf(transform, sizeof transform, "%s", e & 8 ? "6, 0.01, 0.003, 46, 0.002, -0.01"
                                                                   : "nan, 0, 0, 1e308, 0, -0");
        t += std::string("  <GeoTransform>") + transform + "</GeoTransform>\n";
    }
    const char* type = vrt_types[v.type % (sizeof vrt_types / sizeof *vrt_types)];
    const std::uint8_t sk = v.source_kind;
    const bool derived = (sk & 0xc0) == 0xc0;
    const bool raw = (sk & 0xc0) == 0x80 && !nested;
    t += std::string("  <VRTRasterBand dataType=\"") + type + "\" band=\"1\"";
    if (derived) t += " subClass=\"VRTDerivedRasterBand\"";
    if (raw) t += " subClass=\"VRTRawRasterBand\"";
    t += ">\n";
    if (e & 16) t += "    <NoDataValue>" + odd_number(v.rects[0] ^ v.rects[7]) + "</NoDataValue>\n";
    if (e & 32) t += "    <Offset>" + odd_number(v.rects[1]) + "</Offset><Scale>" + odd_number(v.rects[2]) + "</Scale>\n";
    if (derived)
        t += std::string("    <PixelFunctionType>") +
             pixel_functions[sk % (sizeof pixel_functions / sizeof *pixel_functions)] + "</PixelFunctionType>\n";
    if (raw) {
        t += std::string("    <SourceFilename relativeToVRT=\"1\">") + vrt_targets[v.target % 6] + "</SourceFilename>\n";
        t += "    <ImageOffset>" + odd_number(v.rects[3]) + "</ImageOffset>\n";
        t += "    <PixelOffset>" + odd_number(v.rects[4]) + "</PixelOffset>\n";
        t += "    <LineOffset>" + odd_number(v.rects[5]) + "</LineOffset>\n";
        t += std::string("    <ByteOrder>") + (v.rects[6] & 1 ? "MSB" : "LSB") + "</ByteOrder>\n";
    }
    for (std::uint8_t s = 0; s < v.sources && !raw; ++s) {
        const char* kind = vrt_sources[(sk + s) % 4];
        const std::string target = nested ? "src.tif" : vrt_targets[(v.target + s) % 6];
        t += std::string("    <") + kind;
        if (e & 64) t += " resampling=\"" + std::string((s & 1) ? "bilinear" : "cubic") + "\"";
        t += ">\n      <SourceFilename relativeToVRT=\"" + std::string(s == 2 ? "0" : "1") + "\">" + target +
             "</SourceFilename>\n";
        t += "      <SourceBand>" + std::string((e & 128) && s == 1 ? "2" : "1") + "</SourceBand>\n";
        // The source's window from one half of the rectangle bytes, the
        // band's from the other; the next source swaps them.
        const std::uint8_t* r = v.rects + (s & 1) * 4;
        const std::uint8_t* d = v.rects + (~s & 1) * 4;
        t += "      <SrcRect xOff=\"" + odd_number(r[0]) + "\" yOff=\"" + odd_number(r[1]) + "\" xSize=\"" +
             odd_number(r[2]) + "\" ySize=\"" + odd_number(r[3]) + "\"/>\n";
        t += "      <DstRect xOff=\"" + odd_number(d[0]) + "\" yOff=\"" + odd_number(d[1]) + "\" xSize=\"" +
             odd_number(d[2]) + "\" ySize=\"" + odd_number(d[3]) + "\"/>\n";
        if (std::strcmp(kind, "ComplexSource") == 0) {
            if (r[0] & 1) t += "      <ScaleOffset>" + odd_number(r[1]) + "</ScaleOffset>\n";
            if (r[0] & 2) t += "      <ScaleRatio>" + odd_number(r[2]) + "</ScaleRatio>\n";
            if (r[0] & 4) t += "      <NODATA>" + odd_number(r[3]) + "</NODATA>\n";
            if (r[0] & 8) t += "      <LUT>0:0," + odd_number(r[1]) + ":" + odd_number(r[2]) + ",1e308:-1</LUT>\n";
            if (r[0] & 16) t += "      <UseMaskBand>true</UseMaskBand>\n";
            if (r[0] & 32) t += "      <Exponent>" + odd_number(r[3]) + "</Exponent><SrcMin>0</SrcMin><SrcMax>" +
                               odd_number(r[2]) + "</SrcMax><DstMin>0</DstMin><DstMax>100</DstMax>\n";
        }
        if (std::strcmp(kind, "KernelFilteredSource") == 0) {
            const int size = r[1] & 0x80 ? 2 : r[1] % 3 * 2 + 1;  // an even size is refused
            t += "      <Kernel normalized=\"" + std::string(r[2] & 1 ? "1" : "0") + "\"><Size>" +
                 std::to_string(size) + "</Size><Coefs>";
            for (int k = 0; k < size * size; ++k) t += odd_number(static_cast<std::uint8_t>(r[k % 4] + k)) + " ";
            t += "</Coefs></Kernel>\n";
        }
        t += std::string("    </") + kind + ">\n";
    }
    t += "  </VRTRasterBand>\n</VRTDataset>\n";
    return t;
}

// Damage to XML: cut short, an unclosed tag, entities, a second root.
void damage_xml(std::string& text, std::uint8_t how, std::uint8_t where) {
    const std::size_t at = text.empty() ? 0 : where * text.size() / 256;
    switch (how % 8) {
    case 0: text.resize(at); break;
    case 1: text.insert(at, "<Unclosed>"); break;
    case 2: text.insert(at, "&amp;&#0;&#x110000;&bogus;"); break;
    case 3: text += "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"/>"; break;
    case 4: text.insert(at, "<![CDATA[ ]]><!-- --><?pi x?>"); break;
    case 5: text.insert(at, std::string(300, '<')); break;
    case 6: text.insert(at, "\"\"=\"\" rasterXSize=\"3\""); break;
    default: text.insert(at, std::string(1, '\0')); break;
    }
}

// A text as given may name any file; keep it to the folder's, so that a run
// never reads a device, a process's files or the network.
bool names_only_the_folder(const std::string& text) {
    for (const char* word : {"/dev", "/proc", "/sys", "vsi", "http", "ftp", "..", "~", "$", "stdin", "fd/"})
        if (text.find(word) != std::string::npos) return false;
    // An absolute name: a slash first in an element's text.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '>') continue;
        std::size_t j = i + 1;
        while (j < text.size() && std::strchr(" \t\r\n", text[j]) && text[j] != '\0') ++j;
        if (j < text.size() && text[j] == '/') return false;
    }
    return true;
}

// ---- An Esri ASCII grid ------------------------------------------------------

std::string ascii_grid(const Input& in, const std::uint8_t* rest, std::size_t rest_size, Place& place) {
    const std::size_t a = other_shape_at;
    const std::uint8_t form = in.at(a);
    if (form % 4 == 3) return "ncols " + std::string(reinterpret_cast<const char*>(rest), rest_size);
    const std::uint32_t columns = in.at(a + 1) % 70;
    const std::uint32_t rows = in.at(a + 2) % 70;
    const std::uint8_t header = in.at(a + 3);
    std::string t;
    const char* sep = header & 1 ? "\t" : " ";
    t += std::string(header & 2 ? "NCOLS" : "ncols") + sep + std::to_string(columns) + "\n";
    t += std::string("nrows") + sep + std::to_string(rows) + "\n";
    const double x0 = in.at(a + 4) - 128.0, y0 = in.at(a + 5) - 64.0;
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", x0);
    t += std::string(header & 4 ? "xllcenter" : "xllcorner") + sep + number + "\n";
    std::snprintf(number, sizeof number, "%.17g", y0);
    t += std::string(header & 4 ? "yllcenter" : "yllcorner") + sep + number + "\n";
    const double cell = header & 8 ? 0.5 : 1.0 / 1200;
    std::snprintf(number, sizeof number, "%.17g", cell);
    if (header & 16)
        t += std::string("dx ") + number + "\ndy " + (header & 32 ? "-" : "") + number + "\n";
    else
        t += std::string("cellsize") + sep + (header & 32 ? odd_number(in.at(a + 6)) : number) + "\n";
    if (header & 64) t += "NODATA_value " + odd_number(in.at(a + 7)) + "\n";
    place = {x0, cell, y0 + cell * rows, -cell};
    static const char* const words[] = {"nan", "-inf", "inf", "1e308", "-32768", "32767", "32768", "-9999",
                                        "1.5e2", "-0.5", "0x1p3", "x", "", "1e-320", "2.5", "-2147483649"};
    const std::size_t cells = std::size_t{columns} * rows + (header & 128 ? 3 : 0);
    std::size_t r = 0;
    for (std::size_t i = 0; i < cells; ++i) {
        const std::uint8_t b = rest_size ? rest[r++ % rest_size] : 0;
        if (b < 16)
            t += words[b];
        else
            t += std::to_string(static_cast<int>(b) * (b & 1 ? -37 : 41));
        t += (i + 1) % (columns ? columns : 1) == 0 ? "\n" : (b & 2 ? "\t" : " ");
    }
    if (form % 4 == 2 && !t.empty()) t.resize(t.size() - t.size() / 3);
    return t;
}

// ---- An SRTM tile ------------------------------------------------------------

// 1201 x 1201 big-endian samples, one value everywhere but at the positions
// the input gives (5 bytes each: 3 of position, 2 of sample).
std::string hgt_tile(const Input& in, const std::uint8_t* rest, std::size_t rest_size) {
    const std::size_t a = other_shape_at;
    const std::uint8_t form = in.at(a + 1);
    const std::size_t side = 1201;
    std::size_t bytes = side * side * 2;
    if (form % 8 == 1) bytes -= 1;
    if (form % 8 == 2) bytes += 2;
    if (form % 8 == 3) bytes = 2 * 1201 * 1200;
    if (form % 8 == 4) bytes = 1801 * 3601 * 2 / 4;  // not a tile's size: a raw grid to GDAL's eyes
    const std::uint16_t fill = static_cast<std::uint16_t>(in.at(a + 2) << 8 | in.at(a + 3));
    std::string t(bytes, '\0');
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        t[i] = static_cast<char>(fill >> 8);
        t[i + 1] = static_cast<char>(fill & 0xff);
    }
    for (std::size_t i = 0; i + 5 <= rest_size && i < 5 * 4096; i += 5) {
        const std::size_t cell = (std::size_t{rest[i]} << 16 | std::size_t{rest[i + 1]} << 8 | rest[i + 2]) %
                                 (side * side);
        if (2 * cell + 1 >= bytes) continue;
        t[2 * cell] = static_cast<char>(rest[i + 3]);
        t[2 * cell + 1] = static_cast<char>(rest[i + 4]);
    }
    return t;
}

// ---- The run and its checks --------------------------------------------------

bool same_action(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

std::uint32_t little16(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8;
}

std::uint32_t big32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The image's width and height when it is a whole image of its format; a
// RAW image tells only its length, in pixels.
bool whole_image(const std::string& bytes, std::size_t format, std::uint64_t& width, std::uint64_t& height) {
    if (format == 0) {
        if (bytes.size() < 18) return false;
        width = little16(bytes, 12);
        height = little16(bytes, 14);
        return bytes.size() == 18 + 3 * width * height && bytes[2] == 2 && bytes[16] == 24;
    }
    if (format == 1) {
        static const char signature[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR";
        static const char end[] = "\0\0\0\0IEND\xae\x42\x60\x82";
        if (bytes.size() < 33 + 12 || bytes.compare(0, 16, signature, 16) != 0 ||
            bytes.compare(bytes.size() - 12, 12, end, 12) != 0)
            return false;
        width = big32(bytes, 16);
        height = big32(bytes, 20);
        return bytes[24] == 16 && bytes[25] == 0;
    }
    width = bytes.size() / 2;
    height = 1;
    return !bytes.empty() && bytes.size() % 2 == 0;
}

// The signatures of the rasters made here, as plainly as they can be put.
bool looks_like_a_raster(const std::string& bytes) {
    for (const char* tiff : {"II*", "MM\0*", "II+", "MM\0+"})
        if (bytes.compare(0, 4, tiff, 4) == 0) return true;
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && bytes.compare(first, 11, "<VRTDataset") == 0) return true;
    return bytes.compare(0, 6, "ncols ") == 0 || bytes.compare(0, 6, "NCOLS ") == 0;
}

struct Raster {
    bool opened = false;
    std::int64_t columns = 0, rows = 0;
};

const ElevpackBandApi* gdal_api = nullptr;

// What the tool's own module makes of the file, as a run would open it.
Raster open_as_the_tool_would(const char* name) {
    Raster r;
    ElevpackBandInfo info;
    ElevpackRefusal refusal;
    const ElevpackOpenRequest request{name, 32 * 1024 * 1024, 256 * 1024 * 1024, 0, 0, 1};
    ElevpackBand* band = gdal_api->open(&request, &info, &refusal);
    if (!band) return r;
    r.opened = true;
    r.columns = info.columns;
    r.rows = info.rows;
    gdal_api->close(band);
    return r;
}

std::string number_text(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

}  // namespace

void write_seeds(const char* folder);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("ELEVPACK_FUZZ_GDAL_SEEDS")) {
        write_seeds(seeds);
        std::exit(0);
    }
    // Without the module every run would only say that GDAL is missing.
    std::string reason;
    gdal_api = load_gdal_module(reason);
    if (!gdal_api) {
        std::fprintf(stderr, "fuzz_gdal: the GDAL module does not load: %s\n", reason.c_str());
        std::abort();
    }
    return 0;
}

namespace {

// Each run is made in the work folder, and the process goes back to the one
// it was started in after it: libFuzzer reads the corpus, writes the
// artifacts and its jobs' logs there, by the names it was given. The folder
// is made at the first input, so a process that only watches its jobs or
// forks never has one.
struct InWorkFolder {
    int started_in = -1;
    InWorkFolder() {
        static bool made = false;
        if (!made) {
            made = true;
            if (!mkdtemp(work_folder)) std::abort();
            std::atexit(remove_work_folder);
        }
        started_in = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (started_in < 0 || chdir(work_folder) != 0) std::abort();
    }
    ~InWorkFolder() {
        if (fchdir(started_in) != 0) std::abort();
        close(started_in);
    }
    InWorkFolder(const InWorkFolder&) = delete;
    InWorkFolder& operator=(const InWorkFolder&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const Input in{data, size};
    const InWorkFolder in_work_folder;
    empty_folder();

    const std::uint8_t kind = in.at(0) % 4;
    const std::uint8_t options = in.at(1);
    TiffPlan tiff = tiff_plan(in);
    const std::uint8_t* rest = data + std::min(size, rest_at);
    std::size_t rest_size = size - std::min(size, rest_at);
    const std::uint8_t* changes = rest;
    if (rest_size < 3 * tiff.changes) tiff.changes = 0;
    rest += 3 * tiff.changes;
    rest_size -= 3 * tiff.changes;

    // The inputs, by name and bytes, the grid first.
    std::vector<std::pair<std::string, std::string>> files;
    Place place;
    SampleSource samples{rest, rest_size};
    if (kind == 0) {
        std::string file = write_tiff(tiff, samples, place);
        change_bytes(file, tiff, changes);
        files.push_back({"g.tif", file});
    } else if (kind == 1) {
        const VrtPlan vrt = vrt_plan(in);
        std::string source = write_tiff(tiff, samples, place);
        change_bytes(source, tiff, changes);
        std::string text;
        if (vrt.form == 3) {
            text.assign(reinterpret_cast<const char*>(rest), rest_size);
            if (!names_only_the_folder(text)) return 0;
        } else {
            text = vrt_text(vrt, place, false, 0);
            if (vrt.form == 2) damage_xml(text, vrt.rects[0], vrt.rects[1]);
        }
        files.push_back({"g.vrt", text});
        files.push_back({"src.tif", source});
        if (vrt.form != 3 || text.find("inner.vrt") != std::string::npos)
            files.push_back({"inner.vrt", vrt_text(vrt, place, true, 0x5a)});
        if (text.find("g.asc") != std::string::npos) files.push_back({"g.asc", "ncols 2\nnrows 1\nxllcorner 6\n"
                                                                              "yllcorner 45\ncellsize 1\n1 2\n"});
    } else if (kind == 2) {
        files.push_back({"g.asc", ascii_grid(in, rest, rest_size, place)});
    } else {
        const std::size_t name = in.at(other_shape_at) % (sizeof hgt_names / sizeof *hgt_names);
        files.push_back({hgt_names[name], hgt_tile(in, rest, rest_size)});
        const double lat = hgt_names[name][0] == 'S' ? -12 : hgt_names[name][0] == 'n' ? 0 : 45;
        const double lon = hgt_names[name][3] == 'W' ? -77 : hgt_names[name][3] == 'e' ? 0 : 6;
        place = {lon - 0.5 / 1200, 1.0 / 1200, lat + 1 + 0.5 / 1200, -1.0 / 1200};
    }
    for (const auto& file : files) write_file(file.first.c_str(), file.second);
    if (const char* keep = std::getenv("ELEVPACK_FUZZ_GDAL_KEEP"))
        for (const auto& file : files) write_file((std::string(keep) + "/" + file.first).c_str(), file.second);
    const char* grid = files[0].first.c_str();

    // As a run would see it; a raster of many cells would only take long.
    const Raster raster = open_as_the_tool_would(grid);
    if (raster.opened && raster.columns * raster.rows > (std::int64_t{1} << 21)) return 0;
    // The command line.
    const std::size_t format = options / 6 % 3;
    const char* image = image_names[format];
    std::vector<std::string> words = {"elevpack"};
    const std::size_t set = options % 6;
    auto number = [&](std::size_t i) { return in.at(option_bytes + i); };
    const std::int64_t columns = raster.opened ? raster.columns : 1, rows = raster.opened ? raster.rows : 1;
    std::int64_t rectangle[4] = {0, 0, 0, 0};
    switch (set) {
    case 0: words.insert(words.end(), {"-y", "-n"}); break;
    case 1: words.insert(words.end(), {"-y", "-s"}); break;
    case 2: {
        const std::int64_t low = static_cast<std::int16_t>(number(0) << 8 | number(1));
        const std::int64_t high = number(2) & 128 ? low - number(3) : low + number(3) * number(4);
        words.insert(words.end(), {"-y", number(5) & 1 ? "-s" : "-n", "-m", std::to_string(low), std::to_string(high)});
        break;
    }
    case 3: {
        // Mostly inside the raster, sometimes one past an edge or reversed.
        const std::int64_t sides[2] = {columns, rows};
        for (int k = 0; k < 2; ++k) {
            const std::int64_t side = std::max<std::int64_t>(sides[k], 1);
            rectangle[2 * k] = 1 + number(2 * k) % (side + 1);
            rectangle[2 * k + 1] = rectangle[2 * k] + number(2 * k + 1) % (side + 1) - (number(5) & 1);
        }
        words.push_back("-c");
        for (std::int64_t v : rectangle) words.push_back(std::to_string(v));
        if (number(6) & 1) words.push_back("-n");
        break;
    }
    case 4: {
        // Fractions of the raster's extent (a few past its edges), in its own
        // coordinates as the harness expects them.
        const double span_x = place.dx * static_cast<double>(columns), span_y = place.dy * static_cast<double>(rows);
        auto at = [&](std::uint8_t b) { return (static_cast<double>(b) - 16) / 224; };
        const double west = place.x0 + span_x * at(number(0)), east = place.x0 + span_x * at(number(1));
        const double north = place.y0 + span_y * at(number(2)), south = place.y0 + span_y * at(number(3));
        words.insert(words.end(), {"-g", number_text(west), number_text(south), number_text(east), number_text(north)});
        if (number(6) & 1) words.push_back("-n");
        break;
    }
    default:
        words.insert(words.end(), {"-y", "-w"});
        if (number(6) % 3 == 1) words.push_back("-n");
        if (number(6) % 3 == 2) words.push_back("-s");
        break;
    }
    if (options & 128) words.push_back("-q");
    words.push_back(grid);
    words.push_back(image);
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    const bool sidecar = std::find(words.begin(), words.end(), "-w") != words.end();

    std::FILE* stdin_stream = testing_support::memory_stream("");
    static const bool show = std::getenv("ELEVPACK_FUZZ_GDAL_SHOW") != nullptr;
    std::FILE* out = std::fopen("/dev/null", "w");
    if (!out) std::abort();
    if (show) {
        for (const std::string& word : words) std::fprintf(stderr, "%s ", word.c_str());
        std::fprintf(stderr, "\n");
    }
    const int watched[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ,
                           SIGVTALRM, SIGPROF, SIGSEGV, SIGABRT};
    constexpr int count = sizeof watched / sizeof *watched;
    struct sigaction before[count], after[count];
    for (int i = 0; i < count; ++i) sigaction(watched[i], nullptr, &before[i]);
    const int status = run_converter(static_cast<int>(argv.size()), argv.data(), RunStreams{stdin_stream, out, show ? stderr : out});
    if (show) std::fprintf(stderr, "status %d\n", status);
    std::fclose(stdin_stream);
    std::fclose(out);
    for (int i = 0; i < count; ++i) {
        sigaction(watched[i], nullptr, &after[i]);
        if (!same_action(before[i], after[i])) std::abort();
    }

    if (status != 0 && status != 1) std::abort();
    for (const auto& file : files)
        if (read_file(file.first.c_str()) != file.second) std::abort();
    for (const std::string& name : folder_entries())
        if (!known_name(name.c_str())) std::abort();
    for (const char* other : image_names)
        if (other != image && access(other, F_OK) == 0) std::abort();
    const std::string sidecar_name = std::string(image) + ".json";
    for (const char* other : image_names)
        if ((other != image || !sidecar) && access((std::string(other) + ".json").c_str(), F_OK) == 0) std::abort();
    if (status != 0) {
        if (access(image, F_OK) == 0 || access(sidecar_name.c_str(), F_OK) == 0) std::abort();
        return 0;
    }
    // A file that GDAL cannot open is converted only as a raw grid: one
    // whose first bytes are no raster's (or an .hgt tile's name on a file
    // GDAL does not take).
    if (!raster.opened && looks_like_a_raster(files[0].second)) std::abort();
    std::uint64_t width = 0, height = 0;
    if (!whole_image(read_file(image), format, width, height)) std::abort();
    if (sidecar && read_file(sidecar_name.c_str()).compare(0, 13, "{\"elevpack\": ") != 0) std::abort();
    if (!raster.opened) return 0;
    const std::uint64_t pixels = width * height;
    const std::uint64_t all = static_cast<std::uint64_t>(raster.columns * raster.rows);
    if (set != 3 && set != 4) {
        if (format == 2 ? pixels != all
                        : width != static_cast<std::uint64_t>(raster.columns) ||
                              height != static_cast<std::uint64_t>(raster.rows))
            std::abort();
    }
    if (set == 3) {
        const std::uint64_t expected = static_cast<std::uint64_t>((rectangle[1] - rectangle[0] + 1) *
                                                                  (rectangle[3] - rectangle[2] + 1));
        if (pixels != expected || pixels > all) std::abort();
    }
    return 0;
}

// ---- The seeds ---------------------------------------------------------------

namespace {

struct Seed {
    const char* name;
    std::uint8_t kind, options;
    std::vector<std::uint8_t> numbers;  // bytes 2..9
    std::vector<std::uint8_t> tiff;     // bytes 10..25
    std::vector<std::uint8_t> other;    // bytes 26..41
    std::string rest;
};

std::string seed_bytes(const Seed& s) {
    std::string bytes(rest_at, '\0');
    bytes[0] = static_cast<char>(s.kind);
    bytes[1] = static_cast<char>(s.options);
    for (std::size_t i = 0; i < s.numbers.size() && i < 8; ++i) bytes[2 + i] = static_cast<char>(s.numbers[i]);
    for (std::size_t i = 0; i < s.tiff.size() && i < 16; ++i) bytes[tiff_shape_at + i] = static_cast<char>(s.tiff[i]);
    for (std::size_t i = 0; i < s.other.size() && i < 16; ++i)
        bytes[other_shape_at + i] = static_cast<char>(s.other[i]);
    return bytes + s.rest;
}

// Distinct samples, with a few special ones among them.
std::string some_samples() {
    std::string s;
    for (int i = 0; i < 64; ++i) s.push_back(static_cast<char>(i % 9 == 0 ? i / 9 : 64 + i * 3));
    return s;
}

}  // namespace

void write_seeds(const char* folder) {
    using namespace std::string_literals;
    const std::string samples = some_samples();
    // tiff bytes: type, width-1, height-1, layout, rows per strip, compression,
    // nodata, georef, geokeys, changes, truncation.
    std::vector<Seed> seeds = {
        {"tiff_byte_plain", 0, 0, {}, {0, 6, 4, 0, 0, 0, 0, 1, 1}, {}, samples},
        {"tiff_signed_byte_lzw_south_up", 0, 1, {}, {1, 9, 5, 0, 2, 2, 12, 2, 1}, {}, samples},
        {"tiff_int16_deflate_tiled_nodata", 0, 6, {}, {2, 40, 20, 1, 0, 1, 4, 1, 1}, {}, samples},
        {"tiff_uint16_packbits_big_endian", 0, 5, {}, {3, 7, 7, 2, 3, 3, 10, 9, 3}, {}, samples},
        {"tiff_int32_rotated", 0, 7, {}, {4, 5, 5, 0, 0, 0, 0, 3, 1}, {}, samples},
        {"tiff_uint32_huge_transform", 0, 4, {1, 200, 3, 150}, {5, 5, 5, 0, 0, 1, 13, 6, 1}, {}, samples},
        {"tiff_float32_nan_nodata_window", 0, 4, {40, 200, 60, 180, 0, 0, 1}, {6, 20, 20, 0, 4, 1, 1, 1, 1}, {},
         samples},
        {"tiff_float64_inf_nodata_tiled_lzw", 0, 2, {0x80, 0, 0, 50, 200, 1}, {7, 33, 17, 0x11, 0, 2, 2, 11, 2}, {},
         samples},
        {"tiff_complex_int16", 0, 0, {}, {8, 3, 3, 0, 0, 0, 5, 1, 0}, {}, samples},
        {"tiff_complex_int32_planes", 0, 1, {}, {9, 3, 3, 0x0c, 0, 1, 0, 0, 0}, {}, samples},
        {"tiff_complex_float32_neg_inf", 0, 9, {}, {10, 4, 4, 0, 0, 0, 3, 1, 1}, {}, samples},
        {"tiff_complex_float64_predictor", 0, 3, {2, 3, 1, 2}, {11, 4, 4, 0x40, 0, 1, 5, 1, 1}, {}, samples},
        {"tiff_int64_huge_nodata", 0, 0, {}, {12, 4, 4, 0, 0, 0, 5, 1, 1}, {}, samples},
        {"tiff_uint64_zero_step", 0, 4, {10, 20, 30, 40}, {13, 4, 4, 0, 0, 0, 0, 4, 1}, {}, samples},
        {"tiff_float16_float_predictor", 0, 0, {}, {14, 8, 8, 0xc0, 0, 1, 1, 1, 1}, {}, samples},
        {"tiff_nan_transform", 0, 4, {0, 100, 0, 100}, {6, 8, 8, 0, 0, 0, 1, 5, 0}, {}, samples},
        {"tiff_twelve_bits", 0, 0, {}, {17, 8, 8, 0, 0, 0, 0, 0, 0}, {}, samples},
        {"tiff_changed_bytes", 0, 0, {}, {2, 8, 8, 0, 2, 1, 4, 1, 1, 4, 0}, {}, "\x08\x00\x01\x30\x00\x7f\x02\x80\x10\x64\x00\x04"s + samples},
        {"tiff_cut_short", 0, 1, {}, {2, 8, 8, 1, 0, 1, 4, 1, 1, 0, 0xf9}, {}, samples},
        {"vrt_simple", 1, 0, {}, {2, 9, 9, 0, 0, 0, 4, 1, 1}, {0, 10, 10, 1, 1, 0, 0, 8, 8, 18, 18, 8, 8, 18, 18, 0x17},
         samples},
        {"vrt_complex_window", 1, 4, {20, 220, 20, 220}, {6, 15, 15, 0, 0, 1, 1, 1, 1},
         {0, 16, 16, 6, 2, 1, 0, 0x1f, 9, 24, 24, 8, 8, 24, 24, 0x37}, samples},
        {"vrt_nested_kernel", 1, 1, {}, {3, 15, 15, 0, 0, 0, 0, 1, 1},
         {1, 16, 16, 1, 1, 3, 1, 8, 8, 24, 24, 9, 9, 22, 22, 0x57}, samples},
        {"vrt_self_reference", 1, 0, {}, {2, 7, 7, 0, 0, 0, 0, 1, 1}, {0, 8, 8, 1, 1, 0, 2, 8, 8, 16, 16, 8, 8, 16, 16, 3},
         samples},
        {"vrt_raw_band", 1, 3, {1, 4, 1, 4}, {2, 7, 7, 0, 0, 0, 0, 1, 1}, {0, 8, 8, 1, 0, 0x80, 0, 8, 8, 8, 10, 24, 1}, samples},
        {"vrt_derived", 1, 0, {}, {8, 7, 7, 0, 0, 0, 0, 1, 1}, {0, 8, 8, 6, 1, 0xc2, 0, 8, 8, 16, 16, 8, 8, 16, 16, 0x13},
         samples},
        {"vrt_damaged", 1, 0, {}, {2, 7, 7, 0, 0, 0, 0, 1, 1}, {2, 8, 8, 1, 1, 1, 0, 1, 120, 16, 16, 8, 8, 16, 16, 3},
         samples},
        {"vrt_text", 1, 0, {}, {2, 7, 7, 0, 0, 0, 0, 1, 1}, {3},
         "<VRTDataset rasterXSize=\"4\" rasterYSize=\"3\">\n  <GeoTransform>6, 0.25, 0, 46, 0, -0.25</GeoTransform>\n"
         "  <VRTRasterBand dataType=\"Float32\" band=\"1\">\n    <NoDataValue>-32768</NoDataValue>\n"
         "    <ComplexSource>\n      <SourceFilename relativeToVRT=\"1\">src.tif</SourceFilename>\n"
         "      <SourceBand>1</SourceBand>\n      <SrcRect xOff=\"1\" yOff=\"1\" xSize=\"4\" ySize=\"3\"/>\n"
         "      <DstRect xOff=\"0\" yOff=\"0\" xSize=\"4\" ySize=\"3\"/>\n      <ScaleRatio>2.5</ScaleRatio>\n"
         "    </ComplexSource>\n  </VRTRasterBand>\n</VRTDataset>\n"},
        {"ascii_integers", 2, 0, {}, {}, {0, 7, 5, 0x40, 134, 110, 0, 3}, samples},
        {"ascii_floats_centre_dxdy", 2, 4, {30, 200, 30, 200}, {}, {0, 6, 6, 0x55, 130, 110, 0, 0xf7}, samples},
        {"ascii_cut_short", 2, 1, {}, {}, {2, 9, 4, 0x02, 120, 100}, samples},
        {"ascii_text", 2, 5, {}, {}, {3},
         "3\nnrows 2\nxllcorner 6\nyllcorner 45\ncellsize 0.5\nNODATA_value -9999\n1 -9999 3.5\nnan 1e308 -32769\n"},
        {"hgt_sparse", 3, 0, {}, {}, {0, 0, 0, 0}, "\x00\x00\x00\x01\x02\x00\x10\x00\x80\x00\x05\x00\x00\xff\xff"s},
        {"hgt_void_window", 3, 4, {40, 200, 40, 200}, {}, {0, 0, 0x80, 0}, "\x01\x00\x00\x03\xe8\x05\x00\x00\x7f\xff"s},
        {"hgt_short_by_a_byte", 3, 1, {}, {}, {0, 1, 0, 7}, ""},
        {"hgt_lower_case_png", 3, 6, {}, {}, {2, 0, 0, 100}, "\x02\x00\x00\x00\x01"s},
        {"hgt_bad_name", 3, 0, {}, {}, {5, 0, 0, 0}, ""},
        {"hgt_rectangle_scaled", 3, 9, {10, 40, 200, 3, 0, 0, 1}, {}, {0, 0, 0x01, 0x00}, "\x00\x10\x00\x00\x20"s},
    };
    for (const Seed& s : seeds) {
        const std::string path = std::string(folder) + "/" + s.name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            std::fprintf(stderr, "fuzz_gdal: %s: %s\n", path.c_str(), std::strerror(errno));
            std::exit(1);
        }
        const std::string bytes = seed_bytes(s);
        if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) std::exit(1);
    }
}
