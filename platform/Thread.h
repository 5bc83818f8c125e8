#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace platform {

// std::thread cannot choose its stack size; these start pthreads that can.

// Starts `body` on a new detached thread with the given stack size (bytes).
// The body owns everything it captures: a detached thread may outlive its
// starter. Throws std::system_error when no thread can be made.
void startDetachedThread(std::size_t stackSize, std::function<void()> body);

// A joinable thread with a chosen stack size. Joins in its destructor.
class Thread {
public:
    Thread(std::size_t stackSize, std::function<void()> body);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    void join();

private:
    struct Impl;
    Impl* impl_;
};

// A one-shot flag with timed waits on the monotonic clock. (GCC 12's
// counting_semaphore::try_acquire_for can sleep forever, so timed waits in
// this code base use a mutex and condition variable instead.)
class Signal {
public:
    void set();
    bool isSet() const;
    void wait();
    // True when the flag was set before the time ran out.
    bool waitFor(std::chrono::steady_clock::duration timeout);
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    bool flag = false;
};

}  // namespace platform
