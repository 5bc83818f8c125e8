/*
 * Turns arbitrary library text into file-name components and comparison keys for the export.
 * safe(), truncated() and collisionKey() first repair invalid UTF-8 through valid(), so the scalar
 * loops below see well-formed text. safe() composes to NFC, maps refused and control characters,
 * collapses spaces, trims dots and spaces, guards device names and ends with truncated(), which
 * cuts at grapheme boundaries using a per-thread ICU iterator. collisionKey() builds a separate
 * key by dropping or unifying letter forms, decomposing, folding case and width, and decomposing
 * again. The path helpers split names into stem and extension, and safeExtension() applies the
 * .dat rule on top of safe().
 */
#include "photo-engine/export/SafeNames.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "photo-engine/disk/FS.h"
#include "platform/Text.h"

namespace snapwarden::SafeNames {

namespace {

// Appends one code point as UTF-8.
void appendUTF8(std::string& out, UChar32 c) {
    // Four bytes hold any scalar; U8_APPEND sets error for a value it cannot encode, such as a
    // surrogate, and then nothing is appended, so that character is dropped.
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, c, error);
    if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// Calls `f(codePoint)` for every scalar of valid UTF-8 text.
template <typename F>
void forEachScalar(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT yields a negative value for an ill-formed sequence; it becomes U+FFFD so f
        // always receives a scalar.
        f(c < 0 ? 0xFFFD : c);
    }
}

std::string valid(std::string_view text) {
    return platform::text::isValidUTF8(text) ? std::string(text) : platform::text::repairUTF8(text);
}

std::string normalized(const icu::Normalizer2* n, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The quick check avoids building a second string for text already in the wanted form.
    if (n->isNormalizedUTF8(text, status) && U_SUCCESS(status)) return std::string(text);
    status = U_ZERO_ERROR;
    std::string out;
    out.reserve(text.size() + 8);
    icu::StringByteSink<std::string> sink(&out);
    n->normalizeUTF8(0, text, sink, nullptr, status);
    // If normalization fails the input is returned unchanged rather than an empty or partial
    // result.
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

const icu::Normalizer2* nfcInstance() {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFCInstance(status);
}
const icu::Normalizer2* nfdInstance() {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFDInstance(status);
}
const icu::Normalizer2* nfkcInstance() {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFKCInstance(status);
}

// Covers U+FDD0 to U+FDEF and the last two code points of each plane, those ending in FFFE or
// FFFF.
bool isNoncharacter(UChar32 c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// Marks that join the character before them into one grapheme, so a dot followed by one of them is
// not a lone dot.
bool extendsPrevious(UChar32 c) {
    auto gcb = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK;
}

// Prepend characters join the character after them, so a dot preceded by one belongs to that
// grapheme.
bool attachesToNext(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND; }

bool isDotOrSpace(char c) { return c == '.' || c == ' '; }

// Whether the first character (grapheme) of valid UTF-8 text is exactly "." or " ".
bool startsWithDotOrSpace(std::string_view t) {
    // Example: a dot followed by U+0301 answers false because the mark extends it, while ".x"
    // answers true.
    if (t.empty() || !isDotOrSpace(t[0])) return false;
    if (t.size() == 1) return true;
    const auto* s = reinterpret_cast<const uint8_t*>(t.data());
    int32_t i = 1;
    UChar32 c;
    // i starts at 1 because the dot or space is a single byte.
    U8_NEXT(s, i, static_cast<int32_t>(t.size()), c);
    return c < 0 || !extendsPrevious(c);
}

// Whether the last character (grapheme) of valid UTF-8 text is exactly "." or " ".
bool endsWithDotOrSpace(std::string_view t) {
    if (t.empty() || !isDotOrSpace(t.back())) return false;
    if (t.size() == 1) return true;
    const auto* s = reinterpret_cast<const uint8_t*>(t.data());
    // i points at the final byte, the dot or space; U8_PREV steps back to read the scalar before
    // it.
    auto i = static_cast<int32_t>(t.size()) - 1;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    return c < 0 || !attachesToNext(c);
}

// Leading dots and spaces go one byte at a time only when front is set; trailing ones always.
// Example: "..a. " with front becomes "a".
void trimDotsAndSpaces(std::string& t, bool front) {
    if (front) {
        std::size_t start = 0;
        while (start < t.size() && startsWithDotOrSpace(std::string_view(t).substr(start))) ++start;
        t.erase(0, start);
    }
    while (endsWithDotOrSpace(t)) t.pop_back();
}

// One grapheme iterator per thread: creating one is costly, sharing one is not safe.
icu::BreakIterator* graphemes() {
    // A failed creation leaves a null pointer, which truncated() handles by keeping no bytes.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::BreakIterator>(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }();
    return it.get();
}

bool isReservedDeviceName(std::string_view text) {
    // Device names are ASCII; a first part with other characters never
    // matches (no non-ASCII letter upper-cases to one of their letters).
    auto dot = text.find('.');
    // Only the part before the first dot is compared, so "con.txt" and "Con.tar.gz" match while
    // "COM10" (five bytes) and "xcon" do not.
    auto head = text.substr(0, dot);
    if (head.size() < 3 || head.size() > 4) return false;
    std::string upper;
    for (char ch : head) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
        upper.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    }
    return reservedDeviceNames().count(upper) > 0;
}

UChar32 collisionMap(UChar32 c) {
    // Returns -1 for the listed characters; collisionKey() then drops them.
    if ((c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F) ||
        c == 0xFEFF)
        return -1;
    // The three Georgian letter-form ranges are shifted onto the block from U+10D0, e.g. U+10A1
    // becomes U+10D1, so the forms of one letter meet.
    if (c >= 0x10A0 && c <= 0x10C5) return c - 0x10A0 + 0x10D0;
    if (c == 0x10C7) return 0x10F7;
    if (c == 0x10CD) return 0x10FD;
    if (c >= 0x2D00 && c <= 0x2D25) return c - 0x2D00 + 0x10D0;
    if (c == 0x2D27) return 0x10F7;
    if (c == 0x2D2D) return 0x10FD;
    if (c >= 0x1C90 && c <= 0x1CBA) return c - 0x1C90 + 0x10D0;
    if (c >= 0x1CBD && c <= 0x1CBF) return c - 0x1CBD + 0x10FD;
    static constexpr UChar32 oldCyrillic[] = {0x0432, 0x0434, 0x043E, 0x0441, 0x0442,
                                              0x0442, 0x044A, 0x0463, 0xA64B};
    // The table is indexed by the offset from U+1C80, e.g. U+1C80 takes its first entry.
    if (c >= 0x1C80 && c <= 0x1C88) return oldCyrillic[c - 0x1C80];
    return c;
}

// Case and width folding of one scalar: full- and half-width forms become
// their ordinary forms, then simple case folding.
void appendFolded(std::string& out, UChar32 c) {
    // Only wide and narrow compatibility forms are unfolded; other compatibility mappings pass to
    // case folding untouched. Example: fullwidth U+FF21 becomes "A", then "a".
    auto dt = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
    if (dt == U_DT_WIDE || dt == U_DT_NARROW) {
        icu::UnicodeString mapped;
        if (nfkcInstance()->getRawDecomposition(c, mapped)) {
            for (int32_t i = 0; i < mapped.length();) {
                UChar32 m = mapped.char32At(i);
                // u_foldCase maps one code point to one, the simple folding the header describes.
                appendUTF8(out, u_foldCase(m, U_FOLD_CASE_DEFAULT));
                i += U16_LENGTH(m);
            }
            return;
        }
    }
    appendUTF8(out, u_foldCase(c, U_FOLD_CASE_DEFAULT));
}

}  // namespace

const std::unordered_set<std::string>& reservedDeviceNames() {
    // Built once on first call; the language initialises a function-local static exactly once even
    // under concurrent calls.
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> n{"CON", "PRN", "AUX", "NUL"};
        for (char d = '1'; d <= '9'; ++d) {
            n.insert(std::string("COM") + d);
            n.insert(std::string("LPT") + d);
        }
        return n;
    }();
    return names;
}

