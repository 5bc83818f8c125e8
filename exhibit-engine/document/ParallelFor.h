#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace courtleaf {

// Runs fn(0) ... fn(n - 1) on a fixed pool of worker threads and the calling
// thread, and returns when all have finished. Each iteration should write only
// its own result slot. The first exception thrown by an iteration is rethrown
// here after the others have finished. May be called from inside an iteration.
void parallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

// Starts fn on the same pool and returns at once. wait() (and the destructor)
// runs fn on the caller when no worker has taken it yet, waits for it to end
// and rethrows what it threw.
class BackgroundWork {
public:
    explicit BackgroundWork(std::function<void()> fn);
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;
    void wait();

private:
    struct State;
    std::unique_ptr<State> state;
};

// parallelFor started without the caller: the iterations begin on the pool
// at once; wait() (and the destructor) runs on the caller those that no
// worker has taken yet, waits for the rest, and rethrows the first error.
class ParallelWork {
public:
    ParallelWork(std::size_t n, std::function<void(std::size_t)> fn);
    ~ParallelWork();
    ParallelWork(const ParallelWork&) = delete;
    ParallelWork& operator=(const ParallelWork&) = delete;
    void wait();

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace courtleaf
