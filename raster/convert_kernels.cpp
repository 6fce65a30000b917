// The conversion kernels: stored samples in, pixels out in the layout of the
// image format (blue-green-red for TGA, 16-bit words in either byte order for
// PNG and RAW).
//
// Four versions give identical bytes and the same clamped count for every
// rule (either byte order, clamping on or off) and layout:
// - portable: plain C++ that the compiler vectorises, the one a processor
//   other than x86 runs. Levels are computed a step at a time into a small
//   buffer (a loop of 16-bit lane arithmetic that vectorises with SSE2 alone),
//   then laid out: spread into pixels with 64-bit integer stores, or copied
//   as words;
// - SSE2 (every x86-64): the same two stages, the first written with SSE2
//   (words are stored straight from the lanes);
// - SSSE3: byte shuffles do the swapping and the spreading, eight samples a step;
// - AVX2: the same with sixteen samples a step.
// The layout is a template parameter too, so each format's kernel lays out
// its pixels directly from the lanes that computed them.
// All work on 16-bit lanes, where only the low 16 bits of each operand can
// reach the low 16 bits of the result. Byte order, clamping and whether a
// no-data value can match at all are settled once per row by choosing a
// template instance, so no loop tests them per sample. A row's tail shorter
// than a vector step goes through the portable kernel, which handles every
// rule; the AVX2 kernel instead takes the tail of a row of sixteen samples
// or more as one more step over the row's last sixteen, counting the new
// lanes only (a row cut into tiles has such a tail at every tile).
#include <algorithm>
#include <cstring>

#include "raster/convert_kernels.h"

#ifdef ELEVPACK_X86_KERNELS
#include <immintrin.h>
#endif

// GCC vectorises the spreading loop below into a long chain of lane shuffles
// that runs at half the speed of the plain 64-bit code, so it is kept scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define ELEVPACK_SCALAR_LOOP __attribute__((optimize("no-tree-vectorize")))
#else
#define ELEVPACK_SCALAR_LOOP
#endif

