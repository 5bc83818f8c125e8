#pragma once

// The address book of an iPhone or iPad backup (HomeDomain,
// Library/AddressBook/AddressBook.sqlitedb) as names by handle.
//
// Its keys are the backup reader's handle normaliser (HandleNormalizer);
// lookups go through HandleIdentity's index, so a handle shared by two
// different names finds none.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exhibit-engine/model/HandleIdentity.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"

namespace courtleaf {

class IPhoneBackup;

class BackupContacts {
public:
    using Entry = std::pair<std::string, std::string>;  // (handle as stored, display name)

    // One name per HandleNormalizer key; the first row wins.
    std::map<std::string, std::string> namesByHandle;
    HandleIdentity::Index<std::string> index;

    BackupContacts() = default;
    BackupContacts(const std::vector<Entry>& entries, std::optional<std::string> callingCode);
    // Reads ABPerson and ABMultiValue (phones and e-mail addresses). Throws
    // the reader's error when the contact query fails; without the tables the
    // contacts are empty.
    BackupContacts(SQLiteReader& reader, std::optional<std::string> callingCode);
    // A private copy of the database at `url` (with its -wal), no calling code.
    static BackupContacts addressBookAt(const std::filesystem::path& url);
    // HomeDomain's Library/AddressBook/AddressBook.sqlitedb extracted from the
    // backup (with its -wal), then read as addressBookAt. Throws the backup's
    // or the reader's error.
    static BackupContacts fromBackup(IPhoneBackup& backup);

    std::size_t count() const { return namesByHandle.size(); }
    bool isEmpty() const { return namesByHandle.empty(); }
    std::vector<std::string> names(std::string_view handle) const { return index.values(handle); }
    // The single matching name; none when none or several different names match.
    std::optional<std::string> name(std::string_view handle) const { return index.value(handle); }
    Participant named(Participant participant) const;

    // First and last name trimmed and joined with a space, else the
    // organization trimmed, else none.
    static std::optional<std::string> composeName(const std::optional<std::string>& first,
                                                  const std::optional<std::string>& last,
                                                  const std::optional<std::string>& organization);

    friend bool operator==(const BackupContacts& a, const BackupContacts& b) {
        return a.namesByHandle == b.namesByHandle;
    }
};

}  // namespace courtleaf
