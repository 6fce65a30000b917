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

// The same, left unwritten: for what is always written before it is read,
// so that its pages are first touched by the thread that writes them (a
// worker), not all by the pass's thread at the start.
template <typename T>
bool allocate_unwritten(std::unique_ptr<T[]>& p, std::int64_t count) {
    p.reset(new (std::nothrow) T[static_cast<std::size_t>(count)]);
    return p != nullptr;
}

// Where a pass stands down the rows when it starts at source row
// `first_row` for output rows from `first_out` on, as if every row before
// had come: shrinking, the output row that row feeds first and the row's
// remainder; enlarging, the output row next due and where it sits.
void start_rows_at(const ResampleAxis& cy, std::int64_t first_row, std::int64_t first_out, std::int64_t& out_row,
                   std::int64_t& row_rest, std::int64_t& due_row) {
    if (cy.shrinking) {
        const std::int64_t at = first_row * cy.target_step;
        out_row = at / cy.span;
        row_rest = at % cy.span;
        due_row = 0;
    } else {
        const std::int64_t at = first_out * cy.source_step;
        out_row = first_out;
        due_row = at / cy.span;
        row_rest = at % cy.span;
    }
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

    // Ready for source rows from `first_row` on (a band of output rows from
    // `first_out` on, computed apart from the rows before it).
    void start_at(std::int64_t first_row, std::int64_t first_out) {
        const std::int64_t width = cx.pixels;
        std::fill(sum.get(), sum.get() + width + 1, Acc{0});
        std::fill(weight.get(), weight.get() + width + 1, Acc{0});
        if (cy.shrinking) {
            for (Acc* p : {sum0.get(), weight0.get(), sum1.get(), weight1.get()}) std::fill(p, p + width, Acc{0});
        }
        x = column = column_rest = 0;
        y = first_row;
        start_rows_at(cy, first_row, first_out, out_row, row_rest, due_row);
        failed = false;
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
// double_path_max_width samples wide. This streaming pass (ExactResampler)
// serves the shapes too steep for bands, and, started at a band's first
// row, each band of a band read as numbers (its sums in the order one
// thread gives them, with the plain kernels); the bands of stored samples
// take the whole-number pass below (WholeTables).

constexpr std::int64_t double_path_max_width = 1 << 16;
constexpr double double_exact_limit = 4503599627370496.0;  // 2^52

#define ELEVPACK_HOT inline __attribute__((always_inline))

struct DoubleRule {
    std::uint16_t nodata = 0;
    double low = -32768, high = 32767;
    double minus = 0, times = 1, plus = 0;
    double shift = 0;  // plus - minus x times: a level is v x times + shift (whole numbers, exact)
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

    // Ready for source rows from `first_row` on, as Resampler::start_at.
    void start_at(std::int64_t first_row, std::int64_t first_out) {
        if (cy.shrinking) std::fill(gathered0.get(), gathered0.get() + 2 * cx.samples, 0.0);
        fresh1 = true;
        row_weight0 = row_weight1 = 0;
        x = 0;
        y = first_row;
        start_rows_at(cy, first_row, first_out, out_row, row_rest, due_row);
        failed = false;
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

// ---- Bands of output rows ---------------------------------------------------
//
// The output rows are cut into bands whose size depends on the shapes alone
// (the region, the image, the bounds below), never on the thread count. The
// pass's thread reads the source rows, in order, into a ring the bands
// share; a band whose source rows are all in is a task for a worker, which
// reads those rows (never writes them) and computes its output rows into its
// own slot; the pass's thread hands the finished bands' rows on in order. A
// band computes each of its output rows from the same rows with the same
// operations in the same order as the whole pass on one thread would, so the
// image has the same bytes for every thread count; with one thread every
// task runs where it is submitted, the same code.
//
// A band needs the source rows under its output rows' filters; where even one
// output row needs more than band_source_limit bytes of them (a shrink by
// hundreds down the rows), the pass streams on one thread instead, in the
// memory of a few rows.

constexpr std::int64_t band_most_rows = 64;              // output rows a band
constexpr std::int64_t band_pixels = 256 * 1024;         // output pixels a band, at most (unless one row is more)
constexpr std::int64_t band_source_bytes = 512 * 1024;   // source rows a band, aimed at
constexpr std::int64_t band_source_limit = 4 * 1024 * 1024;  // ... and allowed

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return q * b > a ? q - 1 : q;  // b > 0
}

// The source places with weight for output place j along `a`.
void axis_reach(const ResampleAxis& a, std::int64_t j, std::int64_t& first, std::int64_t& last) {
    if (a.target_step == 0) {  // one output place: every sample
        first = 0;
        last = a.samples - 1;
        return;
    }
    const std::int64_t at = j * a.source_step;
    first = std::max<std::int64_t>(0, floor_div(at - a.span, a.target_step) + 1);
    last = std::min<std::int64_t>(a.samples - 1, floor_div(at + a.span - 1, a.target_step));
}

inline std::int64_t axis_weight(const ResampleAxis& a, std::int64_t x, std::int64_t j) {
    std::int64_t d = x * a.target_step - j * a.source_step;
    if (d < 0) d = -d;
    return std::max<std::int64_t>(0, a.span - d);
}

struct BandPlan {
    ResampleAxis cy;
    std::int64_t band_rows = 1;  // output rows a band (the last may have fewer)
    std::int64_t bands = 0;
    std::int64_t most_rows = 0;  // the most source rows a band reads
};

inline std::int64_t band_first(const BandPlan& p, std::int64_t b) { return b * p.band_rows; }
inline std::int64_t band_end(const BandPlan& p, std::int64_t b) {
    return std::min(p.cy.pixels, (b + 1) * p.band_rows);
}
inline std::int64_t rows_first(const BandPlan& p, std::int64_t out_first) {
    std::int64_t first, last;
    axis_reach(p.cy, out_first, first, last);
    return first;
}
inline std::int64_t rows_last(const BandPlan& p, std::int64_t out_last) {
    std::int64_t first, last;
    axis_reach(p.cy, out_last, first, last);
    return last;
}

// False where one output row would need more than band_source_limit bytes of
// source rows: the pass then streams.
bool plan_bands(const ResampleAxis& cy, std::int64_t width, std::int64_t row_bytes, BandPlan& plan) {
    plan.cy = cy;
    const std::int64_t h = cy.samples;
    // A bound on the source rows `n` output rows read: their filters' reach
    // and the steps between them.
    auto rows_bound = [&](std::int64_t n) {
        if (cy.target_step == 0) return h;
        return std::min(h, ((n - 1) * cy.source_step + 2 * cy.span) / cy.target_step + 2);
    };
    // The source rows' bytes are compared as a count of rows: a band read as
    // numbers of a region near 2^31 samples a side has more bytes than 64
    // bits hold.
    std::int64_t rows = std::min(band_most_rows, std::max<std::int64_t>(1, band_pixels / width));
    while (rows > 1 && rows_bound(rows) > band_source_bytes / row_bytes) --rows;
    plan.band_rows = rows;
    plan.bands = (cy.pixels + rows - 1) / rows;
    plan.most_rows = 0;
    for (std::int64_t b = 0; b < plan.bands; ++b)
        plan.most_rows =
            std::max(plan.most_rows, rows_last(plan, band_end(plan, b) - 1) - rows_first(plan, band_first(plan, b)) + 1);
    return plan.most_rows <= band_source_limit / row_bytes;
}

struct BandDriver;

// One band in flight: its task, and the rows it computes.
struct BandSlot {
    WorkerTask task;
    BandDriver* driver = nullptr;
    std::int64_t band = 0;
    std::int64_t end = 0;  // its output rows are band_first .. end - 1
    std::unique_ptr<std::uint16_t[]> levels;  // band_rows x width
    std::int64_t clamped = 0;  // in the source rows it owns (band_owned_first on)
    void* engine = nullptr;   // the pass's working memory for this slot
};

struct BandDriver {
    BandPlan plan;
    std::int64_t width = 0;      // output pixels a row
    std::int64_t row_bytes = 0;  // one source row in the ring
    std::int64_t capacity = 0;   // source rows the ring holds
    std::unique_ptr<double[]> ring;  // doubles, so that a row of (level, validity) pairs is one
    void (*compute)(const BandDriver&, BandSlot&) = nullptr;
    const void* shared = nullptr;  // what every band reads: the tables of the pass
    LevelRow on_row = nullptr;
    void* context = nullptr;
    Workers* workers = nullptr;
    std::int64_t in_flight = 1;  // bands at most submitted and not yet handed on
    std::unique_ptr<BandSlot[]> slots;
    std::int64_t rows_in = 0, filled = 0;  // rows complete in the ring, bytes of the next
    std::int64_t submitted = 0, handed = 0;  // bands
    std::int64_t clamped = 0;
    bool failed = false;  // an output row was refused: nothing more is handed on or submitted

    const unsigned char* row(std::int64_t y) const {
        return reinterpret_cast<const unsigned char*>(ring.get()) + (y % capacity) * row_bytes;
    }
    BandSlot& slot(std::int64_t b) { return slots[static_cast<std::size_t>(b % in_flight)]; }
};

// The first source row whose clamped samples band b counts: each row is
// counted by one band, the first that reads it.
inline std::int64_t band_owned_first(const BandPlan& p, std::int64_t b) {
    return b == 0 ? 0 : rows_last(p, band_end(p, b - 1) - 1) + 1;
}

void run_band(void* context) {
    BandSlot& s = *static_cast<BandSlot*>(context);
    s.clamped = 0;
    s.driver->compute(*s.driver, s);
}

// Room for `in_flight` bands and ring for them and the rows read ahead (a
// read's worth more, read_rows_at_once). The pass's thread reads and hands
// on every row, and is what the pass waits for: two bands in flight beyond
// one a thread keep it from waiting for the workers (measured on the bench
// grid: one fewer than the threads left it waiting a tenth of the time).
bool prepare_driver(BandDriver& d, Workers& workers, std::int64_t read_ahead = 0) {
    d.workers = &workers;
    d.in_flight = workers_parallel(workers) ? std::min<std::int64_t>(64, std::int64_t{workers.threads} + 2) : 1;
    d.capacity = std::min(d.plan.cy.samples, (d.in_flight + 1) * d.plan.most_rows + read_ahead);
    const std::int64_t doubles = (d.capacity * d.row_bytes + 7) / 8;
    d.ring.reset(new (std::nothrow) double[static_cast<std::size_t>(doubles)]);
    d.slots.reset(new (std::nothrow) BandSlot[static_cast<std::size_t>(d.in_flight)]);
    if (!d.ring || !d.slots) return false;
    for (std::int64_t i = 0; i < d.in_flight; ++i) {
        BandSlot& s = d.slots[static_cast<std::size_t>(i)];
        s.driver = &d;
        s.task.run = run_band;
        s.task.context = &s;
        if (!allocate_unwritten(s.levels, d.plan.band_rows * d.width)) return false;
    }
    return true;
}

void submit_band(BandDriver& d, std::int64_t b, std::int64_t end) {
    BandSlot& s = d.slot(b);
    s.band = b;
    s.end = end;
    submit_task(*d.workers, s.task);
    ++d.submitted;
}

// Waits for the oldest band and hands its rows on, unless an earlier row
// was refused.
void hand_on_oldest(BandDriver& d) {
    BandSlot& s = d.slot(d.handed);
    wait_task(*d.workers, s.task);
    ++d.handed;
    if (d.failed) return;
    const std::int64_t first = band_first(d.plan, s.band);
    for (std::int64_t j = first; j < s.end; ++j) {
        if (!d.on_row(d.context, s.levels.get() + (j - first) * d.width, d.width)) {
            d.failed = true;
            return;
        }
    }
    d.clamped += s.clamped;
}

void rows_arrived(BandDriver& d);

// The next piece of the current source row; false once an output row was
// refused.
bool take_piece(BandDriver& d, const unsigned char* bytes, std::int64_t count) {
    if (d.filled == 0) {
        // The row goes where row rows_in - capacity was: the bands that read
        // that one finish first.
        const std::int64_t replaced = d.rows_in - d.capacity;
        while (d.handed < d.submitted && rows_first(d.plan, band_first(d.plan, d.handed)) <= replaced)
            hand_on_oldest(d);
        if (d.failed) return false;
    }
    std::memcpy(reinterpret_cast<unsigned char*>(d.ring.get()) + (d.rows_in % d.capacity) * d.row_bytes + d.filled,
                bytes, static_cast<std::size_t>(count));
    d.filled += count;
    if (d.filled < d.row_bytes) return true;
    d.filled = 0;
    ++d.rows_in;
    rows_arrived(d);
    return !d.failed;
}

// Rows came: the bands they complete submitted, the finished ones handed on.
void rows_arrived(BandDriver& d) {
    while (!d.failed && d.submitted < d.plan.bands &&
           rows_last(d.plan, band_end(d.plan, d.submitted) - 1) < d.rows_in) {
        if (d.submitted - d.handed == d.in_flight) {
            hand_on_oldest(d);
            continue;
        }
        submit_band(d, d.submitted, band_end(d.plan, d.submitted));
    }
    while (!d.failed && d.handed < d.submitted && task_finished(*d.workers, d.slot(d.handed).task))
        hand_on_oldest(d);
}

// Source rows read at once where the feed reads them straight into the ring
// (SampleFeed::read_rows): as many as fill 64 KiB, as the walk reads.
inline std::int64_t read_rows_at_once(std::int64_t row_bytes) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(grid_buffer_size) / row_bytes);
}

// The source rows read straight into the ring, in place of the walk and its
// copy: a few rows at a time, each time into ring rows no band in flight
// reads any more.
PassResult read_into_ring(BandDriver& d, const SampleFeed& feed, const PassProgress* progress) {
    const std::int64_t h = d.plan.cy.samples, at_once = read_rows_at_once(d.row_bytes);
    while (d.rows_in < h) {
        const std::int64_t slot = d.rows_in % d.capacity;
        const std::int64_t n = std::min({at_once, h - d.rows_in, d.capacity - slot});
        const std::int64_t replaced = d.rows_in + n - 1 - d.capacity;
        while (d.handed < d.submitted && rows_first(d.plan, band_first(d.plan, d.handed)) <= replaced)
            hand_on_oldest(d);
        if (d.failed) return PassResult::sink_failed;
        const std::int64_t got = feed.read_rows(feed.context, d.rows_in, n,
                                                reinterpret_cast<unsigned char*>(d.ring.get()) + slot * d.row_bytes);
        d.rows_in += got;
        if (progress && got > 0) progress->rows_done(progress->context, d.rows_in);
        rows_arrived(d);
        if (got < n) return PassResult::read_failed;
        if (d.failed) return PassResult::sink_failed;
    }
    return PassResult::ok;
}

// After the source rows: every band in flight waited for; what is finished
// handed on unless a row was refused. After a read that failed, the rows the
// source rows read so far make are handed on too, as streaming would have.
PassResult finish_bands(BandDriver& d, PassResult pass) {
    while (d.handed < d.submitted) hand_on_oldest(d);
    if (pass == PassResult::read_failed && !d.failed && d.submitted < d.plan.bands) {
        const std::int64_t b = d.submitted;
        std::int64_t end = band_first(d.plan, b);
        while (end < band_end(d.plan, b) && rows_last(d.plan, end) < d.rows_in) ++end;
        if (end > band_first(d.plan, b)) {
            submit_band(d, b, end);
            hand_on_oldest(d);
        }
    }
    if (pass == PassResult::ok && d.failed) return PassResult::sink_failed;
    return pass;
}

// Collects a streaming pass's output rows into a band's slot: those of the
// band, from the row the pass gives first (a shrinking pass may first finish
// the row before the band).
struct BandRows {
    std::uint16_t* levels = nullptr;
    std::int64_t width = 0, next = 0, first = 0, end = 0;
};

bool collect_band_row(void* context, const std::uint16_t* levels, std::int64_t count) {
    BandRows& b = *static_cast<BandRows*>(context);
    if (b.next >= b.first && b.next < b.end)
        std::copy(levels, levels + count, b.levels + (b.next - b.first) * b.width);
    ++b.next;
    return true;
}

// A streaming pass (Resampler, or ExactResampler on pairs) run on one band:
// started at the band's first source row, fed its rows, finished if it is the
// image's last band.
template <typename Pass, typename Feed>
void stream_band(const BandDriver& d, BandSlot& s, Pass& r, Feed&& feed_row) {
    const std::int64_t first = band_first(d.plan, s.band);
    const std::int64_t y0 = rows_first(d.plan, first), y1 = rows_last(d.plan, s.end - 1);
    const std::int64_t owned = band_owned_first(d.plan, s.band);
    BandRows rows{s.levels.get(), d.width, 0, first, s.end};
    r.on_row = collect_band_row;
    r.context = &rows;
    r.start_at(y0, first);
    rows.next = r.out_row;
    std::int64_t before = -1;
    for (std::int64_t y = y0; y <= y1; ++y) {
        if (y == owned) before = r.clamped;
        feed_row(r, d.row(y));
    }
    if (s.end == d.plan.cy.pixels) r.finish();
    s.clamped = before < 0 ? 0 : r.clamped - before;
}

// Runs the band passes over `walk(take)`, which feeds the source rows
// through take(bytes, count).
template <typename Walk>
PassResult drive_bands(BandDriver& d, Walk&& walk) {
    const PassResult pass = walk([&d](const unsigned char* bytes, std::int64_t count) {
        return take_piece(d, bytes, count);
    });
    return finish_bands(d, pass);
}

// ---- Whole-number levels in bands -----------------------------------------
//
// The pass a band of samples of a grid runs when every sum fits a double
// exactly (double_path_fits). Each output row is made from its source rows
// alone: their levels weighted down the rows into one row of sums (each
// sample's level computed where it is added), and, where no-data can occur,
// a byte per column telling whether any of those samples was valid (1) or
// no-data (2); then filtered across its columns, as levels only, from the
// table of each column's samples and weights. Where every sample under a
// pixel is valid (nearly everywhere), its weight is the full product of its
// column's and its row's weights, known in advance: the quotient comes from
// their inverses, without a division, and the exact remainder settles it.
// A pixel with no valid sample is no-data; the few at the edge of no-data
// have their weight summed from the samples themselves, exactly.

struct WholeKernels {
    // The levels of `count` samples (level_row).
    void (*levels)(const unsigned char*, std::int64_t, const DoubleRule&, double*);
    // state = (or |=) 1 for a valid sample, 2 for no-data.
    void (*states[2])(const unsigned char*, std::int64_t, std::uint16_t, std::uint8_t*);
    void (*filter)(const double*, const std::int64_t*, const double*, std::int64_t, std::int64_t, double*);
    void (*round)(const double*, const double*, const double*, double, double, std::int64_t, std::uint16_t*);
    // Down the rows: to = sum of weight[k] x rows[k], k < 3 (sum[n - 1] for
    // n rows), or to += weight x row (more).
    void (*sum[3])(double*, const double* const*, const double*, std::int64_t);
    void (*add)(double*, const double*, double, std::int64_t);
    void (*merge)(std::uint8_t*, const std::uint8_t*, std::int64_t);  // to |= from
};

// The levels of `count` samples, 0 for no-data: v x times + shift, whole
// numbers below 2^53 at every step, so exact with or without a fused
// multiply-add.
template <bool Swap, bool Clamp, bool Nodata>
ELEVPACK_HOT void level_row(const unsigned char* bytes, std::int64_t count, const DoubleRule& rule, double* out) {
    const DoubleRule r = rule;
    for (std::int64_t k = 0; k < count; ++k) {
        std::uint16_t word;
        std::memcpy(&word, bytes + 2 * k, 2);
        const auto bits = Swap ? static_cast<std::uint16_t>(word << 8 | word >> 8) : word;
        double v = static_cast<double>(static_cast<std::int16_t>(bits));
        if (Clamp) v = std::min(std::max(v, r.low), r.high);
        const double level = v * r.times + r.shift;
        out[k] = !Nodata || bits != r.nodata ? level : 0.0;
    }
}

// `word` is the no-data sample as stored, so that no byte swap is needed.
template <bool First>
ELEVPACK_HOT void mark_states(const unsigned char* bytes, std::int64_t count, std::uint16_t word, std::uint8_t* state) {
    for (std::int64_t k = 0; k < count; ++k) {
        std::uint16_t w;
        std::memcpy(&w, bytes + 2 * k, 2);
        const std::uint8_t s = w == word ? 2 : 1;
        state[k] = First ? s : static_cast<std::uint8_t>(state[k] | s);
    }
}

ELEVPACK_HOT void merge_states(std::uint8_t* __restrict to, const std::uint8_t* __restrict from, std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) to[k] = static_cast<std::uint8_t>(to[k] | from[k]);
}

