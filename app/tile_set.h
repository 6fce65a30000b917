// Tile sets (-t SIZE): the image cut into tiles of SIZE x SIZE pixels whose
// neighbours share their edge rows and columns, as terrain engines join
// their tiles' edge vertices. Tile (X, Y) holds the image's columns
// X (SIZE - 1) ... X (SIZE - 1) + SIZE - 1 and the same rows; X counts from
// the west, Y from the north. Where the image does not fill whole tiles, the
// last ones are padded with no-data.
//
// Each tile is a whole image of the run's format, named like the image with
// "_xX_yY" before its extension (alps.tga -> alps_x0_y0.tga). The set
// appears whole or not at all: every tile goes to its own temporary, and
// only when the last one is complete are they all given their names
// together (app/image_output.h, commit_image_outputs). The tiles of one row
// of tiles are written at the same time, as the image's rows come; a
// finished row of tiles is closed and waits on disk for the others, so at
// most one row of tiles is open: the image row two rows of tiles share goes
// to the first, which is closed, then to the second, in the same blocks.
//
// Offers:
// - TileLayout / make_tile_layout, tiles_fill, filling_size: how many tiles,
//   and the image size that fills them exactly;
// - tile_name: a tile's file name;
// - TileSet with open_tile_set, put_tile_set_row or put_tile_set_samples,
//   finish_tile_set: the writer, fed the image's rows (levels, or the
//   region's samples when the image is the region) top to bottom.
// With a sidecar (-w), each tile gets its own (app/sidecar.h), made when the
// tile is finished: a PNG tile carries it in its tEXt chunk, and the sidecar
// goes to a temporary of its own beside the tile's, parked with it and given
// its name in the same commit, so tiles and sidecars appear together.
//
// A process killed outright (SIGKILL) leaves the finished tiles of its rows,
// and their sidecars, under their hidden names; claim_tile_folder, called
// before the next run of the set makes its first tile, removes them.
// Nothing here writes a message; the run names the failure and the tile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/image_output.h"
#include "app/sidecar.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/formats/image_format.h"
#include "raster/pixel_levels.h"

struct TileLayout {
    std::int64_t image_width = 0;
    std::int64_t image_height = 0;
    std::int32_t size = 0;
    std::int64_t across = 0;  // tiles in a row of tiles
    std::int64_t down = 0;    // rows of tiles
};

// At least one tile each way; SIZE is 2 or more.
TileLayout make_tile_layout(std::int64_t image_width, std::int64_t image_height, std::int32_t size);

// Whether `pixels` fills tiles of `size` along an axis with nothing padded.
bool tiles_fill(std::int64_t pixels, std::int32_t size);

// The size that fills them: the next one up, or where that exceeds 65535 the
// largest one that fits.
std::int64_t filling_size(std::int64_t pixels, std::int32_t size);

// "alps.tga" -> "alps_x1_y2.tga"; the extension is what follows the last dot
// of the file's own name, none when it has no dot (a leading dot does not
// count).
std::string tile_name(const std::string& image_name, std::int64_t x, std::int64_t y);

enum class TileFailure { none, open, write };

// One open row of tiles: a sink and an encoder per tile.
struct OpenTileRow {
    std::int64_t row = -1;  // -1: none
    std::vector<ByteSink> sinks;  // sized once: each encoder holds its sink
    std::vector<std::unique_ptr<ImageEncoder>> encoders;  // a fresh one for each tile
    std::unique_ptr<unsigned char[]> blocks;
};

// The set's folder, held under a shared flock from before its first tile is
// made until the set is committed or dropped; the kernel lets it go with the
// descriptor, after a kill too.
struct TileFolderLock {
    int fd = -1;
    TileFolderLock() = default;
    TileFolderLock(const TileFolderLock&) = delete;
    TileFolderLock& operator=(const TileFolderLock&) = delete;
    ~TileFolderLock();
};

struct TileSet {
    TileLayout layout;
    const ImageFormat* format = nullptr;
    std::vector<std::string> names;                     // every tile, row after row
    std::vector<std::unique_ptr<ImageOutput>> outputs;  // the same order
    // -w: the set's image as a sidecar would tell it (null without -w), and
    // each tile's sidecar, in the tiles' order.
    const SidecarFacts* sidecar = nullptr;
    std::vector<std::unique_ptr<ImageOutput>> sidecars;
    // The row of tiles being written. A row of the image that two rows of
    // tiles share goes to the first, which is then closed, and again to the
    // second in the same blocks: a row of samples is kept for that in
    // shared_samples (image_width samples), a row of levels is at hand.
    OpenTileRow open;
    std::unique_ptr<unsigned char[]> shared_samples;
    std::size_t block_size = 0;
    // A PNG tile's bands go to these workers (null: deflated where they are
    // filled), two in flight for each tile.
    Workers* workers = nullptr;
    std::int64_t image_row = 0;  // the next row of the image
    std::int64_t column = 0;     // where the next piece of a row of samples starts
    PixelRule rule;                           // for rows of samples
    std::int64_t clamped = 0;
    // After a failure: what failed, and at which tile (an index into names).
    TileFailure failure = TileFailure::none;
    std::int64_t failed_tile = -1;
    bool failed_sidecar = false;  // it was the tile's sidecar that failed
    int error = 0;  // errno of the failure, 0 when not a system call's
    TileFolderLock folder;  // claim_tile_folder
};

// Whole rows of tiles: this many may be open at once (descriptors, blocks).
constexpr std::int64_t max_tiles = 65536;

// Takes the folder of `image_name` for this run of the set. When no other
// tile set is being written there, it first removes the hidden temporaries a
// killed run of this set left: ".TILE.XXXXXX" and ".TILE.json.XXXXXX" (as
// app/image_output.h names them) for a tile of `layout` in that folder, no
// other name, and none that a live process holds under its flock. Returns
// how many files it removed.
std::int64_t claim_tile_folder(TileFolderLock& lock, const std::string& image_name, const TileLayout& layout);

// Names every tile of `layout`. False when its memory cannot be had.
// `sidecar`, when given, must outlive the set.
bool open_tile_set(TileSet& set, const TileLayout& layout, const ImageFormat& format, const std::string& image_name,
                   const SidecarFacts* sidecar = nullptr);

// The text of tile `index`'s sidecar.
std::string tile_sidecar_text(const TileSet& set, std::int64_t index);

// The image's next row of image_width levels.
bool put_tile_set_row(TileSet& set, const std::uint16_t* levels, std::int64_t count);

// The image as the region's stored samples, each pixel its sample's level
// under `set.rule`, in the pieces of a region walk: converted straight into
// each tile's block by the conversion kernels.
bool put_tile_set_samples(TileSet& set, const unsigned char* bytes, std::int64_t count);

// After the image's last row: the padding, then every tile given its name.
bool finish_tile_set(TileSet& set);

// Drops every tile (and sidecar) written so far; each earlier file at a tile's name stays.
void discard_tile_set(TileSet& set);
