#include "raster/resample.h"

#include "raster/band_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <utility>

#include "raster/cpu_features.h"
#include "raster/samples.h"

#ifdef ELEVPACK_X86_KERNELS
#include <immintrin.h>
#endif

namespace {

using Wide = __int128;
using WideUnsigned = unsigned __int128;

// ---- The level of one sample, before any rounding or wrap -------------------

struct LevelRule {
    NodataRule nodata;
    ByteOrder order = ByteOrder::big_endian;
    LevelFormula level;  // raster/pixel_levels.h
};

LevelRule make_level_rule(const GridInfo& grid, const ScaleSettings& settings) {
    LevelRule rule;
    rule.nodata = nodata_rule(grid.nodata);
    rule.order = grid.byte_order;
    rule.level = make_level_formula(settings);
    return rule;
}

// The stored sample's 16-bit pattern, built from its two bytes.
inline std::uint16_t sample_bits(const unsigned char* p, ByteOrder order) {
    return order == ByteOrder::big_endian ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                                          : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

// False for a no-data sample. |level| < 2^48: |v - minimum| <= 65535 and
// the coefficient is a 32-bit number.
inline bool sample_level(const unsigned char* p, const LevelRule& rule, std::int64_t& level,
                         std::int64_t& clamped) {
    const std::uint16_t bits = sample_bits(p, rule.order);
    if (rule.nodata.matches_any && bits == rule.nodata.bits) return false;
    std::int32_t v = static_cast<std::int16_t>(bits);
    if (rule.level.clamp) {
        const std::int32_t c = std::clamp(v, rule.level.clamp_low, rule.level.clamp_high);
        clamped += c != v;
        v = c;
    }
    level = level_before_wrap(v, rule.level);
    return true;
}

// The largest |level| any sample can have under these settings.
std::int64_t level_bound(const ScaleSettings& settings) {
    const LevelFormula f = make_level_formula(settings);
    const std::int64_t a = level_before_wrap(f.clamp ? f.clamp_low : -32768, f);
    const std::int64_t b = level_before_wrap(f.clamp ? f.clamp_high : 32767, f);
    return std::max<std::int64_t>({a < 0 ? -a : a, b < 0 ? -b : b, 1});
}

// The most weight one output place can gather along an axis.
WideUnsigned axis_weight_bound(const ResampleAxis& axis) {
    if (!axis.shrinking) return static_cast<WideUnsigned>(axis.span);  // two weights that sum to span
    if (axis.target_step == 0) return static_cast<WideUnsigned>(axis.samples);  // every sample, weight 1
    // A tent of height and half-width span, sampled every target_step: its
    // samples sum to at most its area over the step plus its peak.
    const auto span = static_cast<WideUnsigned>(axis.span);
    return span * span / static_cast<WideUnsigned>(axis.target_step) + span + 1;
}

// ---- Rounding ---------------------------------------------------------------

// round(num / den), halves away from zero, as its low 16 bits; 0 for no
// weight. With 64-bit sums (|num|, 2 den < 2^63) a floating-point quotient
// is within one of the answer and the remainder settles it exactly, which
// costs far less than an integer division.
inline std::uint16_t pixel_level(std::int64_t num, std::int64_t den) {
    if (den == 0) return 0;
    auto r = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(num) / static_cast<double>(den)));
    std::int64_t e = num - r * den;  // num / den = r + e / den
    while (2 * e > den || (2 * e == den && num > 0)) {
        ++r;
        e -= den;
    }
    while (2 * e < -den || (2 * e == -den && num < 0)) {
        --r;
        e += den;
    }
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(r));
}

inline std::uint16_t pixel_level(Wide num, Wide den) {
    if (den == 0) return 0;
    Wide q = num / den;
    Wide rest = num % den;  // the sign of num
    if (rest < 0) rest = -rest;
    if (2 * rest >= den) q += num < 0 ? -1 : 1;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(q));
}

// ---- The pass ---------------------------------------------------------------

template <typename T>
bool allocate(std::unique_ptr<T[]>& p, std::int64_t count) {
    p.reset(new (std::nothrow) T[static_cast<std::size_t>(count)]());
    return p != nullptr;
}

// One pass with sums of type Acc (64 or 128 bits).
template <typename Acc>
struct Resampler {
    ResampleAxis cx, cy;
    LevelRule rule;
    LevelRow on_row = nullptr;
    void* context = nullptr;
    std::int64_t clamped = 0;
    bool failed = false;

    // The current source row filtered across columns: sum of weight x level
    // and of weight per output column (one spare entry, always weight 0).
    std::unique_ptr<Acc[]> sum, weight;
    // Enlarging across columns: the current source row's levels.
    std::unique_ptr<std::int64_t[]> row_level;
    std::unique_ptr<unsigned char[]> row_valid;
    // Shrinking down the rows: the two output rows being gathered.
    std::unique_ptr<Acc[]> sum0, weight0, sum1, weight1;
    // Enlarging down the rows: the previous filtered source row.
    std::unique_ptr<Acc[]> last_sum, last_weight;
    std::unique_ptr<std::uint16_t[]> levels;

