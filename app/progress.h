// Progress of a long pass, drawn on standard error only when it is a
// terminal: a percentage on a line of its own, redrawn a few times a second
// and erased when the pass ends, so that the run's messages read the same as
// without it. When standard error is a file or a pipe nothing is written, so
// what a script captures is unchanged byte for byte.
//
// Offers ProgressScope: shows the progress of one pass for as long as it
// lives, and erases it when it goes.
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

// Its hook points at itself, so it can be neither copied nor moved.
class ProgressScope {
public:
    // Starts showing progress for a pass over `region` when `err` is a
    // terminal and the region is large. A null `err` shows nothing.
    ProgressScope(std::FILE* err, const Region& region);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

    // The hook to give the pass, or null when nothing is shown.
    const PassProgress* hook() const { return state_.active ? &state_.hook : nullptr; }

private:
    TerminalProgress state_;
};
