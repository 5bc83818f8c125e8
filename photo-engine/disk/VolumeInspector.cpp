/*
 * Finds the mounts a person would call a disk and describes the volume that holds a path. info()
 * goes from statvfs to the path's entry in the mount table. For a block-device source it then
 * reads the device's traits, its on-disk signature and a udev label, and hands all of this to
 * describe(), which settles the kind, flags, name and free space. mountedVolumes() filters the
 * mount table through countsAsVolume and drops repeats in volumeMountPoints. These rules take
 * their inputs as arguments, so they can be run on prepared tables and statuses.
 */
#include "photo-engine/disk/VolumeInspector.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <limits>
#include <string_view>

#include "platform/Text.h"

namespace snapwarden::VolumeInspector {

namespace fs = std::filesystem;

namespace {

// Matches "fuse", "fuseblk" and any "fuse.<driver>". "fusectl" does not match, because it lacks
// the dot.
bool isFuse(std::string_view type) {
    return type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
}

// Whether `path` is `folder` or lies below it (whole components).
bool isAtOrUnder(const fs::path& path, std::string_view folder) {
    // A plain string comparison with no normalizing. "/media" matches "/media" and "/media/usb",
    // but not "/mediafiles".
    const std::string_view p = path.native();
    if (p.rfind(folder, 0) != 0) return false;
    return p.size() == folder.size() || p[folder.size()] == '/';
}

bool isAncestorOrSame(const fs::path& ancestor, const fs::path& path) {
    const std::string_view a = ancestor.native();
    // Root needs its own case. Through isAtOrUnder, "/" against "/home" would check p[1], which is
    // 'h', and answer false.
    if (a == "/") return true;
    return isAtOrUnder(path, a);
}

// Checked by division before multiplying, so the result saturates at INT64_MAX instead of
// wrapping. For example, count 2^62 with size 4 gives the maximum. A size of 0 gives 0.
std::int64_t clampedProduct(std::uint64_t count, std::uint64_t size) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (size != 0 && count > most / size) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(count * size);
}

// Whether the mount's options set every file's owner ("uid=" or "gid="): the
// disk's own owners then do not count, whatever the file system.
bool ownersFromOptions(const platform::MountEntry& mount) {
    // Both option strings are split on commas. Only whole options that start with "uid=" or "gid="
    // count, so "forceuid" does not. An empty string is skipped.
    for (const std::string* options : {&mount.mountOptions, &mount.superOptions}) {
        std::string_view rest = *options;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view option = rest.substr(0, comma);
            if (option.rfind("uid=", 0) == 0 || option.rfind("gid=", 0) == 0) return true;
            // Needed at the last option: remove_prefix(npos + 1) wraps to remove_prefix(0) and
            // would loop for ever.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::int64_t blockSizeOf(const struct statvfs& status) {
    // f_frsize is the unit the block counts are in; f_bsize only the
    // preferred transfer size. Old file systems leave f_frsize 0.
    return static_cast<std::int64_t>(status.f_frsize != 0 ? status.f_frsize : status.f_bsize);
}

}  // namespace

// The order matters. Virtual types are refused first, so a tmpfs under /mnt is still left out.
// Anything under a user mount folder is then accepted, whatever its source. A source that is
// neither a block device nor a network type is refused. System folders are refused only by exact
// match, as is anything under /snap. Example: /dev/sda2 on /home gives false, and on /home/data
// gives true.
bool countsAsVolume(const platform::MountEntry& mount, bool sourceIsBlockDevice) {
    static constexpr std::array<std::string_view, 8> virtualTypes{
        "proc", "sysfs", "tmpfs", "overlay", "squashfs", "cgroup", "cgroup2", "devtmpfs"};
    static constexpr std::array<std::string_view, 10> systemFolders{
        "/", "/boot", "/boot/efi", "/efi", "/home", "/usr", "/var", "/opt", "/srv", "/tmp"};
    static constexpr std::array<std::string_view, 3> userMountFolders{"/media", "/run/media", "/mnt"};

    for (const auto type : virtualTypes)
        if (mount.fsType == type) return false;
    for (const auto folder : userMountFolders)
        if (isAtOrUnder(mount.mountPoint, folder)) return true;
    // Whether a mount is a network share is decided by its type name alone, for example "nfs4" or
    // "cifs".
    const bool networkShare = VolumeInfo::fileSystemFor(mount.fsType) == VolumeInfo::FileSystem::network;
    if (!sourceIsBlockDevice && !networkShare) return false;
    for (const auto folder : systemFolders)
        if (mount.mountPoint.native() == folder) return false;
    return !isAtOrUnder(mount.mountPoint, "/snap");
}

// Each mount is compared with every earlier table entry, including entries that did not count
// themselves, so this costs quadratic time in the table's size.
std::vector<fs::path> volumeMountPoints(const std::vector<platform::MountEntry>& table,
                                        const std::function<bool(const platform::MountEntry&)>& sourceIsBlockDevice) {
    std::vector<fs::path> points;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& mount = table[i];
        if (!countsAsVolume(mount, sourceIsBlockDevice(mount))) continue;
        bool seen = false;
        // Of two mounts on the same point, the first one in table order is kept.
        for (const auto& point : points)
            if (point == mount.mountPoint) seen = true;
        for (std::size_t j = 0; j < i && !seen; ++j) {
            const auto& earlier = table[j];
            // A later mount is the same volume when it has the same device number and type and its
            // root lies at or under the earlier one's root. For example, a bind with root
            // "/photos" after a mount with root "/" is left out.
            seen = earlier.device() == mount.device() && earlier.fsType == mount.fsType &&
                   isAncestorOrSame(earlier.root, mount.root);
        }
        if (!seen) points.push_back(mount.mountPoint);
    }
    return points;
}