    // Place in the current source row, and across columns the output column
    // and remainder of the next sample (shrinking).
    std::int64_t x = 0, column = 0, column_rest = 0;
    // Down the rows: the source row y, and the output row being gathered
    // (shrinking) or next due (enlarging: it sits at source row
    // due_row + due_rest / span).
    std::int64_t y = 0, out_row = 0, row_rest = 0, due_row = 0;

    bool prepare() {
        const std::int64_t width = cx.pixels;
        if (!allocate(sum, width + 1) || !allocate(weight, width + 1) || !allocate(levels, width)) return false;
        if (!cx.shrinking && (!allocate(row_level, cx.samples) || !allocate(row_valid, cx.samples))) return false;
        if (cy.shrinking) {
            return allocate(sum0, width) && allocate(weight0, width) && allocate(sum1, width) &&
                   allocate(weight1, width);
        }
        return allocate(last_sum, width + 1) && allocate(last_weight, width + 1);  // swapped with sum
    }

    bool emit() {
        if (!on_row(context, levels.get(), cx.pixels)) failed = true;
        return !failed;
    }

    // Shrinking across columns: each sample goes into the output column at
    // or before it and the one after, with weights that sum to span.
    void spread(const unsigned char* bytes, std::int64_t count) {
        const std::int64_t span = cx.span, step = cx.target_step;
        Acc* s = sum.get();
        Acc* w = weight.get();
        std::int64_t i = column, rest = column_rest;
        for (std::int64_t k = 0; k < count; ++k) {
            std::int64_t level;
            if (sample_level(bytes + 2 * k, rule, level, clamped)) {
                const Acc left = span - rest, right = rest;
                s[i] += left * level;
                w[i] += left;
                s[i + 1] += right * level;
                w[i + 1] += right;
            }
            rest += step;
            if (rest >= span) {
                rest -= span;
                ++i;
            }
        }
        column = i;
        column_rest = rest;
    }

    // Enlarging across columns: the row is kept, then each output column
    // reads the two samples it falls between.
    void keep(const unsigned char* bytes, std::int64_t count) {
        for (std::int64_t k = 0; k < count; ++k) {
            std::int64_t level = 0;
            const bool valid = sample_level(bytes + 2 * k, rule, level, clamped);
            row_level[static_cast<std::size_t>(x + k)] = valid ? level : 0;
            row_valid[static_cast<std::size_t>(x + k)] = valid;
        }
    }

    void interpolate() {
        const std::int64_t span = cx.span, step = cx.source_step;
        std::int64_t at = 0, rest = 0;
        for (std::int64_t i = 0; i < cx.pixels; ++i) {
            const std::size_t a = static_cast<std::size_t>(at);
            const Acc left = span - rest;
            Acc s = left * row_level[a], w = row_valid[a] ? left : 0;
            if (rest > 0) {
                s += Acc{rest} * row_level[a + 1];
                w += row_valid[a + 1] ? rest : 0;
            }
            sum[static_cast<std::size_t>(i)] = s;
            weight[static_cast<std::size_t>(i)] = w;
            rest += step;
            if (rest >= span) {
                rest -= span;
                ++at;
            }
        }
    }

    void levels_of(const Acc* s, const Acc* w) {
        for (std::int64_t i = 0; i < cx.pixels; ++i) levels[static_cast<std::size_t>(i)] = pixel_level(s[i], w[i]);
    }

    // A source row is complete: into the output rows it feeds.
    bool row_done() {
        if (!cx.shrinking) interpolate();
        const std::int64_t width = cx.pixels;
        Acc* s = sum.get();
        Acc* w = weight.get();
        bool ok = true;
        if (cy.shrinking) {
            const Acc upper = cy.span - row_rest, lower = row_rest;
            for (std::int64_t i = 0; i < width; ++i) {
                sum0[i] += upper * s[i];
                weight0[i] += upper * w[i];
            }
            if (lower > 0) {
                for (std::int64_t i = 0; i < width; ++i) {
                    sum1[i] += lower * s[i];
                    weight1[i] += lower * w[i];
                }
            }
            row_rest += cy.target_step;
            if (row_rest >= cy.span) {
                // No later source row feeds this output row.
                row_rest -= cy.span;
                levels_of(sum0.get(), weight0.get());
                ok = emit();
                std::swap(sum0, sum1);
                std::swap(weight0, weight1);
                std::fill(sum1.get(), sum1.get() + width, Acc{0});
                std::fill(weight1.get(), weight1.get() + width, Acc{0});
                ++out_row;
            }
        } else {
            // Every output row that lies at this source row, or between the
            // previous one and this one.
            const std::int64_t span = cy.span;
            while (ok && out_row < cy.pixels && due_row + (row_rest > 0) <= y) {
                if (row_rest == 0) {
                    const bool here = due_row == y;
                    levels_of(here ? s : last_sum.get(), here ? w : last_weight.get());
                } else {
                    const Acc upper = span - row_rest, lower = row_rest;
                    for (std::int64_t i = 0; i < width; ++i)
                        levels[static_cast<std::size_t>(i)] =
                            pixel_level(upper * last_sum[i] + lower * s[i], upper * last_weight[i] + lower * w[i]);
                }
                ok = emit();
                ++out_row;
                row_rest += cy.source_step;
                if (row_rest >= span) {
                    row_rest -= span;
                    ++due_row;
                }
            }
            std::swap(sum, last_sum);
            std::swap(weight, last_weight);
        }
        if (cx.shrinking) {
            std::fill(sum.get(), sum.get() + width + 1, Acc{0});
            std::fill(weight.get(), weight.get() + width + 1, Acc{0});
        }
        column = column_rest = 0;
        ++y;
        return ok;
    }

