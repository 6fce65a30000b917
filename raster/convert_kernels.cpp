// The conversion kernels: stored samples in, blue-green-red pixels out.
//
// Three versions give identical bytes: a portable loop, an SSE2 version for
// every x86-64, and an SSSE3 version chosen at run time where the processor
// has it. The arithmetic is the same in all three: 16-bit lanes, where only the
// low 16 bits of each operand can reach the low 16 bits of the result. The x86
// versions handle big-endian rows without clamping, the common case; other
// rules go to the portable loop.
#include <cstring>

#include "raster/pixel_levels.h"

#ifdef ELEVPACK_X86_KERNELS
#include <immintrin.h>
#endif

namespace {

// Masks instead of branches; the multiplication is done in 32 bits so that it
// cannot overflow.
std::int64_t convert_row_portable(const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                                  unsigned char* pixels) {
    const std::uint32_t minus = rule.minus, times = rule.times, plus = rule.plus;
    std::int64_t clamped = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint16_t raw = sample_bits(samples + 2 * i, rule.order);
        const bool nodata = is_nodata(raw, rule.nodata);
        auto v = static_cast<std::int16_t>(raw);
        if (rule.clamp && !nodata) {
            const std::int16_t c = std::clamp(v, rule.clamp_low, rule.clamp_high);
            clamped += c != v;
            v = c;
        }
        auto w = static_cast<std::uint16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) - minus) *
                                                times + plus);
        w = static_cast<std::uint16_t>(w & (nodata ? 0 : 0xFFFF));
        pixels[3 * i] = 0;
        pixels[3 * i + 1] = static_cast<unsigned char>(w & 0xFF);
        pixels[3 * i + 2] = static_cast<unsigned char>(w >> 8);
    }
    return clamped;
}

#ifdef ELEVPACK_X86_KERNELS

struct Lanes {
    __m128i minus, times, plus, nodata, has_nodata;
};

Lanes lanes_of(const PixelRule& rule) {
    return Lanes{_mm_set1_epi16(static_cast<short>(rule.minus)), _mm_set1_epi16(static_cast<short>(rule.times)),
                 _mm_set1_epi16(static_cast<short>(rule.plus)), _mm_set1_epi16(static_cast<short>(rule.nodata.bits)),
                 _mm_set1_epi16(static_cast<short>(rule.nodata.matches_any ? 0xFFFF : 0))};
}

// Eight 16-bit levels from eight samples in host lane order.
inline __m128i levels(__m128i raw, const Lanes& l) {
    const __m128i w = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(raw, l.minus), l.times), l.plus);
    return _mm_andnot_si128(_mm_and_si128(_mm_cmpeq_epi16(raw, l.nodata), l.has_nodata), w);
}

// SSE2 only: widen each level to 0,lo,hi,0 and squeeze out every fourth byte
// with 64-bit shifts.
std::int64_t convert_row_sse2(const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                              unsigned char* pixels) {
    const Lanes l = lanes_of(rule);
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = _mm_set1_epi64x(0xFFFFFF), second = _mm_set1_epi64x(0xFFFFFF000000);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * i));
        const __m128i w = levels(_mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)), l);
        unsigned char* out = pixels + 3 * i;
        for (int half = 0; half < 2; ++half) {
            __m128i p = _mm_slli_epi32(half ? _mm_unpackhi_epi16(w, zero) : _mm_unpacklo_epi16(w, zero), 8);
            p = _mm_or_si128(_mm_and_si128(p, first), _mm_and_si128(_mm_srli_epi64(p, 8), second));
            p = _mm_or_si128(_mm_move_epi64(p), _mm_slli_si128(_mm_unpackhi_epi64(p, zero), 6));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * half), p);
            const int tail = _mm_cvtsi128_si32(_mm_srli_si128(p, 8));
            std::memcpy(out + 12 * half + 8, &tail, 4);
        }
    }
    return convert_row_portable(samples + 2 * i, count - i, rule, pixels + 3 * i);
}

// SSSE3: byte shuffles do the swapping and the spreading.
__attribute__((target("ssse3"))) std::int64_t convert_row_ssse3(const unsigned char* samples, std::int64_t count,
                                                                 const PixelRule& rule, unsigned char* pixels) {
    const Lanes l = lanes_of(rule);
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m128i spread_low = _mm_setr_epi8(-128, 0, 1, -128, 2, 3, -128, 4, 5, -128, 6, 7, -128, 8, 9, -128);
    const __m128i spread_high =
        _mm_setr_epi8(10, 11, -128, 12, 13, -128, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * i));
        const __m128i w = levels(_mm_shuffle_epi8(x, swap), l);
        unsigned char* out = pixels + 3 * i;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(w, spread_low));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(w, spread_high));
    }
    return convert_row_portable(samples + 2 * i, count - i, rule, pixels + 3 * i);
}

#endif

using ConvertRow = std::int64_t (*)(const unsigned char*, std::int64_t, const PixelRule&, unsigned char*);

ConvertRow kernel_for(KernelLevel level) {
#ifdef ELEVPACK_X86_KERNELS
    switch (usable_kernel_level(level)) {
    case KernelLevel::portable: return convert_row_portable;
    case KernelLevel::sse2: return convert_row_sse2;
    case KernelLevel::ssse3:
    case KernelLevel::avx2:
    case KernelLevel::best: return convert_row_ssse3;
    }
#endif
    (void)level;
    return convert_row_portable;
}

// The x86 versions take big-endian rows without clamping.
bool vector_kernels_take(const PixelRule& rule) {
    return rule.order == ByteOrder::big_endian && !rule.clamp;
}

}  // namespace

std::int64_t convert_row_with(KernelLevel level, const unsigned char* samples, std::int64_t count,
                              const PixelRule& rule, unsigned char* pixels) {
    if (!vector_kernels_take(rule)) return convert_row_portable(samples, count, rule, pixels);
    return kernel_for(level)(samples, count, rule, pixels);
}

std::int64_t convert_row(const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                         unsigned char* pixels) {
    static const ConvertRow best = kernel_for(KernelLevel::best);
    if (!vector_kernels_take(rule)) return convert_row_portable(samples, count, rule, pixels);
    return best(samples, count, rule, pixels);
}