namespace {

using Count = std::int64_t;

// ---- Portable ---------------------------------------------------------------

// Samples per step: a step's input, levels and pixels (7 KiB) stay in the
// first-level cache between the two stages, and the cost of starting a step
// is spread over many samples.
constexpr int step_samples = 1024;

// Levels of `count` (at most step_samples) stored samples; returns how many
// valid samples were clamped. Masks instead of branches, 16-bit words copied
// from the row: the loop vectorises. The factors are unsigned 32-bit so that
// nothing overflows; only the low 16 bits of the result are kept.
template <bool Swap, bool Clamp, bool Nodata, bool Scaled>
std::uint16_t step_levels(const unsigned char* samples, int count, const PixelRule& rule, std::uint16_t* levels) {
    const std::uint32_t minus = rule.minus, times = rule.times, plus = rule.plus;
    const std::uint16_t nodata = rule.nodata.bits;
    const std::int16_t low = rule.clamp_low, high = rule.clamp_high;
    // Samples that kept their value or are no-data: the rest were clamped.
    std::uint16_t unmoved = 0;
    for (int i = 0; i < count; ++i) {
        std::uint16_t word;
        std::memcpy(&word, samples + 2 * i, 2);
        const auto bits = Swap ? static_cast<std::uint16_t>(word << 8 | word >> 8) : word;
        const bool gone = Nodata && bits == nodata;
        std::uint16_t x = bits;
        if (Clamp) {
            const auto v = static_cast<std::int16_t>(bits);
            const std::int16_t c = std::min(std::max(v, low), high);
            unmoved = static_cast<std::uint16_t>(unmoved + ((c == v) | gone));
            x = static_cast<std::uint16_t>(c);
        }
        // A no-data sample becomes 0 through a mask, not a branch.
        const auto keep = static_cast<std::uint16_t>(gone ? 0 : 0xFFFF);
        levels[i] = static_cast<std::uint16_t>((Scaled ? (x - minus) * times + plus : x) & keep);
    }
    return Clamp ? static_cast<std::uint16_t>(count - unmoved) : std::uint16_t{0};
}

// The eight bytes of `word`, lowest first. A little-endian host keeps a word
// that way in memory, so there one copy writes them.
inline void put_bytes_low_first(unsigned char* p, std::uint64_t word, bool host_little) {
    if (host_little) {
        std::memcpy(p, &word, 8);
        return;
    }
    for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(word >> (8 * k));
}

// Levels to pixels (0, low byte, high byte). Eight pixels are 24 bytes, built
// as three 64-bit words: pixel k is the level shifted left by 8 at bit 24 k.
// Sixteen a round, which saves loop overhead.
ELEVPACK_SCALAR_LOOP void spread_levels(const std::uint16_t* levels, int count, unsigned char* pixels) {
    const bool host_little = host_is_little_endian();
    int i = 0;
    for (; i + 16 <= count; i += 16, pixels += 48) {
        for (int half = 0; half < 2; ++half) {
            const std::uint16_t* l = levels + i + 8 * half;
            unsigned char* out = pixels + 24 * half;
            const std::uint64_t w0 = l[0], w1 = l[1], w2 = l[2], w3 = l[3], w4 = l[4], w5 = l[5], w6 = l[6], w7 = l[7];
            put_bytes_low_first(out, w0 << 8 | w1 << 32 | w2 << 56, host_little);
            put_bytes_low_first(out + 8, w2 >> 8 | w3 << 16 | w4 << 40, host_little);
            put_bytes_low_first(out + 16, w5 | w6 << 24 | w7 << 48, host_little);
        }
    }
    for (; i < count; ++i, pixels += 3) {
        pixels[0] = 0;
        pixels[1] = static_cast<unsigned char>(levels[i] & 0xFF);
        pixels[2] = static_cast<unsigned char>(levels[i] >> 8);
    }
}

// Levels to 16-bit words, high byte first when `HighFirst`. Each word is put
// together in host order and copied whole, which vectorises.
template <bool HighFirst>
void store_words(const std::uint16_t* levels, int count, unsigned char* pixels) {
    const bool swap = HighFirst == host_is_little_endian();
    for (int i = 0; i < count; ++i) {
        const std::uint16_t l = levels[i];
        const auto word = swap ? static_cast<std::uint16_t>(l << 8 | l >> 8) : l;
        std::memcpy(pixels + 2 * i, &word, 2);
    }
}

template <PixelLayout Layout>
void lay_out(const std::uint16_t* levels, int count, unsigned char* pixels) {
    if (Layout == PixelLayout::bgr24) spread_levels(levels, count, pixels);
    if (Layout == PixelLayout::word_le) store_words<false>(levels, count, pixels);
    if (Layout == PixelLayout::word_be) store_words<true>(levels, count, pixels);
}

template <PixelLayout Layout>
constexpr Count pixel_bytes = Layout == PixelLayout::bgr24 ? 3 : 2;

struct Portable {
    template <PixelLayout Layout, bool Swap, bool Clamp, bool Nodata, bool Scaled>
    static Count run(const unsigned char* samples, Count count, const PixelRule& rule, unsigned char* pixels) {
        std::uint16_t levels[step_samples];
        Count clamped = 0;
        for (Count done = 0; done < count; done += step_samples) {
            const int n = static_cast<int>(std::min<Count>(step_samples, count - done));
            clamped += step_levels<Swap, Clamp, Nodata, Scaled>(samples + 2 * done, n, rule, levels);
            lay_out<Layout>(levels, n, pixels + pixel_bytes<Layout> * done);
        }
        return clamped;
    }
};

// The instance of a kernel for a rule: whether the stored words need their
// bytes swapped on this host, whether clamping is on, whether any sample can
// be no-data, and whether the levels are scaled at all (the raw settings copy
// each sample's pattern).
template <class Kernel, PixelLayout Layout, bool Swap, bool Clamp, bool Nodata>
Count convert_scaled_or_not(const unsigned char* samples, Count count, const PixelRule& rule, unsigned char* pixels) {
    const bool scaled = rule.minus != 0 || rule.times != 1 || rule.plus != 0;
    return scaled ? Kernel::template run<Layout, Swap, Clamp, Nodata, true>(samples, count, rule, pixels)
                  : Kernel::template run<Layout, Swap, Clamp, Nodata, false>(samples, count, rule, pixels);
}

template <class Kernel, PixelLayout Layout, bool Swap, bool Clamp>
Count convert_with_nodata(const unsigned char* samples, Count count, const PixelRule& rule, unsigned char* pixels) {
    return rule.nodata.matches_any
               ? convert_scaled_or_not<Kernel, Layout, Swap, Clamp, true>(samples, count, rule, pixels)
               : convert_scaled_or_not<Kernel, Layout, Swap, Clamp, false>(samples, count, rule, pixels);
}

template <class Kernel, PixelLayout Layout>
Count convert_by_rule(const unsigned char* samples, Count count, const PixelRule& rule, unsigned char* pixels) {
    const bool swap = stored_words_swapped(rule.order);
    if (rule.clamp)
        return swap ? convert_with_nodata<Kernel, Layout, true, true>(samples, count, rule, pixels)
                    : convert_with_nodata<Kernel, Layout, false, true>(samples, count, rule, pixels);
    return swap ? convert_with_nodata<Kernel, Layout, true, false>(samples, count, rule, pixels)
                : convert_with_nodata<Kernel, Layout, false, false>(samples, count, rule, pixels);
}

#ifdef ELEVPACK_X86_KERNELS

// ---- x86 --------------------------------------------------------------------
// x86 is little-endian: a big-endian grid is the one whose words are swapped.

// The clamped count is kept in 16-bit lanes, one count per lane and step, and
// added up before a lane can overflow.
constexpr Count steps_per_count = 4096;

struct Lanes {
    __m128i minus, times, plus, nodata, low, high;
};

Lanes lanes_of(const PixelRule& rule) {
    return Lanes{_mm_set1_epi16(static_cast<short>(rule.minus)),
                 _mm_set1_epi16(static_cast<short>(rule.times)),
                 _mm_set1_epi16(static_cast<short>(rule.plus)),
                 _mm_set1_epi16(static_cast<short>(rule.nodata.bits)),
                 _mm_set1_epi16(rule.clamp_low),
                 _mm_set1_epi16(rule.clamp_high)};
}

// Eight levels from eight samples in host lane order. With clamping,
// `unmoved` counts down by one in each lane whose sample was no-data or kept
// its value, so the clamped count is the lanes seen minus that.
template <bool Clamp, bool Nodata, bool Scaled>
inline __m128i level_lanes(__m128i bits, const Lanes& l, __m128i& unmoved) {
    const __m128i gone = Nodata ? _mm_cmpeq_epi16(bits, l.nodata) : _mm_setzero_si128();
    __m128i v = bits;
    if (Clamp) {
        v = _mm_min_epi16(_mm_max_epi16(bits, l.low), l.high);
        unmoved = _mm_add_epi16(unmoved, _mm_or_si128(_mm_cmpeq_epi16(v, bits), gone));
    }
    const __m128i w = Scaled ? _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(v, l.minus), l.times), l.plus) : v;
    return Nodata ? _mm_andnot_si128(gone, w) : w;
}

