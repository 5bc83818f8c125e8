#pragma once

#include <filesystem>
#include <optional>

#include "platform/Mounts.h"

namespace snapwarden {

// Whether the volume that held a path when work on it began is still the one
// there. The identity is the device number with the mount ID: a volume that
// was unmounted, or a mount point that became a plain folder of the volume
// below, is not the same. Immutable after creation, so any thread may ask;
// asking blocks on the disk like any file status call.
class VolumeWatch {
public:
    struct Identity {
        platform::MountIdentity mount;
        // Where mount IDs are recycled (kernels before 6.8), another disk
        // mounted in the same place could get the old device number and ID
        // back: the file-system ID (from the volume's serial or UUID) tells
        // them apart. Unused (0) where mount IDs are unique.
        unsigned long fsid = 0;

        bool operator==(const Identity&) const = default;
    };

    explicit VolumeWatch(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    // Absent when the path could not be reached at creation.
    const std::optional<Identity>& identity() const { return identity_; }

    // False when nothing was recorded, the path cannot be reached, or it now
    // lies on another mount.
    bool isStillThere() const;

    // The identity of the mount that holds a path now.
    static std::optional<Identity> identify(const std::filesystem::path& path);

private:
    std::filesystem::path path_;
    std::optional<Identity> identity_;
};

}  // namespace snapwarden