template <int Rows>
ELEVPACK_HOT void sum_rows(double* to, const double* const* rows, const double* weight, std::int64_t count) {
    const double* a = rows[0];
    const double* b = rows[Rows > 1 ? 1 : 0];
    const double* c = rows[Rows > 2 ? 2 : 0];
    const double wa = weight[0], wb = weight[Rows > 1 ? 1 : 0], wc = weight[Rows > 2 ? 2 : 0];
    for (std::int64_t k = 0; k < count; ++k) {
        double v = wa * a[k];
        if (Rows > 1) v += wb * b[k];
        if (Rows > 2) v += wc * c[k];
        to[k] = v;
    }
}

// Across columns, levels only: `lanes` weights per output column (zero past
// its samples), four at a time.
template <int Lanes>
ELEVPACK_HOT void filter_levels(const double* acc, const std::int64_t* first, const double* tap, std::int64_t lanes,
                                std::int64_t width, double* num) {
    const std::int64_t n = Lanes > 0 ? Lanes : lanes;
    for (std::int64_t i = 0; i < width; ++i) {
        const double* t = tap + i * n;
        const double* g = acc + first[i];
        double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (std::int64_t k = 0; k < n; k += 4) {
            a0 += t[k] * g[k];
            a1 += t[k + 1] * g[k + 1];
            a2 += t[k + 2] * g[k + 2];
            a3 += t[k + 3] * g[k + 3];
        }
        num[i] = (a0 + a1) + (a2 + a3);
    }
}

