#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace snapwarden {

// The user's choices for one photo export. Stored as JSON in the application's
// settings ("export.options") and in an export folder's state file, from which
// an unfinished export continues with the same choices.
struct ExportOptions {
    bool includeHidden = true;
    bool includeTrashed = false;
    bool includeSmallerCopies = true;
    bool includeUnfiled = true;
    bool includeRecoveredFiles = true;
    bool peopleAsKeywords = true;
    bool includeOutsideFiles = false;
    // Albums to export; absent means every album, an empty set none.
    std::optional<std::set<std::int64_t>> albumPKs;

    friend bool operator==(const ExportOptions&, const ExportOptions&) = default;

    // Compact JSON text; "albumPKs" only when present.
    std::string encode() const;
    // Throws ExportOptionsDecodingError unless the text is an object with all
    // seven Booleans (true JSON Booleans) and, optionally, "albumPKs" as an
    // array of whole numbers within the signed 64-bit range (or null).
    static ExportOptions decode(std::string_view json);
};

// Why stored options could not be decoded; nothing is partly decoded.
class ExportOptionsDecodingError : public std::exception {
public:
    enum class Case { notJSON, notAnObject, missingKey, wrongType, badAlbumKey };

    ExportOptionsDecodingError(Case c, std::string detail);
    Case which() const { return case_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Case case_;
    std::string detail_;
    std::string text_;
};

// The JSON object form, for records that embed the options (the state file).
// from_json throws ExportOptionsDecodingError like ExportOptions::decode.
void to_json(nlohmann::json& j, const ExportOptions& options);
void from_json(const nlohmann::json& j, ExportOptions& options);

}  // namespace snapwarden
