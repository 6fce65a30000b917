#include "app/tile_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_set>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/output_set.h"

namespace {

// The open rows of tiles share this much memory for their write blocks:
// tiles get a whole block each in a short row, and in a long row each tile's
// block shrinks, down to a few pages.
constexpr std::size_t tile_row_memory = 64 * 1024 * 1024;
constexpr std::size_t min_tile_block = 16 * 1024;
constexpr int tile_bands_in_flight = 2;

// Tiles start every size - 1 pixels, since neighbours share one, so the count is (pixels - 1) /
// (size - 1) rounded up. With size 513, 1025 pixels give 2 tiles and 1026 give 3. The size must be
// at least 2, or the step would be 0.
std::int64_t tiles_along(std::int64_t pixels, std::int32_t size) {
    const std::int64_t step = std::int64_t{size} - 1;
    if (pixels <= 1) return 1;
    return (pixels - 1 + step - 1) / step;
}

// Opens the tiles of row `row` and writes their headers.
bool open_tile_row(TileSet& set, std::int64_t row) {
    const TileLayout& layout = set.layout;
    const auto size = static_cast<std::uint16_t>(layout.size);
    OpenTileRow& open = set.open;
    for (std::int64_t x = 0; x < layout.across; ++x) {
        const std::int64_t index = row * layout.across + x;
        ImageOutput& image = *set.outputs[static_cast<std::size_t>(index)];
        image.format = set.format;
        if (!open_image_output(set.names[static_cast<std::size_t>(index)].c_str(), image)) {
            set.failure = TileFailure::open;
            set.failed_tile = index;
            set.error = image.error;
            return false;
        }
        // Where the size is known; a file system that cannot reserve lets
        // the writes allocate as they go, one without the space fails here.
        const std::uint64_t bytes = image_file_size(*set.format, layout.size, layout.size);
        if (bytes > 0 && !reserve_image_space(image, bytes)) {
            set.failure = TileFailure::write;
            set.failed_tile = index;
            set.error = image.error;
            return false;
        }
        unsigned char* block = open.blocks.get() + static_cast<std::size_t>(x) * (set.block_size + block_slack);
        ByteSink& sink = open.sinks[static_cast<std::size_t>(x)];
        sink = fd_sink(image.fd, block, set.block_size);
        std::unique_ptr<ImageEncoder>& encoder = open.encoders[static_cast<std::size_t>(x)];
        encoder.reset(new (std::nothrow) ImageEncoder);
        // Two bands in flight per tile, whatever the thread count: a tile's
        // bands go out as its slots come round again, so the tile whose
        // write fails first (a full disk) is the same for every -j.
        if (encoder && set.workers) {
            encoder->workers = set.workers;
            encoder->bands_in_flight = tile_bands_in_flight;
        }
        if (!encoder || !encoder_begin(*encoder, *set.format, sink, size, size)) {
            set.failure = TileFailure::write;
            set.failed_tile = index;
            return false;
        }
    }
    open.row = row;
    return true;
}

// A finished tile's sidecar written to its own temporary and parked beside
// the tile's.
bool write_tile_sidecar(TileSet& set, std::int64_t index, const std::string& text) {
    ImageOutput& out = *set.sidecars[static_cast<std::size_t>(index)];
    const std::string name = sidecar_name(set.names[static_cast<std::size_t>(index)]);
    OutputStep step = OutputStep::write;
    if (write_small_output(out, name, sidecar_file_kind, text, step)) return true;
    set.failed_tile = index;
    set.failed_sidecar = true;
    set.failure = step == OutputStep::open ? TileFailure::open : TileFailure::write;
    set.error = out.error;
    return false;
}

// The last bytes of each tile of the row out, and the tiles (with their
// sidecars) closed to wait for the commit.
bool close_tile_row(TileSet& set, std::int64_t row) {
    OpenTileRow& open = set.open;
    for (std::int64_t x = 0; x < set.layout.across; ++x) {
        const std::int64_t index = row * set.layout.across + x;
        const std::string text = set.sidecar ? tile_sidecar_text(set, index) : std::string();
        const bool finished =
            encoder_finish(*open.encoders[static_cast<std::size_t>(x)], set.sidecar ? &text : nullptr);
        const bool written = sink_finish(open.sinks[static_cast<std::size_t>(x)]) && finished;
        ImageOutput& image = *set.outputs[static_cast<std::size_t>(index)];
        if (!written || !park_image_output(image)) {
            set.failure = TileFailure::write;
            set.failed_tile = index;
            set.error = written ? image.error : open.sinks[static_cast<std::size_t>(x)].error;
            return false;
        }
        if (set.sidecar && !write_tile_sidecar(set, index, text)) return false;
    }
    open.row = -1;
    return true;
}

bool write_failed(TileSet& set, std::int64_t row, std::int64_t x) {
    set.failure = TileFailure::write;
    set.failed_tile = row * set.layout.across + x;
    set.error = set.open.sinks[static_cast<std::size_t>(x)].error;
    return false;
}

// Whether image row `r` is the last of a row of tiles and the first of the
// next: it goes to the one, which is then closed, and again to the other.
bool shared_row(const TileSet& set, std::int64_t r) {
    const std::int64_t step = std::int64_t{set.layout.size} - 1;
    return r > 0 && r % step == 0 && r / step < set.layout.down;
}

// A row of the image begins: the first row of tiles opens with it.
bool start_image_row(TileSet& set) {
    return set.image_row != 0 || open_tile_row(set, 0);
}

// A row of the image is complete: the row of tiles it ends is closed, and
// the next one opened when the row begins it too (the caller then puts the
// row there again).
bool end_image_row(TileSet& set) {
    const std::int64_t step = std::int64_t{set.layout.size} - 1;
    const std::int64_t r = set.image_row++;
    if (r == 0 || r % step != 0) return true;
    if (!close_tile_row(set, r / step - 1)) return false;
    return r / step >= set.layout.down || open_tile_row(set, r / step);
}

// Levels (null: no-data) into the tiles of the open row.
bool put_levels_everywhere(TileSet& set, const std::uint16_t* levels) {
    const TileLayout& layout = set.layout;
    const std::int64_t step = std::int64_t{layout.size} - 1;
    OpenTileRow& open = set.open;
    if (open.row < 0) return true;
    for (std::int64_t x = 0; x < layout.across; ++x) {
        ImageEncoder& encoder = *open.encoders[static_cast<std::size_t>(x)];
        const std::int64_t first = x * step;
        const std::int64_t inside = levels ? std::min<std::int64_t>(layout.size, layout.image_width - first) : 0;
        bool ok = inside <= 0 || encoder_put_levels(encoder, levels + first, inside);
        if (ok && inside < layout.size) ok = encoder_put_nodata(encoder, layout.size - inside);
        if (!ok) return write_failed(set, open.row, x);
    }
    return true;
}

// Removes `name` from the folder only when no process holds it: a regular
// file that can be locked exclusively at once, unlinked while locked, and
// only if the name still leads to the file that was locked.
bool remove_unheld(int folder, const char* name) {
    struct stat held, now;
    // Nothing but a regular file is opened: a device's open can act.
    if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) return false;
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = openat(folder, name, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = openat(folder, name, O_WRONLY | flags);  // a write-only image's successor
    if (fd < 0) return false;
    const bool removed = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
                         now.st_ino == held.st_ino && unlinkat(folder, name, 0) == 0;
    close(fd);
    return removed;
}

// The hidden temporaries of the set's own tiles and sidecars in the folder
// held by `folder`, each removed unless a live process holds it.
std::int64_t remove_killed_run_files(int folder, const std::string& image_name, const TileLayout& layout) {
    std::unordered_set<std::string> own;
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            const std::string name = tile_name(image_name, x, y);
            const std::string base = name.substr(name.rfind('/') + 1);  // npos + 1 is 0
            own.insert(hidden_temporary_base(base));
            own.insert(hidden_temporary_base(sidecar_name(base)));
        }
    }
    const int scan = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = scan >= 0 ? fdopendir(scan) : nullptr;
    if (!dir) {
        if (scan >= 0) close(scan);
        return 0;
    }
    std::vector<std::string> found;
    std::string cut;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' && is_hidden_temporary(entry->d_name, cut) && own.count(cut) > 0)
            found.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::int64_t removed = 0;
    for (const std::string& name : found) removed += remove_unheld(folder, name.c_str()) ? 1 : 0;
    return removed;
}

