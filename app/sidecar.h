// The sidecar of -w: a small JSON file beside the image (IMAGE.json, the
// image's name with ".json" appended) that says how its levels turn back
// into heights, so that an image whose mapping differs from tile to tile
// (-n) can still be read. A PNG carries the same text in a tEXt chunk.
//
// The text is made in one function, sidecar_json, from the run's facts; it
// is plain ASCII. File names are bytes and are escaped so that any name
// gives valid JSON: '"' and '\' as \" and \\, the control bytes (below 0x20,
// and 0x7F) as \b \f \n \r \t or \u00XX, every valid UTF-8 sequence as its
// code point in \uXXXX (a surrogate pair above U+FFFF), and every byte that
// is not part of a valid UTF-8 sequence as U+FFFD (\ufffd), one for each
// such byte.
//
// Offers:
// - LevelMapping / level_mapping: how a run's levels turn back into
//   heights, and for which samples that is exact;
// - SidecarFacts, sidecar_json: the facts of a run and their text;
// - json_string: one escaped JSON string, quotes included;
// - sidecar_name: where an image's sidecar goes;
// - looks_like_sidecar: whether a file at that name may be replaced (only an
//   empty file or a JSON object elevpack wrote);
// - sidecar_file_kind: the same test as a format record, by which the
//   outputs' one rule (app/output_set.h) judges a file at a sidecar's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/georeference.h"
#include "raster/sources/source_facts.h"
#include "common/records.h"
#include "raster/formats/image_format.h"

// height = (L - offset) / coefficient + minimum for a level L of a valid
// pixel, where L is the level itself, or with `signed_levels` the level
// taken as a signed 16-bit number (level - 65536 for 32768 or more). Exact
// (a whole number, the sample it came from) for every valid sample in
// exact_low..exact_high.
struct LevelMapping {
    const char* mode = "raw";           // "raw", "scaled" (-s) or "normalized" (-n)
    std::int32_t minimum = 0;
    std::int32_t coefficient = 1;
    std::int32_t offset = 0;
    bool has_range = true;              // false when the scan found no valid sample
    std::int32_t low = -32768;          // the range the coefficient came from
    std::int32_t high = 32767;
    const char* range_from = "none";    // "scan", "-m", or "none" for a raw run
    bool signed_levels = false;
    bool has_exact = false;             // false when no sample comes back exactly
    std::int32_t exact_low = 0;
    std::int32_t exact_high = 0;
    bool nodata_level_shared = false;   // a valid sample there also gives level 0
};

// The mapping of a run whose settings are final; `scanned` is what the scan
// found (unused with -m, whose range stands for it, and for a raw run).
LevelMapping level_mapping(const ScaleSettings& settings, std::int32_t scanned_min, std::int32_t scanned_max);

// The height a level stands for under `mapping`; false when it stands for
// none exactly (not a whole number, or a coefficient of 0).
bool height_of_level(const LevelMapping& mapping, std::uint16_t level, std::int32_t& height);

struct SidecarFacts {
    std::string image_name;     // as given
    const char* format = "tga"; // the format's word
    std::int64_t width = 0, height = 0;
    std::string grid_name;      // as given
    GridInfo grid;
    GridSource source;
    Region region;
    LevelMapping levels;
    std::int64_t clamped = 0;   // valid samples brought into low..high (-m)
    bool clamped_counted = true; // false for a tile: its count is the set's, known at the end
    // -r: the region was resampled to resampled_width x resampled_height.
    bool resampled = false;
    std::int64_t resampled_width = 0, resampled_height = 0;
    // -t: the image is one tile of a set cut from a set_width x set_height
    // image; tile (tile_x, tile_y) begins at the set's zero-based pixel
    // first_column, first_row.
    bool tile = false;
    std::int64_t tile_x = 0, tile_y = 0, first_column = 0, first_row = 0;
    std::int64_t set_width = 0, set_height = 0, tiles_across = 0, tiles_down = 0;
    // Where the image lies, when the grid is georeferenced: its west and
    // north edges, the cell size, the coordinate system. The member is left
    // out when it is not known, or when any of its numbers is not finite.
    Georeference georeference;
};

std::string sidecar_json(const SidecarFacts& facts);

std::string json_string(const std::string& bytes);

std::string sidecar_name(const std::string& image_name);

// A resampled image's georeference: the pixels' centres sit on the places
// of the region's samples they are centred on (the corner pixels on the
// corner samples), so a pixel is (w - 1) / (width - 1) cells wide; a single
// column (or row) sits on the region's first one and is w cells wide.
Georeference resampled_georeference(const Georeference& region, std::int64_t samples_across,
                                    std::int64_t samples_down, std::int64_t width, std::int64_t height);

// The facts of a tile's sidecar: those of the set's image, with the tile's
// own file, size and place.
SidecarFacts tile_sidecar_facts(const SidecarFacts& image, const std::string& tile_name, std::int64_t tile_x,
                                std::int64_t tile_y, std::int32_t tile_size, std::int64_t tiles_across,
                                std::int64_t tiles_down);

// True when `bytes` (the first bytes of a file) begin a JSON object whose
// first member is "elevpack", blanks allowed between the tokens.
bool looks_like_sidecar(const char* bytes, std::size_t size);

// A "format" whose recognise is looks_like_sidecar on the file's first bytes:
// given to a sidecar's ImageOutput, a file put at its name during the run is
// replaced only when it is a sidecar. It writes no pixels.
extern const ImageFormat sidecar_file_kind;

