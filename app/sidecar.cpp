/*
 * Builds the JSON text that goes with an image and tells a reader how its levels turn back into
 * heights and where it lies. The mapping comes first: level_mapping tries the samples of the range
 * through height_of_level and notes which of them survive the round trip. That mapping is part of
 * the SidecarFacts from which sidecar_json writes the members in a fixed order. For a tile,
 * tile_sidecar_facts first turns the whole image's facts into the tile's own. The text is
 * recognised again by its first key, so the writer and looks_like_sidecar must agree on it. The
 * functions share no state and open no file; they work on their arguments alone.
 */
#include "app/sidecar.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/image_output.h"
#include "raster/pixel_levels.h"

namespace {

// Tried on every sample of low..high: a sample is exact when its level comes
// back as itself. The exact samples of these mappings form one run.
struct ExactRun {
    // While this is false, low and high mean nothing.
    bool found = false;
    std::int32_t low = 0, high = 0;
    // Some sample of the run has level 0, the level that also stands for no data.
    bool zero_level = false;
};

// Sends each sample through scaled_value and back through height_of_level. A level has only 16
// bits, so a sample that does not fit can come back as another height; comparing with v catches
// that, which a successful return alone would not.
ExactRun exact_run(const LevelMapping& m, const ScaleSettings& settings) {
    ExactRun run;
    if (!m.has_range) return run;
    for (std::int32_t v = m.low; v <= m.high; ++v) {
        const std::uint16_t level = scaled_value(v, settings);
        std::int32_t back = 0;
        const bool exact = height_of_level(m, level, back) && back == v;
        if (exact && !run.found) {
            run.found = true;
            run.low = v;
        }
        // The exact samples lie side by side, so the first failure after a success ends the
        // search. Failures before the run are passed over.
        if (run.found && !exact) break;
        if (exact) {
            run.high = v;
            run.zero_level = run.zero_level || level == 0;
        }
    }
    return run;
}

// The attribute lets the compiler check the arguments against the format, which matters for the
// mix of %d and PRId64 here. It sits on a separate declaration because GCC does not take it in
// this place on a definition.
void append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& text, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so a longer text is cut to the
    // 255 bytes the buffer holds. File names, WKT and other strings of unknown length are
    // therefore added with += and not through here.
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                                 : sizeof buffer - 1);
}

// The shortest decimal text that reads back as the same double.
std::string json_number(double x) {
    char buffer[64];
    // 17 significant digits bring back any finite double, so the loop ends with an exact text at
    // the latest there. 0.25 gives 0.2 at precision 1, which reads back differently, and 0.25 at
    // precision 2. A NaN or an infinity must be kept out by the caller, since it would be printed
    // as a word JSON does not have.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, x);
        if (std::strtod(buffer, nullptr) == x) break;
    }
    return buffer;
}

// The same, with a whole number of up to 15 digits written out (100, not
// 1e+02), for the band's facts.
std::string json_value(double x) {
    if (x == std::floor(x) && std::fabs(x) < 1e15) {
        char buffer[32];
        // Negative zero passes the whole-number test and would print as -0; the comparison
        // replaces it with plain 0.
        std::snprintf(buffer, sizeof buffer, "%.0f", x == 0 ? 0.0 : x);
        return buffer;
    }
    return json_number(x);
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes) and
// its code point; 0 when none begins there (a stray continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_sequence(const unsigned char* p, std::size_t left, std::uint32_t& code) {
    // Reads p[0] at once, so `left` must be at least 1. `code` may hold a partial value when 0 is
    // returned.
    const unsigned char b = p[0];
    std::size_t length;
    std::uint32_t least;
    // C0 and C1 are left out because they could only begin overlong two-byte forms. For the longer
    // forms `least` catches these: E0 80 80 decodes to 0, below 0x800. A good sequence such as E2
    // 82 AC gives 0x20AC.
    if (b >= 0xC2 && b <= 0xDF) length = 2, least = 0x80, code = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, least = 0x800, code = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, least = 0x10000, code = b & 0x07;
    else return 0;
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Puts a space between sign and digits so that the result can follow a term directly: -5 becomes
// "- 5", and 5 becomes "+ 5".
std::string signed_text(std::int64_t v) {
    return v < 0 ? "- " + std::to_string(-v) : "+ " + std::to_string(v);
}