std::string safe(std::string_view name, std::string_view fallback) {
    // The fallback is used only when all of this leaves nothing, and it is neither composed nor
    // mapped.
    std::string composed = normalized(nfcInstance(), valid(name));

    std::string mapped;
    mapped.reserve(composed.size());
    forEachScalar(composed, [&](UChar32 c) {
        switch (c) {
        // Each of these nine characters becomes "-" wherever it sits, so "a/b" gives "a-b".
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            mapped.push_back('-');
            return;
        default: break;
        }
        // Controls and the direction characters in these two ranges become spaces, so the space
        // collapsing below merges them with neighbouring spaces.
        if (c < 0x20 || c == 0x7F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            mapped.push_back(' ');
        } else if (isNoncharacter(c) || u_charType(c) == U_UNASSIGNED) {
            mapped.push_back('-');
        } else {
            appendUTF8(mapped, c);
        }
    });

    // Runs of spaces become one; spaces at either end go.
    std::string joined;
    joined.reserve(mapped.size());
    // Example: "  a  b " yields "a b": runs of spaces are skipped and one space is inserted only
    // between kept segments.
    for (std::size_t i = 0; i < mapped.size();) {
        if (mapped[i] == ' ') {
            ++i;
            continue;
        }
        auto end = mapped.find(' ', i);
        if (end == std::string::npos) end = mapped.size();
        if (!joined.empty()) joined.push_back(' ');
        joined.append(mapped, i, end - i);
        i = end;
    }

    // Example: " ..a:b.. " reaches this line as "..a-b.." and leaves it as "a-b".
    trimDotsAndSpaces(joined, true);
    std::string result = joined.empty() ? valid(fallback) : std::move(joined);
    // The device-name check runs after the fallback is chosen, so a fallback of "con" still
    // becomes "_con".
    if (isReservedDeviceName(result)) result = "_" + result;
    return truncated(result, maxSafeBytes);
}

