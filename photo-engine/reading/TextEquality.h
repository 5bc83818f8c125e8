/*
 * Equality helpers for single strings, optional strings and ordered lists; each compares bytes
 * first and uses the platform's canonical comparison only when the bytes differ.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Text.h"

// Canonical (NFC) equality for the text fields of the snapshot records.
namespace snapwarden::detail {

inline bool sameText(const std::string& a, const std::string& b) {
    return a == b || platform::text::canonicallyEqual(a, b);
}

// Two absent values are equal; an absent value never equals a present one.
inline bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sameText(*a, *b);
}

// Lists must match in length and then element by element, in order.
inline bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameText(a[i], b[i])) return false;
    return true;
}

}  // namespace snapwarden::detail
