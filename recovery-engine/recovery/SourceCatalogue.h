#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "recovery-engine/recovery/BackupSource.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/TimeMachineLocator.h"

namespace vantor {

// Every place a recovery scan reads from: this Mac's home folder today, the
// Time Machine snapshots under the given roots, the iPhone and iPad backups
// the Mac keeps, and the folders the user picked, with the problems met while
// looking. Building one reads listings, kinds and backup property lists only;
// it never fails.
struct SourceCatalog {
    struct Locations {
        std::filesystem::path home;
        std::vector<std::filesystem::path> timeMachineRoots;
        std::filesystem::path iPhoneBackupRoot;
        std::vector<std::filesystem::path> pickedFolders;
    };

    struct PickedFolderReading {
        enum class Kind { homeCopy, libraryCopy, iPhoneBackup, timeMachine, volumeCopy, notesCopy, notRecognized, notReadable };
        std::filesystem::path folder;
        Kind kind = Kind::notRecognized;
        int sourceCount = 0;
        std::string sentence;
        friend bool operator==(const PickedFolderReading&, const PickedFolderReading&) = default;
    };

    struct PickedFolderResult {
        std::vector<std::shared_ptr<SourceAccess>> sources;
        std::vector<ScanIssue> issues;
        PickedFolderReading reading;
    };

    // Backup accesses of an earlier catalogue, by source id, taken over as
    // the same objects (an unlocked backup stays unlocked).
    using Reusing = std::map<std::string, std::shared_ptr<BackupAccess>>;

    std::optional<MacTreeAccess> today;
    std::vector<std::shared_ptr<SourceAccess>> backups;  // one per source id, newest first
    std::vector<ScanIssue> issues;
    std::vector<PickedFolderReading> pickedReadings;

    static SourceCatalog make(const Locations& locations, const TimeMachineLocator::Options& timeMachineOptions,
                              const Reusing& reusing = {},
                              const std::optional<std::filesystem::path>& temporaryRoot = std::nullopt);

    static PickedFolderResult readPickedFolder(const std::filesystem::path& folder,
                                               const TimeMachineLocator::Options& timeMachineOptions,
                                               const Reusing& reusing,
                                               const std::optional<std::filesystem::path>& temporaryRoot);

    // The backup accesses of this catalogue by source id (for `reusing`).
    Reusing backupAccesses() const;
};

std::string_view toString(SourceCatalog::PickedFolderReading::Kind kind);
std::optional<SourceCatalog::PickedFolderReading::Kind> pickedFolderKindFromString(std::string_view text);
void to_json(nlohmann::json& j, SourceCatalog::PickedFolderReading::Kind kind);
void from_json(const nlohmann::json& j, SourceCatalog::PickedFolderReading::Kind& kind);

}  // namespace vantor