VolumeInfo describe(const platform::MountEntry& mount, const struct statvfs& status,
                    const platform::Signature& signature, const platform::BlockDeviceTraits& device) {
    VolumeInfo info;
    info.mountPoint = mount.mountPoint;
    info.rawFileSystemName = mount.fsType;
    // FUSE drivers (exFAT and NTFS among them) all report "fuseblk" or
    // "fuse.<driver>": the device's own signature says what it really is.
    const bool fromSignature = isFuse(mount.fsType) && !signature.type.empty();
    // For a FUSE mount with a probed signature, "fuseblk" whose signature says "exfat" becomes
    // exfat. Otherwise the mount type decides.
    info.fileSystem = VolumeInfo::fileSystemFor(fromSignature ? signature.type : mount.fsType);
    // A FUSE mount with no block device behind it (sshfs, rclone, gvfs) is a
    // network volume, however its driver is named.
    if (isFuse(mount.fsType) && mount.fsType != "fuseblk" && signature.type.empty() && !device.deviceNode)
        info.fileSystem = VolumeInfo::FileSystem::network;
    // Read only when either the kernel's status flag or the mount entry says so.
    info.isReadOnly = (status.f_flag & ST_RDONLY) != 0 || mount.isReadOnly();
    info.ignoresOwnership = VolumeInfo::kindIgnoresOwnership(info.fileSystem) || ownersFromOptions(mount);
    info.isEncrypted = device.encrypted;
    // Only network volumes count as not local.
    info.isLocal = info.fileSystem != VolumeInfo::FileSystem::network;
    info.isRemovable = device.removable;
    info.isRootVolume = mount.mountPoint == "/";
    info.blockSize = blockSizeOf(status);
    // Uses f_bavail, the blocks available to unprivileged users, not f_bfree, and clamps the
    // product.
    info.freeBytes = clampedProduct(status.f_bavail, static_cast<std::uint64_t>(info.blockSize));

    // A probed label is used as read. The mount point's last component is the fallback, and for
    // "/" that component is empty, so the whole "/" is used.
    if (!signature.label.empty()) {
        info.name = signature.label;
    } else {
        const auto last = mount.mountPoint.filename().native();
        info.name = platform::text::repairUTF8(last.empty() ? mount.mountPoint.native() : last);
    }
    return info;
}

// Nothing is returned when statvfs fails, the path's mount is unknown, the table cannot be read,
// or the mount is no longer in the table. A source that is not a block device keeps an empty
// signature and default traits.
std::optional<VolumeInfo> info(const fs::path& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
    const auto where = platform::pathMount(path);
    if (!where) return std::nullopt;
    const auto table = platform::readMountTable();
    if (!table) return std::nullopt;
    const platform::MountEntry* mount = platform::findMount(*table, *where);
    if (!mount) return std::nullopt;

    platform::Signature signature;
    platform::BlockDeviceTraits device;
    if (platform::sourceIsBlockDevice(*mount)) {
        // FUSE and btrfs mounts carry an anonymous device number: the source
        // path names the real device then.
        dev_t number = mount->device();
        std::optional<fs::path> node;
        struct stat source {};
        // Major number 0 marks an anonymous device. The source is then statted, and only when it
        // is a block device do its rdev and path replace the mount's number.
        if (mount->major == 0 && ::stat(mount->source.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) {
            number = source.st_rdev;
            node = fs::path(mount->source);
        }
        device = platform::blockDeviceTraits(::major(number), ::minor(number));
        // Falls back to the device node that the traits report.
        if (!node) node = device.deviceNode;
        if (node) signature = platform::probeSignature(*node);
        // A udev label fills in only when the probe found no label.
        if (signature.label.empty()) signature.label = platform::udevLabel(number);
    }
    return describe(*mount, status, signature, device);
}

// The same calculation as in describe, but it needs only statvfs and no mount table.
std::optional<std::int64_t> freeBytes(const fs::path& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
    return clampedProduct(status.f_bavail, static_cast<std::uint64_t>(blockSizeOf(status)));
}

// An unreadable table gives an empty list, which looks the same as having no volumes.
std::vector<fs::path> mountedVolumes() {
    const auto table = platform::readMountTable();
    if (!table) return {};
    return volumeMountPoints(*table, platform::sourceIsBlockDevice);
}

}  // namespace snapwarden::VolumeInspector
