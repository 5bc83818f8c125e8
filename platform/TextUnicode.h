#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Unicode services on single scalars and on UTF-8 text, all from ICU: the
// character properties the text readers test, grapheme counts, regular
// expressions on code points and grouped integers in the default ICU locale.
namespace platform::text {

// The scalar that starts at `i` in UTF-8 text and the position after it. An
// ill-formed sequence reads as U+FFFD and is passed over as one maximal
// subpart, exactly as repairUTF8 replaces it.
char32_t scalarAt(std::string_view text, std::size_t& i);
// UTF-8 text as scalars (repaired) and back.
std::u32string toScalars(std::string_view text);
std::string fromScalars(std::u32string_view scalars);
void appendUTF8(std::string& out, char32_t scalar);
// `units` big-endian UTF-16 units at `at`, appended as UTF-8; an unpaired
// surrogate becomes U+FFFD.
void appendBigEndianUTF16(std::string& out, const std::uint8_t* at, std::size_t units);
// Bytes that the UTF-8 form of a scalar takes.
std::size_t utf8Length(char32_t scalar);

bool isAlphabetic(char32_t c);       // Unicode Alphabetic
bool isWhiteSpace(char32_t c);       // Unicode White_Space (line breaks included)
bool isOtherLetter(char32_t c);      // Lo
bool isNonspacingMark(char32_t c);   // Mn
bool isSpacingMark(char32_t c);      // Mc
bool isFormatCategory(char32_t c);   // Cf
bool isSpaceSeparator(char32_t c);   // Zs
bool isUppercaseLetter(char32_t c);  // Lu
// A letter that has no case (Arabic, Hebrew, CJK ...): a letter that is
// neither upper, lower nor title case.
bool isCaselessLetter(char32_t c);
// The value 0-9 of a scalar whose Unicode numeric type is decimal, else -1.
int decimalDigitValue(char32_t c);

// Number of grapheme clusters (user-perceived characters).
std::size_t graphemeCount(std::string_view text);
// Whether the text has at most `limit` grapheme clusters; texts with no more
// scalars than that are answered without segmenting them.
bool graphemeCountAtMost(std::string_view text, std::size_t limit);
// Lower case in the root locale, with a fast path for ASCII text.
std::string lowercasedFast(std::string_view text);
// Lower case in the root locale, then NFC, in one pass through ICU (ASCII
// text needs neither and is only lowercased).
std::string lowercasedNFC(std::string_view text);
// Trims tabs and space separators (Zs) from both ends; line breaks stay.
std::string trimHorizontalSpace(std::string_view text);

// First match of an ICU regular expression in the text, as a byte range of
// the (valid UTF-8) text; the pattern works on code points.
std::optional<std::pair<std::size_t, std::size_t>> regexSearch(std::string_view pattern, std::string_view text);

// The integer with the digit grouping of ICU's default locale ("1,204").
std::string groupedInteger(std::int64_t value);

}  // namespace platform::text

namespace platform::text {

// Calls f(scalar, byteOffset, byteLength) for each scalar of a UTF-8 text in
// order; ill-formed sequences are read as scalarAt reads them.
template <class F>
void forEachScalar(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = scalarAt(text, i);
        f(c, at, i - at);
    }
}

// The length of a text in UTF-16 code units.
std::int64_t utf16Length(std::string_view text);
// The UTF-16 units [from, to) of a text as UTF-8 (clamped to the text; a
// surrogate cut in half becomes U+FFFD).
std::string utf16Slice(std::string_view text, std::int64_t from, std::int64_t to);

// The UTF-16 end offset of every extended grapheme cluster, after a leading 0.
// ASCII text takes a fast path (each byte a cluster, except CR LF).
std::vector<std::int64_t> graphemeBoundaries(std::string_view text);
// The grapheme clusters of a text as UTF-8 pieces of it.
std::vector<std::string_view> graphemeClusters(std::string_view text);

}  // namespace platform::text
