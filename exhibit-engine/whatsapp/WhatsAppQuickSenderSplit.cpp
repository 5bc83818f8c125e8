#include "exhibit-engine/whatsapp/WhatsAppQuickSenderSplit.h"

#include <algorithm>
#include <cstring>

#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

using WhatsAppExportParser::PackedSplit;

namespace {

// The length of the well-formed UTF-8 sequence at `p` (a lead byte) before
// `end`, or 0.
int sequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return end - p >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (end - p < 3) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (end - p < 4) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// The quotes a name may not hold (U+00AB, U+00BB, U+201C-U+201E, U+300C,
// U+300D), at a well-formed sequence.
bool refusedQuote(const unsigned char* p) {
    return (p[0] == 0xC2 && (p[1] == 0xAB || p[1] == 0xBB)) ||
           (p[0] == 0xE2 && p[1] == 0x80 && p[2] >= 0x9C && p[2] <= 0x9E) ||
           (p[0] == 0xE3 && p[1] == 0x80 && (p[2] == 0x8C || p[2] == 0x8D));
}

std::uint32_t firstFour(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The split itself. `settledTo`: set, for a name found here, to the end of
// the bytes that settled it (from `from` to past the byte after the colon).
PackedSplit splitAt(std::string_view bytes, std::int64_t from, std::int64_t lineEnd, std::int64_t& settledTo) {
    settledTo = -1;
    if (from < 0 || from > lineEnd) return packedSenderSplit(bytes, from, lineEnd);
    PackedSplit none;
    none.text = PackedSplit::noSender;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());

    // Past leading tabs, spaces and invisible marks (an ASCII byte other
    // than tab and space ends them at once).
    std::int64_t start = from;
    while (start < lineEnd) {
        const unsigned char c = b[start];
        if (c == ' ' || c == '\t') {
            ++start;
            continue;
        }
        if (!mayStartLeadingMark(c)) break;
        const int n = leadingMarkBytes(bytes, start, lineEnd);
        if (n == 0) break;
        start += n;
    }
    if (start >= lineEnd) return none;

    // The first colon: a name ends there when a space (or a no-break or
    // general-punctuation space: C2, E2) or the line's end follows it. Any
    // other colon first is left to the full split.
    const void* hit = std::memchr(b + start, ':', static_cast<std::size_t>(lineEnd - start));
    if (!hit) return none;
    const std::int64_t colon = static_cast<const unsigned char*>(hit) - b;
    if (colon + 1 < lineEnd) {
        const unsigned char next = b[colon + 1];
        if (next != 0x20 && next != 0xC2 && next != 0xE2) return packedSenderSplit(bytes, from, lineEnd);
    }
    // The name's bytes read once: valid UTF-8 (else the full split says what
    // to do), its straight quotes counted and the refused quotes noticed.
    std::size_t quotes = 0;
    bool refused = false;
    for (std::int64_t i = start; i < colon;) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            quotes += c == '"';
            ++i;
            continue;
        }
        const int n = sequenceLength(b + i, b + colon);
        if (n == 0) return packedSenderSplit(bytes, from, lineEnd);
        refused = refused || refusedQuote(b + i);
        i += n;
    }
    // The start is past tabs, spaces and marks; a space-like or format
    // character at either end is left to the full trimming (the trimmed
    // characters are no quotes).
    std::int64_t nameBegin = start, nameEnd = colon;
    bool trim = b[start] >= 0x80 && mayBeEdgeTrimmed(b + start);
    if (!trim && nameEnd > nameBegin) {
        std::int64_t last = nameEnd - 1;
        while (last > nameBegin && (b[last] & 0xC0) == 0x80) --last;
        trim = b[last] == ' ' || b[last] == '\t' || (b[last] >= 0x80 && mayBeEdgeTrimmed(b + last));
    }
    if (trim) {
        const std::string_view name =
            edgeTrimmedView(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(colon - start)));
        nameBegin = name.data() - bytes.data();
        nameEnd = nameBegin + static_cast<std::int64_t>(name.size());
    }
    // A long name has its characters counted there (a short one has no more
    // characters than bytes).
    if (nameEnd - nameBegin > 120) return packedSenderSplit(bytes, from, lineEnd);
    if (nameEnd == nameBegin || refused || quotes % 2 != 0) return none;
    if (colon + 1 - from >= PackedSplit::noSender) return {};
    PackedSplit split;
    split.nameBegin = static_cast<std::uint16_t>(nameBegin - from);
    split.nameEnd = static_cast<std::uint16_t>(nameEnd - from);
    split.text = static_cast<std::uint16_t>(colon + 1 - from);
    // Every step above read only bytes before the colon, the colon and the
    // byte after it (the marks passed end before the colon, whatever the
    // line's end): a line with the same bytes there splits the same way.
    if (colon + 1 < lineEnd) settledTo = colon + 2;
    return split;
}

// n bytes alike (n from 4 to 48): eight at a time, the last ones overlapping.
bool sameBytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
    const auto load8 = [](const unsigned char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    if (n < 8) return firstFour(a) == firstFour(b) && firstFour(a + n - 4) == firstFour(b + n - 4);
    for (std::size_t k = 0; k + 8 < n; k += 8)
        if (load8(a + k) != load8(b + k)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
}

}  // namespace

PackedSplit quickSenderSplit(std::string_view bytes, std::int64_t from, std::int64_t lineEnd) {
    lineEnd = std::min<std::int64_t>(lineEnd, static_cast<std::int64_t>(bytes.size()));
    std::int64_t settledTo;
    return splitAt(bytes, from, lineEnd, settledTo);
}

PackedSplit quickSenderSplit(std::string_view bytes, std::int64_t from, std::int64_t lineEnd, QuickSplitCache& cache) {
    lineEnd = std::min<std::int64_t>(lineEnd, static_cast<std::int64_t>(bytes.size()));
    if (from < 0 || lineEnd - from < 4) return quickSenderSplit(bytes, from, lineEnd);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + from;
    // A place per first four bytes (a name and its colon take four at
    // least); the place's bytes are compared whole.
    const std::uint32_t key = firstFour(b);
    QuickSplitCache::Entry& e = cache.entries_[(key * 0x9E3779B1u) >> 28];
    if (e.length != 0 && e.length <= lineEnd - from && firstFour(e.bytes.data()) == key &&
        sameBytes(b, e.bytes.data(), e.length))
        return e.split;
    std::int64_t settledTo;
    const PackedSplit split = splitAt(bytes, from, lineEnd, settledTo);
    if (settledTo >= from + 4 && settledTo - from <= static_cast<std::int64_t>(e.bytes.size())) {
        e.length = static_cast<std::uint8_t>(settledTo - from);
        std::memcpy(e.bytes.data(), b, e.length);
        e.split = split;
    }
    return split;
}

}  // namespace courtleaf
