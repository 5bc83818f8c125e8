#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers: every std::string in the engines holds valid UTF-8. Text that
// comes from outside (databases, file names, plists) is repaired where it
// enters. Normalisation and white space follow Unicode (ICU).
namespace platform::text {

bool isValidUTF8(std::string_view bytes);

// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string repairUTF8(std::string_view bytes);

// Canonical composition / decomposition. Input is repaired first.
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);

// Canonical equivalence (NFC forms equal).
bool canonicallyEqual(std::string_view a, std::string_view b);

// Trims Unicode white space and line breaks from both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

// The items with the separator between them.
std::string joined(const std::vector<std::string>& items, std::string_view separator);

// Lower-case mapping in the root locale.
std::string lowercased(std::string_view text);

// Upper-case mapping in the root locale (never the Turkish dotted forms).
std::string uppercased(std::string_view text);

// The text without its format characters (general category Cf: direction
// marks, embedding controls, U+FEFF, ...); every other scalar stays, in order.
// Input is repaired first.
std::string removingFormatCharacters(std::string_view text);

// The same answer as isValidUTF8, made for long texts: ASCII is passed over
// sixteen bytes at a time and each multi-byte sequence is checked in place.
bool isValidUTF8Bulk(std::string_view bytes);

}  // namespace platform::text
