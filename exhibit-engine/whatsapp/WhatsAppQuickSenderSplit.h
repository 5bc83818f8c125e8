#pragma once

#include <cstdint>
#include <string_view>

#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"

// The scan's sender split of a header line, made at once for the common
// lines (a name of plain ASCII, or of valid UTF-8 short enough that its
// length bounds its characters, before a colon and a space) and handed to
// packedSenderSplit for the rest: the answer is always packedSenderSplit's.
namespace courtleaf {

// packedSenderSplit(bytes, from, lineEnd) for a caller that knows where the
// line ends: [from, lineEnd) holds no line feed or carriage return.
WhatsAppExportParser::PackedSplit quickSenderSplit(std::string_view bytes, std::int64_t from, std::int64_t lineEnd);
// Whether the well-formed UTF-8 sequence at `p` (not ASCII) may be a
// character edgeTrimmedView takes off a name's end: every such character is
// one of these (U+00A0, U+061C, U+2000-U+207F, U+3000, U+FEFF).
bool mayBeEdgeTrimmed(const unsigned char* p);

}  // namespace courtleaf
