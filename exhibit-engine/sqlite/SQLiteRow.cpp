/*
 * Reads values out of the current result row of a running statement. makeIndex maps each
 * lower-cased column name to its first position once per statement. A SQLiteRow then resolves a
 * name through that map, whose hash and equality fold ASCII letters, or takes a position directly.
 * Each typed accessor first narrows to a non-NULL value through valueIndex, then reads it with the
 * matching sqlite3_column call. Text passes through stringAt, which checks or repairs UTF-8. The
 * views returned point into SQLite's buffers.
 */
#include "exhibit-engine/sqlite/SQLiteRow.h"

#include <sqlite3.h>

#include "platform/Text.h"

namespace courtleaf {

SQLiteRow::Index SQLiteRow::makeIndex(sqlite3_stmt* statement) {
    Index index;
    int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        // sqlite3_column_name can return null, for example when out of memory; such a column is
        // then reachable by position only.
        if (!name) continue;
        // emplace does not overwrite, so for SELECT a AS X, b AS x the key "x" maps to 0.
        index.emplace(lowercased(name), i);  // keeps the first of equal names
    }
    return index;
}

std::string SQLiteRow::lowercased(std::string_view name) {
    std::string out(name);
    // Folds ASCII in place and stops at the first byte of 0x80 or above. "Name" gives "name" here,
    // while "Ñame" takes the Unicode path.
    bool ascii = true;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The Unicode path starts again from name, not out, so letters already folded in the loop are
    // discarded.
    return ascii ? out : platform::text::lowercased(platform::text::repairUTF8(name));
}

namespace {

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::size_t SQLiteRow::NameHash::operator()(std::string_view name) const {
    // FNV-1a over the ASCII-folded bytes, so "ID" and "id" hash alike, as NameEqual requires.
    std::size_t hash = 1469598103934665603ull;  // FNV-1a over the folded bytes
    for (char c : name) {
        hash ^= static_cast<unsigned char>(foldASCII(c));
        hash *= 1099511628211ull;
    }
    return hash;
}

// Bytes of 0x80 and above must match exactly here, which is why columnIndex lower-cases non-ASCII
// names before looking them up.
bool SQLiteRow::NameEqual::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldASCII(a[i]) != foldASCII(b[i])) return false;
    return true;
}

std::optional<int> SQLiteRow::columnIndex(std::string_view name) const {
    // Keys are stored lower-cased; an ASCII name finds its key as it is.
    auto it = isASCII(name) ? indexByName_.find(name) : indexByName_.find(lowercased(name));
    if (it == indexByName_.end()) return std::nullopt;
    return it->second;
}

std::optional<int> SQLiteRow::valueIndex(std::string_view name) const {
    auto index = columnIndex(name);
    // An unknown name and a NULL value both yield nullopt; this is how every typed getter reports
    // absent.
    if (!index || sqlite3_column_type(statement_, *index) == SQLITE_NULL) return std::nullopt;
    return index;
}

int SQLiteRow::columnType(std::string_view name) const {
    auto index = columnIndex(name);
    // An unknown name and a NULL value both report SQLITE_NULL; columnIndex tells them apart.
    return index ? sqlite3_column_type(statement_, *index) : SQLITE_NULL;
}

bool SQLiteRow::isNull(std::string_view name) const { return !valueIndex(name); }

std::optional<std::int64_t> SQLiteRow::int64(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    // sqlite3_column_int64 converts other storage classes as SQLite does; for example, a REAL 2.9
    // reads as 2.
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, *index));
}

std::optional<double> SQLiteRow::real(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    return sqlite3_column_double(statement_, *index);
}

bool SQLiteRow::boolean(std::string_view name) const {
    auto index = valueIndex(name);
    // A present value is true when its integer conversion is non-zero: 1 and 2 are true, while 0
    // and the text 'abc' (which converts to 0) are false.
    return index && sqlite3_column_int64(statement_, *index) != 0;
}

std::string_view SQLiteRow::blobBytes(int index) const {
    const void* blob = sqlite3_column_blob(statement_, index);
    int size = sqlite3_column_bytes(statement_, index);  // after the pointer, as SQLite asks
    // A zero-length BLOB comes back with a null pointer, so both checks yield an empty view rather
    // than a view over null.
    if (!blob || size < 1) return {};
    return {static_cast<const char*>(blob), static_cast<std::size_t>(size)};
}

