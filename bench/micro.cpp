// Micro-benchmarks of the two per-row kernels, in samples per second, on one
// core with the row in cache.
//
// Every kernel level this processor runs (only the portable one in a build
// with the portable kernels only), in both byte orders; the conversion also
// with clamping on, over the same row and scaling, so that the two figures
// of a pair show what clamping costs. Names read
// convert/<kernel>/<byte order>/<rule>/<row length> (TGA pixels),
// words-le/... and words-be/... (the 16-bit words of RAW and PNG), and
// scan/<kernel>/<byte order>/<row length>.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/convert_kernels.h"
#include "raster/value_scaling.h"

namespace {

// A row of rising terrain from 1000 m with one sample in five no-data, stored
// in `order`.
std::vector<unsigned char> make_row(std::int64_t count, ByteOrder order) {
    std::vector<unsigned char> row(static_cast<std::size_t>(count) * 2);
    std::uint32_t state = 12345;
    std::int32_t h = 1000;
    for (std::int64_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        h += static_cast<std::int32_t>(state >> 29) - 3;
        const std::int32_t v = (state >> 24) % 5 == 0 ? -9999 : h;
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        const auto high = static_cast<unsigned char>(bits >> 8), low = static_cast<unsigned char>(bits & 0xFF);
        row[2 * i] = order == ByteOrder::big_endian ? high : low;
        row[2 * i + 1] = order == ByteOrder::big_endian ? low : high;
    }
    return row;
}

enum class Rule { raw, normalized, clamped };

void convert(benchmark::State& state, KernelLevel kernel, PixelLayout layout, ByteOrder order, Rule which) {
    const std::int64_t n = state.range(0);
    const auto row = make_row(n, order);
    std::vector<unsigned char> out(static_cast<std::size_t>(n) * 3);
    GridInfo grid;
    grid.byte_order = order;
    ScaleSettings s;
    if (which != Rule::raw) {
        s.scale = s.normalize = true;
        s.min_value = 12;
        s.coefficient = 22;
    }
    if (which == Rule::clamped) {
        // A third of the valid samples of a 4800-sample row lie outside,
        // most of a 65535-sample one.
        s.clamp = true;
        s.clamp_low = 1500;
        s.clamp_high = 3000;
    }
    const PixelRule rule = make_pixel_rule(grid, s);
    std::int64_t clamped = 0;
    for (auto _ : state) {
        clamped += convert_row_with(kernel, row.data(), n, rule, layout, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(clamped);
    state.SetItemsProcessed(state.iterations() * n);
}

void scan(benchmark::State& state, KernelLevel kernel, ByteOrder order) {
    const std::int64_t n = state.range(0);
    const auto row = make_row(n, order);
    GridInfo grid;  // no-data -9999
    grid.byte_order = order;
    const ScanRule rule = make_scan_rule(grid);
    for (auto _ : state) {
        ValueRange range;
        scan_row_with(kernel, row.data(), n, rule, range);
        benchmark::DoNotOptimize(range);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The value report's kernels: the same scan with the no-data samples counted.
void census(benchmark::State& state, KernelLevel kernel, ByteOrder order) {
    const std::int64_t n = state.range(0);
    const auto row = make_row(n, order);
    GridInfo grid;  // no-data -9999
    grid.byte_order = order;
    const ScanRule rule = make_scan_rule(grid);
    for (auto _ : state) {
        ValueCensus c;
        census_row_with(kernel, row.data(), n, rule, c);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

struct Named {
    const char* name;
    KernelLevel level;
};

void register_all() {
    const Named kernels[] = {{"portable", KernelLevel::portable},
                             {"sse2", KernelLevel::sse2},
                             {"ssse3", KernelLevel::ssse3},
                             {"avx2", KernelLevel::avx2}};
    const std::pair<const char*, ByteOrder> orders[] = {{"big", ByteOrder::big_endian},
                                                        {"little", ByteOrder::little_endian}};
    const std::pair<const char*, Rule> rules[] = {
        {"raw", Rule::raw}, {"normalized", Rule::normalized}, {"clamped", Rule::clamped}};
    for (const Named& kernel : kernels) {
        // A level this build or processor does not run would only repeat a
        // lower one under a wrong name.
        if (usable_kernel_level(kernel.level) != kernel.level) continue;
        const std::pair<const char*, PixelLayout> layouts[] = {
            {"convert", PixelLayout::bgr24}, {"words-le", PixelLayout::word_le}, {"words-be", PixelLayout::word_be}};
        for (const auto& layout : layouts) {
            for (const auto& order : orders) {
                for (const auto& rule : rules) {
                    const std::string name =
                        std::string(layout.first) + "/" + kernel.name + "/" + order.first + "/" + rule.first;
                    benchmark::RegisterBenchmark(name.c_str(), convert, kernel.level, layout.second, order.second,
                                                 rule.second)
                        ->Arg(4800)
                        ->Arg(65535);
                }
            }
        }
        // The scan has no SSSE3 version of its own.
        if (kernel.level == KernelLevel::ssse3) continue;
        for (const auto& order : orders) {
            const std::string name = std::string("scan/") + kernel.name + "/" + order.first;
            benchmark::RegisterBenchmark(name.c_str(), scan, kernel.level, order.second)->Arg(4800)->Arg(65535);
            const std::string census_name = std::string("census/") + kernel.name + "/" + order.first;
            benchmark::RegisterBenchmark(census_name.c_str(), census, kernel.level, order.second)
                ->Arg(4800)
                ->Arg(65535);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
