#pragma once

// A deterministic line breaker for document tests: every UTF-16 unit is 5
// points wide, every line 8 up and 2 down with no leading, and lines break
// after the last space that fits (by units in cluster mode).

#include <memory>
#include <vector>

#include "exhibit-engine/document/TextLayout.h"

namespace documenttest {

inline constexpr double unitAdvance = 5;
inline constexpr double fixedAscent = 8;
inline constexpr double fixedDescent = 2;

inline std::vector<courtleaf::LaidLine> fixedBreak(const std::shared_ptr<const courtleaf::AttributedText>& text,
                                                   courtleaf::BreakMode mode, double width) {
    using courtleaf::UnitRange;
    const std::u16string& s = text->string();
    const std::int64_t n = static_cast<std::int64_t>(s.size());
    const std::int64_t fit = std::max<std::int64_t>(1, static_cast<std::int64_t>(width / unitAdvance));
    std::vector<courtleaf::LaidLine> out;
    std::int64_t start = 0;
    auto visibleWidth = [&](std::int64_t from, std::int64_t to) {
        while (to > from && s[static_cast<std::size_t>(to - 1)] == u' ') --to;
        return static_cast<double>(to - from) * unitAdvance;
    };
    while (start < n) {
        std::int64_t end = std::min(n, start + fit);
        if (end < n && mode == courtleaf::BreakMode::word) {
            // Trailing spaces hang; otherwise break after the last space.
            if (s[static_cast<std::size_t>(end)] == u' ') {
                while (end < n && s[static_cast<std::size_t>(end)] == u' ') ++end;
            } else {
                std::int64_t space = end;
                while (space > start && s[static_cast<std::size_t>(space - 1)] != u' ') --space;
                if (space > start) end = space;
            }
        }
        out.push_back({text, UnitRange{start, end - start}, visibleWidth(start, end), fixedAscent, fixedDescent, 0});
        start = end;
    }
    return out;
}

}  // namespace documenttest
