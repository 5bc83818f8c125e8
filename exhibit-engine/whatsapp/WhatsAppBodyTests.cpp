#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"
#include "exhibit-engine/whatsapp/WhatsAppVocabulary.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

using platform::text::scalarAt;

bool inFiles(const std::unordered_set<std::string>& files, std::string_view name) {
    if (files.empty()) return false;
    const std::string key(name);
    if (files.count(key)) return true;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return files.count(platform::text::nfc(key)) > 0;
    return false;
}

// platform::text::trimHorizontalSpace as a view, when the text is valid
// UTF-8 and starts and ends with ASCII other than tab and space (then
// neither repair nor trimming changes it); else nothing.
std::optional<std::string_view> untrimmedView(std::string_view text) {
    if (text.empty()) return text;
    const auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && c != '\t'; };
    if (!plain(text.front()) || !plain(text.back()) || !platform::text::isValidUTF8(text)) return std::nullopt;
    return text;
}

// ASCII letters compared without case: the patterns below are ASCII, in lower case.
bool containsNoCase(std::string_view text, std::string_view pattern) {
    const auto lower = [](char a) { return (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a; };
    const std::size_t m = pattern.size();
    if (m == 0) return true;
    if (text.size() < m) return false;
    // Starts are found with memchr: the pattern's first byte, or its capital.
    const char first = pattern[0];
    if (first >= 'A' && first <= 'Z') return false;  // no lowered byte is a capital
    const char capital = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const char* const base = text.data();
    for (std::size_t i = 0; i + m <= text.size(); ++i) {
        const std::size_t span = text.size() - m + 1 - i;
        const auto* a = static_cast<const char*>(std::memchr(base + i, first, span));
        const auto* b = capital == first ? nullptr
                                         : static_cast<const char*>(std::memchr(base + i, capital, a ? static_cast<std::size_t>(a - (base + i)) : span));
        const char* at = b ? b : a;
        if (!at) return false;
        i = static_cast<std::size_t>(at - base);
        std::size_t k = 1;
        while (k < m && lower(text[i + k]) == pattern[k]) ++k;
        if (k == m) return true;
    }
    return false;
}

std::string trimmedOf(std::string_view text, std::string_view chars) {
    const std::size_t b = text.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const std::size_t e = text.find_last_not_of(chars);
    return std::string(text.substr(b, e - b + 1));
}

// "http" in any case. A byte with 0x20 set is the lower case of exactly two
// bytes, the letter and its capital: the bytes that may start it ("h", "H")
// are looked for sixteen at a time (the last sixteen starts overlap the ones
// before them), and only those found are tried.
bool containsHttp(std::string_view line) {
    const std::size_t n = line.size();
    if (n < 4) return false;
    const char* const p = line.data();
    const auto at = [&](std::size_t i) {
        return (p[i] | 0x20) == 'h' && (p[i + 1] | 0x20) == 't' && (p[i + 2] | 0x20) == 't' &&
               (p[i + 3] | 0x20) == 'p';
    };
    const std::size_t starts = n - 3;
    if (starts < 16) {
        for (std::size_t i = 0; i < starts; ++i)
            if (at(i)) return true;
        return false;
    }
    using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
    for (std::size_t i = 0;; i += 16) {
        if (i + 16 > starts) i = starts - 16;
        Bytes16 v;
        std::memcpy(&v, p + i, 16);
        const Bytes16 hits = (v | 0x20) == 'h';
        std::uint64_t halves[2];
        std::memcpy(halves, &hits, 16);
        if ((halves[0] | halves[1]) != 0) {
            // One bit per start found (each byte of a half is 00 or FF).
            const auto bits = [](std::uint64_t half) {
                return ((half & 0x8080808080808080ull) >> 7) * 0x0102040810204080ull >> 56;
            };
            for (std::uint64_t m = bits(halves[0]) | bits(halves[1]) << 8; m != 0; m &= m - 1)
                if (at(i + static_cast<unsigned>(__builtin_ctzll(m)))) return true;
        }
        if (i + 16 == starts) return false;
    }
}

}  // namespace

std::string lowercasedHead(std::string_view text, std::size_t scalars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < scalars && i < text.size(); ++n) scalarAt(text, i);
    return platform::text::lowercasedFast(text.substr(0, i));
}

