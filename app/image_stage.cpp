#include "app/image_stage.h"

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

// A write that failed: the error line, the system's reason and, for a full
// disk, the space the image needs and what its file system has free once the
// temporary is gone.
void report_write_failure(const std::string& name, const ImageFormat& format, ImageOutput& image, int error,
                          std::uint64_t image_size, const MessageSink& messages) {
    discard_image_output(image);
    report_output_failure(name, &image, format, OutputStep::write, error, messages);
    if (image.failure != OutputFailure::system_call && image.failure != OutputFailure::none) return;
    // The size is known for every format but a compressed one.
    if ((error == ENOSPC || error == EDQUOT) && image.free_bytes >= 0 && image_size > 0)
        report(messages, Message::space_needed, static_cast<std::int64_t>(image_size), image.free_bytes);
}

// The space is reserved before anything is read, so that a full disk shows
// at once rather than after the passes.
std::uint64_t file_size_of(const ImageFormat& format, const ImageSize& size) {
    return image_file_size(format, size.width, size.height);
}

struct ConversionFiles {
    const std::string& input_name;
    const std::string& output_name;
    const ImageFormat& format;
    ImageOutput& image;
    unsigned char* image_block;
    unsigned char* grid_buffer = nullptr;
    SidecarFacts* sidecar = nullptr;  // null without -w
};

// An image being written: the sink over its descriptor (which keeps its
// first failure's reason), the format's encoder, and whether its header went
// out. It stays where it is made: the encoder points at the sink.
struct ImageWriting {
    ByteSink sink;
    ImageEncoder encoder;
    bool begun = false;
    ImageWriting() = default;
    ImageWriting(const ImageWriting&) = delete;
    ImageWriting& operator=(const ImageWriting&) = delete;
};

// The progress lines and the header of a width x height image (the size
// checks have made sure both fit 16 bits).
void begin_image(ImageWriting& w, const ConversionFiles& files, std::int64_t width, std::int64_t height,
                 const MessageSink& messages) {
    const auto w16 = static_cast<std::uint16_t>(width), h16 = static_cast<std::uint16_t>(height);
    w.sink = fd_sink(files.image.fd, files.image_block, image_block_size);
    report(messages, Message::header_written, files.format.name, int{w16}, int{h16});
    w.begun = encoder_begin(w.encoder, files.format, w.sink, w16, h16);
    report(messages, Message::conversion_started);
}

// The sidecar's text, once the conversion has counted the clamped samples;
// empty without -w.
std::string sidecar_text_of(ConversionFiles& files, std::int64_t clamped) {
    if (!files.sidecar) return std::string();
    files.sidecar->clamped = clamped;
    return sidecar_json(*files.sidecar);
}

// Puts the image in place under its name, with its sidecar under -w, all or
// nothing; when it is the sidecar that failed, the messages name it.
bool commit_outputs(ConversionFiles& files, const std::string& sidecar_text, std::uint64_t size,
                    const MessageSink& messages) {
    // An image written in place gets no sidecar file (check_sidecar).
    const bool beside = files.sidecar && files.image.kind != ImageKind::direct;
    if (!beside) {
        if (commit_image_output(files.image)) return true;
        report_write_failure(files.output_name, files.format, files.image, files.image.error, size, messages);
        return false;
    }
    const std::string side = sidecar_name(files.output_name);
    ImageOutput sidecar;
    OutputStep step = OutputStep::write;
    // Opened at the end, so that what is at its name then is what it
    // replaces; a failure there is the commit's, a failed write.
    if (!write_small_output(sidecar, side, sidecar_file_kind, sidecar_text, step)) {
        discard_image_output(files.image);
        report_output_failure(side, &sidecar, sidecar_file_kind, OutputStep::write, sidecar.error, messages);
        return false;
    }
    ImageOutput* both[] = {&sidecar, &files.image};
    if (commit_outputs(both, 2)) return true;
    if (sidecar.failure != OutputFailure::none) {
        report_output_failure(side, &sidecar, sidecar_file_kind, OutputStep::write, sidecar.error, messages);
        return false;
    }
    report_write_failure(files.output_name, files.format, files.image, files.image.error, size, messages);
    return false;
}