// Levels of pixels whose every sample is valid: the weight is
// total[i] x down, and the quotient within a few units in the last place
// through the inverses; rounded, then settled from the exact remainder as
// round_full does. Without branches, so that it vectorises.
ELEVPACK_HOT void round_whole(const double* num, const double* total, const double* inverse, double down,
                              double inverse_down, std::int64_t width, std::uint16_t* levels) {
    constexpr double magic = 6755399441055744.0;  // 1.5 x 2^52
    for (std::int64_t i = 0; i < width; ++i) {
        const double n = num[i];
        const double d = total[i] * down;
        const double q = n * inverse[i] * inverse_down;
        double r = (q + magic) - magic;
        const double e2 = 2 * (n - r * d);
        r += (e2 > d) | ((e2 == d) & (n > 0)) ? 1.0 : 0.0;
        r -= (e2 < -d) | ((e2 == -d) & (n < 0)) ? 1.0 : 0.0;
        const double shifted = r + magic;
        std::uint64_t pattern;
        std::memcpy(&pattern, &shifted, 8);
        levels[i] = static_cast<std::uint16_t>(pattern);
    }
}

#define ELEVPACK_WHOLE_KERNELS(SUFFIX, TARGET)                                                                     \
    template <bool Swap, bool Clamp, bool Nodata>                                                                  \
    TARGET void level_row_##SUFFIX(const unsigned char* bytes, std::int64_t count, const DoubleRule& r,            \
                                   double* out) {                                                                  \
        level_row<Swap, Clamp, Nodata>(bytes, count, r, out);                                                      \
    }                                                                                                              \
    template <bool First>                                                                                          \
    TARGET void mark_##SUFFIX(const unsigned char* bytes, std::int64_t count, std::uint16_t word,                  \
                              std::uint8_t* state) {                                                               \
        mark_states<First>(bytes, count, word, state);                                                             \
    }                                                                                                              \
    template <int Lanes>                                                                                           \
    TARGET void filter_levels_##SUFFIX(const double* acc, const std::int64_t* first, const double* tap,           \
                                       std::int64_t lanes, std::int64_t width, double* num) {                      \
        filter_levels<Lanes>(acc, first, tap, lanes, width, num);                                                  \
    }                                                                                                              \
    TARGET void round_whole_##SUFFIX(const double* num, const double* total, const double* inverse, double down,  \
                                     double inverse_down, std::int64_t width, std::uint16_t* levels) {             \
        round_whole(num, total, inverse, down, inverse_down, width, levels);                                       \
    }                                                                                                              \
    template <int Rows>                                                                                            \
    TARGET void sum_rows_##SUFFIX(double* to, const double* const* rows, const double* weight,                    \
                                  std::int64_t count) {                                                            \
        sum_rows<Rows>(to, rows, weight, count);                                                                   \
    }                                                                                                              \
    TARGET void add_rows_##SUFFIX(double* to, const double* from, double factor, std::int64_t count) {             \
        add_scaled(to, from, factor, count);                                                                       \
    }                                                                                                              \
    TARGET void merge_##SUFFIX(std::uint8_t* to, const std::uint8_t* from, std::int64_t count) {                   \
        merge_states(to, from, count);                                                                             \
    }                                                                                                              \
    template <bool Swap, bool Clamp, bool Nodata>                                                                  \
    void pick_weigh_##SUFFIX(WholeKernels& k) {                                                                    \
        k.levels = level_row_##SUFFIX<Swap, Clamp, Nodata>;                                                        \
    }                                                                                                              \
    WholeKernels whole_kernels_##SUFFIX(bool swap, bool clamp, bool nodata, std::int64_t lanes) {                  \
        WholeKernels k;                                                                                            \
        const int pick = (swap ? 4 : 0) | (clamp ? 2 : 0) | (nodata ? 1 : 0);                                      \
        switch (pick) {                                                                                            \
        case 0: pick_weigh_##SUFFIX<false, false, false>(k); break;                                                \
        case 1: pick_weigh_##SUFFIX<false, false, true>(k); break;                                                 \
        case 2: pick_weigh_##SUFFIX<false, true, false>(k); break;                                                 \
        case 3: pick_weigh_##SUFFIX<false, true, true>(k); break;                                                  \
        case 4: pick_weigh_##SUFFIX<true, false, false>(k); break;                                                 \
        case 5: pick_weigh_##SUFFIX<true, false, true>(k); break;                                                  \
        case 6: pick_weigh_##SUFFIX<true, true, false>(k); break;                                                  \
        default: pick_weigh_##SUFFIX<true, true, true>(k); break;                                                  \
        }                                                                                                          \
        k.sum[0] = sum_rows_##SUFFIX<1>;                                                                           \
        k.sum[1] = sum_rows_##SUFFIX<2>;                                                                           \
        k.sum[2] = sum_rows_##SUFFIX<3>;                                                                           \
        k.add = add_rows_##SUFFIX;                                                                                 \
        k.merge = merge_##SUFFIX;                                                                                  \
        k.states[0] = mark_##SUFFIX<false>;                                                                        \
        k.states[1] = mark_##SUFFIX<true>;                                                                         \
        switch (lanes) {                                                                                           \
        case 4: k.filter = filter_levels_##SUFFIX<4>; break;                                                       \
        case 8: k.filter = filter_levels_##SUFFIX<8>; break;                                                       \
        default: k.filter = filter_levels_##SUFFIX<0>; break;                                                      \
        }                                                                                                          \
        k.round = round_whole_##SUFFIX;                                                                            \
        return k;                                                                                                  \
    }

