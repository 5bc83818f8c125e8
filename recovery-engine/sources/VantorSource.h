#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"

// The shared vocabulary of the recovery engine: the apps whose data it reads,
// the places it reads from and the problems a scan meets.
namespace vantor {

// The apps the engine knows, in their fixed order (which is also how they
// compare).
enum class VantorAppID { notes, contacts, safari, calendarReminders, voiceMemos };

inline constexpr std::array<VantorAppID, 5> allAppIDs = {
    VantorAppID::notes, VantorAppID::contacts, VantorAppID::safari,
    VantorAppID::calendarReminders, VantorAppID::voiceMemos};

std::string_view toString(VantorAppID app);  // "notes", "calendarReminders", ...
std::optional<VantorAppID> appIDFromString(std::string_view text);  // exact, case matters
std::string_view displayName(VantorAppID app);  // "Notes", "Calendar and Reminders", ...

enum class VantorSourceKind { liveMac, timeMachine, iPhoneBackup, folder };

std::string_view toString(VantorSourceKind kind);
std::optional<VantorSourceKind> sourceKindFromString(std::string_view text);

enum class ScanIssueKind {
    needsPassword,
    wrongPassword,
    permissionDenied,
    unreadable,
    unsupportedVersion,
    notPresent,
    truncated,
    cancelled,
};

std::string_view toString(ScanIssueKind kind);
std::optional<ScanIssueKind> scanIssueKindFromString(std::string_view text);

// One place data is read from; `id` is unique within one scan.
struct VantorSource {
    std::string id;
    VantorSourceKind kind = VantorSourceKind::folder;
    std::string title;
    std::optional<platform::Date> date;  // when the data was taken; none for today's data
    std::string location;                // the path of the folder read
    bool isLocked = false;               // an encrypted backup not yet opened
    std::optional<std::string> osVersion;

    friend bool operator==(const VantorSource&, const VantorSource&) = default;
};

// One problem met while scanning, with the sentence the user reads.
struct ScanIssue {
    ScanIssueKind kind = ScanIssueKind::unreadable;
    std::optional<VantorAppID> app;       // none when it concerns a whole source
    std::optional<std::string> sourceID;
    std::string message;

    friend bool operator==(const ScanIssue&, const ScanIssue&) = default;
};

void to_json(nlohmann::json& j, VantorAppID value);
void from_json(const nlohmann::json& j, VantorAppID& value);
void to_json(nlohmann::json& j, VantorSourceKind value);
void from_json(const nlohmann::json& j, VantorSourceKind& value);
void to_json(nlohmann::json& j, ScanIssueKind value);
void from_json(const nlohmann::json& j, ScanIssueKind& value);
void to_json(nlohmann::json& j, const VantorSource& value);
void from_json(const nlohmann::json& j, VantorSource& value);
void to_json(nlohmann::json& j, const ScanIssue& value);
void from_json(const nlohmann::json& j, ScanIssue& value);

}  // namespace vantor

template <>
struct std::hash<vantor::VantorSource> {
    std::size_t operator()(const vantor::VantorSource& s) const;
};
template <>
struct std::hash<vantor::ScanIssue> {
    std::size_t operator()(const vantor::ScanIssue& s) const;
};
