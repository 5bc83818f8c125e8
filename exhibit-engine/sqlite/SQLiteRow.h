#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3_stmt;

namespace courtleaf {

// The current result row handed to a query's row callback; valid only during
// that call. Columns are found by name, case-insensitively (the first of two
// columns whose names agree when lower-cased wins). Unknown columns and NULL
// values answer "absent" (or false, or SQLITE_NULL) instead of failing.
class SQLiteRow {
public:
    // Names compare with ASCII letters folded, so that a lookup by an ASCII
    // name needs no lower-cased copy (rows are many, names few).
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const;
    };
    struct NameEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    using Index = std::unordered_map<std::string, int, NameHash, NameEqual>;

    SQLiteRow(sqlite3_stmt* statement, const Index& indexByName)
        : statement_(statement), indexByName_(indexByName) {}

    // The lower-cased result column names of a prepared statement.
    static Index makeIndex(sqlite3_stmt* statement);
    // Lower-cases a column or table name (ASCII fast path; Unicode otherwise).
    static std::string lowercased(std::string_view name);

    std::optional<int> columnIndex(std::string_view name) const;
    int columnType(std::string_view name) const;  // SQLITE_NULL (5) when unknown
    bool isNull(std::string_view name) const;
    std::optional<std::int64_t> int64(std::string_view name) const;
    std::optional<double> real(std::string_view name) const;
    bool boolean(std::string_view name) const;
    std::optional<std::vector<std::uint8_t>> data(std::string_view name) const;
    // Text: a BLOB that is not valid UTF-8 is absent; text values are repaired
    // (invalid sequences become U+FFFD).
    std::optional<std::string> string(std::string_view name) const;
    // The same, but a BLOB that is not valid UTF-8 is repaired too.
    std::optional<std::string> repairedString(std::string_view name) const;

    // The same by column position (0 is the first result column), for rows
    // read in bulk: no name lookup. A position outside the row is absent.
    int columnType(int column) const;  // SQLITE_NULL (5) when outside the row
    bool isNull(int column) const;
    std::optional<std::int64_t> int64(int column) const;
    std::optional<double> real(int column) const;
    bool boolean(int column) const;
    std::optional<std::vector<std::uint8_t>> data(int column) const;
    std::optional<std::string> string(int column) const;
    std::optional<std::string> repairedString(int column) const;
    // Text without a copy, valid during the row callback only: absent for
    // NULL and for a value that is not valid UTF-8 (string() repairs those).
    std::optional<std::string_view> textView(int column) const;

    sqlite3_stmt* statement() const { return statement_; }
    const Index& indexByName() const { return indexByName_; }

private:
    // The index of a present, non-NULL value.
    std::optional<int> valueIndex(std::string_view name) const;
    std::optional<int> valueIndex(int column) const;
    std::optional<std::string> stringAt(int index) const;  // `index` holds a non-NULL value
    std::optional<std::string> repairedStringAt(int index) const;
    std::string_view blobBytes(int index) const;
    std::string_view textBytes(int index) const;

    sqlite3_stmt* statement_;
    const Index& indexByName_;
};

}  // namespace courtleaf
