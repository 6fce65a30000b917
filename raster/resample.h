// Resampling: the selected region of w x h samples becomes an image of
// width x height pixels, computed exactly.
//
// The rule:
// - output column i (0..width-1) sits at source column u = i (w-1) / (width-1)
//   (u = 0 when width is 1), and likewise for rows, so the corner pixels sit
//   on the corner samples;
// - each sample is first its level before any rounding or 16-bit wrap,
//   L = (v - minimum) x coefficient + offset (v itself for the raw settings),
//   v clamped first when clamping is on;
// - a triangle filter of radius max(1, (w-1)/(width-1)) across columns and
//   likewise across rows; along an axis the weight of source column x for
//   column i is max(0, D - |x (width-1) - i (w-1)|) / D, D = max(w-1, width-1)
//   (every weight is 1 when w and width are both 1), the product of both axes
//   for a sample;
// - the pixel is round(sum weight x L / sum weight) over the valid samples,
//   halves away from zero, then its low 16 bits; no-data (0) when no valid
//   sample has weight.
// All sums are whole numbers (the weights are numerators over D, reduced by
// the common factor of both steps), so the rounding is exact. With width = w
// and height = h every pixel is its own sample's level.
//
// How it runs: the region's samples come in once, row after row (the walk of
// raster/grid_reader.h), on the caller's thread, into a ring of source rows.
// The output rows are cut into bands whose size depends on the shapes alone
// (resample_band_rows), never on the thread count; each band is a task for
// the run's workers (common/workers.h), which read the ring's rows it needs
// and compute its rows, and the caller's thread hands the finished rows to
// the callback in order, top row first. A band computes each of its rows with
// the same operations in the same order as one thread would, so the image has
// the same bytes for every thread count; with one thread (or no Workers)
// every band is computed where it is submitted. Memory is a few bands of
// source and output rows for each thread, whatever the region's size. A
// shape whose band would need more source rows than that (a shrink by
// hundreds down the rows) streams on one thread instead, in the memory of a
// few rows of the output's width: across columns, a shrinking axis spreads
// each sample into the two output columns beside it as it arrives, an
// enlarging one keeps the source row and reads two samples per output
// column; down the rows, a shrinking axis adds each filtered source row into
// the two output rows it touches, an enlarging one keeps the last two.
//
// Offers:
// - ResampleAxis / make_resample_axis: the steps of one axis;
// - resample_band_rows: the rows of a pass's bands;
// - resample_sums / ResampleSums: how wide the sums get, checked before a run;
// - resample_region: the pass, giving each output row of 16-bit levels
//   (0 = no-data) to a callback, top row first;
// - for_each_resampled_row: the same with a lambda;
// - resample_feed, resample_band: the same from any feed of samples, and from
//   a band read as numbers.
// Each takes the run's Workers (nullptr: one thread). A failed callback or a
// failed read stops the pass: nothing more is submitted, every band in
// flight is waited for, and the failure is returned.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/records.h"
#include "common/workers.h"
#include "raster/band_pass.h"
#include "raster/grid_reader.h"

// One axis, reduced: weights are numerators over `span`, and output place k
// sits at source place k x source_step / target_step.
struct ResampleAxis {
    std::int64_t samples = 0;      // w (or h)
    std::int64_t pixels = 0;       // width (or height)
    std::int64_t source_step = 0;  // (w - 1) / g
    std::int64_t target_step = 0;  // (width - 1) / g
    std::int64_t span = 1;         // D / g, at least 1
    bool shrinking = true;         // w >= width: each sample feeds at most two pixels
};

// g = gcd(w - 1, width - 1); both 1 when w and width are 1.
ResampleAxis make_resample_axis(std::int64_t samples, std::int64_t pixels);

// The output rows of each band of a pass (the last may have fewer), which
// depend on the shapes alone; 0 where one output row would need too many
// source rows and the pass streams on one thread. `as_numbers`: a band read
// as numbers (resample_band), whose rows take more memory.
std::int64_t resample_band_rows(const ResampleAxis& columns, const ResampleAxis& rows, bool as_numbers);

// What the sums need: 64 bits for any real grid, 128 bits for regions of many
// millions of samples per side, and beyond that the run is refused.
enum class ResampleSums { fit_64, fit_128, too_wide };

ResampleSums resample_sums(const ResampleAxis& columns, const ResampleAxis& rows, const ScaleSettings& settings);

// Takes one output row of `count` levels; false when its output failed.
using LevelRow = bool (*)(void* context, const std::uint16_t* levels, std::int64_t count);

struct ResampleResult {
    PassResult pass = PassResult::ok;
    std::int64_t clamped = 0;  // valid source samples brought into the clamping range
    bool too_wide = false;     // refused: see resample_sums
    bool out_of_memory = false;  // its rows could not be allocated
};

// How the pass computes: `fastest` lets an image the size of the region take
// the direct path (each pixel its sample's level) and picks the narrowest
// sums that cannot overflow; the others always run the filter with 64-bit
// or 128-bit sums (for tests: every path gives the same levels).
enum class ResamplePath { fastest, filter_64, filter_128 };

// The width x height image of `region` (both 1..65535), row after row.
ResampleResult resample_region(GridReader& reader, const Region& region, const GridInfo& grid,
                               const ScaleSettings& settings, std::int32_t width, std::int32_t height,
                               LevelRow on_row, void* context, const PassProgress* progress = nullptr,
                               ResamplePath path = ResamplePath::fastest, Workers* workers = nullptr);

template <typename OnRow>
ResampleResult for_each_resampled_row(GridReader& reader, const Region& region, const GridInfo& grid,
                                      const ScaleSettings& settings, std::int32_t width, std::int32_t height,
                                      OnRow&& on_row, const PassProgress* progress = nullptr,
                                      ResamplePath path = ResamplePath::fastest, Workers* workers = nullptr) {
    using Callable = std::remove_reference_t<OnRow>;
    auto call = [](void* context, const std::uint16_t* levels, std::int64_t count) {
        return static_cast<bool>((*static_cast<Callable*>(context))(levels, count));
    };
    return resample_region(reader, region, grid, settings, width, height, call, &on_row, progress, path, workers);
}

// The same from any feed of the region's samples (raster/grid_reader.h),
// whose stored samples `grid` describes (its byte order and no-data sample).
ResampleResult resample_feed(const SampleFeed& feed, const GridInfo& grid, const ScaleSettings& settings,
                             std::int32_t width, std::int32_t height, LevelRow on_row, void* context,
                             const PassProgress* progress = nullptr, ResamplePath path = ResamplePath::fastest,
                             Workers* workers = nullptr);

// A band read as numbers (raster/band_pass.h): the same filter on the
// levels before rounding (band_level_pairs), which keep a floating-point
// band's fractions; the sums are doubles, rounded half away from zero at the
// end. The image the size of the window is convert_band's.
ResampleResult resample_band(BandSource& band, const Region& window, BandBuffers& buffers,
                             const ScaleSettings& settings, std::int32_t width, std::int32_t height, LevelRow on_row,
                             void* context, const PassProgress* progress = nullptr, Workers* workers = nullptr);

