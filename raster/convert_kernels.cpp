// The per-row pixel kernel: big-endian samples in, blue-green-red pixels out.
//
// Three versions give identical bytes: a portable loop, an SSE2 version for
// every x86-64, and an SSSE3 version chosen at run time where the processor
// has it. The arithmetic is the same in all three: 16-bit lanes, where only the
// low 16 bits of each operand can reach the low 16 bits of the result.
#include <cstring>

#include "raster/tga_writer.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(ELEVPACK_PORTABLE_ONLY)
#include <immintrin.h>
#define ELEVPACK_X86_KERNELS 1
#endif

void convert_row_portable(const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                          unsigned char* pixels) {
    // Masks instead of branches; the multiplication is done in 32 bits so that
    // it cannot overflow.
    const std::uint32_t minus = rule.minus, times = rule.times, plus = rule.plus;
    const std::uint16_t nodata = rule.nodata_bits;
    const std::uint16_t has_nodata = rule.has_nodata ? 0xFFFF : 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto raw = static_cast<std::uint16_t>(samples[2 * i] << 8 | samples[2 * i + 1]);
        auto w = static_cast<std::uint16_t>(static_cast<std::uint16_t>(raw - minus) * times + plus);
        const auto black = static_cast<std::uint16_t>(-static_cast<std::uint16_t>(raw == nodata) & has_nodata);
        w = static_cast<std::uint16_t>(w & ~black);
        pixels[3 * i] = 0;
        pixels[3 * i + 1] = static_cast<unsigned char>(w & 0xFF);
        pixels[3 * i + 2] = static_cast<unsigned char>(w >> 8);
    }
}

namespace {

#ifdef ELEVPACK_X86_KERNELS

struct Lanes {
    __m128i minus, times, plus, nodata, has_nodata;
};

Lanes lanes_of(const PixelRule& rule) {
    return Lanes{_mm_set1_epi16(static_cast<short>(rule.minus)), _mm_set1_epi16(static_cast<short>(rule.times)),
                 _mm_set1_epi16(static_cast<short>(rule.plus)), _mm_set1_epi16(static_cast<short>(rule.nodata_bits)),
                 _mm_set1_epi16(static_cast<short>(rule.has_nodata ? 0xFFFF : 0))};
}

// Eight 16-bit levels from eight samples in host lane order.
inline __m128i levels(__m128i raw, const Lanes& l) {
    const __m128i w = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(raw, l.minus), l.times), l.plus);
    return _mm_andnot_si128(_mm_and_si128(_mm_cmpeq_epi16(raw, l.nodata), l.has_nodata), w);
}

// SSE2 only: widen each level to 0,lo,hi,0 and squeeze out every fourth byte
// with 64-bit shifts.
void convert_row_sse2(const unsigned char* samples, std::int64_t count, const PixelRule& rule, unsigned char* pixels) {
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
    convert_row_portable(samples + 2 * i, count - i, rule, pixels + 3 * i);
}

// SSSE3: byte shuffles do the swapping and the spreading.
__attribute__((target("ssse3"))) void convert_row_ssse3(const unsigned char* samples, std::int64_t count,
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
    convert_row_portable(samples + 2 * i, count - i, rule, pixels + 3 * i);
}

using ConvertRow = void (*)(const unsigned char*, std::int64_t, const PixelRule&, unsigned char*);

// The asked kernel, or the best one the processor runs when it cannot run it.
ConvertRow kernel_for(ConvertKernel kernel) {
    __builtin_cpu_init();
    const bool ssse3 = __builtin_cpu_supports("ssse3");
    switch (kernel) {
    case ConvertKernel::portable: return convert_row_portable;
    case ConvertKernel::sse2: return convert_row_sse2;
    case ConvertKernel::best:
    case ConvertKernel::ssse3: break;
    }
    return ssse3 ? convert_row_ssse3 : convert_row_sse2;
}

#else

using ConvertRow = void (*)(const unsigned char*, std::int64_t, const PixelRule&, unsigned char*);

ConvertRow kernel_for(ConvertKernel) { return convert_row_portable; }

#endif

}  // namespace

void convert_row_with(ConvertKernel kernel, const unsigned char* samples, std::int64_t count, const PixelRule& rule,
                      unsigned char* pixels) {
    kernel_for(kernel)(samples, count, rule, pixels);
}

void convert_row(const unsigned char* samples, std::int64_t count, const PixelRule& rule, unsigned char* pixels) {
    static const ConvertRow best = kernel_for(ConvertKernel::best);
    best(samples, count, rule, pixels);
}
