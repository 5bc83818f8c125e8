#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"

// The mount table and the block devices behind it: what the volume facts of
// the photo engine are made from. Nothing here writes anything.
namespace platform {

// One line of /proc/self/mountinfo, with its escapes (\040 and the like)
// decoded. Paths keep their raw bytes.
struct MountEntry {
    std::uint64_t mountID = 0;
    std::uint64_t parentID = 0;
    unsigned major = 0;  // device number of the mounted file system
    unsigned minor = 0;
    std::filesystem::path root;        // the folder of the file system seen at the mount point
    std::filesystem::path mountPoint;
    std::string mountOptions;          // per-mount options ("rw,relatime")
    std::vector<std::string> optionalFields;  // "shared:1", "master:2", ...
    std::string fsType;                // "ext4", "fuseblk", "fuse.sshfs"
    std::string source;                // "/dev/sda1", "//server/share", "none"
    std::string superOptions;

    dev_t device() const;
    bool isReadOnly() const;  // "ro" among the per-mount or the super-block options

    bool operator==(const MountEntry&) const = default;
};

// Decodes the octal escapes (a backslash and three octal digits) that the
// kernel writes for space, tab, newline and backslash. Anything else is kept.
std::string decodeMountField(std::string_view field);

// Parses the text of a mountinfo file. Lines that are not well formed are
// skipped: a damaged line never hides the others.
std::vector<MountEntry> parseMountinfo(std::string_view text);

// The mount table of this process's namespace; absent when it cannot be read.
std::optional<std::vector<MountEntry>> readMountTable();

// Where a path lies: the device number and mount ID from statx (links
// followed). `mountID` is absent on kernels that do not report it.
struct PathMount {
    dev_t device = 0;
    std::optional<std::uint64_t> mountID;

    bool operator==(const PathMount&) const = default;
};
// Absent (errno set) when the path cannot be reached.
std::optional<PathMount> pathMount(const std::filesystem::path& path);

// What tells one mount from another over time: the device number with the
// mount ID. Where the kernel has them (6.8 and later) the ID is the 64-bit one
// that is never used again; otherwise it is the table's ID, which a later
// mount may take over once this one is gone (`uniqueID` false).
struct MountIdentity {
    dev_t device = 0;
    std::uint64_t mountID = 0;  // 0 on kernels that report none
    bool uniqueID = false;

    bool operator==(const MountIdentity&) const = default;
};
// One statx call (links followed); absent (errno set) when the path cannot be reached.
std::optional<MountIdentity> mountIdentity(const std::filesystem::path& path);

// The mount that holds the path: found by its mount ID (by the device number
// only where the kernel gives no mount ID). Absent when the path cannot be
// reached or its mount is no longer in the table.
std::optional<MountEntry> mountOf(const std::filesystem::path& path);
const MountEntry* findMount(const std::vector<MountEntry>& table, const PathMount& where);

// Whether a mount's source is a block device: a real device number, or a
// source path that names a block device (FUSE and btrfs mounts carry
// anonymous device numbers).
bool sourceIsBlockDevice(const MountEntry& entry);

// What a file system's own signature says, read with libblkid from a block
// device or an image file. Empty texts when nothing was recognised or the
// device could not be read (a device we may not open is common).
struct Signature {
    std::string type;   // "vfat", "exfat", "ntfs", "ext4", ... (libblkid's names)
    std::string label;  // valid UTF-8
};
Signature probeSignature(const std::filesystem::path& deviceOrImage);

// Facts about a block device from sysfs, following device-mapper layers
// down to the disks below them.
struct BlockDeviceTraits {
    std::optional<std::filesystem::path> deviceNode;  // "/dev/sdb1" (from the uevent DEVNAME)
    bool removable = false;  // removable media, or a disk on a USB bus
    bool encrypted = false;  // a dm-crypt layer (its dm/uuid begins "CRYPT-")
};
// `sysRoot` is "/sys" except in tests.
BlockDeviceTraits blockDeviceTraits(unsigned major, unsigned minor,
                                    const std::filesystem::path& sysRoot = "/sys");

// The label udev recorded for a device node in /dev/disk/by-label, for
// devices we may not open ourselves. Empty when there is none.
std::string udevLabel(dev_t deviceNumber,
                      const std::filesystem::path& byLabel = "/dev/disk/by-label");

// Decodes udev's "\x20" escapes in /dev/disk/by-* link names.
std::string decodeUdevName(std::string_view name);

// Tells when the mount table changes: the kernel marks /proc/self/mountinfo
// with POLLPRI after every mount, unmount or remount in this namespace.
class MountTableWatcher {
public:
    MountTableWatcher();  // invalid when the table cannot be opened
    bool valid() const { return fd_.valid(); }
    // Waits until the table changed or the time ran out; true when it changed
    // since the watcher was made or last reported a change.
    bool waitForChange(std::chrono::milliseconds timeout);

private:
    UniqueFD fd_;
};

}  // namespace platform
