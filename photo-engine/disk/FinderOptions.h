#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "photo-engine/disk/FS.h"
#include "photo-engine/disk/LockedVolumes.h"
#include "recovery-engine/sources/TmutilRoots.h"

namespace snapwarden {

// Test seams of a search: faults a test cannot make on a healthy disk.
struct FinderHooks {
    // The disk steps of a search, each a guarded run.
    enum class Step { inspect, list, watch, locate };

    // Handed to every folder listing of the search.
    FS::ListHooks list;
    // Called first in the body of each guarded step with the path it is about
    // (the first root for `locate`). May block, to imitate a hanging disk.
    std::function<void(Step step, const std::filesystem::path& path)> beforeStep;
};

// What one search looks at, and its time limits.
struct FinderOptions {
    std::vector<std::filesystem::path> volumeRoots;       // volumes to walk
    std::vector<std::filesystem::path> timeMachineRoots;  // where to look for Time Machine backups
    std::vector<std::filesystem::path> homeFolders;       // home folders of this computer
    std::vector<std::filesystem::path> picked;            // folders the user chose
    std::optional<std::string> preferredUserName;         // preferred user folder in a snapshot
    bool askTmutil = false;                               // also ask the backup tool for its folders
    // Runs the disk tool's APFS listing within the given seconds; empty: locked
    // volumes are not reported.
    LockedVolumes::Runner lockedVolumeRunner;
    int maxVolumeDepth = 6;      // folder levels below a volume root that are descended into
    double stallTimeout = 60.0;  // seconds of silence each guarded disk step may take
    double volumeBudget = 90.0;  // seconds the walk of one volume may take

    // The backup tool's runner when `askTmutil` is set. Empty: the system's
    // tool, asked only when it is installed (it never is on Linux), so a
    // search never reports a tool that cannot be there.
    vantor::TmutilRoots::Runner tmutilRunner;
    FinderHooks hooks;

    FinderOptions() = default;

    // The application's search: the mounted volumes except "/" are walked;
    // with full disk access they are also searched for Time Machine backups,
    // and the home folder and the backup tool are asked as well.
    FinderOptions(const std::filesystem::path& home, bool fullDiskAccess);
    // The same with the mounted volumes given.
    FinderOptions(const std::filesystem::path& home, bool fullDiskAccess,
                  const std::vector<std::filesystem::path>& mountedVolumes);

    // The login name of the user this process runs as; none when unknown.
    static std::optional<std::string> currentUserName();
};

}  // namespace snapwarden
