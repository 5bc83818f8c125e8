#pragma once

#include <memory>
#include <mutex>

namespace courtleaf {

// The stop request of the task that is running on this thread. The message
// library's detached runner binds its task's flag to the worker thread for the
// length of the task; code that runs outside such a task sees no flag and is
// never cancelled by it.
class TaskCancelFlag {
public:
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex lock;
    bool cancelled = false;
};

namespace CurrentTask {

// Binds a flag to the calling thread while it lives (the previous binding is
// restored afterwards, so bindings nest).
class Binding {
public:
    explicit Binding(std::shared_ptr<const TaskCancelFlag> flag);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

private:
    std::shared_ptr<const TaskCancelFlag> previous;
};

// Whether the task bound to this thread has been cancelled (false when none is bound).
bool isCancelled();

}  // namespace CurrentTask

// The stop flag of one export, shared by every step of it. The flag goes from
// false to true at most once. Any thread.
class ExportCancellation {
public:
    void cancel();
    // True when cancel() was called or the task running on this thread was cancelled.
    bool isCancelled() const;
    // Throws courtleaf::Cancelled when isCancelled() is true.
    void check() const;

private:
    mutable std::mutex lock;
    bool cancelled = false;
};

}  // namespace courtleaf
