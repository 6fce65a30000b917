// A raw grid (big-endian or little-endian 16-bit samples, row after row,
// as its header describes it) read as a band, for the passes that read a
// window past its edges (raster/band_pass.h). Read straight from its file,
// the raw grid's region goes through its reader (raster/grid_reader.h).
//
// Offers RawBand with raw_band_source.
#pragma once

#include "common/records.h"
#include "raster/band_pass.h"
#include "raster/grid_reader.h"

// A raw grid, whose reader must be able to seek; `raw` is the source's
// context and must outlive it.
struct RawBand {
    GridReader* reader = nullptr;
    ByteOrder order = ByteOrder::big_endian;
};

// Read with pread(2), a row at a time through the reader's buffer; the
// grid's no-data value counts as the band's.
BandSource raw_band_source(RawBand& raw, GridReader& reader, const GridInfo& grid);
