/*
 * Builds names by handle from the address book database. Rows of ABPerson joined to ABMultiValue
 * become entries of (stored value, composed name). The entry constructor keys those entries by
 * HandleNormalizer in namesByHandle and also feeds every one to the HandleIdentity index, which
 * serves all lookups. addressBookAt reads a private copy of a database file and always closes it.
 * fromBackup extracts the file from a backup first. named fills a missing display name only when
 * the index yields one name.
 */
#include "exhibit-engine/readers/BackupContacts.h"

#include "exhibit-engine/backup/HandleNormalizer.h"
#include "exhibit-engine/backup/IPhoneBackup.h"
#include "platform/Text.h"

namespace courtleaf {

// Example: first " Ann ", last absent, organization "Co" gives "Ann". First and last that are both
// blank after trimming fall through to the organization.
std::optional<std::string> BackupContacts::composeName(const std::optional<std::string>& first,
                                                       const std::optional<std::string>& last,
                                                       const std::optional<std::string>& organization) {
    std::vector<std::string> parts;
    for (const auto* part : {&first, &last})
        if (*part) {
            std::string trimmed = platform::text::trimWhitespaceAndNewlines(**part);
            if (!trimmed.empty()) parts.push_back(std::move(trimmed));
        }
    if (parts.size() == 2) return parts[0] + " " + parts[1];
    if (parts.size() == 1) return parts[0];
    if (organization) {
        std::string trimmed = platform::text::trimWhitespaceAndNewlines(*organization);
        if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

BackupContacts::BackupContacts(const std::vector<Entry>& entries, std::optional<std::string> callingCode)
    : index(std::move(callingCode)) {
    // Entries whose handle normalizes to "" are dropped. emplace keeps the first name for a key.
    // The index gets the handle as stored and does its own matching.
    for (const auto& [handle, name] : entries) {
        const std::string key = HandleNormalizer::normalize(handle);
        if (key.empty()) continue;
        namesByHandle.emplace(key, name);
        index.insert(name, handle);
    }
}

// callingCode is copied into the index here because it is moved again at the end, where the entry
// constructor rebuilds the whole object and assigns it over *this. Missing tables, or an error
// while checking for them, leave the contacts empty; query errors propagate.
BackupContacts::BackupContacts(SQLiteReader& reader, std::optional<std::string> callingCode)
    : index(callingCode) {
    try {
        if (!reader.hasTable("ABMultiValue") || !reader.hasTable("ABPerson")) return;
    } catch (const SQLiteReaderError&) {
        return;
    }
    std::vector<Entry> entries;
    // ORDER BY fixes which row comes first, so "first row wins" gives the same name on every read.
    reader.query(
        "SELECT p.First AS first, p.Last AS last, p.Organization AS org, m.value AS value\n"
        "FROM ABMultiValue m JOIN ABPerson p ON p.ROWID = m.record_id\n"
        "WHERE m.property IN (" + std::to_string(3) + ", " + std::to_string(4) + ") AND m.value IS NOT NULL\n"
        "ORDER BY p.ROWID, m.UID",
        {}, [&](const SQLiteRow& r) {
            const auto value = r.string("value");
            // Rows without a value, or whose composed name is none, are skipped.
            if (!value) return;
            const auto name = composeName(r.string("first"), r.string("last"), r.string("org"));
            if (!name) return;
            entries.emplace_back(*value, *name);
        });
    *this = BackupContacts(entries, std::move(callingCode));
}

BackupContacts BackupContacts::addressBookAt(const std::filesystem::path& url) {
    std::shared_ptr<SQLiteReader> reader = SQLiteReader::copying(url, 3);
    // Closes the reader on every exit, including when the constructor throws.
    struct Closer {
        SQLiteReader& reader;
        ~Closer() { reader.close(); }
    } closer{*reader};
    return BackupContacts(*reader, std::nullopt);
}

BackupContacts BackupContacts::fromBackup(IPhoneBackup& backup) {
    return addressBookAt(backup.extractDatabase("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"));
}

Participant BackupContacts::named(Participant participant) const {
    // An existing display name is never replaced. An ambiguous or unknown handle leaves it absent.
    if (!participant.displayName)
        if (auto found = name(participant.handle)) participant.displayName = std::move(found);
    return participant;
}

}  // namespace courtleaf