    bool piece(const unsigned char* bytes, std::int64_t count) {
        if (cx.shrinking) {
            spread(bytes, count);
        } else {
            keep(bytes, count);
        }
        x += count;
        if (x < cx.samples) return true;
        x = 0;
        return row_done();
    }

    // After the last source row: the last output row of a shrinking axis.
    bool finish() {
        if (!cy.shrinking || out_row >= cy.pixels) return true;
        levels_of(sum0.get(), weight0.get());
        return emit();
    }
};

template <typename Acc>
ResampleResult run_filter(const SampleFeed& feed, const ResampleAxis& cx,
                          const ResampleAxis& cy, const LevelRule& rule, LevelRow on_row, void* context,
                          const PassProgress* progress) {
    ResampleResult result;
    Resampler<Acc> r;
    r.cx = cx;
    r.cy = cy;
    r.rule = rule;
    r.on_row = on_row;
    r.context = context;
    if (!r.prepare()) {
        result.out_of_memory = true;
        return result;
    }
    result.pass = for_each_feed_piece(
        feed, [&](const unsigned char* bytes, std::int64_t count) { return r.piece(bytes, count); }, progress);
    if (result.pass == PassResult::ok && !r.finish()) result.pass = PassResult::sink_failed;
    result.clamped = r.clamped;
    return result;
}

// ---- Sums as doubles -----------------------------------------------------
//
// Where every sum stays below 2^52, doubles hold them exactly: each value is
// a whole number, so every product and sum is exact, and the quotient's
// rounding is settled from the exact remainder as above. The filter then runs
// rows first: each source row goes, whole, into the output rows it feeds (a
// loop over the row that vectorises), and each finished output row is
// filtered across its columns once, from a table of each column's samples
// and weights (padded to the same count for every column). The loops are
// built twice, plain and for AVX2, and the processor picks. Memory grows
// with the region's width, so this path is taken for regions up to
// double_path_max_width samples wide.

constexpr std::int64_t double_path_max_width = 1 << 16;
constexpr double double_exact_limit = 4503599627370496.0;  // 2^52

#define ELEVPACK_HOT inline __attribute__((always_inline))

struct DoubleRule {
    std::uint16_t nodata = 0;
    double low = -32768, high = 32767;
    double minus = 0, times = 1, plus = 0;
};

// Levels and validity (1 or 0) of `count` stored samples, as pairs (level,
// validity); returns how many valid samples were clamped. Without
// branches, so that it vectorises.
// One stored sample's level, and its validity in `ok`; `moved` counts it
// when it is valid and was clamped. `r` must be the caller's own copy, so
// that the compiler knows no output aliases it.
template <bool Swap, bool Clamp, bool Nodata>
ELEVPACK_HOT double level_of_sample(const unsigned char* at, const DoubleRule& r, double& ok, std::int64_t& moved) {
    std::uint16_t word;
    std::memcpy(&word, at, 2);
    const auto bits = Swap ? static_cast<std::uint16_t>(word << 8 | word >> 8) : word;
    ok = !Nodata || bits != r.nodata ? 1.0 : 0.0;
    double v = static_cast<double>(static_cast<std::int16_t>(bits));
    if (Clamp) {
        const double c = std::min(std::max(v, r.low), r.high);
        moved += (c != v) & (ok != 0.0);
        v = c;
    }
    return ok * ((v - r.minus) * r.times + r.plus);
}

template <bool Swap, bool Clamp, bool Nodata>
ELEVPACK_HOT std::int64_t levels_of_samples(const unsigned char* bytes, std::int64_t count, const DoubleRule& rule,
                                            double* pairs) {
    const DoubleRule r = rule;
    std::int64_t moved = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        double ok;
        pairs[2 * k] = level_of_sample<Swap, Clamp, Nodata>(bytes + 2 * k, r, ok, moved);
        pairs[2 * k + 1] = ok;
    }
    return moved;
}

// The same levels added straight into the output rows they feed, shrinking
// down the rows: weight `upper` into the first, `lower` into the second,
// which is left alone (Second 0), set (1, its first source row) or added to
// (2). Spares the row's own pass.
template <bool Swap, bool Clamp, bool Nodata, int Second>
ELEVPACK_HOT std::int64_t gather_samples(const unsigned char* bytes, std::int64_t count, const DoubleRule& rule,
                                         double* first, double upper, double* second, double lower) {
    const DoubleRule r = rule;
    std::int64_t moved = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        double ok;
        const double level = level_of_sample<Swap, Clamp, Nodata>(bytes + 2 * k, r, ok, moved);
        first[2 * k] += upper * level;
        first[2 * k + 1] += upper * ok;
        if (Second == 1) {
            second[2 * k] = lower * level;
            second[2 * k + 1] = lower * ok;
        } else if (Second == 2) {
            second[2 * k] += lower * level;
            second[2 * k + 1] += lower * ok;
        }
    }
    return moved;
}

ELEVPACK_HOT void add_scaled(double* to, const double* from, double factor, std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) to[k] += factor * from[k];
}

