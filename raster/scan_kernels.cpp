// The scan kernels: the smallest and largest valid sample of a row.
//
// Three versions give identical results for either byte order: a portable
// loop that the compiler vectorises (the one a processor other than x86 runs),
// an SSE2 version for every x86-64, and an AVX2 version chosen at run time
// where the processor has it. All work on 16-bit lanes: a no-data sample is
// turned into the start value of the minimum (32767) or of the maximum
// (-32768), which changes nothing. The byte order is settled once per row by
// choosing a template instance; a row's tail shorter than a vector step goes
// through the portable loop. The census instances (-i's report) count the
// no-data samples as well, in 16-bit lanes folded into 64 bits before they
// could overflow.
#include <algorithm>
#include <cstring>

#include "raster/value_scaling.h"

#ifdef ELEVPACK_X86_KERNELS
#include <immintrin.h>
#endif

namespace {

struct LaneRule {
    std::uint16_t nodata_bits;
    std::uint16_t has_nodata;  // 0xFFFF or 0
    // Added to a no-data sample to make it 32767 or -32768 (mod 2^16).
    std::uint16_t to_min, to_max;
};

LaneRule lane_rule(const ScanRule& rule) {
    LaneRule r;
    r.nodata_bits = rule.nodata.bits;
    r.has_nodata = rule.nodata.matches_any ? 0xFFFF : 0;
    r.to_min = static_cast<std::uint16_t>(0x7FFFu - r.nodata_bits);
    r.to_max = static_cast<std::uint16_t>(0x8000u - r.nodata_bits);
    return r;
}

// Both ends are 16-bit values while scanning: the start values and any
// sample are.
std::int16_t narrow(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp(v, std::int32_t{-32768}, std::int32_t{32767}));
}

// Each stored sample is copied whole into a 16-bit word, swapped when `Swap`
// (see stored_words_swapped): the loop vectorises. Counting, it runs over
// steps of at most 65535 samples with a 16-bit counter, which vectorises too.
template <bool Swap, bool Count>
void scan_portable(const unsigned char* bytes, std::int64_t count, const LaneRule& r, std::int16_t& lo,
                   std::int16_t& hi, std::int64_t& skipped) {
    std::int16_t l = lo, h = hi;
    constexpr std::int64_t step = Count ? 65535 : INT64_MAX;
    for (std::int64_t start = 0; start < count; start = count - start > step ? start + step : count) {
        const std::int64_t stop = count - start > step ? start + step : count;
        std::uint16_t n = 0;
        for (std::int64_t i = start; i < stop; ++i) {
            std::uint16_t word;
            std::memcpy(&word, bytes + 2 * i, 2);
            const auto raw = Swap ? static_cast<std::uint16_t>(word << 8 | word >> 8) : word;
            const auto skip =
                static_cast<std::uint16_t>(-static_cast<std::uint16_t>(raw == r.nodata_bits) & r.has_nodata);
            const auto as_min = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw + (skip & r.to_min)));
            const auto as_max = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw + (skip & r.to_max)));
            l = as_min < l ? as_min : l;
            h = as_max > h ? as_max : h;
            if (Count) n = static_cast<std::uint16_t>(n + (skip & 1));
        }
        if (Count) skipped += n;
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

// x86 is little-endian: a big-endian grid is the one whose words are swapped.
// Lane counters of 16 bits take at most this many steps before they are
// folded (32768 no-data samples per lane at most, within 16 bits).
constexpr std::int64_t count_steps = 32768;

template <int Lanes>
std::int64_t sum_lanes(const std::uint16_t* lanes) {
    std::int64_t sum = 0;
    for (int k = 0; k < Lanes; ++k) sum += lanes[k];
    return sum;
}

template <bool Swap, bool Count>
void scan_sse2(const unsigned char* bytes, std::int64_t count, const LaneRule& r, std::int16_t& lo,
               std::int16_t& hi, std::int64_t& skipped) {
    __m128i l = _mm_set1_epi16(lo), h = _mm_set1_epi16(hi);
    const __m128i nodata = _mm_set1_epi16(static_cast<short>(r.nodata_bits));
    const __m128i has = _mm_set1_epi16(static_cast<short>(r.has_nodata));
    const __m128i to_min = _mm_set1_epi16(static_cast<short>(r.to_min));
    const __m128i to_max = _mm_set1_epi16(static_cast<short>(r.to_max));
    const std::int64_t whole = count - count % 8;
    std::int64_t i = 0;
    while (i < whole) {
        // Counting, the lane counters are folded after each run of steps.
        const std::int64_t stop = Count ? std::min(whole, i + count_steps * 8) : whole;
        __m128i n = _mm_setzero_si128();
        for (; i < stop; i += 8) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
            if (Swap) x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
            const __m128i skip = _mm_and_si128(_mm_cmpeq_epi16(x, nodata), has);
            l = _mm_min_epi16(l, _mm_add_epi16(x, _mm_and_si128(skip, to_min)));
            h = _mm_max_epi16(h, _mm_add_epi16(x, _mm_and_si128(skip, to_max)));
            if (Count) n = _mm_sub_epi16(n, skip);  // a no-data lane is -1
        }
        if (Count) {
            alignas(16) std::uint16_t counts[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(counts), n);
            skipped += sum_lanes<8>(counts);
        }
    }
    alignas(16) std::int16_t lows[8], highs[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), l);
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), h);
    fold_lanes(lows, highs, 8, lo, hi);
    scan_portable<Swap, Count>(bytes + 2 * i, count - i, r, lo, hi, skipped);
}

