/*
 * Computes the ZIP CRC-32 in two ways: a table built on first use and walked a byte at a time, and
 * zlib's crc32 fed in bounded pieces. It also packs an instant into an MS-DOS time and date word,
 * using the wall-clock fields of the named zone.
 */
#include "exhibit-engine/bundle/ExportCRC32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "exhibit-engine/bundle/ZoneClock.h"

namespace courtleaf {

namespace ExportCRC32 {

const std::array<std::uint32_t, 256>& table() {
    // A function-local static is built on the first call, and C++ makes that initialisation
    // thread-safe. Each entry is the CRC of its byte after eight shift-and-xor steps.
    static const std::array<std::uint32_t, 256> built = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return built;
}

std::uint32_t updateBytewise(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    const auto& t = table();
    // Inverting on entry and on exit lets a finished CRC be passed back in, so update(b, update(a,
    // 0)) equals the CRC of a followed by b.
    std::uint32_t c = ~crc;
    for (std::uint8_t b : bytes) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::uint32_t update(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // zlib's crc32 applies the same inversions inside every call.
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    uLong c = crc;
    while (left > 0) {
        // zlib's crc32 takes a uInt length, so a longer span is fed in pieces. An empty span never
        // enters the loop and returns crc unchanged.
        auto piece = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX / 2));
        c = crc32(c, p, piece);
        p += piece;
        left -= piece;
    }
    return static_cast<std::uint32_t>(c);
}

}  // namespace ExportCRC32

std::uint32_t dosDateTime(platform::Date instant, const std::string& timeZone) {
    // If the zone lookup fails, these defaults give the lowest value DOS can hold, with a year
    // offset of zero.
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (auto f = ZoneClock::fields(instant, timeZone)) {
        year = std::clamp(f->year, 1980, 2107);
        month = f->month;
        day = f->day;
        hour = f->hour;
        minute = f->minute;
        second = f->second;
    }
    // Hours take bits 11-15, minutes bits 5-10 and halved seconds bits 0-4, so 14:30:59 packs to
    // 14*2048 + 30*32 + 29 = 29661. The year 2107 gives an offset of 127, the largest seven-bit
    // value.
    auto time = static_cast<std::uint32_t>(hour * 2048 + minute * 32 + second / 2);
    auto date = static_cast<std::uint32_t>((year - 1980) * 512 + month * 32 + day);
    return time + date * 65536u;
}

}  // namespace courtleaf
