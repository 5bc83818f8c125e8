#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// Tests on the text after a header (attached files, locations, the encryption
// notice, media placeholders), the header as written, and the sniff that
// tells whether an unreadable file is chat-shaped at all.
namespace courtleaf {

// The map services whose shared links mark a location.
inline constexpr std::string_view kMapQueryHost = "maps.google.com";  // with "/?q=" latitude,longitude
inline constexpr std::string_view kMapHost = "maps.apple.com";        // by its host name alone

std::string dropLeadingSpaces(std::string_view text);
bool containsNonLetter(std::string_view text);
bool isEncryptionNotice(std::string_view text);
bool isLocationLine(std::string_view line);
// `files` holds the attachment names of the export (each also in NFC).
bool looksLikeAttachmentName(std::string_view candidate, const std::unordered_set<std::string>& files);

struct AttachmentReference {
    std::string name;
    std::optional<std::string> unknownLabel;  // a label in parentheses that is not a known one
};
// The attached file a line names, if any. Bytes of the line that are no
// UTF-8 are read as U+FFFD: the name and label are always valid text.
std::optional<AttachmentReference> attachmentReference(std::string_view line,
                                                       const std::unordered_set<std::string>& files);

// The bytes [begin, end) as written: repaired, without format characters,
// trimmed of brackets, dashes, colons and spaces.
std::string writtenHeaderText(std::string_view bytes, std::int64_t begin, std::int64_t end);
// The same as a view of `bytes`, or nothing when it is not one piece of them
// (bytes to repair, a format character inside).
// `validUTF8`: the bytes are known to be valid UTF-8 (not checked again).
std::optional<std::string_view> writtenHeaderView(std::string_view bytes, std::int64_t begin, std::int64_t end,
                                                  bool validUTF8 = false);

// Whether a decimal digit occurs within 48 bytes of `from` (not past `to`).
bool hasDigitNearStart(std::string_view bytes, std::int64_t from, std::int64_t to);

// Lower case of the first `scalars` scalars of a text (for prefix tests that
// must not lowercase a whole long body).
std::string lowercasedHead(std::string_view text, std::size_t scalars);
// The lowercased text trimmed of ".", " ", "<" and ">" is a media placeholder
// or a deleted-message phrase.
bool isMediaOrDeletedPhrase(std::string_view text);

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

std::optional<std::string> chatLikeExample(std::string_view bytes);

}  // namespace courtleaf::WhatsAppExportParser
