// A GDAL module of another interface version, as an older or newer build
// leaves beside the binary: its table says a version this one does not speak.
#include "raster/gdal/band_api.h"

namespace {

const ElevpackBandApi table{ELEVPACK_BAND_API_VERSION + 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr,                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" const ElevpackBandApi* elevpack_band_api(void) { return &table; }
