#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"

// The scan's sender split of a header line, made at once for the common
// lines (a name of plain ASCII, or of valid UTF-8 short enough that its
// length bounds its characters, before a colon and a space) and handed to
// packedSenderSplit for the rest: the answer is always packedSenderSplit's.
namespace courtleaf {

// The splits of names met lately, each with the bytes that settled it (a
// chat's lines start with the same few names over and over). One per caller.
class QuickSplitCache {
    friend WhatsAppExportParser::PackedSplit quickSenderSplit(std::string_view, std::int64_t, std::int64_t,
                                                              QuickSplitCache&);
    struct Entry {
        std::array<unsigned char, 48> bytes{};
        std::uint8_t length = 0;  // 0: empty
        WhatsAppExportParser::PackedSplit split;
    };
    std::array<Entry, 16> entries_{};
};

// packedSenderSplit(bytes, from, lineEnd) for a caller that knows where the
// line ends: [from, lineEnd) holds no line feed or carriage return.
WhatsAppExportParser::PackedSplit quickSenderSplit(std::string_view bytes, std::int64_t from, std::int64_t lineEnd);
// The same, answered from the cache for a line whose first bytes up to past
// its name's colon are those of a line split before.
WhatsAppExportParser::PackedSplit quickSenderSplit(std::string_view bytes, std::int64_t from, std::int64_t lineEnd,
                                                   QuickSplitCache& cache);
// Whether the well-formed UTF-8 sequence at `p` (not ASCII) may be a
// character edgeTrimmedView takes off a name's end: every such character is
// one of these (U+00A0, U+061C, U+2000-U+207F, U+3000, U+FEFF).
inline bool mayBeEdgeTrimmed(const unsigned char* p) {
    return (p[0] == 0xC2 && p[1] == 0xA0) || (p[0] == 0xD8 && p[1] == 0x9C) ||
           (p[0] == 0xE2 && (p[1] == 0x80 || p[1] == 0x81)) || (p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80) ||
           (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF);
}
// Whether a byte may start what leadingMarkBytes passes over (tab, space,
// U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069, U+FEFF): at any
// other byte it answers 0 at once, and is not asked.
inline bool mayStartLeadingMark(unsigned char c) {
    return c == 0x20 || c == 0x09 || c == 0xE2 || c == 0xD8 || c == 0xEF;
}

}  // namespace courtleaf
