// The GDAL module decoding a tiled DEFLATE GeoTIFF on one thread and on
// four: the same samples either way, and the grid's own. Loaded straight
// from the module's file, as the tool loads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "raster/gdal/band_api.h"
#include "skip_or_fail.h"
#include "support.h"

using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Band 1 whole, as 16-bit samples, with GDAL on `threads` threads.
std::vector<std::int16_t> read_band(const ElevpackBandApi& api, const std::string& name, int threads,
                                    ElevpackBandInfo& info) {
    const ElevpackOpenRequest request{name.c_str(), 32 * 1024 * 1024, 256 * 1024 * 1024, 0, 0, threads};
    ElevpackRefusal refusal{};
    ElevpackBand* band = api.open(&request, &info, &refusal);
    EXPECT_NE(band, nullptr) << api.reason();
    if (!band) return {};
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.columns) * info.rows);
    EXPECT_EQ(api.read_samples(band, 0, 0, info.columns, info.rows, samples.data()), 1) << api.reason();
    api.close(band);
    return samples;
}

}  // namespace

TEST(GdalModule, DecodeThreadsGiveTheSameSamples) {
    if (std::system("command -v gdal_translate > /dev/null 2>&1") != 0) SKIP_OR_FAIL("gdal_translate is not installed");
    TempDir dir;
    // Neither side a multiple of the blocks, so that the last ones are cut.
    const std::string grid = std::string(MAKE_GRID_BINARY) + " --columns 700 --rows 500 --sea 20 --seed 3 " +
                             dir.file("g.dem") + " " + dir.file("g.hdr");
    ASSERT_EQ(std::system(grid.c_str()), 0);
    const std::string tiff = "gdal_translate -q -of GTiff -co TILED=YES -co COMPRESS=DEFLATE -co BLOCKXSIZE=64 "
                             "-co BLOCKYSIZE=64 " + dir.file("g.dem") + " " + dir.file("g.tif");
    ASSERT_EQ(std::system(tiff.c_str()), 0);

    void* module = ::dlopen(GDAL_MODULE_FILE, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    const auto entry = reinterpret_cast<ElevpackBandApiEntry>(::dlsym(module, "elevpack_band_api"));
    ASSERT_NE(entry, nullptr);
    const ElevpackBandApi& api = *entry();
    ASSERT_EQ(api.version, ELEVPACK_BAND_API_VERSION);

    ElevpackBandInfo one_info{}, four_info{};
    const std::vector<std::int16_t> one = read_band(api, dir.file("g.tif"), 1, one_info);
    const std::vector<std::int16_t> four = read_band(api, dir.file("g.tif"), 4, four_info);
    ASSERT_EQ(one_info.columns, 700);
    ASSERT_EQ(one_info.rows, 500);
    EXPECT_EQ(four_info.block_rows, 64);
    // The grid's big-endian samples, row after row.
    const std::string bytes = read_file(dir.file("g.dem"));
    ASSERT_EQ(bytes.size(), 2u * one.size());
    std::vector<std::int16_t> stored(one.size());
    for (std::size_t k = 0; k < stored.size(); ++k)
        stored[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[2 * k]) << 8 | static_cast<unsigned char>(bytes[2 * k + 1])));
    EXPECT_TRUE(one == stored) << "one thread";
    EXPECT_TRUE(four == stored) << "four threads";
    ::dlclose(module);
}
