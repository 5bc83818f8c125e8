#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace snapwarden {

// The layout of a found library. Stored and shown as the case name.
enum class LibraryFormat {
    modern,      // something stands at database/Photos.sqlite, or access was refused
    legacy,      // an older layout (macOS 10.14 and before, iPhoto), which is not read
    noDatabase,  // no database, but an originals folder
};

std::string_view toString(LibraryFormat format);
// Exact case names only.
std::optional<LibraryFormat> libraryFormatFromString(std::string_view text);

// Reading throws nlohmann::json::exception for anything but a case name.
void to_json(nlohmann::json& json, LibraryFormat format);
void from_json(const nlohmann::json& json, LibraryFormat& format);

}  // namespace snapwarden
