/*
 * Splits a message line into the sender's name and the text after it, and gathers evidence about
 * names that themselves contain a colon. A name runs from the line's start, past leading direction
 * marks, to the first qualifying colon; it is trimmed of space-like and format characters, must
 * have balanced quotes, and may hold at most 120 graphemes. splitSender returns it as an owned
 * string, while packedSenderSplit returns the same split as 16-bit offsets from `from`.
 * ColonNameTally counts, for each name in first-seen order, which second name comes before a
 * further colon; tallies can be merged, and questions() proposes "A: B" names that, once passed in
 * colonNames, make splitSender join the two.
 */
#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

using platform::text::graphemeCount;
using platform::text::repairUTF8;

std::uint8_t at(std::string_view b, std::int64_t i) { return static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]); }

// Bytes of a leading tab, space or invisible mark at `i`, else 0.
int leadingMarkLength(std::string_view b, std::int64_t i, std::int64_t end) {
    // The caller keeps i < end, and each longer form checks its later bytes against end, so a mark
    // cut off at the line's end is never read past.
    const std::uint8_t c = at(b, i);
    if (c == 0x09 || c == 0x20) return 1;
    // Besides tab and space this takes U+061C, U+2066-U+2069, U+200E/F, U+202A-U+202E and U+FEFF;
    // unlike edgeTrimmedView it leaves U+00A0 and the other wide spaces.
    if (c == 0xD8 && i + 1 < end && at(b, i + 1) == 0x9C) return 2;  // U+061C
    if (c == 0xE2 && i + 2 < end && at(b, i + 1) == 0x81 && at(b, i + 2) >= 0xA6 && at(b, i + 2) <= 0xA9) return 3;
    if (c == 0xE2 && i + 2 < end && at(b, i + 1) == 0x80 &&
        ((at(b, i + 2) >= 0xAA && at(b, i + 2) <= 0xAE) || at(b, i + 2) == 0x8E || at(b, i + 2) == 0x8F))
        return 3;
    if (c == 0xEF && i + 2 < end && at(b, i + 1) == 0xBB && at(b, i + 2) == 0xBF) return 3;
    return 0;
}

// The first colon in [from, end) that ends a name, or -1.
std::int64_t qualifyingColon(std::string_view b, std::int64_t from, std::int64_t end) {
    for (std::int64_t p = from; p < end; ++p) {
        const void* colon = std::memchr(b.data() + p, ':', static_cast<std::size_t>(end - p));
        if (!colon) return -1;
        // p now sits on the colon, and the loop's ++p resumes the search just after it.
        p = static_cast<const char*>(colon) - b.data();
        if (p + 1 == end) return p;
        const std::uint8_t next = at(b, p + 1);
        if (next == 0x20 || next == 0xC2 || next == 0xE2) return p;
        // Example: "Ann:<Media omitted>" qualifies, even with U+200E or U+200F after the '>',
        // while "Ann:<b" does not.
        if (next == '<') {
            std::int64_t e = end;
            while (e - 3 >= from && at(b, e - 3) == 0xE2 && at(b, e - 2) == 0x80 &&
                   (at(b, e - 1) == 0x8E || at(b, e - 1) == 0x8F))
                e -= 3;
            if (e > from && b[static_cast<std::size_t>(e - 1)] == '>') return p;
        }
    }
    return -1;
}

// The bytes [from, to) as text without space-like and format characters at
// either end: repaired only when they are no valid UTF-8, copied once.
std::string trimmedText(std::string_view b, std::int64_t from, std::int64_t to) {
    if (to <= from) return {};
    const std::string_view part = b.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    // Trimming takes only valid characters off the ends: the trimmed text is
    // valid exactly when the whole is.
    const std::string_view trimmed = edgeTrimmedView(part);
    return platform::text::isValidUTF8(trimmed) ? std::string(trimmed) : edgeTrimmed(repairUTF8(part));
}

bool isASCII(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool inNames(const std::unordered_set<std::string>& names, const std::string& name) {
    // A name matches as given or, when it has non-ASCII bytes, in NFC form, so a set of composed
    // names also matches a decomposed spelling.
    return names.count(name) || (!isASCII(name) && names.count(platform::text::nfc(name)));
}

}  // namespace