// Lanes seen minus the lanes counted in `unmoved` (each holding minus its count).
inline Count moved_of(__m128i unmoved, Count lanes_seen) {
    // Each lane holds -k for k <= steps_per_count, so the signed sum is exact.
    const __m128i pairs = _mm_madd_epi16(unmoved, _mm_set1_epi16(1));
    alignas(16) std::int32_t sums[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), pairs);
    return lanes_seen + sums[0] + sums[1] + sums[2] + sums[3];
}

// SSE2: vector levels into a step buffer, then the portable spreading; words
// go straight from the lanes to the pixels.
struct Sse2 {
    template <PixelLayout Layout, bool Swap, bool Clamp, bool Nodata, bool Scaled>
    static Count run(const unsigned char* samples, Count count, const PixelRule& rule, unsigned char* pixels) {
        const Lanes l = lanes_of(rule);
        alignas(16) std::uint16_t levels[step_samples];
        Count clamped = 0;
        Count done = 0;
        for (; done + step_samples <= count; done += step_samples) {
            __m128i unmoved = _mm_setzero_si128();
            for (int k = 0; k < step_samples; k += 8) {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * (done + k)));
                if (Swap) x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
                __m128i w = level_lanes<Clamp, Nodata, Scaled>(x, l, unmoved);
                if (Layout == PixelLayout::bgr24) {
                    _mm_store_si128(reinterpret_cast<__m128i*>(levels + k), w);
                } else {
                    if (Layout == PixelLayout::word_be) w = _mm_or_si128(_mm_slli_epi16(w, 8), _mm_srli_epi16(w, 8));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 2 * (done + k)), w);
                }
            }
            if (Clamp) clamped += moved_of(unmoved, step_samples);
            if (Layout == PixelLayout::bgr24) spread_levels(levels, step_samples, pixels + 3 * done);
        }
        return clamped + Portable::run<Layout, Swap, Clamp, Nodata, Scaled>(samples + 2 * done, count - done, rule,
                                                                            pixels + pixel_bytes<Layout> * done);
    }
};

