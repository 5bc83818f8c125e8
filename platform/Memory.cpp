/*
 * Rounds the buffer inward to large-page boundaries and advises only that interior.
 */
#include "platform/Memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void adviseLargePages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t large = largePageBytes;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Example: start 0x1000, 5 MiB long, gives from 0x200000 and to 0x400000, one large page.
    const std::uintptr_t from = (start + large - 1) & ~(large - 1);
    const std::uintptr_t to = (start + bytes) & ~(large - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace platform
