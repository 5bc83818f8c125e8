/*
 * Converts recovery notes to and from JSON objects, and maps each severity to its lower-case text
 * and back. severityFromString compares against toString's own output, so the two directions stay
 * in step. needsAttention scans a result's notes for the two severities that ask the user to look.
 */
#include "recovery-engine/recovery/RecoveryResult.h"

#include <nlohmann/json.hpp>

namespace vantor {

const char* toString(RecoveryNote::Severity severity) {
    switch (severity) {
        case RecoveryNote::Severity::info: return "info";
        case RecoveryNote::Severity::converted: return "converted";
        case RecoveryNote::Severity::dropped: return "dropped";
        case RecoveryNote::Severity::warning: return "warning";
    }
    // Reached only for a value outside the four enumerators, which then reads back as info.
    return "info";
}

std::optional<RecoveryNote::Severity> severityFromString(std::string_view text) {
    for (auto s : {RecoveryNote::Severity::info, RecoveryNote::Severity::converted, RecoveryNote::Severity::dropped,
                   RecoveryNote::Severity::warning}) {
        if (text == toString(s)) return s;
    }
    return std::nullopt;
}

nlohmann::json RecoveryNote::toJSON() const {
    nlohmann::json object = nlohmann::json::object();
    object["severity"] = toString(severity);
    if (item) object["item"] = *item;
    object["message"] = message;
    return object;
}

std::optional<RecoveryNote> RecoveryNote::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto severity = object.find("severity");
    const auto message = object.find("message");
    // Both members must be present and be strings; a number or null in either rejects the whole
    // note.
    if (severity == object.end() || !severity->is_string() || message == object.end() || !message->is_string())
        return std::nullopt;
    const auto level = severityFromString(severity->get<std::string>());
    if (!level) return std::nullopt;
    RecoveryNote note{*level, std::nullopt, message->get<std::string>()};
    const auto item = object.find("item");
    // A null item is read as absent, like a missing one; any other non-string value rejects the
    // note.
    if (item != object.end()) {
        if (item->is_string()) note.item = item->get<std::string>();
        else if (!item->is_null()) return std::nullopt;
    }
    return note;
}

bool RecoveryResult::needsAttention() const {
    for (const RecoveryNote& note : notes) {
        if (note.severity == RecoveryNote::Severity::dropped || note.severity == RecoveryNote::Severity::warning)
            return true;
    }
    return false;
}

}  // namespace vantor
