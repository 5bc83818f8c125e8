/*
 * Tests the StandardLocations tables, which give each of four readers its Mac paths, backup paths
 * and unverified older-layout places. It also tests that the place types compare and hash by every
 * field, and that StoreFile::openReader reads a private copy in place but copies a shared file
 * before reading it.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "recovery-engine/sources/StoreLocation.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

using namespace vantor;
using MacPath = StoreLocation::MacPath;
using BackupPath = StoreLocation::BackupPath;
using UnverifiedPlace = StoreLocation::UnverifiedPlace;

TEST(StoreLocation, TheFourReadersPlacesAreExact) {
    const StoreLocation contacts = StandardLocations::contacts();
    EXPECT_EQ(contacts.mac, (std::vector<MacPath>{
                                MacPath::file("Library/Application Support/AddressBook/AddressBook-v22.abcddb"),
                                MacPath::nestedFile("Library/Application Support/AddressBook/Sources",
                                                    "AddressBook-v22.abcddb")}));
    EXPECT_EQ(contacts.backup, (std::vector<BackupPath>{
                                   BackupPath::file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb")}));
    EXPECT_TRUE(contacts.unverified.empty());  // a Contacts scan never gives the older-layout notice

    const StoreLocation safari = StandardLocations::safari();
    EXPECT_EQ(safari.mac[1], MacPath::file("Library/Safari/Bookmarks.plist"));
    EXPECT_EQ(safari.backup[1], BackupPath::file("HomeDomain", "Library/Safari/Bookmarks.db"));
    EXPECT_EQ(safari.unverified,
              (std::vector<UnverifiedPlace>{{"Safari tab groups", "Library/Safari/SafariTabs.db",
                                             MacPath::file("Library/Containers/com.apple.Safari/Data/Library/"
                                                           "Safari/SafariTabs.db")}}));

    const StoreLocation calendar = StandardLocations::calendarReminders();
    EXPECT_EQ(calendar.backup[0], BackupPath::file("HomeDomain", "Library/Calendar/Calendar.sqlitedb"));
    EXPECT_EQ(calendar.unverified[0].path, "Library/Calendars/Calendar.sqlitedb");
    // The calendar notice is checked against the first Mac path, so it appears only while the
    // current calendar file is absent.
    EXPECT_EQ(calendar.unverified[0].checked, calendar.mac[0]);
    EXPECT_EQ(calendar.mac[1], MacPath::filesIn("Library/Group Containers/group.com.apple.reminders/Container_v1/"
                                                "Stores",
                                                "Data-", ".sqlite"));
    EXPECT_EQ(calendar.backup[2], BackupPath::files("AppDomainGroup-group.com.apple.reminders",
                                                    "Container_v1/Stores/Data-", ".sqlite"));
    // The reminders notice is tied to the second Mac path, the filesIn place for Data-*.sqlite.
    EXPECT_EQ(calendar.unverified[1],
              (UnverifiedPlace{"Reminders", "Library/Reminders/Container_v1/Stores", calendar.mac[1]}));

    const StoreLocation memos = StandardLocations::voiceMemos();
    EXPECT_EQ(memos.backup.size(), 3u);
    EXPECT_EQ(memos.backup[2], BackupPath::file("MediaDomain", "Media/Recordings/Recordings.db"));
    EXPECT_EQ(memos.unverified[0].path, "Library/Application Support/com.apple.voicememos/Recordings");

    // No reader declares a backup place for every domain.
    for (const StoreLocation& l : {contacts, safari, calendar, memos})
        for (const BackupPath& b : l.backup) {
            // The domain of a Files place is optional; each Files entry in the four tables sets
            // one.
            if (const auto* files = std::get_if<BackupPath::Files>(&b.place)) {
                EXPECT_TRUE(files->domain.has_value());
            }
        }
}

TEST(StoreLocation, PlacesAreSetMembersByAllFields) {
    const UnverifiedPlace a{"Calendar", "Library/Calendars/Calendar.sqlitedb", MacPath::file("x")};
    const UnverifiedPlace b{"Calendar", "Library/Calendars/Calendar.sqlitedb", MacPath::file("y")};
    // a and b differ only in the checked path, so they stay distinct, while the repeated a
    // collapses: 2 members.
    std::unordered_set<UnverifiedPlace> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    // The kind of place is part of equality: a file and a nestedFile with an empty name differ.
    EXPECT_NE(MacPath::file("a"), MacPath::nestedFile("a", ""));
    // A domain left unset and an empty-string domain are different values.
    EXPECT_NE(BackupPath::files(std::nullopt, "p", "s"), BackupPath::files("", "p", "s"));
    // Two separate calls give locations that are equal and hash the same, so the set keeps one.
    std::unordered_set<StoreLocation> locations{StandardLocations::safari(), StandardLocations::safari()};
    EXPECT_EQ(locations.size(), 1u);
}

TEST(StoreLocation, OpenReaderCopiesUnlessPrivate) {
    testsupport::TempDir dir;
    const auto db = dir / "Calendar.sqlitedb";
    testsupport::makeDatabase(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    const auto before = testsupport::readFile(db);

    // The third field marks a private copy, which openReader opens in place: copyURL is the file
    // itself.
    const StoreFile inPlace{db, "Library/Calendar.sqlitedb", true};
    auto reader = inPlace.openReader();
    EXPECT_EQ(reader->copyURL(), db);
    reader->close();

    const StoreFile shared{db, "Library/Calendar.sqlitedb", false};
    auto copy = shared.openReader();
    // A shared file is read from a copy elsewhere, originalURL still points at the source, and the
    // source bytes are unchanged after close.
    EXPECT_NE(copy->copyURL(), db);
    EXPECT_EQ(copy->originalURL(), db);
    copy->close();
    EXPECT_EQ(testsupport::readFile(db), before);
}
