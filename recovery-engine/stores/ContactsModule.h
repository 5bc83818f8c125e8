#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recovery-engine/sources/VantorModule.h"
#include "recovery-engine/stores/ContactRecord.h"

namespace courtleaf {
class SQLiteReader;
}

namespace vantor {

// The store reader of Contacts: the Mac's Core Data address books
// ("AddressBook-v22.abcddb", the top-level one and one per account) and the
// iPhone's person-table address book ("AddressBook.sqlitedb", with its pictures
// in "AddressBookImages.sqlitedb" beside it). Holds no state.
class ContactsModule final : public VantorModule {
public:
    VantorAppID app() const override { return VantorAppID::contacts; }
    StoreLocation storeLocation() const override;
    std::vector<StoreItem> items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                 RunControl& control) const override;

    // Every contact of the files, in file order, each under a key unique within
    // the read ("#2", "#3" after a repeated key, counted before `only` filters).
    // `includePhotos` fetches the pictures from the images database beside an
    // iPhone store; `only` keeps just the records with those keys. Throws
    // VantorError or SQLiteReaderError; nothing is returned on failure.
    std::vector<ContactRecord> read(const SourceAccess& source, const std::vector<StoreFile>& files,
                                    RunControl& control, bool includePhotos,
                                    const std::optional<std::set<std::string>>& only) const;

    // The comparable item of a record.
    static StoreItem item(const ContactRecord& record);

    // The Mac layout (ZABCDRECORD and its value tables), in primary-key order.
    static std::vector<ContactRecord> readCoreDataStore(courtleaf::SQLiteReader& reader, RunControl& control);

    // The iPhone layout (ABPerson and ABMultiValue): records and their person row ids.
    static std::pair<std::vector<ContactRecord>, std::vector<std::int64_t>> readPersonTables(
        courtleaf::SQLiteReader& reader, RunControl& control);

    // Pictures of the row ids from an images database: full size before
    // thumbnail, JPEG or PNG of 9 to 19,999,999 bytes. Never fails.
    static std::map<std::int64_t, std::vector<std::uint8_t>> readPhotos(courtleaf::SQLiteReader& reader,
                                                                         const std::set<std::int64_t>& rowIDs);

    static std::optional<std::string> parseBirthdayText(const std::optional<std::string>& text) {
        return ContactRules::parseBirthdayText(text);
    }
    static std::string unreadableBirthdayWarning(std::int64_t count) {
        return ContactRules::unreadableBirthdayWarning(count);
    }

    // Row ids per picture query.
    static constexpr std::size_t photoChunk = 400;
};

}  // namespace vantor