ELEVPACK_HOT void set_scaled(double* to, const double* from, double factor, std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) to[k] = factor * from[k];
}

ELEVPACK_HOT void mix_rows(double* to, const double* a, double fa, const double* b, double fb, std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) to[k] = fa * a[k] + fb * b[k];
}

// Across columns: `lanes` doubles per output column (pairs of samples, each
// weight twice, padded with zero weights), four at a time.
template <int Lanes>
ELEVPACK_HOT void filter_columns(const double* pairs, const std::int64_t* first, const double* tap,
                                 std::int64_t lanes, std::int64_t width, double* num, double* den) {
    const std::int64_t n = Lanes > 0 ? Lanes : lanes;
    for (std::int64_t i = 0; i < width; ++i) {
        const double* t = tap + i * n;
        const double* g = pairs + 2 * first[i];
        double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (std::int64_t k = 0; k < n; k += 4) {
            a0 += t[k] * g[k];
            a1 += t[k + 1] * g[k + 1];
            a2 += t[k + 2] * g[k + 2];
            a3 += t[k + 3] * g[k + 3];
        }
        num[i] = a0 + a2;
        den[i] = a1 + a3;
    }
}

// Levels from the sums; no weight at all is no-data. The quotient is first
// had within a few units in the last place (through the inverse of the full
// weight, total[i] x down, where no sample was no-data; by division where
// some were), rounded, and then settled from the exact remainder. Whole
// numbers below 2^51 are rounded and read in doubles: adding 1.5 x 2^52
// rounds to a whole number and leaves its low bits as the low bits of the
// double's pattern. Without branches, so that it vectorises.
ELEVPACK_HOT void round_full(const double* num, const double* den, const double* total, const double* inverse,
                             double down, double inverse_down, std::int64_t width, std::uint16_t* levels) {
    constexpr double magic = 6755399441055744.0;  // 1.5 x 2^52
    for (std::int64_t i = 0; i < width; ++i) {
        const double n = num[i], d = den[i];
        const double full = total[i] * down;
        const double q = d == full ? n * inverse[i] * inverse_down : n / (d == 0 ? 1.0 : d);  // |q| < 2^48
        double r = (q + magic) - magic;
        // num / den = r + e2 / (2 den), exactly: whole numbers below 2^53.
        // r is within one of the rounded quotient, so one step settles it.
        const double e2 = 2 * (n - r * d);
        r += (e2 > d) | ((e2 == d) & (n > 0)) ? 1.0 : 0.0;
        r -= (e2 < -d) | ((e2 == -d) & (n < 0)) ? 1.0 : 0.0;
        const double shifted = r + magic;
        std::uint64_t pattern;
        std::memcpy(&pattern, &shifted, 8);
        levels[i] = d == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(pattern);
    }
}

// Levels from sums of levels that need not be whole (a band read as
// numbers): the quotient rounded half away from zero, then its low 16 bits;
// no weight at all is no-data.
void round_heights(const double* num, const double* den, const double*, const double*, double, double,
                   std::int64_t width, std::uint16_t* levels) {
    for (std::int64_t i = 0; i < width; ++i) {
        const double d = den[i];
        levels[i] = d == 0 ? std::uint16_t{0}
                           : static_cast<std::uint16_t>(static_cast<std::uint64_t>(round_half_away(num[i] / d)));
    }
}

using GatherKernel = std::int64_t (*)(const unsigned char*, std::int64_t, const DoubleRule&, double*, double, double*,
                                     double);

struct DoubleKernels {
    std::int64_t (*levels)(const unsigned char*, std::int64_t, const DoubleRule&, double*);
    GatherKernel gather[3];  // by what the second row gets: nothing, set, added
    void (*add)(double*, const double*, double, std::int64_t);
    void (*set)(double*, const double*, double, std::int64_t);
    void (*mix)(double*, const double*, double, const double*, double, std::int64_t);
    void (*filter)(const double*, const std::int64_t*, const double*, std::int64_t, std::int64_t, double*, double*);
    void (*round)(const double*, const double*, const double*, const double*, double, double, std::int64_t,
                  std::uint16_t*);
};

