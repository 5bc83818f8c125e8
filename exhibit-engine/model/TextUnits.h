#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers of the exhibit model: Unicode scalars, UTF-16 offsets, grapheme
// clusters and the two white-space sets. Every text given here is valid UTF-8
// (the engines repair text where it enters); invalid bytes are read as U+FFFD.
namespace courtleaf::textunits {

// The scalars of a text in order.
std::vector<char32_t> scalars(std::string_view text);
// The UTF-8 text of a list of scalars.
std::string fromScalars(const std::vector<char32_t>& scalars);
void appendUTF8(std::string& out, char32_t scalar);

// Calls f(scalar, byteOffset, byteLength) for each scalar in order.
template <class F>
void forEachScalar(std::string_view text, F&& f);

// The length of a text in UTF-16 code units.
std::int64_t utf16Length(std::string_view text);
// The UTF-16 units [from, to) of a text as UTF-8 (clamped to the text; a
// surrogate cut in half becomes U+FFFD).
std::string utf16Slice(std::string_view text, std::int64_t from, std::int64_t to);

// The UTF-16 end offset of every extended grapheme cluster, after a leading 0.
// ASCII text takes a fast path (each byte a cluster, except CR LF).
std::vector<std::int64_t> graphemeBoundaries(std::string_view text);
// The grapheme clusters of a text as UTF-8 pieces.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// General category Z, U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);
// General category Zs and the tab U+0009 (no line breaks).
bool isSpaceOrTab(char32_t c);
// Unicode's White_Space property.
bool hasWhiteSpaceProperty(char32_t c);

std::string trimWhitespaceAndNewlines(std::string_view text);
std::string trimSpacesAndTabs(std::string_view text);

// The text without any scalar of general category Cf (format characters:
// direction marks, zero-width joiners, the byte order mark); every other
// scalar stays, in order (platform::text::removingFormatCharacters).
std::string removingFormatCharacters(std::string_view text);

// Lower-case mapping in the root locale (ASCII inline).
std::string lowercased(std::string_view text);

// ---------------------------------------------------------------------------

char32_t decodeAt(std::string_view text, std::size_t i, std::size_t& length);

template <class F>
void forEachScalar(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        const char32_t c = decodeAt(text, i, n);
        f(c, i, n);
        i += n;
    }
}

}  // namespace courtleaf::textunits
