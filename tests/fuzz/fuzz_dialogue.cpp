// Region dialogue on arbitrary standard input and arbitrary grid sizes. The
// first 8 bytes give the columns and the rows (big-endian 32-bit), the rest
// is what the user types. A region that passes the checks lies inside the
// grid; any other outcome is the whole grid.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/region_dialogue.h"
#include "support_streams.h"

namespace {

std::int32_t be32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                                     static_cast<std::uint32_t>(p[2]) << 8 | p[3]);
}

// One stream for the prompts of every input, opened once.
std::FILE* prompts() {
    static std::FILE* const null = std::fopen("/dev/null", "w");
    return null;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    GridInfo grid;
    grid.columns = be32(data);
    grid.rows = be32(data + 4);
    std::FILE* in = testing_support::memory_stream(std::string(reinterpret_cast<const char*>(data + 8), size - 8));
    Region region;
    const bool ok = ask_region(grid, in, prompts(), region) == RegionCheck::ok;
    std::fclose(in);
    if (!ok) return 0;
    const Region whole = whole_grid(grid);
    const bool is_whole = region.first_column == whole.first_column && region.end_column == whole.end_column &&
                          region.first_row == whole.first_row && region.end_row == whole.end_row;
    const bool inside = region.first_column >= 0 && region.first_column < region.end_column &&
                        region.end_column <= grid.columns && region.first_row >= 0 &&
                        region.first_row < region.end_row && region.end_row <= grid.rows;
    if (!is_whole && !inside) std::abort();
    return 0;
}