bool isMediaOrDeletedPhrase(std::string_view text) {
    if (text.size() > 600) return false;  // far longer than any phrase
    const std::string lowered = trimmedOf(platform::text::lowercasedFast(text), ". <>");
    return WhatsAppStrings::isMediaOmittedPhrase(lowered) || WhatsAppStrings::isDeletedPhrase(lowered);
}

std::string dropLeadingSpaces(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        if (!isSpaceLike(scalarAt(text, next))) break;
        i = next;
    }
    return std::string(text.substr(i));
}

bool containsNonLetter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!platform::text::isAlphabetic(scalarAt(text, i))) return true;
    return false;
}

bool isEncryptionNotice(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        const char32_t c = scalarAt(text, next);
        if (!isSpaceLike(c) && !isFormatCharacter(c)) break;
        i = next;
    }
    const std::string head = platform::text::nfc(lowercasedHead(text.substr(i), 120));
    for (const auto& prefix : WhatsAppStrings::encryptionNoticePrefixes())
        if (head.starts_with(prefix)) return true;
    return false;
}

bool isLocationLine(std::string_view line) {
    if (!containsHttp(line)) return false;
    const std::string head = lowercasedHead(line, 24);
    if (head.starts_with("location:") || head.starts_with("live location shared")) return true;
    const std::string query = std::string(kMapQueryHost) + "/?q=";
    return containsNoCase(line, query) || containsNoCase(line, kMapHost);
}

bool looksLikeAttachmentName(std::string_view candidate, const std::unordered_set<std::string>& files) {
    std::string trimmed;
    std::string_view name;
    if (const auto view = untrimmedView(candidate)) {
        name = *view;
    } else {
        trimmed = platform::text::trimHorizontalSpace(candidate);
        name = trimmed;
    }
    if (name.empty()) return false;
    const bool known = inFiles(files, name);
    if (name.find('/') != std::string_view::npos && !known) return false;
    if (known) return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string extension = platform::text::lowercasedFast(name.substr(dot + 1));
    return WhatsAppExportParser::attachmentExtensions().count(extension) &&
           platform::text::graphemeCountAtMost(name, 199);
}

std::optional<AttachmentReference> attachmentReference(std::string_view rawLine,
                                                       const std::unordered_set<std::string>& files) {
    // Without attachment names only a line that ends in ")" or ">" can name
    // a file: other lines are answered without a copy (repair never makes
    // either character, and trims the same ends).
    if (files.empty()) {
        const std::string_view trimmed = edgeTrimmedView(rawLine);
        if (trimmed.empty() || (trimmed.back() != ')' && trimmed.back() != '>')) return std::nullopt;
    }
    // The name and label are cut out of the line: bytes that are no UTF-8
    // are repaired first, so that what is cut out is text.
    // (a view of the line when it is valid UTF-8, else a repaired copy)
    std::string repaired;
    const std::string_view line = platform::text::isValidUTF8(rawLine)
                                      ? edgeTrimmedView(rawLine)
                                      : edgeTrimmedView(repaired = platform::text::repairUTF8(rawLine));
    if (line.empty() || line.size() > 1599 || !platform::text::graphemeCountAtMost(line, 399)) return std::nullopt;
    if (line.front() == '<' && line.back() == '>') {
        const std::string_view inner = line.substr(1, line.size() - 2);
        std::size_t colon = std::string_view::npos, colonLength = 0;
        for (std::size_t i = 0; i < inner.size();) {
            const std::size_t at = i;
            if (static_cast<unsigned char>(inner[i]) < 0x80) {
                if (inner[i++] != ':') continue;
                colon = at;
                colonLength = 1;
                break;
            }
            const char32_t c = scalarAt(inner, i);
            if (c == 0xFF1A) {
                colon = at;
                colonLength = i - at;
                break;
            }
        }
        if (colon == std::string_view::npos || !platform::text::graphemeCountAtMost(inner.substr(0, colon), 30))
            return std::nullopt;
        std::string name = edgeTrimmed(inner.substr(colon + colonLength));
        if (!looksLikeAttachmentName(name, files)) return std::nullopt;
        return AttachmentReference{std::move(name), std::nullopt};
    }
    if (line.back() == ')') {
        const std::size_t open = line.rfind(" (");
        if (open != std::string_view::npos) {
            const std::string name(line.substr(0, open));
            const std::string label(line.substr(open + 2, line.size() - 1 - (open + 2)));
            const std::size_t labelLength = platform::text::graphemeCount(label);
            if (labelLength >= 2 && labelLength <= 40 && label.find('(') == std::string::npos &&
                looksLikeAttachmentName(name, files)) {
                AttachmentReference ref{name, std::nullopt};
                const std::string lowered = platform::text::lowercasedFast(label);
                if (!inFiles(files, platform::text::trimHorizontalSpace(name)) &&
                    !WhatsAppStrings::isFileAttachedLabel(lowered))
                    ref.unknownLabel = lowered;
                return ref;
            }
        }
    }
    if (inFiles(files, line)) return AttachmentReference{std::string(line), std::nullopt};
    return std::nullopt;
}

