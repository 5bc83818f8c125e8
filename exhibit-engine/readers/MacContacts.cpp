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
    std::string repaired;
    std::string_view trimmed = handle;
    if (ascii) {
        while (!trimmed.empty() && asciiSpace(trimmed.front())) trimmed.remove_prefix(1);
        while (!trimmed.empty() && asciiSpace(trimmed.back())) trimmed.remove_suffix(1);
    } else {
        repaired = platform::text::trimWhitespaceAndNewlines(handle);
        trimmed = repaired;
    }
    if (trimmed.find('@') != std::string_view::npos) return platform::text::lowercasedFast(trimmed);
    // "+" and the digits, or "00" turned into "+".
    const bool plus = trimmed.starts_with('+');
    std::string key;
    if (plus) key.push_back('+');
    for (char c : trimmed)
        if (c >= '0' && c <= '9') key.push_back(c);
    if (key.size() == (plus ? 1u : 0u)) return platform::text::lowercasedFast(trimmed);
    if (!plus && key.starts_with("00")) {
        key.erase(0, 1);
        key[0] = '+';
    }
    return key;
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

namespace {

// True when `handle` has one normal form for both normalisers, so that
// HandleIdentity::normalize(handle) == MessagesHandleNormalizer::normalize(handle)
// and the key serves for the index too: ASCII text that, once trimmed of
// white space, has no ':' (no "tel:"-like prefix for HandleIdentity to strip)
// and either has an '@' (both lower-case it) or is a phone number of at least
// five digits with only separators "-()./" and white space between them and
// "+" as its first character only.
bool oneNormalForm(std::string_view handle) {
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!handle.empty() && space(handle.front())) handle.remove_prefix(1);
    while (!handle.empty() && space(handle.back())) handle.remove_suffix(1);
    bool at = false, other = false;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < handle.size(); ++i) {
        const char c = handle[i];
        if (static_cast<unsigned char>(c) >= 0x80 || c == ':') return false;
        if (c == '@')
            at = true;
        else if (c >= '0' && c <= '9')
            ++digits;
        else if (!(space(c) || c == '-' || c == '(' || c == ')' || c == '.' || c == '/' || (c == '+' && i == 0)))
            other = true;
    }
    return at || (!other && digits >= 5);
}

// Stores a name under its key in `names` (MessagesHandleNormalizer's form,
// not empty), unless the key has one: the first pair wins. Keys that come in
// ascending order go in at the end without a search.
void addName(std::map<std::string, std::string>& names, std::string&& key, const std::string& name) {
    if (names.empty() || names.rbegin()->first < key)
        names.emplace_hint(names.end(), std::move(key), name);
    else
        names.try_emplace(std::move(key), name);
}

// A column's text as SQLiteRow::string reads it, in place when it is valid
// UTF-8 already; `storage` keeps a repaired copy.
std::optional<std::string_view> textOf(const SQLiteRow& row, int column, std::optional<std::string>& storage) {
    if (auto view = row.textView(column)) return view;
    storage = row.string(column);
    if (!storage) return std::nullopt;
    return std::string_view(*storage);
}

