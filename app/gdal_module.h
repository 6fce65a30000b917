// The GDAL module (raster/gdal/band_api.h), loaded at run time, and only for
// a grid that needs it: a raw grid's run never loads GDAL.
//
// The module is looked for in two fixed places relative to the executable,
// never on a path that the environment or the input could change: the
// executable's own folder (the build tree) and the installed library folder
// (lib/elevpack/ beside bin/). A build without GDAL has no module.
//
// Offers:
// - gdal_built: whether this build has the module;
// - load_gdal_module: the module's table, loaded on the first call; null when
//   it cannot be loaded, with the reason.
#pragma once

#include <string>

#include "raster/gdal/band_api.h"

bool gdal_built();

const ElevpackBandApi* load_gdal_module(std::string& reason);
