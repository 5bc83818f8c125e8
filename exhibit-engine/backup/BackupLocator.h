#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "platform/Date.h"
#include "platform/Plist.h"

namespace courtleaf {

// One backup folder as its two small property lists describe it.
struct BackupSummary {
    std::string id;  // the folder's name
    std::filesystem::path url;
    std::optional<std::string> deviceName;
    std::optional<std::string> productType;
    std::optional<std::string> productVersion;
    std::optional<std::string> buildVersion;
    std::optional<platform::Date> lastBackupDate;  // only a plausible date
    bool isEncrypted = false;
    std::optional<std::string> phoneNumber;

    friend bool operator==(const BackupSummary&, const BackupSummary&) = default;

    // The description of the backup as a message source.
    SourceInfo sourceInfo() const;

    // Trims spaces and tabs, then removes one leading "iOS ", "iPadOS " or
    // "macOS " (in that order, case-sensitive).
    static std::string versionNumber(std::string_view text);

    // Whether a date lies from 1970-01-01 to 2102-01-02 (both included).
    static bool isPlausible(platform::Date date);

    // Fills a summary from the two lists (either may be absent); the
    // summary's id is the folder's last path component.
    static BackupSummary fill(const std::filesystem::path& folder, const platform::plist::Value* info,
                              const platform::plist::Value* manifest);
};

// JSON with keys equal to the field names: url as its path, the date as
// seconds since 2001-01-01; absent fields left out. Decoding requires "id",
// "url" and "isEncrypted".
void to_json(nlohmann::json& j, const BackupSummary& summary);
void from_json(const nlohmann::json& j, BackupSummary& summary);

// A folder with a backup marker that could not be read, and why.
struct DamagedBackup {
    std::string id;
    std::filesystem::path url;
    std::string reason;
    friend bool operator==(const DamagedBackup&, const DamagedBackup&) = default;
};

struct BackupScan {
    std::vector<BackupSummary> backups;  // newest first, undated last
    std::vector<DamagedBackup> damaged;  // by id
};

// Finds the iPhone and iPad backups directly under one folder. Only reads
// (files and folders are opened without updating their access times);
// nothing is cached. Stateless; any thread.
struct BackupLocator {
    enum class FailureKind { missing, denied, other };

    std::filesystem::path root;

    // ~/Library/Application Support/MobileSync/Backup.
    static std::filesystem::path defaultRoot();

    // The readable and the damaged backups under the root; an empty scan when
    // the root is missing. Throws BackupLocatorError when the root cannot be
    // listed or a property list in a backup is refused.
    BackupScan scan() const;

    // The summary of one folder. Throws BackupLocatorError.
    static BackupSummary readSummary(const std::filesystem::path& folder);

    // A property list that must be a dictionary; none when the file does not
    // exist. Throws BackupLocatorError.
    static std::optional<platform::plist::Value> readPropertyList(const std::filesystem::path& file);

    // Why a file operation failed, from the errno the error carries.
    static FailureKind failureKind(const std::exception& error);
    static FailureKind failureKind(int errorNumber);

    // Whether "Info.plist", "Manifest.plist", "Manifest.db" or "Status.plist"
    // is there (any kind of entry, a dangling link too).
    static bool hasBackupMarker(const std::filesystem::path& folder);

    // The one-line reason shown for a damaged backup.
    static std::string damageReason(const std::exception& error);
};

}  // namespace courtleaf

// All nine fields in order, each optional one with a presence mark.
template <>
struct std::hash<courtleaf::BackupSummary> {
    std::size_t operator()(const courtleaf::BackupSummary& s) const;
};
