#include "app/output_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "app/grid_input.h"
#include "app/image_output.h"
#include "app/output_set.h"
#include "app/progress.h"
#include "app/run_messages.h"
#include "app/sidecar.h"
#include "app/tile_set.h"
#include "raster/band_pass.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/grid_reader.h"
#include "raster/pixel_levels.h"
#include "raster/resample.h"
#include "raster/value_scaling.h"

namespace {

// A sidecar whose name leads where an image of the run goes (a link to the
// image's file, or to the name it will take) would be taken by that image's
// rename, or take its place.
bool check_not_one_file(const std::string& sidecar, const std::string& image, std::FILE* err) {
    OutputPlace a, b;
    if (!output_place(sidecar, a) || !output_place(image, b) || !(a == b)) return true;
    report(err, Message::outputs_are_one_file, sidecar.c_str(), image.c_str());
    return false;
}

// Each tile's file must pass what the image's would: not an input, not
// something other than an image, in a folder where it can be made.
// `probe` is where the trial destination is opened; the caller keeps one
// open across the checks, so that the signal handlers are set up once for
// the set rather than once for each tile. The tiles' names differ only in
// their file names, so a tile with nothing at its name opens where the first
// one does, and only the first is tried.
bool check_tile_name(const std::string& name, const RunState& run, bool first, ImageOutput& probe, std::FILE* err) {
    if (!check_output_is_not_an_input(name, run.input_name, run.input_facts, run.headers, err)) return false;
    if (!check_output_is_an_image(name, *run.format, err)) return false;
    struct stat info;
    if (lstat(name.c_str(), &info) != 0 && errno == ENOENT && !first) return true;
    // A FIFO or a device is written directly; opening one to try would wait
    // for its reader.
    if (stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return true;
    probe.format = run.format;
    if (open_image_output(name.c_str(), probe)) return true;
    report_output_failure(name, nullptr, *run.format, OutputStep::open, probe.error, MessageSink{err});
    return false;
}

// Under -w, each tile's sidecar name as the image's (check_sidecar): not an
// input, nothing there but an earlier sidecar. Its folder is the tile's.
bool check_tile_sidecar_name(const std::string& tile, const RunState& run, std::FILE* err) {
    const std::string name = sidecar_name(tile);
    if (!check_output_is_not_an_input(name, run.input_name, run.input_facts, run.headers, err)) return false;
    return check_output_name(name, sidecar_file_kind, err, false);
}

// Under -w, no tile's sidecar may lead where a tile of the set goes
// (check_not_one_file).
bool check_tile_sidecar_places(const RunState& run, const TileLayout& layout, std::FILE* err) {
    std::map<OutputPlace, std::string> tiles;
    OutputPlace place;
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            const std::string name = tile_name(run.output_name, x, y);
            if (output_place(name, place)) tiles.emplace(place, name);
        }
    }
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            const std::string side = sidecar_name(tile_name(run.output_name, x, y));
            if (!output_place(side, place)) continue;
            const auto found = tiles.find(place);
            if (found == tiles.end()) continue;
            report(err, Message::outputs_are_one_file, side.c_str(), found->second.c_str());
            return false;
        }
    }
    return true;
}

// Two rows of tiles are open at once while the row they share is written,
// a descriptor per tile, and every finished tile keeps one on its folder
// until the set is committed, and so does each sidecar under -w; beside
// them the grid and the standard streams. The soft limit is raised as far as
// allowed.
bool check_open_files(const TileLayout& layout, bool sidecars, std::FILE* err) {
    constexpr std::int64_t others = 16;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // found out when the tiles open
    const std::int64_t tiles = layout.across * layout.down;
    const std::int64_t needed = (sidecars ? 2 : 1) * tiles + 2 * layout.across + others;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<std::int64_t>(limit.rlim_cur) < needed) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || static_cast<std::int64_t>(limit.rlim_max) >= needed
                              ? static_cast<rlim_t>(needed)
                              : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || static_cast<std::int64_t>(limit.rlim_cur) >= needed) return true;
    report(err, Message::tile_files_limit, tiles, needed, static_cast<std::int64_t>(limit.rlim_cur));
    return false;
}

}  // namespace

// The image replaces the file at its name, so that file must not be one of
// the inputs under another name.
bool check_output_is_not_an_input(const std::string& output_name, const std::string& input_name,
                                  const InputFacts& input, const std::vector<HeaderRecord>& headers,
                                  std::FILE* err) {
    struct stat info;
    if (stat(output_name.c_str(), &info) != 0) return true;
    const FileIdentity output = identity_of(info);
    const char* clash = nullptr;
    if (same_file(input.identity, output)) {
        clash = input_name.c_str();
    } else {
        for (const HeaderRecord& header : headers) {
            if (same_file(header.identity, output)) {
                clash = header.name.c_str();
                break;
            }
        }
    }
    if (clash) {
        report(err, Message::output_is_an_input, output_name.c_str(), clash);
        return false;
    }
    for (const SourceRecord& source : input.sources) {
        if (!same_file(source.identity, output)) continue;
        report(err, Message::output_is_a_source, output_name.c_str(), source.name.c_str(), source.reader.c_str());
        return false;
    }
    return true;
}

// Nor may it be anything but an image: names swapped or one forgotten would
// otherwise turn a grid or a text into a picture. The destination itself is
// opened next.
bool check_output_is_an_image(const std::string& name, const ImageFormat& format, std::FILE* err) {
    return check_output_name(name, format, err, false);
}

// The sidecar's name must not lead to an input either, nor to the image's
// file, nor hold anything but an earlier sidecar; all settled before
// anything is read. An image written in place (a device, a FIFO, a stream)
// has no name of its own to put a sidecar beside (/dev/null.json): none is
// written, which the run says; a PNG still carries the text.
bool check_sidecar(const RunState& run, std::FILE* err) {
    if (image_written_in_place(run.output_name.c_str())) {
        report(err, Message::no_sidecar_beside_stream, run.output_name.c_str());
        return true;
    }
    const std::string name = sidecar_name(run.output_name);
    if (!check_output_is_not_an_input(name, run.input_name, run.input_facts, run.headers, err)) return false;
    return check_output_name(name, sidecar_file_kind, err) && check_not_one_file(name, run.output_name, err);
}

// The set's shape and every tile's name, checked before anything is read.
bool prepare_tiles(const RunState& run, const ImageSize& size, TileLayout& layout, std::FILE* err) {
    const std::int32_t tile = run.tile_size;
    layout = make_tile_layout(size.width, size.height, tile);
    if (layout.across * layout.down > max_tiles) {
        report(err, Message::too_many_tiles, layout.across, layout.down, int{tile}, static_cast<int>(max_tiles));
        return false;
    }
    if (!tiles_fill(size.width, tile) || !tiles_fill(size.height, tile)) {
        report(err, Message::tiles_padded, static_cast<int>(size.width), static_cast<int>(size.height), int{tile},
               static_cast<int>(filling_size(size.width, tile)), static_cast<int>(filling_size(size.height, tile)));
    }
    if (!check_open_files(layout, run.sidecar, err)) return false;
    // The first tile's trial destination stays open until every name is
    // checked; each other one goes at once.
    ImageOutput first, probe;
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            const bool is_first = x + y == 0;
            const std::string name = tile_name(run.output_name, x, y);
            if (!check_tile_name(name, run, is_first, is_first ? first : probe, err)) return false;
            if (run.sidecar && !check_tile_sidecar_name(name, run, err)) return false;
            discard_image_output(probe);
        }
    }
    return !run.sidecar || check_tile_sidecar_places(run, layout, err);
}
