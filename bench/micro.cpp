// Micro-benchmarks of the two per-row kernels, in samples per second, on one
// core with the row in cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "raster/pixel_levels.h"
#include "raster/value_scaling.h"

namespace {

// A row of plausible terrain with some no-data.
std::vector<unsigned char> make_row(std::int64_t count) {
    std::vector<unsigned char> row(static_cast<std::size_t>(count) * 2);
    std::uint32_t state = 12345;
    std::int32_t h = 1000;
    for (std::int64_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        h += static_cast<std::int32_t>(state >> 29) - 3;
        const std::int32_t v = (state >> 24) % 5 == 0 ? -9999 : h;
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        row[2 * i] = static_cast<unsigned char>(bits >> 8);
        row[2 * i + 1] = static_cast<unsigned char>(bits & 0xFF);
    }
    return row;
}

void BM_convert_row(benchmark::State& state, bool scaled, KernelLevel kernel) {
    const std::int64_t n = state.range(0);
    const auto row = make_row(n);
    std::vector<unsigned char> out(static_cast<std::size_t>(n) * 3);
    GridInfo grid;
    ScaleSettings s;
    if (scaled) {
        s.scale = s.normalize = true;
        s.min_value = 12;
        s.coefficient = 22;
    }
    const PixelRule rule = make_pixel_rule(grid, s);
    for (auto _ : state) {
        convert_row_with(kernel, row.data(), n, rule, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_scan_row(benchmark::State& state, KernelLevel kernel) {
    const std::int64_t n = state.range(0);
    const auto row = make_row(n);
    const GridInfo grid;  // no-data -9999
    for (auto _ : state) {
        ValueRange range;
        scan_row_with(kernel, row.data(), n, make_scan_rule(grid), range);
        benchmark::DoNotOptimize(range);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_convert_row, raw, false, KernelLevel::ssse3)->Arg(4800)->Arg(65535);
BENCHMARK_CAPTURE(BM_convert_row, normalized, true, KernelLevel::ssse3)->Arg(4800)->Arg(65535);
BENCHMARK_CAPTURE(BM_convert_row, normalized_sse2, true, KernelLevel::sse2)->Arg(4800);
BENCHMARK_CAPTURE(BM_convert_row, normalized_portable, true, KernelLevel::portable)->Arg(4800);
BENCHMARK_CAPTURE(BM_scan_row, best, KernelLevel::best)->Arg(4800)->Arg(65535);
BENCHMARK_CAPTURE(BM_scan_row, sse2, KernelLevel::sse2)->Arg(4800);
BENCHMARK_CAPTURE(BM_scan_row, portable, KernelLevel::portable)->Arg(4800);

BENCHMARK_MAIN();
