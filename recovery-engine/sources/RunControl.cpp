/*
 * Keeps the cancel flag and warning list behind one mutex so the caller and the run's thread can
 * share them; the handler is fixed at construction, so progress reads it without locking.
 */
#include "recovery-engine/sources/RunControl.h"

#include <utility>

#include "recovery-engine/sources/VantorError.h"

namespace vantor {

RunControl::RunControl(Handler handler) : handler_(std::move(handler)) {}

void RunControl::cancel() {
    std::lock_guard guard(lock);
    cancelledFlag = true;
}

bool RunControl::isCancelled() const {
    std::lock_guard guard(lock);
    return cancelledFlag;
}

void RunControl::checkCancelled() const {
    if (isCancelled()) throw VantorError::cancelled();
}

void RunControl::progress(const std::string& label, std::optional<double> fraction) const {
    if (handler_) handler_(label, fraction);
}

void RunControl::warn(std::string text) {
    std::lock_guard guard(lock);
    warningList.push_back(std::move(text));
}

std::vector<std::string> RunControl::takeWarnings() {
    std::lock_guard guard(lock);
    // Swapping under the lock means each warning lands in exactly one batch.
    return std::exchange(warningList, {});
}

}  // namespace vantor
