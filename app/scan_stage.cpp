#include "app/scan_stage.h"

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

// No terrain on Earth spans more than this from its lowest to its highest
// point (about 20 km from the deepest trench to the highest summit); a wider
// range is most likely a little-endian grid read the other way round.
constexpr std::int32_t widest_terrain = 30000;

// The coefficient from the range a scan found, with its warnings.
void use_scanned_range(const ValueRange& range, ScaleSettings& settings, const MessageSink& messages) {
    const Coefficient c = compute_coefficient(range.min_value, range.max_value, settings.normalize);
    // -s keeps 0 as the lowest level, so a negative sample (bathymetry, a
    // depression) wraps to the top of the range.
    if (!c.nodata_area && !settings.normalize && range.min_value < 0) report(messages, Message::negative_samples_wrap);
    if (c.nodata_area) report(messages, Message::nodata_area);
    settings.min_value = c.min_value;
    settings.coefficient = c.coefficient;
}

// GDAL's reason, or the raw grid's.
void report_band_read_failure(const std::string& input_name, const BandRun& b, const MessageSink& messages) {
    if (b.gdal) {
        report(messages, Message::input_read_failed, input_name.c_str());
        if (!b.gdal->error.empty()) report(messages, Message::reason, b.gdal->error.c_str());
    } else {
        report_grid_read_failure(input_name, *b.reader, messages);
    }
}

}  // namespace

// A range given with -m stands for the scan's result, so the grid is read
// once. It cannot be empty, so there is no no-data case.
void use_given_range(ScaleSettings& settings) {
    const Coefficient c = compute_coefficient(settings.clamp_low, settings.clamp_high, settings.normalize);
    settings.min_value = c.min_value;
    settings.coefficient = c.coefficient;
}

bool scaling_stage(GridReader& reader, const Region& region, const RunState& run, ScaleSettings& settings,
                   ValueRange& scanned, const MessageSink& messages) {
    report(messages, Message::scan_started);
    ScanResult scan;
    {
        const ProgressScope progress(progress_stream(messages), region);
        scan = scan_value_range(reader, region, run.grid, progress.hook(), &run.workers);
    }
    if (scan.pass != PassResult::ok) {
        report_grid_read_failure(run.input_name, reader, messages);
        return false;
    }
    const ValueRange& range = scan.range;
    report(messages, Message::value_range, range.min_value, range.max_value);
    scanned = range;
    if (!run.byte_order_stated && !no_valid_sample(range) &&
        std::int64_t{range.max_value} - range.min_value > widest_terrain)
        report(messages, Message::byte_order_suspect, range.min_value, range.max_value);
    use_scanned_range(range, settings, messages);
    return true;
}

bool band_scaling_stage(BandRun& b, const Region& region, const std::string& input_name, SpillFile& spill_file,
                        ScaleSettings& settings, ValueRange& scanned, const MessageSink& messages) {
    report(messages, Message::scan_started);
    ScanResult scan;
    {
        const ProgressScope progress(progress_stream(messages), region);
        BandSpill* spill = spill_file.fd >= 0 ? &b.spill : nullptr;
        if (spill) {
            b.spill.fd = spill_file.fd;
            b.spill.buffer = b.memory.spill_buffer.get();
        }
        auto scan_with = [&](BandSpill* keep) {
            if (b.samples) return scan_sample_band(b.band, region, b.memory.buffers, keep, progress.hook());
            const BandScan s = scan_band(b.band, region, b.memory.buffers, keep, progress.hook());
            return ScanResult{s.pass, s.range};
        };
        scan = scan_with(spill);
        if (scan.pass == PassResult::sink_failed) {
            // The spill could not be written (a full disk): read the raster
            // twice instead.
            scan = scan_with(nullptr);
        } else if (spill && scan.pass == PassResult::ok) {
            if (!b.samples) b.kept = spill_band_source(b.spill, b.band, region);
            b.kept_fd = spill_file.fd;
            b.use_kept = true;
        }
    }
    if (scan.pass != PassResult::ok) {
        report_band_read_failure(input_name, b, messages);
        return false;
    }
    report(messages, Message::value_range, scan.range.min_value, scan.range.max_value);
    scanned = scan.range;
    use_scanned_range(scan.range, settings, messages);
    return true;
}
