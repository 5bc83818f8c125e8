/*
 * Maps the engine's enumerations to and from their fixed JSON names, and converts sources and
 * issues to and from JSON objects. Each enumeration has one name table indexed by the enumerator's
 * value, so each table's order must follow its enum declaration; lookUp searches a table for the
 * reverse direction. Readers throw JSONReadError on a non-string or unknown name. The hash
 * specializations feed every field that equality compares.
 */
#include "recovery-engine/sources/VantorSource.h"

#include <nlohmann/json.hpp>

#include "recovery-engine/sources/HashSupport.h"
#include "recovery-engine/sources/JSONSupport.h"

namespace vantor {

namespace {

// Linear search that returns the matching index as the enum value; e.g. "safari" sits at index 2
// and gives VantorAppID::safari. Comparison is exact, so "Notes" finds nothing.
template <class E, std::size_t N>
std::optional<E> lookUp(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Index i names enumerator i. An enumerator added without a name here makes the at() calls below
// throw std::out_of_range.
constexpr std::array<std::string_view, 5> appNames = {"notes", "contacts", "safari",
                                                      "calendarReminders", "voiceMemos"};
constexpr std::array<std::string_view, 5> appDisplayNames = {
    "Notes", "Contacts", "Safari", "Calendar and Reminders", "Voice Memos"};
constexpr std::array<std::string_view, 4> sourceKindNames = {"liveMac", "timeMachine",
                                                             "iPhoneBackup", "folder"};
constexpr std::array<std::string_view, 8> issueKindNames = {
    "needsPassword", "wrongPassword", "permissionDenied", "unreadable",
    "unsupportedVersion", "notPresent", "truncated", "cancelled"};

template <class E, std::size_t N>
E readEnum(const nlohmann::json& j, const std::array<std::string_view, N>& names) {
    if (!j.is_string()) throw JSONReadError("enumeration value is not a string");
    const auto& text = j.get_ref<const std::string&>();
    auto value = lookUp<E>(names, text);
    // Unlike the string parsers, which answer none, JSON reading rejects an unknown name.
    if (!value) throw JSONReadError("unknown enumeration value \"" + text + "\"");
    return *value;
}

}  // namespace

// at() checks the index, so a value outside the table throws std::out_of_range instead of reading
// past the array.
std::string_view toString(VantorAppID app) { return appNames.at(static_cast<std::size_t>(app)); }
std::optional<VantorAppID> appIDFromString(std::string_view text) {
    return lookUp<VantorAppID>(appNames, text);
}
std::string_view displayName(VantorAppID app) {
    return appDisplayNames.at(static_cast<std::size_t>(app));
}

std::string_view toString(VantorSourceKind kind) {
    return sourceKindNames.at(static_cast<std::size_t>(kind));
}
std::optional<VantorSourceKind> sourceKindFromString(std::string_view text) {
    return lookUp<VantorSourceKind>(sourceKindNames, text);
}

std::string_view toString(ScanIssueKind kind) {
    return issueKindNames.at(static_cast<std::size_t>(kind));
}
std::optional<ScanIssueKind> scanIssueKindFromString(std::string_view text) {
    return lookUp<ScanIssueKind>(issueKindNames, text);
}

void to_json(nlohmann::json& j, VantorAppID value) { j = std::string(toString(value)); }
void from_json(const nlohmann::json& j, VantorAppID& value) { value = readEnum<VantorAppID>(j, appNames); }
void to_json(nlohmann::json& j, VantorSourceKind value) { j = std::string(toString(value)); }
void from_json(const nlohmann::json& j, VantorSourceKind& value) {
    value = readEnum<VantorSourceKind>(j, sourceKindNames);
}
void to_json(nlohmann::json& j, ScanIssueKind value) { j = std::string(toString(value)); }
void from_json(const nlohmann::json& j, ScanIssueKind& value) {
    value = readEnum<ScanIssueKind>(j, issueKindNames);
}

void to_json(nlohmann::json& j, const VantorSource& s) {
    // Starts from an empty object, so any earlier content of j is replaced rather than merged.
    j = nlohmann::json::object();
    j["id"] = s.id;
    j["kind"] = s.kind;
    j["title"] = s.title;
    jsonform::putOptional(j, "date", s.date);
    j["location"] = s.location;
    j["isLocked"] = s.isLocked;
    jsonform::putOptional(j, "osVersion", s.osVersion);
}

void from_json(const nlohmann::json& j, VantorSource& s) {
    // Fields are read into a fresh value that is moved in only at the end, so a throw while
    // reading any field leaves `s` unchanged.
    VantorSource out;
    out.id = jsonform::required<std::string>(j, "id");
    out.kind = jsonform::need(j, "kind").get<VantorSourceKind>();
    out.title = jsonform::required<std::string>(j, "title");
    out.date = jsonform::optional<platform::Date>(j, "date");
    out.location = jsonform::required<std::string>(j, "location");
    out.isLocked = jsonform::required<bool>(j, "isLocked");
    out.osVersion = jsonform::optional<std::string>(j, "osVersion");
    s = std::move(out);
}

void to_json(nlohmann::json& j, const ScanIssue& issue) {
    j = nlohmann::json::object();
    j["kind"] = issue.kind;
    jsonform::putOptional(j, "app", issue.app);
    jsonform::putOptional(j, "sourceID", issue.sourceID);
    j["message"] = issue.message;
}

void from_json(const nlohmann::json& j, ScanIssue& issue) {
    ScanIssue out;
    out.kind = jsonform::need(j, "kind").get<ScanIssueKind>();
    // A missing "app" key and a null one both leave app empty; any other value must be a known app
    // name.
    if (const auto* app = jsonform::find(j, "app"); app != nullptr && !app->is_null())
        out.app = app->get<VantorAppID>();
    out.sourceID = jsonform::optional<std::string>(j, "sourceID");
    out.message = jsonform::required<std::string>(j, "message");
    issue = std::move(out);
}

}  // namespace vantor

std::size_t std::hash<vantor::VantorSource>::operator()(const vantor::VantorSource& s) const {
    // Hashes the same seven fields the defaulted operator== compares, so equal sources hash
    // equally.
    return vantor::hashing::of(s.id, s.kind, s.title, s.date, s.location, s.isLocked, s.osVersion);
}

std::size_t std::hash<vantor::ScanIssue>::operator()(const vantor::ScanIssue& s) const {
    // Covers all four fields of ScanIssue, matching its defaulted equality.
    return vantor::hashing::of(s.kind, s.app, s.sourceID, s.message);
}
