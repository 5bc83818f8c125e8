/*
 * Reads the mount table from /proc/self/mountinfo into MountEntry records, matches a path to its
 * record by the mount ID or device number that statx reports, and gathers facts about the block
 * devices behind a mount from libblkid, sysfs and udev's by-label links. Parsing is tolerant: a
 * line that does not split into the expected fields is dropped, and texts handed out pass through
 * repairUTF8. mountOf combines pathMount, readMountTable and findMount; the probe and trait
 * functions stand alone and take a device number or path. MountTableWatcher keeps the mountinfo
 * file open for polling.
 */
#include "platform/Mounts.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "platform/Text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Matches whole comma-separated options only: "ro" is found in "rw,ro" but not in "rootflags=x".
bool hasOption(std::string_view options, std::string_view wanted) {
    while (!options.empty()) {
        const auto comma = options.find(',');
        if (options.substr(0, comma) == wanted) return true;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& out) {
    // The whole field must be digits: from_chars stops at the letter of "12a", and the end check
    // turns that into a failure.
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits on single spaces, keeping empty fields (an empty source is written
// as nothing between two spaces).
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto space = line.find(' ');
        // A line with no space still gives one field, and two adjacent spaces give an empty one,
        // so field positions stay aligned.
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return fields;
}

std::optional<MountEntry> parseLine(std::string_view line) {
    const auto fields = splitFields(line);
    // Six fixed fields, the optional ones, "-", then type, source and options.
    if (fields.size() < 9) return std::nullopt;
    MountEntry entry;
    // Example line: "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root
    // rw,errors=continue" gives IDs 36 and 35, device 98:0, one optional field, and the separator
    // at index 7.
    if (!parseNumber(fields[0], entry.mountID) || !parseNumber(fields[1], entry.parentID)) return std::nullopt;
    const auto colon = fields[2].find(':');
    if (colon == std::string_view::npos || !parseNumber(fields[2].substr(0, colon), entry.major) ||
        !parseNumber(fields[2].substr(colon + 1), entry.minor))
        return std::nullopt;
    entry.root = decodeMountField(fields[3]);
    entry.mountPoint = decodeMountField(fields[4]);
    if (entry.root.empty() || entry.mountPoint.empty()) return std::nullopt;
    entry.mountOptions = std::string(fields[5]);
    std::size_t i = 6;
    for (; i < fields.size() && fields[i] != "-"; ++i) entry.optionalFields.emplace_back(fields[i]);
    // The separator must be followed by at least type and source; this test also covers a line
    // with no "-" at all, where i equals the field count.
    if (i + 2 >= fields.size()) return std::nullopt;
    entry.fsType = text::repairUTF8(decodeMountField(fields[i + 1]));
    entry.source = text::repairUTF8(decodeMountField(fields[i + 2]));
    if (entry.fsType.empty()) return std::nullopt;
    if (i + 3 < fields.size()) entry.superOptions = std::string(fields[i + 3]);
    return entry;
}

std::optional<std::string> readWhole(const char* path) {
    // Read in chunks until end of file rather than sized in advance, so the whole table is taken
    // whatever size the file reports.
    UniqueFD fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

// The first line of a small sysfs attribute, without its line break.
std::string readAttribute(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

bool hasUsbComponent(const fs::path& path) {
    for (const auto& part : path)
        if (part.native().rfind("usb", 0) == 0) return true;
    return false;
}

// Device-mapper stacks are shallow; the bound only guards against a loop.
constexpr int maxLayers = 8;

void collectTraits(const fs::path& deviceDir, int depth, BlockDeviceTraits& traits) {
    std::error_code ec;
    // Resolves the link under /sys/dev/block (or a slave link) to the device's own sysfs folder; a
    // broken link or a depth past maxLayers ends this branch silently.
    const fs::path real = fs::canonical(deviceDir, ec);
    if (ec || depth > maxLayers) return;

    // Traits only ever turn on: a crypt layer anywhere in the stack marks the whole device
    // encrypted.
    if (readAttribute(real / "dm" / "uuid").rfind("CRYPT-", 0) == 0) traits.encrypted = true;

    // A partition's removable flag is its disk's.
    const fs::path disk = fs::exists(real / "partition", ec) ? real.parent_path() : real;
    if (readAttribute(disk / "removable") == "1" || hasUsbComponent(real)) traits.removable = true;

    // Each entry in "slaves" is a layer below this one; recursion visits them all, so a mapping
    // over several disks is removable if any of them is.
    for (fs::directory_iterator it(real / "slaves", ec), end; !ec && it != end; it.increment(ec))
        collectTraits(it->path(), depth + 1, traits);
}

}  // namespace

dev_t MountEntry::device() const { return makedev(major, minor); }

bool MountEntry::isReadOnly() const {
    return hasOption(mountOptions, "ro") || hasOption(superOptions, "ro");
}

std::string decodeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            // Example: "\040" gives 4*8 = 32, a space; "\777" gives 511, which does not fit a
            // byte, so the four characters are kept literally.
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<MountEntry> parseMountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto line = text.substr(0, newline);
        if (auto entry = parseLine(line)) entries.push_back(std::move(*entry));
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return entries;
}

std::optional<std::vector<MountEntry>> readMountTable() {
    const auto text = readWhole("/proc/self/mountinfo");
    if (!text) return std::nullopt;
    return parseMountinfo(*text);
}

std::optional<PathMount> pathMount(const fs::path& path) {
    struct statx status {};
    // No AT_SYMLINK_NOFOLLOW: a symbolic link is followed to the mount of its target.
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &status) != 0)
        return std::nullopt;
    PathMount where;
    where.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    // A kernel that does not fill the mount ID leaves the bit out of stx_mask, and mountID stays
    // absent.
    if (status.stx_mask & STATX_MNT_ID) where.mountID = status.stx_mnt_id;
    return where;
}

