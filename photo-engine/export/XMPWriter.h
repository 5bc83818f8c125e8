#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photo-engine/reading/Asset.h"
#include "platform/Date.h"

namespace snapwarden {

// The text of one XMP sidecar: what the library knew about a photo that the
// copied file does not hold by itself, as a standard XMP packet (UTF-8, LF
// line ends) that photo managers read. Standard properties for title, caption,
// keywords, People, dates, rating and place; our own namespace for the rest.
namespace XMPWriter {

// Bound to the prefix "snapwarden:"; never changes, since readers recognise
// the properties by it.
inline constexpr std::string_view namespaceURI = "https://ns.snapwarden.example/xmp/1.0/";

struct Input {
    Asset asset;
    std::vector<std::string> albums;  // album paths, written in this order
    bool isSmallerCopy = false;
    bool peopleAsKeywords = true;
};

std::string sidecarText(const Input& input);

// "YYYY-MM-DDThh:mm:ss+hh:mm" in the photo's local time; the offset (seconds
// east of UTC) counts only below 64,801 seconds in magnitude. Empty for a
// date that is not finite or lies 1e11 seconds or more from 1970.
std::string timestamp(platform::Date date, std::optional<std::int64_t> offset);

// XML content escaping; control characters other than TAB, LF and CR, and
// U+FFFE and U+FFFF, are dropped (XML cannot carry them); invalid UTF-8 is
// repaired.
std::string escape(std::string_view text);

// "33,51.408000S": whole degrees, a comma, minutes with six decimals, the letter.
std::string gpsCoordinate(double degrees, char positive, char negative);

std::string twoDigits(std::int32_t value);

}  // namespace XMPWriter

}  // namespace snapwarden
