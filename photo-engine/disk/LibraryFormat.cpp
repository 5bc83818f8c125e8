/*
 * Converts LibraryFormat to and from its case name, and lets nlohmann::json store the format as
 * that string; reading any other string throws a json type_error.
 */
#include "photo-engine/disk/LibraryFormat.h"

#include <nlohmann/json.hpp>

#include <string>

namespace snapwarden {

std::string_view toString(LibraryFormat format) {
    switch (format) {
    case LibraryFormat::modern: return "modern";
    case LibraryFormat::legacy: return "legacy";
    case LibraryFormat::noDatabase: return "noDatabase";
    }
    // Reached only for a value outside the three cases, such as one cast from an integer; such a
    // value is then reported as modern.
    return "modern";
}

std::optional<LibraryFormat> libraryFormatFromString(std::string_view text) {
    for (const auto format : {LibraryFormat::modern, LibraryFormat::legacy, LibraryFormat::noDatabase}) {
        if (toString(format) == text) return format;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, LibraryFormat format) { json = std::string(toString(format)); }

void from_json(const nlohmann::json& json, LibraryFormat& format) {
    const auto parsed = libraryFormatFromString(json.get<std::string>());
    if (!parsed) {
        throw nlohmann::json::type_error::create(302, "unknown library format: " + json.get<std::string>(), &json);
    }
    format = *parsed;
}

}  // namespace snapwarden
