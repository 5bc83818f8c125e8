// Queries, rows and table listings of SQLiteReader.
#include <sqlite3.h>

#include <climits>

#include "exhibit-engine/sqlite/SQLiteReader.h"

namespace courtleaf {

namespace {

// Finalizes the statement and puts the deadline back however the query ends.
class RunningStatement {
public:
    RunningStatement(sqlite3_stmt* statement, SQLiteQueryGuard& guard) : statement_(statement), guard_(guard) {}
    // Runs on every exit from query(): normal return, Cancelled, or a throw from a row callback.
    // The guard is ended and the statement finalized each time.
    ~RunningStatement() {
        guard_.end();
        sqlite3_finalize(statement_);
    }
    RunningStatement(const RunningStatement&) = delete;
    RunningStatement& operator=(const RunningStatement&) = delete;

private:
    sqlite3_stmt* statement_;
    SQLiteQueryGuard& guard_;
};

// Binds values to parameters 1, 2, … in vector order, so three values fill ?1 to ?3.
void bind(sqlite3_stmt* statement, const std::vector<SQLiteValue>& bindings) {
    int parameter = 1;
    for (const auto& value : bindings) {
        switch (value.kind()) {
            case SQLiteValue::Kind::integer:
                sqlite3_bind_int64(statement, parameter, value.integerValue());
                break;
            case SQLiteValue::Kind::real: sqlite3_bind_double(statement, parameter, value.realValue()); break;
            case SQLiteValue::Kind::text: {
                const std::string& text = value.textValue();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on
                // the SQLiteValue's string living on.
                sqlite3_bind_text64(statement, parameter, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            case SQLiteValue::Kind::null: sqlite3_bind_null(statement, parameter); break;
        }
        ++parameter;
    }
}

// Without a stopCheck the query never stops early. A stopCheck that throws counts as a stop
// request, so its exception ends the query as Cancelled instead of escaping.
bool stopRequested(const SQLiteQueryGuard& guard) {
    if (!guard.stopCheck) return false;
    try {
        return guard.stopCheck();
    } catch (...) {
        return true;
    }
}

// The stop callback is polled after rows 2000, 4000, and so on; a query returning 1999 rows never
// polls it.
constexpr std::uint64_t rowsBetweenStopChecks = 2000;

}  // namespace

void SQLiteReader::query(std::string_view sql, const std::vector<SQLiteValue>& bindings, const RowCallback& row) {
    // A reader with no open handle reports openFailed with detail "closed".
    if (!db_) throw SQLiteReaderError::openFailed("closed");

    sqlite3_stmt* statement = nullptr;
    // sqlite3_prepare_v2 takes the length as an int. Longer SQL is treated as SQLITE_TOOBIG
    // without calling it.
    int rc = sql.size() > static_cast<std::size_t>(INT_MAX)
                 ? SQLITE_TOOBIG
                 : sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK || !statement) {
        std::string message = sqlite3_errmsg(db_);
        // Finalizing a null statement does nothing, so this is harmless whether or not prepare
        // produced one.
        sqlite3_finalize(statement);
        throw SQLiteReaderError::prepareFailed(std::string(sql), message);
    }

    SQLiteQueryGuard& guard = *queryGuard_;
    // From here on RunningStatement owns the statement, so a throw from bind or makeIndex still
    // finalizes it.
    RunningStatement running(statement, guard);
    bind(statement, bindings);
    // Built once per query and held by reference in every SQLiteRow, so it must outlive the step
    // loop.
    const SQLiteRow::Index index = SQLiteRow::makeIndex(statement);

    // The guard starts after prepare and bind, so only stepping runs under it.
    guard.begin();
    std::uint64_t rowCount = 0;
    for (;;) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            row(SQLiteRow(statement, index));
            // Checked after the callback, so the row that reaches a multiple of 2000 has already
            // been delivered before Cancelled is thrown.
            if (++rowCount % rowsBetweenStopChecks == 0 && stopRequested(guard)) throw Cancelled();
            continue;
        }
        if (rc == SQLITE_DONE) return;
        // An interrupt is told apart by guard.stop: a timeout becomes stepFailed with the guard's
        // message, a cancel becomes Cancelled, and anything else falls through to SQLite's own
        // message.
        if (rc == SQLITE_INTERRUPT && guard.stop == SQLiteQueryGuard::Stop::timedOut)
            throw SQLiteReaderError::stepFailed(guard.timeoutMessage());
        if (rc == SQLITE_INTERRUPT && guard.stop == SQLiteQueryGuard::Stop::cancelled) throw Cancelled();
        throw SQLiteReaderError::stepFailed(sqlite3_errmsg(db_));
    }
}

// Results are cached by lower-cased table name, so "Users" and "users" share one entry, including
// an empty set.
std::set<std::string> SQLiteReader::columns(std::string_view table) {
    std::string key = SQLiteRow::lowercased(table);
    if (auto it = columnCache_.find(key); it != columnCache_.end()) return it->second;

    std::string quoted;
    // Doubles each quote for use inside a quoted identifier: a"b becomes a""b.
    for (char c : table) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    std::set<std::string> names;
    try {
        // Column names are stored lower-cased so callers can test membership with
        // lowercased(column), as columnOrNull does.
        query("PRAGMA table_info(\"" + quoted + "\")", {}, [&](const SQLiteRow& r) {
            if (auto name = r.string("name")) names.insert(SQLiteRow::lowercased(*name));
        });
    } catch (const SQLiteReaderError&) {
        // A table that cannot be listed has no columns we could read.
    }
    columnCache_[key] = names;
    return names;
}

std::string SQLiteReader::columnOrNull(std::string_view column, std::string_view table, std::string_view qualifier,
                                       std::optional<std::string_view> alias) {
    // For example, column "Note", table "t", qualifier "x" and no alias give "x.Note AS Note" when
    // t has a column note, else "NULL AS Note", so the select list keeps its shape either way.
    std::string label(alias ? *alias : column);
    if (columns(table).count(SQLiteRow::lowercased(column)))
        return std::string(qualifier) + "." + std::string(column) + " AS " + label;
    return "NULL AS " + label;
}

// Returns the requested names not present, compared case-insensitively but kept in the caller's
// spelling and order. Query errors propagate.
std::vector<std::string> SQLiteReader::missingTables(const std::vector<std::string>& tables) {
    std::set<std::string> present;
    query("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](const SQLiteRow& r) {
        if (auto name = r.string("name")) present.insert(SQLiteRow::lowercased(*name));
    });
    std::vector<std::string> missing;
    for (const auto& table : tables)
        if (!present.count(SQLiteRow::lowercased(table))) missing.push_back(table);
    return missing;
}

bool SQLiteReader::hasTable(std::string_view table) {
    bool found = false;
    // COLLATE NOCASE folds only ASCII letters, unlike the lowercased comparison in missingTables.
    query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE",
          {SQLiteValue::text(std::string(table))}, [&](const SQLiteRow&) { found = true; });
    return found;
}

// Like hasTable, but any SQLiteReaderError, such as a closed reader, reads as absent.
bool SQLiteReader::tableExists(std::string_view table) {
    try {
        return hasTable(table);
    } catch (const SQLiteReaderError&) {
        return false;
    }
}

}  // namespace courtleaf
