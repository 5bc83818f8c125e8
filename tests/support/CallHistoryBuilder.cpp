/*
 * Writes call-history fixtures: the constructor builds ZCALLRECORD in the shape Options asks for,
 * and add() inserts one Row with a statement built for that same shape. Both read the same
 * options, so rows fit the table their builder made.
 */
#include "support/CallHistoryBuilder.h"

#include <sqlite3.h>

#include <stdexcept>

namespace testsupport {

CallHistoryBuilder::CallHistoryBuilder(const std::filesystem::path& path) : CallHistoryBuilder(path, Options{}) {}

CallHistoryBuilder::CallHistoryBuilder(const std::filesystem::path& path, Options options)
    : options_(options), db_(path) {
    // Fixtures need no durability: no syncs, the rollback journal in memory.
    db_.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
    // Z_METADATA is created before any option check, so it exists even with noTable.
    db_.exec("CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);");
    if (options.noTable) return;
    // onlyDate gives a table with the single ZDATE column and no primary key.
    if (options.onlyDate) {
        db_.exec("CREATE TABLE ZCALLRECORD (ZDATE TIMESTAMP);");
        return;
    }
    std::string sql = "CREATE TABLE ZCALLRECORD (";
    if (!options.noPrimaryKey) sql += "Z_PK INTEGER PRIMARY KEY, ";
    sql += "Z_ENT INTEGER, Z_OPT INTEGER, ZANSWERED INTEGER, ZCALLTYPE INTEGER, ZORIGINATED INTEGER";
    if (!options.noDate) sql += ", ZDATE TIMESTAMP";
    sql += ", ZDURATION FLOAT, ZADDRESS BLOB, ZSERVICE_PROVIDER VARCHAR, ZUNIQUE_ID VARCHAR);";
    db_.exec(sql);
}

void CallHistoryBuilder::add(const Row& row) {
    std::string sql;
    std::vector<Cell> values;
    if (options_.onlyDate) {
        sql = "INSERT INTO ZCALLRECORD (ZDATE) VALUES (?)";
        values = {row.date};
    } else {
        sql = "INSERT INTO ZCALLRECORD (";
        std::string marks;
        if (!options_.noPrimaryKey) {
            sql += "Z_PK, ";
            marks += "?, ";
            // Z_PK is the row's pk or the running counter; the counter then moves one past the
            // value used, e.g. a row with pk 10 makes the next row without a pk get 11.
            values.push_back(Cell::integer(row.pk.value_or(nextPK_)));
            nextPK_ = row.pk.value_or(nextPK_) + 1;
        }
        // Z_ENT and Z_OPT are not inserted.
        sql += "ZANSWERED, ZCALLTYPE, ZORIGINATED, ZDURATION, ZADDRESS, ZSERVICE_PROVIDER, ZUNIQUE_ID";
        marks += "?, ?, ?, ?, ?, ?, ?";
        values.insert(values.end(), {row.answered, row.callType, row.originated, row.duration, row.address,
                                     row.serviceProvider, row.uniqueID});
        if (!options_.noDate) {
            sql += ", ZDATE";
            marks += ", ?";
            values.push_back(row.date);
        }
        sql += ") VALUES (" + marks + ")";
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db_.handle()));
    // Parameters are 1-based; each Cell alternative picks its bind call and any other alternative
    // binds NULL. SQLITE_TRANSIENT makes SQLite copy text and blobs.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        const auto& v = values[i].value;
        if (auto* n = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(statement, at, *n);
        else if (auto* d = std::get_if<double>(&v)) sqlite3_bind_double(statement, at, *d);
        else if (auto* t = std::get_if<std::string>(&v))
            sqlite3_bind_text(statement, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
        else if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v))
            sqlite3_bind_blob(statement, at, b->data(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(statement, at);
    }
    const int rc = sqlite3_step(statement);
    // Finalized before the result check so the statement is freed on failure too.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.handle()));
}

}  // namespace testsupport