int leadingMarkBytes(std::string_view bytes, std::int64_t i, std::int64_t end) {
    // An out-of-range i gives 0 and end is clamped to the text size, so callers may pass any
    // bounds.
    if (i < 0 || i >= end || i >= static_cast<std::int64_t>(bytes.size())) return 0;
    return leadingMarkLength(bytes, i, std::min<std::int64_t>(end, static_cast<std::int64_t>(bytes.size())));
}

std::string edgeTrimmed(std::string_view text) { return std::string(edgeTrimmedView(text)); }

std::string_view edgeTrimmedView(std::string_view text) {
    // The characters trimmed are tab, space and these, each known by its
    // bytes: U+00A0 C2 A0; U+061C D8 9C; U+2002/3/7/9/A E2 80 82/83/87/89/8A;
    // U+200E/F E2 80 8E/8F; U+202A-E E2 80 AA-AE; U+202F E2 80 AF; U+2066-9
    // E2 81 A6-A9; U+3000 E3 80 80; U+FEFF EF BB BF. From the end, a
    // character runs from its lead byte to the end: one of them is one of
    // these sequences with nothing after it.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const auto two = [](std::uint8_t a, std::uint8_t b) { return (a == 0xC2 && b == 0xA0) || (a == 0xD8 && b == 0x9C); };
    const auto three = [](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
        if (a == 0xE2 && b == 0x80)
            return c == 0x82 || c == 0x83 || c == 0x87 || c == 0x89 || c == 0x8A || c == 0x8E || c == 0x8F ||
                   (c >= 0xAA && c <= 0xAF);
        return (a == 0xE2 && b == 0x81 && c >= 0xA6 && c <= 0xA9) || (a == 0xE3 && b == 0x80 && c == 0x80) ||
               (a == 0xEF && b == 0xBB && c == 0xBF);
    };
    const std::size_t size = text.size();
    if (size == 0) return text;
    // Most texts neither start with a byte that starts one of them nor end
    // with a byte that ends one.
    static constexpr auto starts = [] {
        std::array<bool, 256> table{};
        for (const int b : {0x20, 0x09, 0xC2, 0xD8, 0xE2, 0xE3, 0xEF}) table[b] = true;
        return table;
    }();
    static constexpr auto ends = [] {
        std::array<bool, 256> table{};
        for (const int b : {0x20, 0x09, 0xA0, 0x9C, 0x82, 0x83, 0x87, 0x89, 0x8A, 0x8E, 0x8F, 0x80, 0xBF}) table[b] = true;
        for (int b = 0xA6; b <= 0xAF; ++b) table[b] = true;
        return table;
    }();
    if (!starts[byte(0)] && !ends[byte(size - 1)]) return text;
    std::size_t begin = 0;
    // A byte in `starts` is only a lead: the whole form must match, else trimming stops, so "€"
    // (E2 82 AC) stays.
    while (begin < size && starts[byte(begin)]) {
        const std::uint8_t b0 = byte(begin);
        if (b0 == ' ' || b0 == '\t') {
            ++begin;
            continue;
        }
        if (begin + 2 <= size && two(b0, byte(begin + 1))) {
            begin += 2;
            continue;
        }
        if (begin + 3 <= size && three(b0, byte(begin + 1), byte(begin + 2))) {
            begin += 3;
            continue;
        }
        break;
    }
    std::size_t end = size;
    // Example: "Ann" followed by C2 A0 and a space loses the space, then C2 A0, leaving "Ann"; end
    // never passes begin, so a text made only of these becomes empty.
    while (end > begin && ends[byte(end - 1)]) {
        const std::uint8_t last = byte(end - 1);
        if (last == ' ' || last == '\t') {
            --end;
            continue;
        }
        // A lead byte right before the final continuation bytes.
        if (end - begin >= 2 && two(byte(end - 2), last)) {
            end -= 2;
            continue;
        }
        if (end - begin >= 3 && three(byte(end - 3), byte(end - 2), last)) {
            end -= 3;
            continue;
        }
        break;
    }
    return text.substr(begin, end - begin);
}