ELEVPACK_WHOLE_KERNELS(plain, )
#ifdef ELEVPACK_X86_KERNELS
ELEVPACK_WHOLE_KERNELS(avx2, __attribute__((target("avx2,fma"))))

// Across columns with AVX2, written out: four output columns a step, their
// products summed pairwise across the lanes (whole numbers below 2^53, so
// the order is free).
template <int Lanes>
__attribute__((target("avx2,fma"))) void filter_levels_avx2_four(const double* acc, const std::int64_t* first,
                                                                 const double* tap, std::int64_t lanes,
                                                                 std::int64_t width, double* num) {
    const std::int64_t n = Lanes > 0 ? Lanes : lanes;
    std::int64_t i = 0;
    for (; i + 4 <= width; i += 4) {
        const double* t = tap + i * n;
        __m256d m[4];
        for (int c = 0; c < 4; ++c) {
            const double* g = acc + first[i + c];
            __m256d s = _mm256_mul_pd(_mm256_loadu_pd(t + c * n), _mm256_loadu_pd(g));
            for (std::int64_t k = 4; k < n; k += 4)
                s = _mm256_fmadd_pd(_mm256_loadu_pd(t + c * n + k), _mm256_loadu_pd(g + k), s);
            m[c] = s;
        }
        const __m256d h01 = _mm256_hadd_pd(m[0], m[1]);
        const __m256d h23 = _mm256_hadd_pd(m[2], m[3]);
        const __m256d low = _mm256_permute2f128_pd(h01, h23, 0x20);
        const __m256d high = _mm256_permute2f128_pd(h01, h23, 0x31);
        _mm256_storeu_pd(num + i, _mm256_add_pd(low, high));
    }
    if (i < width) filter_levels_avx2<Lanes>(acc + 0, first + i, tap + i * n, n, width - i, num + i);
}

