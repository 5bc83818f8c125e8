/*
 * Plain text out of an archived attributed-string blob. decode tries the unarchiver road first and
 * falls back to the byte scan, then strips object replacement characters. A blob reaches the
 * unarchiver only after the cheap checks pass: header, a last byte of 0x86, a successful scan, and
 * a class list that is non-empty, fully allowed and includes an attributed-string class. The
 * unarchiver is a process-wide function kept in a shared_ptr behind a mutex. Each caller takes its
 * own copy of the pointer, so a concurrent setUnarchiver cannot destroy the function while it
 * runs.
 */
#include "exhibit-engine/readers/AttributedBodyDecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/TextUnicode.h"
#include "platform/Text.h"

namespace courtleaf::AttributedBodyDecoder {

namespace {

std::mutex unarchiverLock;
// Null means CLSafeUnarchiver is used.
std::shared_ptr<const Unarchiver> currentUnarchiver;

// Only the pointer copy is taken under the lock; the call itself runs unlocked.
std::shared_ptr<const Unarchiver> unarchiver() {
    std::lock_guard<std::mutex> guard(unarchiverLock);
    return currentUnarchiver;
}

// A class-marker payload made only of these characters is taken as a type encoding, not a class
// name.
bool isTypeSignature(std::uint8_t c) {
    static constexpr std::string_view set = "@#:*%+!^?cCsSiIlLqQfdvBb0123456789";
    return set.find(static_cast<char>(c)) != std::string_view::npos;
}
bool isUpper(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool isLetter(std::uint8_t c) { return isUpper(c) || (c >= 'a' && c <= 'z'); }
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Little-endian bytes [p, p + n) of a blob whose bounds the caller checked.
std::uint32_t littleEndian(Bytes b, std::size_t p, std::size_t n) {
    std::uint32_t v = 0;
    // Example: bytes 0x34 0x12 with n = 2 give 0x1234.
    for (std::size_t k = 0; k < n; ++k) v |= static_cast<std::uint32_t>(b[p + k]) << (8 * k);
    return v;
}

}  // namespace

const std::vector<std::uint8_t>& streamHeader() {
    static const std::vector<std::uint8_t> header = {0x04, 0x0B, 's', 't', 'r', 'e', 'a', 'm',
                                                     't',  'y',  'p', 'e', 'd'};
    return header;
}

const std::vector<std::string>& allowedClasses() {
    static const std::vector<std::string> names = {
        "NSAttributedString", "NSMutableAttributedString", "NSString", "NSMutableString", "NSObject",
        "NSDictionary",       "NSMutableDictionary",       "NSArray",  "NSMutableArray",  "NSNumber",
        "NSValue",            "NSData",                    "NSMutableData", "NSURL",      "NSDate",
        "NSNull"};
    return names;
}

void setUnarchiver(Unarchiver u) {
    std::lock_guard<std::mutex> guard(unarchiverLock);
    // An empty function is stored as null, which restores the default road.
    currentUnarchiver = u ? std::make_shared<const Unarchiver>(std::move(u)) : nullptr;
}

void resetUnarchiver() { setUnarchiver({}); }

bool hasStreamHeader(Bytes blob) {
    const auto& h = streamHeader();
    // The blob must hold at least one byte past the header.
    return blob.size() > h.size() && std::equal(h.begin(), h.end(), blob.begin());
}

// Scans every offset for two 0x84 bytes followed by a non-0x84 length. The length is one byte
// below 0x80, or 0x81 or 0x82 followed by 2 or 4 little-endian bytes. Any other byte of 0x80 or
// more, a zero length, or a length past the end makes the whole result none. Scanning resumes
// after the payload, so its bytes are never read as markers.
std::optional<std::set<std::string>> classNames(Bytes b) {
    std::set<std::string> names;
    // Blobs of two bytes or fewer give an empty set, not none.
    if (b.size() <= 2) return names;
    std::size_t i = 0;
    while (i + 2 < b.size()) {
        if (!(b[i] == 0x84 && b[i + 1] == 0x84 && b[i + 2] != 0x84)) {
            ++i;
            continue;
        }
        const std::size_t p = i + 2;
        const std::uint8_t lengthByte = b[p];
        std::size_t length = 0, s = 0;
        if (lengthByte == 0x81) {
            if (p + 2 >= b.size()) return std::nullopt;
            length = littleEndian(b, p + 1, 2), s = p + 3;
        } else if (lengthByte == 0x82) {
            if (p + 4 >= b.size()) return std::nullopt;
            length = littleEndian(b, p + 1, 4), s = p + 5;
        } else if (lengthByte >= 0x80) {
            return std::nullopt;
        } else {
            length = lengthByte, s = p + 1;
        }
        if (length == 0 || s > b.size() || length > b.size() - s) return std::nullopt;
        const Bytes content = b.subspan(s, length);
        const std::uint8_t c = content[0];
        const bool signature = std::all_of(content.begin(), content.end(), isTypeSignature);
        // A one-character signature such as "B" is skipped as a type. "Bb" is all signature
        // characters but starts upper-case with length 2, so it must pass as a name. A real name
        // must start with '_' or A to Z and hold only letters, digits and '_'.
        if (!(signature && (length == 1 || !(c == '_' || isUpper(c))))) {
            if (!(c == '_' || isUpper(c))) return std::nullopt;
            for (std::uint8_t x : content)
                if (!(x == '_' || isLetter(x) || isDigit(x))) return std::nullopt;
            names.insert(std::string(content.begin(), content.end()));
        }
        i = s + length;
    }
    return names;
}

std::optional<std::size_t> firstIndex(Bytes needle, Bytes haystack, std::size_t from) {
    // An empty needle, a start past the end, or a needle longer than what remains gives none
    // without searching.
    if (needle.empty() || from > haystack.size() || needle.size() > haystack.size() - from) return std::nullopt;
    auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(from), haystack.end(), needle.begin(),
                          needle.end());
    if (it == haystack.end()) return std::nullopt;
    return static_cast<std::size_t>(it - haystack.begin());
}

// Finds the first "NSString" and looks in up to 16 bytes after it for the first 0x01 0x2B pair.
// The length that follows uses the same one-, two- or four-byte forms as classNames. The bytes
// must fit in the blob and form valid UTF-8. Example: "NSString" at offset 10 searches offsets 18
// to 33.
std::optional<std::string> scannedText(Bytes b) {
    const auto at = firstIndex(bytes(std::string_view("NSString")), b, 0);
    if (!at || b.empty()) return std::nullopt;
    const std::size_t s = *at + 8;
    // Capped at size - 1 so that b[i + 1] stays inside the blob.
    const std::size_t limit = std::min(s + 16, b.size() - 1);
    std::optional<std::size_t> found;
    for (std::size_t i = s; i < limit; ++i) {
        if (b[i] == 0x01 && b[i + 1] == 0x2B) {
            found = i;
            break;
        }
    }
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    if (i + 2 >= b.size()) return std::nullopt;
    std::size_t length = 0, start = 0;
    if (b[i + 2] == 0x82) {
        if (i + 6 >= b.size()) return std::nullopt;
        length = littleEndian(b, i + 3, 4), start = i + 7;
    } else if (b[i + 2] == 0x81) {
        if (i + 4 >= b.size()) return std::nullopt;
        length = littleEndian(b, i + 3, 2), start = i + 5;
    } else {
        length = b[i + 2], start = i + 3;
    }
    if (start > b.size() || length > b.size() - start) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(b.data() + start), length);
    if (!platform::text::isValidUTF8(text)) return std::nullopt;
    return std::string(text);
}

