#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "photo-engine/disk/VolumeInfo.h"
#include "platform/Mounts.h"

namespace snapwarden {

// Volume facts from the mount table, statvfs, the device's own signature and
// sysfs. Every call blocks on the disk it asks about: a caller that must not
// hang on a sleeping or vanished disk runs it in a guarded run.
namespace VolumeInspector {

// Facts about the volume that holds the path (links followed); absent when
// the path cannot be reached or its mount is gone.
std::optional<VolumeInfo> info(const std::filesystem::path& path);

// Bytes available to unprivileged users for new files on the path's volume;
// absent when the volume's status cannot be read.
std::optional<std::int64_t> freeBytes(const std::filesystem::path& path);

// The mount points of the mounted volumes a person would call a disk, in the
// order of the mount table (see countsAsVolume and volumeMountPoints).
std::vector<std::filesystem::path> mountedVolumes();

// The rule for one mount: a volume is a block device or a network share that
// is not part of the running system (/, /boot, /home, /usr, ...) or a snap;
// anything mounted under /media, /run/media or /mnt counts; virtual file
// systems (proc, sysfs, tmpfs, overlay, squashfs, cgroup) never do.
bool countsAsVolume(const platform::MountEntry& mount, bool sourceIsBlockDevice);

// The rule applied to a whole table. A mount point is listed once, and a bind
// mount of a folder of a mount listed before it is that same volume again,
// so it is left out.
std::vector<std::filesystem::path> volumeMountPoints(
    const std::vector<platform::MountEntry>& table,
    const std::function<bool(const platform::MountEntry&)>& sourceIsBlockDevice);

// Composes the facts of one mount: its table entry, its status, its
// signature (the label, and the real file system behind a FUSE mount) and its
// device's traits.
VolumeInfo describe(const platform::MountEntry& mount, const struct statvfs& status,
                    const platform::Signature& signature, const platform::BlockDeviceTraits& device);

}  // namespace VolumeInspector
}  // namespace snapwarden
