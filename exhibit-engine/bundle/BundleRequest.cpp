/*
 * Asks the shared cancellation first, then the caller's own shouldStop closure, which throws
 * Cancelled when it returns true.
 */
#include "exhibit-engine/bundle/BundleRequest.h"

#include "exhibit-engine/sqlite/Cancelled.h"

namespace courtleaf {

void BundleRequest::checkCancellation() const {
    if (cancellation) cancellation->check();
    if (shouldStop && shouldStop()) throw Cancelled();
}

}  // namespace courtleaf
