#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/backup/BackupLocator.h"
#include "exhibit-engine/backup/SecretBytes.h"
#include "recovery-engine/sources/SourceAccess.h"

namespace courtleaf {
class IPhoneBackup;
}

namespace vantor {

// One iPhone or iPad backup folder as a source of the recovery engine. The
// backup is opened (and an encrypted one unlocked with the stored password)
// when a file is first needed, then kept open; every store file handed out is
// a private plain copy in the backup's working folder.
//
// Shared between threads: `lock` guards the opened backup and the password
// (kept in a wiping buffer, never shown or put into an error). Lock order:
// this access's lock first, then the backup's own.
class BackupAccess final : public SourceAccess {
public:
    BackupAccess(courtleaf::BackupSummary summary, std::optional<std::string_view> password,
                 std::optional<std::filesystem::path> temporaryRoot, std::string idSuffix);
    ~BackupAccess() override;
    BackupAccess(const BackupAccess&) = delete;
    BackupAccess& operator=(const BackupAccess&) = delete;

    const courtleaf::BackupSummary& summary() const { return summary_; }
    const std::string& sourceID() const { return sourceID_; }

    // Built under the lock on every call: `isLocked` follows the backup.
    VantorSource source() const override;
    // Throws VantorError: passwordRequired, wrongPassword, unreadable.
    std::vector<StoreFile> storeFiles(const StoreLocation& location) const override;
    std::optional<StoreFile> companionFile(const std::string& name, const StoreFile& beside) const override;
    // The named file is a regular file of the catalogue whose recorded size
    // is absent or above 0; nothing is copied. Never throws.
    bool hasStore(const std::string& name, const StoreFile& beside) const override;
    std::vector<StoreLocation::UnverifiedPlace> unverifiedFinds(const StoreLocation&) const override { return {}; }

    // Replaces the password, closes an opened backup and opens it again at
    // once. Throws VantorError.
    void unlock(std::string_view password);
    // Closes the opened backup (its working folder goes with it); a later
    // request opens it again.
    void close();

private:
    // Lock held.
    std::shared_ptr<courtleaf::IPhoneBackup> openBackup() const;
    std::shared_ptr<courtleaf::IPhoneBackup> openedBackup() const;

    courtleaf::BackupSummary summary_;
    mutable std::mutex lock;
    mutable std::shared_ptr<courtleaf::IPhoneBackup> backup_;
    std::optional<courtleaf::SecretBytes> password_;
    std::optional<std::filesystem::path> temporaryRoot_;
    std::string sourceID_;
};

}  // namespace vantor
