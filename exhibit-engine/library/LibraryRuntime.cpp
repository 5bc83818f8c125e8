/*
 * Executor is a job queue run one job at a time, either by a pumping caller through runOne, drain
 * and runOneWaiting, or by its own thread after start(). A thread-local pointer set around each
 * job lets isCurrent tell which executor the calling thread is serving. WorkerPool is a fixed set
 * of threads sharing one queue for detached work; the shared pool has three threads.
 */
#include "exhibit-engine/library/LibraryRuntime.h"

namespace courtleaf::runtime {

namespace {
// RunningScope restores the previous pointer on exit, so a job that pumps another executor still
// leaves the right one current afterwards.
thread_local const Executor* runningExecutor = nullptr;

struct RunningScope {
    explicit RunningScope(const Executor* e) : previous(runningExecutor) { runningExecutor = e; }
    ~RunningScope() { runningExecutor = previous; }
    const Executor* previous;
};
}  // namespace

Executor::~Executor() { stop(); }

void Executor::post(std::function<void()> job) {
    // Notified under the lock: the job may end the executor's owner at once
    // (a pumping caller runs it and destroys the executor), and the condition
    // variable must not be gone while a worker still signals it.
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
    ready_.notify_all();
}

bool Executor::runOne() {
    std::function<void()> job;
    {
        std::lock_guard guard(lock_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    RunningScope scope(this);
    job();
    return true;
}

std::size_t Executor::drain() {
    std::size_t n = 0;
    while (runOne()) ++n;
    return n;
}

// The lock is dropped before runOne takes it again. If another thread runs the job in between,
// runOne finds the queue empty and returns without running anything.
void Executor::runOneWaiting() {
    {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return !jobs_.empty(); });
    }
    runOne();
}

void Executor::start() {
    std::lock_guard guard(lock_);
    // Calling start again while the thread runs does nothing. Resetting stopping_ lets a stopped
    // executor be started once more.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
                // The thread ends only when the queue is empty, so jobs posted before stop() still
                // run.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            RunningScope scope(this);
            job();
        }
    });
}

void Executor::stop() {
    std::thread thread;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    ready_.notify_all();
    // A stop reached from the executor's own thread, as from a job, cannot join itself; the thread
    // is detached and ends once the queue empties.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    else if (thread.joinable()) thread.detach();
}

bool Executor::isCurrent() const { return runningExecutor == this; }

std::size_t Executor::pending() const {
    std::lock_guard guard(lock_);
    return jobs_.size();
}

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock guard(lock_);
                    ready_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
                    if (jobs_.empty()) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    // One job needs one worker, so a single waiter is woken.
    ready_.notify_one();
}

WorkerPool& WorkerPool::shared() {
    // Created on first use and destroyed at program exit, when its destructor joins every thread
    // after pending jobs finish.
    static WorkerPool pool(3);
    return pool;
}

}  // namespace courtleaf::runtime
