#pragma once

#include <optional>
#include <string>
#include <string_view>

// Bates numbering of exhibit pages: the prefix as the user typed it, trimmed,
// followed by the page's number, zero-padded to at least six digits.
namespace courtleaf {

// The prefix without Unicode space separators and tabs at either end (line
// breaks stay); absent when nothing is left.
std::optional<std::string> trimmedBatesPrefix(const std::optional<std::string>& prefix);

// `start` + `offset` in decimal, zero-padded to six digits ("%06lld"), never
// cut; exact even where the sum leaves the 64-bit range.
std::string batesNumberText(long long start, long long offset);

// The label of the page at a 0-based index: prefix + number; absent without a prefix.
std::optional<std::string> batesLabel(long long pageIndex, const std::optional<std::string>& trimmedPrefix,
                                      long long batesStart);

}  // namespace courtleaf