#define ELEVPACK_DOUBLE_KERNELS(SUFFIX, TARGET)                                                                    \
    template <bool Swap, bool Clamp, bool Nodata>                                                                  \
    TARGET std::int64_t levels_##SUFFIX(const unsigned char* bytes, std::int64_t count, const DoubleRule& r,       \
                                        double* pairs) {                                                           \
        return levels_of_samples<Swap, Clamp, Nodata>(bytes, count, r, pairs);                                     \
    }                                                                                                              \
    TARGET void add_##SUFFIX(double* to, const double* from, double factor, std::int64_t count) {                  \
        add_scaled(to, from, factor, count);                                                                       \
    }                                                                                                              \
    TARGET void set_##SUFFIX(double* to, const double* from, double factor, std::int64_t count) {                  \
        set_scaled(to, from, factor, count);                                                                       \
    }                                                                                                              \
    TARGET void mix_##SUFFIX(double* to, const double* a, double fa, const double* b, double fb,                   \
                             std::int64_t count) {                                                                 \
        mix_rows(to, a, fa, b, fb, count);                                                                         \
    }                                                                                                              \
    template <int Lanes>                                                                                           \
    TARGET void filter_##SUFFIX(const double* pairs, const std::int64_t* first, const double* tap,                \
                                std::int64_t lanes, std::int64_t width, double* num, double* den) {                \
        filter_columns<Lanes>(pairs, first, tap, lanes, width, num, den);                                          \
    }                                                                                                              \
    TARGET void round_##SUFFIX(const double* num, const double* den, const double* total, const double* inverse,  \
                               double down, double inverse_down, std::int64_t width, std::uint16_t* levels) {      \
        round_full(num, den, total, inverse, down, inverse_down, width, levels);                                   \
    }                                                                                                              \
    template <bool Swap, bool Clamp, bool Nodata, int Second>                                                      \
    TARGET std::int64_t gather_##SUFFIX(const unsigned char* bytes, std::int64_t count, const DoubleRule& r,       \
                                        double* first, double upper, double* second, double lower) {               \
        return gather_samples<Swap, Clamp, Nodata, Second>(bytes, count, r, first, upper, second, lower);          \
    }                                                                                                              \
    template <bool Swap, bool Clamp>                                                                               \
    auto pick_levels_##SUFFIX(bool nodata) {                                                                       \
        return nodata ? levels_##SUFFIX<Swap, Clamp, true> : levels_##SUFFIX<Swap, Clamp, false>;                  \
    }                                                                                                              \
    template <bool Swap, bool Clamp, bool Nodata>                                                                  \
    void pick_gather_##SUFFIX(DoubleKernels& k) {                                                                  \
        k.gather[0] = gather_##SUFFIX<Swap, Clamp, Nodata, 0>;                                                     \
        k.gather[1] = gather_##SUFFIX<Swap, Clamp, Nodata, 1>;                                                     \
        k.gather[2] = gather_##SUFFIX<Swap, Clamp, Nodata, 2>;                                                     \
    }                                                                                                              \
    template <bool Swap>                                                                                           \
    void pick_gathers_##SUFFIX(DoubleKernels& k, bool clamp, bool nodata) {                                        \
        if (clamp) {                                                                                               \
            nodata ? pick_gather_##SUFFIX<Swap, true, true>(k) : pick_gather_##SUFFIX<Swap, true, false>(k);       \
        } else {                                                                                                   \
            nodata ? pick_gather_##SUFFIX<Swap, false, true>(k) : pick_gather_##SUFFIX<Swap, false, false>(k);     \
        }                                                                                                          \
    }                                                                                                              \
    DoubleKernels kernels_##SUFFIX(bool swap, bool clamp, bool nodata, std::int64_t lanes) {                       \
        DoubleKernels k;                                                                                           \
        if (swap) {                                                                                                \
            k.levels = clamp ? pick_levels_##SUFFIX<true, true>(nodata) : pick_levels_##SUFFIX<true, false>(nodata); \
        } else {                                                                                                   \
            k.levels =                                                                                             \
                clamp ? pick_levels_##SUFFIX<false, true>(nodata) : pick_levels_##SUFFIX<false, false>(nodata);    \
        }                                                                                                          \
        swap ? pick_gathers_##SUFFIX<true>(k, clamp, nodata) : pick_gathers_##SUFFIX<false>(k, clamp, nodata);     \
        k.add = add_##SUFFIX;                                                                                      \
        k.set = set_##SUFFIX;                                                                                      \
        k.mix = mix_##SUFFIX;                                                                                      \
        switch (lanes) {                                                                                           \
        case 4: k.filter = filter_##SUFFIX<4>; break;                                                              \
        case 8: k.filter = filter_##SUFFIX<8>; break;                                                              \
        case 12: k.filter = filter_##SUFFIX<12>; break;                                                            \
        case 16: k.filter = filter_##SUFFIX<16>; break;                                                            \
        default: k.filter = filter_##SUFFIX<0>; break;                                                             \
        }                                                                                                          \
        k.round = round_##SUFFIX;                                                                                  \
        return k;                                                                                                  \
    }

ELEVPACK_DOUBLE_KERNELS(plain, )
#ifdef ELEVPACK_X86_KERNELS
ELEVPACK_DOUBLE_KERNELS(avx2, __attribute__((target("avx2,fma"))))

// Across columns with AVX2, written out: four lanes (two samples' pairs) a
// step, one fused multiply-add each (exact: whole numbers below 2^53).
template <int Lanes>
__attribute__((target("avx2,fma"))) void filter_avx2_lanes(const double* pairs, const std::int64_t* first,
                                                           const double* tap, std::int64_t lanes, std::int64_t width,
                                                           double* num, double* den) {
    const std::int64_t n = Lanes > 0 ? Lanes : lanes;
    for (std::int64_t i = 0; i < width; ++i) {
        const double* t = tap + i * n;
        const double* g = pairs + 2 * first[i];
        __m256d sum = _mm256_setzero_pd();
        for (std::int64_t k = 0; k < n; k += 4) sum = _mm256_fmadd_pd(_mm256_loadu_pd(t + k), _mm256_loadu_pd(g + k), sum);
        const __m128d both = _mm_add_pd(_mm256_castpd256_pd128(sum), _mm256_extractf128_pd(sum, 1));
        _mm_storel_pd(num + i, both);
        _mm_storeh_pd(den + i, both);
    }
}
#endif

