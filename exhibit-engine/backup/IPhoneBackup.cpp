/*
 * Opens a device backup folder and serves its files. make reads the summary and Manifest.plist,
 * checks Manifest.db and creates a private working folder; for an unencrypted backup it also
 * copies and opens the catalogue there. For an encrypted backup, unlock does that copying and
 * opening after deriving the class keys from the password. Every catalogue lookup goes through
 * queryFiles, and extraction copies or decrypts a file's stored data into the working folder,
 * caching the result by file id. One mutex, `lock`, guards the shared state, and long copies run
 * outside it.
 */
#include "exhibit-engine/backup/IPhoneBackup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "exhibit-engine/backup/BackupCrypto.h"
#include "exhibit-engine/backup/BackupKeyBag.h"
#include "exhibit-engine/backup/BackupSQLite.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/UUID.h"

namespace fs = std::filesystem;

namespace courtleaf {

namespace {

// One mebibyte: the block size for every copy and decryption here.
constexpr std::size_t chunkSize = 1048576;
const std::string manifestName = "Manifest.db";

using Guard = std::lock_guard<std::mutex>;

// Errors are ignored; unlink removes a file or link but never a folder.
void removeQuietly(const fs::path& path) { ::unlink(path.c_str()); }

void removeTreeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// A folder created with exactly 0700 (whatever the umask); an existing real
// folder is fine, anything else there is an error.
void makeFolder(const fs::path& path) {
    // The explicit chmod is needed because mkdir's mode is narrowed by the umask. lstat means a
    // symbolic link, even one to a folder, is refused.
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (::chmod(path.c_str(), 0700) != 0)
            throw fs::filesystem_error("cannot set the mode of a folder", path, std::error_code(errno, std::generic_category()));
        return;
    }
    const int code = errno;
    struct stat st {};
    if (code == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw fs::filesystem_error("cannot create folder", path, std::error_code(code, std::generic_category()));
}

// The working folder under a caller's root: made exclusively, 0700.
fs::path makeWorkingFolder(const std::optional<fs::path>& temporaryRoot) {
    // mkdir fails if the UUID-named folder already exists, so the folder is never shared with
    // anything already there.
    if (!temporaryRoot) return TemporaryStorage::makeWorkingDirectory("backup");
    fs::create_directories(*temporaryRoot);
    const fs::path folder = *temporaryRoot / ("Courtleaf-Backup-" + platform::newUUIDString());
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0)
        throw fs::filesystem_error("cannot create the backup's working folder", folder,
                                   std::error_code(errno, std::generic_category()));
    return folder;
}

// A key of any other property-list kind reads as absent, just like a missing one.
std::optional<std::vector<std::uint8_t>> dataMember(const platform::plist::Value& list, std::string_view key) {
    const auto* v = list.find(key);
    if (!v || v->kind != platform::plist::Value::Kind::data) return std::nullopt;
    return v->data;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts exactly 40 hex digits and folds them to lower case, so only those characters reach the
// path built from the id; "AB12" digits become "ab12".
std::optional<std::string> normalisedFileID(const std::string& id) {
    if (id.size() != 40) return std::nullopt;
    std::string out = id;
    for (char& c : out) {
        if (!isHexDigit(c)) return std::nullopt;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string withoutNUL(std::string_view s) {
    std::string out;
    for (const char c : s)
        if (c != '\0') out += c;
    return out;
}

// Makes a domain one path component: NULs are dropped, "/" becomes "_", and an empty, "." or ".."
// result becomes "_"; "App/x" gives "App_x".
std::string domainPart(const std::string& domain) {
    std::string out = withoutNUL(domain);
    for (char& c : out)
        if (c == '/') c = '_';
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

// Splits on "/" and drops empty, "." and ".." pieces rather than resolving them, so
// "Library/../SMS//sms.db" gives Library, SMS, sms.db. The loop runs through start == size so the
// last piece is read, and min() absorbs find's npos.
std::vector<std::string> pathParts(const std::string& relativePath) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relativePath.size()) {
        const std::size_t end = std::min(relativePath.find('/', start), relativePath.size());
        std::string piece = withoutNUL(std::string_view(relativePath).substr(start, end - start));
        if (!piece.empty() && piece != "." && piece != "..") parts.push_back(std::move(piece));
        start = end + 1;
    }
    return parts;
}

// Uses lstat, so a dangling link also counts as occupied.
bool somethingAt(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An empty private file, 0600; a failure is cannotCreate with its name.
void createEmptyFile(const fs::path& path) {
    ::unlink(path.c_str());
    // The prior unlink plus O_EXCL and O_NOFOLLOW mean an existing file or link is never opened;
    // fchmod undoes the umask.
    platform::UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::fchmod(fd.get(), 0600) != 0)
        throw SafeFileError::cannotCreate(platform::text::repairUTF8(path.filename().native()));
}

std::optional<std::int64_t> recordedSize(const BackupFileEntry& entry) {
    if (!entry.size) return std::nullopt;
    return static_cast<std::int64_t>(*entry.size);
}

// Backslash-escapes LIKE's own wildcards so the prefix matches literally under ESCAPE '\': "a_b%"
// becomes "a\_b\%".
std::string escapeLike(std::string_view prefix) {
    std::string out;
    for (const char c : prefix) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// ---- opening and closing

std::shared_ptr<IPhoneBackup> IPhoneBackup::make(const fs::path& url, const std::optional<fs::path>& temporaryRoot) {
    std::shared_ptr<IPhoneBackup> backup(new IPhoneBackup());
    backup->url_ = url;
    backup->summary_ = BackupLocator::readSummary(url);
    const auto plist = BackupLocator::readPropertyList(url / "Manifest.plist");
    if (!plist) throw IPhoneBackupError::missingManifest("Manifest.plist");

    const fs::path catalogue = url / manifestName;
    struct stat st {};
    // Only ENOENT or ENOTDIR count as missing; any other stat failure falls through to the
    // regular-file check.
    if (::stat(catalogue.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        throw IPhoneBackupError::missingManifest(manifestName);
    if (!SafeFile::isRegularFile(catalogue, url))
        throw IPhoneBackupError::manifestUnreadable("Manifest.db is not a regular file");

    backup->keyBagData_ = dataMember(*plist, "BackupKeyBag");
    backup->manifestKey_ = dataMember(*plist, "ManifestKey");
    // The working folder is made even for an encrypted backup, whose catalogue copy waits for
    // unlock.
    backup->temporaryDirectory_ = makeWorkingFolder(temporaryRoot);
    if (backup->summary_.isEncrypted) return backup;

    try {
        const fs::path copy = backup->temporaryDirectory_ / manifestName;
        SafeFile::copy(catalogue, copy, chunkSize);
        backup->manifest_ = openManifest(copy);
    } catch (...) {
        // close removes the working folder, so a failed open leaves no copy behind.
        backup->close();
        throw;
    }
    return backup;
}

std::shared_ptr<IPhoneBackup> IPhoneBackup::open(const fs::path& url, std::optional<std::string_view> password,
                                                 const std::optional<fs::path>& temporaryRoot) {
    auto backup = make(url, temporaryRoot);
    if (!backup->isEncrypted()) return backup;
    // An encrypted backup without a password is closed before the error, so its empty working
    // folder goes at once.
    if (!password) {
        backup->close();
        throw IPhoneBackupError::passwordRequired();
    }
    try {
        backup->unlock(*password);
    } catch (...) {
        // closeLocked is idempotent, so the destructor's later close does nothing more.
        backup->close();
        throw;
    }
    return backup;
}

std::unique_ptr<BackupSQLite> IPhoneBackup::openManifest(const fs::path& copy) {
    try {
        auto db = std::make_unique<BackupSQLite>(copy);
        bool found = false;
        // The table name is bound rather than spliced into the SQL.
        db->query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {"Files"},
                  [&](sqlite3_stmt*) { found = true; });
        if (!found) throw IPhoneBackupError::manifestUnreadable("no Files table");
        return db;
    } catch (const IPhoneBackupError&) {
        // Rethrown unchanged so this module's own errors keep their kind; anything else from
        // opening or the check becomes manifestUnreadable.
        throw;
    } catch (const std::exception& e) {
        throw IPhoneBackupError::manifestUnreadable(describeError(e));
    }
}

IPhoneBackup::~IPhoneBackup() { close(); }

void IPhoneBackup::close() noexcept {
    Guard guard(lock);
    closeLocked();
}

void IPhoneBackup::closeLocked() noexcept {
    if (isClosed_) return;
    // Set first so a second close, including the destructor's, returns at once.
    isClosed_ = true;
    // The connection is closed before its file in the working folder is deleted. Extracted paths
    // and the attachment index are dropped because the folder goes away, though holders of an
    // index snapshot keep their copy.
    manifest_.reset();
    classKeys_.clear();  // each key wiped as it goes
    extracted_.clear();
    attachmentIndex_.reset();
    if (!temporaryDirectory_.empty()) removeTreeQuietly(temporaryDirectory_);
}

bool IPhoneBackup::isUnlocked() {
    Guard guard(lock);
    // Also true for an unencrypted backup, whose catalogue make opens.
    return manifest_ != nullptr;
}

bool IPhoneBackup::isClosed() {
    Guard guard(lock);
    return isClosed_;
}

// ---- unlocking

void IPhoneBackup::unlock(std::string_view password) {
    Guard guard(lock);
    if (isClosed_) throw IPhoneBackupError::closed();
    // Nothing to do when unencrypted or already unlocked. A failed unlock leaves manifest_ null,
    // so it can be retried.
    if (!summary_.isEncrypted || manifest_) return;
    if (!keyBagData_) throw IPhoneBackupError::invalidKeyBag("BackupKeyBag missing from Manifest.plist");

    const BackupKeyBag bag = parseKeyBag(*keyBagData_);
    std::map<std::uint32_t, SecretBytes> classKeys;
    {
        const SecretBytes passcode = bag.passcodeKey(password);
        classKeys = bag.unwrapClassKeys(passcode.span());
    }  // the passcode key is wiped here, on success and failure alike
    // From here on, leaving by an exception wipes `classKeys`.

    const fs::path catalogue = url_ / manifestName;
    const fs::path copy = temporaryDirectory_ / manifestName;
    // Clears a copy an earlier failed attempt may have left at this path.
    removeQuietly(copy);
    // Without a ManifestKey the catalogue is stored plain and only copied.
    if (!manifestKey_) {
        try {
            SafeFile::copy(catalogue, copy, chunkSize);
        } catch (const std::exception& e) {
            throw IPhoneBackupError::manifestUnreadable(describeError(e));
        }
    } else {
        const auto& mk = *manifestKey_;
        if (mk.size() < 5) throw IPhoneBackupError::invalidKeyBag("ManifestKey too short");
        // The first four bytes are the protection class, little-endian (03 00 00 00 is class 3),
        // and the rest is the wrapped catalogue key, so fewer than five bytes leave nothing to
        // unwrap.
        const std::uint32_t cls = static_cast<std::uint32_t>(mk[0]) | static_cast<std::uint32_t>(mk[1]) << 8 |
                                  static_cast<std::uint32_t>(mk[2]) << 16 | static_cast<std::uint32_t>(mk[3]) << 24;
        const auto classKey = classKeys.find(cls);
        if (classKey == classKeys.end())
            throw IPhoneBackupError::invalidKeyBag("no key for ManifestKey class " + std::to_string(cls));
        SecretBytes catalogueKey;
        try {
            catalogueKey = BackupCrypto::unwrapKey(std::span<const std::uint8_t>(mk).subspan(4), classKey->second.span());
        } catch (const std::exception&) {
            throw IPhoneBackupError::invalidKeyBag("ManifestKey could not be unwrapped");
        }
        try {
            BackupCrypto::decryptFile(catalogue, copy, catalogueKey.span(), std::nullopt,
                                      static_cast<std::int64_t>(chunkSize));
        } catch (const std::exception& e) {
            throw IPhoneBackupError::manifestUnreadable("decryption failed: " + describeError(e));
        }
    }  // the catalogue key is wiped here
    // The class keys are kept only after the catalogue opens, so a failed unlock stores no key.
    manifest_ = openManifest(copy);
    classKeys_ = std::move(classKeys);
}

// ---- catalogue

std::vector<BackupFileEntry> IPhoneBackup::queryFiles(const std::string& where, const std::vector<std::string>& bindings,
                                                      std::optional<std::int64_t> limit) {
    // Callers must hold `lock`. `where` is spliced into the SQL as given, so every value must go
    // through bindings. Ordering by domain then path decides which row a limit of one keeps.
    if (isClosed_) throw IPhoneBackupError::closed();
    if (!manifest_) throw IPhoneBackupError::passwordRequired();
    std::string sql = "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE " + where +
                      " ORDER BY domain, relativePath";
    if (limit) sql += " LIMIT " + std::to_string(*limit);
    std::vector<BackupFileEntry> out;
    ++queryCount_;
    try {
        manifest_->query(sql, bindings, [&](sqlite3_stmt* s) {
            out.push_back(makeFileEntry(BackupSQLite::columnText(s, 0), BackupSQLite::columnText(s, 1),
                                        BackupSQLite::columnText(s, 2), sqlite3_column_int64(s, 3),
                                        BackupSQLite::columnData(s, 4)));
        });
    } catch (const std::exception& e) {
        // Any std::exception from the query or from building a row becomes manifestUnreadable.
        throw IPhoneBackupError::manifestUnreadable(describeError(e));
    }
    return out;
}

std::vector<BackupFileEntry> IPhoneBackup::queryCatalogue(const std::string& where,
                                                          const std::vector<std::string>& bindings,
                                                          std::optional<std::int64_t> limit) {
    Guard guard(lock);
    return queryFiles(where, bindings, limit);
}

std::optional<BackupFileEntry> IPhoneBackup::entry(const std::string& domain, const std::string& relativePath) {
    Guard guard(lock);
    auto rows = queryFiles("domain = ? AND relativePath = ?", {domain, relativePath}, 1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<BackupFileEntry> IPhoneBackup::entryForRelativePath(const std::string& relativePath,
                                                                  const std::optional<std::string>& domain) {
    // entry takes the lock itself and std::mutex is not recursive, so the lock is taken only on
    // the other branch. Without a domain, the row from the first domain in sort order wins.
    if (domain) return entry(*domain, relativePath);
    Guard guard(lock);
    auto rows = queryFiles("relativePath = ?", {relativePath}, 1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<BackupFileEntry> IPhoneBackup::files(std::string_view prefix, const std::optional<std::string>& domain) {
    // The escaped prefix plus "%" finds every path that starts with it; flags = 1 keeps only
    // regular files.
    std::vector<std::string> bindings = {escapeLike(prefix) + "%"};
    std::string where = "relativePath LIKE ? ESCAPE '\\' AND flags = 1";
    if (domain) {
        where += " AND domain = ?";
        bindings.push_back(*domain);
    }
    Guard guard(lock);
    return queryFiles(where, bindings, std::nullopt);
}

// ---- stored data and keys

std::optional<fs::path> IPhoneBackup::storedFileURL(const std::string& fileID) const {
    const auto id = normalisedFileID(fileID);
    if (!id) throw IPhoneBackupError::invalidFileID(fileID);
    // The two-level layout, whose subfolder is named by the first two hex digits, is tried before
    // a flat file at the backup's root: for id "3d0d…" that is url/3d/3d0d… and then url/3d0d….
    for (const fs::path& candidate : {url_ / id->substr(0, 2) / *id, url_ / *id})
        if (SafeFile::isRegularFile(candidate, url_)) return candidate;
    return std::nullopt;
}

SecretBytes IPhoneBackup::fileKey(const BackupFileEntry& entry) const {
    // EncryptionKey holds a four-byte class prefix and then the wrapped key, so at least five
    // bytes are needed. The record's ProtectionClass wins over the prefix when present, and the
    // wrapped bytes always start at offset 4. Callers hold `lock` because classKeys_ is read.
    if (!entry.encryptionKey || entry.encryptionKey->size() < 5)
        throw IPhoneBackupError::fileKeyUnavailable(entry.fileID, "no EncryptionKey in metadata");
    const auto& k = *entry.encryptionKey;
    const std::uint32_t cls = entry.protectionClass
                                  ? *entry.protectionClass
                                  : static_cast<std::uint32_t>(k[0]) | static_cast<std::uint32_t>(k[1]) << 8 |
                                        static_cast<std::uint32_t>(k[2]) << 16 | static_cast<std::uint32_t>(k[3]) << 24;
    const auto classKey = classKeys_.find(cls);
    if (classKey == classKeys_.end())
        throw IPhoneBackupError::fileKeyUnavailable(entry.fileID, "no key for protection class " + std::to_string(cls));
    try {
        return BackupCrypto::unwrapKey(std::span<const std::uint8_t>(k).subspan(4), classKey->second.span());
    } catch (const std::exception&) {
        throw IPhoneBackupError::fileKeyUnavailable(entry.fileID, "unwrap failed");
    }
}

std::optional<fs::path> IPhoneBackup::storedFileURL(const std::string& domain, const std::string& relativePath) {
    const auto row = entry(domain, relativePath);
    if (!row || !row->isRegularFile()) return std::nullopt;
    // entry released the lock, so closure is checked again after it is retaken.
    Guard guard(lock);
    if (isClosed_) throw IPhoneBackupError::closed();
    return storedFileURL(row->fileID);
}

// Data counts as present when a stored file exists or the catalogue records a size of 0, since an
// empty file needs no stored data. An invalid file id reads as absent.
bool IPhoneBackup::dataStateLocked(const BackupFileEntry& entry) const {
    if (isClosed_) return false;
    try {
        if (storedFileURL(entry.fileID)) return true;
    } catch (const IPhoneBackupError&) {
        return false;
    }
    return entry.size && *entry.size == 0;
}

bool IPhoneBackup::dataState(const BackupFileEntry& entry) {
    Guard guard(lock);
    return dataStateLocked(entry);
}

bool IPhoneBackup::dataState(const std::string& domain, const std::string& relativePath) {
    std::optional<BackupFileEntry> row;
    try {
        // Any lookup failure, such as a locked or closed backup, reads as no data.
        row = entry(domain, relativePath);
    } catch (const std::exception&) {
        return false;
    }
    if (!row || !row->isRegularFile()) return false;
    return dataState(*row);
}

// ---- extraction

fs::path IPhoneBackup::outputURL(const BackupFileEntry& entry) const {
    // Prefers files/<domain>/<path>, for example files/HomeDomain/Library/SMS/sms.db. When that
    // spot is taken, for instance by an entry whose path differs only in dropped pieces, it falls
    // back to by-id/<id>/<last name>. That fallback uses "_" for an unusable id, and the folder
    // name again when the path has no usable pieces.
    const std::vector<std::string> parts = pathParts(entry.relativePath);
    if (!parts.empty()) {
        fs::path structured = temporaryDirectory_ / "files" / domainPart(entry.domain);
        for (const auto& p : parts) structured /= p;
        if (!somethingAt(structured)) return structured;
    }
    const std::string id = withoutNUL(entry.fileID);
    const std::string folder = id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ? "_" : id;
    return temporaryDirectory_ / "by-id" / folder / (parts.empty() ? folder : parts.back());
}

fs::path IPhoneBackup::extract(const BackupFileEntry& entry) {
    std::optional<fs::path> stored;
    SecretBytes key;  // wiped however this ends
    fs::path staging;
    {
        // First phase, under the lock: checks, the cache, the stored file and its key, and a
        // unique staging name. The copy then runs unlocked so it does not block other calls.
        Guard guard(lock);
        if (isClosed_) throw IPhoneBackupError::closed();
        if (!manifest_) throw IPhoneBackupError::passwordRequired();
        if (const auto hit = extracted_.find(entry.fileID); hit != extracted_.end()) return hit->second;
        if (!entry.isRegularFile()) throw IPhoneBackupError::notARegularFile(entry.domain, entry.relativePath);
        stored = storedFileURL(entry.fileID);
        // A missing stored file is tolerated only for a catalogued size of 0, which is written as
        // an empty file.
        if (!stored && !(entry.size && *entry.size == 0)) throw IPhoneBackupError::missingFileData(entry.fileID);
        if (stored && summary_.isEncrypted) key = fileKey(entry);
        makeFolder(temporaryDirectory_ / "staging");
        staging = temporaryDirectory_ / "staging" / platform::newUUIDString();
    }

    try {
        // Creates an empty file when there is no stored data, copies when plain, and decrypts when
        // a key was unwrapped, passing along the recorded size.
        if (!stored) createEmptyFile(staging);
        else if (key.empty()) SafeFile::copy(*stored, staging, chunkSize);
        else BackupCrypto::decryptFile(*stored, staging, key.span(), recordedSize(entry), static_cast<std::int64_t>(chunkSize));
    } catch (const std::exception& e) {
        removeQuietly(staging);
        throw IPhoneBackupError::extractionFailed(entry.fileID, describeError(e));
    }
    key.wipe();

    Guard guard(lock);
    // If a close happened during the copy, the staging file, its folder and the working folder are
    // removed; rmdir only takes empty folders, so nothing else is touched.
    if (isClosed_) {
        // The close may have raced the copy: nothing plain stays behind.
        removeQuietly(staging);
        ::rmdir(staging.parent_path().c_str());
        ::rmdir(temporaryDirectory_.c_str());
        throw IPhoneBackupError::closed();
    }
    // Another call for the same file id may have finished meanwhile; its result is kept and this
    // copy discarded.
    if (const auto hit = extracted_.find(entry.fileID); hit != extracted_.end()) {
        removeQuietly(staging);
        return hit->second;
    }
    const fs::path destination = outputURL(entry);
    try {
        fs::path folder = temporaryDirectory_;
        // Each folder from the working folder down to the destination's parent is made with
        // makeFolder, for example files, HomeDomain, Library, SMS.
        const fs::path relative = destination.parent_path().lexically_relative(temporaryDirectory_);
        for (const auto& part : relative) {
            folder /= part;
            makeFolder(folder);
        }
        // The rename fails rather than replace an existing file. filesystem_error derives from
        // system_error, so folder failures are caught here too.
        if (const int code = platform::renameNoReplace(staging, destination); code != 0)
            throw std::system_error(code, std::generic_category());
    } catch (const std::system_error& e) {
        removeQuietly(staging);
        throw IPhoneBackupError::extractionFailed(entry.fileID, e.code().message());
    }
    // Later calls for this file id return this path from the cache.
    extracted_[entry.fileID] = destination;
    return destination;
}

fs::path IPhoneBackup::extract(const std::string& domain, const std::string& relativePath) {
    const auto row = entry(domain, relativePath);
    if (!row) throw IPhoneBackupError::fileNotFound(domain, relativePath);
    return extract(*row);
}

std::optional<fs::path> IPhoneBackup::extractIfPresent(const std::string& domain, const std::string& relativePath) {
    const auto row = entry(domain, relativePath);
    // Only missing stored data counts as absent; other failures propagate.
    if (!row || !row->isRegularFile()) return std::nullopt;
    try {
        return extract(*row);
    } catch (const IPhoneBackupError& e) {
        if (e.kind() == IPhoneBackupError::Case::missingFileData) return std::nullopt;
        throw;
    }
}

fs::path IPhoneBackup::extractDatabase(const std::string& domain, const std::string& relativePath) {
    const auto row = entry(domain, relativePath);
    if (!row) throw IPhoneBackupError::fileNotFound(domain, relativePath);
    const fs::path main = extract(*row);
    // Catalogued -wal and -shm companions are extracted too; at their structured paths they sit
    // beside the main file under the names SQLite looks for. The lock covers only each lookup,
    // since extract takes it again.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::vector<BackupFileEntry> companion;
        {
            Guard guard(lock);
            companion = queryFiles("domain = ? AND relativePath = ?", {domain, relativePath + suffix}, 1);
        }
        if (!companion.empty()) extract(companion.front());
    }
    return main;
}

fs::path IPhoneBackup::extractAddressBook() {
    const auto p = BackupPath::addressBook();
    return extractDatabase(p.domain, p.relativePath);
}

fs::path IPhoneBackup::extractMessagesDatabase() {
    const auto p = BackupPath::messagesDatabase();
    return extractDatabase(p.domain, p.relativePath);
}

fs::path IPhoneBackup::extractCallHistory() {
    const auto p = BackupPath::callHistory();
    return extractDatabase(p.domain, p.relativePath);
}

std::optional<fs::path> IPhoneBackup::extractAddressBookImagesIfPresent() {
    const auto p = BackupPath::addressBookImages();
    // An absent row gives none, but other failures still throw from extractDatabase.
    if (!entry(p.domain, p.relativePath)) return std::nullopt;
    return extractDatabase(p.domain, p.relativePath);
}

// Like extract, but it writes to the caller's destination with no staging or cache, and on failure
// the destination is removed. It returns false when there is no stored data and no recorded size
// of 0.
bool IPhoneBackup::copyFile(const BackupFileEntry& entry, const fs::path& destination) {
    std::optional<fs::path> stored;
    SecretBytes key;
    {
        Guard guard(lock);
        if (isClosed_) throw IPhoneBackupError::closed();
        if (!manifest_) throw IPhoneBackupError::passwordRequired();
        if (!entry.isRegularFile()) throw IPhoneBackupError::notARegularFile(entry.domain, entry.relativePath);
        stored = storedFileURL(entry.fileID);
        if (!stored && !(entry.size && *entry.size == 0)) return false;
        if (stored && summary_.isEncrypted) key = fileKey(entry);
    }
    try {
        if (!stored) createEmptyFile(destination);
        else if (key.empty()) SafeFile::copy(*stored, destination, chunkSize);
        else BackupCrypto::decryptFile(*stored, destination, key.span(), recordedSize(entry), static_cast<std::int64_t>(chunkSize));
    } catch (const std::exception& e) {
        removeQuietly(destination);
        throw IPhoneBackupError::extractionFailed(entry.fileID, describeError(e));
    }
    return true;
}

// ---- Messages attachments

namespace {
const std::string attachmentsFolder = "Library/SMS/Attachments/";
}

std::optional<BackupFileEntry> IPhoneBackup::attachmentEntry(std::string_view messagesPath) {
    const auto path = BackupPath::fromMessagesPath(messagesPath);
    if (!path) return std::nullopt;
    // Paths under the attachments folder are looked up in an index of every regular file there in
    // MediaDomain, built on first use.
    if (path->relativePath.compare(0, attachmentsFolder.size(), attachmentsFolder) == 0) {
        std::shared_ptr<const std::map<std::string, BackupFileEntry>> index;
        {
            Guard guard(lock);
            // A shared snapshot, so a concurrent close resetting the member cannot free the map in
            // use.
            index = attachmentIndex_;
        }
        // Built without the lock, since files takes it; two callers may both build one and the
        // last stored wins, each being complete.
        if (!index) {
            auto built = std::make_shared<std::map<std::string, BackupFileEntry>>();
            for (auto& row : files(attachmentsFolder, BackupPath::mediaDomain))
                built->emplace(row.relativePath, std::move(row));  // the first row of a path stays
            index = built;
            Guard guard(lock);
            attachmentIndex_ = index;
        }
        if (const auto hit = index->find(path->relativePath); hit != index->end()) return hit->second;
    }
    // Misses, and paths outside the folder, fall back to an exact catalogue lookup.
    return entry(path->domain, path->relativePath);
}

std::optional<fs::path> IPhoneBackup::extractAttachment(std::string_view messagesPath) {
    const auto row = attachmentEntry(messagesPath);
    // Unknown paths, folders and missing stored data give none.
    if (!row || !row->isRegularFile()) return std::nullopt;
    try {
        return extract(*row);
    } catch (const IPhoneBackupError& e) {
        if (e.kind() == IPhoneBackupError::Case::missingFileData) return std::nullopt;
        throw;
    }
}

bool IPhoneBackup::attachmentDataState(std::string_view messagesPath) {
    std::optional<BackupFileEntry> row;
    try {
        // Lookup failures read as no data.
        row = attachmentEntry(messagesPath);
    } catch (const std::exception&) {
        return false;
    }
    if (!row || !row->isRegularFile()) return false;
    return dataState(*row);
}

}  // namespace courtleaf
