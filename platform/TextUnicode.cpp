/*
 * Decodes UTF-8 into scalars and back, turns big-endian UTF-16 into UTF-8, answers Unicode
 * property questions through ICU, and finds grapheme clusters, lowercases with fast paths, trims,
 * searches by regex, groups digits and indexes by UTF-16 units. scalarAt decodes leniently,
 * stepping over the same bytes that repairUTF8 replaces with one U+FFFD and returning U+FFFD for
 * them, and appendUTF8 encodes back, writing U+FFFD for what UTF-8 cannot hold. State shared
 * between calls is a process-wide PlaneBits table of BMP blocks, filled block by block the first
 * time a text needs one, and per-thread ICU break iterators. lowercasedFast and lowercasedNFC
 * consult the table to return text unchanged without building ICU strings.
 */
#include "platform/TextUnicode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numfmt.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/unistr.h>

#include "platform/Text.h"

namespace platform::text {

// Requires i < s.size() and moves i past what it reads. The value starts from the lead's payload
// bits and takes six bits per continuation byte: E2 82 AC gives 2, then 0x82, then 0x20AC.
char32_t scalarAt(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, value = lead & 0x1F;
    } else if (lead == 0xE0) {
        need = 2, lo = 0xA0, value = 0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2, value = lead & 0x0F;
    } else if (lead == 0xED) {
        need = 2, hi = 0x9F, value = 0x0D;
    } else if (lead == 0xF0) {
        need = 3, lo = 0x90, value = 0;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3, value = lead & 0x07;
    } else if (lead == 0xF4) {
        need = 3, hi = 0x8F, value = 4;
    } else {
        ++i;
        return 0xFFFD;
    }
    std::size_t k = i + 1;
    for (int n = 0; n < need; ++n, ++k) {
        if (k >= s.size()) {
            // Stops before the bad or missing byte so the next call reads it as a lead, one U+FFFD
            // per maximal subpart.
            i = k;
            return 0xFFFD;
        }
        const std::uint8_t b = byte(k);
        const std::uint8_t l = n == 0 ? lo : 0x80, h = n == 0 ? hi : 0xBF;
        if (b < l || b > h) {
            i = k;
            return 0xFFFD;
        }
        value = (value << 6) | (b & 0x3F);
    }
    i = k;
    return value;
}

std::u32string toScalars(std::string_view text) {
    std::u32string out;
    // Each scalar takes at least one byte, so the byte count bounds the scalar count.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(scalarAt(text, i));
    return out;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // A surrogate cannot stand in UTF-8; U+FFFD is also below 0x10000, so this branch still
        // writes it.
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
        out.append("\xEF\xBF\xBD");
    }
}

// at must hold 2 * units bytes. A high surrogate followed by a low one makes one scalar: D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
void appendBigEndianUTF16(std::string& out, const std::uint8_t* at, std::size_t units) {
    const auto unit = [at](std::size_t i) -> std::uint32_t { return std::uint32_t(at[2 * i] << 8 | at[2 * i + 1]); };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // an unpaired surrogate
        }
        appendUTF8(out, c);
    }
}

std::string fromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendUTF8(out, c);
    return out;
}

// The byte count appendUTF8 writes for c, surrogates included (three bytes, as U+FFFD).
std::size_t utf8Length(char32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    if (c <= 0x10FFFF) return 4;
    return 3;  // written as U+FFFD
}

namespace {
UChar32 u(char32_t c) { return static_cast<UChar32>(c); }
int8_t category(char32_t c) { return u_charType(u(c)); }
}  // namespace

// isAlphabetic and isWhiteSpace test binary properties, which take in more than one general
// category; the is... functions below test a single category.
bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(u(c), UCHAR_ALPHABETIC); }
bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(u(c), UCHAR_WHITE_SPACE); }
bool isOtherLetter(char32_t c) { return category(c) == U_OTHER_LETTER; }
bool isNonspacingMark(char32_t c) { return category(c) == U_NON_SPACING_MARK; }
bool isSpacingMark(char32_t c) { return category(c) == U_COMBINING_SPACING_MARK; }
bool isFormatCategory(char32_t c) { return category(c) == U_FORMAT_CHAR; }
bool isSpaceSeparator(char32_t c) { return category(c) == U_SPACE_SEPARATOR; }
bool isUppercaseLetter(char32_t c) { return category(c) == U_UPPERCASE_LETTER; }