// The mapping as a formula a person reads, with the run's numbers.
std::string formula(const LevelMapping& m) {
    // Without this case the text would show a division by 0; height_of_level refuses the same
    // coefficient.
    if (m.coefficient == 0) return "none: with coefficient 0 every valid sample is level 1";
    const char* level = m.signed_levels ? "L" : "level";
    std::string text = "height = ";
    std::string term = level;
    // Inverts the mapping in the order height_of_level does: offset off, divide, minimum on. Steps
    // that change nothing are left out. Offset 1, coefficient 3 and minimum 100 give "height =
    // (level - 1) / 3 + 100". The offset is widened before it is negated, so the lowest 32-bit
    // value cannot overflow.
    if (m.offset != 0) term = "(" + term + " " + signed_text(-std::int64_t{m.offset}) + ")";
    if (m.coefficient != 1) term += " / " + std::to_string(m.coefficient);
    text += term;
    if (m.minimum != 0) text += " " + signed_text(m.minimum);
    if (m.signed_levels) text += ", where L is the level, or the level - 65536 for a level of 32768 or more";
    return text;
}

void append_engines(std::string& text, const LevelMapping& m) {
    // Both engines stretch 0..65535 linearly; a negative or zero
    // coefficient, or signed levels, they cannot follow, and a mapping that
    // brings back no sample (no valid one was found) has nothing to give.
    if (m.coefficient <= 0 || m.signed_levels || !m.has_exact) {
        text += "\"engines\": {\"unity\": null, \"unreal\": null}";
        return;
    }
    // All four values follow from height = (level - offset) / k + minimum. Unity gets the height
    // span of levels 0 to 65535 and the height of level 0; Unreal's location is 100 times the
    // height of level 32768. With k 10, offset 1 and minimum 0 that is 6553.5 and -0.1 for Unity,
    // and a scale of 1280 and a location of 327670 for Unreal. Dividing as doubles keeps the
    // fractions.
    const double k = m.coefficient;
    const double unity_height = 65535.0 / k;
    const double unity_y = m.minimum - m.offset / k;
    const double unreal_scale = 12800.0 / k;
    const double unreal_z = 100.0 * (m.minimum + (32768.0 - m.offset) / k);
    text += "\"engines\": {\"unity\": {\"terrain_height\": " + json_number(unity_height) +
            ", \"position_y\": " + json_number(unity_y) + "},\n  \"unreal\": {\"z_scale\": " +
            json_number(unreal_scale) + ", \"location_z\": " + json_number(unreal_z) + "}}";
}

// JSON has no NaN and no infinity: a NaN no-data value is null with
// "nodata_is_nan", an infinite one 1e999 (or -1e999), which JSON readers
// take for infinity.
std::string json_nodata(double v) {
    if (v != v) return "null";
    if (std::isinf(v)) return v < 0 ? "-1e999" : "1e999";
    return json_value(v);
}

// The grid's members after its name: its shape, its no-data value and byte
// order (where the format has one), then where it came from and how its
// samples became heights.
void append_grid_source(std::string& t, const SidecarFacts& f) {
    // Continues the "grid" object that sidecar_json has opened after the file name, and closes it
    // with the last append.
    const GridSource& s = f.source;
    append(t, ", \"columns\": %d, \"rows\": %d, \"nodata\": ", int{f.grid.columns}, int{f.grid.rows});
    if (s.raw) {
        append(t, "%d", int{f.grid.nodata});
    } else {
        t += s.has_nodata ? json_nodata(s.nodata) : "null";
    }
    if (s.raw || s.has_byte_order) {
        const ByteOrder order = s.raw ? f.grid.byte_order : s.byte_order;
        append(t, ", \"byte_order\": \"%s\"", order == ByteOrder::little_endian ? "little-endian" : "big-endian");
    }
    t += ",\n  \"driver\": " + json_string(s.driver) + ", \"type\": " + json_string(s.type);
    // Tells the two nulls apart: a no-data value that is NaN gives true here, a grid without one
    // gives false. A raw grid's value is an integer, so it is never NaN.
    append(t, ", \"nodata_is_nan\": %s, ", json_bool(!s.raw && s.has_nodata && s.nodata != s.nodata));
    if (s.has_scale) {
        t += "\"scale\": " + json_value(s.scale) + ", \"offset\": " + json_value(s.offset);
    } else {
        t += "\"scale\": null, \"offset\": null";
    }
    append(t, ", \"scale_applied\": %s},\n", json_bool(s.scale_applied));
}

