#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/Date.h"

namespace courtleaf {

// The running CRC-32 of ZIP (reflected polynomial 0xEDB88320), shared by the
// ZIP writers and the WhatsApp archive reader. A stream starts from 0; each
// call takes the previous call's result and returns the finished CRC of all
// bytes seen so far (there is no separate finish step). Any thread.
namespace ExportCRC32 {

std::uint32_t update(std::span<const std::uint8_t> bytes, std::uint32_t crc);
inline std::uint32_t update(std::string_view bytes, std::uint32_t crc) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), crc);
}

// The 256-entry table, built once on first use.
const std::array<std::uint32_t, 256>& table();

// The same CRC computed a byte at a time through the table (the reference
// that `update`, which runs on zlib's faster loop, must equal).
std::uint32_t updateBytewise(std::span<const std::uint8_t> bytes, std::uint32_t crc);

}  // namespace ExportCRC32

// The packed MS-DOS modification time (low 16 bits) and date (high 16 bits) of
// an instant in a time zone. Only the year is clamped (to 1980...2107); odd
// seconds are rounded down. Never fails.
std::uint32_t dosDateTime(platform::Date instant, const std::string& timeZone);

}  // namespace courtleaf
