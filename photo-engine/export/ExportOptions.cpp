/*
 * Converts ExportOptions to and from JSON. The seven Booleans go through one table of member
 * pointers, so to_json and from_json always cover the same fields under the same names; albumPKs
 * is handled apart. encode and decode wrap these, and every decoding failure is thrown as
 * ExportOptionsDecodingError.
 */
#include "photo-engine/export/ExportOptions.h"

#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace snapwarden {

namespace {

struct BoolKey {
    const char* name;
    bool ExportOptions::*field;
};

// A new Boolean option needs only an entry here; decoding checks keys in this order, so the first
// missing or mistyped one is named.
constexpr BoolKey boolKeys[] = {
    {"includeHidden", &ExportOptions::includeHidden},
    {"includeTrashed", &ExportOptions::includeTrashed},
    {"includeSmallerCopies", &ExportOptions::includeSmallerCopies},
    {"includeUnfiled", &ExportOptions::includeUnfiled},
    {"includeRecoveredFiles", &ExportOptions::includeRecoveredFiles},
    {"peopleAsKeywords", &ExportOptions::peopleAsKeywords},
    {"includeOutsideFiles", &ExportOptions::includeOutsideFiles},
};

using Error = ExportOptionsDecodingError;

// A whole number within Int64, whichever way the parser stored it. A float
// counts when it is integral and in range (1.0 is the number 1 in JSON).
std::int64_t albumKey(const nlohmann::json& value) {
    // Unsigned values also count as integers in nlohmann, so they are excluded here and
    // range-checked below, where 2^63 throws.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        throw Error(Error::Case::badAlbumKey, value.dump());
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 is exactly representable; the range is [-2^63, 2^63).
        if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    // Strings, Booleans, null and floats such as 1.5 or 1e30 end here; the replace handler keeps
    // an invalid UTF-8 string from raising a different exception.
    throw Error(Error::Case::badAlbumKey, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// text_ is declared after case_ and detail_, so both are set when message() builds it, and what()
// points into text_ for the error's lifetime.
ExportOptionsDecodingError::ExportOptionsDecodingError(Case c, std::string detail)
    : case_(c), detail_(std::move(detail)), text_(message()) {}

std::string ExportOptionsDecodingError::message() const {
    switch (case_) {
    case Case::notJSON: return "The export choices are not valid JSON.";
    case Case::notAnObject: return "The export choices are not a JSON object.";
    case Case::missingKey: return "The export choices lack \"" + detail_ + "\".";
    case Case::wrongType: return "The export choice \"" + detail_ + "\" is not true or false.";
    case Case::badAlbumKey: return "The chosen albums are not a list of whole numbers (" + detail_ + ").";
    }
    return "The export choices could not be read.";
}

void to_json(nlohmann::json& j, const ExportOptions& options) {
    j = nlohmann::json::object();
    for (const auto& key : boolKeys) j[key.name] = options.*key.field;
    if (options.albumPKs) {
        auto list = nlohmann::json::array();
        for (auto pk : *options.albumPKs) list.push_back(pk);
        j["albumPKs"] = std::move(list);
    }
}

void from_json(const nlohmann::json& j, ExportOptions& options) {
    if (!j.is_object()) throw Error(Error::Case::notAnObject, "");
    // A fresh value is filled and assigned only at the end, so on any throw the target keeps its
    // earlier contents.
    ExportOptions decoded;
    for (const auto& key : boolKeys) {
        auto it = j.find(key.name);
        if (it == j.end()) throw Error(Error::Case::missingKey, key.name);
        if (!it->is_boolean()) throw Error(Error::Case::wrongType, key.name);
        decoded.*key.field = it->get<bool>();
    }
    if (auto it = j.find("albumPKs"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw Error(Error::Case::badAlbumKey, "not a list");
        std::set<std::int64_t> pks;
        // The set drops duplicates and sorts: [3, 1, 3] decodes to {1, 3}.
        for (const auto& value : *it) pks.insert(albumKey(value));
        decoded.albumPKs = std::move(pks);
    }
    options = std::move(decoded);
}

std::string ExportOptions::encode() const {
    nlohmann::json j = *this;
    return j.dump();
}

ExportOptions ExportOptions::decode(std::string_view json) {
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    // Bad text is reported as notJSON before from_json runs.
    if (j.is_discarded()) throw Error(Error::Case::notJSON, "");
    return j.get<ExportOptions>();
}

}  // namespace snapwarden