// One value that is not finite drops the whole "georeference" member, because json_number cannot
// write it as JSON.
bool finite_georeference(const Georeference& g) {
    return std::isfinite(g.origin_x) && std::isfinite(g.origin_y) && std::isfinite(g.column_step) &&
           std::isfinite(g.row_step);
}

}  // namespace

// The inverse of the scaling for one level. It succeeds only where the division leaves no
// remainder, and `height` is untouched otherwise. With offset 1, coefficient 3 and minimum 100,
// level 7 gives 6 / 3 + 100 = 102, while level 8 leaves a remainder and belongs to no whole
// height.
bool height_of_level(const LevelMapping& m, std::uint16_t level, std::int32_t& height) {
    if (m.coefficient == 0) return false;
    std::int64_t l = level;
    // Reads the 16 bits as two's complement: level 65531 becomes -5.
    if (m.signed_levels && l >= 32768) l -= 65536;
    const std::int64_t d = l - m.offset;
    if (d % m.coefficient != 0) return false;
    height = static_cast<std::int32_t>(d / m.coefficient + m.minimum);
    return true;
}

// Takes the settings after the coefficient and minimum have been worked out, as both are copied
// into the mapping. A raw run ignores the scanned bounds and keeps the range LevelMapping starts
// with.
LevelMapping level_mapping(const ScaleSettings& settings, std::int32_t scanned_min, std::int32_t scanned_max) {
    LevelMapping m;
    m.minimum = settings.min_value;
    m.coefficient = settings.coefficient;
    m.offset = level_offset(settings);
    if (!settings.scale) {
        m.mode = "raw";
    } else {
        m.mode = settings.normalize ? "normalized" : "scaled";
        if (settings.clamp) {
            m.low = settings.clamp_low;
            m.high = settings.clamp_high;
            m.range_from = "-m";
        } else {
            m.low = scanned_min;
            m.high = scanned_max;
            m.range_from = "scan";
            // A scan that found no valid sample leaves its minimum above its maximum. exact_run
            // then finds nothing, and the exact bounds and the engine values are written as null.
            m.has_range = scanned_min <= scanned_max;
        }
    }
    // Levels read as signed where that brings back more samples: a raw run,
    // and -s whose highest sample is 0.
    ExactRun best = exact_run(m, settings);
    LevelMapping as_signed = m;
    as_signed.signed_levels = true;
    const ExactRun signed_run = exact_run(as_signed, settings);
    // Counted in 64 bits, since the distance between two 32-bit samples may not fit in 32.
    const auto size = [](const ExactRun& r) { return r.found ? std::int64_t{r.high} - r.low + 1 : 0; };
    // On a tie the plain unsigned reading stays, which is the one the engines can follow.
    if (size(signed_run) > size(best)) {
        m.signed_levels = true;
        best = signed_run;
    }
    m.has_exact = best.found;
    m.exact_low = best.low;
    m.exact_high = best.high;
    // When an exact sample also has level 0, a reader cannot tell that height from no data by the
    // level alone.
    m.nodata_level_shared = best.zero_level;
    return m;
}

// The result is pure ASCII whatever the input: everything outside printable ASCII is escaped, so a
// file name in any encoding still gives valid JSON. A byte that is not valid UTF-8 is replaced,
// and the name cannot be recovered from the text then.
std::string json_string(const std::string& bytes) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Each `continue` goes on with the next byte of the outer loop; only the default leaves
        // the switch for the code below.
        switch (c) {
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x80) {  // the other control bytes and DEL
            append(out, "\\u%04x", static_cast<unsigned>(c));
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        const std::size_t length = utf8_sequence(p + i, n - i, code);
        if (length == 0) {
            // Skips a single byte, so a valid sequence that starts right after a bad byte is still
            // read.
            out += "\\ufffd";
            ++i;
            continue;
        }
        // JSON's escape holds four hex digits, so a code point beyond U+FFFF needs a surrogate
        // pair: U+1F600 leaves 0xF600 and becomes D83D and DE00.
        if (code >= 0x10000) {
            const std::uint32_t v = code - 0x10000;
            append(out, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                   static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
            append(out, "\\u%04x", static_cast<unsigned>(code));
        }
        i += length;
    }
    out += '"';
    return out;
}

