// The PNG benchmarks' input: a RAW file of WIDTH x HEIGHT 16-bit levels, low
// byte first (elevpack -f r16), read whole and turned high byte first, as a
// PNG's rows hold them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

inline bool read_levels_high_first(const char* path, std::uint32_t width, std::uint32_t height,
                                   std::vector<unsigned char>& rows) {
    rows.assign(static_cast<std::size_t>(width) * height * 2, 0);
    std::FILE* f = std::fopen(path, "rb");
    const bool read = f && std::fread(rows.data(), 1, rows.size(), f) == rows.size();
    if (f) std::fclose(f);
    if (!read) return false;
    for (std::size_t i = 0; i + 1 < rows.size(); i += 2) std::swap(rows[i], rows[i + 1]);
    return true;
}
