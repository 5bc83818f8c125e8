/*
 * Builds the store locations for four app readers and the hashes of the location types. Each
 * StandardLocations function returns its Mac places, then its backup places, then its unverified
 * older Mac places, in the member order of StoreLocation. Where a part has an older place, the
 * MacPath of its current place is built once and used both in the Mac list and as the `checked`
 * field, so the two compare equal. Each hash feeds every field into the shared `of` helper, and
 * the path variants also feed the index of the alternative in use.
 */
#include "recovery-engine/sources/StoreLocation.h"

#include "recovery-engine/sources/HashSupport.h"

namespace vantor::StandardLocations {

using MacPath = StoreLocation::MacPath;
using BackupPath = StoreLocation::BackupPath;
using UnverifiedPlace = StoreLocation::UnverifiedPlace;

// Two Mac places: the top-level database and a database of the same name inside each folder
// directly under Sources. The last list is empty because no older place is listed for contacts.
StoreLocation contacts() {
    return {
        {MacPath::file("Library/Application Support/AddressBook/AddressBook-v22.abcddb"),
         MacPath::nestedFile("Library/Application Support/AddressBook/Sources", "AddressBook-v22.abcddb")},
        {BackupPath::file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb")},
        {},
    };
}

StoreLocation safari() {
    // Kept in a variable so the unverified entry below names exactly the same MacPath as the Mac
    // list.
    const MacPath tabs = MacPath::file("Library/Containers/com.apple.Safari/Data/Library/Safari/SafariTabs.db");
    return {
        {tabs, MacPath::file("Library/Safari/Bookmarks.plist")},
        {BackupPath::file("HomeDomain", "Library/Safari/SafariTabs.db"),
         BackupPath::file("HomeDomain", "Library/Safari/Bookmarks.db")},
        {UnverifiedPlace{"Safari tab groups", "Library/Safari/SafariTabs.db", tabs}},
    };
}

StoreLocation calendarReminders() {
    const MacPath calendar = MacPath::file("Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb");
    // A prefix and suffix match, not a fixed name, so every Data-...sqlite file directly in Stores
    // is picked up.
    const MacPath reminders = MacPath::filesIn(
        "Library/Group Containers/group.com.apple.reminders/Container_v1/Stores", "Data-", ".sqlite");
    // The backup side looks for the reminders stores under two domains with the same prefix and
    // suffix, and the Calendar database under HomeDomain.
    return {
        {calendar, reminders},
        {BackupPath::file("HomeDomain", "Library/Calendar/Calendar.sqlitedb"),
         BackupPath::files("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-", ".sqlite"),
         BackupPath::files("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-", ".sqlite")},
        {UnverifiedPlace{"Calendar", "Library/Calendars/Calendar.sqlitedb", calendar},
         UnverifiedPlace{"Reminders", "Library/Reminders/Container_v1/Stores", reminders}},
    };
}

StoreLocation voiceMemos() {
    // The older place is a Recordings folder path, while the checked current place is the database
    // file itself.
    const MacPath recordings =
        MacPath::file("Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings/CloudRecordings.db");
    // One Mac place and three backup places: CloudRecordings.db under two domains, then
    // Recordings.db under MediaDomain.
    return {
        {recordings},
        {BackupPath::file("MediaDomain", "Media/Recordings/CloudRecordings.db"),
         BackupPath::file("AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings/CloudRecordings.db"),
         BackupPath::file("MediaDomain", "Media/Recordings/Recordings.db")},
        {UnverifiedPlace{"Voice Memos", "Library/Application Support/com.apple.voicememos/Recordings", recordings}},
    };
}

}  // namespace vantor::StandardLocations

using vantor::hashing::of;
using vantor::StoreLocation;

// The variant index is hashed first, so the alternative in use takes part in the hash along with
// its strings.
std::size_t std::hash<StoreLocation::MacPath>::operator()(const StoreLocation::MacPath& v) const {
    return std::visit(
        [&](const auto& p) -> std::size_t {
            using P = std::decay_t<decltype(p)>;
            // if constexpr picks the alternative at compile time; the final else covers
            // NestedFile, the only one left.
            if constexpr (std::is_same_v<P, StoreLocation::MacPath::File>)
                return of(v.place.index(), p.path);
            else if constexpr (std::is_same_v<P, StoreLocation::MacPath::FilesIn>)
                return of(v.place.index(), p.directory, p.prefix, p.suffix);
            else
                return of(v.place.index(), p.directory, p.name);
        },
        v.place);
}

std::size_t std::hash<StoreLocation::BackupPath>::operator()(const StoreLocation::BackupPath& v) const {
    return std::visit(
        [&](const auto& p) -> std::size_t {
            using P = std::decay_t<decltype(p)>;
            // The else branch covers Files, the only other alternative, whose domain is optional.
            if constexpr (std::is_same_v<P, StoreLocation::BackupPath::File>)
                return of(v.place.index(), p.domain, p.path);
            else
                return of(v.place.index(), p.domain, p.prefix, p.suffix);
        },
        v.place);
}

std::size_t std::hash<StoreLocation::UnverifiedPlace>::operator()(const StoreLocation::UnverifiedPlace& v) const {
    // All three fields, the same ones the defaulted operator== compares.
    return of(v.part, v.path, v.checked);
}

std::size_t std::hash<StoreLocation>::operator()(const StoreLocation& v) const {
    // The three vectors in the order they are declared, matching the fields operator== compares.
    return of(v.mac, v.backup, v.unverified);
}

std::size_t std::hash<vantor::StoreFile>::operator()(const vantor::StoreFile& v) const {
    // All three fields, the same ones the defaulted operator== compares.
    return of(v.url, v.name, v.isPrivateCopy);
}
