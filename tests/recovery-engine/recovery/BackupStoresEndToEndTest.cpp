/*
 * Runs the recovery engine and its store modules end to end against backups that test helpers
 * build on disk. Encrypted and plain backups are opened through BackupAccess. VantorEngine scans
 * them against a home folder read through MacTreeAccess, and a module then reads them again for
 * chosen keys, as a recovery would. Each test writes its databases, packs them into a backup
 * folder under a temporary directory, and checks the ScanReport's items, statuses, findings and
 * issues. The last test lets SourceCatalog find the home, a Time Machine snapshot and a device
 * backup folder itself, and passes its sources to the engine unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "exhibit-engine/backup/BackupLocator.h"
#include "platform/Calendar.h"
#include "recovery-engine/recovery/BackupSource.h"
#include "recovery-engine/recovery/SourceCatalogue.h"
#include "recovery-engine/recovery/VantorEngine.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/CalendarRemindersModule.h"
#include "recovery-engine/stores/ContactsModule.h"
#include "recovery-engine/stores/SafariModule.h"
#include "recovery-engine/stores/StandardModules.h"
#include "recovery-engine/stores/VoiceMemosModule.h"
#include "support/AddressBookBuilder.h"
#include "support/BackupBuilder.h"
#include "support/CalendarBuilder.h"
#include "support/PlistWriter.h"
#include "support/SafariBuilder.h"
#include "support/TempDir.h"
#include "support/TimeMachineBuilder.h"
#include "support/VoiceMemosBuilder.h"

using namespace vantor;
using testsupport::SQLCell;
namespace fs = std::filesystem;
namespace sp = testsupport::safariplist;

namespace {

// HomeDomain-relative paths where the tests place the phone's address book and its images
// database. Only bookPath is reported as the contacts store file; the images database is picked up
// beside it.
const std::string bookPath = "Library/AddressBook/AddressBook.sqlitedb";
const std::string imagesPath = "Library/AddressBook/AddressBookImages.sqlitedb";

// Wraps a C string as a text cell for the table builders, so callers can write text("Kept") where
// an SQLCell is expected.
SQLCell text(const char* t) { return std::string(t); }

// Opens a backup folder written by BackupBuilder: the locator reads its summary, and BackupAccess
// gets the password and a work directory. Passing std::nullopt opens with no password. The default
// is the password every encrypted backup in these tests is opened with.
std::shared_ptr<BackupAccess> openBackup(const fs::path& folder, const fs::path& work,
                                         std::optional<std::string_view> password = "open sesame") {
    return std::make_shared<BackupAccess>(courtleaf::BackupLocator::readSummary(folder), password, work, "");
}

// Presents a plain folder as the live Mac source titled "This Mac", so a temporary home or a
// copied sample can be scanned as today's data or read directly by a module.
std::shared_ptr<MacTreeAccess> home(const fs::path& root) {
    return std::make_shared<MacTreeAccess>(
        VantorSource{"live", VantorSourceKind::liveMac, "This Mac", std::nullopt, root.native(), false, std::nullopt},
        root, 10, false);
}

}  // namespace

// The real iOS address book, its -wal included, through an encrypted backup:
// the same contacts, keys and pictures as read from a copied folder.
TEST(BackupStores, RealAddressBookThroughAnEncryptedBackup) {
    const fs::path sample = testsupport::sharedDataDir() / "addressbook-ios";
    // The sample of a real iOS address book is shared test data. When it is absent the test is
    // skipped, except when the CI variable is set, where a missing sample fails the test so it
    // cannot go unrun.
    if (!fs::exists(sample)) {
        if (std::getenv("CI") != nullptr) FAIL() << "addressbook-ios is missing";
        GTEST_SKIP() << "addressbook-ios is missing";
    }
    testsupport::TempDir dir;
    // Works on a copy so the shared sample is never touched; the same copy is read directly
    // further down.
    testsupport::copyTree(sample, dir / "copy");
    testsupport::BackupBuilder b;
    b.options.encrypted = true;
    b.addDatabaseFrom("HomeDomain", bookPath, dir / "copy" / "AddressBook.sqlitedb");
    b.addDatabaseFrom("HomeDomain", imagesPath, dir / "copy" / "AddressBookImages.sqlitedb");
    const auto backup = openBackup(b.write(dir / "backup"), dir / "work");

    const ContactsModule module;
    RunControl control;
    // Two databases were added, but the store location resolves to one file, the address book, and
    // it must be flagged as a private copy.
    const auto files = backup->storeFiles(module.storeLocation());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].isPrivateCopy);
    // Reads every record: std::nullopt means no filter on keys, unlike the filtered recovery reads
    // in the later tests.
    const auto fromBackup = module.read(*backup, files, control, true, std::nullopt);

    const auto folder = home(dir / "copy");
    // Only the book file is handed to the direct read. The result must still equal the backup
    // read, pictures included, so the module has to find the images database beside the book by
    // itself.
    const auto direct = module.read(*folder, {StoreFile{dir / "copy" / "AddressBook.sqlitedb", "AddressBook.sqlitedb", false}},
                                    control, true, std::nullopt);
    // Guards against both reads being empty, which would make the equality check meaningless.
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(fromBackup, direct);
    int photos = 0;
    for (const auto& r : fromBackup) photos += r.photo ? 1 : 0;
    // At least one record carries a picture, so the comparison above covered pictures too.
    EXPECT_GT(photos, 0);
}

// A home, and an encrypted backup holding a contact deleted since, with its
// picture: the scan finds it, and a recovery's second read returns it, "#2"
// keys included, with the pictures.
TEST(BackupStores, ContactsFromAnEncryptedBackup) {
    testsupport::TempDir dir;
    // Today's Mac book holds only the contact with identifier KEPT, so everything else found in
    // the backup is missing from today.
    testsupport::CoreDataAddressBookBuilder(dir / "home" / "Library/Application Support/AddressBook/AddressBook-v22.abcddb")
        .record(1, {{"ZFIRSTNAME", text("Kept")}, {"ZUNIQUEID", text("KEPT")}})
        .close();
    {
        // WAL mode together with close(true) leaves the last rows only in the -wal file, which the
        // assertion below confirms. The backup must carry and apply that file for Gone and the
        // twins to be found.
        testsupport::IPhoneAddressBookBuilder::Options walOptions;
        walOptions.walMode = true;
        testsupport::IPhoneAddressBookBuilder phone(dir / "data" / "AddressBook.sqlitedb", walOptions);
        phone.person({{"First", text("Kept")}, {"ExternalUUID", text("KEPT")}});
        // The identifier has a ":ABPerson" suffix, but the uid read back is "GONE" and its key is
        // "uid:gone". So the suffix is dropped and the key is lowercased.
        const auto gone = phone.person({{"First", text("Gone")}, {"ExternalUUID", text("GONE:ABPerson")}});
        // The two twins have no identifier and equal content, so they share one fallback key. The
        // second is told apart by a "#2" suffix.
        const auto twin1 = phone.person({{"Organization", text("Twins")}});
        const auto twin2 = phone.person({{"Organization", text("Twins")}});
        phone.close(true);  // the last rows stay in the -wal
        testsupport::IPhoneImagesBuilder images(dir / "data" / "AddressBookImages.sqlitedb");
        // Full-size pictures go to Gone (jpeg of 64) and the second twin (png of 32); the first
        // twin only gets a thumbnail. The recovery read below expects exactly these full-size
        // bytes.
        images.fullSize(gone, testsupport::jpegBytes(64)).fullSize(twin2, testsupport::pngBytes(32));
        images.thumbnail(twin1, testsupport::jpegBytes(16));
        images.close();
    }
    ASSERT_TRUE(fs::exists(dir / "data" / "AddressBook.sqlitedb-wal"));
    testsupport::BackupBuilder b;
    b.options.encrypted = true;
    b.addDatabaseFrom("HomeDomain", bookPath, dir / "data" / "AddressBook.sqlitedb");
    b.addDatabaseFrom("HomeDomain", imagesPath, dir / "data" / "AddressBookImages.sqlitedb");
    const auto backup = openBackup(b.write(dir / "backup"), dir / "work");

    RunControl control;
    // Scans only the contacts app, today's home against the one backup.
    const ScanReport report = VantorEngine(StandardModules::all())
                                  .scan(std::set<VantorAppID>{VantorAppID::contacts}, home(dir / "home"), {backup}, control);
    ASSERT_EQ(report.modules.size(), 1u);
    const ModuleReport& contacts = report.modules[0];
    EXPECT_TRUE(contacts.issues.empty());
    const std::string id = backup->source().id;
    // One finding for the backup: four records read (Kept, Gone and both twins), with the store
    // present.
    EXPECT_EQ(contacts.findings, (std::vector<SourceFinding>{{id, 4, true}}));
    std::vector<std::pair<std::string, ItemStatus>> rows;
    for (const auto& item : contacts.items) rows.emplace_back(item.item.title, item.status);
    // Three items are missing from today and Kept is unchanged; the missing ones are listed before
    // the one that is the same.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, ItemStatus>>{{"Gone", ItemStatus::missing},
                                                                      {"Twins", ItemStatus::missing},
                                                                      {"Twins", ItemStatus::missing},
                                                                      {"Kept", ItemStatus::same}}));
    // The third row is the second twin. Its key is the first twin's key plus "#2", and it is
    // flagged as a fallback key because it has no identifier.
    const std::string twinKey = contacts.items[2].item.key;
    EXPECT_EQ(twinKey, contacts.items[1].item.key + "#2");
    EXPECT_TRUE(contacts.items[2].item.keyIsFallback);

    const ContactsModule module;
    // A recovery's second read, filtered to the chosen keys. "uid:gone" is GONE's lowercase key,
    // and twinKey selects the second twin, not the first.
    const auto chosen = module.read(*backup, backup->storeFiles(module.storeLocation()), control, true,
                                    std::set<std::string>{"uid:gone", twinKey});
    // Only the two chosen records come back, Gone first.
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].uid, std::optional<std::string>("GONE"));
    EXPECT_EQ(chosen[0].photo, testsupport::jpegBytes(64));
    EXPECT_EQ(chosen[1].key, twinKey);
    // The second twin gets its own full-size png, not the first twin's thumbnail.
    EXPECT_EQ(chosen[1].photo, testsupport::pngBytes(32));
}

// Safari and Voice Memos of a home and a plain backup: a bookmark in the Mac's
// list and in the phone's database is one item; a recording's audio is found
// in the backup's catalogue without being copied.
TEST(BackupStores, SafariAndVoiceMemosFromABackup) {
    // Pins the current zone to UTC for the whole test; the previous zone comes back when zone
    // leaves scope.
    platform::calendar::ScopedCurrentZone zone("UTC");
    testsupport::TempDir dir;
    const fs::path root = dir / "home";
    // Today's Mac Safari data is a binary plist with a single bookmark in the BookmarksBar folder,
    // carrying the identifier BM-1.
    testsupport::writeFile(root / "Library/Safari/Bookmarks.plist",
                           testsupport::plist::toBinaryPlist(sp::root({sp::folder(
                               "BookmarksBar", {sp::leaf("https://bar.example/", "Bar", std::nullopt, std::string("BM-1"))})})));
    {
        // The phone's tab group G-PHONE, holding one tab, has no counterpart at home, so it is
        // reported missing as "tabgroup:g-phone".
        auto tabs = testsupport::SafariTableBuilder::tabs(dir / "data" / "SafariTabs.db");
        tabs.folder(1, 0, "Phone group", {{"external_uuid", std::string("G-PHONE")}});
        tabs.leaf(2, 1, "t", "https://tab.example/");
        tabs.close();
        auto bookmarks = testsupport::SafariTableBuilder::bookmarks(dir / "data" / "Bookmarks.db");
        // special_id 1 marks the phone's bar folder. The phone-only bookmark's fingerprint below
        // hashes its folder as "Favorites", so this marked folder is read under that name.
        bookmarks.folder(1, 0, "BookmarksBar", {{"special_id", std::int64_t{1}}});
        // Same identifier as the Mac's bookmark, so the two merge into one item, "bm:bm-1",
        // reported as the same.
        bookmarks.leaf(2, 1, "Bar", "https://bar.example/", {{"external_uuid", std::string("BM-1")}});
        // This bookmark has no identifier, so its key falls back to a content fingerprint.
        bookmarks.leaf(3, 1, "Phone only", "https://phone.example/");
        bookmarks.close();
        // Three recordings databases, one for each place the backup holds them; "old" has only the
        // ZRECORDING table. Each holds its own recording plus the shared recording M-SHARED, which
        // the report shows once.
        for (const char* folder : {"media", "group", "old"}) {
            testsupport::VoiceMemosBuilder::Options o;
            if (std::string(folder) == "old") o.tables = {"ZRECORDING"};
            testsupport::VoiceMemosBuilder memos(dir / "data" / folder / "recordings.db", o);
            memos.recording({{"ZPATH", std::string(folder) + ".m4a"}, {"ZUNIQUEID", std::string("M-") + folder}});
            memos.recording({{"ZPATH", text("shared.m4a")}, {"ZUNIQUEID", text("M-SHARED")}});
            memos.close();
        }
    }
    testsupport::BackupBuilder b;
    b.addDatabaseFrom("HomeDomain", "Library/Safari/SafariTabs.db", dir / "data" / "SafariTabs.db");
    b.addDatabaseFrom("HomeDomain", "Library/Safari/Bookmarks.db", dir / "data" / "Bookmarks.db");
    // The media domain holds CloudRecordings.db and Recordings.db, and the shared Voice Memos app
    // group holds another CloudRecordings.db; all three are read, since a memo from each shows up.
    b.addDatabaseFrom("MediaDomain", "Media/Recordings/CloudRecordings.db", dir / "data" / "media" / "recordings.db");
    b.addDatabaseFrom("AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings/CloudRecordings.db",
                      dir / "data" / "group" / "recordings.db");
    b.addDatabaseFrom("MediaDomain", "Media/Recordings/Recordings.db", dir / "data" / "old" / "recordings.db");
    // The catalogue lists media.m4a and group.m4a with content. It lists old.m4a with a recorded
    // size of 0, and shared.m4a not at all. That gives payloadPresent true, true, false and false
    // below.
    b.addFile("MediaDomain", "Media/Recordings/media.m4a", "audio");
    b.addFile("AppDomainGroup-group.com.apple.VoiceMemos.shared", "Recordings/group.m4a", "audio");
    b.addFile("MediaDomain", "Media/Recordings/old.m4a", "").recordedSize = 0;
    // A plain backup, opened with no password.
    const auto backup = openBackup(b.write(dir / "backup"), dir / "work", std::nullopt);

    RunControl control;
    // std::nullopt as the app set scans every standard module.
    const ScanReport report = VantorEngine(StandardModules::all()).scan(std::nullopt, home(root), {backup}, control);
    // A round trip through JSON text must give back an equal report.
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json(report).dump()).get<ScanReport>(), report);
    const ModuleReport& safari = *report.module(VantorAppID::safari);
    EXPECT_TRUE(safari.issues.empty());
    std::vector<std::pair<std::string, ItemStatus>> rows;
    for (const auto& item : safari.items) rows.emplace_back(item.item.key, item.status);
    // The phone-only bookmark's key is "bmfp:" followed by the content hash of its folder name and
    // its URL.
    const std::string phoneOnly = "bmfp:" + VantorHash::contentHash({"Favorites", "https://phone.example/"});
    // The tab group and the fingerprinted bookmark exist only on the phone, so they are missing;
    // the merged bookmark comes last as the same.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, ItemStatus>>{{"tabgroup:g-phone", ItemStatus::missing},
                                                                      {phoneOnly, ItemStatus::missing},
                                                                      {"bm:bm-1", ItemStatus::same}}));

    const ModuleReport& voice = *report.module(VantorAppID::voiceMemos);
    EXPECT_EQ(voice.todayCount, std::nullopt);  // no recordings database at home
    std::map<std::string, std::optional<bool>> audio;
    // Keyed by item key: four distinct memos from three databases, with the shared identifier
    // counted once.
    for (const auto& item : voice.items) audio[item.item.key] = item.item.payloadPresent;
    EXPECT_EQ(audio, (std::map<std::string, std::optional<bool>>{{"memo:m-media", true},
                                                                 {"memo:m-group", true},
                                                                 {"memo:m-old", false},
                                                                 {"memo:m-shared", false}}));
    // With no recordings database at home there is nothing to compare against, so every memo's
    // status is unknown rather than missing.
    for (const auto& item : voice.items) EXPECT_EQ(item.status, ItemStatus::unknown);
    // Presence came from the catalogue: no audio was copied out of the backup.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "work"))
        EXPECT_NE(entry.path().extension(), ".m4a") << entry.path();
}

// Calendar and both reminder domains of a backup against a home.
TEST(BackupStores, CalendarAndRemindersFromABackup) {
    platform::calendar::ScopedCurrentZone zone("UTC");
    testsupport::TempDir dir;
    const fs::path root = dir / "home";
    {
        // Today's calendar holds only E-KEPT and there are no reminders at home, which gives the
        // today count of 1 below.
        testsupport::CalendarDatabaseBuilder calendar(root / "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb");
        calendar.event(text("Kept"), 733622400.0, calendar.calendar(text("Work")), {{"unique_identifier", text("E-KEPT")}});
        calendar.close();
        testsupport::CalendarDatabaseBuilder phone(dir / "data" / "Calendar.sqlitedb");
        const auto work = phone.calendar(text("Work"));
        // The phone keeps E-KEPT unchanged and adds E-GONE, which today lacks.
        phone.event(text("Kept"), 733622400.0, work, {{"unique_identifier", text("E-KEPT")}});
        phone.event(text("Gone"), 733622400.0, work, {{"unique_identifier", text("E-GONE")}});
        phone.close();
        // One reminders store for each domain in the backup. The home domain's holds R-HOME. The
        // group domain's holds R-GROUP and a second R-HOME titled "Twice".
        testsupport::RemindersStoreBuilder home(dir / "data" / "Data-home.sqlite");
        home.reminder(1, text("From home domain"), {{"ZCKIDENTIFIER", text("R-HOME")}});
        home.close();
        testsupport::RemindersStoreBuilder group(dir / "data" / "Data-group.sqlite");
        group.reminder(1, text("From group domain"), {{"ZCKIDENTIFIER", text("R-GROUP")}});
        group.reminder(2, text("Twice"), {{"ZCKIDENTIFIER", text("R-HOME")}});
        group.close();
    }
    testsupport::BackupBuilder b;
    b.options.encrypted = true;
    b.addDatabaseFrom("HomeDomain", "Library/Calendar/Calendar.sqlitedb", dir / "data" / "Calendar.sqlitedb");
    // Data-1 goes into the home domain and Data-2 into the reminders app group. The home domain's
    // file is read first, as the check on data.reminders shows.
    b.addDatabaseFrom("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-1.sqlite", dir / "data" / "Data-home.sqlite");
    b.addDatabaseFrom("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-2.sqlite",
                      dir / "data" / "Data-group.sqlite");
    const auto backup = openBackup(b.write(dir / "backup"), dir / "work");

    RunControl control;
    const ScanReport report = VantorEngine(StandardModules::all())
                                  .scan(std::set<VantorAppID>{VantorAppID::calendarReminders}, home(root), {backup}, control);
    const ModuleReport& calendar = report.modules.at(0);
    EXPECT_EQ(calendar.todayCount, std::optional<std::int64_t>(1));
    // The phone has five rows: two events and three reminders. Only four are counted, because the
    // identifier R-HOME appears in both reminder files and is counted once.
    EXPECT_EQ(calendar.findings, (std::vector<SourceFinding>{{backup->source().id, 4, true}}));
    std::vector<std::pair<std::string, ItemStatus>> rows;
    for (const auto& item : calendar.items) rows.emplace_back(item.item.key, item.status);
    // Missing items come first, reminders before events within a status, then the unchanged event;
    // r-home appears only once.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, ItemStatus>>{{"reminder:r-group", ItemStatus::missing},
                                                                      {"reminder:r-home", ItemStatus::missing},
                                                                      {"event:e-gone", ItemStatus::missing},
                                                                      {"event:e-kept", ItemStatus::same}}));
    // A recovery's second read over both reminder files. It returns two reminders from three rows,
    // because one R-HOME identifier is shared.
    const auto data = CalendarRemindersModule::read(backup->storeFiles(CalendarRemindersModule().storeLocation()), control);
    ASSERT_EQ(data.reminders.size(), 2u);
    EXPECT_EQ(data.reminders[0].title, "From home domain");  // the home domain's file comes first

    // Without the password the source is an issue, not a failure of the scan.
    const auto locked = openBackup(dir / "backup", dir / "work2", std::nullopt);
    // The same backup folder is reopened with no password and a new work directory, and today is
    // nullptr, so only the backup is scanned. The locked backup is reported as a needsPassword
    // issue and the scan still returns a report.
    const ScanReport refused = VantorEngine(StandardModules::all())
                                   .scan(std::set<VantorAppID>{VantorAppID::calendarReminders}, nullptr, {locked}, control);
    ASSERT_EQ(refused.modules.at(0).issues.size(), 1u);
    EXPECT_EQ(refused.modules.at(0).issues[0].kind, ScanIssueKind::needsPassword);
}

// The catalogue's sources handed to the engine as they are: this Mac, a Time
// Machine snapshot and a backup of the Mac's backup folder.
TEST(BackupStores, ScanOfACatalogue) {
    testsupport::TempDir dir;
    const fs::path macStore = "Library/Application Support/AddressBook/AddressBook-v22.abcddb";
    // Today's Mac book holds TODAY only.
    testsupport::CoreDataAddressBookBuilder(dir / "home" / macStore).record(1, {{"ZUNIQUEID", text("TODAY")}}).close();
    testsupport::TimeMachineBuilder disk(dir / "TM");
    // One Time Machine snapshot of a user's home, holding TODAY and IN-SNAPSHOT.
    const fs::path snapshot = disk.user("Mac", "2024-03-05-093015", "Macintosh HD", "alice");
    testsupport::CoreDataAddressBookBuilder(snapshot / macStore)
        .record(1, {{"ZUNIQUEID", text("TODAY")}})
        .record(2, {{"ZUNIQUEID", text("IN-SNAPSHOT")}, {"ZFIRSTNAME", text("Snap")}})
        .close();
    {
        testsupport::IPhoneAddressBookBuilder phone(dir / "data" / "AddressBook.sqlitedb");
        phone.person({{"First", text("Phone")}, {"ExternalUUID", text("IN-BACKUP")}});
        phone.close();
    }
    testsupport::BackupBuilder b;
    b.addDatabaseFrom("HomeDomain", bookPath, dir / "data" / "AddressBook.sqlitedb");
    // Written into a device folder under MobileSync, the folder later handed to the catalogue as
    // the root of device backups.
    b.write(dir / "MobileSync" / "00008030-000A1B2C3D4E5F60");

    TimeMachineLocator::Options options;
    options.timeZone = "UTC";
    options.locale = "en_US";
    options.directoryTimeout = 10;
    // Builds the catalogue from the home, the Time Machine disk and the MobileSync folder. The
    // snapshot and the device backup both land in catalog.backups, hence the count of two.
    const SourceCatalog catalog = SourceCatalog::make({dir / "home", {disk.disk()}, dir / "MobileSync", {}}, options, {},
                                                      dir / "work");
    ASSERT_TRUE(catalog.today);
    ASSERT_EQ(catalog.backups.size(), 2u);
    RunControl control;
    const ScanReport report = VantorEngine(StandardModules::all())
                                  .scan(std::set<VantorAppID>{VantorAppID::contacts}, &*catalog.today, catalog.backups, control);
    const ModuleReport& contacts = report.modules.at(0);
    EXPECT_TRUE(contacts.issues.empty());
    std::vector<std::string> keys;
    for (const auto& item : contacts.items) keys.push_back(item.item.key + " " + std::string(toString(item.status)));
    // Each distinct uid becomes one item. IN-BACKUP and IN-SNAPSHOT are missing and TODAY matches
    // the home; missing items sort first.
    EXPECT_EQ(keys, (std::vector<std::string>{"uid:in-backup missing", "uid:in-snapshot missing", "uid:today same"}));
    // Three sources: this Mac plus the two backups.
    EXPECT_EQ(report.sources.size(), 3u);
}
