/*
 * Widens caller ranges to whole grapheme clusters and splices a replacement over them, working in
 * UTF-16 offsets taken from the platform's cluster boundaries. expand clamps, widens, sorts and
 * merges the ranges. replacing then walks the ranges in order over an ICU UTF-16 copy of the text,
 * so it relies on the sorted, disjoint output that expand gives.
 */
#include "exhibit-engine/model/GraphemeRanges.h"

#include <algorithm>

#include <unicode/unistr.h>

#include "platform/TextUnicode.h"

namespace courtleaf::GraphemeRanges {

std::vector<std::int64_t> boundaries(std::string_view text) { return platform::text::graphemeBoundaries(text); }

std::vector<Range> expand(const std::vector<Range>& ranges, std::string_view text) {
    // An empty range list or empty text yields no ranges, as does a text whose last boundary is 0
    // (checked below).
    if (ranges.empty() || text.empty()) return {};
    const std::vector<std::int64_t> b = boundaries(text);
    // The last boundary is the text's length in UTF-16 units.
    const std::int64_t n = b.back();
    if (n < 1) return {};
    std::vector<Range> kept;
    for (const auto& [location, length] : ranges) {
        // A negative length counts as 0, which makes the range empty so it is dropped below.
        const std::int64_t len = std::max<std::int64_t>(length, 0);
        // Saturating: a location near the limit of the type must not overflow.
        const std::int64_t end = location > INT64_MAX - len ? INT64_MAX : location + len;
        const std::int64_t hi = std::min(n, end);
        // Drops ranges that lie wholly before 0, lie wholly past the end, or are empty after
        // clamping.
        if (hi < 0) continue;
        const std::int64_t lo = std::max<std::int64_t>(std::min(n, location), 0);
        if (lo >= hi) continue;
        // Snaps the start down to the boundary at or before lo and the end up to the first
        // boundary at or after hi: with boundaries 0, 2, 5, the range (1, 2) becomes (0, 5).
        const std::int64_t start = *(std::upper_bound(b.begin(), b.end(), lo) - 1);
        const std::int64_t stop = *std::lower_bound(b.begin(), b.end(), hi);
        kept.emplace_back(start, stop - start);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Range& x, const Range& y) { return x.first < y.first; });
    std::vector<Range> merged;
    for (const Range& r : kept) {
        // The >= test also merges ranges that only touch: (0, 2) and (2, 3) become (0, 5).
        if (!merged.empty() && merged.back().first + merged.back().second >= r.first) {
            const std::int64_t endA = merged.back().first + merged.back().second;
            merged.back().second = std::max(endA, r.first + r.second) - merged.back().first;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

std::string replacing(const std::vector<Range>& ranges, std::string_view text, std::string_view replacement) {
    // With no ranges the text comes back unchanged, skipping the UTF-16 round trip.
    if (ranges.empty()) return std::string(text);
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString r = icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
    const std::int64_t n = u.length();
    icu::UnicodeString out;
    std::int64_t p = 0;
    for (const auto& [location, length] : ranges) {
        // A location past the end is clamped to n, so that range inserts the replacement at the
        // end.
        const std::int64_t loc = std::clamp<std::int64_t>(location, 0, n);
        if (p < loc) out.append(u, static_cast<int32_t>(p), static_cast<int32_t>(loc - p));
        out.append(r);
        // p never moves backwards or past the end, so an overlapping range cannot copy text twice
        // and the final tail copy stays in bounds.
        p = std::clamp<std::int64_t>(loc + std::max<std::int64_t>(length, 0), p, n);
    }
    if (p < n) out.append(u, static_cast<int32_t>(p), static_cast<int32_t>(n - p));
    std::string s;
    out.toUTF8String(s);
    return s;
}

}  // namespace courtleaf::GraphemeRanges
