#include "exhibit-engine/sqlite/SQLiteRow.h"

#include <sqlite3.h>

#include "platform/Text.h"

namespace courtleaf {

SQLiteRow::Index SQLiteRow::makeIndex(sqlite3_stmt* statement) {
    Index index;
    int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        if (!name) continue;
        index.emplace(lowercased(name), i);  // keeps the first of equal names
    }
    return index;
}

std::string SQLiteRow::lowercased(std::string_view name) {
    std::string out(name);
    bool ascii = true;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ascii ? out : platform::text::lowercased(platform::text::repairUTF8(name));
}

std::optional<int> SQLiteRow::columnIndex(std::string_view name) const {
    auto it = indexByName_.find(lowercased(name));
    if (it == indexByName_.end()) return std::nullopt;
    return it->second;
}

std::optional<int> SQLiteRow::valueIndex(std::string_view name) const {
    auto index = columnIndex(name);
    if (!index || sqlite3_column_type(statement_, *index) == SQLITE_NULL) return std::nullopt;
    return index;
}

int SQLiteRow::columnType(std::string_view name) const {
    auto index = columnIndex(name);
    return index ? sqlite3_column_type(statement_, *index) : SQLITE_NULL;
}

bool SQLiteRow::isNull(std::string_view name) const { return !valueIndex(name); }

std::optional<std::int64_t> SQLiteRow::int64(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, *index));
}

std::optional<double> SQLiteRow::real(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    return sqlite3_column_double(statement_, *index);
}

bool SQLiteRow::boolean(std::string_view name) const {
    auto index = valueIndex(name);
    return index && sqlite3_column_int64(statement_, *index) != 0;
}

std::string_view SQLiteRow::blobBytes(int index) const {
    const void* blob = sqlite3_column_blob(statement_, index);
    int size = sqlite3_column_bytes(statement_, index);  // after the pointer, as SQLite asks
    if (!blob || size < 1) return {};
    return {static_cast<const char*>(blob), static_cast<std::size_t>(size)};
}

std::string_view SQLiteRow::textBytes(int index) const {
    const unsigned char* text = sqlite3_column_text(statement_, index);
    int size = sqlite3_column_bytes(statement_, index);
    if (!text) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size < 0 ? 0 : size)};
}

std::optional<std::vector<std::uint8_t>> SQLiteRow::data(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    std::string_view bytes = blobBytes(*index);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::string> SQLiteRow::string(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    if (sqlite3_column_type(statement_, *index) == SQLITE_BLOB) {
        std::string_view bytes = blobBytes(*index);
        if (!platform::text::isValidUTF8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (!sqlite3_column_text(statement_, *index)) return std::nullopt;
    return platform::text::repairUTF8(textBytes(*index));
}

std::optional<std::string> SQLiteRow::repairedString(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    if (sqlite3_column_type(statement_, *index) == SQLITE_BLOB)
        return platform::text::repairUTF8(blobBytes(*index));
    return string(name);
}

}  // namespace courtleaf
