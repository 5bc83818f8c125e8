/*
 * Serves the files of one iPhone backup to the recovery engine as extracted plain copies.
 * openedBackup takes the lock and calls openBackup, which opens the backup once, unlocks an
 * encrypted one with the stored password and caches it in backup_. storeFiles, companionFile and
 * hasStore all reach the backup this way. Opening failures become VantorError values
 * (passwordRequired, wrongPassword or unreadable) after the half-opened backup is closed. unlock
 * and close drop the cached backup, so the next request, or unlock itself, opens it anew.
 */
#include "recovery-engine/recovery/BackupSource.h"

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "platform/Text.h"
#include "recovery-engine/sources/VantorError.h"

namespace fs = std::filesystem;
using courtleaf::IPhoneBackup;
using courtleaf::IPhoneBackupError;

namespace vantor {

namespace {

// Invalid UTF-8 in the native path is repaired so the path can go into source and error texts.
std::string pathText(const fs::path& p) { return platform::text::repairUTF8(p.native()); }

// A view over the secret bytes, made without copying them; it is valid only while the SecretBytes
// lives.
std::string_view textOf(const courtleaf::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A database's write-ahead log and index, copied beside its copy where the
// catalogue has them: a copy is opened where it lies, and without its log the
// latest changes (often most of a store's rows) are lost. Looked up for every
// file handed out, since a file without them simply has no such rows.
void extractLogBeside(IPhoneBackup& backup, const courtleaf::BackupFileEntry& row) {
    // Each companion is the row's own path plus the suffix in the same domain: "x.db" gives
    // "x.db-wal" and "x.db-shm".
    for (const char* suffix : {"-wal", "-shm"}) {
        try {
            if (auto companion = backup.entry(row.domain, row.relativePath + suffix); companion && companion->isRegularFile())
                backup.extract(*companion);
        } catch (const std::exception&) {
            // Left out, as a database without its companion is still readable.
        }
    }
}

}  // namespace

BackupAccess::BackupAccess(courtleaf::BackupSummary summary, std::optional<std::string_view> password,
                           std::optional<fs::path> temporaryRoot, std::string idSuffix)
    : summary_(std::move(summary)), temporaryRoot_(std::move(temporaryRoot)) {
    if (password) password_.emplace(courtleaf::SecretBytes::fromText(*password));
    // For example, summary id "abc" with idSuffix "-2" gives "iphone-abc-2".
    sourceID_ = "iphone-" + summary_.id + idSuffix;
}

BackupAccess::~BackupAccess() = default;

VantorSource BackupAccess::source() const {
    std::lock_guard<std::mutex> guard(lock);
    VantorSource s;
    s.id = sourceID_;
    s.kind = VantorSourceKind::iPhoneBackup;
    s.title = summary_.deviceName.value_or("iPhone") + " backup";
    s.date = summary_.lastBackupDate;
    s.location = pathText(summary_.url);
    // An encrypted backup reads as locked until it has been opened, and so unlocked, here.
    s.isLocked = summary_.isEncrypted && !backup_;
    s.osVersion = summary_.productVersion;
    return s;
}

std::shared_ptr<IPhoneBackup> BackupAccess::openBackup() const {
    // Once a backup is cached, later calls return it without using the password again.
    if (backup_) return backup_;
    const std::string path = pathText(summary_.url);
    std::shared_ptr<IPhoneBackup> opened;
    try {
        opened = IPhoneBackup::make(summary_.url, temporaryRoot_);
    } catch (const VantorError&) {
        throw;
    } catch (const std::exception& e) {
        throw VantorError::unreadable(path, courtleaf::describeError(e));
    }
    if (opened->summary().isEncrypted) {
        if (!password_) {
            // The opened backup is closed before every throw below, so a failed unlock leaves
            // nothing open.
            opened->close();
            throw VantorError::passwordRequired(sourceID_);
        }
        try {
            opened->unlock(textOf(*password_));
        } catch (const IPhoneBackupError& e) {
            opened->close();
            if (e.kind() == IPhoneBackupError::Case::wrongPassword) throw VantorError::wrongPassword(sourceID_);
            throw VantorError::unreadable(path, e.caseText());
        } catch (const std::exception& e) {
            opened->close();
            throw VantorError::unreadable(path, courtleaf::describeError(e));
        }
    }
    // The backup is cached only after a full success, so a failure leaves backup_ empty and the
    // next call tries again.
    backup_ = opened;
    return opened;
}

std::shared_ptr<IPhoneBackup> BackupAccess::openedBackup() const {
    std::lock_guard<std::mutex> guard(lock);
    return openBackup();
}

std::vector<StoreFile> BackupAccess::storeFiles(const StoreLocation& location) const {
    // Opening may throw VantorError. The look-ups below swallow their own errors, but a failed
    // extract throws unreadable.
    const auto backup = openedBackup();
    std::vector<courtleaf::BackupFileEntry> rows;
    for (const auto& place : location.backup) {
        // A File place names one exact path. A Files place lists rows under a prefix in a domain
        // and keeps those whose path ends with the suffix.
        if (const auto* file = std::get_if<StoreLocation::BackupPath::File>(&place.place)) {
            try {
                if (auto row = backup->entry(file->domain, file->path)) rows.push_back(std::move(*row));
            } catch (const std::exception&) {
                // A failing look-up counts as an absent file.
            }
        } else if (const auto* files = std::get_if<StoreLocation::BackupPath::Files>(&place.place)) {
            try {
                for (auto& row : backup->files(files->prefix, files->domain))
                    if (endsWith(row.relativePath, files->suffix)) rows.push_back(std::move(row));
            } catch (const std::exception&) {
            }
        }
    }
    std::vector<StoreFile> out;
    for (const auto& row : rows) {
        // Only regular files are copied; directory and link rows found under a prefix are skipped.
        if (!row.isRegularFile()) continue;
        fs::path copy;
        try {
            copy = backup->extract(row);
        } catch (const std::exception& e) {
            throw VantorError::unreadable(row.relativePath, courtleaf::describeError(e));
        }
        extractLogBeside(*backup, row);
        // companionPlace later reads this name back as a domain before its first slash and a
        // relative path after it.
        out.push_back(StoreFile{copy, courtleaf::BackupPath::displayPath(row.domain, row.relativePath), true});
    }
    return out;
}

namespace {

struct CompanionPlace {
    std::string domain, relativePath;
};

// Puts `name` in the folder of `beside`. With "HomeDomain/Library/a.db" and "b.db" it gives domain
// "HomeDomain" and "Library/b.db". A file at the top of its domain gives just "b.db". A name
// without a slash yields nothing.
std::optional<CompanionPlace> companionPlace(const std::string& name, const StoreFile& beside) {
    const auto slash = beside.name.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string domain = beside.name.substr(0, slash);
    const std::string relative = beside.name.substr(slash + 1);
    const auto last = relative.rfind('/');
    return CompanionPlace{domain, last == std::string::npos ? name : relative.substr(0, last) + "/" + name};
}

}  // namespace

std::optional<StoreFile> BackupAccess::companionFile(const std::string& name, const StoreFile& beside) const {
    try {
        const auto place = companionPlace(name, beside);
        if (!place) return std::nullopt;
        const auto backup = openedBackup();
        const auto row = backup->entry(place->domain, place->relativePath);
        if (!row || !row->isRegularFile()) return std::nullopt;
        fs::path copy = backup->extract(*row);
        extractLogBeside(*backup, *row);
        return StoreFile{std::move(copy), courtleaf::BackupPath::displayPath(place->domain, place->relativePath), true};
    } catch (...) {
        return std::nullopt;
    }
}

bool BackupAccess::hasStore(const std::string& name, const StoreFile& beside) const {
    try {
        const auto place = companionPlace(name, beside);
        if (!place) return false;
        const auto backup = openedBackup();
        const auto row = backup->entry(place->domain, place->relativePath);
        // A size that was not recorded counts as present; only a recorded size of 0 rules the file
        // out.
        return row && row->isRegularFile() && (!row->size || *row->size > 0);
    } catch (...) {
        return false;
    }
}

void BackupAccess::unlock(std::string_view password) {
    std::lock_guard<std::mutex> guard(lock);
    password_.emplace(courtleaf::SecretBytes::fromText(password));  // the old one is wiped
    // The cached backup is closed first, so that the reopen below unlocks with the new password.
    if (backup_) {
        backup_->close();
        backup_.reset();
    }
    // Errors from reopening propagate to the caller, and the new password stays stored even then.
    openBackup();
}

void BackupAccess::close() {
    std::lock_guard<std::mutex> guard(lock);
    if (backup_) {
        backup_->close();
        backup_.reset();
    }
}

}  // namespace vantor
