// The per-row scan kernel: the smallest and largest valid sample of a row.
//
// Three versions give identical results: a portable loop, an SSE2 version for
// every x86-64, and an AVX2 version chosen at run time where the processor has
// it. All work on 16-bit lanes: a no-data sample is turned into the start
// value of the minimum (32767) or of the maximum (-32768), which changes
// nothing. A no-data value outside 16 bits matches no sample.
#include <algorithm>

#include "raster/value_scaling.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(ELEVPACK_PORTABLE_ONLY)
#include <immintrin.h>
#define ELEVPACK_X86_KERNELS 1
#endif

namespace {

struct ScanRule {
    std::uint16_t nodata_bits;
    std::uint16_t has_nodata;  // 0xFFFF or 0
    // Added to a no-data sample to make it 32767 or -32768 (mod 2^16).
    std::uint16_t to_min, to_max;
};

ScanRule scan_rule(std::int32_t nodata) {
    ScanRule r;
    r.nodata_bits = static_cast<std::uint16_t>(static_cast<std::uint32_t>(nodata));
    r.has_nodata = nodata >= -32768 && nodata <= 32767 ? 0xFFFF : 0;
    r.to_min = static_cast<std::uint16_t>(0x7FFFu - r.nodata_bits);
    r.to_max = static_cast<std::uint16_t>(0x8000u - r.nodata_bits);
    return r;
}

// Both ends are 16-bit values while scanning: the start values and any
// sample are.
std::int16_t narrow(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp(v, std::int32_t{-32768}, std::int32_t{32767}));
}

void scan_portable(const unsigned char* bytes, std::int64_t count, const ScanRule& r, std::int16_t& lo,
                   std::int16_t& hi) {
    std::int16_t l = lo, h = hi;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto raw = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        const auto skip = static_cast<std::uint16_t>(-static_cast<std::uint16_t>(raw == r.nodata_bits) & r.has_nodata);
        const auto as_min = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw + (skip & r.to_min)));
        const auto as_max = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw + (skip & r.to_max)));
        l = as_min < l ? as_min : l;
        h = as_max > h ? as_max : h;
    }
    lo = l;
    hi = h;
}

#ifdef ELEVPACK_X86_KERNELS

void fold_lanes(const std::int16_t* lows, const std::int16_t* highs, int lanes, std::int16_t& lo, std::int16_t& hi) {
    for (int k = 0; k < lanes; ++k) {
        lo = std::min(lo, lows[k]);
        hi = std::max(hi, highs[k]);
    }
}

void scan_sse2(const unsigned char* bytes, std::int64_t count, const ScanRule& r, std::int16_t& lo,
               std::int16_t& hi) {
    __m128i l = _mm_set1_epi16(lo), h = _mm_set1_epi16(hi);
    const __m128i nodata = _mm_set1_epi16(static_cast<short>(r.nodata_bits));
    const __m128i has = _mm_set1_epi16(static_cast<short>(r.has_nodata));
    const __m128i to_min = _mm_set1_epi16(static_cast<short>(r.to_min));
    const __m128i to_max = _mm_set1_epi16(static_cast<short>(r.to_max));
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
        x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
        const __m128i skip = _mm_and_si128(_mm_cmpeq_epi16(x, nodata), has);
        l = _mm_min_epi16(l, _mm_add_epi16(x, _mm_and_si128(skip, to_min)));
        h = _mm_max_epi16(h, _mm_add_epi16(x, _mm_and_si128(skip, to_max)));
    }
    alignas(16) std::int16_t lows[8], highs[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), l);
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), h);
    fold_lanes(lows, highs, 8, lo, hi);
    scan_portable(bytes + 2 * i, count - i, r, lo, hi);
}

__attribute__((target("avx2"))) void scan_avx2(const unsigned char* bytes, std::int64_t count, const ScanRule& r,
                                                std::int16_t& lo, std::int16_t& hi) {
    __m256i l = _mm256_set1_epi16(lo), h = _mm256_set1_epi16(hi);
    const __m256i nodata = _mm256_set1_epi16(static_cast<short>(r.nodata_bits));
    const __m256i has = _mm256_set1_epi16(static_cast<short>(r.has_nodata));
    const __m256i to_min = _mm256_set1_epi16(static_cast<short>(r.to_min));
    const __m256i to_max = _mm256_set1_epi16(static_cast<short>(r.to_max));
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i x =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 2 * i)), swap);
        const __m256i skip = _mm256_and_si256(_mm256_cmpeq_epi16(x, nodata), has);
        l = _mm256_min_epi16(l, _mm256_add_epi16(x, _mm256_and_si256(skip, to_min)));
        h = _mm256_max_epi16(h, _mm256_add_epi16(x, _mm256_and_si256(skip, to_max)));
    }
    alignas(32) std::int16_t lows[16], highs[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), l);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), h);
    fold_lanes(lows, highs, 16, lo, hi);
    scan_portable(bytes + 2 * i, count - i, r, lo, hi);
}

using ScanKernelFn = void (*)(const unsigned char*, std::int64_t, const ScanRule&, std::int16_t&, std::int16_t&);

ScanKernelFn kernel_for(ScanKernel kernel) {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    switch (kernel) {
    case ScanKernel::portable: return scan_portable;
    case ScanKernel::sse2: return scan_sse2;
    case ScanKernel::best:
    case ScanKernel::avx2: break;
    }
    return avx2 ? scan_avx2 : scan_sse2;
}

#else

using ScanKernelFn = void (*)(const unsigned char*, std::int64_t, const ScanRule&, std::int16_t&, std::int16_t&);

ScanKernelFn kernel_for(ScanKernel) { return scan_portable; }

#endif

}  // namespace

namespace {

void scan_with(ScanKernelFn kernel, const unsigned char* bytes, std::int64_t count, std::int32_t nodata,
               ValueRange& range) {
    std::int16_t lo = narrow(range.min_value), hi = narrow(range.max_value);
    kernel(bytes, count, scan_rule(nodata), lo, hi);
    range.min_value = lo;
    range.max_value = hi;
}

}  // namespace

void scan_row_with(ScanKernel kernel, const unsigned char* bytes, std::int64_t count, std::int32_t nodata,
                   ValueRange& range) {
    scan_with(kernel_for(kernel), bytes, count, nodata, range);
}

void scan_row(const unsigned char* bytes, std::int64_t count, std::int32_t nodata, ValueRange& range) {
    static const ScanKernelFn best = kernel_for(ScanKernel::best);
    scan_with(best, bytes, count, nodata, range);
}