bool put_levels(void* context, const std::uint16_t* levels, std::int64_t count) {
    return encoder_put_levels(*static_cast<ImageEncoder*>(context), levels, count);
}

}  // namespace

bool reserve_stage(const std::string& name, const ImageFormat& format, ImageOutput& image, const ImageSize& image_size,
                   const MessageSink& messages) {
    const std::uint64_t size = file_size_of(format, image_size);
    if (size == 0 || reserve_image_space(image, size)) return true;
    report_write_failure(name, format, image, image.error, size, messages);
    return false;
}

// What the sidecar says of this run, all but what the conversion counts.
SidecarFacts sidecar_facts(const RunState& run, const ValueRange& scanned) {
    SidecarFacts facts;
    facts.image_name = run.output_name;
    facts.format = run.format->word;
    const ImageSize size = image_size(run);
    facts.width = size.width;
    facts.height = size.height;
    facts.grid_name = run.input_name;
    facts.grid = run.grid;
    if (run.raster.api) facts.source = gdal_source_facts(run.raster);
    facts.region = run.region;
    facts.levels = level_mapping(run.settings, scanned.min_value, scanned.max_value);
    if (run.georeference.known) facts.georeference = region_georeference(run.georeference, run.region);
    if (run.resample.on) {
        facts.resampled = true;
        facts.resampled_width = size.width;
        facts.resampled_height = size.height;
        if (facts.georeference.known)
            facts.georeference = resampled_georeference(facts.georeference, region_width(run.region),
                                                        region_height(run.region), size.width, size.height);
    }
    return facts;
}

// One image, of the region's size or of the size -r asks for, with its
// sidecar under -w.
bool image_stage(PassSource& s, RunState& run, SidecarFacts* sidecar, const MessageSink& messages) {
    const ImageSize size = image_size(run);
    const ImageFormat& format = *run.format;
    ConversionFiles files{run.input_name, run.output_name, format, run.image, run.image_block.get(),
                          run.grid_buffer.get(), sidecar};
    ImageWriting w;
    // A PNG's bands go to the run's workers, two in flight for each thread:
    // a worker then finds the next band ready while the oldest is written.
    w.encoder.workers = &run.workers;
    w.encoder.bands_in_flight = 2 * run.workers.threads;
    begin_image(w, files, size.width, size.height, messages);
    ImageEncoder& encoder = w.encoder;
    ResampleResult result;
    if (w.begun && s.samples && !run.resample.on) {
        // Stored samples straight into the format's layout.
        const ProgressScope progress(progress_stream(messages), run.region);
        const ConversionResult r = convert_feed(s.feed, encoder, s.grid, run.settings, progress.hook());
        result.pass = r.pass;
        result.clamped = r.clamped;
    } else if (w.begun) {
        result = level_rows(s, run, size, put_levels, &encoder, messages);
    }
    // The sidecar is made now that the clamped samples are counted; a PNG
    // carries the same text.
    const std::string sidecar_text = sidecar_text_of(files, result.clamped);
    if (w.begun && result.pass == PassResult::ok && !result.out_of_memory)
        encoder_finish(encoder, sidecar ? &sidecar_text : nullptr);
    sink_finish(w.sink);  // what was converted goes out, a read error or not
    if (!pass_succeeded(result, s, run, size, messages)) return false;
    // Close and give the image its name before "Done!", so that a late
    // failure (a full disk, a failed close or rename) is still reported;
    // after one, the image is discarded.
    const std::uint64_t bytes = file_size_of(format, size);
    if (!w.begun || encoder.failed || w.sink.failed || result.pass == PassResult::sink_failed) {
        report_write_failure(run.output_name, format, run.image, w.sink.error, bytes, messages);
        return false;
    }
    if (!commit_outputs(files, sidecar_text, bytes, messages)) return false;
    if (result.clamped > 0)
        report(messages, Message::samples_clamped, result.clamped, run.settings.clamp_low, run.settings.clamp_high);
    return true;
}