// round_whole with AVX2, written out: the quotient rounded by the
// processor's own rounding, and each level's 16 bits picked straight out of
// the four doubles.
__attribute__((target("avx2,fma"))) void round_whole_avx2_four(const double* num, const double* total,
                                                               const double* inverse, double down, double inverse_down,
                                                               std::int64_t width, std::uint16_t* levels) {
    const __m256d by_down = _mm256_set1_pd(down), by_inverse = _mm256_set1_pd(inverse_down);
    const __m256d magic = _mm256_set1_pd(6755399441055744.0), one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d sign = _mm256_set1_pd(-0.0), half = _mm256_set1_pd(0.5);
    const __m256d slack = _mm256_set1_pd(1.0 / 562949953421312.0);  // 2^-49, four times the error's bound
    // Bytes 0 and 1 of each 64-bit lane, to the front of each 128-bit half.
    const __m256i pick = _mm256_setr_epi8(0, 1, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 8, 9, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    std::int64_t i = 0;
    for (; i + 4 <= width; i += 4) {
        const __m256d n = _mm256_loadu_pd(num + i);
        const __m256d d = _mm256_mul_pd(_mm256_loadu_pd(total + i), by_down);
        const __m256d q = _mm256_mul_pd(_mm256_mul_pd(n, _mm256_loadu_pd(inverse + i)), by_inverse);
        __m256d r = _mm256_round_pd(q, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // q is within |q| x 2^-51 of the quotient: where it lies farther
        // than that from a half, r is the quotient rounded, and the exact
        // settling is needed only for the rest (ties among them).
        const __m256d size = _mm256_andnot_pd(sign, q);
        const __m256d off = _mm256_andnot_pd(sign, _mm256_sub_pd(q, r));
        const __m256d near_half = _mm256_cmp_pd(_mm256_fmadd_pd(size, slack, off), half, _CMP_GE_OQ);
        if (_mm256_movemask_pd(near_half) != 0) {
            const __m256d e = _mm256_fnmadd_pd(r, d, n);  // n - r d, exactly
            const __m256d e2 = _mm256_add_pd(e, e);
            const __m256d minus_d = _mm256_sub_pd(zero, d);
            const __m256d up = _mm256_or_pd(
                _mm256_cmp_pd(e2, d, _CMP_GT_OQ),
                _mm256_and_pd(_mm256_cmp_pd(e2, d, _CMP_EQ_OQ), _mm256_cmp_pd(n, zero, _CMP_GT_OQ)));
            const __m256d below = _mm256_or_pd(
                _mm256_cmp_pd(e2, minus_d, _CMP_LT_OQ),
                _mm256_and_pd(_mm256_cmp_pd(e2, minus_d, _CMP_EQ_OQ), _mm256_cmp_pd(n, zero, _CMP_LT_OQ)));
            r = _mm256_sub_pd(_mm256_add_pd(r, _mm256_and_pd(up, one)), _mm256_and_pd(below, one));
        }
        const __m256i bits = _mm256_shuffle_epi8(_mm256_castpd_si256(_mm256_add_pd(r, magic)), pick);
        const __m128i four = _mm_unpacklo_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + i), four);
    }
    if (i < width) round_whole_avx2(num + i, total + i, inverse + i, down, inverse_down, width - i, levels + i);
}
#endif

WholeKernels whole_kernels(const GridInfo& grid, const ScaleSettings& settings, std::int64_t lanes) {
    const bool swap = stored_words_swapped(grid.byte_order);
    const bool nodata = nodata_rule(grid.nodata).matches_any;
#ifdef ELEVPACK_X86_KERNELS
    if (usable_kernel_level(KernelLevel::best) >= KernelLevel::avx2) {
        WholeKernels k = whole_kernels_avx2(swap, settings.clamp, nodata, lanes);
        switch (lanes) {
        case 4: k.filter = filter_levels_avx2_four<4>; break;
        case 8: k.filter = filter_levels_avx2_four<8>; break;
        default: k.filter = filter_levels_avx2_four<0>; break;
        }
        k.round = round_whole_avx2_four;
        return k;
    }
#endif
    return whole_kernels_plain(swap, settings.clamp, nodata, lanes);
}

// What every band of the pass reads.
struct WholeTables {
    ResampleAxis cx, cy;
    DoubleRule rule;
    LevelRule level;  // the clamping count and the exact sums at no-data's edge
    bool nodata = false;
    std::uint16_t nodata_word = 0;  // the no-data sample as stored
    WholeKernels kernels{};
    // Output column i reads samples first[i] .. first[i] + taps - 1, with
    // weights tap[i x lanes + k] (0 past its own), total[i] their sum and
    // inverse[i] its inverse.
    std::int64_t taps = 1, lanes = 4;
    std::unique_ptr<std::int64_t[]> first;
    std::unique_ptr<double[]> tap, total, inverse;
    // The band is computed in strips of `strip` output columns; the samples
    // strip s reads are from[s] .. end[s] - 1, and local[i] is first[i]
    // counted from its strip's from.
    std::int64_t strip = 256, strip_samples = 0;  // the most samples a strip reads
    std::unique_ptr<std::int64_t[]> from, end, local;
    std::int64_t band_rows = 0;  // the most source rows a band reads
};

