/*
 * Validates, repairs, normalises, trims and case-maps UTF-8 strings, with ICU doing the Unicode
 * work. One decoder, sequenceAt, sorts each sequence by its lead byte and by the narrower range
 * allowed for its first continuation byte; isValidUTF8 and repairUTF8 both walk the text with it.
 * Each function that hands text to ICU, or walks it with ICU's U8 macros, repairs it first, so
 * those only ever see well-formed UTF-8. isValidUTF8Bulk checks the same rules by its own path,
 * skipping ASCII sixteen or eight bytes at a time. No state is kept between calls.
 */
#include "platform/Text.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::text {

namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or, when it is not
// well-formed, minus the length of its maximal subpart (at least 1): the bytes
// that one U+FFFD replaces (Unicode's "substitution of maximal subparts").
long sequenceAt(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return 1;
    int need;
    // Only the first continuation byte has a narrower range; the later ones are always 0x80..0xBF,
    // which is what keeps overlong forms, surrogates and values above U+10FFFF out.
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2, hi = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
        need = 3, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3, hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Lead bytes 0x80..0xC1 and 0xF5..0xFF start no sequence, so the one byte is its own
        // maximal subpart.
        return -1;
    }
    std::size_t k = i + 1;
    for (int n = 0; n < need; ++n, ++k) {
        // A sequence cut short by the end of the text: every byte seen so far is one subpart, e.g.
        // a trailing E2 82 gives -2, replaced by a single U+FFFD.
        if (k >= s.size()) return -static_cast<long>(k - i);
        const std::uint8_t b = byte(k);
        const std::uint8_t l = n == 0 ? lo : 0x80, h = n == 0 ? hi : 0xBF;
        // The offending byte is not counted, so it is looked at again as a lead. E0 80 gives -1
        // here, and the 80 then gives -1 on its own: two U+FFFD in all.
        if (b < l || b > h) return -static_cast<long>(k - i);
    }
    return need + 1;
}

icu::UnicodeString toICU(std::string_view text) {
    const std::string valid = repairUTF8(text);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

std::string fromICU(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string normalize(std::string_view text, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    // Without a normaliser the text comes back repaired but not normalised.
    if (U_FAILURE(status) || n == nullptr) return repairUTF8(text);
    const icu::UnicodeString src = toICU(text);
    icu::UnicodeString result = n->normalize(src, status);
    // src was built from repaired bytes, so a failed normalisation still returns valid UTF-8.
    if (U_FAILURE(status)) return fromICU(src);
    return fromICU(result);
}

bool isTrimmed(UChar32 c) {
    // Unicode's White_Space property: the space separators, tab, and every line
    // and paragraph break (LF, VT, FF, CR, NEL, U+2028, U+2029).
    return u_isUWhiteSpace(c);
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // A set top bit in any of the eight bytes stops the skip; sequenceAt then goes on one
            // sequence at a time, and the byte at i may still be ASCII, which it passes with 1.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The eight-byte skip can reach the end exactly, and sequenceAt must not read past it.
        if (i >= bytes.size()) break;
        const long n = sequenceAt(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string repairUTF8(std::string_view bytes) {
    std::string out;
    // Only a first guess: one invalid byte grows to three, so "\xFF" becomes EF BF BD.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const long n = sequenceAt(bytes, i);
        if (n > 0) {
            out.append(bytes.data() + i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            // -n is at least 1, so the loop always moves on.
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string nfc(std::string_view text) { return normalize(text, true); }
std::string nfd(std::string_view text) { return normalize(text, false); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Equal bytes settle it only when valid; otherwise both sides are repaired and composed, so
    // "\xFF" and "\xFE" compare equal, both becoming U+FFFD.
    if (a == b && isValidUTF8(a)) return true;
    return nfc(a) == nfc(b);
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    // The repaired copy lets U8_NEXT and U8_PREV step scalar by scalar without meeting ill-formed
    // bytes; begin and end are byte offsets into it.
    const std::string s = repairUTF8(text);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, length, c);
        if (!isTrimmed(c)) break;
        begin = next;
    }
    int32_t end = length;
    // The backward scan stops at begin, so an all-white text ends with begin equal to end and
    // comes back empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(p, begin, prev, c);
        if (!isTrimmed(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString u = toICU(text);
    u.toLower(icu::Locale::getRoot());
    return fromICU(u);
}

std::string uppercased(std::string_view text) {
    // Text with no byte of 0x80 or more skips ICU and only a..z change; other text goes through
    // ICU's full mapping, where one scalar can become several.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString u = toICU(text);
    u.toUpper(icu::Locale::getRoot());
    return fromICU(u);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes only between items: no items give an empty string, one item gives
        // itself.
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string removingFormatCharacters(std::string_view text) {
    const std::string s = repairUTF8(text);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    std::string out;
    out.reserve(s.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, length, c);
        // start..i is the byte span of the scalar just read, copied whole unless its general
        // category is Cf.
        if (u_charType(c) != U_FORMAT_CHAR) out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

bool isValidUTF8Bulk(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* const end = p + bytes.size();
    // A continuation byte (0x80..0xBF) is below -64 as a signed byte.
    const auto continuation = [](std::uint8_t b) { return static_cast<std::int8_t>(b) < -64; };
    while (p < end) {
        // A run of ASCII: sixteen bytes at a time, then to the first byte of 0x80 or more.
#if defined(__SSE2__)
        while (end - p >= 16) {
            const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            if (mask != 0) {
                // movemask holds the top bit of each of the sixteen bytes; the lowest set bit is
                // the offset of the first non-ASCII byte, and the jump goes straight to checking
                // its sequence.
                p += __builtin_ctz(static_cast<unsigned>(mask));
                goto sequences;
            }
            p += 16;
        }
#else
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
#endif
        while (p < end && *p < 0x80) ++p;
        if (p == end) return true;
    sequences:
        // Multi-byte sequences, one after another while they last.
        while (p < end && *p >= 0x80) {
            const std::uint8_t lead = *p;
            // Catches a continuation byte standing as a lead, and C0 and C1, which could only
            // start overlong two-byte forms.
            if (lead < 0xC2) return false;
            if (lead < 0xE0) {
                // The length test comes first so p[1] is never read past the end.
                if (end - p < 2 || !continuation(p[1])) return false;
                p += 2;
            } else if (lead < 0xF0) {
                if (end - p < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
                // These range checks on the first continuation byte match the lo/hi bounds of
                // sequenceAt, so both validators reject the same texts.
                if (lead == 0xE0 && p[1] < 0xA0) return false;  // overlong
                if (lead == 0xED && p[1] > 0x9F) return false;  // surrogates
                p += 3;
            } else if (lead <= 0xF4) {
                if (end - p < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return false;
                if (lead == 0xF0 && p[1] < 0x90) return false;  // overlong
                if (lead == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
                p += 4;
            } else {
                return false;
            }
        }
    }
    return true;
}

}  // namespace platform::text
