/*
 * Checks the calendar and reminders module end to end with the whole standard engine. A helper
 * writes a Calendar.sqlitedb and a reminders store into a home tree; the test uses it to build
 * today's home and two Time Machine snapshots, then scans all standard modules against today. It
 * checks the module's counts, findings, item order and statuses, the notice for an older calendar
 * location and a JSON round trip. A second read of chosen keys from the newer snapshot follows. A
 * tree state recorded before the scan must match at the end, so nothing under the temporary
 * directory is written.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/Calendar.h"
#include "recovery-engine/recovery/VantorEngine.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/TimeMachineLocator.h"
#include "recovery-engine/stores/CalendarRemindersModule.h"
#include "recovery-engine/stores/StandardModules.h"
#include "support/CalendarBuilder.h"
#include "support/RecoveryScanSources.h"
#include "support/TempDir.h"
#include "support/TreeState.h"
#include "support/TimeMachineBuilder.h"

using namespace vantor;
using testsupport::SQLCell;
namespace fs = std::filesystem;

namespace {

// Where the module expects the calendar database and the reminders stores, relative to a home
// folder.
const std::string calendarPath = "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb";
const std::string remindersFolder = "Library/Group Containers/group.com.apple.reminders/Container_v1/Stores";
// Event starts are given as offsets in seconds from this value: april1 + 3600 is shown below as
// one o'clock in UTC.
constexpr double april1 = 733622400.0;

struct Event {
    std::string uid, title;
    double start;
};

struct Reminder {
    std::string ckid, title;
    bool completed;
};

// Writes one home's calendar, at calendarPath unless another location is given, with every event
// in a "Work" calendar and a Europe/Paris start zone. It also writes one reminders store whose
// reminders all sit in list "Errands", with primary keys 1, 2 and so on in order.
void home(const fs::path& root, const std::vector<Event>& events, const std::vector<Reminder>& reminders,
          const std::string& at = calendarPath) {
    testsupport::CalendarDatabaseBuilder calendar(root / at);
    const auto work = calendar.calendar(std::string("Work"));
    for (const Event& e : events)
        calendar.event(e.title, e.start, work, {{"unique_identifier", e.uid}, {"start_tz", std::string("Europe/Paris")}});
    calendar.close();
    testsupport::RemindersStoreBuilder store(root / remindersFolder / "Data-ABC.sqlite");
    store.list(1, std::string("Errands"));
    std::int64_t pk = 1;
    for (const Reminder& r : reminders)
        store.reminder(pk++, r.title, {{"ZCKIDENTIFIER", r.ckid}, {"ZLIST", std::int64_t{1}},
                                       {"ZCOMPLETED", std::int64_t{r.completed ? 1 : 0}}});
    store.close();
}

}  // namespace

// This Mac and two snapshots with calendars and reminders: deleted, changed and
// unchanged items against today, an older layout's notice, and a recovery's
// second read of the chosen items.
TEST(CalendarEndToEnd, SnapshotsAgainstToday) {
    platform::calendar::ScopedCurrentZone zone("UTC");
    testsupport::TempDir dir;
    const fs::path today = dir / "home";
    // Today E-MOVED starts two hours after april1 and R-DONE is completed.
    home(today, {{"E-SAME", "Standup", april1}, {"E-MOVED", "Review", april1 + 7200}},
         {{"R-SAME", "Milk", false}, {"R-DONE", "Bread", true}});

    testsupport::TimeMachineBuilder disk(dir / "TM");
    const fs::path newer = disk.user("Mac", "2024-03-05-093015", "Macintosh HD", "alice");
    const fs::path older = disk.user("Mac", "2024-01-01-100000", "Macintosh HD", "alice");
    // Compared with today, the newer snapshot has E-MOVED one hour earlier and R-DONE not
    // completed, and adds E-GONE and R-GONE.
    home(newer, {{"E-SAME", "Standup", april1}, {"E-MOVED", "Review", april1 + 3600}, {"E-GONE", "Dentist", april1 + 86400}},
         {{"R-SAME", "Milk", false}, {"R-DONE", "Bread", false}, {"R-GONE", "Stamps", false}});
    // The older snapshot keeps its calendar where an older macOS did: reported, not read.
    home(older, {{"E-GONE", "Dentist", april1 + 86400}}, {{"R-GONE", "Stamps", false}},
         "Library/Calendars/Calendar.sqlitedb");

    // Nothing of the sources is written, not even an access time.
    const testsupport::TreeState before = testsupport::recordTree(dir.path());

    // The newer snapshot comes first, as the findings below confirm (six records against one), so
    // index 0 is newID and index 1 is oldID.
    const auto located = testsupport::locateSnapshots(disk.disk());
    ASSERT_EQ(located.accesses.size(), 2u);
    const std::string newID = located.accesses[0].source().id, oldID = located.accesses[1].source().id;
    const auto todayAccess = testsupport::liveMacAccess(today);
    const auto sources = testsupport::snapshotSources(located);

    RunControl control;
    // Scans every standard module with today's Mac against both snapshots.
    const ScanReport report = VantorEngine(StandardModules::all()).scan(std::nullopt, todayAccess, sources, control);
    // Four standard modules, calendar and reminders being the third.
    ASSERT_EQ(report.modules.size(), 4u);
    EXPECT_EQ(report.modules[2].app, VantorAppID::calendarReminders);
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json(report).dump()).get<ScanReport>(), report);
    const ModuleReport& calendar = *report.module(VantorAppID::calendarReminders);
    // Today holds two events and two reminders.
    EXPECT_EQ(calendar.todayCount, std::optional<std::int64_t>(4));
    // The newer snapshot yields six records, three events and three reminders. The older yields
    // only its reminder, because its calendar in the old location is not read.
    EXPECT_EQ(calendar.findings, (std::vector<SourceFinding>{{newID, 6, true}, {oldID, 1, true}}));

    struct Row {
        std::string key;
        ItemStatus status;
        std::vector<std::string> foundIn;
    };
    // Sorted by status (missing, changed, same), with reminders before events within each status.
    // R-GONE was found in both snapshots; everything else only in the newer one.
    const std::vector<Row> expected = {
        {"reminder:r-gone", ItemStatus::missing, {newID, oldID}},  // group "Errands" before "Work"
        {"event:e-gone", ItemStatus::missing, {newID}},
        {"reminder:r-done", ItemStatus::changed, {newID}},
        {"event:e-moved", ItemStatus::changed, {newID}},
        {"reminder:r-same", ItemStatus::same, {newID}},
        {"event:e-same", ItemStatus::same, {newID}},
    };
    ASSERT_EQ(calendar.items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(calendar.items[i].item.key, expected[i].key);
        EXPECT_EQ(calendar.items[i].status, expected[i].status);
        EXPECT_EQ(calendar.items[i].foundIn, expected[i].foundIn);
    }
    EXPECT_EQ(calendar.items[0].item.group, std::optional<std::string>("Errands"));
    EXPECT_EQ(calendar.items[1].item.group, std::optional<std::string>("Work"));
    // E-MOVED's subtitle is the newer snapshot's start, april1 + 3600. It is written in UTC, the
    // current zone, not in the event's Europe/Paris zone.
    EXPECT_EQ(calendar.items[3].item.subtitle, std::optional<std::string>("2024-04-01T01:00:00Z"));
    // The older calendar location gives exactly one unsupportedVersion issue, and its message
    // starts with that snapshot's title.
    ASSERT_EQ(calendar.issues.size(), 1u);
    EXPECT_EQ(calendar.issues[0].kind, ScanIssueKind::unsupportedVersion);
    EXPECT_EQ(calendar.issues[0].message.rfind(located.accesses[1].source().title + ": Calendar is kept in", 0), 0u);

    // A recovery reads the newer snapshot again for the chosen keys.
    const auto& access = *sources[0];
    // Second read of the newer snapshot. The events are searched before the reminders, so the
    // chosen titles come in that order.
    const auto data = CalendarRemindersModule::read(access.storeFiles(CalendarRemindersModule().storeLocation()), control);
    std::vector<std::string> chosen;
    for (const auto& e : data.events)
        if (e.itemKey() == "event:e-gone") chosen.push_back(e.title);
    for (const auto& r : data.reminders)
        if (r.itemKey() == "reminder:r-gone") chosen.push_back(r.title);
    EXPECT_EQ(chosen, (std::vector<std::string>{"Dentist", "Stamps"}));

    // The tree must match the state recorded before the scan.
    testsupport::expectTreeUnchanged(dir.path(), before);
}