// A column's text with spaces and tabs trimmed from both ends ("" for none).
std::string trimmedName(const SQLiteRow& row, int column) {
    std::optional<std::string> storage;
    const std::optional<std::string_view> text = textOf(row, column, storage);
    if (!text) return {};
    const bool ascii = std::all_of(text->begin(), text->end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return platform::text::trimHorizontalSpace(*text);
    std::size_t begin = 0, end = text->size();
    while (begin < end && ((*text)[begin] == ' ' || (*text)[begin] == '\t')) ++begin;
    while (end > begin && ((*text)[end - 1] == ' ' || (*text)[end - 1] == '\t')) --end;
    return std::string(text->substr(begin, end - begin));
}

// Hands the database's pairs to `take(handle as stored, its key for names,
// name)`, after telling `expect` how many rows each handle table has.
template <class Expect, class Take>
void readPairs(SQLiteReader& reader, const Expect& expect, const Take& take) {
    try {
        if (!reader.hasTable("ZABCDRECORD")) return;
    } catch (...) {
        return;
    }
    const std::set<std::string> columns = reader.columns("ZABCDRECORD");
    const auto item = [&](const char* column) {
        return columns.count(SQLiteRow::lowercased(column)) ? std::string("r.") + column + " AS " + column
                                                            : std::string("NULL AS ") + column;
    };
    // Names by Z_PK, in ascending order of Z_PK; of two rows with one Z_PK the later one wins.
    std::vector<std::pair<std::int64_t, std::string>> owners;
    bool ascending = true;
    try {
        // Columns by position: pk, first name, last name, organization.
        reader.query("SELECT r.Z_PK AS pk, " + item("ZFIRSTNAME") + ", " + item("ZLASTNAME") + ", " +
                         item("ZORGANIZATION") + " FROM ZABCDRECORD r",
                     {}, [&](const SQLiteRow& r) {
                         const auto pk = r.int64(0);
                         if (!pk) return;
                         std::string first = trimmedName(r, 1);
                         std::string last = trimmedName(r, 2);
                         std::string name = first.empty() && last.empty() ? r.string(3).value_or(std::string())
                                          : last.empty()                  ? std::move(first)
                                          : first.empty()                 ? std::move(last)
                                                                          : first + " " + last;
                         if (name.empty()) return;
                         if (!owners.empty() && owners.back().first >= *pk) ascending = false;
                         owners.emplace_back(*pk, std::move(name));
                     });
    } catch (const SQLiteReaderError&) {
    }
    if (!ascending) {
        std::stable_sort(owners.begin(), owners.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < owners.size(); ++i) {
            if (kept > 0 && owners[kept - 1].first == owners[i].first)
                owners[kept - 1] = std::move(owners[i]);
            else
                owners[kept++] = std::move(owners[i]);
        }
        owners.resize(kept);
    }
    // Handles come mostly in their owners' order: try the owner after the last one first.
    std::size_t cursor = 0;
    const auto ownerName = [&](std::int64_t owner) -> const std::string* {
        if (cursor < owners.size() && owners[cursor].first == owner) return &owners[cursor].second;
        if (cursor + 1 < owners.size() && owners[cursor + 1].first == owner) return &owners[++cursor].second;
        const auto it = std::lower_bound(owners.begin(), owners.end(), owner,
                                         [](const auto& entry, std::int64_t pk) { return entry.first < pk; });
        if (it == owners.end() || it->first != owner) return nullptr;
        cursor = static_cast<std::size_t>(it - owners.begin());
        return &it->second;
    };
    for (const auto& [table, column] : {std::pair{"ZABCDPHONENUMBER", "ZFULLNUMBER"},
                                        std::pair{"ZABCDEMAILADDRESS", "ZADDRESS"}}) {
        const std::set<std::string> tableColumns = reader.columns(table);
        if (!tableColumns.count("zowner") || !tableColumns.count(SQLiteRow::lowercased(column))) continue;
        try {
            // Only for making room: a count that fails leaves the rows to be read.
            reader.query(std::string("SELECT count(*) FROM ") + table, {}, [&](const SQLiteRow& r) {
                if (const auto rows = r.int64(0); rows && *rows > 0)
                    expect(static_cast<std::size_t>(std::min<std::int64_t>(*rows, std::int64_t{1} << 22)));
            });
        } catch (const SQLiteReaderError&) {
        }
        try {
            // Columns by position: owner, value.
            reader.query(std::string("SELECT ZOWNER AS owner, ") + column + " AS value FROM " + table +
                             " ORDER BY Z_PK",
                         {}, [&](const SQLiteRow& r) {
                             const auto owner = r.int64(0);
                             if (!owner) return;
                             const std::string* name = ownerName(*owner);
                             if (!name) return;
                             std::optional<std::string> repaired;
                             const std::optional<std::string_view> value = textOf(r, 1, repaired);
                             if (!value) return;
                             std::string key = MessagesHandleNormalizer::normalize(*value);
                             if (key.empty()) return;
                             take(*value, std::move(key), *name);
                         });
        } catch (const SQLiteReaderError&) {
        }
    }
}

}  // namespace

MacContacts::MacContacts(const std::vector<Entry>& entries, std::optional<std::string> callingCode)
    : index(std::move(callingCode)) {
    index.reserve(entries.size());
    for (const auto& [handle, name] : entries) {
        if (std::string key = MessagesHandleNormalizer::normalize(handle); !key.empty())
            addName(names, std::move(key), name);
        index.insert(name, handle);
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
    readPairs(reader, [&](std::size_t rows) { out.reserve(out.size() + rows); },
              [&](std::string_view handle, std::string&&, const std::string& name) {
        out.emplace_back(std::string(handle), name);
    });
    return out;
}

MacContacts MacContacts::load(const std::filesystem::path& folder, std::optional<std::string> callingCode) {
    MacContacts contacts;
    contacts.index.callingCode = std::move(callingCode);
    for (const auto& url : databaseURLs(folder)) {
        std::shared_ptr<SQLiteReader> reader;
        try {
            reader = SQLiteReader::copying(url, 3);
        } catch (const SQLiteReaderError&) {
            continue;
        }
        // Pairs are filed as they are read, in the order in which they are read.
        readPairs(*reader, [&](std::size_t rows) { contacts.index.reserve(contacts.index.size() + rows); },
                  [&](std::string_view handle, std::string&& key, const std::string& name) {
                      // The index's memory is fetched while `names` takes the pair.
                      auto prepared = oneNormalForm(handle) ? contacts.index.prepareNormalized(key)
                                                            : contacts.index.prepare(handle);
                      addName(contacts.names, std::move(key), name);
                      contacts.index.insert(std::string(name), std::move(prepared));
                  });
        reader->close();
    }
    return contacts;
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
