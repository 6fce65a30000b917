// Header reader on arbitrary bytes: no crash, no undefined behaviour, and
// the same text always gives the same grid.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/header_file.h"
#include "support_streams.h"

namespace {

GridInfo parse(const std::uint8_t* data, std::size_t size) {
    GridInfo grid;
    std::FILE* f = testing_support::memory_stream(std::string(reinterpret_cast<const char*>(data), size));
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
