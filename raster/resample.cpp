#include "raster/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <utility>

#include "raster/samples.h"

namespace {

using Wide = __int128;
using WideUnsigned = unsigned __int128;

// ---- The level of one sample, before any rounding or wrap -------------------

struct LevelRule {
    NodataRule nodata;
    ByteOrder order = ByteOrder::big_endian;
    bool clamp = false;
    std::int32_t clamp_low = -32768;
    std::int32_t clamp_high = 32767;
    std::int64_t minus = 0;
    std::int64_t times = 1;
    std::int64_t plus = 0;
};

LevelRule make_level_rule(const GridInfo& grid, const ScaleSettings& settings) {
    LevelRule rule;
    rule.nodata = nodata_rule(grid.nodata);
    rule.order = grid.byte_order;
    rule.clamp = settings.clamp;
    rule.clamp_low = settings.clamp_low;
    rule.clamp_high = settings.clamp_high;
    rule.minus = settings.min_value;
    rule.times = settings.coefficient;
    rule.plus = level_offset(settings);
    return rule;
}

// False for a no-data sample. |level| < 2^48: |v - minimum| <= 65535 and
// the coefficient is a 32-bit number.
inline bool sample_level(const unsigned char* p, const LevelRule& rule, std::int64_t& level,
                         std::int64_t& clamped) {
    const std::uint16_t bits = sample_bits(p, rule.order);
    if (rule.nodata.matches_any && bits == rule.nodata.bits) return false;
    std::int32_t v = static_cast<std::int16_t>(bits);
    if (rule.clamp) {
        const std::int32_t c = std::clamp(v, rule.clamp_low, rule.clamp_high);
        clamped += c != v;
        v = c;
    }
    level = (std::int64_t{v} - rule.minus) * rule.times + rule.plus;
    return true;
}

// The largest |level| any sample can have under these settings.
std::int64_t level_bound(const ScaleSettings& settings) {
    const LevelRule rule = make_level_rule(GridInfo{}, settings);
    const std::int64_t low = settings.clamp ? settings.clamp_low : -32768;
    const std::int64_t high = settings.clamp ? settings.clamp_high : 32767;
    const std::int64_t a = (low - rule.minus) * rule.times + rule.plus;
    const std::int64_t b = (high - rule.minus) * rule.times + rule.plus;
    return std::max<std::int64_t>({a < 0 ? -a : a, b < 0 ? -b : b, 1});
}

// The most weight one output place can gather along an axis.
WideUnsigned axis_weight_bound(const ResampleAxis& axis) {
    if (!axis.shrinking) return static_cast<WideUnsigned>(axis.span);  // two weights that sum to span
    if (axis.target_step == 0) return static_cast<WideUnsigned>(axis.samples);  // every sample, weight 1
    // Samples within span of the place, at most span each.
    const auto span = static_cast<WideUnsigned>(axis.span);
    return span * (2 * span / static_cast<WideUnsigned>(axis.target_step) + 1);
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
ResampleResult run_filter(GridReader& reader, const Region& region, const ResampleAxis& cx,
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
    result.pass = for_each_region_piece(
        reader, region, [&](const unsigned char* bytes, std::int64_t count) { return r.piece(bytes, count); },
        progress);
    if (result.pass == PassResult::ok && !r.finish()) result.pass = PassResult::sink_failed;
    result.clamped = r.clamped;
    return result;
}

// The image the size of the region: each pixel its own sample's level.
ResampleResult run_direct(GridReader& reader, const Region& region, const LevelRule& rule, LevelRow on_row,
                          void* context, const PassProgress* progress) {
    ResampleResult result;
    const std::int64_t width = region_width(region);
    std::unique_ptr<std::uint16_t[]> levels;
    if (!allocate(levels, width)) {
        result.out_of_memory = true;
        return result;
    }
    std::int64_t x = 0, clamped = 0;
    result.pass = for_each_region_piece(
        reader, region,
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

ResampleResult resample_region(GridReader& reader, const Region& region, const GridInfo& grid,
                               const ScaleSettings& settings, std::int32_t width, std::int32_t height,
                               LevelRow on_row, void* context, const PassProgress* progress, ResamplePath path) {
    const LevelRule rule = make_level_rule(grid, settings);
    ResampleResult result;
    if (region_width(region) <= 0 || region_height(region) <= 0 || width <= 0 || height <= 0) return result;
    if (path == ResamplePath::fastest && region_width(region) == width && region_height(region) == height)
        return run_direct(reader, region, rule, on_row, context, progress);
    const ResampleAxis cx = make_resample_axis(region_width(region), width);
    const ResampleAxis cy = make_resample_axis(region_height(region), height);
    const ResampleSums sums = resample_sums(cx, cy, settings);
    if (sums == ResampleSums::too_wide) {
        result.too_wide = true;
        return result;
    }
    if (sums == ResampleSums::fit_64 && path != ResamplePath::filter_128)
        return run_filter<std::int64_t>(reader, region, cx, cy, rule, on_row, context, progress);
    return run_filter<Wide>(reader, region, cx, cy, rule, on_row, context, progress);
}
