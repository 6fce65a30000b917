#include "app/progress.h"

#include <unistd.h>

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);

void draw(TerminalProgress& p, int percent) {
    std::fprintf(p.err, "\r%3d%%", percent);
    std::fflush(p.err);
    p.drawn = true;
    p.last_percent = percent;
    p.last_draw = std::chrono::steady_clock::now();
}

void on_rows_done(void* context, std::int64_t rows) {
    auto& p = *static_cast<TerminalProgress*>(context);
    const int percent = static_cast<int>(rows * 100 / p.total_rows);
    if (percent == p.last_percent) return;
    // The last row is always drawn, so a pass never seems to stop short.
    if (p.drawn && rows < p.total_rows && std::chrono::steady_clock::now() - p.last_draw < redraw_interval) return;
    draw(p, percent);
}

}  // namespace

void start_progress(TerminalProgress& progress, std::FILE* err, const Region& region) {
    progress = TerminalProgress{};
    progress.err = err;
    progress.total_rows = region_height(region);
    const int fd = fileno(err);
    progress.active = fd >= 0 && isatty(fd) && progress.total_rows > 0 &&
                      region_width(region) * region_height(region) > progress_min_samples;
    progress.hook.rows_done = on_rows_done;
    progress.hook.context = &progress;
    if (progress.active) draw(progress, 0);
}

void finish_progress(TerminalProgress& progress) {
    if (progress.drawn) {
        std::fprintf(progress.err, "\r    \r");
        std::fflush(progress.err);
    }
    progress.drawn = false;
    progress.active = false;
}