// One slot's working memory: a strip of each of the band's source rows as
// levels and states, then an output row's sums of them.
struct WholeScratch {
    std::unique_ptr<double[]> levels, acc, num;  // acc: strip_samples + lanes, the spare end 0
    std::unique_ptr<std::uint8_t[]> states, state;
};

bool prepare_whole(WholeTables& t, const GridInfo& grid, const ScaleSettings& settings) {
    const ResampleAxis& cx = t.cx;
    const std::int64_t w = cx.samples, width = cx.pixels;
    if (!allocate(t.first, width) || !allocate(t.total, width) || !allocate(t.inverse, width)) return false;
    for (std::int64_t i = 0; i < width; ++i) {
        std::int64_t lo, hi;
        axis_reach(cx, i, lo, hi);
        t.first[i] = lo;
        t.taps = std::max(t.taps, hi - lo + 1);
    }
    t.lanes = (t.taps + 3) / 4 * 4;
    if (!allocate(t.tap, width * t.lanes)) return false;
    for (std::int64_t i = 0; i < width; ++i) {
        // Moved left where it would run past the row's end.
        const std::int64_t lo = std::min(t.first[i], w - t.taps);
        double sum = 0;
        for (std::int64_t k = 0; k < t.taps; ++k) {
            const double weight = static_cast<double>(axis_weight(cx, lo + k, i));
            t.tap[i * t.lanes + k] = weight;
            sum += weight;
        }
        t.first[i] = lo;
        t.total[i] = sum;
        t.inverse[i] = 1.0 / sum;
    }
    const LevelFormula f = make_level_formula(settings);
    t.rule.nodata = nodata_rule(grid.nodata).bits;
    t.rule.low = f.clamp_low;
    t.rule.high = f.clamp_high;
    t.rule.minus = static_cast<double>(f.minus);
    t.rule.times = static_cast<double>(f.times);
    t.rule.plus = static_cast<double>(f.plus);
    t.rule.shift = static_cast<double>(f.plus - f.minus * f.times);
    t.level = make_level_rule(grid, settings);
    t.nodata = t.level.nodata.matches_any;
    const std::uint16_t bits = t.level.nodata.bits;
    t.nodata_word = stored_words_swapped(grid.byte_order) ? static_cast<std::uint16_t>(bits << 8 | bits >> 8) : bits;
    t.kernels = whole_kernels(grid, settings, t.lanes);
    // Strips whose levels and states for every source row of a band stay
    // within strip_bytes, down to 4 columns.
    auto span_of = [&](std::int64_t c0, std::int64_t c1) { return std::min(w, t.first[c1 - 1] + t.lanes) - t.first[c0]; };
    auto most_span = [&](std::int64_t strip) {
        std::int64_t most = 0;
        for (std::int64_t c0 = 0; c0 < width; c0 += strip) most = std::max(most, span_of(c0, std::min(width, c0 + strip)));
        return most;
    };
    constexpr std::int64_t strip_bytes = 512 * 1024;
    t.strip = 512;
    while (t.strip > 4 && most_span(t.strip) * t.band_rows * 9 > strip_bytes) t.strip /= 2;
    t.strip_samples = most_span(t.strip);
    const std::int64_t strips = (width + t.strip - 1) / t.strip;
    if (!allocate(t.from, strips) || !allocate(t.end, strips) || !allocate(t.local, width)) return false;
    for (std::int64_t k = 0; k < strips; ++k) {
        const std::int64_t c0 = k * t.strip, c1 = std::min(width, c0 + t.strip);
        t.from[k] = t.first[c0];
        t.end[k] = t.first[c0] + span_of(c0, c1);
        for (std::int64_t i = c0; i < c1; ++i) t.local[i] = t.first[i] - t.from[k];
    }
    return true;
}

bool prepare_whole_scratch(WholeScratch& s, const WholeTables& t) {
    const std::int64_t n = t.strip_samples;
    return allocate_unwritten(s.levels, t.band_rows * n) && allocate_unwritten(s.states, t.band_rows * n) &&
           allocate(s.acc, n + t.lanes) && allocate(s.num, t.strip) && allocate(s.state, n + 8);
}

// Which of 1 (every sample valid) and 2 (every sample no-data) all `count`
// bytes from p are: bit 0 set when all are 1, bit 1 when all are 2.
inline unsigned byte_states(const std::uint8_t* p, std::int64_t count) {
    constexpr std::uint64_t ones = 0x0101010101010101u, twos = 0x0202020202020202u;
    std::uint64_t off1 = 0, off2 = 0;  // bits that differ from all 1s, from all 2s
    std::int64_t k = 0;
    for (; k + 8 <= count; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + k, 8);
        off1 |= word ^ ones;
        off2 |= word ^ twos;
    }
    if (k < count && count >= 8) {
        // The last 8 bytes, some of them looked at already.
        std::uint64_t word;
        std::memcpy(&word, p + count - 8, 8);
        off1 |= word ^ ones;
        off2 |= word ^ twos;
    } else if (k < count) {
        // Fewer than 8: one word, the bytes past the range masked off (the
        // states have 8 spare bytes at their end).
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t mask = ~std::uint64_t{0} >> (64 - 8 * count);
        off1 |= (word ^ ones) & mask;
        off2 |= (word ^ twos) & mask;
    }
    return (off1 == 0 ? 1u : 0u) | (off2 == 0 ? 2u : 0u);
}

// round(num / den) as pixel_level, for whole numbers in doubles (|num|,
// 2 den < 2^53): the quotient rounded, then settled from the exact
// remainder.
inline std::uint16_t whole_level(double n, double d) {
    constexpr double magic = 6755399441055744.0;  // 1.5 x 2^52
    if (d == 0) return 0;
    double r = (n / d + magic) - magic;
    const double e2 = 2 * (n - r * d);
    if (e2 > d || (e2 == d && n > 0)) r += 1;
    if (e2 < -d || (e2 == -d && n < 0)) r -= 1;
    const double shifted = r + magic;
    std::uint64_t pattern;
    std::memcpy(&pattern, &shifted, 8);
    return static_cast<std::uint16_t>(pattern);
}

// The exact level of pixel i of output row j (source rows y0..y1), some of
// whose samples are no-data, from its sum of levels `num`: the weights of the
// valid samples summed, their validity read from the strip's states of the
// band's rows (from row r0 on).
std::uint16_t level_at_nodata_edge(const WholeTables& t, const WholeScratch& s, double num, std::int64_t i,
                                   std::int64_t j, std::int64_t y0, std::int64_t y1, std::int64_t r0) {
    std::int64_t den = 0;
    const double* tap = t.tap.get() + i * t.lanes;
    const std::uint8_t* states = s.states.get() + t.local[i];
    for (std::int64_t y = y0; y <= y1; ++y) {
        const std::uint8_t* state = states + (y - r0) * t.strip_samples;
        std::int64_t across = 0;
        for (std::int64_t k = 0; k < t.taps; ++k)
            across += static_cast<std::int64_t>(tap[k]) & -static_cast<std::int64_t>(state[k] == 1);
        den += axis_weight(t.cy, y, j) * across;
    }
    return whole_level(num, static_cast<double>(den));
}

