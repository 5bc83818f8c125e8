/*
 * Checks the contacts module end to end with the whole standard engine. A helper writes Mac
 * address books into today's home and two Time Machine snapshots, and VantorEngine scans them. The
 * test checks that only contacts has data, then the per-source counts and each item's key, status,
 * source, versions and found-in list, and the JSON round trip. It then reads the older snapshot
 * again for two chosen keys, as a recovery does, and compares the fingerprinted record's content
 * hash with the report's. A tree state recorded before the scan must be unchanged at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recovery-engine/recovery/VantorEngine.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/TimeMachineLocator.h"
#include "recovery-engine/stores/ContactsModule.h"
#include "recovery-engine/stores/StandardModules.h"
#include "support/AddressBookBuilder.h"
#include "support/RecoveryScanSources.h"
#include "support/TempDir.h"
#include "support/TreeState.h"
#include "support/TimeMachineBuilder.h"

using namespace vantor;
using testsupport::SQLCell;
namespace fs = std::filesystem;

namespace {

// Location of the Mac address book inside a home folder.
const std::string macStore = "Library/Application Support/AddressBook/AddressBook-v22.abcddb";

SQLCell text(const std::string& t) { return t; }

// One Mac address book of a home folder: persons by id, with a phone each.
struct Person {
    std::int64_t pk;
    std::string uid, first, phone;
};

// Writes one address book where each person becomes a record with a first name and one phone under
// a fixed label. The unique id column is set only when uid is non-empty, so persons with an empty
// uid get a fallback key in the report.
void addressBook(const fs::path& home, const std::vector<Person>& persons) {
    testsupport::CoreDataAddressBookBuilder b(home / macStore);
    for (const Person& p : persons) {
        std::map<std::string, SQLCell> columns{{"ZFIRSTNAME", text(p.first)}};
        if (!p.uid.empty()) columns["ZUNIQUEID"] = text(p.uid);
        b.record(p.pk, columns);
        b.phone(p.pk, text("_$!<Mobile>!$_"), text(p.phone));
    }
    b.close();
}

}  // namespace

// This Mac and two Time Machine snapshots holding contacts that were deleted,
// changed and left alone: the report, its JSON, and a recovery's second read.
TEST(ContactsEndToEnd, SnapshotsAgainstToday) {
    testsupport::TempDir dir;
    const fs::path home = dir / "home";
    // Today "same" is unchanged, "changed" has a new phone number, and "deleted" is gone.
    addressBook(home, {{1, "same", "Sam", "111"}, {2, "changed", "Cy", "222-new"}});

    testsupport::TimeMachineBuilder disk(dir / "TM");
    const fs::path newer = disk.user("Mac", "2024-03-05-093015", "Macintosh HD", "alice");
    const fs::path older = disk.user("Mac", "2024-01-01-100000", "Macintosh HD", "alice");
    // In the newer snapshot "changed" still has its old phone, and "deleted" is present with phone
    // 333.
    addressBook(newer, {{1, "same", "Sam", "111"}, {2, "changed", "Cy", "222-old"}, {3, "deleted", "Dee", "333"}});
    // In the older snapshot "deleted" has an earlier phone. There are also two persons with no uid
    // and no name whose content is equal; only their pk differs.
    addressBook(older, {{1, "same", "Sam", "111"},
                        {3, "deleted", "Dee", "333-first"},
                        {4, "", "", "444"},
                        {5, "", "", "444"}});

    // Nothing of the sources is written, not even an access time.
    const testsupport::TreeState before = testsupport::recordTree(dir.path());

    const auto located = testsupport::locateSnapshots(disk.disk());
    ASSERT_EQ(located.accesses.size(), 2u);
    const std::string newID = located.accesses[0].source().id, oldID = located.accesses[1].source().id;

    const auto today = testsupport::liveMacAccess(home);
    const auto sources = testsupport::snapshotSources(located);

    RunControl control;
    const VantorEngine engine(StandardModules::all());
    // Scans every standard module, not only contacts.
    const ScanReport report = engine.scan(std::nullopt, today, sources, control);
    ASSERT_EQ(report.modules.size(), StandardModules::all().size());
    ASSERT_NE(report.module(VantorAppID::contacts), nullptr);
    const ModuleReport& contacts = *report.module(VantorAppID::contacts);
    // Every other module finds nothing: no items, no today count, and no source with its store
    // present.
    for (const ModuleReport& other : report.modules) {
        if (other.app == VantorAppID::contacts) continue;
        EXPECT_TRUE(other.items.empty());  // no other app's store in these homes
        EXPECT_FALSE(other.todayCount);
        for (const SourceFinding& finding : other.findings) EXPECT_FALSE(finding.storePresent);
    }
    EXPECT_EQ(contacts.app, VantorAppID::contacts);
    // Today holds two contacts.
    EXPECT_EQ(contacts.todayCount, std::optional<std::int64_t>(2));
    EXPECT_TRUE(contacts.issues.empty());
    // Three records in the newer snapshot and four in the older.
    EXPECT_EQ(contacts.findings, (std::vector<SourceFinding>{{newID, 3, true}, {oldID, 4, true}}));

    struct Row {
        std::string key, title;
        ItemStatus status;
        std::string sourceID;
        std::vector<std::string> foundIn;
        std::int64_t versions;
        bool olderOnly;
    };
    // Rows in report order: missing, then changed, then same. The nameless pair is titled by its
    // phone. "deleted" has two versions because its phone differs between the snapshots, while
    // "same" has one since both copies are equal. The fallback rows' keys are checked further
    // down.
    std::vector<Row> expected = {
        {"", "444", ItemStatus::missing, oldID, {oldID}, 1, false},
        {"", "444", ItemStatus::missing, oldID, {oldID}, 1, false},
        {"uid:deleted", "Dee", ItemStatus::missing, newID, {newID, oldID}, 2, false},
        {"uid:changed", "Cy", ItemStatus::changed, newID, {newID}, 1, false},
        {"uid:same", "Sam", ItemStatus::same, newID, {newID, oldID}, 1, false},
    };
    ASSERT_EQ(contacts.items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const RecoverableItem& row = contacts.items[i];
        SCOPED_TRACE(row.id);
        if (!expected[i].key.empty()) {
            EXPECT_EQ(row.item.key, expected[i].key);
        }
        EXPECT_EQ(row.item.title, expected[i].title);
        EXPECT_EQ(row.status, expected[i].status);
        // sourceID is the newer snapshot wherever it holds the item; the nameless pair exists only
        // in the older one.
        EXPECT_EQ(row.sourceID, expected[i].sourceID);
        EXPECT_EQ(row.foundIn, expected[i].foundIn);
        EXPECT_EQ(row.versionCount, expected[i].versions);
        EXPECT_EQ(row.changedOnlyInOlderBackups, expected[i].olderOnly);
        // Each item's id is its key prefixed with "contacts/".
        EXPECT_EQ(row.id, "contacts/" + row.item.key);
    }
    // The two contacts without an identifier share a fingerprint: the second is "#2".
    const std::string fpKey = contacts.items[0].item.key.size() < contacts.items[1].item.key.size()
                                  ? contacts.items[0].item.key
                                  : contacts.items[1].item.key;
    // fpKey is the shorter of the first two keys, the one without a suffix. It must be a content
    // fingerprint starting "fp:", held by items[0], with items[1] holding the "#2" form.
    EXPECT_EQ(fpKey.substr(0, 3), "fp:");
    EXPECT_TRUE(contacts.items[0].item.keyIsFallback);
    EXPECT_TRUE(contacts.items[1].item.keyIsFallback);
    EXPECT_EQ(contacts.items[0].item.key, fpKey);
    EXPECT_EQ(contacts.items[1].item.key, fpKey + "#2");
    const RecoverableItem& deleted = contacts.items[2];
    // The item shows the newest version's phone, 333 from the newer snapshot, while versions[1]
    // keeps the older snapshot's 333-first. versions[0] is not the same as today because today
    // lacks the contact.
    EXPECT_EQ(deleted.item.subtitle, std::optional<std::string>("333"));
    EXPECT_EQ(deleted.versions[1].subtitle, std::optional<std::string>("333-first"));
    EXPECT_EQ(deleted.versions[0].sameAsToday, std::optional<bool>(false));
    // The changed contact's version carries the snapshot's old phone, 222-old.
    EXPECT_EQ(contacts.items[3].versions[0].subtitle, std::optional<std::string>("222-old"));
    // Three sources: today and the two snapshots.
    EXPECT_EQ(report.sources.size(), 3u);
    EXPECT_TRUE(report.issues.empty());

    // The report survives its JSON form.
    const nlohmann::json j = report;
    EXPECT_EQ(nlohmann::json::parse(j.dump()).get<ScanReport>(), report);

    // A recovery reads the older snapshot again for the chosen keys.
    const ContactsModule module;
    // sources[1] is the older snapshot, the only one holding the nameless pair.
    const auto& olderAccess = *sources[1];
    // The key filter is a sorted set, where "fp:" comes before "uid:", yet the results come back
    // with uid:deleted first. They follow the rows' order in the store (pk 3, then pk 5), not the
    // set's order.
    const auto records = module.read(olderAccess, olderAccess.storeFiles(module.storeLocation()), control, true,
                                     std::set<std::string>{fpKey + "#2", "uid:deleted"});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].key, "uid:deleted");
    EXPECT_EQ(records[0].phones.at(0).value, "333-first");
    EXPECT_EQ(records[1].key, fpKey + "#2");
    // The second read's record must hash to the same content as the report's "#2" item, so the key
    // names the same contact in both reads.
    EXPECT_EQ(ContactsModule::item(records[1]).contentHash, contacts.items[1].item.contentHash);

    // Nothing under the temporary directory changed during the scan or the read.
    testsupport::expectTreeUnchanged(dir.path(), before);
}