// Each optional member brings its own trailing comma and line break, so it can be left out without
// harm; "levels", "height_of_level" and "engines" always follow and end the object properly.
std::string sidecar_json(const SidecarFacts& f) {
    const LevelMapping& m = f.levels;
    // This key must stay the first one, because looks_like_sidecar knows the file by it.
    std::string t = "{\"elevpack\": \"" ELEVPACK_VERSION "\",\n";
    t += " \"image\": {\"file\": " + json_string(f.image_name) + ", \"format\": " + json_string(f.format);
    append(t, ", \"width\": %" PRId64 ", \"height\": %" PRId64 "},\n", f.width, f.height);
    t += " \"grid\": {\"file\": " + json_string(f.grid_name);
    append_grid_source(t, f);
    // The region is held zero-based with its end excluded, but written one-based and inclusive.
    // Columns 0 up to 100 become x1 1 and x2 100: only the first bound needs the added 1.
    append(t, " \"region\": {\"x1\": %" PRId64 ", \"x2\": %" PRId64 ", \"y1\": %" PRId64 ", \"y2\": %" PRId64 "},\n",
           std::int64_t{f.region.first_column} + 1, std::int64_t{f.region.end_column},
           std::int64_t{f.region.first_row} + 1, std::int64_t{f.region.end_row});
    if (f.resampled) append(t, " \"resampled\": {\"width\": %" PRId64 ", \"height\": %" PRId64 "},\n",
                            f.resampled_width, f.resampled_height);
    if (f.tile) {
        append(t,
               " \"tile\": {\"x\": %" PRId64 ", \"y\": %" PRId64 ", \"first_column\": %" PRId64
               ", \"first_row\": %" PRId64 ",\n  \"tiles_across\": %" PRId64 ", \"tiles_down\": %" PRId64
               ", \"set_width\": %" PRId64 ", \"set_height\": %" PRId64 "},\n",
               f.tile_x, f.tile_y, f.first_column, f.first_row, f.tiles_across, f.tiles_down, f.set_width,
               f.set_height);
    }
    if (f.georeference.known && finite_georeference(f.georeference)) {
        const Georeference& g = f.georeference;
        // The row step is negative where rows run from north to south, so its sign is turned to
        // give a positive cell height.
        t += " \"georeference\": {\"west\": " + json_number(g.origin_x) + ", \"north\": " + json_number(g.origin_y) +
             ", \"cell_width\": " + json_number(g.column_step) + ", \"cell_height\": " + json_number(-g.row_step) +
             ",\n  \"wkt\": " + (g.wkt.empty() ? std::string("null") : json_string(g.wkt)) + "},\n";
    }
    append(t, " \"levels\": {\"mode\": \"%s\", \"minimum\": %d, \"coefficient\": %d, \"offset\": %d, \"nodata_level\": 0,\n",
           m.mode, int{m.minimum}, int{m.coefficient}, int{m.offset});
    if (m.has_range) {
        append(t, "  \"low\": %d, \"high\": %d", int{m.low}, int{m.high});
    } else {
        t += "  \"low\": null, \"high\": null";
    }
    // Null means not counted, which differs from a count of 0.
    if (f.clamped_counted) {
        append(t, ", \"range_from\": \"%s\", \"clamped\": %" PRId64 ",\n", m.range_from, f.clamped);
    } else {
        append(t, ", \"range_from\": \"%s\", \"clamped\": null,\n", m.range_from);
    }
    append(t, "  \"signed_levels\": %s, ", json_bool(m.signed_levels));
    if (m.has_exact) {
        append(t, "\"exact_low\": %d, \"exact_high\": %d", int{m.exact_low}, int{m.exact_high});
    } else {
        t += "\"exact_low\": null, \"exact_high\": null";
    }
    append(t, ", \"nodata_level_shared\": %s},\n", json_bool(m.nodata_level_shared));
    t += " \"height_of_level\": " + json_string(formula(m)) + ",\n ";
    append_engines(t, m);
    t += "}\n";
    return t;
}

std::string sidecar_name(const std::string& image_name) {
    return image_name + ".json";
}

