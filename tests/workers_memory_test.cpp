// The worker pool when memory runs out as its threads start: this binary's
// operator new refuses once a set number of allocations have been made, so
// that the list of threads or a thread's own state cannot be had. The pool
// must go on with the threads it has (or run each task where it is
// submitted), never end the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/workers.h"

namespace {

// While `limited`, the allocations operator new still makes before it
// refuses every one.
std::atomic<bool> limited{false};
std::atomic<long> allocations_left{0};

}  // namespace

void* operator new(std::size_t size) {
    if (limited.load() && allocations_left.fetch_sub(1) <= 0) throw std::bad_alloc();
    if (void* p = std::malloc(size > 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void count_run(void* context) { ++*static_cast<int*>(context); }

}  // namespace

TEST(WorkersOutOfMemory, TasksStillRunOnTheThreadsThatStarted) {
    struct Case {
        const char* name;
        long allocations;         // before operator new refuses
        std::size_t started;      // threads the pool has then
    };
    // With g++'s library: one allocation for the list of threads, then one
    // for each thread's state.
    const Case cases[] = {
        {"no room for the list of threads", 0, 0},
        {"the list, but no thread's state", 1, 0},
        {"the list and two threads of four", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workers workers;
        set_worker_threads(workers, 4);
        int ran[3] = {};
        WorkerTask tasks[3];
        for (int i = 0; i < 3; ++i) {
            tasks[i].run = count_run;
            tasks[i].context = &ran[i];
        }
        allocations_left = c.allocations;
        limited = true;
        submit_task(workers, tasks[0]);
        limited = false;
        run_tasks(workers, tasks + 1, 2);
        wait_task(workers, tasks[0]);
        EXPECT_EQ(workers.started.size(), c.started);
        EXPECT_EQ(workers_parallel(workers), c.started > 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ran[i], 1) << "task " << i;
    }
}