// The pixels c0 .. c1 - 1 (a strip) of output row j under which some sample
// is no-data: none valid, no-data; some, level_at_nodata_edge. Looked at in
// runs of 32 columns, then 4, most of which are all valid or all no-data.
void settle_nodata_edges(const WholeTables& t, const WholeScratch& s, std::int64_t j, std::int64_t y0,
                         std::int64_t y1, std::int64_t r0, std::int64_t c0, std::int64_t c1, std::uint16_t* levels) {
    const std::uint8_t* state = s.state.get();
    const std::int64_t* local = t.local.get();
    // Whether every pixel a .. b - 1 is settled: all valid, or all no-data.
    auto settled = [&](std::int64_t a, std::int64_t b) {
        const unsigned run = byte_states(state + local[a], local[b - 1] + t.taps - local[a]);
        if (run & 2u) std::fill(levels + a, levels + b, std::uint16_t{0});
        return run != 0;
    };
    for (std::int64_t a32 = c0; a32 < c1; a32 += 32) {
        const std::int64_t b32 = std::min(c1, a32 + 32);
        if (settled(a32, b32)) continue;
        for (std::int64_t a4 = a32; a4 < b32; a4 += 4) {
            const std::int64_t b4 = std::min(b32, a4 + 4);
            if (settled(a4, b4)) continue;
            for (std::int64_t i = a4; i < b4; ++i)
                if (!settled(i, i + 1)) levels[i] = level_at_nodata_edge(t, s, s.num[i - c0], i, j, y0, y1, r0);
        }
    }
}

// A band's output rows, a strip of columns at a time: the strip's part of
// each source row is made levels and states once, and stays in the
// processor's near caches while every output row of the band is made from
// them.
void compute_whole_band(const BandDriver& d, BandSlot& slot) {
    const WholeTables& t = *static_cast<const WholeTables*>(d.shared);
    WholeScratch& s = *static_cast<WholeScratch*>(slot.engine);
    const WholeKernels& k = t.kernels;
    const std::int64_t first = band_first(d.plan, slot.band), w = t.cx.samples, width = t.cx.pixels;
    const std::int64_t r0 = rows_first(d.plan, first), r1 = rows_last(d.plan, slot.end - 1);
    const std::int64_t n = t.strip_samples;
    for (std::int64_t c0 = 0, strip = 0; c0 < width; c0 += t.strip, ++strip) {
        const std::int64_t c1 = std::min(width, c0 + t.strip);
        const std::int64_t x0 = t.from[strip], count = t.end[strip] - x0;
        for (std::int64_t y = r0; y <= r1; ++y) {
            const unsigned char* row = d.row(y) + 2 * x0;
            k.levels(row, count, t.rule, s.levels.get() + (y - r0) * n);
            if (t.nodata) k.states[1](row, count, t.nodata_word, s.states.get() + (y - r0) * n);
        }
        for (std::int64_t j = first; j < slot.end; ++j) {
            std::int64_t y0, y1;
            axis_reach(t.cy, j, y0, y1);
            const double* rows[3];
            double weights[3];
            int taken = 0;
            double down = 0;
            for (std::int64_t y = y0; y <= y1; ++y) {
                const auto weight = static_cast<double>(axis_weight(t.cy, y, j));
                if (weight == 0) continue;
                const double* levels = s.levels.get() + (y - r0) * n;
                const std::uint8_t* states = s.states.get() + (y - r0) * n;
                if (taken < 3) {
                    rows[taken] = levels;
                    weights[taken] = weight;
                    if (taken == 2) k.sum[2](s.acc.get(), rows, weights, count);
                } else {
                    k.add(s.acc.get(), levels, weight, count);
                }
                if (t.nodata) {
                    if (taken == 0) {
                        std::memcpy(s.state.get(), states, static_cast<std::size_t>(count));
                    } else {
                        k.merge(s.state.get(), states, count);
                    }
                }
                ++taken;
                down += weight;
            }
            if (taken < 3) k.sum[taken - 1](s.acc.get(), rows, weights, count);
            std::uint16_t* out = slot.levels.get() + (j - first) * width;
            k.filter(s.acc.get(), t.local.get() + c0, t.tap.get() + c0 * t.lanes, t.lanes, c1 - c0, s.num.get());
            k.round(s.num.get(), t.total.get() + c0, t.inverse.get() + c0, down, 1.0 / down, c1 - c0, out + c0);
            if (t.nodata) settle_nodata_edges(t, s, j, y0, y1, r0, c0, c1, out);
        }
    }
    if (t.level.level.clamp) {
        std::int64_t clamped = 0, level;
        for (std::int64_t y = band_owned_first(d.plan, slot.band); y <= r1; ++y) {
            const unsigned char* row = d.row(y);
            for (std::int64_t x = 0; x < w; ++x) sample_level(row + 2 * x, t.level, level, clamped);
        }
        slot.clamped = clamped;
    }
}

// The band passes over a feed of samples, with `Scratch` the working memory
// of each slot (made by `make`) and `compute` a band's pass.
template <typename Scratch, typename Make>
ResampleResult run_feed_bands(const SampleFeed& feed, const BandPlan& plan, std::int64_t width, Workers& workers,
                              void (*compute)(const BandDriver&, BandSlot&), const void* shared, Make&& make,
                              LevelRow on_row, void* context, const PassProgress* progress) {
    ResampleResult result;
    BandDriver d;
    d.plan = plan;
    d.width = width;
    d.row_bytes = 2 * feed.columns;
    d.compute = compute;
    d.shared = shared;
    d.on_row = on_row;
    d.context = context;
    std::unique_ptr<Scratch[]> scratch;
    const std::int64_t read_ahead = feed.read_rows ? read_rows_at_once(d.row_bytes) : 0;
    if (prepare_driver(d, workers, read_ahead))
        scratch.reset(new (std::nothrow) Scratch[static_cast<std::size_t>(d.in_flight)]);
    if (!scratch) {
        result.out_of_memory = true;
        return result;
    }
    for (std::int64_t i = 0; i < d.in_flight; ++i) {
        if (!make(scratch[static_cast<std::size_t>(i)])) {
            result.out_of_memory = true;
            return result;
        }
        d.slots[static_cast<std::size_t>(i)].engine = &scratch[static_cast<std::size_t>(i)];
    }
    result.pass = drive_bands(d, [&](auto&& take) {
        if (feed.read_rows) return read_into_ring(d, feed, progress);
        return for_each_feed_piece(
            feed, [&](const unsigned char* bytes, std::int64_t count) { return take(bytes, 2 * count); }, progress);
    });
    result.clamped = d.clamped;
    return result;
}

template <typename Acc>
void compute_filter_band(const BandDriver& d, BandSlot& slot) {
    Resampler<Acc>& r = *static_cast<Resampler<Acc>*>(slot.engine);
    const std::int64_t w = r.cx.samples;
    stream_band(d, slot, r, [w](Resampler<Acc>& pass, const unsigned char* row) { pass.piece(row, w); });
}

