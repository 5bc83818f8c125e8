#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Ranges of UTF-16 code units widened to whole grapheme clusters, so that no
// character is cut in half (an emoji sequence or a letter with its accents is
// covered whole), merged, and replaced by a text.
namespace courtleaf::GraphemeRanges {

using Range = std::pair<std::int64_t, std::int64_t>;  // (location, length)

// 0, then the UTF-16 end offset of each grapheme cluster.
std::vector<std::int64_t> boundaries(std::string_view text);
// Clamped to the text, empty ones dropped, widened to cluster boundaries,
// sorted by location and merged where they overlap or touch.
std::vector<Range> expand(const std::vector<Range>& ranges, std::string_view text);
// The text with each range replaced (ranges sorted and disjoint, as expand gives them).
std::string replacing(const std::vector<Range>& ranges, std::string_view text, std::string_view replacement);

}  // namespace courtleaf::GraphemeRanges
