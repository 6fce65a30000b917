// The run's worker threads (-j N): the work that computes (deflating a
// PNG's bands, resampling bands of rows) is cut into tasks whose size the
// job decides, never the thread count, and N workers take them; the thread
// that made them takes the results in order. So an image has the same bytes
// for every N, and -j 1 is the single-threaded run: no thread is started,
// and a task runs where it is submitted.
//
// The threads start on the first task that can run beside another (a
// one-band image never starts one), with every signal blocked: a stop is
// handled on the main thread alone, whose handler removes the run's
// temporaries and ends the process, workers and all (app/image_output.h).
// A worker touches only its task's own memory; it writes no file and no
// message.
//
// Offers:
// - usable_cores: the processors this process may run on (its affinity
//   mask), for -j 0;
// - Workers, WorkerTask: submit_task, wait_task, task_finished, run_tasks (a batch at once),
//   stop_workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// The processors in the process's CPU affinity mask; 1 when it cannot be
// read.
int usable_cores();

// One piece of work: run(context) on some worker. `done` is the pool's to
// set; the submitter waits for it with wait_task.
struct WorkerTask {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
    bool done = true;  // guarded by the pool's mutex
};

struct Workers {
    int threads = 1;  // asked for: 1 runs every task in submit_task
    std::vector<std::thread> started;
    std::mutex mutex;
    std::condition_variable queued;    // a task came, or the pool stops
    std::condition_variable finished;  // a task is done
    std::deque<WorkerTask*> queue;
    bool stopping = false;
    bool start_failed = false;  // no thread could be started: tasks run in submit_task

    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers();
};

// Sets the number of threads the pool may start (at least 1); none starts
// until a task is submitted.
void set_worker_threads(Workers& workers, int threads);

// True when tasks can run side by side: more than one thread asked for.
bool workers_parallel(const Workers& workers);

// Queues the task for a worker; with one thread (or none that could be
// started) runs it now, on the caller's thread. The task and what its
// context points to must stay put until wait_task returns.
void submit_task(Workers& workers, WorkerTask& task);

// Returns once the task has run.
void wait_task(Workers& workers, WorkerTask& task);

// Whether the task has run, without waiting: lets the submitter hand on
// what is finished while the rest still runs.
bool task_finished(Workers& workers, WorkerTask& task);

// Runs `count` tasks and returns once all have run.
void run_tasks(Workers& workers, WorkerTask* tasks, std::size_t count);

// Lets the queued tasks finish and joins the threads; the pool can start
// them again later.
void stop_workers(Workers& workers);
