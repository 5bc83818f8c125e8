/*
 * Opens SQLite databases for read-only querying, either on a private copy in a temporary working
 * folder or in place. copying resolves links, then copies the database with its -wal and -shm. It
 * repeats the copy while stat fingerprints show the source changing, up to the attempt count, then
 * records log and snapshot notes and the copy's identity. Both paths open through openVerified: it
 * connects through openConnection, hardens the connection, reads the schema under the shared query
 * guard, and switches the connection to query_only. close releases the handle and removes the
 * working folder while holding the reader's lock.
 */
#include "exhibit-engine/sqlite/SQLiteReader.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "exhibit-engine/sqlite/WholeFileCopy.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

// Each setting is tried even after an earlier one fails, so the result counts failures rather than
// stopping at the first.
int CLHardenSQLiteConnection(sqlite3* db) {
    if (!db) return -1;
    int failed = 0;
    int result = 0;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &result) != SQLITE_OK) ++failed;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &result) != SQLITE_OK) ++failed;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &result) != SQLITE_OK) ++failed;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &result) != SQLITE_OK) ++failed;
    return failed;
}

namespace courtleaf {

namespace {

// How long SQLite retries a locked database before returning a busy error.
constexpr int busyTimeoutMilliseconds = 2000;

// Path bytes need not be valid UTF-8, so names are repaired before they go into error messages.
std::string nameOf(const fs::path& path) { return platform::text::repairUTF8(path.filename().string()); }

std::string pathText(const fs::path& path) { return platform::text::repairUTF8(path.string()); }

// Appends to the last component as text, so "a.db" becomes "a.db-wal"; operator/ would add a new
// component instead.
fs::path withSuffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void removeTreeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Removes a private copy's working folder on every failure of the opening.
class FolderCleanup {
public:
    explicit FolderCleanup(fs::path folder) : folder_(std::move(folder)) {}
    // Until dismiss() is called, any throw during the opening removes the folder in this
    // destructor.
    ~FolderCleanup() {
        if (armed_) removeTreeQuietly(folder_);
    }
    void dismiss() { armed_ = false; }

private:
    fs::path folder_;
    bool armed_ = true;
};

// What the change test compares: size, modification time and inode (links
// followed); none when there is nothing to stat.
struct Fingerprint {
    std::int64_t size, seconds, nanoseconds;
    std::uint64_t inode;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Uses stat, so a link reports its target. A missing file gives none, and two nones compare equal,
// so a sidecar that stays absent counts as unchanged.
std::optional<Fingerprint> fingerprint(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Fingerprint{static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<std::optional<Fingerprint>> fingerprints(const std::vector<fs::path>& paths) {
    std::vector<std::optional<Fingerprint>> out;
    for (const auto& p : paths) out.push_back(fingerprint(p));
    return out;
}

// Uses lstat, so a link to a regular file does not count.
bool isRegularItself(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class Sidecar { absent, copied, notARegularFile };

// Copies a -wal or -shm beside the database into the private folder. A
// sidecar that vanishes while it is copied is simply absent from this attempt.
Sidecar copySidecar(const fs::path& source, const fs::path& destination) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        int error = errno;
        struct stat lst {};
        // Only a path that neither stat nor lstat can see is absent. A dangling link, or a stat
        // failure of any other kind, is reported as not a regular file.
        if ((error == ENOENT || error == ENOTDIR) && ::lstat(source.c_str(), &lst) != 0) return Sidecar::absent;
        return Sidecar::notARegularFile;
    }
    if (!S_ISREG(st.st_mode)) return Sidecar::notARegularFile;
    try {
        copyWholeFile(source, destination);
    } catch (const WholeFileCopyError& e) {
        struct stat lst {};
        // If the source still exists, the copy failure is real and ends the opening. If the source
        // is gone, it vanished mid-copy, and the partial destination is removed.
        if (::lstat(source.c_str(), &lst) == 0) throw SQLiteReaderError::copyFailed(e.message());
        removeQuietly(destination);
        return Sidecar::absent;
    }
    // The destination must itself be a regular file, not a link; otherwise it is removed.
    if (!isRegularItself(destination)) {
        removeQuietly(destination);
        return Sidecar::notARegularFile;
    }
    return Sidecar::copied;
}

// Whether the file's header says write-ahead-log mode (format versions 2).
bool isInWALMode(const fs::path& path) {
    if (!isRegularItself(path)) return false;
    platform::UniqueFD fd(platform::openNoAtime(path, O_RDONLY | O_NONBLOCK));
    if (!fd) return false;
    unsigned char header[100];
    std::size_t got = 0;
    // Reads the 100-byte header with pread, retrying on EINTR and stopping at end of file or on an
    // error. A shorter file is not treated as write-ahead-log.
    while (got < sizeof header) {
        ssize_t n = ::pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != sizeof header) return false;
    // In the SQLite header, bytes 18 and 19 are the write and read format versions; 2 in both
    // marks write-ahead-log mode.
    return std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 && header[19] == 2;
}

bool hasNonEmptyWAL(const fs::path& path) {
    struct stat st {};
    // Only the size is checked: a missing or zero-byte -wal counts as empty.
    return ::lstat(withSuffix(path, "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

// "file:" URI of an absolute path, every byte outside the unreserved set and
// "/" percent-escaped (so "?", "#" and "%" in a name stay part of the path).
std::string fileURI(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // If the path cannot be made absolute, it is used as given.
    if (ec) absolute = path;
    std::string out = "file://";
    for (unsigned char c : absolute.native()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

void execIgnoringResult(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace

// Each reader gets its own guard, which openVerified later hands to its connection's progress
// handler.
SQLiteReader::SQLiteReader() : queryGuard_(std::make_shared<SQLiteQueryGuard>()) {}

SQLiteReader::~SQLiteReader() { close(); }

// A path ending in a separator has an empty filename, hence the fallback.
std::string SQLiteReader::privateCopyName(const fs::path& database) {
    std::string name = database.filename().string();
    return name.empty() ? std::string("database.sqlite") : name;
}

std::shared_ptr<SQLiteReader> SQLiteReader::copying(const fs::path& database, int attempts,
                                                    std::function<void(int)> onAttempt) {
    // Uses new rather than make_shared because the constructor is private.
    std::shared_ptr<SQLiteReader> reader(new SQLiteReader());
    reader->originalURL_ = database;

    // The target of a link is copied, under the link's name.
    fs::path resolved = database;
    // If realpath fails, the path is kept as given. Its result comes from malloc, so it is freed.
    if (char* real = ::realpath(database.c_str(), nullptr)) {
        resolved = real;
        ::free(real);
    }

    // The kind is judged on the path as given, before anything is copied.
    switch (SafeFile::kind(database)) {
        case SafeFile::Kind::missing: throw SQLiteReaderError::fileNotFound(pathText(database));
        case SafeFile::Kind::directory:
        case SafeFile::Kind::other: throw SQLiteReaderError::copyFailed(nameOf(database) + " is not a regular file");
        case SafeFile::Kind::permissionDenied:
            throw SQLiteReaderError::copyFailed(nameOf(database) + ": permission denied");
        case SafeFile::Kind::regularFile: break;
    }

    fs::path folder;
    try {
        folder = TemporaryStorage::makeWorkingDirectory("sqlite");
    } catch (const std::exception& e) {
        throw SQLiteReaderError::copyFailed(e.what());
    }
    // From here on, every throw removes the working folder, including throws from openVerified.
    FolderCleanup cleanup(folder);
    reader->tempDirectory_ = folder;

    const std::string copyName = privateCopyName(database);
    const fs::path copy = folder / copyName;
    reader->copyURL_ = copy;

    // SQLite keeps the -wal and -shm beside the resolved database, not beside
    // a link to it: those are the ones that hold its newest changes.
    const std::vector<fs::path> watched = {resolved, withSuffix(resolved, "-wal"), withSuffix(resolved, "-shm")};

    // An attempt count below 1 still makes one attempt.
    const int count = std::max(attempts, 1);
    std::optional<std::string> logNote;
    int attempt = 1;
    for (;; ++attempt) {
        // Leftovers of the previous attempt are cleared, so a sidecar that is absent this time is
        // not taken from an earlier copy.
        removeQuietly(copy);
        removeQuietly(withSuffix(copy, "-wal"));
        removeQuietly(withSuffix(copy, "-shm"));

        // Any difference in size, modification time or inode of the database or its sidecars
        // between before and after means a writer was active, so the copy is retried.
        auto before = fingerprints(watched);
        try {
            copyWholeFile(resolved, copy);
        } catch (const WholeFileCopyError& e) {
            throw SQLiteReaderError::copyFailed(e.message());
        }
        if (!isRegularItself(copy))
            throw SQLiteReaderError::copyFailed(platform::text::repairUTF8(copyName) + " is not a regular file");

        // Only the last attempt's log note is kept.
        logNote.reset();
        for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
            Sidecar result = copySidecar(withSuffix(resolved, suffix), withSuffix(copy, suffix));
            // Only a -wal that is not a regular file earns a note; the -shm result is not used.
            if (suffix == "-wal" && result == Sidecar::notARegularFile)
                logNote = platform::text::repairUTF8(copyName) + "-wal is not a regular file";
        }

        // Called before the change test, once for every attempt, including the last.
        if (onAttempt) onAttempt(attempt);

        auto after = fingerprints(watched);
        if (before == after) break;
        // Out of attempts, the last copy is kept and opened anyway, with a snapshot note. Example:
        // with 3 attempts and a source that changes every time, attempts 1 and 2 retry, and
        // attempt 3 keeps its copy with the note.
        if (attempt >= count) {
            reader->snapshotIssue_ = fmt::format(
                "{} changed while it was being copied ({} attempts); the newest messages may be missing",
                platform::text::repairUTF8(copyName), attempt);
            break;
        }
    }
    reader->copyAttempts_ = attempt;
    // A -wal that is not a regular file takes precedence over describeWAL's check of the copied
    // log.
    reader->walIssue_ = logNote ? logNote : describeWAL(withSuffix(copy, "-wal"));

    reader->db_ = openVerified(copy, folder, reader->queryGuard_);
    // These identities are of the copy's files, so sourceUnchanged later watches the copy, not the
    // original.
    reader->openedIdentity_ = {fileIdentity(copy), fileIdentity(withSuffix(copy, "-wal"))};
    cleanup.dismiss();
    return reader;
}

// No copy, no working folder and no retries: the file is opened where it is, and close leaves it
// in place.
std::shared_ptr<SQLiteReader> SQLiteReader::inPlace(const fs::path& database) {
    switch (SafeFile::kind(database)) {
        case SafeFile::Kind::missing: throw SQLiteReaderError::fileNotFound(pathText(database));
        case SafeFile::Kind::regularFile: break;
        default: throw SQLiteReaderError::openFailed(nameOf(database) + " is not a regular file");
    }
    std::shared_ptr<SQLiteReader> reader(new SQLiteReader());
    reader->originalURL_ = database;
    reader->copyURL_ = database;
    reader->walIssue_ = describeWAL(withSuffix(database, "-wal"));
    reader->db_ = openVerified(database, std::nullopt, reader->queryGuard_);
    reader->openedIdentity_ = {fileIdentity(database), fileIdentity(withSuffix(database, "-wal"))};
    return reader;
}

// Can be called twice: db_ is cleared after closing, and removing a folder that is already gone is
// quiet.
void SQLiteReader::close() {
    std::lock_guard<std::mutex> guard(lock);
    if (db_) {
        // sqlite3_close_v2 puts off the real close until any unfinalized statements are finalized.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    if (tempDirectory_) removeTreeQuietly(*tempDirectory_);
}

bool SQLiteReader::isClosed() {
    std::lock_guard<std::mutex> guard(lock);
    return db_ == nullptr;
}

bool SQLiteReader::sourceUnchanged() const {
    // Compares device and inode only. A file rewritten in place keeps its identity; a replaced or
    // removed file, or a -wal that appears or vanishes, does not.
    return fileIdentity(copyURL_) == openedIdentity_.main &&
           fileIdentity(withSuffix(copyURL_, "-wal")) == openedIdentity_.wal;
}

std::optional<SQLiteReader::Identity> SQLiteReader::fileIdentity(const fs::path& path) {
    struct stat st {};
    // A link, a missing path or a non-regular file all give none.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// openVerified calls this twice: the loose limits apply while the schema is read, then the strict
// ones for queries.
void SQLiteReader::harden(sqlite3* db, bool strict) {
    if (!db) return;
    CLHardenSQLiteConnection(db);
    execIgnoringResult(db, "PRAGMA trusted_schema = OFF");
    if (strict) {
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 536870912);
        sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 1000000);
        sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 200);
        sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 50);
        sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 2000);
        // Both forms allow no attached databases.
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
        sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 16);
    } else {
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 536870912);
        sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 100000000);
        sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 1000);
        sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 500);
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
    }
}

std::pair<int, sqlite3*> SQLiteReader::openConnection(const fs::path& path, bool writable) {
    sqlite3* db = nullptr;
    int rc;
    // Immutable mode is chosen only when the header says write-ahead-log and there is no non-empty
    // -wal. A database with a live log opens normally, so its log is read.
    if (!hasNonEmptyWAL(path) && isInWALMode(path)) {
        // Without its log, a write-ahead-log database would make SQLite create
        // a -wal and -shm beside it; immutable reading needs neither.
        std::string uri = fileURI(path) + "?immutable=1";
        rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    } else {
        // No create flag is passed, so a missing file fails to open instead of being created.
        int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
        rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    }
    return {rc, db};
}

sqlite3* SQLiteReader::openVerified(const fs::path& path, const std::optional<fs::path>& removingOnFailure,
                                    const std::shared_ptr<SQLiteQueryGuard>& guard) {
    // Closes the handle and removes the folder before the error is built, so every throw below
    // cleans up.
    auto fail = [&](sqlite3* db, std::string message) -> SQLiteReaderError {
        if (db) sqlite3_close_v2(db);
        if (removingOnFailure) removeTreeQuietly(*removingOnFailure);
        return SQLiteReaderError::openFailed(std::move(message));
    };

    auto [rc, db] = openConnection(path, true);
    // Without a handle there is no error message, only the result code.
    if (!db) throw fail(nullptr, fmt::format("code {}", rc));
    if (rc != SQLITE_OK) throw fail(db, sqlite3_errmsg(db));

    sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
    harden(db, false);
    // The progress handler keeps a raw pointer to the guard, so the guard must outlive the
    // connection; the reader's shared_ptr provides this.
    sqlite3_progress_handler(db, SQLiteQueryGuard::progressInterval, &SQLiteQueryGuard::progressHandler,
                             guard.get());

    // Reading the schema proves the file is a database; the budget keeps a
    // damaged or hostile file from hanging the opening.
    guard->begin();
    // Example: under the default 120-second budget, a schema read that runs longer is interrupted
    // by the progress handler and ends as openFailed.
    int schema = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    // end() restores the far-future deadline, so progress callbacks outside a statement's begin()
    // never time out.
    guard->end();
    if (schema != SQLITE_OK) throw fail(db, sqlite3_errmsg(db));

    harden(db, true);
    // query_only makes the connection refuse write statements; its result is not checked.
    execIgnoringResult(db, "PRAGMA query_only = ON");
    return db;
}

}  // namespace courtleaf