DoubleKernels double_kernels(const GridInfo& grid, const ScaleSettings& settings, std::int64_t lanes) {
    const bool swap = stored_words_swapped(grid.byte_order);
    const bool nodata = nodata_rule(grid.nodata).matches_any;
#ifdef ELEVPACK_X86_KERNELS
    if (usable_kernel_level(KernelLevel::best) >= KernelLevel::avx2) {
        DoubleKernels k = kernels_avx2(swap, settings.clamp, nodata, lanes);
        switch (lanes) {
        case 4: k.filter = filter_avx2_lanes<4>; break;
        case 8: k.filter = filter_avx2_lanes<8>; break;
        case 12: k.filter = filter_avx2_lanes<12>; break;
        case 16: k.filter = filter_avx2_lanes<16>; break;
        default: k.filter = filter_avx2_lanes<0>; break;
        }
        return k;
    }
#endif
    return kernels_plain(swap, settings.clamp, nodata, lanes);
}

struct ExactResampler {
    ResampleAxis cx, cy;
    DoubleRule rule;
    DoubleKernels kernels{};
    LevelRow on_row = nullptr;
    void* context = nullptr;
    std::int64_t clamped = 0;
    bool failed = false;

    // Across columns: output column i gathers the samples from first[i] on,
    // taps of them, with the weights at tap[i x lanes] ... (each twice, for
    // the level and the validity of a pair; zero where a column has fewer
    // samples); total[i] is their sum and inverse[i] its inverse.
    std::int64_t taps = 1, lanes = 4;
    std::unique_ptr<std::int64_t[]> first;
    std::unique_ptr<double[]> tap, total, inverse;
    // Rows as (level, validity) pairs, the level 0 where no-data: the
    // current source row, and the rows being gathered.
    std::unique_ptr<double[]> row, gathered0, gathered1, last_row, mix;
    bool fresh1 = true;  // gathered1 holds nothing yet
    std::unique_ptr<double[]> num, den;
    std::unique_ptr<std::uint16_t[]> levels;
    double row_weight0 = 0, row_weight1 = 0;  // weight down the rows gathered so far

    std::int64_t x = 0, y = 0, out_row = 0, row_rest = 0, due_row = 0;

    std::int64_t weight_of(std::int64_t at, std::int64_t i) const {
        std::int64_t d = at * cx.target_step - i * cx.source_step;
        if (d < 0) d = -d;
        return std::max<std::int64_t>(0, cx.span - d);
    }

    bool prepare(const GridInfo& grid, const ScaleSettings& settings) {
        const std::int64_t w = cx.samples, width = cx.pixels;
        // Each column's samples with weight, and the most any column has.
        if (!allocate(first, width) || !allocate(total, width) || !allocate(inverse, width)) return false;
        for (std::int64_t i = 0; i < width; ++i) {
            std::int64_t lo = 0, hi = w - 1;
            if (cx.target_step > 0) {
                const std::int64_t at = i * cx.source_step;
                lo = std::max<std::int64_t>(0, (at - cx.span) / cx.target_step);
                hi = std::min<std::int64_t>(w - 1, (at + cx.span) / cx.target_step + 1);
            }
            while (lo < hi && weight_of(lo, i) == 0) ++lo;
            while (hi > lo && weight_of(hi, i) == 0) --hi;
            first[i] = lo;
            taps = std::max(taps, hi - lo + 1);
        }
        // Two doubles a sample, in steps of four: the taps rounded up to an
        // even count where the row has that many samples.
        const std::int64_t even = (taps + 1) / 2 * 2;
        if (even <= w) taps = even;
        lanes = (2 * taps + 3) / 4 * 4;
        if (!allocate(tap, width * lanes) || !allocate(row, 2 * w + lanes)) return false;
        for (std::int64_t i = 0; i < width; ++i) {
            // Moved left where it would run past the row's end; the lanes
            // past the taps have weight 0 (and read the row's spare end).
            const std::int64_t lo = std::min(first[i], w - taps);
            double sum = 0;
            for (std::int64_t k = 0; k < taps; ++k) {
                const double t = static_cast<double>(weight_of(lo + k, i));
                tap[i * lanes + 2 * k] = tap[i * lanes + 2 * k + 1] = t;
                sum += t;
            }
            first[i] = lo;
            total[i] = sum;
            inverse[i] = 1.0 / sum;
        }
        if (!allocate(num, width) || !allocate(den, width) || !allocate(levels, width))
            return false;
        const std::int64_t n = 2 * w + lanes;  // the spare lanes stay 0
        if (cy.shrinking ? !allocate(gathered0, n) || !allocate(gathered1, n)
                         : !allocate(last_row, n) || !allocate(mix, n))
            return false;
        const LevelFormula f = make_level_formula(settings);
        rule.nodata = nodata_rule(grid.nodata).bits;
        rule.low = f.clamp_low;
        rule.high = f.clamp_high;
        rule.minus = static_cast<double>(f.minus);
        rule.times = static_cast<double>(f.times);
        rule.plus = static_cast<double>(f.plus);
        kernels = double_kernels(grid, settings, lanes);
        return true;
    }

