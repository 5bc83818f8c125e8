/*
 * Reduces a handle to the form contacts are filed under. normalize strips one URI scheme and
 * format characters and returns anything containing "@" trimmed and lower-cased; otherwise it
 * scans code points to build a phone number. phoneSuffix reuses normalize and accepts only results
 * made purely of digits, and matches defers to the model's rules.
 */
#include "exhibit-engine/backup/HandleNormalizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "exhibit-engine/model/HandleIdentity.h"
#include "platform/Text.h"

namespace courtleaf::HandleNormalizer {

namespace {

// Only the text is folded, so each prefix must be given in lower case.
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// ASCII punctuation plus U+2010 through U+2014, all skipped inside phone numbers.
bool isSeparator(UChar32 c) {
    switch (c) {
    case '-':
    case '(':
    case ')':
    case '.':
    case '/':
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014: return true;
    default: return false;
    }
}

std::string lowerTrimmed(std::string_view text) {
    return platform::text::lowercased(platform::text::trimWhitespaceAndNewlines(text));
}

}  // namespace

std::string removingFormatCharacters(std::string_view text) { return platform::text::removingFormatCharacters(text); }

bool isEmail(std::string_view text) { return text.find('@') != std::string_view::npos; }

std::string normalize(std::string_view handle) {
    std::string text = platform::text::trimWhitespaceAndNewlines(handle);
    // The schemes are ASCII, so the lower-cased text begins with one exactly
    // when the text does, ignoring ASCII case.
    for (const std::string_view scheme : {"tel:", "sms:", "mailto:", "imessage:"}) {
        // Only the first matching scheme is removed: "tel:sms:5" keeps "sms:5", which then fails
        // the phone scan.
        if (startsWithIgnoringASCIICase(text, scheme)) {
            text.erase(0, scheme.size());
            break;
        }
    }
    text = removingFormatCharacters(text);
    if (isEmail(text)) return lowerTrimmed(text);

    std::string phone;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // Malformed UTF-8 yields a negative code point, which falls to the last branch and makes
        // the text a non-phone handle.
        U8_NEXT(p, i, length, c);
        if (c >= '0' && c <= '9') {
            phone += static_cast<char>(c);
        } else if (c == '+') {
            // A plus is kept only before any digit: "+44 +7" becomes "+447".
            if (phone.empty()) phone += '+';
        } else if (u_isUWhiteSpace(c) || isSeparator(c)) {
            continue;
        } else {
            // Any letter or other symbol means the text is not a phone number, so it is returned
            // trimmed and lower-cased.
            return lowerTrimmed(text);
        }
    }
    if (phone.empty()) return platform::text::lowercased(text);
    return phone;
}

std::optional<std::string> phoneSuffix(std::string_view handle) {
    const std::string n = normalize(handle);
    if (isEmail(n)) return std::nullopt;
    std::string digits;
    for (const char c : n)
        if (c >= '0' && c <= '9') digits += c;
    // A length mismatch means normalize returned text with non-digits. For example, "+1 555 123
    // 4567" gives 11 digits against 11 expected and the suffix "51234567".
    const std::size_t expected = !n.empty() && n[0] == '+' ? n.size() - 1 : n.size();
    if (digits.size() != expected || digits.size() < suffixLength) return std::nullopt;
    return digits.substr(digits.size() - suffixLength);
}

bool matches(std::string_view a, std::string_view b, const std::optional<std::string>& callingCode) {
    return HandleIdentity::matches(a, b, callingCode);
}

}  // namespace courtleaf::HandleNormalizer