void take_shared(int fd) {
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
}

}  // namespace

TileFolderLock::~TileFolderLock() {
    if (fd >= 0) close(fd);
}

// Why the folder is locked, and not each temporary or a lock file: a finished
// tile is closed while it waits for the commit (a set of 65536 tiles cannot
// keep a descriptor on each), so its temporary cannot keep a flock of its
// own, and a lock file would itself be left by a kill. A shared flock on the
// folder costs one descriptor and leaves nothing. Removing takes it
// exclusively, which succeeds only while no other tile set is being written
// in that folder, so a live set's waiting tiles are never taken; a temporary
// still open (a row being written, another run's image) has its own flock
// and is passed over too. The price: while another set is written in the same
// folder nothing is removed, and a later run alone there does it.
std::int64_t claim_tile_folder(TileFolderLock& lock, const std::string& image_name, const TileLayout& layout) {
    const std::size_t slash = image_name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : image_name.substr(0, slash + 1);
    if (lock.fd >= 0) close(lock.fd);
    lock.fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.fd < 0) return 0;  // an unreadable folder: nothing is looked at
    if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        // Another set is written here, or its run is clearing up; a file
        // system without flock has no way to tell, so nothing is removed.
        if (errno == EWOULDBLOCK) take_shared(lock.fd);
        return 0;
    }
    const std::int64_t removed = remove_killed_run_files(lock.fd, image_name, layout);
    // Changing the lock may let it go for a moment; no file of this run
    // exists yet.
    take_shared(lock.fd);
    return removed;
}