bool hasBalancedQuotes(std::string_view name) {
    // Read by bytes: the lead bytes of the refused quotes (C2, E2, E3) are
    // never part of another character, valid or not.
    std::size_t quotes = 0;
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint8_t>(name[i]);
        if (c < 0x80) {
            if (c == '"') ++quotes;
            else if (c == '\n' || c == '\r') return false;
            continue;
        }
        const std::uint8_t c1 = i + 1 < n ? static_cast<std::uint8_t>(name[i + 1]) : 0;
        const std::uint8_t c2 = i + 2 < n ? static_cast<std::uint8_t>(name[i + 2]) : 0;
        if (c == 0xC2 && (c1 == 0xAB || c1 == 0xBB)) return false;                   // U+00AB, U+00BB
        if (c == 0xE2 && c1 == 0x80 && c2 >= 0x9C && c2 <= 0x9E) return false;       // U+201C-U+201E
        if (c == 0xE3 && c1 == 0x80 && (c2 == 0x8C || c2 == 0x8D)) return false;     // U+300C, U+300D
    }
    // Example: "\"Ann\" B" has two quotes and passes, "\"Ann" fails; any CR or LF fails too.
    return quotes % 2 == 0;
}

// Uses the same colon rule and trimming as splitSender but with no quote or length limit; a bad
// start, an empty range or an empty trimmed name gives nothing.
std::optional<std::string> nameBeforeColon(std::string_view bytes, std::int64_t from, std::int64_t to) {
    to = std::min<std::int64_t>(to, static_cast<std::int64_t>(bytes.size()));
    if (from < 0 || from >= to) return std::nullopt;
    const std::int64_t colon = qualifyingColon(bytes, from, to);
    if (colon < 0) return std::nullopt;
    std::string name = trimmedText(bytes, from, colon);
    if (name.empty()) return std::nullopt;
    return name;
}

namespace {

// The line from `from` (to its first line break, and not past `to`): where a
// sender's name on it would begin, past leading direction marks, and where the
// line ends; nothing when no character is left.
std::optional<std::pair<std::int64_t, std::int64_t>> nameLine(std::string_view bytes, std::int64_t from,
                                                              std::int64_t to) {
    to = std::min<std::int64_t>(to, static_cast<std::int64_t>(bytes.size()));
    if (from < 0 || from > to) return std::nullopt;
    std::int64_t lineEnd = to;
    if (from < to) {
        const char* base = bytes.data();
        // The line ends at the first LF, or at an earlier CR, so CRLF and lone CR endings both
        // stop it.
        if (const void* lf = std::memchr(base + from, '\n', static_cast<std::size_t>(to - from)))
            lineEnd = static_cast<const char*>(lf) - base;
        if (const void* cr = std::memchr(base + from, '\r', static_cast<std::size_t>(lineEnd - from)))
            lineEnd = static_cast<const char*>(cr) - base;
    }
    std::int64_t start = from;
    while (start < lineEnd) {
        const int n = leadingMarkLength(bytes, start, lineEnd);
        if (n == 0) break;
        start += n;
    }
    // A line holding only marks, or nothing at all, gives no result.
    if (start >= lineEnd) return std::nullopt;
    return std::pair{start, lineEnd};
}

}  // namespace

// Example: with colonNames {"Team: Ann"}, the line "Team: Ann: hi" gives the name "Team: Ann" with
// the text after the second colon; without that entry the name is "Team" and the text is " Ann:
// hi".
std::optional<SenderSplit> splitSender(std::string_view bytes, std::int64_t from, std::int64_t to,
                                       const std::unordered_set<std::string>& colonNames) {
    const auto line = nameLine(bytes, from, to);
    if (!line) return std::nullopt;
    const auto [start, lineEnd] = *line;
    const std::int64_t colon = qualifyingColon(bytes, start, lineEnd);
    if (colon < 0) return std::nullopt;
    std::string name = trimmedText(bytes, start, colon);
    if (name.empty() || !hasBalancedQuotes(name) || !platform::text::graphemeCountAtMost(name, 120)) return std::nullopt;
    SenderSplit split{std::move(name), colon + 1, lineEnd};
    if (colon + 1 == lineEnd || colonNames.empty()) return split;
    if (const auto b = nameBeforeColon(bytes, colon + 1, lineEnd)) {
        const std::string combined = split.name + ": " + *b;
        if (inNames(colonNames, combined)) {
            // nameBeforeColon has just found a qualifying colon in this same range, so second is
            // never -1.
            const std::int64_t second = qualifyingColon(bytes, colon + 1, lineEnd);
            split.name = combined;
            split.textStart = second + 1;
        }
    }
    return split;
}

