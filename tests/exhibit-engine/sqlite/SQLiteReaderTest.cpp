/*
 * Tests SQLiteReader, which opens a SQLite database either in place or through a private copy kept
 * in a working folder under the session directory. The helpers in the anonymous namespace build
 * the inputs: WAL databases with rows still in the -wal, cleanly checkpointed WAL databases, and
 * replacements that put a new inode at the same path. Each test then checks what the reader
 * reports (copy attempts, snapshot and WAL issues, source identity), what queries through it
 * return, and that working folders are gone after close or release. Errors are compared by exact
 * message text, so any change to the reader's wording shows up here.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using courtleaf::SQLiteReader;
using courtleaf::SQLiteReaderError;
using courtleaf::SQLiteRow;
using testsupport::TempDir;

namespace {

// Runs count(*) through the reader's row callback; n starts at -1, so a query that yields no row
// returns -1 rather than looking like an empty table. The table name is concatenated unquoted, so
// callers pass only plain literal names such as "t" or "v".
std::int64_t count(SQLiteReader& reader, const std::string& table) {
    std::int64_t n = -1;
    reader.query("SELECT count(*) AS n FROM " + table, {}, [&](const SQLiteRow& r) { n = *r.int64("n"); });
    return n;
}

// A WAL database whose last rows live only in its -wal.
void makeWALDatabase(const fs::path& path, int rowsInFile, int rowsInLog) {
    testsupport::SQLiteFixture db(path);
    db.walMode().exec("CREATE TABLE t(x)");
    for (int i = 0; i < rowsInFile; ++i) db.exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    // The TRUNCATE checkpoint moves the first rowsInFile rows into the main file and empties the
    // log, so only the later inserts stay in the -wal; for (3, 4) the file holds 3 rows, the log
    // 4, and a reader that takes the log counts 7.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // Each logged row carries a 100-byte random blob, so the -wal is never empty when rowsInLog is
    // above zero.
    for (int i = 0; i < rowsInLog; ++i) db.exec("INSERT INTO t VALUES (randomblob(100))");
    db.close(true);
}

// A WAL database that has been closed cleanly: no -wal beside it.
void makeCheckpointedWALDatabase(const fs::path& path, int rows) {
    testsupport::SQLiteFixture db(path);
    // Switches to WAL in the same exec as the CREATE; the plain close that follows leaves no -wal
    // beside the file, which callers assert before relying on it.
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
    for (int i = 0; i < rows; ++i) db.exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    db.close();
}

// Appends to the last component instead of using operator/, so "db.sqlite" with "-wal" gives the
// sibling "db.sqlite-wal"; p is taken by value, so the caller's path stays as it was.
fs::path withSuffix(fs::path p, const char* suffix) {
    p += suffix;
    return p;
}

// Runs f and returns the SQLiteReaderError it throws, so tests can check kind() and message();
// other exception types propagate. If nothing is thrown, the test is marked failed and an
// openFailed error with its own text is returned, so the caller's message checks fail as well.
template <class F>
SQLiteReaderError thrownBy(F&& f) {
    try {
        f();
    } catch (const SQLiteReaderError& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was thrown";
    return SQLiteReaderError::openFailed("nothing thrown");
}

// Working folders of the SQLite reader left in this process's session.
std::vector<fs::path> sqliteFolders() {
    std::vector<fs::path> out;
    // Scans the whole session directory and keeps names starting with "sqlite-" (rfind at position
    // 0 is a prefix test), so the list is empty only if no reader in this process still holds a
    // working folder.
    for (const auto& e : fs::directory_iterator(courtleaf::TemporaryStorage::sessionDirectory()))
        if (e.path().filename().string().rfind("sqlite-", 0) == 0) out.push_back(e.path());
    return out;
}

// Replaces a file by a new one (a new inode), as a writer that saves anew does.
void replaceDatabase(const fs::path& path, int rows) {
    // The new database is written beside the target and renamed over it, so the path ends on a
    // fresh inode while open handles keep the old file.
    fs::path fresh = withSuffix(path, ".new");
    // Clears any leftover .new from an earlier call, so the CREATE TABLE below starts from no
    // file.
    fs::remove(fresh);
    testsupport::SQLiteFixture db(fresh);
    db.exec("CREATE TABLE t(x)");
    for (int i = 0; i < rows; ++i) db.exec("INSERT INTO t VALUES (1)");
    db.close();
    fs::rename(fresh, path);
}

}  // namespace

TEST(SQLiteReaderTest, PrivateCopyLivesInAWorkingFolderUntilClosed) {
    TempDir dir("reader");
    testsupport::makeDatabase(dir / "chat.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
    auto reader = SQLiteReader::copying(dir / "chat.db");

    // tempDirectory is only dereferenced after this assertion shows a copying reader has one.
    ASSERT_TRUE(reader->tempDirectory());
    const fs::path folder = *reader->tempDirectory();
    EXPECT_EQ(folder.parent_path(), courtleaf::TemporaryStorage::sessionDirectory());
    EXPECT_EQ(folder.filename().string().rfind("sqlite-", 0), 0u);
    EXPECT_EQ(reader->copyURL(), folder / "chat.db");
    EXPECT_EQ(reader->originalURL(), dir / "chat.db");
    // Masking with perms::all drops the file-type bits, so only the mode is compared: owner read
    // and write only.
    EXPECT_EQ(fs::status(reader->copyURL()).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(reader->copyAttempts(), 1);
    EXPECT_EQ(reader->snapshotIssue(), std::nullopt);
    EXPECT_EQ(reader->walIssue(), std::nullopt);
    EXPECT_EQ(count(*reader, "t"), 2);
    EXPECT_TRUE(reader->sourceUnchanged());

    // close is repeatable: the second call must not throw and leaves the reader closed.
    reader->close();
    EXPECT_TRUE(reader->isClosed());
    EXPECT_FALSE(fs::exists(folder));
    reader->close();
    EXPECT_TRUE(reader->isClosed());

    // Released without a close: the same clean-up.
    auto other = SQLiteReader::copying(dir / "chat.db");
    const fs::path otherFolder = *other->tempDirectory();
    // Dropping the handle destroys the reader, which must remove its folder just as close does.
    other.reset();
    EXPECT_FALSE(fs::exists(otherFolder));
}

TEST(SQLiteReaderTest, PathsThatCannotBeCopiedOrOpened) {
    TempDir dir("readerpaths");
    // Three non-regular kinds: a directory, a symlink to nothing and a FIFO.
    fs::create_directory(dir / "folder.db");
    fs::create_symlink(dir / "nowhere", dir / "dangling.db");
    // Opening a FIFO for reading blocks until a writer appears, so this case shows the reader
    // refuses by file type before reading.
    ASSERT_EQ(mkfifo((dir / "fifo.db").c_str(), 0600), 0);

    auto missing = thrownBy([&] { SQLiteReader::copying(dir / "missing.db"); });
    EXPECT_EQ(missing.kind(), SQLiteReaderError::Case::fileNotFound);
    // A missing file has its own kind, fileNotFound, and the full path in its message; the
    // non-regular cases below carry only the file name.
    EXPECT_EQ(missing.message(), "Database not found: " + (dir / "missing.db").string());
    EXPECT_EQ(thrownBy([&] { SQLiteReader::inPlace(dir / "missing.db"); }).message(),
              "Database not found: " + (dir / "missing.db").string());

    for (const char* name : {"folder.db", "dangling.db", "fifo.db"}) {
        // The copying factory words its failures "Could not copy", the in-place factory "Could not
        // open".
        EXPECT_EQ(thrownBy([&] { SQLiteReader::copying(dir / name); }).message(),
                  std::string("Could not copy database: ") + name + " is not a regular file");
        EXPECT_EQ(thrownBy([&] { SQLiteReader::inPlace(dir / name); }).message(),
                  std::string("Could not open database: ") + name + " is not a regular file");
    }
    // None of these failures leaves a working folder behind.
    EXPECT_TRUE(sqliteFolders().empty());
}

TEST(SQLiteReaderTest, PermissionRefused) {
    TempDir dir("readerperm");
    testsupport::makeDatabase(dir / "locked" / "db.sqlite", "CREATE TABLE t(x)");
    // The parent is opened to everyone so the unprivileged child reaches "locked", where the 0700
    // mode stops it.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir / "locked", fs::perms(0700));  // the child may not search it
    // The lambda's return becomes result.exitCode: 1 or 2 mark a wrong message, 3 that the
    // in-place open did not throw, 0 that both messages matched.
    auto result = testsupport::runUnprivileged([&] {
        try {
            SQLiteReader::copying(dir / "locked" / "db.sqlite");
        } catch (const SQLiteReaderError& e) {
            if (e.message() != "Could not copy database: db.sqlite: permission denied") return 1;
        }
        try {
            SQLiteReader::inPlace(dir / "locked" / "db.sqlite");
        } catch (const SQLiteReaderError& e) {
            // The in-place factory reports the same refusal as "not a regular file", not as
            // permission denied.
            if (e.message() != "Could not open database: db.sqlite is not a regular file") return 2;
            return 0;
        }
        return 3;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(SQLiteReaderTest, AFileThatIsNoDatabaseFailsInTheSchemaRead) {
    TempDir dir("readerjunk");
    // 8192 bytes of 'j' form a file without a SQLite header; the failure only surfaces when the
    // schema is first read, and the copying reader must still remove its folder.
    testsupport::writeFile(dir / "junk.db", std::string(8192, 'j'));
    auto error = thrownBy([&] { SQLiteReader::copying(dir / "junk.db"); });
    EXPECT_EQ(error.message(), "Could not open database: file is not a database");
    EXPECT_TRUE(sqliteFolders().empty());
    EXPECT_EQ(thrownBy([&] { SQLiteReader::inPlace(dir / "junk.db"); }).message(),
              "Could not open database: file is not a database");
}

TEST(SQLiteReaderTest, CopyIncludesTheChangesInTheLog) {
    TempDir dir("readerwal");
    makeWALDatabase(dir / "db.sqlite", 3, 4);
    // The source log is kept byte for byte before the reader runs, for the comparison after close.
    const std::string wal = testsupport::readFile(dir / "db.sqlite-wal");
    ASSERT_FALSE(wal.empty());

    auto reader = SQLiteReader::copying(dir / "db.sqlite");
    // 3 rows in the file plus 4 in the log: 7 only if the -wal was copied along.
    EXPECT_EQ(count(*reader, "t"), 7);
    EXPECT_EQ(reader->walIssue(), std::nullopt);
    // The copy keeps its own -wal beside it in the working folder.
    EXPECT_TRUE(fs::exists(withSuffix(reader->copyURL(), "-wal")));
    reader->close();
    EXPECT_EQ(testsupport::readFile(dir / "db.sqlite-wal"), wal) << "the source's log is never checkpointed";
}

TEST(SQLiteReaderTest, DatabaseGivenAsALinkKeepsItsLogChanges) {
    TempDir dir("readerlink");
    makeWALDatabase(dir / "real" / "Photos.sqlite", 2, 5);
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "real" / "Photos.sqlite", dir / "elsewhere" / "link.sqlite");

    auto reader = SQLiteReader::copying(dir / "elsewhere" / "link.sqlite");
    // The copy takes the link's name, not the target's "Photos.sqlite".
    EXPECT_EQ(reader->copyURL().filename(), "link.sqlite");
    // 2 + 5 = 7 shows the -wal beside the link's target was taken.
    EXPECT_EQ(count(*reader, "t"), 7);
    EXPECT_EQ(reader->walIssue(), std::nullopt);

    // Sidecars beside the link itself are not SQLite's and are not taken.
    reader->close();
    testsupport::writeFile(dir / "elsewhere" / "link.sqlite-wal", "junk beside the link");
    reader = SQLiteReader::copying(dir / "elsewhere" / "link.sqlite");
    // Still 7 with no WAL issue, so the junk file beside the link was ignored.
    EXPECT_EQ(count(*reader, "t"), 7);
    EXPECT_EQ(reader->walIssue(), std::nullopt);
}

TEST(SQLiteReaderTest, SidecarsThatAreNotFiles) {
    TempDir dir("readerside");
    makeCheckpointedWALDatabase(dir / "db.sqlite", 2);
    fs::create_directory(dir / "db.sqlite-wal");
    auto reader = SQLiteReader::copying(dir / "db.sqlite");
    // A directory in place of the -wal is reported as an issue, yet the reader opens and reads the
    // 2 checkpointed rows.
    EXPECT_EQ(reader->walIssue(), "db.sqlite-wal is not a regular file");
    EXPECT_EQ(count(*reader, "t"), 2);
    reader->close();

    fs::remove(dir / "db.sqlite-wal");
    fs::create_directory(dir / "db.sqlite-shm");
    reader = SQLiteReader::copying(dir / "db.sqlite");
    // A -shm that is not a file raises no issue.
    EXPECT_EQ(reader->walIssue(), std::nullopt);
    EXPECT_EQ(count(*reader, "t"), 2);
}

TEST(SQLiteReaderTest, DamagedLogOfTheCopyIsNoted) {
    TempDir dir("readerdamaged");
    makeWALDatabase(dir / "db.sqlite", 1, 3);
    std::string wal = testsupport::readFile(dir / "db.sqlite-wal");
    // Cutting the last 10 bytes leaves the final frame incomplete.
    testsupport::writeFile(dir / "db.sqlite-wal", wal.substr(0, wal.size() - 10));
    auto reader = SQLiteReader::copying(dir / "db.sqlite");
    EXPECT_EQ(reader->walIssue(), "db.sqlite-wal is damaged: the last frame is incomplete");
    EXPECT_GE(count(*reader, "t"), 1);  // SQLite applies what it can
}

TEST(SQLiteReaderTest, SourceThatKeepsChangingWhileCopied) {
    TempDir dir("readerchange");
    testsupport::makeDatabase(dir / "db.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    std::vector<int> attemptsSeen;
    // The third argument is a hook called with the 1-based attempt number; replacing the source
    // every time keeps all 3 attempts inconsistent.
    auto reader = SQLiteReader::copying(dir / "db.sqlite", 3, [&](int k) {
        attemptsSeen.push_back(k);
        replaceDatabase(dir / "db.sqlite", 10 + k);
    });
    EXPECT_EQ(attemptsSeen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(reader->copyAttempts(), 3);
    EXPECT_EQ(reader->snapshotIssue(),
              "db.sqlite changed while it was being copied (3 attempts); the newest messages may be missing");
    // Attempt k's hook writes 10 + k rows; the copy kept from attempt 3 holds the 12 rows written
    // by attempt 2's hook, then attempt 3's hook changed the source again.
    EXPECT_EQ(count(*reader, "t"), 12);  // the copy made in the last attempt

    // A requested number of 0 makes one attempt.
    reader = SQLiteReader::copying(dir / "db.sqlite", 0, [&](int k) { replaceDatabase(dir / "db.sqlite", k); });
    EXPECT_EQ(reader->copyAttempts(), 1);
    EXPECT_EQ(reader->snapshotIssue(),
              "db.sqlite changed while it was being copied (1 attempts); the newest messages may be missing");
}

TEST(SQLiteReaderTest, SourceThatSettlesIsCopiedAgainUntilConsistent) {
    TempDir dir("readersettle");
    makeWALDatabase(dir / "db.sqlite", 1, 1);
    auto reader = SQLiteReader::copying(dir / "db.sqlite", 3, [&](int k) {
        // Only the first attempt is disturbed, so the second copy is consistent and no issue is
        // reported.
        if (k != 1) return;
        // A writer appends to the log while the first copy is made.
        testsupport::SQLiteFixture writer(dir / "db.sqlite");
        writer.walMode().exec("INSERT INTO t VALUES (42), (43)");
        writer.close(true);
    });
    EXPECT_EQ(reader->copyAttempts(), 2);
    EXPECT_EQ(reader->snapshotIssue(), std::nullopt);
    // 1 row in the file, 1 in the log and 2 from the writer: the kept copy includes the writer's
    // rows.
    EXPECT_EQ(count(*reader, "t"), 4);
}

TEST(SQLiteReaderTest, CopyingNeverTouchesTheSourcesAccessTimes) {
    TempDir dir("readeratime");
    makeWALDatabase(dir / "db.sqlite", 2, 2);
    const timespec past[2] = {{946684800, 0}, {0, UTIME_OMIT}};  // atime 2000-01-01, mtime kept
    // The empty suffix stands for the main file itself.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto p = withSuffix(dir / "db.sqlite", suffix);
        // A -shm need not exist after the fixture closes, so missing sidecars are skipped here and
        // in the check below.
        if (fs::exists(p)) {
            ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), past, 0), 0);
        }
    }
    SQLiteReader::copying(dir / "db.sqlite")->close();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto p = withSuffix(dir / "db.sqlite", suffix);
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) {
            // Only the seconds of the access time are compared.
            EXPECT_EQ(st.st_atim.tv_sec, 946684800) << p;
        }
    }
}

TEST(SQLiteReaderTest, LogLessWALDatabaseOpensImmutable) {
    TempDir dir("readerimmutable");
    makeCheckpointedWALDatabase(dir / "db.sqlite", 3);
    ASSERT_FALSE(fs::exists(dir / "db.sqlite-wal"));

    // The call returns the result code together with the raw handle, which the test must close
    // itself.
    auto [rc, db] = SQLiteReader::openConnection(dir / "db.sqlite", true);
    ASSERT_EQ(rc, SQLITE_OK);
    // With no -wal beside the file, the connection is read-only.
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), 1);
    sqlite3_close_v2(db);

    // In place: read without creating a -wal or -shm beside the file.
    auto reader = SQLiteReader::inPlace(dir / "db.sqlite");
    EXPECT_EQ(count(*reader, "t"), 3);
    EXPECT_FALSE(fs::exists(dir / "db.sqlite-wal"));
    EXPECT_FALSE(fs::exists(dir / "db.sqlite-shm"));
    reader->close();

    // The same for a private copy: its folder holds the copy alone.
    reader = SQLiteReader::copying(dir / "db.sqlite");
    EXPECT_EQ(count(*reader, "t"), 3);
    // Exactly one entry: no -wal or -shm was created beside the copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(*reader->tempDirectory()), fs::directory_iterator()), 1);
    reader->close();

    // An empty -wal counts as none; a non-empty one is opened by path.
    testsupport::writeFile(dir / "db.sqlite-wal", "");
    std::tie(rc, db) = SQLiteReader::openConnection(dir / "db.sqlite", true);
    // An empty -wal still gives a read-only connection.
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), 1);
    sqlite3_close_v2(db);

    TempDir other("readerwritable");
    makeWALDatabase(other / "db.sqlite", 1, 1);
    std::tie(rc, db) = SQLiteReader::openConnection(other / "db.sqlite", true);
    // With a non-empty -wal and true, the connection is not read-only; with false it is, as the
    // next open shows.
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), 0);
    sqlite3_close_v2(db);
    std::tie(rc, db) = SQLiteReader::openConnection(other / "db.sqlite", false);
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), 1);
    sqlite3_close_v2(db);
}

TEST(SQLiteReaderTest, ImmutableOpenOfAPathThatNeedsEscaping) {
    TempDir dir("readeruri");
    // A space, '?', '#', "%20" and a non-ASCII letter all carry meaning in SQLite URI filenames,
    // so opening this path through a URI needs escaping; the count shows the right file was read.
    const fs::path path = dir / "a b?c#d%20é.sqlite";
    makeCheckpointedWALDatabase(path, 2);
    auto reader = SQLiteReader::inPlace(path);
    EXPECT_EQ(count(*reader, "t"), 2);
}

TEST(SQLiteReaderTest, HardenedReadersRefuseViewsWritesAndAttachments) {
    TempDir dir("readerharden");
    testsupport::makeDatabase(dir / "db.sqlite",
                              "CREATE TABLE t(x); INSERT INTO t VALUES (1); CREATE VIEW v AS SELECT x FROM t;");
    auto reader = SQLiteReader::copying(dir / "db.sqlite");
    // A query through a view is refused.
    EXPECT_THROW(count(*reader, "v"), SQLiteReaderError);
    auto write = thrownBy([&] { reader->query("INSERT INTO t VALUES (2)", {}, [](const SQLiteRow&) {}); });
    EXPECT_EQ(write.kind(), SQLiteReaderError::Case::stepFailed);
    EXPECT_EQ(write.message(), "SQL step failed: attempt to write a readonly database");
    // ATTACH fails; the next test shows the attached-database limit is 0.
    EXPECT_THROW(reader->query("ATTACH DATABASE ':memory:' AS other", {}, [](const SQLiteRow&) {}),
                 SQLiteReaderError);
    // Strict limits: at most 16 function arguments.
    EXPECT_THROW(reader->query("SELECT max(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17)", {}, [](const SQLiteRow&) {}),
                 SQLiteReaderError);
    // After the refusals the reader still works and the insert had no effect.
    EXPECT_EQ(count(*reader, "t"), 1);
}

TEST(SQLiteReaderTest, HardeningSwitchesTriggersOffAndSetsLimits) {
    TempDir dir("readerlimits");
    testsupport::makeDatabase(dir / "db.sqlite",
                              "CREATE TABLE t(x); CREATE TABLE log(y);"
                              "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.x); END;");
    // A null handle yields -1; a real connection below yields 0.
    EXPECT_EQ(CLHardenSQLiteConnection(nullptr), -1);

    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "db.sqlite").c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // A negative new value only reads a limit, giving the library defaults to compare against.
    const int defaultLike = sqlite3_limit(plain, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    const int defaultArgs = sqlite3_limit(plain, SQLITE_LIMIT_FUNCTION_ARG, -1);
    sqlite3_close_v2(plain);

    for (bool strict : {false, true}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir / "db.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(CLHardenSQLiteConnection(db), 0);
        // Hardens the same connection in both modes; strict only changes some of the limits.
        SQLiteReader::harden(db, strict);
        int on = -1;
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &on);
        EXPECT_EQ(on, 0);
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
        EXPECT_EQ(on, 1);
        // The insert succeeds because this connection was opened read-write; with triggers off,
        // the AFTER INSERT trigger does not write to log.
        ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);

        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1), 536870912);
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1), strict ? 1000000 : 100000000);
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, -1), strict ? 200 : 1000);
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, -1), strict ? 50 : 500);
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1), 0);
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, -1), 1);
        // Without strict, the LIKE-pattern and function-argument limits stay at the library
        // defaults.
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1), strict ? 2000 : defaultLike);
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, -1), strict ? 16 : defaultArgs);
        sqlite3_close_v2(db);
    }
    // One insert per loop pass gives 2 rows.
    EXPECT_EQ(testsupport::queryInt(dir / "db.sqlite", "SELECT count(*) FROM t"), 2);
    EXPECT_EQ(testsupport::queryInt(dir / "db.sqlite", "SELECT count(*) FROM log"), 0) << "the trigger never fired";
}

TEST(SQLiteReaderTest, IdentityCheckSeesReplacedFilesAndNewLogs) {
    TempDir dir("readeridentity");
    testsupport::makeDatabase(dir / "db.sqlite", "CREATE TABLE t(x)");
    auto reader = SQLiteReader::inPlace(dir / "db.sqlite");
    EXPECT_TRUE(reader->sourceUnchanged());
    // A new -wal beside an in-place source counts as a change; removing it restores the identity.
    testsupport::writeFile(dir / "db.sqlite-wal", "x");
    EXPECT_FALSE(reader->sourceUnchanged());
    fs::remove(dir / "db.sqlite-wal");
    EXPECT_TRUE(reader->sourceUnchanged());
    // Replacing the file gives a new inode, which the check sees.
    replaceDatabase(dir / "db.sqlite", 1);
    EXPECT_FALSE(reader->sourceUnchanged());

    auto copy = SQLiteReader::copying(dir / "db.sqlite");
    EXPECT_TRUE(copy->sourceUnchanged());
    replaceDatabase(dir / "db.sqlite", 2);
    EXPECT_TRUE(copy->sourceUnchanged()) << "a private copy tests the copy";
    // Replacing the private copy itself is what flips the result.
    replaceDatabase(copy->copyURL(), 3);
    EXPECT_FALSE(copy->sourceUnchanged());

    // A missing path and a directory both have no identity.
    EXPECT_EQ(SQLiteReader::fileIdentity(dir / "missing"), std::nullopt);
    EXPECT_EQ(SQLiteReader::fileIdentity(dir.path()), std::nullopt);
}

TEST(SQLiteReaderTest, CopyNameFallsBackForAnEmptyLastComponent) {
    EXPECT_EQ(SQLiteReader::privateCopyName("/a/chat.db"), "chat.db");
    // A trailing slash leaves an empty last component, so the fallback name is used.
    EXPECT_EQ(SQLiteReader::privateCopyName("/a/b/"), "database.sqlite");
}
