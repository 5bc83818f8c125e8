#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How a backup names the device's files: a domain and a path inside it, the
// file id the backup stores the file under, one row of the catalogue
// ("Manifest.db", table Files) and the archived metadata record of a row.
namespace courtleaf {

struct BackupPath {
    std::string domain;
    std::string relativePath;

    static const std::string homeDomain;   // "HomeDomain"
    static const std::string mediaDomain;  // "MediaDomain"
    static BackupPath messagesDatabase();   // HomeDomain, Library/SMS/sms.db
    static BackupPath callHistory();        // HomeDomain, Library/CallHistoryDB/CallHistory.storedata
    static BackupPath addressBook();        // HomeDomain, Library/AddressBook/AddressBook.sqlitedb
    static BackupPath addressBookImages();  // HomeDomain, Library/AddressBook/AddressBookImages.sqlitedb

    // The SHA-1 of domain + "-" + relativePath as 40 lower-case hex digits.
    std::string fileID() const;
    // domain + "/" + relativePath.
    std::string text() const { return displayPath(domain, relativePath); }
    static std::string displayPath(std::string_view domain, std::string_view relativePath);

    // A path as the Messages database records an attachment ("~/Library/SMS/
    // Attachments/...", "/var/mobile/...", "/private/var/mobile/...") in
    // MediaDomain; none when nothing is left or a component is "..".
    static std::optional<BackupPath> fromMessagesPath(std::string_view path);

    friend bool operator==(const BackupPath&, const BackupPath&) = default;
};

struct BackupFileEntry {
    std::string fileID;
    std::string domain;
    std::string relativePath;
    std::int64_t flags = 0;  // 1 regular file, 2 folder
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> protectionClass;
    std::optional<std::vector<std::uint8_t>> encryptionKey;

    bool isRegularFile() const { return flags == 1; }
    bool isDirectory() const { return flags == 2; }
    BackupPath path() const { return BackupPath{domain, relativePath}; }

    friend bool operator==(const BackupFileEntry&, const BackupFileEntry&) = default;
};

// The metadata record of a row: the keyed archive of an "MBFile" object.
struct BackupMBFileRecord {
    std::int64_t size = 0;
    std::int64_t protectionClass = 0;
    std::optional<std::vector<std::uint8_t>> encryptionKey;

    // None for empty or undecodable bytes, a root of another class, or a Size
    // or ProtectionClass that is not an integer (a missing one reads 0). The
    // key counts only as a data object or an {NS.data} object of class NSData
    // or NSMutableData. Never throws.
    static std::optional<BackupMBFileRecord> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const BackupMBFileRecord&, const BackupMBFileRecord&) = default;
};

// One Files row (fileID, domain, relativePath, flags and the record's bytes,
// none for NULL) as an entry.
BackupFileEntry makeFileEntry(std::string fileID, std::string domain, std::string relativePath, std::int64_t flags,
                              const std::optional<std::vector<std::uint8_t>>& record);

}  // namespace courtleaf

template <>
struct std::hash<courtleaf::BackupPath> {
    std::size_t operator()(const courtleaf::BackupPath& p) const;
};
template <>
struct std::hash<courtleaf::BackupFileEntry> {
    std::size_t operator()(const courtleaf::BackupFileEntry& e) const;
};
