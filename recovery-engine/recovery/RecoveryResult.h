#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantor {

// A remark of a recovery run, about one item or the whole run.
struct RecoveryNote {
    enum class Severity { info, converted, dropped, warning };

    Severity severity = Severity::info;
    std::optional<std::string> item;  // the item's title or name; none for the whole run
    std::string message;              // the complete sentence the user reads

    friend bool operator==(const RecoveryNote&, const RecoveryNote&) = default;

    // {"severity":…,"item":…,"message":…}; "item" left out when absent.
    nlohmann::json toJSON() const;
    // Needs "severity" (one of the four texts) and "message"; none otherwise.
    static std::optional<RecoveryNote> fromJSON(const nlohmann::json& object);
};

const char* toString(RecoveryNote::Severity severity);
std::optional<RecoveryNote::Severity> severityFromString(std::string_view text);

// What one writer produced.
struct RecoveryResult {
    std::vector<std::filesystem::path> files;  // in the order written
    int itemCount = 0;
    std::vector<RecoveryNote> notes;           // in the order made

    // True when a note says something was dropped or warns.
    bool needsAttention() const;
};

}  // namespace vantor
