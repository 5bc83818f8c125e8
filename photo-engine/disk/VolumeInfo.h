#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace snapwarden {

// Facts about one mounted volume at one moment (free space and flags are
// those of the moment they were read).
struct VolumeInfo {
    enum class FileSystem { apfs, hfs, exfat, fat, ntfs, network, other };

    std::filesystem::path mountPoint;
    std::string name;               // the label, else the mount point's last component
    FileSystem fileSystem = FileSystem::other;
    std::string rawFileSystemName;  // the type name as the mount table gives it, case kept
    bool isReadOnly = false;
    bool ignoresOwnership = false;  // a file system without POSIX owners (FAT, exFAT, NTFS)
    bool isEncrypted = false;
    bool isLocal = true;
    bool isRemovable = false;
    bool isRootVolume = false;
    std::int64_t blockSize = 0;     // the fundamental block size (statvfs f_frsize)
    std::int64_t freeBytes = 0;     // blocks available to unprivileged users × blockSize

    bool operator==(const VolumeInfo&) const = default;

    // The short description of the library list: "APFS, encrypted, read only".
    std::string summaryText() const;

    // The kind of a file-system type name (compared in lower case, whole name).
    static FileSystem fileSystemFor(std::string_view typeName);
    // Whether a file system of this kind keeps no POSIX owners.
    static bool kindIgnoresOwnership(FileSystem kind);
};

std::string_view toString(VolumeInfo::FileSystem kind);
std::optional<VolumeInfo::FileSystem> fileSystemFromString(std::string_view text);

// The JSON form: one object keyed by the field names. Reading throws
// nlohmann::json::exception when a key is missing, a value has the wrong
// type, or "fileSystem" is not one of the kinds.
void to_json(nlohmann::json& json, const VolumeInfo& info);
void from_json(const nlohmann::json& json, VolumeInfo& info);

}  // namespace snapwarden

template <>
struct std::hash<snapwarden::VolumeInfo> {
    std::size_t operator()(const snapwarden::VolumeInfo& info) const noexcept;
};
