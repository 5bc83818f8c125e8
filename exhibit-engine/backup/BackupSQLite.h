#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/sqlite/SQLiteQueryGuard.h"

struct sqlite3;
struct sqlite3_stmt;

namespace courtleaf {

// One read-only, hardened connection to a private copy of a backup's
// catalogue. No lock of its own: its owner (the opened backup) serialises
// every call. Each statement runs under the guard's deadline (120 seconds by
// default) and stop check.
class BackupSQLite {
public:
    using Failure = BackupSQLiteFailure;
    using RowCallback = std::function<void(sqlite3_stmt*)>;

    // Opens the file read-only (never creating it). Throws Failure.
    explicit BackupSQLite(const std::filesystem::path& url);
    ~BackupSQLite();
    BackupSQLite(const BackupSQLite&) = delete;
    BackupSQLite& operator=(const BackupSQLite&) = delete;

    // Prepares, binds the texts to ?1..?n, and steps, calling `row` for every
    // row. Throws Failure, Cancelled (the stop check asked) or what the
    // callback throws; the statement is finalised and the deadline reset on
    // every path.
    void query(std::string_view sql, const std::vector<std::string>& bindings, const RowCallback& row);

    // A column's bytes; none for NULL, empty for a zero-length value.
    static std::optional<std::vector<std::uint8_t>> columnData(sqlite3_stmt* statement, int index);
    // A column's text (invalid UTF-8 repaired); empty for NULL.
    static std::string columnText(sqlite3_stmt* statement, int index);

    SQLiteQueryGuard& queryGuard() { return *queryGuard_; }
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::shared_ptr<SQLiteQueryGuard> queryGuard_;
};

}  // namespace courtleaf
