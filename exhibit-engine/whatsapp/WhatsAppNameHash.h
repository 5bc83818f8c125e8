#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// A quick hash of a sender's name for the tables of names the scan and the
// parse keep: eight bytes at a time (names are mostly longer than a byte or
// two), without the cost of std::hash's general-purpose mixing.
namespace courtleaf::WhatsAppExportParser {

inline std::size_t nameHash(std::string_view name) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = name.size() * k;
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, name.data() + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    if (i < name.size()) {
        // The last eight bytes (overlapping the ones before), or the few there are.
        std::uint64_t w = 0;
        if (name.size() >= 8) std::memcpy(&w, name.data() + name.size() - 8, 8);
        else
            for (std::size_t b = 0; b < name.size(); ++b) w |= std::uint64_t{static_cast<std::uint8_t>(name[b])} << (8 * b);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace courtleaf::WhatsAppExportParser
