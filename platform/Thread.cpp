/*
 * Starts POSIX threads with a stack size chosen by the caller, and provides a one-shot flag to
 * wait on. spawn puts the body in a heap Start that runStart takes over on the new thread. If the
 * thread cannot be created, spawn frees the Start and throws. Thread keeps its handle in an Impl
 * and joins at most once. Signal sets its flag under the mutex and wakes every waiter; the waits
 * use predicates, so spurious wake-ups return to waiting.
 */
#include "platform/Thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace platform {

namespace {

struct Start {
    std::function<void()> body;
};

void* runStart(void* arg) {
    // The new thread owns the Start from here, so it is freed once the body returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    start->body();
    return nullptr;
}

pthread_t spawn(std::size_t stackSize, std::function<void()> body, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Sizes below PTHREAD_STACK_MIN are raised to it, because POSIX rejects smaller stacks.
    const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    if (stackSize < minimum) stackSize = minimum;
    pthread_attr_setstacksize(&attr, stackSize);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new Start{std::move(body)};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, runStart, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // runStart never ran, so the Start is still owned here and must be freed.
        delete start;
        throw std::system_error(rc, std::generic_category(), "cannot start a thread");
    }
    return thread;
}

}  // namespace

void startDetachedThread(std::size_t stackSize, std::function<void()> body) {
    spawn(stackSize, std::move(body), true);
}

struct Thread::Impl {
    pthread_t thread;
    bool joined = false;
};

Thread::Thread(std::size_t stackSize, std::function<void()> body)
    : impl_(new Impl{spawn(stackSize, std::move(body), false)}) {}

Thread::~Thread() {
    join();
    delete impl_;
}

void Thread::join() {
    if (!impl_->joined) {
        pthread_join(impl_->thread, nullptr);
        impl_->joined = true;
    }
}

void Signal::set() {
    {
        std::lock_guard<std::mutex> guard(lock);
        flag = true;
    }
    // Notifying after the guard is released lets a woken waiter take the mutex at once.
    changed.notify_all();
}

bool Signal::isSet() const {
    std::lock_guard<std::mutex> guard(lock);
    return flag;
}

void Signal::wait() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return flag; });
}

bool Signal::waitFor(std::chrono::steady_clock::duration timeout) {
    return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool Signal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_until(guard, deadline, [this] { return flag; });
}

}  // namespace platform