std::string truncated(std::string_view name, std::size_t maxBytes) {
    std::string text = valid(name);
    // Text that already fits returns without grapheme work, so its trailing dots are kept; only
    // cut text is trimmed.
    if (text.size() <= maxBytes) return text;

    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    icu::BreakIterator* it = graphemes();
    std::size_t keptBytes = 0;
    if (it != nullptr) {
        it->setText(u);
        int32_t start = it->first();
        // Each grapheme's UTF-8 size is summed from its UTF-16 code points, and the loop stops at
        // the first grapheme that would pass maxBytes, so a cluster is never split. Example:
        // maxBytes 5 with "abc" then e plus U+0301 (3 bytes) keeps 3 bytes.
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
            std::size_t bytes = 0;
            for (int32_t i = start; i < end;) {
                UChar32 c = u.char32At(i);
                bytes += static_cast<std::size_t>(U8_LENGTH(c));
                i += U16_LENGTH(c);
            }
            if (keptBytes + bytes > maxBytes) break;
            keptBytes += bytes;
        }
    }
    // keptBytes lies on a grapheme boundary of the valid text, so the substring is valid UTF-8.
    std::string out = text.substr(0, keptBytes);
    trimDotsAndSpaces(out, false);
    // Nothing kept, which includes a null iterator or a first grapheme larger than maxBytes, gives
    // "Untitled".
    return out.empty() ? std::string("Untitled") : out;
}

std::string collisionKey(std::string_view name) {
    // ASCII is already decomposed and has nothing to drop or widen: its key
    // is its lower case. Most photo names take this road.
    if (std::all_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        // Example: "IMG_1.JPG" gives "img_1.jpg".
        std::string key(name);
        for (char& ch : key)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return key;
    }
    std::string text = valid(name);
    std::string mapped;
    mapped.reserve(text.size());
    forEachScalar(text, [&](UChar32 c) {
        UChar32 m = collisionMap(c);
        if (m >= 0) appendUTF8(mapped, m);
    });
    // Decomposing before folding lets folding act on base letters apart from their marks.
    std::string decomposed = normalized(nfdInstance(), mapped);
    std::string folded;
    folded.reserve(decomposed.size());
    forEachScalar(decomposed, [&](UChar32 c) { appendFolded(folded, c); });
    // Folding and width mapping can give text that is not in NFD, so a second pass makes equal
    // names give equal bytes.
    return normalized(nfdInstance(), folded);
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
    std::string last = lastPathComponent(path);
    auto dot = last.rfind('.');
    // Example: "a.tar.gz" gives "gz"; ".hidden" and "name." give "".
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
    return last.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    std::string ext = pathExtension(name);
    if (ext.empty()) return std::string(name);
    // Removes the extension and its dot, e.g. "IMG.JPG" gives "IMG"; trailing slashes were
    // stripped first.
    return std::string(name.substr(0, name.size() - ext.size() - 1));
}

std::string extensionType(std::string_view ext) {
    std::string lower = platform::text::lowercased(ext);
    if (lower == "jpg" || lower == "jpe") return "jpeg";
    if (lower == "tif") return "tiff";
    return lower;
}

StemAndExtension nameAndExtension(std::string_view name, std::string_view realExtension) {
    std::string own = pathExtension(name);
    // Examples with real extension "JPEG": "IMG.jpg" gives "IMG" and "jpg" since both are type
    // jpeg; "IMG.png" gives "IMG" and "JPEG"; "IMG" gives "IMG" and "JPEG". With an empty real
    // extension "IMG.png" stays whole, with no extension.
    if (own.empty()) return {std::string(name), std::string(realExtension)};
    if (extensionType(own) == extensionType(realExtension)) return {deletingPathExtension(name), own};
    if (!realExtension.empty()) return {deletingPathExtension(name), std::string(realExtension)};
    return {std::string(name), ""};
}

SafeExtension safeExtension(std::string_view ext) {
    // An empty or fully trimmed extension becomes "dat" through the fallback; the set lookup is
    // case-insensitive but the "dat" test is exact.
    std::string e = safe(ext, "dat");
    if (photoVideoExtensions().count(platform::text::lowercased(e)) > 0 || e == "dat") return {e, false};
    return {e + ".dat", true};
}

}  // namespace snapwarden::SafeNames