WhatsAppExportParser::PackedSplit packedSenderSplit(std::string_view bytes, std::int64_t from, std::int64_t to) {
    // The steps of splitSender without confirmed names, kept as offsets.
    using WhatsAppExportParser::PackedSplit;
    PackedSplit none;
    none.text = PackedSplit::noSender;
    const auto line = nameLine(bytes, from, to);
    if (!line) return none;
    const auto [start, lineEnd] = *line;
    const std::int64_t colon = qualifyingColon(bytes, start, lineEnd);
    if (colon < 0) return none;
    const std::string_view part =
        bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(colon - start));
    const std::string_view name = edgeTrimmedView(part);
    // Invalid UTF-8 in the name, and below an offset too large to pack, give a default-built
    // PackedSplit rather than `none`.
    if (!platform::text::isValidUTF8(name)) return {};
    if (name.empty() || !hasBalancedQuotes(name) || !platform::text::graphemeCountAtMost(name, 120)) return none;
    // The trimmed view still points into bytes, so its offset comes from the pointer difference.
    const std::int64_t nameBegin = name.data() - bytes.data();
    // The text offset is the largest of the three, so checking it alone keeps nameBegin and
    // nameEnd below noSender as well.
    if (colon + 1 - from >= PackedSplit::noSender) return {};
    PackedSplit split;
    split.nameBegin = static_cast<std::uint16_t>(nameBegin - from);
    split.nameEnd = static_cast<std::uint16_t>(nameBegin + static_cast<std::int64_t>(name.size()) - from);
    split.text = static_cast<std::uint16_t>(colon + 1 - from);
    return split;
}

// order_ keeps names in first-seen order for questions(); `after` pairs each second name with its
// count and is searched linearly.
void ColonNameTally::add(std::string_view bytes, const SenderSplit& split) {
    auto [it, fresh] = seen_.try_emplace(split.name);
    if (fresh) order_.push_back(split.name);
    ++it->second.messages;
    if (const auto b = nameBeforeColon(bytes, split.textStart, split.lineEnd)) {
        auto& after = it->second.after;
        auto found = std::find_if(after.begin(), after.end(), [&](const auto& p) { return p.first == *b; });
        if (found == after.end()) after.emplace_back(*b, 1);
        else ++found->second;
    }
}

// Names new to this tally are appended after its own, so the order stays first-seen when `later`
// was built over text after this one's.
void ColonNameTally::merge(ColonNameTally&& later) {
    for (auto& name : later.order_) {
        Seen& from = later.seen_.at(name);
        auto [it, fresh] = seen_.try_emplace(name);
        if (fresh) order_.push_back(name);
        it->second.messages += from.messages;
        auto& after = it->second.after;
        for (auto& entry : from.after) {
            const std::string& b = entry.first;
            auto found = std::find_if(after.begin(), after.end(), [&](const auto& p) { return p.first == b; });
            if (found == after.end()) after.emplace_back(std::move(entry.first), entry.second);
            else found->second += entry.second;
        }
    }
    // Strings in `later` were moved from, so it is reset to an empty tally.
    later = ColonNameTally();
}