template <bool Swap, bool Count>
__attribute__((target("avx2"))) void scan_avx2(const unsigned char* bytes, std::int64_t count, const LaneRule& r,
                                                std::int16_t& lo, std::int16_t& hi, std::int64_t& skipped) {
    __m256i l = _mm256_set1_epi16(lo), h = _mm256_set1_epi16(hi);
    const __m256i nodata = _mm256_set1_epi16(static_cast<short>(r.nodata_bits));
    const __m256i has = _mm256_set1_epi16(static_cast<short>(r.has_nodata));
    const __m256i to_min = _mm256_set1_epi16(static_cast<short>(r.to_min));
    const __m256i to_max = _mm256_set1_epi16(static_cast<short>(r.to_max));
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const std::int64_t whole = count - count % 16;
    std::int64_t i = 0;
    while (i < whole) {
        const std::int64_t stop = Count ? std::min(whole, i + count_steps * 16) : whole;
        __m256i n = _mm256_setzero_si256();
        for (; i < stop; i += 16) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 2 * i));
            if (Swap) x = _mm256_shuffle_epi8(x, swap);
            const __m256i skip = _mm256_and_si256(_mm256_cmpeq_epi16(x, nodata), has);
            l = _mm256_min_epi16(l, _mm256_add_epi16(x, _mm256_and_si256(skip, to_min)));
            h = _mm256_max_epi16(h, _mm256_add_epi16(x, _mm256_and_si256(skip, to_max)));
            if (Count) n = _mm256_sub_epi16(n, skip);
        }
        if (Count) {
            alignas(32) std::uint16_t counts[16];
            _mm256_store_si256(reinterpret_cast<__m256i*>(counts), n);
            skipped += sum_lanes<16>(counts);
        }
    }
    alignas(32) std::int16_t lows[16], highs[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), l);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), h);
    // Clean upper halves before code built for SSE (raster/convert_kernels.cpp).
    _mm256_zeroupper();
    fold_lanes(lows, highs, 16, lo, hi);
    scan_portable<Swap, Count>(bytes + 2 * i, count - i, r, lo, hi, skipped);
}

#endif

using ScanKernelFn = void (*)(const unsigned char*, std::int64_t, const LaneRule&, std::int16_t&, std::int16_t&,
                              std::int64_t&);

// The two instances of a kernel, for stored words as they are and swapped.
struct ScanKernelPair {
    ScanKernelFn as_stored, swapped;
};

template <bool Count>
ScanKernelPair kernel_for(KernelLevel level) {
#ifdef ELEVPACK_X86_KERNELS
    switch (usable_kernel_level(level)) {
    case KernelLevel::portable: return {scan_portable<false, Count>, scan_portable<true, Count>};
    case KernelLevel::sse2:
    case KernelLevel::ssse3: return {scan_sse2<false, Count>, scan_sse2<true, Count>};
    case KernelLevel::avx2:
    case KernelLevel::best: return {scan_avx2<false, Count>, scan_avx2<true, Count>};
    }
#endif
    (void)level;
    return {scan_portable<false, Count>, scan_portable<true, Count>};
}

void scan_with(const ScanKernelPair& kernel, const unsigned char* bytes, std::int64_t count, const ScanRule& rule,
               ValueRange& range, std::int64_t& skipped) {
    const LaneRule lanes = lane_rule(rule);
    std::int16_t lo = narrow(range.min_value), hi = narrow(range.max_value);
    (stored_words_swapped(rule.order) ? kernel.swapped : kernel.as_stored)(bytes, count, lanes, lo, hi, skipped);
    range.min_value = lo;
    range.max_value = hi;
}

void census_with(const ScanKernelPair& kernel, const unsigned char* bytes, std::int64_t count, const ScanRule& rule,
                 ValueCensus& census) {
    std::int64_t skipped = 0;
    scan_with(kernel, bytes, count, rule, census.range, skipped);
    census.nodata_samples += skipped;
    census.valid_samples += (count > 0 ? count : 0) - skipped;
}

}  // namespace

void scan_row_with(KernelLevel level, const unsigned char* bytes, std::int64_t count, const ScanRule& rule,
                   ValueRange& range) {
    std::int64_t unused = 0;
    scan_with(kernel_for<false>(level), bytes, count, rule, range, unused);
}

void scan_row(const unsigned char* bytes, std::int64_t count, const ScanRule& rule, ValueRange& range) {
    static const ScanKernelPair best = kernel_for<false>(KernelLevel::best);
    std::int64_t unused = 0;
    scan_with(best, bytes, count, rule, range, unused);
}

void census_row_with(KernelLevel level, const unsigned char* bytes, std::int64_t count, const ScanRule& rule,
                     ValueCensus& census) {
    census_with(kernel_for<true>(level), bytes, count, rule, census);
}

void census_row(const unsigned char* bytes, std::int64_t count, const ScanRule& rule, ValueCensus& census) {
    static const ScanKernelPair best = kernel_for<true>(KernelLevel::best);
    census_with(best, bytes, count, rule, census);
}
