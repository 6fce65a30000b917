/*
 * Runs a tiled conversion from start to finish: it claims the folder, prepares the set, feeds it
 * the image's rows from the north and has the finished tiles named together. Rows arrive by one of
 * two paths, as whole rows of levels through a callback or as pieces of stored samples, and both
 * fill the same TileSet. Once the set is open, each failure exit discards it before returning
 * false.
 */
#include "app/tile_stage.h"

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

// -t: the image as a set of tiles, given their names together at the end.
bool tile_stage(PassSource& s, RunState& run, const TileLayout& layout, TileSet& set,
                const SidecarFacts* sidecar, const MessageSink& messages) {
    const ImageSize size = image_size(run);
    const ImageFormat& format = *run.format;
    // What a killed run of this set left goes before this one makes a file.
    const std::int64_t removed = claim_tile_folder(set.folder, run.output_name, layout);
    if (removed > 0) report(messages, Message::killed_tile_set_files_removed, removed);
    report(messages, Message::tiles_written, layout.across, layout.down, format.name, int{layout.size},
           int{layout.size});
    report(messages, Message::conversion_started);
    auto failed = [&]() {
        // With no tile named, failed_tile is -1 and this wraps to a huge index, so each use below
        // tests the sign first.
        const auto tile = static_cast<std::size_t>(set.failed_tile);
        const std::string name = set.failed_tile < 0 ? run.output_name
                                 : set.failed_sidecar ? sidecar_name(set.names[tile])
                                                      : set.names[tile];
        const ImageOutput* output = set.failed_tile < 0 ? nullptr
                                    : set.failed_sidecar ? set.sidecars[tile].get()
                                                         : set.outputs[tile].get();
        // Read before the discard, which works on these same outputs.
        const int error = set.error != 0 ? set.error : output ? output->error : 0;
        discard_tile_set(set);
        report_output_failure(name, output, set.failed_sidecar ? sidecar_file_kind : format,
                              set.failure == TileFailure::open ? OutputStep::open : OutputStep::write, error,
                              messages);
        return false;
    };
    // This only names the tiles and allocates memory; files are opened with the first image row,
    // so there is nothing to discard here.
    if (!open_tile_set(set, layout, format, run.output_name, sidecar)) {
        report(messages, Message::image_rows_not_allocated, static_cast<int>(size.width), static_cast<int>(size.height));
        return false;
    }
    // Must precede the first row, since each encoder takes the workers as its tile is opened.
    set.workers = &run.workers;
    ResampleResult result;
    // Stored samples go straight into the tiles, unless the image is
    // resampled, the format compresses rows or the band is read as numbers
    // (the tiles take levels then).
    if (run.resample.on || format.compressed || !s.samples) {
        auto put_row = [](void* context, const std::uint16_t* levels, std::int64_t count) {
            return put_tile_set_row(*static_cast<TileSet*>(context), levels, count);
        };
        result = level_rows(s, run, size, put_row, &set, messages);
        if (!pass_succeeded(result, s, run, size, messages)) {
            discard_tile_set(set);
            return false;
        }
    } else {
        // Needed before the first piece: the rule both converts the samples and decides which
        // count as clamped.
        set.rule = make_pixel_rule(s.grid, run.settings);
        const ProgressScope progress(progress_stream(messages), run.region);
        // A piece may end inside a row; set.column carries the position to the next one.
        result.pass = for_each_feed_piece(
            s.feed,
            [&](const unsigned char* bytes, std::int64_t count) { return put_tile_set_samples(set, bytes, count); },
            progress.hook());
        result.clamped = set.clamped;
        // The source failed here, not a tile, so no tile is named.
        if (result.pass == PassResult::read_failed) {
            report_source_read_failure(s, run.input_name, messages);
            discard_tile_set(set);
            return false;
        }
    }
    // Finishing runs only after a complete pass. With 1000 image rows and SIZE 257, the fourth row
    // of tiles starts at row 768 and gets 25 rows of no-data before the commit.
    if (result.pass != PassResult::ok || !finish_tile_set(set)) return failed();
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, run.settings.clamp_low, run.settings.clamp_high);
    return true;
}