// Checks run cheapest first. The scan must also succeed, so the unarchiver never sees a blob that
// the fallback could not read. Any class outside allowedClasses, or no attributed-string class at
// all, gives none.
std::optional<std::string> unarchivedText(Bytes blob) {
    if (!hasStreamHeader(blob)) return std::nullopt;
    if (blob.back() != 0x86) return std::nullopt;
    if (!scannedText(blob)) return std::nullopt;
    const auto names = classNames(blob);
    if (!names || names->empty()) return std::nullopt;
    const auto& allowed = allowedClasses();
    for (const std::string& name : *names)
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return std::nullopt;
    if (!names->count("NSAttributedString") && !names->count("NSMutableAttributedString")) return std::nullopt;
    if (auto custom = unarchiver()) return (*custom)(blob);
    return CLSafeUnarchiver::unarchiveObjectWithData(blob);
}

// Text without U+FFFC is returned unchanged. Otherwise, a leading run of clusters that are U+FFFC
// or all white space is dropped only if it holds a U+FFFC, and the trailing run likewise. Every
// U+FFFC left inside is then removed. Example: " ", U+FFFC, " hi " gives "hi ", because the
// trailing space run holds no U+FFFC.
std::string cleaned(std::string_view text) {
    if (text.find(objectReplacement) == std::string_view::npos) return std::string(text);
    const std::vector<std::string_view> clusters = platform::text::graphemeClusters(text);
    const auto blank = [](std::string_view cluster) {
        if (cluster == objectReplacement) return true;
        bool all = true;
        platform::text::forEachScalar(cluster, [&](char32_t c, std::size_t, std::size_t) {
            if (!platform::text::isWhiteSpace(c)) all = false;
        });
        return all;
    };
    std::size_t first = 0, last = clusters.size();
    std::size_t run = 0;
    bool hasReplacement = false;
    while (run < clusters.size() && blank(clusters[run])) hasReplacement |= clusters[run++] == objectReplacement;
    if (hasReplacement) first = run;
    std::size_t back = last;
    hasReplacement = false;
    while (back > first && blank(clusters[back - 1])) hasReplacement |= clusters[--back] == objectReplacement;
    if (hasReplacement) last = back;
    std::string out;
    for (std::size_t k = first; k < last; ++k) out.append(clusters[k]);
    for (std::size_t at = out.find(objectReplacement); at != std::string::npos; at = out.find(objectReplacement, at))
        out.erase(at, objectReplacement.size());
    return out;
}

std::optional<std::string> decode(Bytes blob) {
    std::optional<std::string> text = unarchivedText(blob);
    // The scan is also tried when the unarchiver road rejects the blob or its function gives none.
    if (!text) text = scannedText(blob);
    if (!text) return std::nullopt;
    return cleaned(*text);
}

}  // namespace courtleaf::AttributedBodyDecoder
