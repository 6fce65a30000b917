#include "app/source_driver.h"

#include <algorithm>
#include <cstdint>

#include "app/gdal_module.h"
#include "app/raster_refusal.h"
#include "app/run_messages.h"
#include "raster/raster_kind.h"

namespace {

// GDAL's block cache, capped: together with the pass's own buffers the run
// stays well within 96 MiB whatever the raster's size.
constexpr std::int64_t gdal_cache_bytes = 32 * 1024 * 1024;

}  // namespace

SourceDriver choose_source_driver(const std::string& input_name, const InputFacts& facts,
                                  const GridInfo& shape, bool headers_given, bool ehdr_grid, bool trust_sources,
                                  GdalBand& raster, std::FILE* err, int decode_threads) {
    // An EHdr grid's samples are not the raw reader's, whatever the file is:
    // GDAL reads it, or says why not.
    if (!facts.regular && !ehdr_grid) return SourceDriver::raw;
    const char* name = input_name.c_str();
    const RasterKind kind =
        ehdr_grid ? RasterKind::ehdr
                  : raster_kind_of(facts.probe.head, std::min(facts.probe.head_size, raster_signature_bytes), name);
    if (kind == RasterKind::raw) return SourceDriver::raw;
    if (!ehdr_grid && shape.rows > 0 && shape.columns > 0 &&
        facts.size == std::int64_t{2} * shape.rows * std::int64_t{shape.columns})
        return SourceDriver::raw;
    if (!gdal_built()) {
        if (!raster_kind_needs_gdal(kind)) return SourceDriver::raw;
        report(err, Message::raster_without_gdal, name, raster_kind_name(kind));
        return SourceDriver::failed;
    }
    std::string reason;
    const ElevpackBandApi* api = load_gdal_module(reason);
    if (!api) {
        report(err, Message::raster_gdal_not_loaded, name, raster_kind_name(kind));
        report(err, Message::reason, reason.c_str());
        return SourceDriver::failed;
    }
    char driver[ELEVPACK_BAND_TEXT];
    if (!ehdr_grid && !api->identify(name, driver, sizeof driver)) {
        if (!raster_kind_needs_gdal(kind)) return SourceDriver::raw;  // an .hgt name on a grid GDAL does not take
        report(err, Message::raster_not_read, name, raster_kind_name(kind));
        report(err, Message::reason, "GDAL does not recognise it");
        return SourceDriver::failed;
    }
    if (headers_given && !ehdr_grid) {
        report(err, Message::header_with_raster, name);
        return SourceDriver::failed;
    }
    ElevpackOpenRequest request{name, gdal_cache_bytes, largest_block_bytes, trust_sources ? 1 : 0,
                                ehdr_grid ? 1 : 0, static_cast<std::int32_t>(std::max(decode_threads, 1))};
    ElevpackRefusal refusal{};
    raster.band = api->open(&request, &raster.info, &refusal);
    if (!raster.band) {
        report_refusal(input_name, kind, refusal, api->reason(), err);
        return SourceDriver::failed;
    }
    raster.api = api;
    return SourceDriver::gdal;
}
