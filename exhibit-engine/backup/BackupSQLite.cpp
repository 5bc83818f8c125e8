/*
 * Wraps one SQLite connection to a catalogue copy. The constructor opens and hardens it and ties
 * SQLite's progress callback to a shared query guard. Each query brackets its stepping with the
 * guard's begin and end, so the guard's deadline and stop check apply only while a statement runs.
 * The two column readers turn the current row's values into owned bytes or repaired text.
 */
#include "exhibit-engine/backup/BackupSQLite.h"

#include <sqlite3.h>

#include <climits>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Text.h"

namespace courtleaf {

BackupSQLite::BackupSQLite(const std::filesystem::path& url) : queryGuard_(std::make_shared<SQLiteQueryGuard>()) {
    // Any open failure closes whatever handle came back (closing null is a no-op) and reports
    // SQLite's message, or only the code when there is no handle.
    auto [code, handle] = SQLiteReader::openConnection(url, false);
    if (code != SQLITE_OK) {
        std::string message =
            handle ? std::string(sqlite3_errmsg(handle)) : "open failed (" + std::to_string(code) + ")";
        sqlite3_close_v2(handle);
        throw Failure(std::move(message));
    }
    db_ = handle;
    SQLiteReader::harden(db_, false);
    // The handler gets the guard's raw pointer; the destructor closes db_ before the member
    // holding the guard is destroyed.
    sqlite3_progress_handler(db_, SQLiteQueryGuard::progressInterval, &SQLiteQueryGuard::progressHandler,
                             queryGuard_.get());
    queryGuard_->begin();
    // Reads the schema once under the guard, between the two harden calls; its result is ignored,
    // so a failure here does not stop construction.
    sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    queryGuard_->end();
    SQLiteReader::harden(db_, true);
}

BackupSQLite::~BackupSQLite() {
    if (db_) sqlite3_close_v2(db_);
}

void BackupSQLite::query(std::string_view sql, const std::vector<std::string>& bindings, const RowCallback& row) {
    if (!db_) throw Failure("closed");
    sqlite3_stmt* statement = nullptr;
    // A length beyond INT_MAX cannot be passed to prepare. Empty or comment-only text prepares as
    // OK with no statement, and is refused too.
    const int prepared = sql.size() > static_cast<std::size_t>(INT_MAX)
                             ? SQLITE_TOOBIG
                             : sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (prepared != SQLITE_OK || !statement) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        throw Failure(std::move(message));
    }
    SQLiteQueryGuard& guard = *queryGuard_;
    // Declared only once a statement exists, so its destructor ends the guard and finalises on
    // return, on Failure and on whatever the callback throws.
    struct Finish {
        sqlite3_stmt* statement;
        SQLiteQueryGuard& guard;
        ~Finish() {
            guard.end();
            sqlite3_finalize(statement);
        }
    } finish{statement, guard};

    int parameter = 1;
    for (const auto& text : bindings)
        sqlite3_bind_text64(statement, parameter++, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);

    guard.begin();
    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            row(statement);
            continue;
        }
        if (rc == SQLITE_DONE) return;
        // An interrupt counts as cancellation only when the guard's stop says so; a deadline
        // interrupt or any other code is a Failure.
        if (rc == SQLITE_INTERRUPT && guard.stop == SQLiteQueryGuard::Stop::cancelled) throw Cancelled();
        throw Failure(sqlite3_errmsg(db_));
    }
}

std::optional<std::vector<std::uint8_t>> BackupSQLite::columnData(sqlite3_stmt* statement, int index) {
    // The type is checked first because a zero-length blob also yields a null pointer; this keeps
    // NULL apart from empty.
    if (sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
    const int length = sqlite3_column_bytes(statement, index);
    if (!bytes || length <= 0) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

std::string BackupSQLite::columnText(sqlite3_stmt* statement, int index) {
    // The byte count is used so embedded NUL bytes survive into the repair.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    if (!text) return {};
    return platform::text::repairUTF8(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))));
}

}  // namespace courtleaf
