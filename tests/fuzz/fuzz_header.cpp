// Header reader on arbitrary bytes: no crash, no undefined behaviour, and
// the same text always gives the same grid.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/header_file.h"

namespace {

GridInfo parse(const std::uint8_t* data, std::size_t size) {
    GridInfo grid;
    std::vector<std::uint8_t> copy(data, data + size);
    copy.push_back(0);
    std::FILE* f = size ? fmemopen(copy.data(), size, "r") : std::fopen("/dev/null", "r");
    if (!f) std::abort();
    if (read_header_stream(f, grid) != HeaderStatus::ok) std::abort();
    std::fclose(f);
    return grid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const GridInfo a = parse(data, size);
    const GridInfo b = parse(data, size);
    if (a.rows != b.rows || a.columns != b.columns || a.nodata != b.nodata) std::abort();
    return 0;
}