// Lo and Lm: letters that have no case, unlike Lu, Ll and Lt.
bool isCaselessLetter(char32_t c) {
    const int8_t t = category(c);
    return t == U_OTHER_LETTER || t == U_MODIFIER_LETTER;
}

int decimalDigitValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    // Other ASCII is never a digit, and ICU is asked only about scalars beyond it.
    if (c < 0x80) return -1;
    // Only Numeric_Type Decimal counts, so superscript two (type Digit) gives -1.
    if (u_getIntPropertyValue(u(c), UCHAR_NUMERIC_TYPE) != U_NT_DECIMAL) return -1;
    return u_charDigitValue(u(c));
}

std::size_t graphemeCount(std::string_view text) {
    // Plain ASCII without CR: one cluster per byte.
    bool simple = true;
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80 || ch == '\r') {
            simple = false;
            break;
        }
    if (simple) return text.size();
    // One iterator per thread; setText rebinds it on every call. While creation fails it stays
    // empty and is tried again on the next call, and the scalar count stands in.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) iterator.reset();
        if (!iterator) return toScalars(text).size();
    }
    const std::string valid = repairUTF8(text);
    const icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    iterator->setText(s);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool graphemeCountAtMost(std::string_view text, std::size_t limit) {
    std::size_t scalars = 0;
    // Counts bytes that are not continuation bytes, which for valid UTF-8 is the scalar count; a
    // cluster holds at least one scalar, so a count within limit answers yes without ICU.
    for (char c : text) scalars += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    if (scalars <= limit) return true;
    return graphemeCount(text) <= limit;
}

namespace {

bool lowercaseKeeps(char32_t c) {
    // Changes_When_Lowercased also catches scalars whose full lowercase mapping differs while the
    // simple one maps to itself.
    return u_tolower(u(c)) == u(c) && !u_hasBinaryProperty(u(c), UCHAR_CHANGES_WHEN_LOWERCASED);
}

// Two bits per scalar of the Basic Multilingual Plane: the root locale's
// lowercasing keeps it, and it is an NFC starter (quick check "yes",
// combining class 0), so that a text of such scalars is in NFC. Worked out
// a block of 64 scalars at a time, the first time a text holds one of the
// block (the whole plane at once costs milliseconds that most texts, written
// in a few scripts, never need). Threads that meet a new block at once work
// out the same bits.
class PlaneBits {
public:
    // Bit (c & 63) of the block of c: {keeps its case, simple NFC}.
    std::pair<std::uint64_t, std::uint64_t> block(char32_t c) {
        // 1024 blocks of 64 cover the BMP; callers pass only c below 0x10000.
        const std::size_t b = c >> 6;
        if (!ready_[b].load(std::memory_order_acquire)) {
            std::uint64_t keeps = 0, simple = 0;
            for (char32_t x = static_cast<char32_t>(b << 6); x < static_cast<char32_t>((b + 1) << 6); ++x) {
                // Surrogate bits stay 0; scalarAt never returns a surrogate, so they are never
                // read.
                if (x >= 0xD800 && x <= 0xDFFF) continue;
                if (lowercaseKeeps(x)) keeps |= 1ull << (x & 63);
                if (u_getIntPropertyValue(u(x), UCHAR_NFC_QUICK_CHECK) == UNORM_YES && u_getCombiningClass(u(x)) == 0)
                    simple |= 1ull << (x & 63);
            }
            keepsCase_[b].store(keeps, std::memory_order_relaxed);
            simpleNFC_[b].store(simple, std::memory_order_relaxed);
            // Release after the two stores: a thread that sees ready by the acquire load also sees
            // both words. Threads racing on one block store identical values.
            ready_[b].store(true, std::memory_order_release);
        }
        return {keepsCase_[b].load(std::memory_order_relaxed), simpleNFC_[b].load(std::memory_order_relaxed)};
    }

private:
    std::array<std::atomic<std::uint64_t>, 1024> keepsCase_{}, simpleNFC_{};
    std::array<std::atomic<bool>, 1024> ready_{};
};

PlaneBits& planeBits() {
    // A function-local static is built once, on first use, and its construction is thread-safe.
    static PlaneBits bits;
    return bits;
}

// keeps: lowercasing changes nothing, but NFC has yet to be checked; keepsInNFC: it changes
// nothing and every scalar is an NFC starter, so the text is already NFC.
enum class LowercaseAnswer { changes, keeps, keepsInNFC };

// What lowercasing in the root locale, and NFC, make of a valid UTF-8 text.
LowercaseAnswer lowercaseAnswer(std::string_view text) {
    PlaneBits& bits = planeBits();
    bool simple = true;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b < 0x80) {
            // Any ASCII capital settles it at once; other ASCII keeps its case and is a starter.
            if (b >= 'A' && b <= 'Z') return LowercaseAnswer::changes;
            ++i;
            continue;
        }
        const char32_t c = scalarAt(text, i);
        if (c < 0x10000) {
            const auto [keeps, starter] = bits.block(c);
            if (!(keeps >> (c & 63) & 1)) return LowercaseAnswer::changes;
            simple = simple && (starter >> (c & 63) & 1);
        } else {
            if (!lowercaseKeeps(c)) return LowercaseAnswer::changes;
            // No table above the BMP, so ICU answers per scalar, and such text is never taken for
            // NFC without ICU checking it.
            simple = false;
        }
    }
    return simple ? LowercaseAnswer::keepsInNFC : LowercaseAnswer::keeps;
}

