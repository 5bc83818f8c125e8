#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exhibit-engine/model/HandleIdentity.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"

// This Mac's address books (AddressBook-v22.abcddb in the address-book folder
// and in each of its Sources subfolders) as names by handle. Every database is
// read from a private copy; nothing here fails: a missing folder, table or
// column only means fewer names. Lookups go through HandleIdentity's index;
// `names` (first pair wins, keyed by MessagesHandleNormalizer) is for
// counting and comparison only.
namespace courtleaf {

// The key form of a handle for this Mac's contacts.
struct MessagesHandleNormalizer {
    MessagesHandleNormalizer() = delete;
    static std::string normalize(std::string_view handle);
    // The last eight numeric characters of the key, when it has more than seven.
    static std::optional<std::string> suffixKey(std::string_view handle);
};

class MacContacts {
public:
    using Entry = std::pair<std::string, std::string>;  // (handle as stored, name)

    std::map<std::string, std::string> names;
    HandleIdentity::Index<std::string> index;

    MacContacts() = default;
    MacContacts(const std::vector<Entry>& entries, std::optional<std::string> callingCode);
    // Pairs taken in ascending order of the handle text.
    MacContacts(const std::map<std::string, std::string>& names, std::optional<std::string> callingCode);

    static MacContacts load(const std::filesystem::path& folder, std::optional<std::string> callingCode);
    static std::vector<std::filesystem::path> databaseURLs(const std::filesystem::path& folder);
    static std::vector<Entry> readEntries(SQLiteReader& reader);

    std::vector<std::string> namesFor(std::string_view handle) const { return index.values(handle); }
    // Functions over a copy of the contacts: the single matching name (none
    // when none or several match), and every matching name.
    std::function<std::optional<std::string>(const std::string&)> nameLookup() const;
    std::function<std::vector<std::string>(const std::string&)> namesLookup() const;
};

}  // namespace courtleaf
