#include "common/workers.h"

#include <new>
#include <sched.h>
#include <signal.h>
#include <system_error>

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

namespace {

void work(Workers* w) {
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->queued.wait(lock, [w] { return w->stopping || !w->queue.empty(); });
        if (w->queue.empty()) return;  // stopping, and nothing left
        WorkerTask* task = w->queue.front();
        w->queue.pop_front();
        lock.unlock();
        task->run(task->context);
        lock.lock();
        task->done = true;
        w->finished.notify_all();
    }
}

// With every signal blocked while they are made, the threads start with
// them blocked and keep them so: stops reach the main thread only.
void start_threads(Workers& w) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // The standard library tells of a thread it cannot start only by
    // throwing: std::system_error for a process limit, std::bad_alloc when
    // there is no memory for the list of threads or for a thread's state.
    // The run then goes on with those it has, or with none.
    try {
        w.started.reserve(static_cast<std::size_t>(w.threads));
    } catch (const std::bad_alloc&) {
        // Each thread then finds room in the list as it starts, or stops.
    }
    for (int i = 0; i < w.threads; ++i) {
        try {
            w.started.emplace_back(work, &w);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (w.started.empty()) w.start_failed = true;
}

}  // namespace

Workers::~Workers() { stop_workers(*this); }

void set_worker_threads(Workers& workers, int threads) { workers.threads = threads < 1 ? 1 : threads; }

bool workers_parallel(const Workers& workers) { return workers.threads > 1 && !workers.start_failed; }

void submit_task(Workers& w, WorkerTask& task) {
    if (!workers_parallel(w)) {
        task.run(task.context);
        task.done = true;
        return;
    }
    std::unique_lock<std::mutex> lock(w.mutex);
    if (w.started.empty()) {
        w.stopping = false;
        start_threads(w);
        if (w.start_failed) {
            lock.unlock();
            task.run(task.context);
            task.done = true;
            return;
        }
    }
    task.done = false;
    w.queue.push_back(&task);
    w.queued.notify_one();
}

void wait_task(Workers& w, WorkerTask& task) {
    std::unique_lock<std::mutex> lock(w.mutex);
    w.finished.wait(lock, [&task] { return task.done; });
}

bool task_finished(Workers& w, WorkerTask& task) {
    std::lock_guard<std::mutex> lock(w.mutex);
    return task.done;
}

void run_tasks(Workers& w, WorkerTask* tasks, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) submit_task(w, tasks[i]);
    for (std::size_t i = 0; i < count; ++i) wait_task(w, tasks[i]);
}

void stop_workers(Workers& w) {
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.started.empty()) return;
        w.stopping = true;
    }
    w.queued.notify_all();
    for (std::thread& t : w.started) t.join();
    w.started.clear();
    w.stopping = false;
}