// Whether lowercasing in the root locale leaves a valid UTF-8 text as it is.
bool lowercaseLeavesAlone(std::string_view text) { return lowercaseAnswer(text) != LowercaseAnswer::changes; }

}  // namespace

std::string lowercasedFast(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Invalid text is repaired and lowercased by ICU; valid text goes to ICU as it is.
            if (!isValidUTF8(text)) return lowercased(text);
            if (lowercaseLeavesAlone(text)) return std::string(text);
            icu::UnicodeString u =
                icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
            u.toLower(icu::Locale::getRoot());
            std::string out;
            u.toUTF8String(out);
            return out;
        }
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lowercasedNFC(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    // ASCII lowercased is still ASCII, which is always in NFC.
    if (ascii) return lowercasedFast(text);
    // valid stays empty when the text is already valid, and source then views the input; repairing
    // a non-empty text never gives an empty string.
    const std::string valid = isValidUTF8(text) ? std::string() : repairUTF8(text);
    const std::string_view source = valid.empty() ? text : std::string_view(valid);
    {
        // Text that lowercasing leaves alone and that is in NFC already (most
        // text of most scripts) comes back as it is, without ICU strings.
        const LowercaseAnswer answer = lowercaseAnswer(source);
        if (answer == LowercaseAnswer::keepsInNFC) return std::string(source);
        const bool unchanged = answer == LowercaseAnswer::keeps;
        UErrorCode status = U_ZERO_ERROR;
        // Only text that lowercasing leaves alone can come back after just an NFC check; the rest
        // must be lowercased first.
        const icu::Normalizer2* n = unchanged ? icu::Normalizer2::getNFCInstance(status) : nullptr;
        if (n && U_SUCCESS(status) &&
            n->isNormalizedUTF8(icu::StringPiece(source.data(), static_cast<int32_t>(source.size())), status) &&
            U_SUCCESS(status))
            return std::string(source);
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(source.data(), static_cast<int32_t>(source.size())));
    u.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    std::string out;
    // Lowercasing can undo NFC, so composing comes after it; if the normaliser fails, the
    // lowercased text comes back uncomposed.
    if (U_SUCCESS(status) && n) {
        const icu::UnicodeString composed = n->normalize(u, status);
        if (U_SUCCESS(status)) {
            composed.toUTF8String(out);
            return out;
        }
    }
    u.toUTF8String(out);
    return out;
}

