#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteQueryGuard.h"
#include "exhibit-engine/sqlite/SQLiteReaderError.h"
#include "exhibit-engine/sqlite/SQLiteRow.h"
#include "exhibit-engine/sqlite/SQLiteValue.h"

struct sqlite3;

// Sets defensive mode on and trusted schema, triggers and views off.
// Answers -1 for a null handle, else how many of the four settings failed.
extern "C" int CLHardenSQLiteConnection(sqlite3* db);

namespace courtleaf {

// One hardened, query-only connection to a SQLite database, opened on a
// private copy (the database with its -wal and -shm, copied into a working
// folder of the temporary storage, again while the source keeps changing) or
// in place on a file the caller already owns. Nothing is ever written through
// it. Shared by reference (std::shared_ptr).
//
// Threads: no thread of its own; one caller at a time. close() and isClosed()
// take `lock`; queries do not: callers that share a reader hold `lock` around
// each series of queries, which keeps a close out of their statements.
class SQLiteReader {
public:
    using Identity = std::array<std::uint64_t, 2>;  // device, inode
    struct OpenedIdentity {
        std::optional<Identity> main;
        std::optional<Identity> wal;
    };
    using RowCallback = std::function<void(const SQLiteRow&)>;

    static constexpr int defaultAttempts = 3;

    // A reader on a private copy. `onAttempt` is told the 1-based number of
    // each copy attempt when it ends. Throws SQLiteReaderError.
    static std::shared_ptr<SQLiteReader> copying(const std::filesystem::path& database,
                                                 int attempts = defaultAttempts,
                                                 std::function<void(int)> onAttempt = {});
    // A reader on the file itself (only for files that are already private).
    static std::shared_ptr<SQLiteReader> inPlace(const std::filesystem::path& database);

    ~SQLiteReader();
    SQLiteReader(const SQLiteReader&) = delete;
    SQLiteReader& operator=(const SQLiteReader&) = delete;

    // Closes the connection and removes the private copy's folder. Harmless twice.
    void close();
    bool isClosed();
    // True while the opened file and its -wal are the same files as at opening
    // (for a private copy: the copy's files).
    bool sourceUnchanged() const;

    const std::filesystem::path& originalURL() const { return originalURL_; }
    const std::filesystem::path& copyURL() const { return copyURL_; }
    const std::optional<std::filesystem::path>& tempDirectory() const { return tempDirectory_; }
    int copyAttempts() const { return copyAttempts_; }
    const std::optional<std::string>& snapshotIssue() const { return snapshotIssue_; }
    const std::optional<std::string>& walIssue() const { return walIssue_; }
    const OpenedIdentity& openedIdentity() const { return openedIdentity_; }

    // --- Queries -----------------------------------------------------------

    // Runs one statement under the guard's deadline and stop check, handing
    // each row to `row`. Throws SQLiteReaderError, Cancelled, or whatever the
    // callback throws; the statement is finalized in every case.
    void query(std::string_view sql, const std::vector<SQLiteValue>& bindings, const RowCallback& row);

    // The present values of `map` (returning std::optional<T>) in row order.
    template <class Map>
    auto rows(std::string_view sql, const std::vector<SQLiteValue>& bindings, Map&& map)
        -> std::vector<typename std::invoke_result_t<Map&, const SQLiteRow&>::value_type> {
        std::vector<typename std::invoke_result_t<Map&, const SQLiteRow&>::value_type> out;
        query(sql, bindings, [&](const SQLiteRow& r) {
            auto value = map(r);
            if (value) out.push_back(std::move(*value));
        });
        return out;
    }

    // Lower-cased column names of a table, asked once per table and cached
    // (an empty set too). Query failures give what was collected; a stop
    // check's Cancelled still ends it.
    std::set<std::string> columns(std::string_view table);
    // "qualifier.column AS label" when the table has the column, else
    // "NULL AS label"; the label is the alias or the column name.
    std::string columnOrNull(std::string_view column, std::string_view table, std::string_view qualifier,
                             std::optional<std::string_view> alias = std::nullopt);
    // The given names the database has no table for, in the given order and form.
    std::vector<std::string> missingTables(const std::vector<std::string>& tables);
    bool hasTable(std::string_view table);
    // hasTable, but false on a failure.
    bool tableExists(std::string_view table);

    double queryTimeout() const { return queryGuard_->timeout; }
    void setQueryTimeout(double seconds) { queryGuard_->timeout = seconds; }
    void setStopCheck(std::function<bool()> stopCheck) { queryGuard_->stopCheck = std::move(stopCheck); }

    // --- Opening and hardening (also for connections of other readers) -----

    // Defensive mode, no trusted schema, triggers or views, and limits; the
    // strict form is for query-only reading, the loose one for rebuilds.
    static void harden(sqlite3* db, bool strict);
    static void harden(sqlite3* db) { harden(db, false); }
    // SQLite's result code and handle. A write-ahead-log database without a
    // non-empty -wal opens immutable and read-only; never with the create flag.
    static std::pair<int, sqlite3*> openConnection(const std::filesystem::path& path, bool writable);
    // A verified (schema read under the guard's budget), hardened, query-only
    // connection. Throws openFailed, removing `removingOnFailure` first.
    static sqlite3* openVerified(const std::filesystem::path& path,
                                 const std::optional<std::filesystem::path>& removingOnFailure,
                                 const std::shared_ptr<SQLiteQueryGuard>& guard);
    // (device, inode) of a regular file itself (a link is not followed).
    static std::optional<Identity> fileIdentity(const std::filesystem::path& path);
    // The name the private copy gets: the path's last component, or
    // "database.sqlite" when that is empty.
    static std::string privateCopyName(const std::filesystem::path& database);

    // --- Write-ahead log check ----------------------------------------------

    // A one-sentence note when the log at `path` is damaged, none when it is
    // absent, empty or sound. Never fails.
    static std::optional<std::string> describeWAL(const std::filesystem::path& path);
    // The check itself on an open descriptor; throws SafeFileError on a read
    // or seek failure.
    static std::optional<std::string> checkWAL(int fd, std::string_view name);
    static std::uint32_t readBigEndianUInt32(std::span<const std::uint8_t> bytes, std::size_t offset);

    // Held by callers that share this reader between threads (see above).
    std::mutex lock;

private:
    SQLiteReader();

    std::filesystem::path originalURL_;
    std::filesystem::path copyURL_;
    std::optional<std::filesystem::path> tempDirectory_;
    sqlite3* db_ = nullptr;
    std::map<std::string, std::set<std::string>> columnCache_;
    std::shared_ptr<SQLiteQueryGuard> queryGuard_;
    int copyAttempts_ = 1;
    std::optional<std::string> snapshotIssue_;
    std::optional<std::string> walIssue_;
    OpenedIdentity openedIdentity_;
};

}  // namespace courtleaf