std::vector<WhatsAppColonName> ColonNameTally::questions() const {
    std::vector<WhatsAppColonName> questions;
    for (const auto& a : order_) {
        const Seen& s = seen_.at(a);
        if (s.after.size() != 1) continue;
        const auto& [b, count] = s.after.front();
        // Example: "Team" seen in 3 messages, each "Team: Ann: ...", gives after {("Ann",3)} and
        // the question {"Team","Team: Ann",3}; a fourth Team message with no second name makes 3
        // != 4, and nothing is asked.
        if (count != s.messages || count < 2 || !platform::text::graphemeCountAtMost(b, 40)) continue;
        if (b.find_first_of("0123456789?!<>/\\@#") != std::string::npos) continue;
        std::vector<std::string_view> words;
        // Runs of spaces add no empty words; "Ann  Lee" gives two words.
        for (std::size_t p = 0; p < b.size();) {
            const std::size_t q = std::min(b.find(' ', p), b.size());
            if (q > p) words.push_back(std::string_view(b).substr(p, q - p));
            p = q + 1;
        }
        if (words.empty() || words.size() > 4) continue;
        std::size_t k = 0;
        const char32_t first = platform::text::scalarAt(words.front(), k);
        // The first word must begin with an uppercase or caseless letter.
        if (!platform::text::isUppercaseLetter(first) && !platform::text::isCaselessLetter(first)) continue;
        questions.push_back({a, a + ": " + b, count});
    }
    return questions;
}

std::vector<WhatsAppColonName> colonNameQuestions(std::string_view bytes,
                                                  WhatsAppExportParser::CandidateList candidates) {
    const std::unordered_set<std::string> none;
    ColonNameTally tally;
    const auto size = static_cast<std::int64_t>(bytes.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        // Each body is read for at most 400 bytes and never past the end of the line before the
        // next candidate; the empty name set keeps splitSender from joining names here.
        const std::int64_t bound = i + 1 < candidates.size() ? candidates[i + 1].prevLineEnd : size;
        if (const auto split = splitSender(bytes, c.bodyStart, std::min(c.bodyStart + 400, bound), none))
            tally.add(bytes, *split);
    }
    return tally.questions();
}

bool textStartsWithLeftToRightMark(std::string_view bytes, std::int64_t from, std::int64_t to) {
    to = std::min<std::int64_t>(to, static_cast<std::int64_t>(bytes.size()));
    std::int64_t p = std::max<std::int64_t>(from, 0);
    // Skips tab, space, U+00A0 and U+202F, then asks whether a whole U+200E follows within range.
    while (p < to) {
        const std::uint8_t c = at(bytes, p);
        if (c == 0x09 || c == 0x20) ++p;
        else if (c == 0xC2 && p + 1 < to && at(bytes, p + 1) == 0xA0) p += 2;
        else if (c == 0xE2 && p + 2 < to && at(bytes, p + 1) == 0x80 && at(bytes, p + 2) == 0xAF) p += 3;
        else break;
    }
    return p + 2 < to && at(bytes, p) == 0xE2 && at(bytes, p + 1) == 0x80 && at(bytes, p + 2) == 0x8E;
}

// True when the trimmed text starts with '<', with "POLL:", or with "location:" as
// lowercasedHead(t, 9) gives it, or when isMediaOrDeletedPhrase accepts it.
bool looksLikeMarkedContent(std::string_view text) {
    const std::string t = edgeTrimmed(text);
    if (t.starts_with("<")) return true;
    if (t.starts_with("POLL:")) return true;
    if (lowercasedHead(t, 9).starts_with("location:")) return true;
    return isMediaOrDeletedPhrase(t);
}

std::string headerSnippet(std::string_view bytes, const WhatsAppExportParser::Candidate& c) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    // The snippet runs from lineStart to at most 60 bytes past bodyStart, stopping at the first
    // line break.
    const std::int64_t limit = std::min(c.bodyStart + 60, size);
    std::int64_t end = limit;
    for (std::int64_t p = std::max<std::int64_t>(c.bodyStart, 0); p < limit; ++p)
        if (bytes[static_cast<std::size_t>(p)] == '\n' || bytes[static_cast<std::size_t>(p)] == '\r') {
            end = p;
            break;
        }
    while (end > c.lineStart && end < size && (at(bytes, end) & 0xC0) == 0x80) --end;
    return trimmedText(bytes, c.lineStart, end);
}

}  // namespace courtleaf