std::string_view SQLiteRow::textBytes(int index) const {
    const unsigned char* text = sqlite3_column_text(statement_, index);
    int size = sqlite3_column_bytes(statement_, index);
    if (!text) return {};
    // An empty TEXT has a non-null pointer and size 0, which gives an empty but present view.
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size < 0 ? 0 : size)};
}

std::optional<std::vector<std::uint8_t>> SQLiteRow::data(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    std::string_view bytes = blobBytes(*index);
    // Copies the bytes because the blob pointer is only good for this row; an empty BLOB gives an
    // empty vector, not nullopt.
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::string> SQLiteRow::string(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    return stringAt(*index);
}

std::optional<std::string> SQLiteRow::stringAt(int index) const {
    // A BLOB becomes text only if it is already valid UTF-8; bytes such as 0xFF 0x00 are absent.
    // repairedStringAt repairs instead.
    if (sqlite3_column_type(statement_, index) == SQLITE_BLOB) {
        std::string_view bytes = blobBytes(index);
        if (!platform::text::isValidUTF8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    // A null pointer despite a non-NULL type means the text conversion failed, for example out of
    // memory, and reads as absent.
    if (!sqlite3_column_text(statement_, index)) return std::nullopt;
    // Most text is valid already: one check and one copy.
    const std::string_view bytes = textBytes(index);
    if (platform::text::isValidUTF8(bytes)) return std::string(bytes);
    return platform::text::repairUTF8(bytes);
}

std::optional<std::string> SQLiteRow::repairedString(std::string_view name) const {
    auto index = valueIndex(name);
    if (!index) return std::nullopt;
    return repairedStringAt(*index);
}

std::optional<std::string> SQLiteRow::repairedStringAt(int index) const {
    // Differs from stringAt only for a BLOB: invalid bytes are repaired rather than refused.
    if (sqlite3_column_type(statement_, index) == SQLITE_BLOB) return platform::text::repairUTF8(blobBytes(index));
    return stringAt(index);
}

// By position.

std::optional<int> SQLiteRow::valueIndex(int column) const {
    // The position is checked against the column count first, so -1 or the count itself yields
    // absent before SQLite is asked about the column.
    if (column < 0 || column >= sqlite3_column_count(statement_) ||
        sqlite3_column_type(statement_, column) == SQLITE_NULL)
        return std::nullopt;
    return column;
}

int SQLiteRow::columnType(int column) const {
    if (column < 0 || column >= sqlite3_column_count(statement_)) return SQLITE_NULL;
    return sqlite3_column_type(statement_, column);
}

bool SQLiteRow::isNull(int column) const { return !valueIndex(column); }

std::optional<std::int64_t> SQLiteRow::int64(int column) const {
    auto index = valueIndex(column);
    if (!index) return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, *index));
}

std::optional<double> SQLiteRow::real(int column) const {
    auto index = valueIndex(column);
    if (!index) return std::nullopt;
    return sqlite3_column_double(statement_, *index);
}

bool SQLiteRow::boolean(int column) const {
    auto index = valueIndex(column);
    return index && sqlite3_column_int64(statement_, *index) != 0;
}

std::optional<std::vector<std::uint8_t>> SQLiteRow::data(int column) const {
    auto index = valueIndex(column);
    if (!index) return std::nullopt;
    std::string_view bytes = blobBytes(*index);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::string> SQLiteRow::string(int column) const {
    auto index = valueIndex(column);
    if (!index) return std::nullopt;
    return stringAt(*index);
}

// Returns a view into SQLite's buffer with no copy. Invalid UTF-8 is refused rather than repaired,
// since a repaired copy would have nowhere to live.
std::optional<std::string_view> SQLiteRow::textView(int column) const {
    auto index = valueIndex(column);
    if (!index) return std::nullopt;
    std::string_view bytes;
    if (sqlite3_column_type(statement_, *index) == SQLITE_BLOB) {
        bytes = blobBytes(*index);
    } else {
        if (!sqlite3_column_text(statement_, *index)) return std::nullopt;
        bytes = textBytes(*index);
    }
    if (!platform::text::isValidUTF8(bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> SQLiteRow::repairedString(int column) const {
    auto index = valueIndex(column);
    if (!index) return std::nullopt;
    return repairedStringAt(*index);
}

}  // namespace courtleaf
