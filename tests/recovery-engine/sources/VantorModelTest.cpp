/*
 * Tests the scan report model: app ID, source kind, issue kind and status strings; error messages;
 * JSON writing and reading of sources, issues, findings, items, modules and reports; fallback
 * keys; pinning a version; and counts by status. Absent optionals are left out of the JSON.
 * Reading ignores unknown keys and throws JSONReadError for missing keys, wrong types, fractional
 * integers and unknown enum strings. The helpers build one fixed source, a store item with a
 * chosen key, and a full report whose two versions fill all or none of their optional fields.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "recovery-engine/sources/JSONSupport.h"
#include "recovery-engine/sources/ScanReport.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorSource.h"

using namespace vantor;
using nlohmann::json;

namespace {

// Writes to JSON text and parses it back, so both directions and the text form are used; comparing
// the result with the input shows that no field was lost.
template <class T>
T roundTrip(const T& value) {
    return json::parse(json(value).dump()).template get<T>();
}

VantorSource snapshotSource() {
    return {"tm-20240305T093015-b0d51af4", VantorSourceKind::timeMachine, "Time Machine, Mar 5, 2024",
            platform::Date{731324415.5}, "/Volumes/TM/Users/alice", false, "14.4"};
}

// Only the key varies; keyIsFallback is derived from it when the item is built.
StoreItem item(std::string key) {
    return StoreItem(std::move(key), "fc182483ee0806dc", "contact", "Ada", "Lovelace", platform::Date{-1e9},
                     "Friends", true, std::nullopt);
}

ScanReport fullReport() {
    // v1 fills every optional field and v2 leaves them all empty, so round trips cover both
    // present and absent values.
    ItemVersion v1{"tm-a", platform::Date{700000000}, platform::Date{600000000}, "abc", "Ada", std::nullopt, false};
    ItemVersion v2{"tm-b", std::nullopt, std::nullopt, "def", "Ada L.", "sub", std::nullopt};
    RecoverableItem r(VantorAppID::contacts, item("fp:1"), ItemStatus::changed, "tm-a", {"tm-a", "tm-b"}, 2,
                      {v1, v2}, true, "tm-b");
    ModuleReport m{VantorAppID::contacts, {r}, {{"tm-a", 3, true}, {"live", 0, false}}, 7,
                   {{ScanIssueKind::truncated, VantorAppID::contacts, "tm-a", "cut short"}}};
    // This module has no todayCount, which must be left out of its JSON.
    ModuleReport bare{VantorAppID::safari, {}, {}, std::nullopt, {}};
    return {{snapshotSource()}, {m, bare}, {{ScanIssueKind::notPresent, std::nullopt, std::nullopt, "none"}},
            platform::Date{731324415.25}};
}

}  // namespace

TEST(VantorModel, AppIDTextsNamesAndOrder) {
    EXPECT_EQ(appIDFromString("notes"), VantorAppID::notes);
    // Parsing is case-sensitive: only the exact lower-camel text is accepted.
    EXPECT_EQ(appIDFromString("Notes"), std::nullopt);
    EXPECT_EQ(appIDFromString("NOTES"), std::nullopt);
    for (VantorAppID app : allAppIDs) EXPECT_EQ(appIDFromString(toString(app)), app);
    EXPECT_EQ(displayName(VantorAppID::calendarReminders), "Calendar and Reminders");
    EXPECT_EQ(displayName(VantorAppID::voiceMemos), "Voice Memos");

    std::vector<VantorAppID> apps{VantorAppID::voiceMemos, VantorAppID::notes, VantorAppID::safari};
    // Comparison follows the enum's own order, which is not alphabetical: calendarReminders sorts
    // after safari.
    std::sort(apps.begin(), apps.end());
    EXPECT_EQ(apps, (std::vector<VantorAppID>{VantorAppID::notes, VantorAppID::safari, VantorAppID::voiceMemos}));
    EXPECT_LT(VantorAppID::calendarReminders, VantorAppID::voiceMemos);
    EXPECT_GT(VantorAppID::calendarReminders, VantorAppID::safari);

    EXPECT_EQ(sourceKindFromString("iPhoneBackup"), VantorSourceKind::iPhoneBackup);
    EXPECT_EQ(scanIssueKindFromString("unsupportedVersion"), ScanIssueKind::unsupportedVersion);
    EXPECT_EQ(scanIssueKindFromString("Cancelled"), std::nullopt);
    EXPECT_EQ(itemStatusFromString("same"), ItemStatus::same);
}

TEST(VantorModel, ErrorTexts) {
    EXPECT_EQ(VantorError::passwordRequired("iphone-1").message(),
              "This iPhone backup is encrypted. Enter the password chosen when \"Encrypt local backup\" was "
              "turned on in Finder.");
    EXPECT_EQ(VantorError::wrongPassword("x").message(), "The backup password is not correct.");
    EXPECT_EQ(VantorError::permissionDenied("/Users/a/Library").message(),
              "Quillkeep is not allowed to read \"/Users/a/Library\". Open System Settings > Privacy & Security > "
              "Full Disk Access, turn on Quillkeep, then scan again.");
    EXPECT_EQ(VantorError::unreadable("/a/b", "the folder is not there").message(),
              "\"/a/b\" could not be read: the folder is not there");
    // The table names are kept in tables() but must not appear in the message shown to the user.
    const auto missing = VantorError::missingTables(VantorAppID::contacts, {"ZABCDRECORD", "ZABCDNOTE", "Z.COL"});
    EXPECT_EQ(missing.message(),
              "This copy of Contacts uses a layout Quillkeep does not know yet. Update Quillkeep, or email "
              "support@quillkeep.example with the app and the macOS or iOS version.");
    EXPECT_EQ(missing.message().find("ZABCD"), std::string::npos);
    EXPECT_EQ(missing.tables().size(), 3u);
    EXPECT_EQ(VantorError::cancelled().message(), "The scan was cancelled.");

    // Equality compares the kind and the arguments, so the same path with a different reason is
    // unequal.
    EXPECT_EQ(VantorError::unreadable("/a", "r"), VantorError::unreadable("/a", "r"));
    EXPECT_FALSE(VantorError::unreadable("/a", "r") == VantorError::unreadable("/a", "s"));
    EXPECT_FALSE(VantorError::passwordRequired("a") == VantorError::wrongPassword("a"));
}

TEST(VantorModel, SourceAndIssueJSON) {
    const VantorSource full = snapshotSource();
    const json j = full;
    EXPECT_EQ(j.at("kind"), "timeMachine");
    // The date is written as a plain number with its fraction.
    EXPECT_EQ(j.at("date"), 731324415.5);
    EXPECT_EQ(roundTrip(full), full);

    VantorSource bare = full;
    bare.date.reset();
    bare.osVersion.reset();
    const json b = bare;
    EXPECT_FALSE(b.contains("date"));
    EXPECT_FALSE(b.contains("osVersion"));
    EXPECT_EQ(roundTrip(bare), bare);

    const ScanIssue issue{ScanIssueKind::permissionDenied, VantorAppID::safari, "live", "No."};
    EXPECT_EQ(roundTrip(issue), issue);
    const ScanIssue whole{ScanIssueKind::cancelled, std::nullopt, std::nullopt, "Stopped."};
    // An issue without an app or a source writes only kind and message.
    EXPECT_EQ(json(whole), json::parse(R"({"kind":"cancelled","message":"Stopped."})"));
    EXPECT_EQ(roundTrip(whole), whole);
}

TEST(VantorModel, ReadingRefusesBadJSON) {
    json good = snapshotSource();
    good["unknownKey"] = 1;  // ignored
    EXPECT_EQ(good.get<VantorSource>(), snapshotSource());

    // Each change below breaks one rule: a required key removed, an unknown kind string, a string
    // where a bool is expected, a text date, and an array instead of an object.
    const auto refuses = [](json j) { EXPECT_THROW((void)j.get<VantorSource>(), JSONReadError) << j.dump(); };
    json noTitle = good;
    noTitle.erase("title");
    refuses(noTitle);
    json badKind = good;
    badKind["kind"] = "cloud";
    refuses(badKind);
    json wrongType = good;
    wrongType["isLocked"] = "no";
    refuses(wrongType);
    json badDate = good;
    badDate["date"] = "2024-03-05";
    refuses(badDate);
    refuses(json::array());

    json finding = SourceFinding{"a", 3, true};
    // An integer field does not accept a fractional number.
    finding["itemCount"] = 1.5;
    EXPECT_THROW((void)finding.get<SourceFinding>(), JSONReadError);
    json report = fullReport();
    report.erase("scannedAt");
    EXPECT_THROW((void)report.get<ScanReport>(), JSONReadError);
    json badStatus = fullReport();
    badStatus["modules"][0]["items"][0]["status"] = "gone";
    EXPECT_THROW((void)badStatus.get<ScanReport>(), JSONReadError);
}

TEST(VantorModel, ReportRecordsRoundTrip) {
    const ScanReport report = fullReport();
    EXPECT_EQ(roundTrip(report), report);
    for (const RecoverableItem& r : report.modules[0].items) {
        EXPECT_EQ(roundTrip(r), r);
        EXPECT_EQ(roundTrip(r.item), r.item);
        for (const ItemVersion& v : r.versions) EXPECT_EQ(roundTrip(v), v);
    }
    EXPECT_EQ(roundTrip(report.modules[0].findings[0]), report.modules[0].findings[0]);
    for (const ModuleReport& m : report.modules) EXPECT_EQ(roundTrip(m), m);

    const json bare = report.modules[1];
    EXPECT_FALSE(bare.contains("todayCount"));
    const json v = report.modules[0].items[0].versions[1];
    EXPECT_FALSE(v.contains("date") || v.contains("oldestDate") || v.contains("sameAsToday"));
    EXPECT_EQ(json(report.modules[0].items[0]).at("status"), "changed");

    // Stored values are read as stored, not recomputed.
    json stored = report.modules[0].items[0];
    // id and keyIsFallback are normally derived when the item is built; reading must take the
    // stored values instead.
    stored["id"] = "custom";
    stored["item"]["keyIsFallback"] = false;
    const auto read = stored.get<RecoverableItem>();
    EXPECT_EQ(read.id, "custom");
    EXPECT_FALSE(read.item.keyIsFallback);

    // Equal reports hash alike, so a report and its round-tripped copy fill one set entry.
    std::unordered_set<ScanReport> set{report, roundTrip(report)};
    EXPECT_EQ(set.size(), 1u);
}

TEST(VantorModel, FallbackKeysAndItemIdentity) {
    // Only keys that begin with one of these exact lower-case prefixes, colon included, are
    // fallbacks; a prefix later in the key, a prefix without its colon, or a different case does
    // not count.
    for (const char* key : {"fp:1", "rfp:x", "bmfp:", "memofp:abc"}) EXPECT_TRUE(item(key).keyIsFallback) << key;
    for (const char* key : {"FP:1", "event:fp:1", "", "memo:1", "fp"}) EXPECT_FALSE(item(key).keyIsFallback) << key;

    const RecoverableItem r(VantorAppID::calendarReminders, item("event:a/b c"), ItemStatus::missing, "tm-a", {"tm-a"},
                            1, {}, false, std::nullopt);
    // The id is the app's text, a slash, and the key unchanged, with its slash and space kept.
    EXPECT_EQ(r.id, "calendarReminders/event:a/b c");
}

TEST(VantorModel, PinnedTakesTheVersionsContentOnly) {
    const RecoverableItem r = fullReport().modules[0].items[0];
    const ItemVersion& other = r.versions[1];
    // pinned takes the source ID, content hash, title and subtitle from the version; identity,
    // status, found-in list, versions, date and key stay those of the item, even though this
    // version has no date.
    const RecoverableItem p = r.pinned(other);
    EXPECT_EQ(p.sourceID, "tm-b");
    EXPECT_EQ(p.item.contentHash, "def");
    EXPECT_EQ(p.item.title, "Ada L.");
    EXPECT_EQ(p.item.subtitle, "sub");
    EXPECT_EQ(p.id, r.id);
    EXPECT_EQ(p.status, r.status);
    EXPECT_EQ(p.foundIn, r.foundIn);
    EXPECT_EQ(p.versions, r.versions);
    EXPECT_EQ(p.item.date, r.item.date);
    EXPECT_EQ(p.item.key, r.item.key);
}

TEST(VantorModel, ReportCountsAndModuleLookUp) {
    ModuleReport m{VantorAppID::safari, {}, {}, std::nullopt, {}};
    for (ItemStatus s : {ItemStatus::missing, ItemStatus::changed, ItemStatus::same, ItemStatus::unknown,
                         ItemStatus::missing})
        m.items.push_back(RecoverableItem(VantorAppID::safari, item("k"), s, "s", {}, 1, {}, false, std::nullopt));
    EXPECT_EQ(m.missingCount(), 2);
    EXPECT_EQ(m.changedCount(), 1);
    EXPECT_EQ(m.count(ItemStatus::unknown), 1);
    // recoverableCount is missing plus changed plus unknown, 2 + 1 + 1 = 4; only same is left out.
    EXPECT_EQ(m.recoverableCount(), 4);  // unknown counts

    ScanReport report{{}, {m, ModuleReport{VantorAppID::safari, {}, {}, 3, {}}}, {}, platform::Date{}};
    ASSERT_NE(report.module(VantorAppID::safari), nullptr);
    // module() returns the first module for the app, which here has the five items, not the later
    // one with todayCount 3.
    EXPECT_EQ(report.module(VantorAppID::safari)->items.size(), 5u);  // the first of two
    EXPECT_EQ(report.module(VantorAppID::notes), nullptr);
}