TileLayout make_tile_layout(std::int64_t image_width, std::int64_t image_height, std::int32_t size) {
    TileLayout layout;
    layout.image_width = image_width;
    layout.image_height = image_height;
    layout.size = size;
    layout.across = tiles_along(image_width, size);
    layout.down = tiles_along(image_height, size);
    return layout;
}

// True when the last tile ends on the last pixel, so that no padding is needed: 1025 pixels with
// size 513, but not 1000. A single pixel never fills, as a tile is at least 2 wide.
bool tiles_fill(std::int64_t pixels, std::int32_t size) {
    return pixels >= 2 && (pixels - 1) % (std::int64_t{size} - 1) == 0;
}

// Rounds up to the end of the last tile: 1000 pixels with size 513 give 1025. Where that would
// pass 65535 the largest filling size within it is taken, which can be below the pixels asked for:
// 65535 pixels give 65025, not 65537.
std::int64_t filling_size(std::int64_t pixels, std::int32_t size) {
    const std::int64_t step = std::int64_t{size} - 1;
    const std::int64_t fill = tiles_along(pixels, size) * step + 1;
    return fill <= 65535 ? fill : 65534 / step * step + 1;
}

// The place goes before the extension: "a.b/map.png" becomes "a.b/map_x1_y0.png". A dot in a
// directory's name or at the start of the file's name is no extension, so there the place goes at
// the end.
std::string tile_name(const std::string& image_name, std::int64_t x, std::int64_t y) {
    const std::size_t slash = image_name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = image_name.rfind('.');
    if (dot == std::string::npos || dot <= base) dot = image_name.size();
    return image_name.substr(0, dot) + "_x" + std::to_string(x) + "_y" + std::to_string(y) + image_name.substr(dot);
}