    // One output row from the pairs it gathered (weight down the rows
    // `down`), filtered across its columns.
    bool emit(const double* pairs, double down) {
        const std::int64_t width = cx.pixels;
        kernels.filter(pairs, first.get(), tap.get(), lanes, width, num.get(), den.get());
        kernels.round(num.get(), den.get(), total.get(), inverse.get(), down, 1.0 / down, width, levels.get());
        if (!on_row(context, levels.get(), width)) failed = true;
        return !failed;
    }

    bool row_done() {
        const std::int64_t n = 2 * cx.samples;
        const double* r = row.get();
        bool ok = true;
        if (cy.shrinking) {
            // The row went straight into both as it came (piece).
            const double upper = static_cast<double>(cy.span - row_rest), lower = static_cast<double>(row_rest);
            row_weight0 += upper;
            if (row_rest > 0) {
                fresh1 = false;
                row_weight1 += lower;
            }
            row_rest += cy.target_step;
            if (row_rest >= cy.span) {
                row_rest -= cy.span;
                ok = emit(gathered0.get(), row_weight0);
                std::swap(gathered0, gathered1);
                if (fresh1) std::fill(gathered0.get(), gathered0.get() + n, 0.0);
                fresh1 = true;
                row_weight0 = row_weight1;
                row_weight1 = 0;
                ++out_row;
            }
        } else {
            const double span = static_cast<double>(cy.span);
            while (ok && out_row < cy.pixels && due_row + (row_rest > 0) <= y) {
                if (row_rest == 0) {
                    ok = emit(due_row == y ? r : last_row.get(), 1.0);
                } else {
                    // Between the previous source row and this one: the two
                    // mixed first.
                    const double upper = span - static_cast<double>(row_rest), lower = static_cast<double>(row_rest);
                    kernels.mix(mix.get(), last_row.get(), upper, r, lower, n);
                    ok = emit(mix.get(), span);
                }
                ++out_row;
                row_rest += cy.source_step;
                if (row_rest >= cy.span) {
                    row_rest -= cy.span;
                    ++due_row;
                }
            }
            std::swap(row, last_row);
        }
        ++y;
        return ok;
    }

    bool piece(const unsigned char* bytes, std::int64_t count) {
        if (cy.shrinking) {
            const double upper = static_cast<double>(cy.span - row_rest), lower = static_cast<double>(row_rest);
            const int second = row_rest == 0 ? 0 : fresh1 ? 1 : 2;
            clamped += kernels.gather[second](bytes, count, rule, gathered0.get() + 2 * x, upper,
                                              gathered1.get() + 2 * x, lower);
        } else {
            clamped += kernels.levels(bytes, count, rule, row.get() + 2 * x);
        }
        x += count;
        if (x < cx.samples) return true;
        x = 0;
        return row_done();
    }

    // A whole source row of (level, validity) pairs, from a band read as
    // numbers (resample_band).
    bool pairs_row(const double* pairs) {
        const std::int64_t n = 2 * cx.samples;
        if (cy.shrinking) {
            const double upper = static_cast<double>(cy.span - row_rest), lower = static_cast<double>(row_rest);
            kernels.add(gathered0.get(), pairs, upper, n);
            if (row_rest > 0) (fresh1 ? kernels.set : kernels.add)(gathered1.get(), pairs, lower, n);
        } else {
            std::copy(pairs, pairs + n, row.get());
        }
        return row_done();
    }

    bool finish() {
        if (!cy.shrinking || out_row >= cy.pixels) return true;
        return emit(gathered0.get(), row_weight0);
    }
};

// Whether the double path holds every sum exactly, and fits its memory.
bool double_path_fits(const ResampleAxis& cx, const ResampleAxis& cy, const ScaleSettings& settings) {
    if (cx.samples > double_path_max_width) return false;
    const WideUnsigned across = axis_weight_bound(cx), down = axis_weight_bound(cy);
    const auto level = static_cast<WideUnsigned>(level_bound(settings));
    const auto limit = static_cast<WideUnsigned>(double_exact_limit);
    if (across > limit || down > limit / across) return false;
    return across * down <= limit / level;
}

ResampleResult run_exact_double(const SampleFeed& feed, const ResampleAxis& cx,
                                const ResampleAxis& cy, const GridInfo& grid, const ScaleSettings& settings,
                                LevelRow on_row, void* context, const PassProgress* progress) {
    ResampleResult result;
    ExactResampler r;
    r.cx = cx;
    r.cy = cy;
    r.on_row = on_row;
    r.context = context;
    if (!r.prepare(grid, settings)) {
        result.out_of_memory = true;
        return result;
    }
    result.pass = for_each_feed_piece(
        feed, [&](const unsigned char* bytes, std::int64_t count) { return r.piece(bytes, count); }, progress);
    if (result.pass == PassResult::ok && !r.finish()) result.pass = PassResult::sink_failed;
    result.clamped = r.clamped;
    return result;
}

