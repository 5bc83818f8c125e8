/*
 * Wraps one read-write SQLite connection for building test databases: SQL goes through exec, and
 * walMode with close(true) can leave uncommitted-to-main changes in the -wal file on disk. Two
 * free functions give one-shot creation and a read-only single-value check. The fixture owns its
 * handle and releases it in the destructor unless close already did.
 */
#include "support/SQLiteFixture.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace testsupport {

SQLiteFixture::SQLiteFixture(const std::filesystem::path& path) {
    // SQLite creates the database file but not its folders, so the parent path is made first.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // On failure sqlite3_open_v2 can still hand back a handle that carries the message and
        // must be closed; a null handle means allocation failed.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot create fixture database: " + msg);
    }
}

SQLiteFixture::~SQLiteFixture() { close(); }

SQLiteFixture& SQLiteFixture::exec(std::string_view sql) {
    char* err = nullptr;
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("fixture SQL failed: " + msg + " in: " + text.substr(0, 200));
    }
    return *this;
}

SQLiteFixture& SQLiteFixture::walMode() {
    exec("PRAGMA journal_mode=WAL;");
    // A threshold of 0 turns automatic checkpoints off, so committed pages stay in the -wal file
    // instead of moving into the main file.
    sqlite3_wal_autocheckpoint(db_, 0);
    return *this;
}

void SQLiteFixture::close(bool keepWal) {
    // The guard makes close callable twice: the destructor calls it again after an explicit close.
    if (!db_) return;
    if (keepWal) {
        int off = 1;
        // Persisting the WAL stops the -wal file being deleted, and NO_CKPT_ON_CLOSE stops the
        // last checkpoint from folding it into the main file.
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &off);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void makeDatabase(const std::filesystem::path& path, std::string_view sql) {
    SQLiteFixture f(path);
    f.exec(sql);
}

// Opens read-only so a check cannot change the file; only the first column of the first row is
// read, and a query that returns no row yields 0.
long long queryInt(const std::filesystem::path& path, std::string_view sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path.string());
    }
    sqlite3_stmt* st = nullptr;
    std::string text(sql);
    long long v = 0;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error("query failed: " + msg);
    }
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

}  // namespace testsupport
