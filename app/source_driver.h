// Which driver reads a grid file: the raw grid reader, or GDAL through its
// module (app/gdal_module.h), loaded only for a file that needs it.
//
// A regular file's first bytes (and an SRTM tile's name) are a cheap first
// look; a file that looks like a raster GDAL reads is then given to GDAL's
// own identification, and only a file GDAL takes is read through it.
// Everything else, a stream included, is a raw grid, and no GDAL is loaded
// for it. A file of exactly its raw grid's size (the header's shape, or the
// default one) is that grid, whatever its first samples look like.
//
// Offers SourceDriver and choose_source_driver; the run and the value report
// (-i) both choose through it, once per grid.
#pragma once

#include <cstdio>
#include <string>

#include "app/grid_input.h"
#include "app/run_state.h"
#include "common/records.h"

enum class SourceDriver { raw, gdal, failed };

// `shape` is the raw grid's shape as the headers give it; `headers_given`
// says -h was used, which a raster does not take. `ehdr_grid`: -h gave the
// grid's own header, which states samples only GDAL's EHdr driver reads
// (app/header_file.h), so the grid is read through that driver whatever its
// first bytes. On gdal, `raster` holds the open band and its facts; on
// failed, the message has been written. `decode_threads` is how many threads
// GDAL may decode a compressed raster's blocks on (1: the calling thread
// alone); the samples read are the same for every count.
SourceDriver choose_source_driver(const std::string& name, const InputFacts& facts,
                                  const GridInfo& shape, bool headers_given, bool ehdr_grid, bool trust_sources,
                                  GdalBand& raster, std::FILE* err, int decode_threads = 1);