// SSSE3: eight samples a step; 16 + 8 pixel bytes stored.
struct Ssse3 {
    template <PixelLayout Layout, bool Swap, bool Clamp, bool Nodata, bool Scaled>
    __attribute__((target("ssse3"))) static Count run(const unsigned char* samples, Count count,
                                                       const PixelRule& rule, unsigned char* pixels) {
        const Lanes l = lanes_of(rule);
        const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
        const __m128i spread_low = _mm_setr_epi8(-128, 0, 1, -128, 2, 3, -128, 4, 5, -128, 6, 7, -128, 8, 9, -128);
        const __m128i spread_high =
            _mm_setr_epi8(10, 11, -128, 12, 13, -128, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128);
        Count clamped = 0;
        Count i = 0;
        while (i + 8 <= count) {
            const Count steps = std::min<Count>((count - i) / 8, steps_per_count);
            __m128i unmoved = _mm_setzero_si128();
            for (Count s = 0; s < steps; ++s, i += 8) {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * i));
                if (Swap) x = _mm_shuffle_epi8(x, swap);
                const __m128i w = level_lanes<Clamp, Nodata, Scaled>(x, l, unmoved);
                if (Layout == PixelLayout::bgr24) {
                    unsigned char* out = pixels + 3 * i;
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(w, spread_low));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(w, spread_high));
                } else {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 2 * i),
                                     Layout == PixelLayout::word_be ? _mm_shuffle_epi8(w, swap) : w);
                }
            }
            if (Clamp) clamped += moved_of(unmoved, steps * 8);
        }
        return clamped + Portable::run<Layout, Swap, Clamp, Nodata, Scaled>(samples + 2 * i, count - i, rule,
                                                                            pixels + pixel_bytes<Layout> * i);
    }
};

// AVX2: sixteen samples a step, the same arithmetic in 256-bit lanes. The 48
// pixel bytes go out as 32 + 16: a cross-lane move puts levels 0-7 in the low
// half and 4-11 in the high half, so that each half spreads its own part of
// the first 32 bytes; levels 8-15 make the last 16.
struct Avx2 {
    template <PixelLayout Layout, bool Swap, bool Clamp, bool Nodata, bool Scaled>
    __attribute__((target("avx2"))) static Count run(const unsigned char* samples, Count count,
                                                      const PixelRule& rule, unsigned char* pixels) {
        const __m256i minus = _mm256_set1_epi16(static_cast<short>(rule.minus));
        const __m256i times = _mm256_set1_epi16(static_cast<short>(rule.times));
        const __m256i plus = _mm256_set1_epi16(static_cast<short>(rule.plus));
        const __m256i nodata = _mm256_set1_epi16(static_cast<short>(rule.nodata.bits));
        const __m256i low = _mm256_set1_epi16(rule.clamp_low), high = _mm256_set1_epi16(rule.clamp_high);
        const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                              1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
        const __m256i halves = _mm256_setr_epi32(0, 1, 2, 3, 2, 3, 4, 5);
        // Low half: levels 0-4 make bytes 0-15. High half (levels 4-11):
        // levels 5-10 make bytes 16-31.
        const __m256i spread_first = _mm256_setr_epi8(-128, 0, 1, -128, 2, 3, -128, 4, 5, -128, 6, 7, -128, 8, 9, -128,
                                                      2, 3, -128, 4, 5, -128, 6, 7, -128, 8, 9, -128, 10, 11, -128, 12);
        // Levels 8-15: the high byte of level 10, then levels 11-15.
        const __m128i spread_last = _mm_setr_epi8(5, -128, 6, 7, -128, 8, 9, -128, 10, 11, -128, 12, 13, -128, 14, 15);
        // Sixteen samples from `at`: their pixels out, and for each lane -1
        // where the sample was no-data or kept its value (with clamping).
        auto step = [&](Count at) __attribute__((target("avx2"), always_inline)) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + 2 * at));
            if (Swap) x = _mm256_shuffle_epi8(x, swap);
            const __m256i gone = Nodata ? _mm256_cmpeq_epi16(x, nodata) : _mm256_setzero_si256();
            __m256i v = x;
            __m256i kept = _mm256_setzero_si256();
            if (Clamp) {
                v = _mm256_min_epi16(_mm256_max_epi16(x, low), high);
                kept = _mm256_or_si256(_mm256_cmpeq_epi16(v, x), gone);
            }
            __m256i w = v;
            if (Scaled) w = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(v, minus), times), plus);
            if (Nodata) w = _mm256_andnot_si256(gone, w);
            if (Layout == PixelLayout::bgr24) {
                unsigned char* out = pixels + 3 * at;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                                    _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(w, halves), spread_first));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                                 _mm_shuffle_epi8(_mm256_extracti128_si256(w, 1), spread_last));
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + 2 * at),
                                    Layout == PixelLayout::word_be ? _mm256_shuffle_epi8(w, swap) : w);
            }
            return kept;
        };
        // Lanes seen less those counted as kept (each lane holding minus its count).
        auto moved = [](__m256i unmoved, Count lanes_seen) __attribute__((target("avx2"), always_inline)) {
            const __m256i pairs = _mm256_madd_epi16(unmoved, _mm256_set1_epi16(1));
            alignas(32) std::int32_t sums[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(sums), pairs);
            Count n = lanes_seen;
            for (const std::int32_t sum : sums) n += sum;
            return n;
        };
        Count clamped = 0;
        Count i = 0;
        while (i + 16 <= count) {
            const Count steps = std::min<Count>((count - i) / 16, steps_per_count);
            __m256i unmoved = _mm256_setzero_si256();
            for (Count s = 0; s < steps; ++s, i += 16) unmoved = _mm256_add_epi16(unmoved, step(i));
            if (Clamp) clamped += moved(unmoved, steps * 16);
        }
        if (i < count && count >= 16) {
            // The tail as one more step over the row's last sixteen samples:
            // those before `i` get the pixels they have again, and only the
            // lanes from `i` on are counted. A row cut into tiles ends in
            // such a tail at every tile, which the portable kernel took one
            // sample at a time.
            const Count tail = count - i;
            const __m256i kept = step(count - 16);
            if (Clamp) {
                alignas(32) static const std::int16_t last_lanes[32] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                                                                        0,  0,  0,  0,  0,  -1, -1, -1, -1, -1, -1,
                                                                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
                const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last_lanes + tail));
                clamped += moved(_mm256_and_si256(kept, lanes), tail);
            }
            i = count;
        }
        // The upper halves of the YMM registers are cleared before the
        // portable kernel takes a row shorter than a step, and before
        // returning to code built for SSE (zlib's deflate, the encoders):
        // left dirty, they slow every SSE instruction that follows, PNG's
        // deflate by a quarter.
        _mm256_zeroupper();
        if (i == count) return clamped;
        return clamped + Portable::run<Layout, Swap, Clamp, Nodata, Scaled>(samples + 2 * i, count - i, rule,
                                                                            pixels + pixel_bytes<Layout> * i);
    }
};

