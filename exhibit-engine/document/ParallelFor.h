#pragma once

#include <cstddef>
#include <functional>

namespace courtleaf {

// Runs fn(0) ... fn(n - 1) on a fixed pool of worker threads and the calling
// thread, and returns when all have finished. Each iteration should write only
// its own result slot. The first exception thrown by an iteration is rethrown
// here after the others have finished. May be called from inside an iteration.
void parallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace courtleaf
