/*
 * Turns the row counts a pass reports into a percentage on the terminal. The constructor decides
 * once whether to show anything and draws 0, the callback redraws at a limited rate, and the
 * destructor erases the line.
 */
#include "app/progress.h"

#include <unistd.h>

#include "app/run_messages.h"

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);

void draw(TerminalProgress& p, int percent) {
    report(p.err, Message::progress_percent, percent);
    p.drawn = true;
    p.last_percent = percent;
    p.last_draw = std::chrono::steady_clock::now();
}

void on_rows_done(void* context, std::int64_t rows) {
    auto& p = *static_cast<TerminalProgress*>(context);
    // Rounds down, so 1999 of 2000 rows gives 99 and 100 waits for the last row. The divisor is
    // above 0 because hook() is null unless active.
    const int percent = static_cast<int>(rows * 100 / p.total_rows);
    if (percent == p.last_percent) return;
    // The last row is always drawn, so a pass never seems to stop short.
    if (p.drawn && rows < p.total_rows && std::chrono::steady_clock::now() - p.last_draw < redraw_interval) return;
    draw(p, percent);
}

}  // namespace

ProgressScope::ProgressScope(std::FILE* err, const Region& region) {
    TerminalProgress& p = state_;
    p.err = err;
    p.total_rows = region_height(region);
    // A null stream becomes -1, which keeps isatty from being called.
    const int fd = err ? fileno(err) : -1;
    p.active = fd >= 0 && isatty(fd) && p.total_rows > 0 &&
               region_width(region) * region_height(region) > progress_min_samples;
    p.hook.rows_done = on_rows_done;
    p.hook.context = &p;
    if (p.active) draw(p, 0);
}

ProgressScope::~ProgressScope() {
    if (state_.drawn) {
        report(state_.err, Message::progress_erased);
    }
}
