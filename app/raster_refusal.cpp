/*
 * Turns a refusal's code into the messages for it, filled in from the refusal's own fields. Some
 * codes get a single line; others get a second one, with the system's reason, a hint about
 * trusting sources or a way to rewrite the file. Each case returns by itself, so one refusal never
 * runs into the messages of the next.
 */
#include "app/raster_refusal.h"

#include <cstring>

#include "app/grid_input.h"
#include "app/run_messages.h"

// What `r.file`, `r.detail` and `r.numbers` hold depends on the code, so a case may use only what
// is filled in for its own. `kind` is read just for a missing band and in the default case,
// `reason` in the default case alone.
void report_refusal(const std::string& input_name, RasterKind kind, const ElevpackRefusal& r, const char* reason,
                    std::FILE* err) {
    const char* name = input_name.c_str();
    switch (r.code) {
    case ELEVPACK_SOURCE_NOT_LOCAL:
        report(err, Message::source_not_local, r.reader, r.file);
        report(err, Message::trust_sources_hint);
        return;
    case ELEVPACK_SOURCE_NOT_REGULAR: report(err, Message::source_not_regular, r.reader, r.file, r.detail); return;
    case ELEVPACK_SOURCE_MISSING:
        report(err, Message::source_not_opened, r.reader, r.file);
        // Zero means that no system error was recorded, and the reason line is then left out.
        if (r.error_number != 0) report_reason(err, r.error_number);
        return;
    case ELEVPACK_SOURCE_RAW_BAND:
        report(err, Message::source_raw_band, r.reader);
        report(err, Message::trust_sources_hint);
        return;
    case ELEVPACK_SOURCE_KIND:
        report(err, Message::source_kind, r.reader, r.detail);
        report(err, Message::trust_sources_reads_it);
        return;
    case ELEVPACK_SOURCE_PYTHON: report(err, Message::source_python, r.reader); return;
    case ELEVPACK_SOURCE_STDIN: report(err, Message::source_standard_input, r.reader, r.file); return;
    case ELEVPACK_SOURCE_COMPANION: report(err, Message::source_companion, r.reader, r.file, r.detail); return;
    case ELEVPACK_SOURCE_NODATA_RESAMPLED: report(err, Message::source_nodata_resampled, r.file, r.detail); return;
    case ELEVPACK_SOURCE_HDF5:
        // The grid itself, or a VRT's source.
        if (std::strcmp(r.file, r.reader) == 0) {
            report(err, Message::input_hdf5, name);
        } else {
            report(err, Message::source_hdf5, r.reader, r.file);
        }
        report(err, Message::trust_sources_reads_it);
        return;
    case ELEVPACK_SOURCE_NETCDF_OVERRUN:
        // The same choice as for HDF5, but no hint follows.
        if (std::strcmp(r.file, r.reader) == 0) {
            report(err, Message::input_netcdf_overrun, name);
        } else {
            report(err, Message::source_netcdf_overrun, r.reader, r.file);
        }
        return;
    case ELEVPACK_SOURCES_TOO_MANY:
        report(err, Message::sources_too_many, r.reader);
        report(err, Message::trust_sources_reads_it);
        return;
    case ELEVPACK_SOURCE_SHRUNK:
        report(err, Message::source_shrunk, r.reader, r.file, static_cast<int>(r.numbers[0]));
        report(err, Message::trust_sources_reads_it);
        return;
    case ELEVPACK_SOURCE_OVERVIEW_FILE:
        report(err, Message::source_overview_file, r.file, r.detail);
        report(err, Message::trust_sources_reads_it);
        return;
    case ELEVPACK_FOLDER_UNLISTED:
        report(err, Message::folder_unlisted, r.reader, r.file);
        if (r.error_number != 0) report_reason(err, r.error_number);
        return;
    case ELEVPACK_SOURCES_TOO_DEEP: report(err, Message::sources_too_deep, r.reader); return;
    case ELEVPACK_BLOCK_TOO_LARGE:
        // Above 1, this number is printed too and the advice is to rewrite by band: 3 takes this
        // branch, 1 goes on to the advice to use tiles.
        if (r.numbers[3] > 1) {
            // The casts give the message the int it prints, while numbers[2] goes as it is beside
            // the 64-bit limit. `r.detail` comes second here but fourth in the message below, so
            // the two argument lists cannot be swapped.
            report(err, Message::interleaved_block_too_large, r.file, r.detail, static_cast<int>(r.numbers[3]),
                   static_cast<int>(r.numbers[0]), static_cast<int>(r.numbers[1]), r.numbers[2], largest_block_bytes);
            report(err, Message::rewrite_by_band, r.file);
            return;
        }
        report(err, Message::block_too_large, r.file, static_cast<int>(r.numbers[0]), static_cast<int>(r.numbers[1]),
               r.detail, r.numbers[2], largest_block_bytes);
        report(err, Message::rewrite_in_tiles, r.file);
        return;
    case ELEVPACK_COMPLEX_BAND: report(err, Message::complex_band, name, r.detail); return;
    case ELEVPACK_NO_BAND:
        report(err, Message::raster_not_read, name, raster_kind_name(kind));
        // The reason is this fixed text; the `reason` argument is not read here.
        report(err, Message::reason, "it holds no raster band");
        return;
    // Takes GDAL's own refusals and any code without a case above, so a new code still gets a
    // message, if a general one. `reason` must hold text here.
    default:
        report(err, Message::raster_not_read, name, raster_kind_name(kind));
        report(err, Message::reason, reason);
        return;
    }
}

