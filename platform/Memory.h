#pragma once

#include <cstddef>

namespace platform {

// Asks the system to back [data, data + bytes) with large pages where whole
// ones fit (the 2 MiB-aligned interior; the ends stay in small pages). Worth
// it for a long buffer about to be filled from end to end: a fresh small page
// costs the system far more per byte, several times more on some virtual
// machines. Contents do not change; where the system does not offer large
// pages this does nothing.
void adviseLargePages(const void* data, std::size_t bytes);

// The size of a large page (2 MiB on x86_64).
constexpr std::size_t largePageBytes = std::size_t{2} << 20;

}  // namespace platform
