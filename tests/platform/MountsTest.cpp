/*
 * Tests mount-table handling: parsing mountinfo text and its octal escapes, finding the mount that
 * holds a live path by mount ID or device, probing an image's signature, reading block-device
 * traits from a fake sysfs tree, decoding udev names, and watching the mount table. Text tests
 * feed recordedTable to parseMountinfo. Live tests use the real table or, when they mount, a
 * private mount namespace run by the support code. The namespace lambda returns an empty string on
 * success and otherwise names the step that failed.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Mounts.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Recorded from real machines (shortened options); with a damaged line and a
// line that lost its separator.
constexpr std::string_view recordedTable =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "28 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw,errors=remount-ro\n"
    "95 28 8:17 / /media/anna/My\\040Photos\\011Disk rw,nosuid,nodev,relatime shared:50 - exfat /dev/sdb1 "
    "rw,fmask=0022,dmask=0022,iocharset=utf8\n"
    "96 28 8:17 /DCIM /srv/photos rw,relatime shared:50 master:3 - exfat /dev/sdb1 rw,fmask=0022\n"
    "this line is damaged\n"
    "97 28 0:55 / /mnt/nas rw,relatime shared:60 - cifs //nas.local/Photo\\134Share rw,vers=3.1.1\n"
    "98 28 0:56 / /mnt/nfs ro,relatime shared:61 - nfs4 server:/export rw,vers=4.2\n"
    "99 28 0:57 / /media/anna/WIN rw,nosuid,nodev,relatime shared:62 - fuseblk /dev/sdc1 rw,user_id=0,allow_other\n"
    "100 28 0:58 / /home/anna/remote rw,nosuid,nodev,relatime shared:63 - fuse.sshfs anna@host:/data rw,user_id=1000\n"
    "101 28 7:3 / /snap/core22/1380 ro,nodev,relatime shared:70 - squashfs /dev/loop3 ro,errors=continue\n"
    "102 28 0:60 / /no/separator rw,relatime shared:71 tmpfs tmpfs rw\n";

// A 1.44 MB FAT12 floppy image with a volume label, enough for a signature.
std::string fatImage(std::string_view label11) {
    // The size is 2880 sectors of 512 bytes, the count put at offset 19 below. Every byte not set
    // stays zero.
    std::string image(1474560, '\0');
    const auto put16 = [&](std::size_t at, unsigned value) {
        image[at] = static_cast<char>(value & 0xFF);
        image[at + 1] = static_cast<char>(value >> 8);
    };
    image[0] = '\xEB';
    image[1] = '\x3C';
    image[2] = '\x90';
    std::memcpy(&image[3], "MSDOS5.0", 8);
    // Fields from offset 11 onward are little-endian, written low byte first by put16.
    put16(11, 512);   // bytes per sector
    image[13] = 1;    // sectors per cluster
    put16(14, 1);     // reserved sectors
    image[16] = 2;    // FATs
    put16(17, 224);   // root entries
    put16(19, 2880);  // sectors
    image[21] = '\xF0';
    put16(22, 9);     // sectors per FAT
    put16(24, 18);
    put16(26, 2);
    image[38] = 0x29;
    std::memcpy(&image[39], "\x12\x34\x56\x78", 4);
    // Exactly 11 bytes are copied from label11, so the caller must pass at least 11 characters.
    // The label is kept here and again in the root folder entry below.
    std::memcpy(&image[43], label11.data(), 11);
    std::memcpy(&image[54], "FAT12   ", 8);
    // The boot sector ends with the standard 0x55 0xAA marker in its last two bytes.
    image[510] = '\x55';
    image[511] = '\xAA';
    // With one reserved sector and 9 sectors per FAT, the two FAT copies start at sectors 1 and 1
    // + 9 = 10. Each begins with the 0xF0 written at offset 21, then two 0xFF bytes.
    for (std::size_t fat : {1u, 10u}) {
        image[fat * 512] = '\xF0';
        image[fat * 512 + 1] = '\xFF';
        image[fat * 512 + 2] = '\xFF';
    }
    // The root folder follows both FATs at sector 1 + 2 × 9 = 19. Its first entry holds the label,
    // and the attribute byte 0x08 at offset 11 marks that entry as a volume label.
    std::memcpy(&image[19 * 512], label11.data(), 11);  // the root folder's label entry
    image[19 * 512 + 11] = 0x08;
    return image;
}

// Parent folders are created first so a link can sit deep in the fake sysfs tree. A relative
// target resolves from the link's own folder.
void link(const fs::path& from, const fs::path& to) {
    fs::create_directories(from.parent_path());
    fs::create_symlink(to, from);
}

}  // namespace

TEST(Mounts, ParsesRecordedTableWithEscapesBindsAndNetworkTypes) {
    const auto table = platform::parseMountinfo(recordedTable);
    ASSERT_EQ(table.size(), 9u);  // the damaged line and the one without "-" are skipped

    // The damaged line comes after mount 96, so the first four entries keep their line order:
    // index 2 is mount 95 and index 3 is mount 96.
    const auto& disk = table[2];
    EXPECT_EQ(disk.mountID, 95u);
    EXPECT_EQ(disk.parentID, 28u);
    EXPECT_EQ(disk.device(), makedev(8, 17));
    // \040 and \011 in the recorded field are octal escapes for a space and a tab.
    EXPECT_EQ(disk.mountPoint, "/media/anna/My Photos\tDisk");
    EXPECT_EQ(disk.root, "/");
    EXPECT_EQ(disk.fsType, "exfat");
    EXPECT_EQ(disk.source, "/dev/sdb1");
    EXPECT_FALSE(disk.isReadOnly());

    const auto& bind = table[3];
    EXPECT_EQ(bind.root, "/DCIM");
    EXPECT_EQ(bind.mountPoint, "/srv/photos");
    // Both shared:50 and master:3 sit before the "-" separator, and optionalFields keeps each tag
    // in order.
    EXPECT_EQ(bind.optionalFields, (std::vector<std::string>{"shared:50", "master:3"}));
    // A bind mount of a subfolder shares device 8:17 with the whole-disk mount. Only root and
    // mountPoint tell the two apart.
    EXPECT_EQ(bind.device(), disk.device());

    EXPECT_EQ(table[4].fsType, "cifs");
    // \134 is the escape for a backslash.
    EXPECT_EQ(table[4].source, "//nas.local/Photo\\Share");
    EXPECT_TRUE(table[5].isReadOnly());  // per-mount "ro", super block "rw"
    EXPECT_EQ(table[6].fsType, "fuseblk");
    EXPECT_EQ(table[6].source, "/dev/sdc1");
    EXPECT_EQ(table[7].fsType, "fuse.sshfs");
    EXPECT_EQ(table[7].source, "anna@host:/data");
    EXPECT_TRUE(table[8].isReadOnly());
}

TEST(Mounts, DecodesOnlyWholeOctalEscapes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"My\\040Disk", "My Disk"},   {"a\\134b", "a\\b"},   {"line\\012break", "line\nbreak"},
        {"short\\04", "short\\04"},   {"\\999", "\\999"},    {"\\400", "\\400"},
        {"end\\", "end\\"},           {"\\303\\251", "\xC3\xA9"}, {"plain", "plain"},
    };
    // Only a backslash followed by exactly three octal digits with a value below 256 is decoded.
    // \04 is too short, 9 is not an octal digit, and \400 is 256. \303\251 yields two raw bytes.
    for (const auto& [field, expected] : cases) EXPECT_EQ(platform::decodeMountField(field), expected) << field;
}

TEST(Mounts, EmptyTextAndTruncatedLinesGiveNothing) {
    EXPECT_TRUE(platform::parseMountinfo("").empty());
    // This line lacks the source and super options after the file-system type. The next two lines
    // have a non-numeric mount ID and a device without a minor number, and each is dropped.
    EXPECT_TRUE(platform::parseMountinfo("28 1 254:1 / / rw - ext4").empty());
    EXPECT_TRUE(platform::parseMountinfo("x 1 254:1 / / rw - ext4 /dev/vda rw").empty());
    EXPECT_TRUE(platform::parseMountinfo("28 1 254 / / rw - ext4 /dev/vda rw").empty());
}

TEST(Mounts, FindsTheMountOfARunningPathByItsMountID) {
    const auto table = platform::readMountTable();
    ASSERT_TRUE(table && !table->empty());

    // mountOf works on the live table: "/" must map to the root mount, and /proc/self, a link
    // inside /proc, must map to the proc mount.
    const auto root = platform::mountOf("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mountPoint, "/");

    const auto proc = platform::mountOf("/proc/self");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->fsType, "proc");
    EXPECT_EQ(proc->mountPoint, "/proc");

    TempDir dir("mounts");
    const auto where = platform::pathMount(dir.path());
    ASSERT_TRUE(where);
    // The rest needs a mount ID from pathMount. On a kernel that reports none, the test stops here
    // with this message.
    ASSERT_TRUE(where->mountID) << "this kernel reports no mount IDs";
    const auto mine = platform::mountOf(dir.path());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->mountID, *where->mountID);

    // errno is cleared first so that ENOENT can only come from pathMount's failed lookup of the
    // missing path.
    errno = 0;
    EXPECT_FALSE(platform::pathMount(dir / "missing"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(platform::mountOf(dir / "missing"));
}

TEST(Mounts, FindMountPrefersTheMountIDOverTheDevice) {
    const auto table = platform::parseMountinfo(recordedTable);
    // Mounts 95 and 96 both have device 8:17. A given mount ID picks 96, even though 95 comes
    // first in the table.
    const auto* byID = platform::findMount(table, {makedev(8, 17), 96});
    ASSERT_NE(byID, nullptr);
    EXPECT_EQ(byID->mountPoint, "/srv/photos");
    // A mount ID that matches no entry gives nullptr rather than falling back to the matching
    // device.
    EXPECT_EQ(platform::findMount(table, {makedev(8, 17), 4242}), nullptr);
    // Without a mount ID (old kernels): the newest mount of the device.
    const auto* byDevice = platform::findMount(table, {makedev(8, 17), std::nullopt});
    ASSERT_NE(byDevice, nullptr);
    // Of the two candidates for 8:17, mount 96, the later line and the higher ID, is the one
    // returned.
    EXPECT_EQ(byDevice->mountID, 96u);
}

TEST(Mounts, ProbesTheSignatureOfAnImage) {
    TempDir dir("probe");
    // The label is exactly 11 characters, as fatImage requires. The probe reports the type as
    // vfat, not as the FAT12 text in the boot sector.
    writeFile(dir / "fat.img", fatImage("SNAP PHOTOS"));
    const auto fat = platform::probeSignature(dir / "fat.img");
    EXPECT_EQ(fat.type, "vfat");
    EXPECT_EQ(fat.label, "SNAP PHOTOS");

    writeFile(dir / "text", "not a file system");
    EXPECT_TRUE(platform::probeSignature(dir / "text").type.empty());
    // Neither an unrecognised file nor a missing path throws; both give an empty type.
    EXPECT_TRUE(platform::probeSignature(dir / "missing").type.empty());
    // A FIFO is neither opened for long nor probed.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A FIFO with no writer would block a plain read-only open, so this call returning at all is
    // part of the check.
    EXPECT_TRUE(platform::probeSignature(dir / "fifo").type.empty());
}

TEST(Mounts, ReadsBlockDeviceTraitsThroughDeviceMapperLayers) {
    // Builds a fake sysfs tree under a temp folder. dev/block/MAJOR:MINOR links lead to device
    // folders, dm/uuid and slaves/ describe device-mapper layers, and uevent files give DEVNAME.
    TempDir sys("sysfs");
    const fs::path& root = sys.path();
    const std::string usbDisk = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    const std::string ataDisk = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    const std::string cardDisk = "devices/pci0000:00/0000:00:1c.0/host2/target2:0:0/2:0:0:0/block/sdc";

    // The USB and ATA disks both report removable 0. Yet layers over the USB disk are expected to
    // be removable while the ATA partition is not, and the two differ only in where they sit under
    // devices/.
    writeFile(root / usbDisk / "removable", "0\n");
    writeFile(root / usbDisk / "sdb1" / "partition", "1\n");
    writeFile(root / ataDisk / "removable", "0\n");
    writeFile(root / ataDisk / "sda2" / "partition", "2\n");
    writeFile(root / ataDisk / "sda2" / "uevent", "MAJOR=8\nMINOR=2\nDEVNAME=sda2\nDEVTYPE=partition\n");
    writeFile(root / cardDisk / "removable", "1\n");
    writeFile(root / "devices/virtual/block/dm-1/uevent", "MAJOR=253\nMINOR=1\nDEVNAME=dm-1\n");
    writeFile(root / "devices/virtual/block/dm-1/dm/uuid", "CRYPT-LUKS2-6c1b7f0e-luks-6c1b7f0e\n");
    // From slaves/, four ".." steps climb to devices/. substr(8) drops the leading "devices/" from
    // usbDisk, so the link resolves to the sdb1 folder.
    link(root / "devices/virtual/block/dm-1/slaves/sdb1", "../../../../" + usbDisk.substr(8) + "/sdb1");
    // LVM on top of the encrypted layer: still encrypted, still removable.
    writeFile(root / "devices/virtual/block/dm-2/dm/uuid", "LVM-abcdef\n");
    // dm-2 has no uevent file, so no device node can be named for it.
    link(root / "devices/virtual/block/dm-2/slaves/dm-1", "../../dm-1");
    link(root / "dev/block/253:1", "../../devices/virtual/block/dm-1");
    link(root / "dev/block/253:2", "../../devices/virtual/block/dm-2");
    link(root / "dev/block/8:2", "../../" + ataDisk + "/sda2");
    link(root / "dev/block/8:32", "../../" + cardDisk);

    // The CRYPT- uuid marks dm-1 as encrypted, and removable comes from the USB disk under its
    // slave. The node is /dev/ plus the DEVNAME from its uevent.
    const auto crypt = platform::blockDeviceTraits(253, 1, root);
    EXPECT_TRUE(crypt.encrypted);
    EXPECT_TRUE(crypt.removable);
    EXPECT_EQ(crypt.deviceNode, fs::path("/dev/dm-1"));

    // dm-2's own uuid does not start with CRYPT-, so both traits must be carried up through its
    // slave dm-1.
    const auto lvm = platform::blockDeviceTraits(253, 2, root);
    EXPECT_TRUE(lvm.encrypted);
    EXPECT_TRUE(lvm.removable);
    EXPECT_FALSE(lvm.deviceNode);

    const auto internal = platform::blockDeviceTraits(8, 2, root);
    EXPECT_FALSE(internal.encrypted);
    EXPECT_FALSE(internal.removable);
    EXPECT_EQ(internal.deviceNode, fs::path("/dev/sda2"));

    // 8:32 links straight to the whole card disk, whose removable file holds 1.
    EXPECT_TRUE(platform::blockDeviceTraits(8, 32, root).removable);

    const auto unknown = platform::blockDeviceTraits(9, 9, root);
    // No dev/block/9:9 link exists, so every trait stays unset instead of the call failing.
    EXPECT_FALSE(unknown.encrypted || unknown.removable || unknown.deviceNode);
}

TEST(Mounts, DecodesUdevLinkNames) {
    // Each \x followed by two hex digits becomes one byte. A bad or cut-off escape stays as
    // written.
    EXPECT_EQ(platform::decodeUdevName("My\\x20Photos"), "My Photos");
    EXPECT_EQ(platform::decodeUdevName("a\\x2fb"), "a/b");
    EXPECT_EQ(platform::decodeUdevName("bad\\xZZ"), "bad\\xZZ");
    EXPECT_EQ(platform::decodeUdevName("end\\x2"), "end\\x2");
    TempDir dir("bylabel");
    // A missing by-label folder gives an empty label, not an error.
    EXPECT_EQ(platform::udevLabel(makedev(8, 1), dir / "missing"), "");
}

TEST(Mounts, WatcherTellsMountsAndUnmounts) {
    TempDir dir("watch");
    const fs::path point = dir / "m";
    fs::create_directory(point);
    // Runs in a private mount namespace so the tmpfs mounts stay out of the test machine's own
    // table.
    const auto result = testsupport::runInPrivateMountNamespace([point]() -> std::string {
        platform::MountTableWatcher watcher;
        if (!watcher.valid()) return "the watcher could not open the mount table";
        // With a zero timeout nothing may be pending yet. Each change must be reported exactly
        // once, so the zero-timeout wait after the mount must come back false.
        if (watcher.waitForChange(0ms)) return "a change was told before any happened";
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("mount: ") + std::strerror(errno);
        if (!watcher.waitForChange(5s)) return "the mount was not told";
        if (watcher.waitForChange(0ms)) return "one mount was told twice";
        if (::umount(point.c_str()) != 0) return std::string("umount: ") + std::strerror(errno);
        if (!watcher.waitForChange(5s)) return "the unmount was not told";
        return {};
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    // failure holds the lambda's returned string, which is empty when every step passed.
    EXPECT_EQ(result.failure, "");
}

TEST(Mounts, StackedMountsResolveToTheOneOnTop) {
    TempDir dir("stack");
    const fs::path point = dir / "m";
    fs::create_directory(point);
    const auto result = testsupport::runInPrivateMountNamespace([point]() -> std::string {
        // Two tmpfs mounts on one point stack, and the 2m one covers the 1m one.
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0 ||
            ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=2m") != 0)
            return std::string("mount: ") + std::strerror(errno);
        const auto top = platform::mountOf(point / ".");
        if (!top) return "no mount found";
        if (top->mountPoint != point) return "wrong mount point " + top->mountPoint.string();
        // size=2m appears in the super options as size=2048k, which tells the top mount from the
        // 1m one below it.
        if (top->superOptions.find("size=2048k") == std::string::npos) return "the lower mount was found: " + top->superOptions;
        return {};
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

TEST(Mounts, IdentityTellsMountsApart) {
    TempDir dir("identity");
    const auto a = platform::mountIdentity(dir.path());
    const auto b = platform::mountIdentity(dir / ".");
    const auto proc = platform::mountIdentity("/proc");
    ASSERT_TRUE(a && b && proc);
    // The same folder through two spellings must give equal identities, and /proc, a separate
    // mount, a different one.
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *proc);
    // A missing path gives no identity instead of throwing.
    EXPECT_FALSE(platform::mountIdentity(dir / "missing"));
}
