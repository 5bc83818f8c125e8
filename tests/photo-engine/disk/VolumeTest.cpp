/*
 * Checks how volumes are told apart and described. VolumeInfo is tested for how it maps
 * file-system names to kinds, for its summary text, its JSON form and its equality and hash.
 * VolumeInspector's pure functions (describe, countsAsVolume, volumeMountPoints) are fed
 * hand-built mount entries and statvfs results, and its live lookups are then compared with the
 * running machine's own mount table and statvfs. VolumeWatch is checked on whether a path still
 * belongs to the mount it was first seen on. The last test mounts and unmounts a tmpfs in a
 * child's private mount namespace, and the child answers with failure text that is empty on
 * success.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "photo-engine/disk/VolumeInfo.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/disk/VolumeWatch.h"
#include "platform/Mounts.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using snapwarden::VolumeInfo;
using Kind = snapwarden::VolumeInfo::FileSystem;
namespace VolumeInspector = snapwarden::VolumeInspector;
using testsupport::TempDir;

namespace {

// Builds a mount-table entry. The defaults give a block-device mount (major 8, source /dev/sdb1)
// whose root is the file system's own root. Passing major 0 with a non-device source gives the
// device-less mounts that network and FUSE shares have below. The fixed options hold no uid= or
// gid=, so any ignored ownership comes from the file system itself or from options that a test
// overwrites.
platform::MountEntry mount(std::string fsType, std::string mountPoint, std::string source = "/dev/sdb1",
                           unsigned major = 8, std::string root = "/") {
    platform::MountEntry entry;
    entry.mountID = 100;
    entry.major = major;
    entry.minor = 17;
    entry.root = root;
    entry.mountPoint = mountPoint;
    entry.mountOptions = "rw,relatime";
    entry.fsType = std::move(fsType);
    entry.source = std::move(source);
    entry.superOptions = "rw";
    return entry;
}

// Both free counts equal `available` and the total is twice that. Only ST_RDONLY is ever set in
// f_flag. For example, status(4096, 131072, 1000) means 1000 free fragments of 4096 bytes each.
struct statvfs status(unsigned long frsize, unsigned long bsize, fsblkcnt_t available, bool readOnly = false) {
    struct statvfs s {};
    s.f_frsize = frsize;
    s.f_bsize = bsize;
    s.f_bavail = available;
    s.f_bfree = available;
    s.f_blocks = available * 2;
    s.f_flag = readOnly ? ST_RDONLY : 0;
    return s;
}

// Mount point, name, block size 4096 and 1 MiB free are fixed. Only the kind, the raw name and the
// three flags vary, and these are the inputs that summaryText is checked on. isRemovable, isLocal
// and isRootVolume keep their defaults.
VolumeInfo volume(Kind kind, std::string raw = "", bool encrypted = false, bool readOnly = false,
                  bool ignoresOwnership = false) {
    VolumeInfo info;
    info.mountPoint = "/media/anna/Disk";
    info.name = "Disk";
    info.fileSystem = kind;
    info.rawFileSystemName = std::move(raw);
    info.isEncrypted = encrypted;
    info.isReadOnly = readOnly;
    info.ignoresOwnership = ignoresOwnership;
    info.blockSize = 4096;
    info.freeBytes = 1 << 20;
    return info;
}

}  // namespace

// Several raw names map to one kind, and matching ignores letter case ("MSDOS" gives fat). The
// FUSE name "fuse.sshfs" gives network, while "fuseblk", unknown names and the empty name all give
// other.
TEST(VolumeInfo, KindOfEachFileSystemName) {
    const std::pair<std::string_view, Kind> cases[] = {
        {"apfs", Kind::apfs},    {"hfs", Kind::hfs},         {"hfsplus", Kind::hfs},
        {"exfat", Kind::exfat},  {"vfat", Kind::fat},        {"MSDOS", Kind::fat},
        {"ntfs", Kind::ntfs},    {"ntfs3", Kind::ntfs},      {"cifs", Kind::network},
        {"smb3", Kind::network}, {"nfs", Kind::network},     {"nfs4", Kind::network},
        {"sshfs", Kind::network}, {"fuse.sshfs", Kind::network}, {"ext4", Kind::other},
        {"fuseblk", Kind::other}, {"btrfs", Kind::other},    {"", Kind::other},
    };
    // The name is streamed so that a failing row names its own case.
    for (const auto& [name, kind] : cases) EXPECT_EQ(VolumeInfo::fileSystemFor(name), kind) << name;
}

TEST(VolumeInfo, SummaryTexts) {
    // The kind's display name comes first, then ", encrypted", ", read only" and ", ownership
    // ignored" in that fixed order. For Kind::other the raw name stands alone, and no flag is
    // added even when flags are set.
    const std::pair<VolumeInfo, std::string> cases[] = {
        {volume(Kind::apfs), "APFS"},
        {volume(Kind::apfs, "apfs", true, true), "APFS, encrypted, read only"},
        {volume(Kind::hfs), "Mac OS Extended"},
        {volume(Kind::hfs, "hfsplus", true), "Mac OS Extended, encrypted"},
        {volume(Kind::exfat, "fuseblk", true, false, true), "exFAT, ownership ignored"},
        {volume(Kind::fat, "MSDOS"), "FAT"},
        {volume(Kind::ntfs, "ntfs3", false, true, true), "NTFS, read only, ownership ignored"},
        {volume(Kind::network, "nfs4", false, true), "network drive, read only"},
        {volume(Kind::other, "ext4", true), "ext4"},  // encryption is told for Apple file systems only
        {volume(Kind::other, "fuse.rclone"), "fuse.rclone"},
    };
    for (const auto& [info, text] : cases) EXPECT_EQ(info.summaryText(), text);
}

// Serialising writes the kind as its lowercase name, and reading it back gives an equal value.
// Reading throws on a missing key, an unknown kind name or a value of the wrong JSON type.
TEST(VolumeInfo, JSONRoundTripAndRefusals) {
    VolumeInfo info = volume(Kind::exfat, "exfat", false, true, true);
    info.isRemovable = true;
    info.isLocal = true;
    const nlohmann::json json = info;
    EXPECT_EQ(json.at("fileSystem"), "exfat");
    EXPECT_EQ(json.at("mountPoint"), "/media/anna/Disk");
    // Pinning the key count makes a field that is added but not serialised fail here.
    EXPECT_EQ(json.size(), 12u);
    EXPECT_EQ(json.get<VolumeInfo>(), info);

    // The three keys have different value types (string, bool, integer). Each copy lacks exactly
    // one of them.
    for (const char* key : {"mountPoint", "isRootVolume", "freeBytes"}) {
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<VolumeInfo>(), nlohmann::json::exception) << key;
    }
    nlohmann::json unknownKind = json;
    unknownKind["fileSystem"] = "zfs";
    EXPECT_THROW(unknownKind.get<VolumeInfo>(), nlohmann::json::exception);
    nlohmann::json wrongType = json;
    wrongType["isReadOnly"] = "yes";
    EXPECT_THROW(wrongType.get<VolumeInfo>(), nlohmann::json::exception);
}

TEST(VolumeInfo, EqualityAndHashCoverEveryField) {
    const VolumeInfo a = volume(Kind::apfs, "apfs");
    VolumeInfo b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<VolumeInfo>()(a), std::hash<VolumeInfo>()(b));
    b.freeBytes += 4096;  // the same volume a moment later
    EXPECT_NE(a, b);
    // The set keeps both values because they compare unequal; it does not depend on the two hashes
    // differing.
    std::unordered_set<VolumeInfo> set{a, b};
    EXPECT_EQ(set.size(), 2u);
}

// describe takes the mount entry, the statvfs result, a signature read from the device
// (file-system name, label) and device facts (optional device path, removable, encrypted). The
// name is the label when there is one, or else the last part of the mount point, as "WIN" shows;
// for "/" the name is "/".
TEST(VolumeInspector, DescribesFromTableStatusSignatureAndDevice) {
    // FUSE drivers report "fuseblk": the device's signature names the file system.
    const auto exfat = VolumeInspector::describe(mount("fuseblk", "/media/anna/CAMERA", "/dev/sdc1", 0),
                                                 status(4096, 131072, 1000), {"exfat", "CAMERA"}, {std::nullopt, true, false});
    EXPECT_EQ(exfat.fileSystem, Kind::exfat);
    EXPECT_EQ(exfat.rawFileSystemName, "fuseblk");
    EXPECT_TRUE(exfat.ignoresOwnership);
    EXPECT_TRUE(exfat.isRemovable);
    EXPECT_TRUE(exfat.isLocal);
    EXPECT_EQ(exfat.name, "CAMERA");
    EXPECT_EQ(exfat.summaryText(), "exFAT, ownership ignored");
    // The block size is the fragment size that the counts are in, not the
    // preferred transfer size.
    EXPECT_EQ(exfat.blockSize, 4096);
    // Free bytes are f_frsize times f_bavail: 4096 × 1000 = 4,096,000. Using the 131072 transfer
    // size would give 131,072,000.
    EXPECT_EQ(exfat.freeBytes, 4096 * 1000);

    const auto ntfs = VolumeInspector::describe(mount("fuseblk", "/media/anna/WIN"), status(4096, 4096, 1),
                                                {"ntfs", ""}, {});
    EXPECT_EQ(ntfs.summaryText(), "NTFS, ownership ignored");
    EXPECT_EQ(ntfs.name, "WIN");

    // With no signature, a "fuseblk" mount stays Kind::other. Its summary is the raw name, and
    // ownership is not ignored.
    const auto unknownFuse = VolumeInspector::describe(mount("fuseblk", "/mnt/x"), status(512, 512, 1), {}, {});
    EXPECT_EQ(unknownFuse.fileSystem, Kind::other);
    EXPECT_EQ(unknownFuse.summaryText(), "fuseblk");
    EXPECT_FALSE(unknownFuse.ignoresOwnership);

    // Only FUSE mounts take the kind from the signature.
    const auto ext4 = VolumeInspector::describe(mount("ext4", "/media/anna/Backup"), status(4096, 4096, 7),
                                                {"ext4", "Backup Disk"}, {std::nullopt, false, true});
    EXPECT_EQ(ext4.fileSystem, Kind::other);
    EXPECT_FALSE(ext4.ignoresOwnership);
    EXPECT_TRUE(ext4.isEncrypted);
    EXPECT_EQ(ext4.name, "Backup Disk");
    EXPECT_EQ(ext4.summaryText(), "ext4");

    // Here read only comes from the ST_RDONLY flag of statvfs. FAT ignores ownership even though
    // the mount has no owner options.
    const auto vfatReadOnly = VolumeInspector::describe(mount("vfat", "/media/anna/SD"), status(512, 512, 3, true),
                                                        {"vfat", ""}, {});
    EXPECT_TRUE(vfatReadOnly.isReadOnly);
    EXPECT_EQ(vfatReadOnly.summaryText(), "FAT, read only, ownership ignored");

    // Read only comes from the "ro" mount option alone, since this statvfs flag is clear. NFS is
    // not local.
    auto roMount = mount("nfs4", "/mnt/nas", "server:/export", 0);
    roMount.mountOptions = "ro,relatime";
    const auto nfs = VolumeInspector::describe(roMount, status(1048576, 1048576, 2), {}, {});
    EXPECT_FALSE(nfs.isLocal);
    EXPECT_TRUE(nfs.isReadOnly);
    EXPECT_EQ(nfs.summaryText(), "network drive, read only");

    // FUSE mounts without a block device are network volumes.
    for (const char* type : {"fuse.sshfs", "fuse.rclone", "fuse.gvfsd-fuse", "fuse"}) {
        const auto share = VolumeInspector::describe(mount(type, "/run/user/1000/gvfs", "anna@nas:", 0),
                                                     status(4096, 4096, 1), {}, {});
        EXPECT_FALSE(share.isLocal) << type;
        EXPECT_EQ(share.fileSystem, Kind::network) << type;
    }
    // A FUSE driver over a real device stays local.
    const auto overDevice = VolumeInspector::describe(mount("fuse.exfat-fuse", "/media/anna/X", "/dev/sdd1", 0),
                                                      status(4096, 4096, 1), {}, {"/dev/sdd1", true, false});
    EXPECT_TRUE(overDevice.isLocal);
    // Owners set by mount options: the disk's own do not count.
    for (const char* options : {"rw,uid=1000", "rw,gid=100,umask=022"}) {
        auto withOwners = mount("fuse.sshfs", "/mnt/share", "anna@nas:", 0);
        withOwners.superOptions = options;
        EXPECT_TRUE(VolumeInspector::describe(withOwners, status(4096, 4096, 1), {}, {}).ignoresOwnership) << options;
        auto ext = mount("ext4", "/mnt/a");
        ext.mountOptions = options;
        EXPECT_TRUE(VolumeInspector::describe(ext, status(4096, 4096, 1), {}, {}).ignoresOwnership) << options;
    }
    // FUSE's user_id= and group_id= name the mounting user, not forced file owners, so they leave
    // ownership respected.
    auto fuseIds = mount("fuse.sshfs", "/mnt/share", "anna@nas:", 0);
    fuseIds.superOptions = "rw,user_id=1000,group_id=1000";
    EXPECT_FALSE(VolumeInspector::describe(fuseIds, status(4096, 4096, 1), {}, {}).ignoresOwnership);

    // Only the mount point "/" makes isRootVolume true, which the exfat volume checked next does
    // not have.
    const auto root = VolumeInspector::describe(mount("ext4", "/", "/dev/vda1", 254), status(4096, 4096, 1), {}, {});
    EXPECT_TRUE(root.isRootVolume);
    EXPECT_EQ(root.name, "/");
    EXPECT_FALSE(exfat.isRootVolume);

    // A frsize of 0 (some old drivers) falls back to the block size.
    EXPECT_EQ(VolumeInspector::describe(mount("ext4", "/mnt/a"), status(0, 1024, 2), {}, {}).blockSize, 1024);
    // Huge counts do not overflow.
    EXPECT_EQ(VolumeInspector::describe(mount("ext4", "/mnt/a"), status(1u << 30, 1u << 30, ~fsblkcnt_t(0)), {}, {})
                  .freeBytes,
              std::numeric_limits<std::int64_t>::max());
}

// The second argument says whether the source is a block device. In this table, system folders and
// anything under /snap never count, even on a block device. Other block mounts count, and cifs,
// nfs and sshfs count anywhere. rclone and virtiofs count only at or below /mnt, and pseudo file
// systems such as tmpfs, proc, overlay and cgroup never count.
TEST(VolumeInspector, WhichMountsCountAsVolumes) {
    struct Case {
        platform::MountEntry entry;
        bool block;
        bool counts;
    };
    const Case cases[] = {
        {mount("ext4", "/", "/dev/vda1", 254), true, false},
        {mount("vfat", "/boot/efi", "/dev/vda15", 254), true, false},
        {mount("ext4", "/efi"), true, false},
        {mount("ext4", "/home"), true, false},
        {mount("ext4", "/usr"), true, false},
        {mount("ext4", "/var"), true, false},
        {mount("ext4", "/opt"), true, false},
        {mount("ext4", "/srv"), true, false},
        {mount("ext4", "/tmp"), true, false},
        {mount("ext4", "/boot"), true, false},
        {mount("squashfs", "/snap/core22/1380", "/dev/loop3", 7), true, false},
        {mount("ext4", "/snap/data"), true, false},
        {mount("exfat", "/media/anna/CAMERA"), true, true},
        {mount("ext4", "/run/media/anna/Backup"), true, true},
        {mount("ext4", "/data/photos"), true, true},
        {mount("ext4", "/srv/photos"), true, true},    // below a system folder, not the folder itself
        {mount("ext4", "/home2"), true, true},         // a prefix of /home is not /home
        {mount("cifs", "/home/anna/nas", "//nas/photos", 0), false, true},
        {mount("nfs4", "/net/server", "server:/export", 0), false, true},
        {mount("fuse.sshfs", "/home/anna/remote", "anna@host:/", 0), false, true},
        {mount("fuse.rclone", "/home/anna/cloud", "drive:", 0), false, false},
        {mount("fuse.rclone", "/mnt/cloud", "drive:", 0), false, true},  // under /mnt: always
        {mount("virtiofs", "/mnt", "share", 0), false, true},
        {mount("tmpfs", "/mnt/sandbox", "tmpfs", 0), false, false},      // never, even under /mnt
        {mount("tmpfs", "/media/ram", "tmpfs", 0), false, false},
        {mount("proc", "/proc", "proc", 0), false, false},
        {mount("sysfs", "/sys", "sysfs", 0), false, false},
        {mount("overlay", "/media/overlay", "overlay", 0), false, false},
        {mount("cgroup", "/sys/fs/cgroup/cpu", "cgroup", 0), false, false},
        {mount("cgroup2", "/sys/fs/cgroup/unified", "cgroup2", 0), false, false},
        {mount("devpts", "/dev/pts", "devpts", 0), false, false},
        {mount("iso9660", "/media/anna/DVD", "/dev/loop0", 7), true, true},
    };
    // Type and mount point are streamed so that a failure names its row.
    for (const auto& c : cases)
        EXPECT_EQ(VolumeInspector::countsAsVolume(c.entry, c.block), c.counts)
            << c.entry.fsType << " at " << c.entry.mountPoint;
}

TEST(VolumeInspector, ListsEachVolumeOnceWithoutBindMounts) {
    // These lines are in the /proc/self/mountinfo format: mount ID, parent ID, major:minor, root
    // within the file system, mount point (with \040 for a space), options and optional tags, then
    // after "-" the type, source and super options.
    const auto table = platform::parseMountinfo(
        "28 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "95 28 8:17 / /media/anna/My\\040Photos rw,nosuid shared:50 - exfat /dev/sdb1 rw\n"
        "96 28 8:17 /DCIM /data/dcim rw,relatime shared:50 - exfat /dev/sdb1 rw\n"
        "97 28 254:1 /srv/share /mnt/share rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "98 28 0:40 /@photos /data/photos rw,relatime - btrfs /dev/sdc2 rw,subvol=/@photos\n"
        "99 28 0:40 /@archive /data/archive rw,relatime - btrfs /dev/sdc2 rw,subvol=/@archive\n"
        "100 28 0:55 / /mnt/nas rw,relatime - autofs systemd-1 rw,fd=51\n"
        "101 100 0:56 / /mnt/nas rw,relatime - cifs //nas/photos rw\n"
        "102 28 0:22 / /sys rw - sysfs sysfs rw\n");
    // The predicate stands in for the block-device check. /data/dcim is left out because it shows
    // only a folder (/DCIM) of 8:17, which is already listed. /mnt/share is a folder of the root
    // device. autofs and cifs stacked at /mnt/nas give a single entry, and sysfs is not a volume.
    const auto points = VolumeInspector::volumeMountPoints(
        table, [](const platform::MountEntry& m) { return m.major != 0 || m.fsType == "btrfs"; });
    // A subvolume is not a folder of another; a bind of "/" shows the system volume.
    EXPECT_EQ(points, (std::vector<fs::path>{"/media/anna/My Photos", "/data/photos", "/data/archive", "/mnt/nas"}));
}

// This runs against the machine the test is on, so the expected values come from platform::mountOf
// and statvfs and are not fixed numbers.
TEST(VolumeInspector, FactsOfTheRunningRootVolume) {
    const auto root = VolumeInspector::info("/");
    ASSERT_TRUE(root);
    const auto entry = platform::mountOf("/");
    ASSERT_TRUE(entry);
    struct statvfs s {};
    ASSERT_EQ(::statvfs("/", &s), 0);

    EXPECT_EQ(root->mountPoint, "/");
    EXPECT_TRUE(root->isRootVolume);
    EXPECT_EQ(root->rawFileSystemName, entry->fsType);
    EXPECT_EQ(root->blockSize, static_cast<std::int64_t>(s.f_frsize));
    EXPECT_GE(root->freeBytes, 0);
    // Free space can never exceed the total, f_blocks × f_frsize.
    EXPECT_LE(root->freeBytes, static_cast<std::int64_t>(s.f_blocks * s.f_frsize));
    EXPECT_FALSE(root->name.empty());
    EXPECT_EQ(root->isReadOnly, (s.f_flag & ST_RDONLY) != 0);
    EXPECT_FALSE(root->summaryText().empty());

    // A path inside a volume gives that volume, with its mount point.
    TempDir dir("volume");
    // The temporary folder may be on a mount other than "/", so the expected mount point is looked
    // up and not assumed.
    const auto inside = VolumeInspector::info(dir.path());
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->mountPoint, platform::mountOf(dir.path())->mountPoint);
    const auto free = VolumeInspector::freeBytes(dir.path());
    ASSERT_TRUE(free);
    EXPECT_GE(*free, 0);

    // info also answers for pseudo file systems that mountedVolumes leaves out. rfind(…, 0) == 0
    // tests that the summary starts with "proc".
    const auto proc = VolumeInspector::info("/proc/self");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->mountPoint, "/proc");
    EXPECT_EQ(proc->fileSystem, Kind::other);
    EXPECT_EQ(proc->summaryText().rfind("proc", 0), 0u);
    EXPECT_EQ(proc->name, "proc");

    // A path that does not exist gives an empty result from both lookups.
    EXPECT_FALSE(VolumeInspector::info(dir / "missing"));
    EXPECT_FALSE(VolumeInspector::freeBytes(dir / "missing"));
}

// Every listed point must be a real mount point other than "/".
TEST(VolumeInspector, MountedVolumesLeaveOutTheSystem) {
    const auto points = VolumeInspector::mountedVolumes();
    const auto table = platform::readMountTable();
    ASSERT_TRUE(table);
    for (const auto& point : points) {
        EXPECT_NE(point, "/");
        EXPECT_TRUE(std::any_of(table->begin(), table->end(), [&](const auto& m) { return m.mountPoint == point; }));
        // The search starts from the end, so where mounts stack at one point the last entry for
        // that point is the one checked.
        const auto entry = std::find_if(table->rbegin(), table->rend(), [&](const auto& m) { return m.mountPoint == point; });
        EXPECT_NE(entry->fsType, "proc");
        EXPECT_NE(entry->fsType, "tmpfs");
    }
}

// The identity is taken when the watch is built. A missing path has none, and creating the path
// later does not give it one.
TEST(VolumeWatch, APathThatDoesNotExistIsNeverThere) {
    TempDir dir("watch");
    snapwarden::VolumeWatch watch(dir / "missing");
    EXPECT_FALSE(watch.identity());
    EXPECT_FALSE(watch.isStillThere());
    testsupport::writeFile(dir / "missing", "now it exists");
    EXPECT_FALSE(watch.isStillThere());

    snapwarden::VolumeWatch here(dir.path());
    EXPECT_TRUE(here.identity());
    EXPECT_TRUE(here.isStillThere());
    EXPECT_EQ(here.path(), dir.path());
}

TEST(VolumeWatch, TellsAMountThatVanished) {
    TempDir dir("vanish");
    const fs::path point = dir / "m";
    fs::create_directory(point);
    // The mounts happen in a forked child's private namespace, so the host's mount table is left
    // untouched. The lambda returns empty text on success.
    const auto result = testsupport::runInPrivateMountNamespace([point]() -> std::string {
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("mount: ") + std::strerror(errno);
        fs::create_directory(point / "Photos Library.photoslibrary");
        const snapwarden::VolumeWatch atMount(point);
        const snapwarden::VolumeWatch inside(point / "Photos Library.photoslibrary");
        // Both the mount point itself and a folder inside it must count as present.
        if (!atMount.isStillThere() || !inside.isStillThere()) return "not there while mounted";

        // A tmpfs has no label, so the name is "m", the last part of the mount point.
        const auto info = VolumeInspector::info(point / "Photos Library.photoslibrary");
        if (!info || info->mountPoint != point || info->rawFileSystemName != "tmpfs" || info->name != "m")
            return "wrong facts of the mounted volume";
        const auto listed = VolumeInspector::mountedVolumes();
        // mountedVolumes must leave the tmpfs out, as countsAsVolume does for tmpfs everywhere.
        if (std::find(listed.begin(), listed.end(), point) != listed.end()) return "a tmpfs was listed as a volume";

        if (::umount(point.c_str()) != 0) return std::string("umount: ") + std::strerror(errno);
        // The mount point is a plain folder of the volume below now.
        if (atMount.isStillThere()) return "the mount point still counts as the volume";
        if (inside.isStillThere()) return "a path of the vanished volume still counts";

        // Mounted again: another mount, so not the volume the work began on.
        // (Kernels before 6.8 hand the old device number and mount ID to the
        // next mount, and a tmpfs has no serial to tell them apart.)
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("mount again: ") + std::strerror(errno);
        // The check only applies when the identity carries a unique mount ID. Without one, the old
        // and the new mount may look the same.
        if (atMount.identity()->mount.uniqueID && atMount.isStillThere())
            return "a new mount at the same place counts as the old one";
        // A new watch takes the new mount's identity, so it passes where the old one fails.
        if (!snapwarden::VolumeWatch(point).isStillThere()) return "a fresh watch of the new mount fails";
        return {};
    });
    // result.failure holds the child's text, so any failed step shows up in the expectation below.
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}
