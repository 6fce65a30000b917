// A raster read through the GDAL module (raster/gdal/band_api.h), as the
// passes read every source: its band as a BandSource (raster/band_pass.h),
// its facts, and its georeference. The module is loaded and the band opened
// by the run (app/source_driver.h); this is what reads it.
//
// Offers GdalBand (the open band, closed with it) with gdal_band_source,
// gdal_georeference and gdal_source_facts.
#pragma once

#include <string>

#include "common/georeference.h"
#include "raster/band_pass.h"
#include "raster/gdal/band_api.h"
#include "raster/sources/source_facts.h"

struct GdalBand {
    const ElevpackBandApi* api = nullptr;  // null: none open
    ElevpackBand* band = nullptr;
    ElevpackBandInfo info{};
    std::string error;  // GDAL's reason for the last read that failed
    GdalBand() = default;
    GdalBand(const GdalBand&) = delete;
    GdalBand& operator=(const GdalBand&) = delete;
    ~GdalBand() {
        if (api && band) api->close(band);
    }
};

// The band as the passes read it: as values, and as 16-bit samples where
// every value is one. `gdal` must outlive it.
BandSource gdal_band_source(GdalBand& gdal);

// Where the band's cells lie: its geotransform and coordinate system, for
// a north-up raster only.
Georeference gdal_georeference(const GdalBand& gdal);

// GDAL's facts of the band, never the raw grid's defaults.
GridSource gdal_source_facts(const GdalBand& gdal);