std::string trimHorizontalSpace(std::string_view text) {
    // Only tab and the space separators (Zs); line breaks stay, unlike trimWhitespaceAndNewlines.
    const auto trimmed = [](char32_t c) { return c == '\t' || isSpaceSeparator(c); };
    const std::string s = repairUTF8(text);
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!trimmed(scalarAt(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        if (!trimmed(scalarAt(s, probe))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// The first match as byte offsets into the repaired text, which equal offsets into the input only
// when it was valid; nullopt when the pattern does not compile or nothing matches.
std::optional<std::pair<std::size_t, std::size_t>> regexSearch(std::string_view pattern, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString p =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    const std::string valid = repairUTF8(text);
    const icu::UnicodeString t =
        icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    icu::RegexMatcher matcher(p, t, 0, status);
    if (U_FAILURE(status)) return std::nullopt;
    if (!matcher.find(status) || U_FAILURE(status)) return std::nullopt;
    const int32_t start = matcher.start(status), end = matcher.end(status);
    if (U_FAILURE(status)) return std::nullopt;
    // UTF-16 indices back to UTF-8 byte offsets.
    std::string before, match;
    t.tempSubString(0, start).toUTF8String(before);
    t.tempSubString(start, end - start).toUTF8String(match);
    // Re-encoding the text before the match and the match itself gives byte lengths: in "ñx", "x"
    // matches at UTF-16 index 1, "ñ" takes two bytes, so (2, 3).
    return std::make_pair(before.size(), before.size() + match.size());
}

std::string groupedInteger(std::int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    // The default locale picks the grouping separator, so the output differs by locale; the
    // to_string fallback has no grouping.
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !format) return std::to_string(value);
    format->setGroupingUsed(true);
    icu::UnicodeString out;
    format->format(static_cast<int64_t>(value), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

}  // namespace platform::text

namespace platform::text {

std::int64_t utf16Length(std::string_view text) {
    std::int64_t n = 0;
    // Invalid bytes count as the U+FFFD that scalarAt reads for them.
    for (std::size_t i = 0; i < text.size();) n += scalarAt(text, i) >= 0x10000 ? 2 : 1;
    return n;
}

std::string utf16Slice(std::string_view text, std::int64_t from, std::int64_t to) {
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const std::int64_t n = u.length();
    from = std::clamp<std::int64_t>(from, 0, n);
    // from is clamped into [0, n] and to into [from, n], so a reversed range gives an empty
    // string: from -3 to 2 on "abc" gives "ab".
    to = std::clamp<std::int64_t>(to, from, n);
    std::string out;
    u.tempSubStringBetween(static_cast<int32_t>(from), static_cast<int32_t>(to)).toUTF8String(out);
    return out;
}

namespace {

icu::BreakIterator* characterIterator() {
    // Built once per thread; unlike graphemeCount, a failed creation is not retried, and the null
    // pointer stays.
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

// Cluster boundaries in UTF-16 units, always starting with 0 and, for non-empty text, ending at
// its length. On ASCII, "a\r\nb" gives 0, 1, 3, 4: no boundary between CR and LF.
std::vector<std::int64_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::int64_t> out;
    out.reserve(text.size() / 2 + 2);
    out.push_back(0);
    if (text.empty()) return out;
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            out.push_back(static_cast<std::int64_t>(i + 1));
        }
        return out;
    }
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::BreakIterator* it = characterIterator();
    if (it == nullptr) {  // no break data: every code point a cluster
        for (int32_t i = 0; i < u.length();) {
            i = u.moveIndex32(i, 1);
            out.push_back(i);
        }
        return out;
    }
    it->setText(u);
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) out.push_back(b);
    // The iterator's last boundary normally is the length; this keeps that true for callers either
    // way.
    if (out.back() != u.length()) out.push_back(u.length());
    return out;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> out;
    const std::vector<std::int64_t> b = graphemeBoundaries(text);
    // UTF-8 and UTF-16 offsets walked together.
    std::size_t byte = 0, start = 0, k = 1;
    std::int64_t unit = 0;
    while (byte < text.size() && k < b.size()) {
        unit += scalarAt(text, byte) >= 0x10000 ? 2 : 1;
        // With "a\r\nb" and boundaries 0, 1, 3, 4, unit reaches 1 after "a", 3 after LF and 4
        // after "b", giving "a", "\r\n", "b".
        if (unit >= b[k]) {
            out.push_back(text.substr(start, byte - start));
            start = byte;
            ++k;
        }
    }
    // Takes the bytes after the last cut, in case the boundaries end before the text does.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace platform::text