// Needs set.sidecar to be set. Indexes run along each row of tiles: with 3 across, index 5 is tile
// (2, 1).
std::string tile_sidecar_text(const TileSet& set, std::int64_t index) {
    const TileLayout& layout = set.layout;
    return sidecar_json(tile_sidecar_facts(*set.sidecar, set.names[static_cast<std::size_t>(index)],
                                           index % layout.across, index / layout.across, layout.size,
                                           layout.across, layout.down));
}

bool open_tile_set(TileSet& set, const TileLayout& layout, const ImageFormat& format, const std::string& image_name,
                   const SidecarFacts* sidecar) {
    set.layout = layout;
    set.format = &format;
    set.sidecar = sidecar;
    const std::int64_t count = layout.across * layout.down;
    set.names.clear();
    set.outputs.clear();
    set.sidecars.clear();
    set.names.reserve(static_cast<std::size_t>(count));
    set.outputs.reserve(static_cast<std::size_t>(count));
    if (sidecar) set.sidecars.reserve(static_cast<std::size_t>(count));
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            set.names.push_back(tile_name(image_name, x, y));
            set.outputs.push_back(std::make_unique<ImageOutput>());
            if (sidecar) set.sidecars.push_back(std::make_unique<ImageOutput>());
        }
    }
    set.block_size = std::clamp(tile_row_memory / 2 / static_cast<std::size_t>(layout.across), min_tile_block,
                                image_block_size);
    const std::size_t block_bytes = (set.block_size + block_slack) * static_cast<std::size_t>(layout.across);
    OpenTileRow& open = set.open;
    open.blocks.reset(new (std::nothrow) unsigned char[block_bytes]);
    open.sinks.assign(static_cast<std::size_t>(layout.across), ByteSink{});
    open.encoders.clear();
    open.encoders.resize(static_cast<std::size_t>(layout.across));
    open.row = -1;
    set.shared_samples.reset(new (std::nothrow) unsigned char[2 * static_cast<std::size_t>(layout.image_width)]);
    set.image_row = set.column = 0;
    return open.blocks && set.shared_samples;
}

bool put_tile_set_row(TileSet& set, const std::uint16_t* levels, std::int64_t count) {
    if (count != set.layout.image_width) return false;
    const bool shared = shared_row(set, set.image_row);
    if (!start_image_row(set) || !put_levels_everywhere(set, levels) || !end_image_row(set)) return false;
    return !shared || put_levels_everywhere(set, levels);
}

namespace {

// A piece of a row of samples, from column `begin`, into the open row of
// tiles; `counted` says whether its clamped samples count there.
bool put_samples_piece(TileSet& set, const unsigned char* bytes, std::int64_t begin, std::int64_t count,
                       bool counted) {
    const TileLayout& layout = set.layout;
    const std::int64_t step = std::int64_t{layout.size} - 1;
    const std::int64_t end = begin + count;
    OpenTileRow& open = set.open;
    // The tiles this piece reaches: X (SIZE - 1) <= column < X (SIZE - 1) + SIZE.
    const std::int64_t first_tile = begin < layout.size ? 0 : (begin - layout.size) / step + 1;
    for (std::int64_t x = first_tile; x < layout.across && x * step < end; ++x) {
        const std::int64_t from = std::max(begin, x * step);
        const std::int64_t to = std::min(end, x * step + layout.size);
        if (from >= to) continue;
        ImageEncoder& encoder = *open.encoders[static_cast<std::size_t>(x)];
        std::int64_t clamped = 0;
        // One call for the tile's whole part of the piece, its east
        // column included: a call of its own for that one sample cost
        // more than the sample.
        if (!encoder_put_samples(encoder, bytes + 2 * (from - begin), to - from, set.rule, clamped))
            return write_failed(set, open.row, x);
        // The clamped count takes each sample once: a column two tiles
        // share counts in the tile to its east, a row two rows of tiles
        // share in the row to its south.
        if (!counted) continue;
        const std::int64_t owned = x + 1 < layout.across ? std::min(to, (x + 1) * step) : to;
        if (owned < to && sample_clamped(bytes + 2 * (owned - begin), set.rule)) --clamped;
        set.clamped += clamped;
    }
    return true;
}

// The last tile of the open row padded out to its size, at a row's end.
bool pad_row_end(TileSet& set) {
    const TileLayout& layout = set.layout;
    const std::int64_t x = layout.across - 1;
    const std::int64_t inside = layout.image_width - x * (std::int64_t{layout.size} - 1);
    if (inside >= layout.size ||
        encoder_put_nodata(*set.open.encoders[static_cast<std::size_t>(x)], layout.size - inside))
        return true;
    return write_failed(set, set.open.row, x);
}

}  // namespace

