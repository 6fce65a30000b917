// The resampling rule written out plainly, apart from the tool's code: for
// every pixel, every source sample in reach gets its weight straight from the
// formula (the unreduced numerator over D = max(n - 1, N - 1)), the sums are
// exact 128-bit integers, and the quotient is rounded from them directly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace reference {

// Weight numerator of source place x for output place i, n samples to N
// pixels: max(0, D - |x (N - 1) - i (n - 1)|), and 1 when n and N are 1.
inline std::int64_t weight(std::int64_t x, std::int64_t i, std::int64_t n, std::int64_t N) {
    const std::int64_t D = std::max(n - 1, N - 1);
    if (D == 0) return 1;
    std::int64_t d = x * (N - 1) - i * (n - 1);
    if (d < 0) d = -d;
    return std::max<std::int64_t>(0, D - d);
}

// Source places that can have weight for output place i (the rest have 0;
// the weight itself is still checked).
inline void reach(std::int64_t i, std::int64_t n, std::int64_t N, std::int64_t& first, std::int64_t& last) {
    if (N == 1) {
        first = 0;
        last = n - 1;
        return;
    }
    const std::int64_t D = std::max(n - 1, N - 1);
    first = std::max<std::int64_t>(0, (i * (n - 1) - D) / (N - 1) - 1);
    last = std::min<std::int64_t>(n - 1, (i * (n - 1) + D) / (N - 1) + 1);
}

struct Rule {
    std::int32_t nodata = -9999;
    bool nodata_matches = true;  // false for a no-data value outside 16 bits
    std::int64_t minimum = 0;
    std::int64_t coefficient = 1;
    std::int64_t offset = 0;
    bool clamp = false;
    std::int32_t low = -32768, high = 32767;
};

// `samples`: the region's w x h values, row after row; the image's levels,
// row after row.
inline std::vector<std::uint16_t> resample(const std::vector<std::int32_t>& samples, std::int64_t w,
                                           std::int64_t h, std::int64_t W, std::int64_t H, const Rule& rule) {
    std::vector<std::uint16_t> image(static_cast<std::size_t>(W * H));
    for (std::int64_t j = 0; j < H; ++j) {
        std::int64_t y0, y1;
        reach(j, h, H, y0, y1);
        for (std::int64_t i = 0; i < W; ++i) {
            std::int64_t x0, x1;
            reach(i, w, W, x0, x1);
            __int128 num = 0, den = 0;
            for (std::int64_t y = y0; y <= y1; ++y) {
                const std::int64_t wy = weight(y, j, h, H);
                if (wy == 0) continue;
                for (std::int64_t x = x0; x <= x1; ++x) {
                    const std::int64_t wx = weight(x, i, w, W);
                    std::int32_t v = samples[static_cast<std::size_t>(y * w + x)];
                    if (wx == 0 || (rule.nodata_matches && v == rule.nodata)) continue;
                    if (rule.clamp) v = std::clamp(v, rule.low, rule.high);
                    const __int128 level = (v - rule.minimum) * rule.coefficient + rule.offset;
                    num += __int128{wx} * wy * level;
                    den += __int128{wx} * wy;
                }
            }
            std::uint16_t out = 0;
            if (den != 0) {
                // round(num / den), halves away from zero.
                const __int128 magnitude = num < 0 ? -num : num;
                __int128 q = (2 * magnitude + den) / (2 * den);
                if (num < 0) q = -q;
                out = static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(q)));
            }
            image[static_cast<std::size_t>(j * W + i)] = out;
        }
    }
    return image;
}

}  // namespace reference
