// Value scaling: a first pass over the selected region finds the smallest and
// largest valid samples, and from them a whole-number coefficient that
// stretches the values towards the top of the 16-bit range.
//
// Offers:
// - ValueRange / no_valid_sample: what the scan found;
// - ScanRule / make_scan_rule, scan_row / scan_row_with: one row folded into
//   a range, skipping no-data samples, with the fastest kernel this processor
//   runs or with a chosen one;
// - scan_value_range: the scan pass over a region;
// - ValueCensus / census_row / census_row_with / census_value_range: the same
//   pass with the valid and no-data samples counted too (elevpack -i), in
//   the same kernels;
// - compute_coefficient: the applied minimum and the coefficient.
//
// Nothing here prints; the run writes the messages from what these return.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "common/workers.h"
#include "raster/cpu_features.h"
#include "raster/grid_reader.h"
#include "raster/samples.h"

// Range of the valid samples seen. The start values are the extremes the other
// way round, so a region without a valid sample keeps them both.
struct ValueRange {
    std::int32_t min_value = 32767;
    std::int32_t max_value = -32768;
};

inline bool no_valid_sample(const ValueRange& r) {
    return r.min_value == 32767 && r.max_value == -32768;
}

struct ScanRule {
    NodataRule nodata;
    ByteOrder order = ByteOrder::big_endian;
};

inline ScanRule make_scan_rule(const GridInfo& grid) {
    return ScanRule{nodata_rule(grid.nodata), grid.byte_order};
}

// Folds `count` stored samples into `range`, skipping no-data samples.
void scan_row(const unsigned char* bytes, std::int64_t count, const ScanRule& rule, ValueRange& range);

// The kernels one by one, for tests and benchmarks; all give the same result,
// and a level the processor cannot run falls back to one it can.
void scan_row_with(KernelLevel level, const unsigned char* bytes, std::int64_t count, const ScanRule& rule,
                   ValueRange& range);

// The range of the valid samples and how many there were of each kind.
struct ValueCensus {
    ValueRange range;
    std::int64_t valid_samples = 0;
    std::int64_t nodata_samples = 0;
};

void census_row(const unsigned char* bytes, std::int64_t count, const ScanRule& rule, ValueCensus& census);
void census_row_with(KernelLevel level, const unsigned char* bytes, std::int64_t count, const ScanRule& rule,
                     ValueCensus& census);

struct CensusResult {
    PassResult pass = PassResult::ok;
    ValueCensus census;
};

// With workers of more than one thread, a file that can seek is read in
// bands of rows side by side (the result is the same).
CensusResult census_value_range(GridReader& reader, const Region& region, const GridInfo& grid,
                                const PassProgress* progress = nullptr, Workers* workers = nullptr);

struct ScanResult {
    PassResult pass = PassResult::ok;
    ValueRange range;
};

ScanResult scan_value_range(GridReader& reader, const Region& region, const GridInfo& grid,
                            const PassProgress* progress = nullptr, Workers* workers = nullptr);

struct Coefficient {
    std::int32_t min_value = 0;      // the minimum to apply
    std::int32_t coefficient = 1;
    bool nodata_area = false;        // no valid sample: nothing to scale
};

// Truncated toward zero, as a whole number: the fraction is dropped, so the
// top sample can land well below 65535 (about two thirds of it at worst with
// plain scaling, about half with normalisation). A largest sample of exactly
// 0 under plain scaling has nothing to scale and keeps coefficient 1.
Coefficient compute_coefficient(std::int32_t min_value, std::int32_t max_value, bool normalize);