// The image the size of the region: each pixel its own sample's level.
ResampleResult run_direct(const SampleFeed& feed, const LevelRule& rule, LevelRow on_row,
                          void* context, const PassProgress* progress) {
    ResampleResult result;
    const std::int64_t width = feed.columns;
    std::unique_ptr<std::uint16_t[]> levels;
    if (!allocate(levels, width)) {
        result.out_of_memory = true;
        return result;
    }
    std::int64_t x = 0, clamped = 0;
    result.pass = for_each_feed_piece(
        feed,
        [&](const unsigned char* bytes, std::int64_t count) {
            std::uint16_t* out = levels.get() + x;
            for (std::int64_t k = 0; k < count; ++k) {
                std::int64_t level = 0;
                out[k] = sample_level(bytes + 2 * k, rule, level, clamped)
                             ? static_cast<std::uint16_t>(static_cast<std::uint64_t>(level))
                             : std::uint16_t{0};
            }
            x += count;
            if (x < width) return true;
            x = 0;
            return on_row(context, levels.get(), width);
        },
        progress);
    result.clamped = clamped;
    return result;
}

}  // namespace

ResampleAxis make_resample_axis(std::int64_t samples, std::int64_t pixels) {
    ResampleAxis axis;
    axis.samples = samples;
    axis.pixels = pixels;
    const std::int64_t t = samples - 1, s = pixels - 1;
    const std::int64_t g = std::gcd(t, s);
    if (g > 0) {
        axis.source_step = t / g;
        axis.target_step = s / g;
        axis.span = std::max(axis.source_step, axis.target_step);
    }
    axis.shrinking = t >= s;
    return axis;
}

ResampleSums resample_sums(const ResampleAxis& columns, const ResampleAxis& rows, const ScaleSettings& settings) {
    const WideUnsigned limit = WideUnsigned{1} << 125;
    const WideUnsigned across = axis_weight_bound(columns), down = axis_weight_bound(rows);
    const auto level = static_cast<WideUnsigned>(level_bound(settings));
    if (across == 0 || down == 0) return ResampleSums::fit_64;
    if (across > limit / down) return ResampleSums::too_wide;
    const WideUnsigned weights = across * down;
    if (weights > limit / level) return ResampleSums::too_wide;
    return weights * level < (WideUnsigned{1} << 62) ? ResampleSums::fit_64 : ResampleSums::fit_128;
}

ResampleResult resample_feed(const SampleFeed& feed, const GridInfo& grid, const ScaleSettings& settings,
                             std::int32_t width, std::int32_t height, LevelRow on_row, void* context,
                             const PassProgress* progress, ResamplePath path) {
    const LevelRule rule = make_level_rule(grid, settings);
    ResampleResult result;
    const std::int64_t w = feed.columns, h = feed.rows;
    if (w <= 0 || h <= 0 || width <= 0 || height <= 0) return result;
    if (path == ResamplePath::fastest && w == width && h == height)
        return run_direct(feed, rule, on_row, context, progress);
    const ResampleAxis cx = make_resample_axis(w, width);
    const ResampleAxis cy = make_resample_axis(h, height);
    const ResampleSums sums = resample_sums(cx, cy, settings);
    if (sums == ResampleSums::too_wide) {
        result.too_wide = true;
        return result;
    }
    if (path == ResamplePath::fastest && double_path_fits(cx, cy, settings))
        return run_exact_double(feed, cx, cy, grid, settings, on_row, context, progress);
    if (sums == ResampleSums::fit_64 && path != ResamplePath::filter_128)
        return run_filter<std::int64_t>(feed, cx, cy, rule, on_row, context, progress);
    return run_filter<Wide>(feed, cx, cy, rule, on_row, context, progress);
}

namespace {

bool put_pairs_row(void* context, const double* pairs, std::int64_t) {
    return static_cast<ExactResampler*>(context)->pairs_row(pairs);
}

}  // namespace

ResampleResult resample_band(BandSource& band, const Region& window, BandBuffers& buffers,
                             const ScaleSettings& settings, std::int32_t width, std::int32_t height, LevelRow on_row,
                             void* context, const PassProgress* progress) {
    ResampleResult result;
    const std::int64_t w = region_width(window), h = region_height(window);
    if (w <= 0 || h <= 0 || width <= 0 || height <= 0) return result;
    if (w == width && h == height) {
        const BandConversion c = convert_band(band, window, settings, buffers, LevelRows{on_row, context}, progress);
        result.pass = c.pass;
        result.clamped = c.clamped;
        return result;
    }
    ExactResampler r;
    r.cx = make_resample_axis(w, width);
    r.cy = make_resample_axis(h, height);
    r.on_row = on_row;
    r.context = context;
    std::unique_ptr<double[]> pairs;
    // The plain kernels, so that every processor sums in the same order and
    // gives the same image.
    if (!r.prepare(GridInfo{}, settings) || !allocate(pairs, 2 * w)) {
        result.out_of_memory = true;
        return result;
    }
    r.kernels = kernels_plain(false, false, false, r.lanes);
    r.kernels.round = round_heights;
    const BandConversion c =
        band_level_pairs(band, window, settings, buffers, pairs.get(), put_pairs_row, &r, progress);
    result.pass = c.pass;
    if (result.pass == PassResult::ok && !r.finish()) result.pass = PassResult::sink_failed;
    result.clamped = c.clamped;
    return result;
}

ResampleResult resample_region(GridReader& reader, const Region& region, const GridInfo& grid,
                               const ScaleSettings& settings, std::int32_t width, std::int32_t height,
                               LevelRow on_row, void* context, const PassProgress* progress, ResamplePath path) {
    GridRegion at{&reader, region};
    return resample_feed(grid_region_feed(at), grid, settings, width, height, on_row, context, progress, path);
}
