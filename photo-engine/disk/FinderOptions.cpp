/*
 * Builds a search's options from the home folder, the access level and the mounted volumes, and
 * looks up the login name of the user this process runs as. The two-argument constructor asks the
 * volume inspector for the mounted volumes and hands them to the three-argument one.
 */
#include "photo-engine/disk/FinderOptions.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "photo-engine/disk/VolumeInspector.h"
#include "platform/Text.h"

namespace snapwarden {

FinderOptions::FinderOptions(const std::filesystem::path& home, bool fullDiskAccess)
    : FinderOptions(home, fullDiskAccess, VolumeInspector::mountedVolumes()) {}

FinderOptions::FinderOptions(const std::filesystem::path& home, bool fullDiskAccess,
                             const std::vector<std::filesystem::path>& mountedVolumes) {
    for (const auto& volume : mountedVolumes) {
        // The start-up volume is searched through the home folder instead.
        if (volume.native() != "/") volumeRoots.push_back(volume);
    }
    // Without full disk access, the Time Machine roots and home folders stay empty and askTmutil
    // stays off, so only the volumes are walked.
    if (fullDiskAccess) {
        timeMachineRoots = volumeRoots;
        homeFolders = {home};
        askTmutil = true;
    }
    preferredUserName = currentUserName();
    lockedVolumeRunner = LockedVolumes::diskutil;
}

std::optional<std::string> FinderOptions::currentUserName() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf gives no size hint (it answers -1), a 16384-byte buffer is used; a name that
    // does not fit makes the lookup fail and answers none.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // An error, no entry for the uid, or an empty name all answer none.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name) {
        return platform::text::repairUTF8(found->pw_name);
    }
    return std::nullopt;
}

}  // namespace snapwarden