std::optional<MountIdentity> mountIdentity(const fs::path& path) {
#ifndef STATX_MNT_ID_UNIQUE
    constexpr unsigned STATX_MNT_ID_UNIQUE = 0x4000U;  // Linux 6.8; older kernels ignore the bit
#endif
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID | STATX_MNT_ID_UNIQUE, &status) != 0)
        return std::nullopt;
    MountIdentity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    // Either bit means stx_mnt_id was filled; uniqueID records which kind of ID it is, since both
    // share the field.
    if (status.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) identity.mountID = status.stx_mnt_id;
    identity.uniqueID = (status.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
    return identity;
}

const MountEntry* findMount(const std::vector<MountEntry>& table, const PathMount& where) {
    // With a mount ID the match is exact, and a mount missing from the table gives null instead of
    // falling back to the device number.
    if (where.mountID) {
        for (const auto& entry : table)
            if (entry.mountID == *where.mountID) return &entry;
        return nullptr;
    }
    // Kernels before 5.8 give no mount ID: the newest mount of the device.
    const MountEntry* found = nullptr;
    for (const auto& entry : table)
        if (entry.device() == where.device) found = &entry;
    return found;
}

std::optional<MountEntry> mountOf(const fs::path& path) {
    const auto where = pathMount(path);
    if (!where) return std::nullopt;
    const auto table = readMountTable();
    if (!table) return std::nullopt;
    if (const MountEntry* entry = findMount(*table, *where)) return *entry;
    return std::nullopt;
}

bool sourceIsBlockDevice(const MountEntry& entry) {
    // Anonymous device numbers (virtual, FUSE, btrfs) all have major 0.
    if (entry.major != 0) return true;
    if (entry.source.empty() || entry.source.front() != '/') return false;
    struct stat status {};
    return ::stat(entry.source.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
}

Signature probeSignature(const fs::path& deviceOrImage) {
    Signature signature;
    // Non-blocking, so that a FIFO put in a device's place cannot hang us.
    UniqueFD fd(openNoAtime(deviceOrImage, O_RDONLY | O_NONBLOCK));
    if (!fd) return signature;
    struct stat status {};
    // Only block devices and regular image files are probed; a directory or character device in
    // the path's place yields an empty signature.
    if (::fstat(fd.get(), &status) != 0 || !(S_ISBLK(status.st_mode) || S_ISREG(status.st_mode)))
        return signature;

    const std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> probe(blkid_new_probe(),
                                                                                         blkid_free_probe);
    if (!probe || blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0) return signature;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
    blkid_probe_enable_partitions(probe.get(), 0);
    // Any non-zero result leaves both texts empty.
    if (blkid_do_safeprobe(probe.get()) != 0) return signature;

    const char* value = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &value, &length) == 0 && value)
        signature.type = text::repairUTF8(value);
    if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, &length) == 0 && value)
        signature.label = text::repairUTF8(value);
    return signature;
}

BlockDeviceTraits blockDeviceTraits(unsigned major, unsigned minor, const fs::path& sysRoot) {
    BlockDeviceTraits traits;
    const fs::path dir = sysRoot / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    std::ifstream uevent(dir / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        // The size test skips an empty "DEVNAME=", so deviceNode stays absent rather than becoming
        // /dev itself.
        if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8) {
            traits.deviceNode = fs::path("/dev") / line.substr(8);
            break;
        }
    }
    collectTraits(dir, 0, traits);
    return traits;
}

std::string decodeUdevName(std::string_view name) {
    std::string out;
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Needs "\x" plus two hex digits; a lone or malformed backslash is copied unchanged.
        // Example: "My\x20Disk" becomes "My Disk".
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
            hex(name[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3])));
            i += 3;
            continue;
        }
        out.push_back(name[i]);
    }
    return out;
}

std::string udevLabel(dev_t deviceNumber, const fs::path& byLabel) {
    std::error_code ec;
    for (fs::directory_iterator it(byLabel, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat status {};
        // Each link is stat'ed (following it) and compared by st_rdev; the link name is the label,
        // so the first match is returned.
        if (::stat(it->path().c_str(), &status) == 0 && S_ISBLK(status.st_mode) && status.st_rdev == deviceNumber)
            return text::repairUTF8(decodeUdevName(it->path().filename().native()));
    }
    return {};
}

MountTableWatcher::MountTableWatcher() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

bool MountTableWatcher::waitForChange(std::chrono::milliseconds timeout) {
    if (!fd_) return false;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The remaining time is recomputed each pass so that a restart after a signal does not
        // lengthen the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        struct pollfd watched {fd_.get(), POLLPRI, 0};
        // Clamped into poll's int range; an overdue deadline gives 0, one last check without
        // waiting.
        const auto millis = std::clamp<std::int64_t>(left.count(), 0, 1'000'000'000);
        const int rc = ::poll(&watched, 1, static_cast<int>(millis));
        // Either POLLPRI or POLLERR counts as a change; revents holding neither is reported as no
        // change.
        if (rc > 0) return (watched.revents & (POLLPRI | POLLERR)) != 0;
        if (rc == 0) return false;
        // Only EINTR loops; any other poll failure reads as no change.
        if (errno != EINTR) return false;
    }
}

}  // namespace platform
