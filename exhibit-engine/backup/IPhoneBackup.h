#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/backup/BackupLocator.h"
#include "exhibit-engine/backup/BackupPath.h"
#include "exhibit-engine/backup/SecretBytes.h"

namespace courtleaf {

class BackupSQLite;

// One iPhone or iPad backup folder opened for reading: its summary, a private
// working folder, a private (decrypted) copy of its catalogue, look-ups in
// the catalogue and private plain copies of its files.
//
// The backup folder is only read, never written, and every file of it is
// opened without updating its access time. Everything written goes into the
// working folder ("Courtleaf-Backup-<UUID>" under a caller's root, else a
// "backup-<UUID>" folder of the temporary storage), which close() deletes
// together with every key.
//
// Shared between threads (std::shared_ptr). One non-recursive mutex guards
// the state; every public operation takes it itself and never calls another
// public operation while holding it. Copies and decryptions run without it.
// Operations throw IPhoneBackupError unless said otherwise; after close()
// every one throws `closed`.
class IPhoneBackup {
public:
    // Opens the folder (locked when encrypted). Throws BackupLocatorError
    // (summary, Manifest.plist), IPhoneBackupError, SafeFileError (catalogue
    // copy) or std::filesystem::filesystem_error (working folder).
    static std::shared_ptr<IPhoneBackup> make(const std::filesystem::path& url,
                                              const std::optional<std::filesystem::path>& temporaryRoot = std::nullopt);
    // make(), then for an encrypted backup unlock() with the password (none:
    // passwordRequired); a failure closes the backup before it is thrown.
    static std::shared_ptr<IPhoneBackup> open(const std::filesystem::path& url, std::optional<std::string_view> password,
                                              const std::optional<std::filesystem::path>& temporaryRoot = std::nullopt);

    ~IPhoneBackup();
    IPhoneBackup(const IPhoneBackup&) = delete;
    IPhoneBackup& operator=(const IPhoneBackup&) = delete;

    // Deletes the working folder, wipes the keys; a second call does nothing.
    void close() noexcept;

    const std::filesystem::path& url() const { return url_; }
    BackupSummary summary() const { return summary_; }
    const std::filesystem::path& temporaryDirectory() const { return temporaryDirectory_; }
    bool isEncrypted() const { return summary_.isEncrypted; }
    bool isUnlocked();
    bool isClosed();
    SourceInfo sourceInfo() const { return summary_.sourceInfo(); }

    // Turns the password into the class keys, decrypts the catalogue and
    // opens it. Nothing happens for an unencrypted or already unlocked
    // backup. A failure leaves the backup locked and ready for another try.
    void unlock(std::string_view password);

    // ---- catalogue look-ups

    std::optional<BackupFileEntry> entry(const std::string& domain, const std::string& relativePath);
    // The first row with this path in any domain, or in `domain` when given.
    std::optional<BackupFileEntry> entryForRelativePath(const std::string& relativePath,
                                                        const std::optional<std::string>& domain);
    // Regular files whose path begins with `prefix` (ASCII case ignored),
    // optionally in one domain, by domain and path.
    std::vector<BackupFileEntry> files(std::string_view prefix, const std::optional<std::string>& domain);
    // A query of the catalogue under the backup's lock: `where` is the
    // caller's fixed SQL condition with ? placeholders, the bindings carry
    // every outside value.
    std::vector<BackupFileEntry> queryCatalogue(const std::string& where, const std::vector<std::string>& bindings,
                                                std::optional<std::int64_t> limit = std::nullopt);

    // ---- files

    // Where the stored data of a regular file lies in the backup folder
    // (encrypted bytes for an encrypted backup: only to be read).
    std::optional<std::filesystem::path> storedFileURL(const std::string& domain, const std::string& relativePath);
    // Where a row's finished copy goes in the working folder.
    std::filesystem::path outputURL(const BackupFileEntry& entry) const;
    // The private plain copy of a row, made once and then served from the cache.
    std::filesystem::path extract(const BackupFileEntry& entry);
    std::filesystem::path extract(const std::string& domain, const std::string& relativePath);
    // Nothing for a missing row, one that is not a regular file, or no data.
    std::optional<std::filesystem::path> extractIfPresent(const std::string& domain, const std::string& relativePath);
    // The database and its "-wal" and "-shm" rows beside it; the main copy.
    std::filesystem::path extractDatabase(const std::string& domain, const std::string& relativePath);
    std::filesystem::path extractAddressBook();
    std::filesystem::path extractMessagesDatabase();
    std::filesystem::path extractCallHistory();
    std::optional<std::filesystem::path> extractAddressBookImagesIfPresent();
    // Writes a row's plain contents to `destination` (replaced, never written
    // through a link); false when it has no data and a size other than 0.
    bool copyFile(const BackupFileEntry& entry, const std::filesystem::path& destination);
    // Whether a row's data can be had: stored data, or a recorded size of 0.
    // False once closed. Never throws.
    bool dataState(const BackupFileEntry& entry);
    bool dataState(const std::string& domain, const std::string& relativePath);

    // ---- Messages attachments

    std::optional<BackupFileEntry> attachmentEntry(std::string_view messagesPath);
    std::optional<std::filesystem::path> extractAttachment(std::string_view messagesPath);
    bool attachmentDataState(std::string_view messagesPath);

    // How many catalogue statements ran (for tests of the attachment index).
    std::uint64_t catalogueQueryCount() const { return queryCount_.load(); }

private:
    IPhoneBackup() = default;

    // Lock held.
    std::vector<BackupFileEntry> queryFiles(const std::string& where, const std::vector<std::string>& bindings,
                                            std::optional<std::int64_t> limit);
    std::optional<std::filesystem::path> storedFileURL(const std::string& fileID) const;
    SecretBytes fileKey(const BackupFileEntry& entry) const;
    bool dataStateLocked(const BackupFileEntry& entry) const;
    void closeLocked() noexcept;

    static std::unique_ptr<BackupSQLite> openManifest(const std::filesystem::path& copy);

    std::filesystem::path url_;
    BackupSummary summary_;
    std::filesystem::path temporaryDirectory_;

    std::mutex lock;
    std::optional<std::vector<std::uint8_t>> keyBagData_;
    std::optional<std::vector<std::uint8_t>> manifestKey_;
    std::map<std::uint32_t, SecretBytes> classKeys_;
    std::unique_ptr<BackupSQLite> manifest_;
    std::map<std::string, std::filesystem::path> extracted_;
    std::shared_ptr<const std::map<std::string, BackupFileEntry>> attachmentIndex_;
    bool isClosed_ = false;
    std::atomic<std::uint64_t> queryCount_{0};
};

}  // namespace courtleaf
