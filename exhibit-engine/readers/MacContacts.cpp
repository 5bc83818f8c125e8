#include "exhibit-engine/readers/MacContacts.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <dirent.h>
#include <unistd.h>
#include <fcntl.h>

#include <unicode/uchar.h>

#include "platform/Files.h"

#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

std::string MessagesHandleNormalizer::normalize(std::string_view handle) {
    const bool ascii = std::all_of(handle.begin(), handle.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ASCII needs no UTF-8 repair; its white space is tab, LF, VT, FF, CR and space.
    const auto asciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string_view view = handle;
    if (ascii) {
        while (!view.empty() && asciiSpace(view.front())) view.remove_prefix(1);
        while (!view.empty() && asciiSpace(view.back())) view.remove_suffix(1);
    }
    const std::string trimmed = ascii ? std::string(view) : platform::text::trimWhitespaceAndNewlines(handle);
    if (trimmed.find('@') != std::string::npos) return platform::text::lowercasedFast(trimmed);
    std::string digits;
    for (char c : trimmed)
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.empty()) return platform::text::lowercasedFast(trimmed);
    if (trimmed.starts_with('+')) return "+" + digits;
    if (digits.starts_with("00")) return "+" + digits.substr(2);
    return digits;
}

std::optional<std::string> MessagesHandleNormalizer::suffixKey(std::string_view handle) {
    const std::string key = normalize(handle);
    if (key.find('@') != std::string::npos) return std::nullopt;
    std::vector<std::string_view> numbers;
    platform::text::forEachScalar(key, [&](char32_t c, std::size_t at, std::size_t n) {
        const double value = u_getNumericValue(static_cast<UChar32>(c));
        if (value != U_NO_NUMERIC_VALUE) numbers.push_back(std::string_view(key).substr(at, n));
    });
    if (numbers.size() <= 7) return std::nullopt;
    std::string out;
    for (std::size_t i = numbers.size() - 8; i < numbers.size(); ++i) out.append(numbers[i]);
    return out;
}

MacContacts::MacContacts(const std::vector<Entry>& entries, std::optional<std::string> callingCode)
    : index(entries, std::move(callingCode)) {
    for (const auto& [handle, name] : entries) {
        const std::string key = MessagesHandleNormalizer::normalize(handle);
        if (!key.empty()) names.emplace(key, name);
    }
}

MacContacts::MacContacts(const std::map<std::string, std::string>& table, std::optional<std::string> callingCode)
    : MacContacts(std::vector<Entry>(table.begin(), table.end()), std::move(callingCode)) {}

std::vector<std::filesystem::path> MacContacts::databaseURLs(const std::filesystem::path& folder) {
    constexpr const char* name = "AddressBook-v22.abcddb";
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    if (std::filesystem::exists(folder / name, ec)) out.push_back(folder / name);
    // The Sources folder is listed without touching its access time.
    std::vector<std::filesystem::path> sources;
    const int fd = platform::openNoAtime(folder / "Sources", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        if (DIR* listing = ::fdopendir(fd)) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view entryName = entry->d_name;
                if (entryName != "." && entryName != "..") sources.push_back(folder / "Sources" / entry->d_name);
            }
            ::closedir(listing);
        } else {
            ::close(fd);
        }
    }
    std::sort(sources.begin(), sources.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& source : sources)
        if (std::filesystem::exists(source / name, ec)) out.push_back(source / name);
    return out;
}

std::vector<MacContacts::Entry> MacContacts::readEntries(SQLiteReader& reader) {
    std::vector<Entry> out;
    try {
        if (!reader.hasTable("ZABCDRECORD")) return out;
    } catch (...) {
        return out;
    }
    const std::set<std::string> columns = reader.columns("ZABCDRECORD");
    const auto item = [&](const char* column) {
        return columns.count(SQLiteRow::lowercased(column)) ? std::string("r.") + column + " AS " + column
                                                            : std::string("NULL AS ") + column;
    };
    std::map<std::int64_t, std::string> owners;
    try {
        reader.query("SELECT r.Z_PK AS pk, " + item("ZFIRSTNAME") + ", " + item("ZLASTNAME") + ", " +
                         item("ZORGANIZATION") + " FROM ZABCDRECORD r",
                     {}, [&](const SQLiteRow& r) {
                         const auto pk = r.int64("pk");
                         if (!pk) return;
                         std::vector<std::string> parts;
                         for (const char* column : {"ZFIRSTNAME", "ZLASTNAME"})
                             if (auto text = r.string(column)) {
                                 std::string trimmed = platform::text::trimHorizontalSpace(*text);
                                 if (!trimmed.empty()) parts.push_back(std::move(trimmed));
                             }
                         std::string name = parts.empty() ? r.string("ZORGANIZATION").value_or("")
                                          : parts.size() == 1 ? parts[0] : parts[0] + " " + parts[1];
                         if (!name.empty()) owners[*pk] = std::move(name);
                     });
    } catch (const SQLiteReaderError&) {
    }
    for (const auto& [table, column] : {std::pair{"ZABCDPHONENUMBER", "ZFULLNUMBER"},
                                        std::pair{"ZABCDEMAILADDRESS", "ZADDRESS"}}) {
        const std::set<std::string> tableColumns = reader.columns(table);
        if (!tableColumns.count("zowner") || !tableColumns.count(SQLiteRow::lowercased(column))) continue;
        try {
            reader.query(std::string("SELECT ZOWNER AS owner, ") + column + " AS value FROM " + table +
                             " ORDER BY Z_PK",
                         {}, [&](const SQLiteRow& r) {
                             const auto owner = r.int64("owner");
                             if (!owner) return;
                             const auto name = owners.find(*owner);
                             if (name == owners.end()) return;
                             const auto value = r.string("value");
                             if (!value || MessagesHandleNormalizer::normalize(*value).empty()) return;
                             out.emplace_back(*value, name->second);
                         });
        } catch (const SQLiteReaderError&) {
        }
    }
    return out;
}

MacContacts MacContacts::load(const std::filesystem::path& folder, std::optional<std::string> callingCode) {
    std::vector<Entry> entries;
    for (const auto& url : databaseURLs(folder)) {
        std::shared_ptr<SQLiteReader> reader;
        try {
            reader = SQLiteReader::copying(url, 3);
        } catch (const SQLiteReaderError&) {
            continue;
        }
        std::vector<Entry> found = readEntries(*reader);
        if (entries.empty())
            entries = std::move(found);
        else
            entries.insert(entries.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        reader->close();
    }
    return MacContacts(entries, std::move(callingCode));
}

std::function<std::optional<std::string>(const std::string&)> MacContacts::nameLookup() const {
    auto copy = std::make_shared<const HandleIdentity::Index<std::string>>(index);
    return [copy](const std::string& handle) { return copy->value(handle); };
}

std::function<std::vector<std::string>(const std::string&)> MacContacts::namesLookup() const {
    auto copy = std::make_shared<const HandleIdentity::Index<std::string>>(index);
    return [copy](const std::string& handle) { return copy->values(handle); };
}

}  // namespace courtleaf
