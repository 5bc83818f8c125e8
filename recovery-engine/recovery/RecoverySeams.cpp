/*
 * Keeps the process-wide test hook in a shared pointer that is read and replaced atomically, so
 * recoverySeam calls a hook copy that stays alive even if the hook is removed during the call.
 */
#include "recovery-engine/recovery/RecoverySeams.h"

#include <atomic>
#include <memory>

namespace vantor {

namespace {
std::shared_ptr<const RecoverySeamHook> installed;
}

void setRecoverySeamHook(RecoverySeamHook hook) {
    std::atomic_store(&installed, hook ? std::make_shared<const RecoverySeamHook>(std::move(hook))
                                       : std::shared_ptr<const RecoverySeamHook>());
}

bool recoverySeamInstalled() { return std::atomic_load(&installed) != nullptr; }

void recoverySeam(RecoverySeam seam) {
    if (const auto hook = std::atomic_load(&installed)) (*hook)(seam);
}

}  // namespace vantor
