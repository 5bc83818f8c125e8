/*
 * Runs indexed work on a process-wide pool of detached threads together with the caller. A Job
 * hands out indices through an atomic counter, counts finished iterations under its lock and keeps
 * the first exception. Workers take the front job from a shared queue and drop it once every index
 * has been handed out. parallelFor, BackgroundWork and ParallelWork each submit a Job, and the
 * waiting thread then calls work() itself, so the job finishes even when all workers are busy or
 * none exist.
 */
#include "exhibit-engine/document/ParallelFor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace courtleaf {

namespace {

struct Job {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr error;

    // Runs iterations until none is left.
    void work() {
        for (;;) {
            // fetch_add gives each index to exactly one thread; an index at or past n just makes
            // the thread return.
            std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            std::exception_ptr failure;
            try {
                (*fn)(i);
            } catch (...) {
                failure = std::current_exception();
            }
            // Only the first failure is kept. done also counts failed iterations, so waiters are
            // still woken.
            std::lock_guard guard(lock);
            if (failure && !error) error = failure;
            if (++done == n) finished.notify_all();
        }
    }
};

class Pool {
public:
    Pool() {
        // The caller counts as one thread: 4 hardware threads give 3 workers, while 1 (or an
        // unknown 0) gives none, and then all work runs on the waiting thread.
        unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1;
        for (unsigned i = 0; i < count; ++i) std::thread([this] { run(); }).detach();
    }

    void submit(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard guard(lock);
            jobs.push_back(job);
        }
        available.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock guard(lock);
                available.wait(guard, [this] { return !jobs.empty(); });
                job = jobs.front();
                // A job stays at the front until all its indices are taken, so idle workers keep
                // joining it. Popping it does not wait for iterations still running.
                if (job->next.load() >= job->n) {
                    jobs.pop_front();
                    continue;
                }
            }
            job->work();
        }
    }

    std::mutex lock;
    std::condition_variable available;
    std::deque<std::shared_ptr<Job>> jobs;
};

Pool& pool() {
    static Pool* shared = new Pool();  // lives for the process: its threads never end
    return *shared;
}

}  // namespace

void parallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    // A single iteration runs inline without using the pool.
    if (n == 1) {
        fn(0);
        return;
    }
    auto job = std::make_shared<Job>();
    // fn is held by address. A worker that reaches the job after it is done only sees an index
    // past n and never calls fn.
    job->fn = &fn;
    job->n = n;
    pool().submit(job);
    job->work();
    std::unique_lock guard(job->lock);
    job->finished.wait(guard, [&] { return job->done == job->n; });
    if (job->error) std::rethrow_exception(job->error);
}

struct BackgroundWork::State {
    std::function<void(std::size_t)> fn;
    std::shared_ptr<Job> job = std::make_shared<Job>();
    bool waited = false;
};

BackgroundWork::BackgroundWork(std::function<void()> fn) : state(std::make_unique<State>()) {
    // The single iteration ignores its index. fn lives in State, so job->fn stays valid as long as
    // State does.
    state->fn = [work = std::move(fn)](std::size_t) { work(); };
    state->job->fn = &state->fn;
    state->job->n = 1;
    pool().submit(state->job);
}

BackgroundWork::~BackgroundWork() {
    // The destructor waits, so a worker cannot run fn after State is freed.
    if (!state || state->waited) return;
    try {
        wait();
    } catch (...) {
        // Nobody asked for the result.
    }
}

void BackgroundWork::wait() {
    if (state->waited) return;
    // waited is set before waiting, so a second wait() or the destructor does not wait or rethrow
    // again.
    state->waited = true;
    const auto& job = state->job;
    job->work();
    std::unique_lock guard(job->lock);
    job->finished.wait(guard, [&] { return job->done == job->n; });
    if (job->error) std::rethrow_exception(job->error);
}

struct ParallelWork::State {
    std::function<void(std::size_t)> fn;
    std::shared_ptr<Job> job = std::make_shared<Job>();
    bool waited = false;
};

ParallelWork::ParallelWork(std::size_t n, std::function<void(std::size_t)> fn) : state(std::make_unique<State>()) {
    state->fn = std::move(fn);
    state->job->fn = &state->fn;
    state->job->n = n;
    // With n of zero nothing is submitted, and wait() returns at once.
    if (n > 0) pool().submit(state->job);
}

ParallelWork::~ParallelWork() {
    if (!state || state->waited) return;
    try {
        wait();
    } catch (...) {
        // Nobody asked for the result.
    }
}

void ParallelWork::wait() {
    if (state->waited) return;
    state->waited = true;
    const auto& job = state->job;
    if (job->n == 0) return;
    job->work();
    std::unique_lock guard(job->lock);
    job->finished.wait(guard, [&] { return job->done == job->n; });
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace courtleaf
