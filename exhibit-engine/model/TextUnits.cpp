/*
 * Text helpers on UTF-8 strings. A strict UTF-8 decoder and encoder work scalar by scalar. On top
 * of them sit UTF-16 lengths and slices, grapheme cluster boundaries from ICU's character break
 * iterator, white-space classification and trimming, and lower-casing. Every walk over a text goes
 * through decodeAt through forEachScalar, so malformed bytes come out as U+FFFD in the same way
 * everywhere. Offsets handed out by graphemeBoundaries are in UTF-16 units, and graphemeClusters
 * turns them back into UTF-8 byte slices.
 */
#include "exhibit-engine/model/TextUnits.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/Text.h"

namespace courtleaf::textunits {

// Decodes one scalar at byte i and sets length to the bytes consumed. The narrowed
// first-continuation ranges for E0, ED, F0 and F4 reject overlong forms, surrogates and values
// above U+10FFFF. Example: E2 82 AC gives 2, then (2<<6)|2 = 0x82, then (0x82<<6)|0x2C = 0x20AC
// with length 3.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = b(i);
    length = 1;
    if (lead < 0x80) return lead;
    int need = 0;
    char32_t c = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) need = 1, c = lead & 0x1F;
    else if (lead == 0xE0) need = 2, c = lead & 0x0F, lo = 0xA0;
    else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) need = 2, c = lead & 0x0F;
    else if (lead == 0xED) need = 2, c = lead & 0x0F, hi = 0x9F;
    else if (lead == 0xF0) need = 3, c = lead & 0x07, lo = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) need = 3, c = lead & 0x07;
    else if (lead == 0xF4) need = 3, c = lead & 0x07, hi = 0x8F;
    else return 0xFFFD;
    std::size_t k = i + 1;
    for (int n = 0; n < need; ++n, ++k) {
        const std::uint8_t l = n == 0 ? lo : 0x80, h = n == 0 ? hi : 0xBF;
        // On a bad or missing continuation, length covers only the lead and the valid
        // continuations so far. Example: E2 82 41 gives U+FFFD with length 2, so the 0x41 is
        // decoded on its own next.
        if (k >= s.size() || b(k) < l || b(k) > h) {
            length = k - i;
            return 0xFFFD;
        }
        c = (c << 6) | (b(k) & 0x3F);
    }
    length = static_cast<std::size_t>(need) + 1;
    return c;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Lone surrogates cannot be encoded in UTF-8, so they are written as U+FFFD.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // Values above U+10FFFF are written as U+FFFD through the three-byte branch.
        appendUTF8(out, 0xFFFD);
    }
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    // Every scalar takes at least one byte, so the byte count is an upper bound on the result's
    // size.
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
    return out;
}

std::string fromScalars(const std::vector<char32_t>& list) {
    std::string out;
    out.reserve(list.size());
    for (char32_t c : list) appendUTF8(out, c);
    return out;
}

std::int64_t utf16Length(std::string_view text) {
    std::int64_t n = 0;
    // Scalars from U+10000 up take a surrogate pair. Example: "a" plus U+1F600 gives 3.
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { n += c >= 0x10000 ? 2 : 1; });
    return n;
}

std::string utf16Slice(std::string_view text, std::int64_t from, std::int64_t to) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const std::int64_t n = u.length();
    // Both ends are clamped into [0, n], and to never falls below from, so an inverted or
    // out-of-range request gives a shorter or empty slice instead of failing. Example: n = 5, from
    // = -2, to = 9 gives units 0 to 5.
    from = std::clamp<std::int64_t>(from, 0, n);
    to = std::clamp<std::int64_t>(to, from, n);
    std::string out;
    u.tempSubStringBetween(static_cast<int32_t>(from), static_cast<int32_t>(to)).toUTF8String(out);
    return out;
}

namespace {

bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Each thread builds its own iterator on first use, because setText changes the iterator's state.
// If creation fails, that thread's pointer stays null for good.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

}  // namespace

std::vector<std::int64_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::int64_t> out;
    // A size guess only; the vector grows past it if needed.
    out.reserve(text.size() / 2 + 2);
    out.push_back(0);
    if (text.empty()) return out;
    // In ASCII text, byte offsets equal UTF-16 offsets. No boundary is recorded between CR and a
    // following LF. Example: "a\r\nb" gives 0, 1, 3, 4.
    if (isASCII(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            out.push_back(static_cast<std::int64_t>(i + 1));
        }
        return out;
    }
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::BreakIterator* it = characterIterator();
    // moveIndex32 steps over a whole surrogate pair, so each boundary still falls between code
    // points.
    if (it == nullptr) {  // no break data: every code point a cluster
        for (int32_t i = 0; i < u.length();) {
            i = u.moveIndex32(i, 1);
            out.push_back(i);
        }
        return out;
    }
    it->setText(u);
    // After setText the iterator starts at 0, so next() yields every boundary after the leading 0.
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) out.push_back(b);
    // The last entry is made to equal the full UTF-16 length if the iterator stopped short.
    if (out.back() != u.length()) out.push_back(u.length());
    return out;
}

// Decodes the text while counting UTF-16 units. A cluster ends once the running count reaches the
// next boundary. Example: "e" U+0301 "x" has boundaries 0, 2, 3 and gives the pieces "e" U+0301
// (bytes 0 to 3) and "x". Empty text gives no pieces.
std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> out;
    const std::vector<std::int64_t> b = graphemeBoundaries(text);
    // Walk UTF-8 and UTF-16 offsets together.
    std::size_t byte = 0;
    std::int64_t unit = 0;
    std::size_t start = 0;
    std::size_t k = 1;
    while (byte < text.size() && k < b.size()) {
        std::size_t n = 1;
        const char32_t c = decodeAt(text, byte, n);
        byte += n;
        unit += c >= 0x10000 ? 2 : 1;
        if (unit >= b[k]) {
            out.push_back(text.substr(start, byte - start));
            start = byte;
            ++k;
        }
    }
    // Any bytes left after the last boundary is matched become one final piece.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

bool isWhitespaceOrNewline(char32_t c) {
    // ASCII and U+0085 are answered directly. Other scalars count when their general category is
    // Zs, Zl or Zp.
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    if (c < 0x80) return false;
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Line breaks are excluded; a non-ASCII scalar counts only as Zs, so U+00A0 counts and U+2028 does
// not.
bool isSpaceOrTab(char32_t c) {
    if (c == 0x20 || c == 0x09) return true;
    if (c < 0x80) return false;
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool hasWhiteSpaceProperty(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {

template <class Pred>
std::string trimmed(std::string_view text, Pred pred) {
    // begin == text.size() means no kept scalar has been seen yet. end ends up just after the last
    // scalar that pred rejects, and interior white space is left in place. Example: "  ab \n"
    // gives begin 2, end 4, "ab".
    std::size_t begin = text.size(), end = 0;
    forEachScalar(text, [&](char32_t c, std::size_t at, std::size_t n) {
        if (pred(c)) return;
        if (begin == text.size()) begin = at;
        end = at + n;
    });
    if (begin == text.size()) return {};
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimmed(text, isWhitespaceOrNewline); }
std::string trimSpacesAndTabs(std::string_view text) { return trimmed(text, isSpaceOrTab); }

// The platform's removal, which the backup reader's handle normaliser uses too.
std::string removingFormatCharacters(std::string_view text) { return platform::text::removingFormatCharacters(text); }

std::string lowercased(std::string_view text) {
    // The inline path maps only A to Z. Any non-ASCII byte sends the whole text to the platform
    // mapping.
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return platform::text::lowercased(text);
}

}  // namespace courtleaf::textunits
