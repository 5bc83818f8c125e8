/*
 * Runs a whole scan of a home folder built in a temporary directory, against a Time Machine disk
 * with two snapshots of the same user. The scan covers Safari and Voice Memos stores made by test
 * builders. The report must survive a JSON round trip. Its rows, counts per source, statuses and
 * payload sources are checked, along with the issue raised by a tab database in an older location.
 * The test then reads each store directly, as a recovery does, and selects records by key. A tree
 * state taken before the scan must be unchanged at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/Calendar.h"
#include "recovery-engine/recovery/VantorEngine.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/TimeMachineLocator.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/SafariModule.h"
#include "recovery-engine/stores/StandardModules.h"
#include "recovery-engine/stores/VoiceMemosModule.h"
#include "support/PlistWriter.h"
#include "support/SafariBuilder.h"
#include "support/RecoveryScanSources.h"
#include "support/TempDir.h"
#include "support/TreeState.h"
#include "support/TimeMachineBuilder.h"
#include "support/VoiceMemosBuilder.h"

using namespace vantor;
namespace sp = testsupport::safariplist;
namespace fs = std::filesystem;

namespace {

// All paths are relative to a home folder. The older snapshot's tabs use
// Library/Safari/SafariTabs.db instead, and that produces the unsupported-version issue.
const std::string tabsPath = "Library/Containers/com.apple.Safari/Data/Library/Safari/SafariTabs.db";
const std::string plistPath = "Library/Safari/Bookmarks.plist";
const std::string recordingsFolder = "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings";

struct Group {
    std::string uuid, title;
    std::vector<std::string> urls;
};

// IDs are handed out in order from 1. Each group is a folder under parent 0 carrying its
// external_uuid, and its URLs become leaves that use the URL as the title. A group with two URLs
// takes IDs 1, 2 and 3.
void tabs(const fs::path& home, const std::vector<Group>& groups, const std::string& at = tabsPath) {
    auto b = testsupport::SafariTableBuilder::tabs(home / at);
    std::int64_t id = 1;
    for (const Group& g : groups) {
        const std::int64_t groupID = id++;
        b.folder(groupID, 0, g.title, {{"external_uuid", g.uuid}});
        for (const auto& url : g.urls) b.leaf(id++, groupID, url, url);
    }
    b.close();
}

// Writes a binary plist whose BookmarksBar folder holds the given entries. The report shows that
// folder as "Favorites".
void bookmarks(const fs::path& home, std::vector<platform::plist::Value> bar) {
    testsupport::writeFile(home / plistPath,
                           testsupport::plist::toBinaryPlist(sp::root({sp::folder("BookmarksBar", std::move(bar))})));
}

struct Memo {
    std::string uid, audio;
    bool audioHere;
};

// Every memo gets a 12-second duration and the same date. Its audio file is written only when
// audioHere is set, so a record can exist without its payload.
void memos(const fs::path& home, const std::vector<Memo>& list) {
    testsupport::VoiceMemosBuilder b(home / recordingsFolder / "CloudRecordings.db");
    for (const Memo& m : list) {
        b.recording({{"ZPATH", m.audio}, {"ZUNIQUEID", m.uid}, {"ZDURATION", 12.0}, {"ZDATE", 700000000.0}});
        if (m.audioHere) b.audio(m.audio);
    }
    b.close();
}

// Throws when the key is absent, so a missing row fails the test and names the key.
const RecoverableItem& row(const ModuleReport& report, const std::string& key) {
    for (const auto& item : report.items)
        if (item.item.key == key) return item;
    throw std::runtime_error("no row " + key);
}

}  // namespace

// This Mac and two Time Machine snapshots with Safari and Voice Memos data:
// the report's rows, a payload only an older snapshot holds, an older layout's
// notice, and a recovery's second read of the chosen records.
TEST(SafariVoiceMemosEndToEnd, SnapshotsAgainstToday) {
    // Fixing the zone keeps date-based output the same on any machine.
    platform::calendar::ScopedCurrentZone zone("UTC");
    testsupport::TempDir dir;
    const fs::path home = dir / "home";
    tabs(home, {{"G-TRIP", "Trip", {"https://a/", "https://b/"}}});
    bookmarks(home, {sp::leaf("https://bar/", "Bar", std::nullopt, std::string("BM-BAR"))});
    memos(home, {{"ONE", "one.m4a", true}});

    testsupport::TimeMachineBuilder disk(dir / "TM");
    const fs::path newer = disk.user("Mac", "2024-03-05-093015", "Macintosh HD", "alice");
    const fs::path older = disk.user("Mac", "2024-01-01-100000", "Macintosh HD", "alice");
    tabs(newer, {{"G-TRIP", "Trip", {"https://a/"}}, {"G-OLD", "Old group", {"https://old/"}}});
    bookmarks(newer, {sp::leaf("https://bar/", "Bar", std::nullopt, std::string("BM-BAR")),
                      sp::leaf("https://twice/", "Twice"), sp::leaf("https://twice/", "Twice, again")});
    memos(newer, {{"ONE", "one.m4a", true}, {"TWO", "two.m4a", false}});
    memos(older, {{"TWO", "two.m4a", true}});
    tabs(older, {{"G-OLDER", "Older layout", {"https://older/"}}}, "Library/Safari/SafariTabs.db");

    // Nothing of the sources is written, not even an access time.
    const testsupport::TreeState before = testsupport::recordTree(dir.path());

    const auto located = testsupport::locateSnapshots(disk.disk());
    ASSERT_EQ(located.accesses.size(), 2u);
    // The test treats accesses[0] as the newer snapshot and accesses[1] as the older.
    const std::string newID = located.accesses[0].source().id, oldID = located.accesses[1].source().id;
    const auto today = testsupport::liveMacAccess(home);
    const auto sources = testsupport::snapshotSources(located);

    RunControl control;
    const ScanReport report = VantorEngine(StandardModules::all()).scan(std::nullopt, today, sources, control);
    // Serialising the report to JSON and parsing it back must give an equal report.
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json(report).dump()).get<ScanReport>(), report);

    const ModuleReport& safari = *report.module(VantorAppID::safari);
    // Today holds one tab group and one bookmark. The newer snapshot gives 5 records: two groups
    // and three bookmarks. The older snapshot yields none, because its layout is not read.
    EXPECT_EQ(safari.todayCount, std::optional<std::int64_t>(2));
    EXPECT_EQ(safari.findings, (std::vector<SourceFinding>{{newID, 5, true}, {oldID, 0, false}}));
    // A bookmark with no ID is keyed by a hash of its folder and URL. A second bookmark with the
    // same URL gets "#2" added.
    const std::string fp = "bmfp:" + VantorHash::contentHash({"Favorites", "https://twice/"});
    std::vector<std::pair<std::string, ItemStatus>> rows;
    for (const auto& item : safari.items) rows.emplace_back(item.item.key, item.status);
    // G-TRIP is changed because the snapshot holds one tab against today's two. Its subtitle
    // therefore reads "1 tab".
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, ItemStatus>>{{"tabgroup:g-old", ItemStatus::missing},
                                                                      {fp, ItemStatus::missing},
                                                                      {fp + "#2", ItemStatus::missing},
                                                                      {"tabgroup:g-trip", ItemStatus::changed},
                                                                      {"bm:bm-bar", ItemStatus::same}}));
    EXPECT_EQ(row(safari, fp).item.group, std::optional<std::string>("Favorites"));
    EXPECT_EQ(row(safari, "tabgroup:g-trip").item.subtitle, std::optional<std::string>("1 tab"));
    ASSERT_EQ(safari.issues.size(), 1u);  // the older layout in the older snapshot
    EXPECT_EQ(safari.issues[0].kind, ScanIssueKind::unsupportedVersion);
    EXPECT_EQ(safari.issues[0].message.rfind(located.accesses[1].source().title + ": Safari tab groups is kept in", 0),
              0u);

    const ModuleReport& voice = *report.module(VantorAppID::voiceMemos);
    // Memo TWO comes from the newer snapshot's row, but its payload comes from the older snapshot.
    // Only the older one holds two.m4a, and 12 seconds shows as "0:12".
    EXPECT_EQ(voice.findings, (std::vector<SourceFinding>{{newID, 2, true}, {oldID, 1, true}}));
    const RecoverableItem& two = row(voice, "memo:two");
    EXPECT_EQ(two.status, ItemStatus::missing);
    EXPECT_EQ(two.sourceID, newID);
    EXPECT_EQ(two.payloadSourceID, std::optional<std::string>(oldID));
    EXPECT_EQ(two.item.payloadPresent, std::optional<bool>(true));
    EXPECT_EQ(two.item.subtitle, std::optional<std::string>("0:12"));
    EXPECT_EQ(two.foundIn, (std::vector<std::string>{newID, oldID}));
    EXPECT_EQ(row(voice, "memo:one").status, ItemStatus::same);
    EXPECT_EQ(row(voice, "memo:one").payloadSourceID, std::optional<std::string>(newID));

    // A recovery reads the newer snapshot again and keeps what was chosen.
    const SafariModule safariModule;
    const auto& access = *sources[0];
    const SafariData data = safariModule.read(access, access.storeFiles(safariModule.storeLocation()), control);
    // selecting keeps only the listed keys. "#2" picks the second of the duplicate bookmarks,
    // "Twice, again".
    const SafariData chosen = data.selecting({fp + "#2", "tabgroup:g-old"});
    ASSERT_EQ(chosen.tabGroups.size(), 1u);
    EXPECT_EQ(chosen.tabGroups[0].title, "Old group");
    ASSERT_EQ(chosen.bookmarks.size(), 1u);
    EXPECT_EQ(chosen.bookmarks[0].title, "Twice, again");

    const VoiceMemosModule memoModule;
    const auto& olderAccess = *sources[1];
    // The older snapshot is read on its own here, and its audio must be found.
    const auto records = memoModule.read(olderAccess, olderAccess.storeFiles(memoModule.storeLocation()), control);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].itemKey(), "memo:two");
    EXPECT_TRUE(VoiceMemosModule::audioPresent(records[0], olderAccess));

    testsupport::expectTreeUnchanged(dir.path(), before);
}
