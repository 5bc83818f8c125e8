#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/BackupFormats.h"

// Builds iPhone backup folders for tests: plain or encrypted with a known
// password, as the device-sync service lays them out:
//
//   <folder>/Info.plist        XML: device name, product type and version, build,
//                              last backup date, phone number
//   <folder>/Manifest.plist    binary: IsEncrypted, Date, Lockdown, Version and,
//                              when encrypted, BackupKeyBag and ManifestKey
//   <folder>/Manifest.db       table Files (fileID, domain, relativePath, flags,
//                              file = MBFile keyed archive) and Properties;
//                              encrypted with the catalogue key (AES-CBC, zero IV)
//   <folder>/xx/<fileID>       each file's stored bytes (or flat: <folder>/<fileID>);
//                              encrypted per file (own key, PKCS#7 padding)
//
// The keybag holds classes 1 to 11 (class 1 wrapped with 3 by default, the
// others with the passcode key) with lowered round counts (DPIC and ITER 10)
// so that unlocking takes milliseconds; raise them in Options for real counts.
//
//   testsupport::BackupBuilder b;                      // plain
//   b.options.encrypted = true;                        // password "open sesame"
//   b.addFile("HomeDomain", "Library/SMS/sms.db", bytes);
//   b.addFileFrom("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", realCopy);
//   b.addFolder("MediaDomain", "Library/SMS/Attachments");
//   fs::path folder = b.write(dir / "00008030-001");
//
// Damage switches live in Options (the backup as a whole) and FileSpec (one
// row). Everything is written with OpenSSL and SQLite directly, never through
// the reader under test. tests/support/independent_backup.py writes an
// encrypted backup with Python's own libraries instead, for a check that
// shares no code with either side.
namespace testsupport {

struct BackupFileSpec {
    std::string domain;
    std::string relativePath;
    std::int64_t flags = 1;                      // 1 file, 2 folder
    Bytes contents;                              // for flags 1 (unless sourceFile)
    std::optional<std::filesystem::path> sourceFile;  // stream the stored bytes from here
    std::uint32_t protectionClass = 3;

    // Damage and variants of this row.
    bool omitStoredData = false;          // no stored file at all
    bool flat = false;                    // stored directly in the backup folder, no "xx/"
    bool storedAsLink = false;            // the stored file is a link to a file outside
    bool upperCaseID = false;             // the row's fileID in upper case (stored name stays lower)
    bool noEncryptionKey = false;         // metadata record without EncryptionKey
    bool noRecord = false;                // file column NULL
    bool corruptFileKey = false;          // a flipped byte in the wrapped file key
    bool recordClassInKeyOnly = false;    // ProtectionClass left out (read from the key's first bytes)
    std::optional<std::int64_t> recordedSize;  // Size to record instead of the plain size
    bool noSize = false;                  // Size left out of the record
    std::optional<std::string> fileIDOverride;  // the row's fileID as written (stored name follows it)
};

class BackupBuilder {
public:
    struct Options {
        bool encrypted = false;
        std::string password = "open sesame";
        std::uint32_t iterations = 10;          // ITER (real backups: 10,000)
        std::optional<std::uint32_t> dpIterations = 10;  // DPIC (real backups: 10,000,000)
        std::map<std::uint32_t, std::uint32_t> otherWrap = {{1, 3}};  // classes not wrapped with 2
        std::uint32_t manifestClass = 4;

        std::optional<std::string> deviceName = "Test iPhone";
        std::string productType = "iPhone14,2";
        std::string productVersion = "17.4";
        std::string buildVersion = "21E219";
        std::optional<std::string> phoneNumber = "+1 555 0100";
        double lastBackupDate = 750000000;      // seconds since 2001
        bool xmlInfo = true;                    // Info.plist as XML (Manifest.plist is binary)

        // Damage of the whole backup.
        std::optional<std::size_t> manifestKeyLength;      // cut the ManifestKey to this many bytes
        std::optional<std::uint32_t> manifestKeyClass;     // claim another class in the ManifestKey
        bool corruptManifestKeyWrap = false;                // a flipped byte in the wrapped catalogue key
        bool noManifestKey = false;                          // encrypted backup with a plain catalogue
        bool noKeyBag = false;                              // no BackupKeyBag
        bool noFilesTable = false;                          // catalogue without the Files table
        bool xxFolderAsLink = false;                        // every "xx" folder a link to a copy outside
    };

    Options options;

    BackupBuilder& add(BackupFileSpec spec);
    BackupFileSpec& addFile(const std::string& domain, const std::string& relativePath, const Bytes& contents);
    BackupFileSpec& addFile(const std::string& domain, const std::string& relativePath, std::string_view contents);
    BackupFileSpec& addFileFrom(const std::string& domain, const std::string& relativePath,
                                const std::filesystem::path& source);
    BackupFileSpec& addFolder(const std::string& domain, const std::string& relativePath);
    // A database with the "-wal" and "-shm" beside it when they exist.
    void addDatabaseFrom(const std::string& domain, const std::string& relativePath, const std::filesystem::path& source);

    // Writes the backup folder (created; must not hold a backup yet).
    // Returns it. Extra rows (no stored data) can be bulk-added for benchmarks.
    std::filesystem::path write(const std::filesystem::path& folder);

    // Adds `count` rows to the catalogue without stored data, named by
    // `pathOf(i)` in `domain` (for big catalogues).
    BackupBuilder& addCatalogueRows(const std::string& domain, std::size_t count,
                                    std::string (*pathOf)(std::size_t), std::int64_t size = 100);

    const KeyBagSpec& keyBag();   // the keybag written (made on first use)
    const Bytes& manifestKey();   // the catalogue key (plain)
    // The per-file key of a row written (plain), by "domain/relativePath".
    const std::map<std::string, Bytes>& fileKeys() const { return fileKeys_; }
    const std::deque<BackupFileSpec>& files() const { return files_; }

    static std::string fileIDOf(const std::string& domain, const std::string& relativePath);

private:
    std::deque<BackupFileSpec> files_;  // stable: add* hand out references
    struct BulkRows {
        std::string domain;
        std::size_t count;
        std::string (*pathOf)(std::size_t);
        std::int64_t size;
    };
    std::vector<BulkRows> bulk_;
    std::optional<KeyBagSpec> keyBag_;
    Bytes manifestKey_;
    std::map<std::string, Bytes> fileKeys_;
};

}  // namespace testsupport