namespace {

// What is cut off both ends of a header as written.
bool trimmedOffHeader(char32_t c) {
    switch (c) {
        case '[': case ']': case '-': case 0x2012: case 0x2013: case 0x2014: case ':': case 0x00A0: case 0x202F:
        case ' ': case '\t':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::string_view> writtenHeaderView(std::string_view bytes, std::int64_t begin, std::int64_t end,
                                                  bool validUTF8) {
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min<std::int64_t>(end, static_cast<std::int64_t>(bytes.size()));
    if (end <= begin) return std::string_view();
    const std::string_view text = bytes.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    if (!validUTF8 && !platform::text::isValidUTF8(text)) return std::nullopt;
    // Dropped at the ends: the trimmed characters and the format characters.
    const auto dropped = [](char32_t c) { return trimmedOffHeader(c) || (c >= 0x80 && isFormatCharacter(c)); };
    // trimmedOffHeader for an ASCII byte.
    static constexpr auto asciiTable = [] {
        std::array<bool, 128> table{};
        for (const char c : {'[', ']', '-', ':', ' ', '\t'}) table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    const auto asciiTrimmed = [](std::uint8_t b) { return asciiTable[b]; };
    std::size_t first = 0;
    while (first < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[first]);
        if (byte < 0x80) {
            if (!asciiTrimmed(byte)) break;
            ++first;
            continue;
        }
        std::size_t next = first;
        if (!dropped(scalarAt(text, next))) break;
        first = next;
    }
    if (first == text.size()) return std::string_view();
    // From the end, a scalar at a time (the text is valid UTF-8).
    std::size_t last = text.size();
    while (last > first) {
        const auto byte = static_cast<std::uint8_t>(text[last - 1]);
        if (byte < 0x80) {
            if (!asciiTrimmed(byte)) break;
            --last;
            continue;
        }
        std::size_t start = last - 1;
        while (start > first && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        if (!dropped(scalarAt(text, next))) break;
        last = start;
    }
    // A format character between the kept ends is dropped: no view then.
    // The text is valid UTF-8: the format characters are known by their
    // bytes (U+061C D8 9C; U+200E/F E2 80 8E/8F; U+202A-E E2 80 AA-AE;
    // U+2066-9 E2 81 A6-A9; U+FEFF EF BB BF).
    const auto at = [&](std::size_t i) { return i < last ? static_cast<std::uint8_t>(text[i]) : 0; };
    const auto formatAt = [&](std::size_t i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0xD8) return false;
        const std::uint8_t b1 = at(i + 1), b2 = at(i + 2);
        return (byte == 0xD8 && b1 == 0x9C) || (byte == 0xEF && b1 == 0xBB && b2 == 0xBF) ||
               (byte == 0xE2 && b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
               (byte == 0xE2 && b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
    };
    // The bytes of at least D8 of each eight, found together (no carry
    // crosses a byte: the low seven bits plus 28 stay below 100), are the
    // only ones tried; the last eight overlap the ones before them.
    const auto tryWord = [&](std::size_t i) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        std::uint64_t high = word & ((word & 0x7F7F7F7F7F7F7F7Full) + 0x2828282828282828ull) & 0x8080808080808080ull;
        for (; high != 0; high &= high - 1)
            if (formatAt(i + static_cast<unsigned>(__builtin_ctzll(high)) / 8)) return true;
        return false;
    };
    if (last - first < 8) {
        for (std::size_t i = first; i < last; ++i)
            if (formatAt(i)) return std::nullopt;
    } else {
        for (std::size_t i = first;; i += 8) {
            if (i + 8 > last) i = last - 8;
            if (tryWord(i)) return std::nullopt;
            if (i + 8 == last) break;
        }
    }
    return text.substr(first, last - first);
}

std::string writtenHeaderText(std::string_view bytes, std::int64_t begin, std::int64_t end) {
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min<std::int64_t>(end, static_cast<std::int64_t>(bytes.size()));
    if (end <= begin) return {};
    const std::string_view part = bytes.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    std::string repaired;
    if (!platform::text::isValidUTF8(part)) repaired = platform::text::repairUTF8(part);
    const std::string_view text = repaired.empty() ? part : std::string_view(repaired);
    const auto trimmed = trimmedOffHeader;
    // The first and last scalar that is neither trimmed nor a format character;
    // between them every scalar but the format characters is kept.
    std::size_t first = text.size(), last = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = scalarAt(text, i);
        if (trimmed(c) || isFormatCharacter(c)) continue;
        if (first == text.size()) first = at;
        last = i;
    }
    std::string out;
    if (first == text.size()) return out;
    out.reserve(last - first);
    for (std::size_t i = first; i < last;) {
        const std::size_t at = i;
        if (!isFormatCharacter(scalarAt(text, i))) out.append(text.substr(at, i - at));
    }
    return out;
}

bool hasDigitNearStart(std::string_view bytes, std::int64_t from, std::int64_t to) {
    const std::int64_t end = std::min<std::int64_t>({to, from + 48, static_cast<std::int64_t>(bytes.size())});
    std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(from, 0));
    while (static_cast<std::int64_t>(i) < end) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            if (b >= '0' && b <= '9') return true;
            ++i;
            continue;
        }
        // A multi-byte character, read within the line.
        const std::string_view line = bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                                          to, static_cast<std::int64_t>(bytes.size()))));
        const char32_t c = scalarAt(line, i);
        if (platform::text::decimalDigitValue(c) >= 0) return true;
    }
    return false;
}

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