// The integer filter (Resampler) in bands, or streaming where a band would
// need too many source rows.
template <typename Acc>
ResampleResult run_filter_bands(const SampleFeed& feed, const ResampleAxis& cx, const ResampleAxis& cy,
                                const LevelRule& rule, Workers& workers, LevelRow on_row, void* context,
                                const PassProgress* progress) {
    BandPlan plan;
    if (!plan_bands(cy, cx.pixels, 2 * cx.samples, plan))
        return run_filter<Acc>(feed, cx, cy, rule, on_row, context, progress);
    auto make = [&](Resampler<Acc>& r) {
        r.cx = cx;
        r.cy = cy;
        r.rule = rule;
        return r.prepare();
    };
    return run_feed_bands<Resampler<Acc>>(feed, plan, cx.pixels, workers, compute_filter_band<Acc>, nullptr, make,
                                          on_row, context, progress);
}

ResampleResult run_whole_bands(const SampleFeed& feed, const ResampleAxis& cx, const ResampleAxis& cy,
                               const GridInfo& grid, const ScaleSettings& settings, Workers& workers, LevelRow on_row,
                               void* context, const PassProgress* progress) {
    BandPlan plan;
    if (!plan_bands(cy, cx.pixels, 2 * cx.samples, plan))
        return run_exact_double(feed, cx, cy, grid, settings, on_row, context, progress);
    WholeTables tables;
    tables.cx = cx;
    tables.cy = cy;
    tables.band_rows = plan.most_rows;
    if (!prepare_whole(tables, grid, settings)) {
        ResampleResult result;
        result.out_of_memory = true;
        return result;
    }
    auto make = [&](WholeScratch& s) { return prepare_whole_scratch(s, tables); };
    return run_feed_bands<WholeScratch>(feed, plan, cx.pixels, workers, compute_whole_band, &tables, make, on_row,
                                        context, progress);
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

std::int64_t resample_band_rows(const ResampleAxis& columns, const ResampleAxis& rows, bool as_numbers) {
    BandPlan plan;
    const std::int64_t sample_bytes = as_numbers ? 16 : 2;  // a (level, validity) pair, or a stored sample
    return plan_bands(rows, columns.pixels, sample_bytes * columns.samples, plan) ? plan.band_rows : 0;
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
                             const PassProgress* progress, ResamplePath path, Workers* workers) {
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
    Workers one;  // no pool given: every band where it is submitted
    Workers& pool = workers ? *workers : one;
    if (path == ResamplePath::fastest && double_path_fits(cx, cy, settings))
        return run_whole_bands(feed, cx, cy, grid, settings, pool, on_row, context, progress);
    if (sums == ResampleSums::fit_64 && path != ResamplePath::filter_128)
        return run_filter_bands<std::int64_t>(feed, cx, cy, rule, pool, on_row, context, progress);
    return run_filter_bands<Wide>(feed, cx, cy, rule, pool, on_row, context, progress);
}

namespace {

bool put_pairs_row(void* context, const double* pairs, std::int64_t) {
    return static_cast<ExactResampler*>(context)->pairs_row(pairs);
}

bool take_pairs_row(void* context, const double* pairs, std::int64_t count) {
    return take_piece(*static_cast<BandDriver*>(context), reinterpret_cast<const unsigned char*>(pairs), 16 * count);
}

// The plain kernels, so that every processor sums in the same order and
// gives the same image.
bool prepare_heights(ExactResampler& r, const ScaleSettings& settings) {
    if (!r.prepare(GridInfo{}, settings)) return false;
    r.kernels = kernels_plain(false, false, false, r.lanes);
    r.kernels.round = round_heights;
    return true;
}

void compute_heights_band(const BandDriver& d, BandSlot& slot) {
    stream_band(d, slot, *static_cast<ExactResampler*>(slot.engine), [](ExactResampler& pass, const unsigned char* row) {
        pass.pairs_row(reinterpret_cast<const double*>(row));
    });
}

}  // namespace

ResampleResult resample_band(BandSource& band, const Region& window, BandBuffers& buffers,
                             const ScaleSettings& settings, std::int32_t width, std::int32_t height, LevelRow on_row,
                             void* context, const PassProgress* progress, Workers* workers) {
    ResampleResult result;
    const std::int64_t w = region_width(window), h = region_height(window);
    if (w <= 0 || h <= 0 || width <= 0 || height <= 0) return result;
    if (w == width && h == height) {
        const BandConversion c = convert_band(band, window, settings, buffers, LevelRows{on_row, context}, progress);
        result.pass = c.pass;
        result.clamped = c.clamped;
        return result;
    }
    const ResampleAxis cx = make_resample_axis(w, width), cy = make_resample_axis(h, height);
    std::unique_ptr<double[]> pairs;
    BandPlan plan;
    if (!plan_bands(cy, width, 16 * w, plan)) {
        ExactResampler r;
        r.cx = cx;
        r.cy = cy;
        r.on_row = on_row;
        r.context = context;
        if (!prepare_heights(r, settings) || !allocate(pairs, 2 * w)) {
            result.out_of_memory = true;
            return result;
        }
        const BandConversion c =
            band_level_pairs(band, window, settings, buffers, pairs.get(), put_pairs_row, &r, progress);
        result.pass = c.pass;
        if (result.pass == PassResult::ok && !r.finish()) result.pass = PassResult::sink_failed;
        result.clamped = c.clamped;
        return result;
    }
    Workers one;
    BandDriver d;
    d.plan = plan;
    d.width = width;
    d.row_bytes = 16 * w;
    d.compute = compute_heights_band;
    d.on_row = on_row;
    d.context = context;
    std::unique_ptr<ExactResampler[]> passes;
    if (prepare_driver(d, workers ? *workers : one) && allocate(pairs, 2 * w))
        passes.reset(new (std::nothrow) ExactResampler[static_cast<std::size_t>(d.in_flight)]);
    if (!passes) {
        result.out_of_memory = true;
        return result;
    }
    for (std::int64_t i = 0; i < d.in_flight; ++i) {
        ExactResampler& r = passes[static_cast<std::size_t>(i)];
        r.cx = cx;
        r.cy = cy;
        if (!prepare_heights(r, settings)) {
            result.out_of_memory = true;
            return result;
        }
        d.slots[static_cast<std::size_t>(i)].engine = &r;
    }
    BandConversion c;
    result.pass = drive_bands(d, [&](auto&&) {
        c = band_level_pairs(band, window, settings, buffers, pairs.get(), take_pairs_row, &d, progress);
        return c.pass;
    });
    result.clamped = c.clamped;
    return result;
}

ResampleResult resample_region(GridReader& reader, const Region& region, const GridInfo& grid,
                               const ScaleSettings& settings, std::int32_t width, std::int32_t height,
                               LevelRow on_row, void* context, const PassProgress* progress, ResamplePath path,
                               Workers* workers) {
    GridRegion at{&reader, region};
    return resample_feed(grid_region_feed(at), grid, settings, width, height, on_row, context, progress, path,
                         workers);
}
