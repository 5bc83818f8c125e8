/*
 * Keeps a per-thread slot for the running task's cancel flag, alongside two mutex-guarded flags.
 * An export counts as cancelled when it was cancelled itself or when the task bound to the calling
 * thread was.
 */
#include "exhibit-engine/bundle/ExportCancellation.h"

#include <utility>

#include "exhibit-engine/sqlite/Cancelled.h"

namespace courtleaf {

namespace {
thread_local std::shared_ptr<const TaskCancelFlag> boundFlag;
}

void TaskCancelFlag::cancel() {
    std::lock_guard guard(lock);
    cancelled = true;
}

bool TaskCancelFlag::isCancelled() const {
    std::lock_guard guard(lock);
    return cancelled;
}

namespace CurrentTask {

// The new flag is swapped in and the old one is kept, so the destructor can put it back.
Binding::Binding(std::shared_ptr<const TaskCancelFlag> flag) : previous(std::exchange(boundFlag, std::move(flag))) {}

Binding::~Binding() { boundFlag = std::move(previous); }

bool isCancelled() { return boundFlag && boundFlag->isCancelled(); }

}  // namespace CurrentTask

void ExportCancellation::cancel() {
    std::lock_guard guard(lock);
    cancelled = true;
}

bool ExportCancellation::isCancelled() const {
    std::lock_guard guard(lock);
    return cancelled || CurrentTask::isCancelled();
}

void ExportCancellation::check() const {
    if (isCancelled()) throw Cancelled();
}

}  // namespace courtleaf