#endif

using ConvertRow = Count (*)(const unsigned char*, Count, const PixelRule&, unsigned char*);

template <class Kernel>
ConvertRow for_layout(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::bgr24: return convert_by_rule<Kernel, PixelLayout::bgr24>;
    case PixelLayout::word_le: return convert_by_rule<Kernel, PixelLayout::word_le>;
    case PixelLayout::word_be: return convert_by_rule<Kernel, PixelLayout::word_be>;
    }
    return convert_by_rule<Kernel, PixelLayout::bgr24>;
}

ConvertRow kernel_for(KernelLevel level, PixelLayout layout) {
#ifdef ELEVPACK_X86_KERNELS
    switch (usable_kernel_level(level)) {
    case KernelLevel::portable: return for_layout<Portable>(layout);
    case KernelLevel::sse2: return for_layout<Sse2>(layout);
    case KernelLevel::ssse3: return for_layout<Ssse3>(layout);
    case KernelLevel::avx2:
    case KernelLevel::best: return for_layout<Avx2>(layout);
    }
#endif
    (void)level;
    return for_layout<Portable>(layout);
}

}  // namespace

std::int64_t convert_row_with(KernelLevel level, const unsigned char* samples, std::int64_t count,
                              const PixelRule& rule, PixelLayout layout, unsigned char* pixels) {
    return kernel_for(level, layout)(samples, count, rule, pixels);
}

std::int64_t convert_row(const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                         PixelLayout layout, unsigned char* pixels) {
    static const ConvertRow best[] = {kernel_for(KernelLevel::best, PixelLayout::bgr24),
                                      kernel_for(KernelLevel::best, PixelLayout::word_le),
                                      kernel_for(KernelLevel::best, PixelLayout::word_be)};
    return best[static_cast<int>(layout)](samples, count, rule, pixels);
}

void pack_levels(const std::uint16_t* levels, std::int64_t count, PixelLayout layout, unsigned char* pixels) {
    const Count bytes = layout == PixelLayout::bgr24 ? 3 : 2;
    for (Count done = 0; done < count; done += step_samples) {
        const int n = static_cast<int>(std::min<Count>(step_samples, count - done));
        switch (layout) {
        case PixelLayout::bgr24: lay_out<PixelLayout::bgr24>(levels + done, n, pixels + bytes * done); break;
        case PixelLayout::word_le: lay_out<PixelLayout::word_le>(levels + done, n, pixels + bytes * done); break;
        case PixelLayout::word_be: lay_out<PixelLayout::word_be>(levels + done, n, pixels + bytes * done); break;
        }
    }
}
