/*
 * Maps file-system type names to the kinds of VolumeInfo, writes a volume's short description, and
 * converts VolumeInfo to and from JSON and to a hash. Type names are matched in lower case against
 * typeTable, while kindNames holds the one fixed spelling used in JSON, so an object that was
 * written reads back to the same kind. from_json fills a fresh value and assigns it only at the
 * end. The hash mixes all twelve fields that the defaulted operator== compares, so equal values
 * hash alike.
 */
#include "photo-engine/disk/VolumeInfo.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/Text.h"

namespace snapwarden {

namespace {

using Kind = VolumeInfo::FileSystem;

// One entry per enumerator. toString and fileSystemFromString both scan this table, so a kind left
// out would be written as "other" and read back as Kind::other.
constexpr std::array<std::pair<Kind, std::string_view>, 7> kindNames{{
    {Kind::apfs, "apfs"},
    {Kind::hfs, "hfs"},
    {Kind::exfat, "exfat"},
    {Kind::fat, "fat"},
    {Kind::ntfs, "ntfs"},
    {Kind::network, "network"},
    {Kind::other, "other"},
}};

// Linux type names (and libblkid signature names) beside the ones other
// systems report, so that a volume described anywhere gets the same kind.
constexpr std::array<std::pair<std::string_view, Kind>, 21> typeTable{{
    {"apfs", Kind::apfs},
    {"hfs", Kind::hfs},
    {"hfsplus", Kind::hfs},
    {"exfat", Kind::exfat},
    {"msdos", Kind::fat},
    {"vfat", Kind::fat},
    {"ntfs", Kind::ntfs},
    {"ntfs3", Kind::ntfs},
    {"tuxera_ntfs", Kind::ntfs},
    {"ufsd_ntfs", Kind::ntfs},
    {"cifs", Kind::network},
    {"smb3", Kind::network},
    {"smbfs", Kind::network},
    {"nfs", Kind::network},
    {"nfs4", Kind::network},
    {"sshfs", Kind::network},
    {"fuse.sshfs", Kind::network},
    {"afpfs", Kind::network},
    {"webdav", Kind::network},
    {"davfs", Kind::network},
    {"fuse.davfs", Kind::network},
}};

// Only the bytes A to Z are folded, one byte at a time. Every other byte, including the bytes of
// UTF-8 sequences, passes through unchanged, whatever the locale.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Matches the whole name after lowering. "HFSPlus" gives hfs and "FUSE.sshfs" gives network, while
// "ext4", "btrfs" or an empty name give other.
VolumeInfo::FileSystem VolumeInfo::fileSystemFor(std::string_view typeName) {
    const std::string lower = asciiLower(typeName);
    for (const auto& [name, kind] : typeTable)
        if (name == lower) return kind;
    return Kind::other;
}

// Only FAT, exFAT and NTFS. Ownership that a mount sets through its options is added separately,
// by ownersFromOptions in VolumeInspector.
bool VolumeInfo::kindIgnoresOwnership(FileSystem kind) {
    return kind == Kind::fat || kind == Kind::exfat || kind == Kind::ntfs;
}

// Only APFS and HFS show encryption. For other, the raw type name is shown exactly as the mount
// table gave it, for example "ext4".
std::string VolumeInfo::summaryText() const {
    std::string text;
    switch (fileSystem) {
    case Kind::apfs: text = isEncrypted ? "APFS, encrypted" : "APFS"; break;
    case Kind::hfs: text = isEncrypted ? "Mac OS Extended, encrypted" : "Mac OS Extended"; break;
    case Kind::exfat: text = "exFAT"; break;
    case Kind::fat: text = "FAT"; break;
    case Kind::ntfs: text = "NTFS"; break;
    case Kind::network: text = "network drive"; break;
    case Kind::other: text = rawFileSystemName; break;
    }
    // The suffixes come in a fixed order: a read-only exFAT volume gives "exFAT, read only,
    // ownership ignored".
    if (isReadOnly) text += ", read only";
    if (ignoresOwnership) text += ", ownership ignored";
    return text;
}

// A value that matches no enumerator, for example one produced by a cast, also gives "other".
std::string_view toString(VolumeInfo::FileSystem kind) {
    for (const auto& [k, name] : kindNames)
        if (k == kind) return name;
    return "other";
}

// An exact, case-sensitive match against the JSON spellings, unlike fileSystemFor. "APFS" gives
// nothing here, and from_json then throws.
std::optional<VolumeInfo::FileSystem> fileSystemFromString(std::string_view text) {
    for (const auto& [kind, name] : kindNames)
        if (name == text) return kind;
    return std::nullopt;
}

// fileSystem is stored as its spelling, not as its number, so reordering the enumerators leaves
// stored JSON readable.
void to_json(nlohmann::json& json, const VolumeInfo& info) {
    json = nlohmann::json{
        // A mount point that is not UTF-8 is written repaired: JSON holds text.
        {"mountPoint", platform::text::repairUTF8(info.mountPoint.native())},
        {"name", info.name},
        {"fileSystem", std::string(toString(info.fileSystem))},
        {"rawFileSystemName", info.rawFileSystemName},
        {"isReadOnly", info.isReadOnly},
        {"ignoresOwnership", info.ignoresOwnership},
        {"isEncrypted", info.isEncrypted},
        {"isLocal", info.isLocal},
        {"isRemovable", info.isRemovable},
        {"isRootVolume", info.isRootVolume},
        {"blockSize", info.blockSize},
        {"freeBytes", info.freeBytes},
    };
}

// Every key is required. at() throws out_of_range for a missing key, and get() throws type_error
// for a value of the wrong type.
void from_json(const nlohmann::json& json, VolumeInfo& info) {
    VolumeInfo read;
    read.mountPoint = json.at("mountPoint").get<std::string>();
    read.name = json.at("name").get<std::string>();
    const auto& kind = json.at("fileSystem");
    const auto parsed = fileSystemFromString(kind.get<std::string>());
    // An unknown spelling throws the same exception family as a wrong type and carries the
    // offending value, so callers catch one kind of error.
    if (!parsed) throw nlohmann::json::type_error::create(302, "fileSystem is not a known kind", &kind);
    read.fileSystem = *parsed;
    read.rawFileSystemName = json.at("rawFileSystemName").get<std::string>();
    read.isReadOnly = json.at("isReadOnly").get<bool>();
    read.ignoresOwnership = json.at("ignoresOwnership").get<bool>();
    read.isEncrypted = json.at("isEncrypted").get<bool>();
    read.isLocal = json.at("isLocal").get<bool>();
    read.isRemovable = json.at("isRemovable").get<bool>();
    read.isRootVolume = json.at("isRootVolume").get<bool>();
    read.blockSize = json.at("blockSize").get<std::int64_t>();
    read.freeBytes = json.at("freeBytes").get<std::int64_t>();
    // Assigned only once every field has been read, so a throw above leaves `info` as it was.
    info = std::move(read);
}

}  // namespace snapwarden

// Each field's hash is folded into the seed with shifts, so the order of the fields changes the
// result.
std::size_t std::hash<snapwarden::VolumeInfo>::operator()(const snapwarden::VolumeInfo& info) const noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::filesystem::hash_value(info.mountPoint));
    mix(std::hash<std::string>()(info.name));
    mix(static_cast<std::size_t>(info.fileSystem));
    mix(std::hash<std::string>()(info.rawFileSystemName));
    // The six flags are packed into one value as bits 1 to 32. For example, read only plus
    // encrypted gives 1|4 = 5.
    mix((info.isReadOnly ? 1u : 0u) | (info.ignoresOwnership ? 2u : 0u) | (info.isEncrypted ? 4u : 0u) |
        (info.isLocal ? 8u : 0u) | (info.isRemovable ? 16u : 0u) | (info.isRootVolume ? 32u : 0u));
    mix(std::hash<std::int64_t>()(info.blockSize));
    mix(std::hash<std::int64_t>()(info.freeBytes));
    return seed;
}
