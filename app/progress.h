// Progress of a long pass, drawn on standard error only when it is a
// terminal: a percentage on a line of its own, redrawn a few times a second
// and erased when the pass ends, so that the run's messages read the same as
// without it. When standard error is a file or a pipe nothing is written, so
// what a script captures is unchanged byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "common/records.h"
#include "raster/grid_reader.h"

// Passes over fewer samples than this finish too fast to need it.
constexpr std::int64_t progress_min_samples = 10'000'000;

struct TerminalProgress {
    std::FILE* err = nullptr;
    bool active = false;
    bool drawn = false;
    std::int64_t total_rows = 0;
    int last_percent = -1;
    std::chrono::steady_clock::time_point last_draw;
    PassProgress hook;
};

// Starts showing progress for a pass over `region` when `err` is a terminal
// and the region is large. `progress` must stay where it is while the pass
// runs: its hook points at it.
void start_progress(TerminalProgress& progress, std::FILE* err, const Region& region);

// The hook to give the pass, or null when nothing is shown.
inline const PassProgress* progress_hook(const TerminalProgress& progress) {
    return progress.active ? &progress.hook : nullptr;
}

// Erases what was drawn.
void finish_progress(TerminalProgress& progress);
