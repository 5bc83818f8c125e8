/*
 * End-to-end tests that build synthetic sources (a live Mac home folder, Time Machine snapshots
 * and iPhone backups), scan them with the standard modules, recover the picked items into a fresh
 * folder and read the written files back with Python libraries. Builders write databases,
 * BackupBuilder and TimeMachineBuilder package them, and BackupAccess and MacTreeAccess open them.
 * VantorEngine::scan then yields RecoverableItems, which VantorRecovery::recover resolves through
 * a SourceMap keyed by source id. Every recovery is bracketed by RecoveryJournal::begin and
 * finish, and the recovery date is fixed so that dated file names are predictable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "exhibit-engine/backup/BackupLocator.h"
#include "platform/Calendar.h"
#include "recovery-engine/recovery/BackupSource.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/StandardRecovery.h"
#include "recovery-engine/recovery/VantorEngine.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/TimeMachineLocator.h"
#include "recovery-engine/stores/StandardModules.h"
#include "support/AddressBookBuilder.h"
#include "support/BackupBuilder.h"
#include "support/CalendarBuilder.h"
#include "support/PlistWriter.h"
#include "support/RecoveryPython.h"
#include "support/SafariBuilder.h"
#include "support/TempDir.h"
#include "support/TimeMachineBuilder.h"
#include "support/TreeState.h"
#include "support/VoiceMemosBuilder.h"

using namespace vantor;
using testsupport::SQLCell;
namespace fs = std::filesystem;
namespace sp = testsupport::safariplist;

namespace {

// Path of the Core Data address book relative to a Mac home; used both under the live home and
// inside a snapshot's user folder.
const std::string macBook = "Library/Application Support/AddressBook/AddressBook-v22.abcddb";
// Paths as stored in a backup's HomeDomain; the images database is added next to the book so that
// a person's photo can be found for their card.
const std::string phoneBook = "Library/AddressBook/AddressBook.sqlitedb";
const std::string phoneImages = "Library/AddressBook/AddressBookImages.sqlitedb";
// Voice Memos folder relative to a Mac home; the builders put the database and the audio files it
// names together in this folder.
const std::string recordingsFolder = "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings";

// Wraps a literal in std::string so that the cell holds a text value.
SQLCell text(const char* t) { return std::string(t); }

// The id "live" is what sourceMap keys on, so items scanned from this home resolve back to an
// access with the same id during recovery, even when a second MacTreeAccess is built for the map.
std::shared_ptr<MacTreeAccess> macHome(const fs::path& root) {
    return std::make_shared<MacTreeAccess>(
        VantorSource{"live", VantorSourceKind::liveMac, "This Mac", std::nullopt, root.native(), false, std::nullopt},
        root, 10, false);
}

std::shared_ptr<BackupAccess> openBackup(const fs::path& folder, const fs::path& work,
                                         std::optional<std::string_view> password = std::nullopt) {
    // Reads the backup's summary from its folder and opens it, with the password when one is
    // given; work is the scratch folder handed to the access.
    return std::make_shared<BackupAccess>(courtleaf::BackupLocator::readSummary(folder), password, work, "");
}

// Collects every snapshot the locator finds on the built disk.
std::vector<std::shared_ptr<MacTreeAccess>> snapshots(const testsupport::TimeMachineBuilder& disk) {
    TimeMachineLocator::Options options;
    // Zone, locale and timeout are set explicitly instead of being left to the host.
    options.timeZone = "UTC";
    options.locale = "en_US";
    options.directoryTimeout = 10;
    std::vector<std::shared_ptr<MacTreeAccess>> out;
    for (const auto& access : TimeMachineLocator({disk.disk()}, options).locate().accesses)
        out.push_back(std::make_shared<MacTreeAccess>(access));
    return out;
}

// A recovery as a caller makes one: a fresh folder, a journal run around it.
struct Recovery {
    // Each Recovery owns its own temp dir, so two runs in one test (Safari, then Voice Memos)
    // write into separate Recovered folders and their output names cannot collide.
    testsupport::TempDir dir{"recovered"};
    // Runs one app's recovery into dir/Recovered and returns its outcome; the journal is finished
    // whether recover returns or throws.
    RecoveryOutcome run(VantorAppID app, const std::vector<RecoverableItem>& items, const SourceMap& sources) {
        // The journal is begun before the RecoveryFolder is constructed, the same order the crash
        // tests use, so that whatever the folder creates is journalled.
        RecoveryJournal::begin(dir / "journal");
        RunControl control;
        const RecoveryFolder folder(dir / "Recovered", dir / "home");
        try {
            auto outcome = VantorRecovery::recover(app, items, sources, folder, control,
                                                   platform::Date::fromUnix(1767225600.0));  // 2026-01-01
            RecoveryJournal::finish();
            return outcome;
        } catch (...) {
            // Finishing before rethrowing keeps the journal from staying open after a failed run;
            // the original exception reaches the test unchanged.
            RecoveryJournal::finish();
            throw;
        }
    }
};

// Builds the id-to-access map that recover uses to find each item's source; if two accesses share
// an id, the later one replaces the earlier.
SourceMap sourceMap(const std::vector<std::shared_ptr<const SourceAccess>>& accesses) {
    SourceMap map;
    for (const auto& access : accesses) map[access->source().id] = access;
    return map;
}

// The cards of a file as python's vobject reads them.
nlohmann::json readCards(const fs::path& file) {
    // Emits one JSON object per card; a card without N gets empty given and family names, a
    // missing uid or photo becomes null, and the photo is given as the SHA-256 of its bytes so
    // that it can be compared with sha256() below.
    const auto run = testsupport::runDebianPython(R"(
import hashlib, json, sys, vobject
out = []
with open(sys.argv[1], encoding='utf-8', newline='') as f:
    for card in vobject.readComponents(f.read()):
        c = card.contents
        n = c['n'][0].value if 'n' in c else None
        out.append({
            'fn': c['fn'][0].value,
            'uid': c['uid'][0].value if 'uid' in c else None,
            'given': n.given if n else '', 'family': n.family if n else '',
            'tel': [t.value for t in c.get('tel', [])],
            'email': [e.value for e in c.get('email', [])],
            'photo': hashlib.sha256(c['photo'][0].value).hexdigest() if 'photo' in c else None,
        })
print(json.dumps(out))
)",
                                                  {file.native()});
    // A failing script is reported with its stderr, but parsing still runs on whatever it printed.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return nlohmann::json::parse(run.out);
}

std::string sha256(const std::string& bytes) {
    testsupport::TempDir dir("sha");
    testsupport::writeFile(dir / "f", bytes);
    // Hashes with Python's hashlib so that the expected photo digest comes from the same
    // implementation as readCards.
    const auto run = testsupport::runDebianPython(
        "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())", {(dir / "f").native()});
    // The first 64 characters are the hex digest, without the trailing newline print adds.
    return run.out.substr(0, 64);
}

}  // namespace

// This Mac, a Time Machine snapshot and an encrypted iPhone backup: every
// contact the scan lists is picked and recovered; vobject reads the cards.
TEST(RecoveryEndToEnd, ContactsFromSnapshotsAndABackup) {
    // The zone is pinned so that dates read from the stores do not depend on the host.
    platform::calendar::ScopedCurrentZone zone("UTC");
    testsupport::TempDir dir;
    testsupport::CoreDataAddressBookBuilder today(dir / "home" / macBook);
    // Today's book has Sam with the number 111, so the older snapshot version with a different
    // number counts as changed.
    today.record(1, {{"ZFIRSTNAME", text("Sam")}, {"ZUNIQUEID", text("SAME")}});
    today.phone(1, text("_$!<Mobile>!$_"), text("111"));
    today.close();
    testsupport::TimeMachineBuilder disk(dir / "TM");
    {
        testsupport::CoreDataAddressBookBuilder old(disk.user("Mac", "2024-03-05-093015", "Macintosh HD", "alice") / macBook);
        old.record(1, {{"ZFIRSTNAME", text("Sam")}, {"ZUNIQUEID", text("SAME")}});
        old.phone(1, text("_$!<Mobile>!$_"), text("111-old"));
        // Dee's last name holds a comma and a semicolon, both separators in vCard's N field; the
        // check on family below shows they survive the round trip.
        old.record(2, {{"ZFIRSTNAME", text("Dee")}, {"ZLASTNAME", text("Leted, Jr.; the 2nd")}, {"ZUNIQUEID", text("DEE")}});
        old.phone(2, text("_$!<Home>!$_"), text("333"));
        old.close();
    }
    {
        testsupport::IPhoneAddressBookBuilder phone(dir / "data" / "AddressBook.sqlitedb");
        // The ExternalUUID carries a ":ABPerson" suffix; the expected card uid is "GONE", so only
        // the part before the colon is used.
        const auto gone = phone.person({{"First", text("Gone")}, {"Last", text("Away")}, {"ExternalUUID", text("GONE:ABPerson")}});
        phone.close();
        testsupport::IPhoneImagesBuilder images(dir / "data" / "AddressBookImages.sqlitedb");
        // A 5000-byte JPEG as the full-size photo; the card's photo is later compared with this by
        // hash.
        images.fullSize(gone, testsupport::jpegBytes(5000));
        images.close();
    }
    testsupport::BackupBuilder b;
    // The backup is encrypted, so the scan has to go through the password given to openBackup
    // below.
    b.options.encrypted = true;
    b.addDatabaseFrom("HomeDomain", phoneBook, dir / "data" / "AddressBook.sqlitedb");
    b.addDatabaseFrom("HomeDomain", phoneImages, dir / "data" / "AddressBookImages.sqlitedb");
    const auto backup = openBackup(b.write(dir / "backup"), dir / "work", "open sesame");
    const auto snaps = snapshots(disk);
    ASSERT_EQ(snaps.size(), 1u);
    // Snapshot of the Time Machine tree, compared at the end to show that scanning and recovering
    // only read it.
    const testsupport::TreeState before = testsupport::recordTree(dir / "TM");

    RunControl control;
    const ScanReport report = VantorEngine(StandardModules::all())
                                  .scan(std::set<VantorAppID>{VantorAppID::contacts}, macHome(dir / "home"),
                                        {snaps[0], backup}, control);
    const ModuleReport& contacts = report.modules.at(0);
    ASSERT_EQ(contacts.items.size(), 3u);  // Sam changed, Dee and Gone missing

    Recovery recovery;
    const auto outcome =
        recovery.run(VantorAppID::contacts, contacts.items, sourceMap({snaps[0], backup, macHome(dir / "home")}));
    EXPECT_EQ(outcome.notFound, 0);
    EXPECT_EQ(outcome.result.itemCount, 3);
    EXPECT_EQ(outcome.handoff.target, RecoveryHandoff::Target::contacts);
    // The combined file's name carries the run's date, taken from the Date passed in
    // Recovery::run.
    const fs::path combined = recovery.dir / "Recovered" / "Recovered Contacts 2026-01-01.vcf";
    ASSERT_EQ(outcome.result.files.at(0), combined);
    ASSERT_EQ(outcome.result.notes.size(), 3u);  // then the writer's two
    EXPECT_EQ(outcome.result.notes[0].message,
              "2 card(s) come from a Mac copy (Time Machine or a folder). Photos, notes and related names are not "
              "read from those copies yet, so these cards come back without them.");

    std::map<std::string, nlohmann::json> cards;
    for (const auto& card : readCards(combined)) cards[card["fn"].get<std::string>()] = card;
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_TRUE(cards["Sam"]["uid"].is_null());  // still in today's book: comes back as a new card
    // Sam's card carries the snapshot's older number, not today's.
    EXPECT_EQ(cards["Sam"]["tel"], nlohmann::json({"111-old"}));
    EXPECT_EQ(cards["Dee Leted, Jr.; the 2nd"]["family"], "Leted, Jr.; the 2nd");
    EXPECT_EQ(cards["Dee Leted, Jr.; the 2nd"]["uid"], "DEE");
    EXPECT_EQ(cards["Gone Away"]["uid"], "GONE");
    const auto jpeg = testsupport::jpegBytes(5000);
    EXPECT_EQ(cards["Gone Away"]["photo"], sha256(std::string(jpeg.begin(), jpeg.end())));
    // Besides the combined file, each contact is also written as its own one-card file in Single
    // cards.
    int single = 0;
    for (const auto& entry : fs::directory_iterator(recovery.dir / "Recovered" / "Single cards")) {
        ++single;
        EXPECT_EQ(readCards(entry.path()).size(), 1u);
    }
    EXPECT_EQ(single, 3);
    testsupport::expectTreeUnchanged(dir / "TM", before);
}

// The real iPhone address book inside a synthetic backup: every contact is
// scanned and recovered, and vobject reads back the names, phone numbers and
// e-mail addresses a plain sqlite3 query of the file gives.
TEST(RecoveryEndToEnd, RealAddressBookRecoveredToCards) {
    // Real sample data from the shared data folder; under CI its absence is a failure, elsewhere
    // the test is skipped.
    const fs::path sample = testsupport::sharedDataDir() / "addressbook-ios";
    if (!fs::exists(sample)) {
        if (std::getenv("CI") != nullptr) FAIL() << "addressbook-ios is missing";
        GTEST_SKIP() << "addressbook-ios is missing";
    }
    testsupport::TempDir dir;
    // Two copies: one is packed into the backup, the other is queried directly by sqlite3.
    testsupport::copyTree(sample, dir / "copy");
    testsupport::copyTree(sample, dir / "query");
    testsupport::BackupBuilder b;
    b.addDatabaseFrom("HomeDomain", phoneBook, dir / "copy" / "AddressBook.sqlitedb");
    // The images database is optional in the sample and only added when present.
    if (fs::exists(dir / "copy" / "AddressBookImages.sqlitedb"))
        b.addDatabaseFrom("HomeDomain", phoneImages, dir / "copy" / "AddressBookImages.sqlitedb");
    const auto backup = openBackup(b.write(dir / "backup"), dir / "work");

    RunControl control;
    const ScanReport report =
        VantorEngine(StandardModules::all()).scan(std::set<VantorAppID>{VantorAppID::contacts}, nullptr, {backup}, control);
    const ModuleReport& contacts = report.modules.at(0);
    ASSERT_FALSE(contacts.items.empty());

    Recovery recovery;
    const auto outcome = recovery.run(VantorAppID::contacts, contacts.items, sourceMap({backup}));
    EXPECT_EQ(outcome.notFound, 0);
    // Every scanned contact counts as one recovered item.
    EXPECT_EQ(outcome.result.itemCount, static_cast<int>(contacts.items.size()));
    const auto cards = readCards(outcome.result.files.at(0));
    ASSERT_EQ(cards.size(), contacts.items.size());

    // The same file read independently (the query copy keeps its own -wal).
    const auto query = testsupport::runDebianPython(R"(
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
people = db.execute('SELECT ROWID, First, Last FROM ABPerson').fetchall()
values = {}
for rid, prop, value in db.execute('SELECT record_id, property, value FROM ABMultiValue WHERE property IN (3, 4)'):
    if value: values.setdefault((rid, prop), []).append(value)
out = []
for rid, first, last in people:
    out.append({'given': first or '', 'family': last or '',
                'tel': values.get((rid, 3), []), 'email': values.get((rid, 4), [])})
print(json.dumps(out))
)",
                                                    {(dir / "query" / "AddressBook.sqlitedb").native()});
    // The independent query must list exactly as many people as there are cards.
    ASSERT_EQ(query.exitStatus, 0) << query.err;
    const auto rows = nlohmann::json::parse(query.out);
    ASSERT_EQ(rows.size(), cards.size());
    std::multiset<std::string> fromCards, fromQuery;
    // Normalises a person to a string of given name, family name and sorted phone and e-mail
    // lists, so that card order and value order do not matter; people with identical fields count
    // twice in the multiset.
    const auto add = [](std::multiset<std::string>& into, const nlohmann::json& entry) {
        nlohmann::json tel = entry["tel"], email = entry["email"];
        std::sort(tel.begin(), tel.end());
        std::sort(email.begin(), email.end());
        into.insert(nlohmann::json({entry["given"], entry["family"], tel, email}).dump());
    };
    for (const auto& card : cards) add(fromCards, card);
    for (const auto& row : rows) add(fromQuery, row);
    EXPECT_EQ(fromCards, fromQuery);
}

// Safari and Voice Memos of a Time Machine snapshot and a backup, picked and
// recovered: html.parser rebuilds the bookmark tree, csv reads the index, the
// copies are the recordings' bytes, one fetched from the older snapshot.
TEST(RecoveryEndToEnd, SafariAndVoiceMemosFromASnapshotAndABackup) {
    platform::calendar::ScopedCurrentZone zone("UTC");
    testsupport::TempDir dir;
    testsupport::TimeMachineBuilder disk(dir / "TM");
    // The snapshot user folder; the Safari bookmarks and one recording come from here.
    const fs::path snap = disk.user("Mac", "2020-03-05-093015", "Macintosh HD", "alice");
    // The folder name and the bookmark's title and URL hold &, <, > and quotes, which have to be
    // escaped in the HTML and come back intact through html.parser.
    testsupport::writeFile(snap / "Library/Safari/Bookmarks.plist",
                           testsupport::plist::toBinaryPlist(sp::root({sp::folder(
                               "BookmarksBar", {sp::folder("Trips & <Plans>", {sp::leaf("https://old.example/?a=1&b=\"2\"", "Old \"one\"",
                                                                                   std::nullopt, std::string("BM-OLD"))})})})));
    {
        testsupport::VoiceMemosBuilder memos(snap / recordingsFolder / "CloudRecordings.db");
        // The shared recording and its audio live in the snapshot.
        memos.recording({{"ZPATH", text("shared.m4a")}, {"ZUNIQUEID", text("M-SHARED")}, {"ZCUSTOMLABEL", text("Shared")},
                         {"ZDURATION", 12.0}, {"ZDATE", 600000000.0}});
        memos.audio("shared.m4a", std::string(70000, 's'));
        memos.close();
        auto tabs = testsupport::SafariTableBuilder::tabs(dir / "data" / "SafariTabs.db");
        tabs.folder(1, 0, "Phone group", {{"external_uuid", std::string("G-PHONE")}});
        tabs.leaf(2, 1, "t", "https://tab.example/");
        tabs.close();
        testsupport::VoiceMemosBuilder phone(dir / "data" / "recordings.db");
        // A title starting with "=" exercises the CSV formula guard, and the 3.5-second duration
        // exercises truncation to whole seconds.
        phone.recording({{"ZPATH", text("here.m4a")}, {"ZUNIQUEID", text("M-HERE")}, {"ZCUSTOMLABEL", text("=Here")},
                         {"ZDURATION", 3.5}, {"ZDATE", 700000000.0}});
        // The same recording is in the phone's database, but only here.m4a's audio is added to the
        // backup, so Shared's audio has to be fetched from the snapshot.
        phone.recording({{"ZPATH", text("shared.m4a")}, {"ZUNIQUEID", text("M-SHARED")}, {"ZCUSTOMLABEL", text("Shared")},
                         {"ZDURATION", 12.0}, {"ZDATE", 600000000.0}});
        phone.close();
    }
    testsupport::BackupBuilder b;
    b.addDatabaseFrom("HomeDomain", "Library/Safari/SafariTabs.db", dir / "data" / "SafariTabs.db");
    b.addDatabaseFrom("MediaDomain", "Media/Recordings/CloudRecordings.db", dir / "data" / "recordings.db");
    // Audio for M-HERE, stored under the backup's Recordings path.
    b.addFile("MediaDomain", "Media/Recordings/here.m4a", std::string(5000, 'h'));
    const auto backup = openBackup(b.write(dir / "backup"), dir / "work");
    const auto snaps = snapshots(disk);
    ASSERT_EQ(snaps.size(), 1u);

    RunControl control;
    // No app filter and no live Mac: every module scans both the backup and the snapshot.
    const ScanReport report = VantorEngine(StandardModules::all()).scan(std::nullopt, nullptr, {backup, snaps[0]}, control);
    const SourceMap sources = sourceMap({backup, snaps[0]});

    Recovery safariRun;
    const auto safari = safariRun.run(VantorAppID::safari, report.module(VantorAppID::safari)->items, sources);
    // Two items: the snapshot's bookmark and the phone's tab group.
    EXPECT_EQ(safari.result.itemCount, 2);
    // Rebuilds each link's folder path from h3 headings, pops a level at each closing dl, and
    // records [path, title, href] per link, with entities decoded by the parser.
    const auto html = testsupport::runDebianPython(R"(
import json, sys
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__(); self.path = []; self.out = []; self.pending = None; self.href = None
    def handle_starttag(self, tag, attrs):
        if tag == 'h3': self.pending = ''
        if tag == 'a': self.href = dict(attrs)['href']; self.pending = ''
    def handle_endtag(self, tag):
        if tag == 'h3': self.path.append(self.pending); self.pending = None
        if tag == 'a': self.out.append(['/'.join(self.path), self.pending, self.href]); self.pending = None
        if tag == 'dl' and self.path: self.path.pop()
    def handle_data(self, data):
        if self.pending is not None: self.pending += data
p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read()); print(json.dumps(p.out))
)",
                                                   {(safariRun.dir / "Recovered" / "Safari Bookmarks.html").native()});
    ASSERT_EQ(html.exitStatus, 0) << html.err;
    const auto links = nlohmann::json::parse(html.out);
    // The bookmarks bar folder comes back under the name Favorites.
    EXPECT_NE(std::find(links.begin(), links.end(),
                        nlohmann::json({"Favorites/Trips & <Plans>", "Old \"one\"", "https://old.example/?a=1&b=\"2\""})),
              links.end())
        << links.dump();
    // Tab groups come back as a Tab Groups folder in the same HTML file.
    EXPECT_NE(std::find(links.begin(), links.end(), nlohmann::json({"Tab Groups/Phone group", "t", "https://tab.example/"})),
              links.end())
        << links.dump();
    // Each tab group is also written as a text file, a "# title" line followed by the URL.
    EXPECT_EQ(testsupport::readFile(safariRun.dir / "Recovered" / "Tab group URLs" / "Phone group.txt"),
              "# t\nhttps://tab.example/\n");

    Recovery memosRun;
    const auto memos = memosRun.run(VantorAppID::voiceMemos, report.module(VantorAppID::voiceMemos)->items, sources);
    // Two memos, though the shared recording appears in both sources.
    EXPECT_EQ(memos.result.itemCount, 2);
    EXPECT_EQ(memos.handoff.target, RecoveryHandoff::Target::voiceMemos);
    std::map<std::string, std::string> copies;
    for (const auto& file : memos.result.files) copies[file.filename().string()] = testsupport::readFile(file);
    // The recording whose audio is only in the snapshot is written by a
    // writer call of its own, with an index of its own.
    ASSERT_EQ(copies.size(), 4u);
    // Copy names are built from the recording's date and title.
    EXPECT_EQ(copies["2020-01-06 10.40.00 - Shared.m4a"], std::string(70000, 's'));
    EXPECT_EQ(copies["2023-03-08 20.26.40 - =Here.m4a"], std::string(5000, 'h'));
    // The first note names the snapshot the audio was taken from and points at the item by its
    // title.
    EXPECT_EQ(memos.result.notes.at(0).message, "The audio came from an older copy: " + snaps[0]->source().title + ".");
    EXPECT_EQ(memos.result.notes.at(0).item, std::optional<std::string>("Shared"));
    // utf-8-sig accepts a byte-order mark at the start of each index.
    const auto csv = testsupport::runDebianPython(R"(
import csv, json, sys
print(json.dumps([list(csv.reader(open(f, encoding='utf-8-sig', newline=''))) for f in sys.argv[1:]]))
)",
                                                  {(memosRun.dir / "Recovered" / "Voice Memos index.csv").native(),
                                                   (memosRun.dir / "Recovered" / "Voice Memos index 2.csv").native()});
    ASSERT_EQ(csv.exitStatus, 0) << csv.err;
    const auto indexes = nlohmann::json::parse(csv.out);
    // The header row and Shared's row, with the date in basic UTC form and the duration as whole
    // seconds.
    const nlohmann::json first = {{"Title", "Date (UTC)", "Duration seconds", "Folder", "File"},
                                  {"Shared", "20200106T104000Z", "12", "", "2020-01-06 10.40.00 - Shared.m4a"}};
    EXPECT_EQ(indexes[0], first);
    EXPECT_EQ(indexes[1][1][0], "'=Here") << indexes.dump();  // a formula start is guarded
    EXPECT_EQ(indexes[1][1][2], "3") << indexes.dump();  // whole seconds, cut toward zero
}

// Calendar and Reminders of a backup against this Mac through the standard
// readers: the records reach the calendar writer whole, an event that still
// exists today with "-recovered" on its uid, followed by the reminders note.
TEST(RecoveryEndToEnd, CalendarRecordsReachTheCalendarWriter) {
    // The zone is pinned so that event times and the "(UTC)" date column do not depend on the
    // host.
    platform::calendar::ScopedCurrentZone zone("UTC");
    testsupport::TempDir dir;
    {
        testsupport::CalendarDatabaseBuilder today(dir / "home" /
                                                   "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb");
        // Today's calendar has E-KEPT, so the backup's changed copy of it must not reuse its uid.
        today.event(text("Kept"), 733622400.0, today.calendar(text("Work")), {{"unique_identifier", text("E-KEPT")}});
        today.close();
        testsupport::CalendarDatabaseBuilder phone(dir / "data" / "Calendar.sqlitedb");
        const auto work = phone.calendar(text("Work"));
        phone.event(text("Kept, changed"), 733622400.0, work, {{"unique_identifier", text("E-KEPT")}});
        // E-GONE exists only in the backup and keeps its uid.
        phone.event(text("Gone"), 733626000.0, work, {{"unique_identifier", text("E-GONE")}});
        phone.close();
        testsupport::RemindersStoreBuilder reminders(dir / "data" / "Data-home.sqlite");
        reminders.reminder(1, text("Call back"), {{"ZCKIDENTIFIER", text("R-1")}});
        reminders.close();
    }
    testsupport::BackupBuilder b;
    b.addDatabaseFrom("HomeDomain", "Library/Calendar/Calendar.sqlitedb", dir / "data" / "Calendar.sqlitedb");
    // The reminders store is placed under the path the reminders reader looks for in the backup,
    // not under its local name.
    b.addDatabaseFrom("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-1.sqlite", dir / "data" / "Data-home.sqlite");
    const auto backup = openBackup(b.write(dir / "backup"), dir / "work");

    RunControl control;
    const ScanReport report = VantorEngine(StandardModules::all())
                                  .scan(std::set<VantorAppID>{VantorAppID::calendarReminders}, macHome(dir / "home"),
                                        {backup}, control);
    const auto& items = report.modules.at(0).items;
    // Three items: two events and one reminder.
    ASSERT_EQ(items.size(), 3u);

    std::vector<CalendarEvent> events;
    std::vector<ReminderRecord> reminders;
    const auto modules = VantorRecovery::standardModules(
        [&](const std::vector<CalendarEvent>& e, const std::vector<ReminderRecord>& r, const RecoveryFolder& folder,
            RunControl&, platform::Date) {
            events = e;
            reminders = r;
            RecoveryResult result;
            result.files.push_back(folder.write("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "Calendar - Work.ics"));
            // The item count is what the writer reports: events plus reminders.
            result.itemCount = static_cast<int>(e.size() + r.size());
            return result;
        });
    testsupport::TempDir out("calendar-out");
    RecoveryJournal::begin(out / "journal");
    const RecoveryFolder folder(out / "Recovered", out / "home");
    const auto outcome = VantorRecovery::recover(VantorAppID::calendarReminders, items, sourceMap({backup}), folder,
                                                 control, platform::Date::fromUnix(1767225600.0), modules);
    RecoveryJournal::finish();
    EXPECT_EQ(outcome.notFound, 0);
    std::map<std::string, std::string> uids;
    for (const auto& event : events) uids[event.title] = event.uid;
    EXPECT_EQ(uids, (std::map<std::string, std::string>{{"Kept, changed", "E-KEPT-recovered"}, {"Gone", "E-GONE"}}));
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].title, "Call back");
    ASSERT_EQ(outcome.result.notes.size(), 1u);
    EXPECT_EQ(outcome.result.notes[0].message,
              "Reminders that repeated come back as one-time reminders: their repeat rule is not read from the backup.");
    EXPECT_EQ(outcome.handoff.target, RecoveryHandoff::Target::calendar);

    // The standard modules write with the iCalendar writer; python's
    // icalendar reads the files back.
    testsupport::TempDir ics("calendar-ics");
    // A second run, into a separate folder, with the default modules, so the real iCalendar writer
    // produces the files.
    RecoveryJournal::begin(ics / "journal");
    const auto written = VantorRecovery::recover(VantorAppID::calendarReminders, items, sourceMap({backup}),
                                                 RecoveryFolder(ics / "Recovered", ics / "home"), control,
                                                 platform::Date::fromUnix(1767225600.0));
    RecoveryJournal::finish();
    EXPECT_EQ(written.result.itemCount, 3);
    std::vector<std::string> names;
    for (const auto& file : written.result.files) names.push_back(file.filename().string());
    // The calendar file comes first; the second file holds the reminders.
    EXPECT_EQ(names[0], "Calendar - Work.ics");
    const auto read = testsupport::runDebianPython(R"(
import icalendar, json, sys
out = []
for f in sys.argv[1:]:
    cal = icalendar.Calendar.from_ical(open(f, 'rb').read())
    out.append(sorted(str(c['UID']) + ' ' + str(c['SUMMARY']) for c in cal.walk() if c.name in ('VEVENT', 'VTODO')))
print(json.dumps(out))
)",
                                                   {written.result.files[0].native(), written.result.files[1].native()});
    ASSERT_EQ(read.exitStatus, 0) << read.err;
    const auto documents = nlohmann::json::parse(read.out);
    // Both events, sorted by uid, with the kept event's changed title and suffixed uid.
    EXPECT_EQ(documents.at(0), nlohmann::json::array({"E-GONE Gone", "E-KEPT-recovered Kept, changed"}));
    ASSERT_EQ(documents.at(1).size(), 1u);
    // The reminder's summary appears in the second file's only VEVENT or VTODO.
    EXPECT_NE(documents[1][0].get<std::string>().find("Call back"), std::string::npos);
    EXPECT_EQ(written.handoff.target, RecoveryHandoff::Target::calendar);
}
