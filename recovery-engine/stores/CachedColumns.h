#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exhibit-engine/sqlite/SQLiteRow.h"
#include "platform/Text.h"
#include "recovery-engine/stores/StoreText.h"

// Column look-ups of a store reader's hot row loops: each column name (a
// string literal of the reader's own code) is found once per query instead of
// on every row. The values read exactly as SQLiteRow reads them.
namespace vantor {

// One per query; names are cached by the address of their literal.
class ColumnCache {
public:
    int index(const courtleaf::SQLiteRow& row, const char* name) {
        for (const auto& [key, value] : entries_)
            if (key == name) return value;
        const int found = row.columnIndex(name).value_or(-1);
        entries_.emplace_back(name, found);
        return found;
    }

private:
    std::vector<std::pair<const char*, int>> entries_;
};

// The current row seen through a cache. Only for string literals as names.
class CachedRow {
public:
    CachedRow(const courtleaf::SQLiteRow& row, ColumnCache& cache) : row_(row), cache_(cache) {}

    bool isNull(const char* name) const { return value(name) < 0; }

    std::optional<std::int64_t> int64(const char* name) const {
        const int i = value(name);
        if (i < 0) return std::nullopt;
        return static_cast<std::int64_t>(sqlite3_column_int64(row_.statement(), i));
    }

    std::optional<double> real(const char* name) const {
        const int i = value(name);
        if (i < 0) return std::nullopt;
        return sqlite3_column_double(row_.statement(), i);
    }

    bool boolean(const char* name) const {
        const int i = value(name);
        return i >= 0 && sqlite3_column_int64(row_.statement(), i) != 0;
    }

    // Text repaired to UTF-8; a BLOB only when it is valid UTF-8.
    std::optional<std::string> string(const char* name) const {
        const int i = value(name);
        if (i < 0) return std::nullopt;
        sqlite3_stmt* statement = row_.statement();
        if (sqlite3_column_type(statement, i) == SQLITE_BLOB) {
            const void* blob = sqlite3_column_blob(statement, i);
            const int size = sqlite3_column_bytes(statement, i);
            const std::string_view bytes =
                blob != nullptr && size > 0 ? std::string_view(static_cast<const char*>(blob), static_cast<std::size_t>(size))
                                            : std::string_view();
            if (!platform::text::isValidUTF8(bytes)) return std::nullopt;
            return std::string(bytes);
        }
        const unsigned char* text = sqlite3_column_text(statement, i);
        if (text == nullptr) return std::nullopt;
        const int size = sqlite3_column_bytes(statement, i);
        const std::string_view bytes(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size < 0 ? 0 : size));
        if (platform::text::isValidUTF8(bytes)) return std::string(bytes);
        return platform::text::repairUTF8(bytes);
    }

private:
    // The index of a present, non-NULL value, or -1.
    int value(const char* name) const {
        const int i = cache_.index(row_, name);
        if (i < 0 || sqlite3_column_type(row_.statement(), i) == SQLITE_NULL) return -1;
        return i;
    }

    const courtleaf::SQLiteRow& row_;
    ColumnCache& cache_;
};

}  // namespace vantor
