// The example generator: the same options always give the same grid, with
// the asked share of no-data sea and heights from 0 to 3000 m. The README's
// tour and the pages of docs/ quote numbers of the grid it makes (docs.commands
// checks them), so its bytes are pinned by a hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support.h"

using namespace testing_support;

namespace {

TEST(MakeGrid, DeterministicTerrainWithSea) {
    TempDir dir;
    const std::string base = std::string(MAKE_GRID_BINARY) + " --rows 120 --columns 160 --sea 20 --seed 7 ";
    ASSERT_EQ(std::system((base + dir.file("a.dem") + " " + dir.file("a.hdr")).c_str()), 0);
    ASSERT_EQ(std::system((base + dir.file("b.dem")).c_str()), 0);
    const std::string a = read_file(dir.file("a.dem"));
    ASSERT_EQ(a.size(), 120u * 160u * 2u);
    EXPECT_TRUE(a == read_file(dir.file("b.dem")));
    std::uint64_t fnv = 14695981039346656037ull;  // FNV-1a, 64 bits
    for (unsigned char c : a) fnv = (fnv ^ c) * 1099511628211ull;
    EXPECT_EQ(fnv, 0x648ec254f1cc6a23ull) << "the generator's terrain changed; update the README's tour and docs/";
    EXPECT_EQ(read_file(dir.file("a.hdr")),
              "BYTEORDER      M\nLAYOUT         BIL\nNROWS          120\nNCOLS          160\n"
              "NBANDS         1\nNBITS          16\nPIXELTYPE      SIGNEDINT\nNODATA         -9999\n");
    long sea = 0, low = 32767, high = -32768;
    for (std::size_t i = 0; i < a.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(a[i]) << 8 | static_cast<unsigned char>(a[i + 1]));
        if (v == -9999) {
            ++sea;
        } else {
            low = std::min<long>(low, v);
            high = std::max<long>(high, v);
        }
    }
    EXPECT_NEAR(static_cast<double>(sea) / (120 * 160), 0.20, 0.05);
    EXPECT_GE(low, 0);
    EXPECT_LE(high, 3000);
    EXPECT_GT(high, 1000);
}

}  // namespace