bool put_tile_set_samples(TileSet& set, const unsigned char* bytes, std::int64_t count) {
    const TileLayout& layout = set.layout;
    if (set.column == 0 && !start_image_row(set)) return false;
    const std::int64_t begin = set.column, end = begin + count;
    // A row two rows of tiles share counts in the second, and is kept for it.
    const bool shared = shared_row(set, set.image_row);
    if (set.open.row >= 0 && !put_samples_piece(set, bytes, begin, count, !shared)) return false;
    if (shared) std::memcpy(set.shared_samples.get() + 2 * begin, bytes, static_cast<std::size_t>(2 * count));
    set.column = end;
    if (end < layout.image_width) return true;
    set.column = 0;
    if (set.open.row >= 0 && !pad_row_end(set)) return false;
    if (!end_image_row(set)) return false;
    return !shared || (put_samples_piece(set, set.shared_samples.get(), 0, layout.image_width, true) &&
                       pad_row_end(set));
}

bool finish_tile_set(TileSet& set) {
    // The last row of tiles, padded with rows of no-data.
    const std::int64_t step = std::int64_t{set.layout.size} - 1;
    OpenTileRow& open = set.open;
    if (open.row >= 0) {
        while (set.image_row < open.row * step + set.layout.size) {
            if (!put_levels_everywhere(set, nullptr)) return false;
            ++set.image_row;
        }
        if (!close_tile_row(set, open.row)) return false;
    }
    // Each tile's sidecar goes before its tile.
    std::vector<ImageOutput*> all;
    all.reserve(set.outputs.size() + set.sidecars.size());
    for (std::size_t i = 0; i < set.outputs.size(); ++i) {
        if (i < set.sidecars.size()) all.push_back(set.sidecars[i].get());
        all.push_back(set.outputs[i].get());
    }
    if (!commit_image_outputs(all.data(), all.size())) {
        // The tile or sidecar whose check or rename failed names the failure.
        set.failure = TileFailure::write;
        set.failed_tile = 0;
        for (std::size_t i = 0; i < set.outputs.size(); ++i) {
            const ImageOutput* side = i < set.sidecars.size() ? set.sidecars[i].get() : nullptr;
            const ImageOutput* failed = side && side->failure != OutputFailure::none ? side
                                        : set.outputs[i]->failure != OutputFailure::none ? set.outputs[i].get()
                                                                                         : nullptr;
            if (!failed) continue;
            set.failed_tile = static_cast<std::int64_t>(i);
            set.failed_sidecar = failed == side;
            set.error = failed->error;
            break;
        }
        return false;
    }
    return true;
}

// Goes through the whole set, however far each output came, so it suits a run that stopped at any
// point after open_tile_set made the lists.
void discard_tile_set(TileSet& set) {
    for (const auto& output : set.outputs) discard_image_output(*output);
    for (const auto& output : set.sidecars) discard_image_output(*output);
}
