/*
 * Builds Bates labels: the user's prefix, trimmed of space separators and tabs, followed by start
 * plus the page index in decimal, padded like printf's %06lld. The label is absent when no prefix
 * remains.
 */
#include "exhibit-engine/document/BatesLabels.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

bool isTrimmed(char32_t c) {
    // Zs covers the space and the no-break space but not line or paragraph separators, so line
    // breaks are kept.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

}  // namespace

std::optional<std::string> trimmedBatesPrefix(const std::optional<std::string>& prefix) {
    if (!prefix) return std::nullopt;
    std::string_view text = *prefix;
    std::size_t first = text.size(), last = 0;
    // first and last bracket the bytes from the first kept scalar to the end of the last. An empty
    // or all-blank prefix leaves first ≥ last, which gives none.
    platform::text::forEachScalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (isTrimmed(c)) return;
        first = std::min(first, offset);
        last = std::max(last, offset + length);
    });
    if (first >= last) return std::nullopt;
    return std::string(text.substr(first, last - first));
}

std::string batesNumberText(long long start, long long offset) {
    // Two 64-bit values cannot overflow a 128-bit sum.
    __int128 value = static_cast<__int128>(start) + offset;
    const bool negative = value < 0;
    // -(value + 1) + 1 negates without overflowing, even at the most negative value.
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                           : static_cast<unsigned __int128>(value);
    std::string digits;
    // Digits are collected lowest first, then padded, signed and reversed: -42 becomes "24",
    // "24000", "24000-", then "-00042".
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    // "%06lld": the sign counts towards the width.
    const std::size_t width = negative ? 5 : 6;
    while (digits.size() < width) digits.push_back('0');
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::optional<std::string> batesLabel(long long pageIndex, const std::optional<std::string>& trimmedPrefix,
                                      long long batesStart) {
    // An empty prefix counts as absent.
    if (!trimmedPrefix || trimmedPrefix->empty()) return std::nullopt;
    return *trimmedPrefix + batesNumberText(batesStart, pageIndex);
}

}  // namespace courtleaf