// Spreads the pixels so that the first and last centres fall on those of the first and last
// samples. 101 samples 10 apart on 51 pixels give a step of 10 * 100 / 50 = 20. The origin is an
// edge, not a centre, so it moves by (10 - 20) / 2 = -5, and pixel 0's centre stays 5 past the old
// origin.
Georeference resampled_georeference(const Georeference& region, std::int64_t samples_across,
                                    std::int64_t samples_down, std::int64_t width, std::int64_t height) {
    Georeference g = region;
    const auto pixel = [](double step, std::int64_t samples, std::int64_t pixels) {
        // A single pixel has no distance between centres, and the division would be by 0; it takes
        // the full extent of the samples.
        return pixels > 1 ? step * static_cast<double>(samples - 1) / static_cast<double>(pixels - 1)
                          : step * static_cast<double>(samples);
    };
    const double column_step = pixel(region.column_step, samples_across, width);
    const double row_step = pixel(region.row_step, samples_down, height);
    // Pixel 0's centre on sample 0's centre.
    g.origin_x = region.origin_x + (region.column_step - column_step) / 2;
    g.origin_y = region.origin_y + (region.row_step - row_step) / 2;
    g.column_step = column_step;
    g.row_step = row_step;
    return g;
}

// Expects the facts of the whole image, with the georeference of its pixels (the resampled one
// where -r was used), because the tile's offset is counted in those pixels.
SidecarFacts tile_sidecar_facts(const SidecarFacts& image, const std::string& tile_name, std::int64_t tile_x,
                                std::int64_t tile_y, std::int32_t tile_size, std::int64_t tiles_across,
                                std::int64_t tiles_down) {
    SidecarFacts f = image;
    f.image_name = tile_name;
    f.width = f.height = tile_size;
    f.tile = true;
    f.tile_x = tile_x;
    f.tile_y = tile_y;
    // Neighbouring tiles share one row or column of pixels, so they start tile_size - 1 apart:
    // with size 513, tile 2 begins at column 1024.
    f.first_column = tile_x * (std::int64_t{tile_size} - 1);
    f.first_row = tile_y * (std::int64_t{tile_size} - 1);
    // Taken from `image`, since the copy's width and height already hold the tile's size.
    f.set_width = image.width;
    f.set_height = image.height;
    f.tiles_across = tiles_across;
    f.tiles_down = tiles_down;
    // The copied count belongs to the whole image, so the tile's sidecar gives null instead.
    f.clamped_counted = false;
    // Where the tile lies: its own west and north edges, the pixels' size.
    if (f.georeference.known) {
        Georeference& g = f.georeference;
        g.origin_x += static_cast<double>(f.first_column) * g.column_step;
        g.origin_y += static_cast<double>(f.first_row) * g.row_step;
    }
    return f;
}

// Needs only the beginning of a file, up to the colon after the first key. Blanks are allowed
// between the tokens, so a sidecar saved again with another layout is still known as long as that
// key comes first.
bool looks_like_sidecar(const char* bytes, std::size_t size) {
    std::size_t i = 0;
    const auto blanks = [&] {
        while (i < size && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
    };
    const auto take = [&](const char* word) {
        const std::size_t n = std::strlen(word);
        // `i` never passes `size`, so the subtraction cannot wrap, and checking it first keeps
        // memcmp inside the bytes. `i` moves only on a match.
        if (size - i < n || std::memcmp(bytes + i, word, n) != 0) return false;
        i += n;
        return true;
    };
    blanks();
    if (!take("{")) return false;
    blanks();
    if (!take("\"elevpack\"")) return false;
    blanks();
    return take(":");
}

namespace {

bool recognise_sidecar(const ExistingFile& file) {
    return looks_like_sidecar(reinterpret_cast<const char*>(file.head), file.head_size);
}

}  // namespace

// Describes the sidecar in the form used for image formats, so that an existing one can be
// recognised and named in the same way. It is no format to encode an image with: the pointers
// after recognise_sidecar are null, and the id and pixel layout say nothing about the JSON.
const ImageFormat sidecar_file_kind{ImageFormatId::tga, "json", "JSON", "an elevpack sidecar", 0,
                                    PixelLayout::bgr24, false, 0, recognise_sidecar, nullptr, nullptr, nullptr};

