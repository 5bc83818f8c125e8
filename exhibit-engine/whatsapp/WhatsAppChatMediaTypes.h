#pragma once

#include <optional>
#include <string>
#include <string_view>

// The media type of a file-name extension, from a fixed table of our own (the
// attachment kinds WhatsApp exports and stores, contact cards and calendar
// files). Lower-cased before the look-up; none for an unknown extension.
namespace courtleaf::WhatsAppMediaTypes {

std::optional<std::string> mimeType(std::string_view extension);

// The extension of a file name: the text after its last ".", none when the
// name has no dot after its first character or ends with one.
std::optional<std::string> extension(std::string_view fileName);

}  // namespace courtleaf::WhatsAppMediaTypes