std::optional<std::string> chatLikeExample(std::string_view bytes) {
    std::size_t start = 0;
    int lines = 0, matches = 0;
    std::optional<std::string> example;
    const auto size = bytes.size();
    while (lines < 2000 && start <= size) {
        std::size_t end = start;
        while (end < size && bytes[end] != '\n' && bytes[end] != '\r') ++end;
        if (start == size && lines > 0) break;  // no line after the final break
        ++lines;
        // Leading spaces, tabs and format characters.
        std::size_t p = start;
        while (p < end) {
            const auto b = static_cast<std::uint8_t>(bytes[p]);
            if (b == ' ' || b == '\t') {
                ++p;
                continue;
            }
            if (b < 0x80) break;
            std::size_t q = p;
            const char32_t c = scalarAt(bytes.substr(0, end), q);
            if (!isFormatCharacter(c)) break;
            p = q;
        }
        bool candidate = false;
        if (p < end) {
            std::size_t q = p;
            const char32_t c = scalarAt(bytes.substr(0, end), q);
            candidate = c == '[' || platform::text::decimalDigitValue(c) >= 0 ||
                        hasDigitNearStart(bytes, static_cast<std::int64_t>(p), static_cast<std::int64_t>(end));
        }
        if (candidate) {
            const std::string head = platform::text::repairUTF8(bytes.substr(p, std::min<std::size_t>(120, end - p)));
            if (const auto match = platform::text::regexSearch("(\\] | - )[^:]{1,60}:( |$)", head)) {
                ++matches;
                if (!example) {
                    const std::string before = head.substr(0, match->first);
                    example = trimmedOf(before, "[ ");
                }
            }
        }
        if (end >= size) break;
        start = end + 1;  // "\r\n" gives an empty line of its own
    }
    if (matches >= 2 && example) return example;
    return std::nullopt;
}

}  // namespace courtleaf::WhatsAppExportParser
