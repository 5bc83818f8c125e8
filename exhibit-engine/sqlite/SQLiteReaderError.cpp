/*
 * Builds the five kinds of SQLiteReaderError through static factories. Each factory pairs a Case
 * with a detail (the path or SQLite's message), keeps the SQL text for prepareFailed only, and
 * prefixes the detail with a fixed phrase to form the message the user reads. The private
 * constructor repairs all three strings to UTF-8, so the factories pass raw input through.
 * toString maps each Case to its enumerator's name.
 */
#include "exhibit-engine/sqlite/SQLiteReaderError.h"

#include <utility>

#include "platform/Text.h"

namespace courtleaf {

SQLiteReaderError::SQLiteReaderError(Case c, std::string detail, std::string sql, std::string message)
    // Paths and SQLite's messages may carry bytes that are not UTF-8 (a file
    // name, a hostile schema's names); the texts the user reads never do.
    : case_(c),
      detail_(platform::text::repairUTF8(detail)),
      sql_(platform::text::repairUTF8(sql)),
      message_(platform::text::repairUTF8(message)) {}

SQLiteReaderError SQLiteReaderError::fileNotFound(std::string path) {
    // The text is built before the path is moved into the constructor, so it still sees the whole
    // path.
    std::string text = "Database not found: " + path;
    return SQLiteReaderError(Case::fileNotFound, std::move(path), {}, std::move(text));
}

SQLiteReaderError SQLiteReaderError::copyFailed(std::string message) {
    std::string text = "Could not copy database: " + message;
    return SQLiteReaderError(Case::copyFailed, std::move(message), {}, std::move(text));
}

SQLiteReaderError SQLiteReaderError::openFailed(std::string message) {
    std::string text = "Could not open database: " + message;
    return SQLiteReaderError(Case::openFailed, std::move(message), {}, std::move(text));
}

SQLiteReaderError SQLiteReaderError::prepareFailed(std::string sql, std::string message) {
    // For example, message "no such table: x" and sql "SELECT * FROM x" give "SQL error no such
    // table: x in: SELECT * FROM x"; the SQL is also kept apart for sql().
    std::string text = "SQL error " + message + " in: " + sql;
    return SQLiteReaderError(Case::prepareFailed, std::move(message), std::move(sql), std::move(text));
}

SQLiteReaderError SQLiteReaderError::stepFailed(std::string message) {
    std::string text = "SQL step failed: " + message;
    return SQLiteReaderError(Case::stepFailed, std::move(message), {}, std::move(text));
}

const char* toString(SQLiteReaderError::Case c) {
    switch (c) {
        case SQLiteReaderError::Case::fileNotFound: return "fileNotFound";
        case SQLiteReaderError::Case::copyFailed: return "copyFailed";
        case SQLiteReaderError::Case::openFailed: return "openFailed";
        case SQLiteReaderError::Case::prepareFailed: return "prepareFailed";
        case SQLiteReaderError::Case::stepFailed: return "stepFailed";
    }
    // Reached only for a value outside the named enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace courtleaf
