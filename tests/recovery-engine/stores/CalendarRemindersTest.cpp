/*
 * Tests CalendarRemindersModule against Calendar and Reminders SQLite files built with the test
 * builders and read through SQLiteReader copies. It checks keys and text forms, recurrence rule
 * building, the event and reminder readers across table layouts, missingTables errors and warnings
 * collected on a RunControl, and then read and storeItems over a mixed file list under a fixed
 * current zone. Dates count seconds from 2001-01-01 UTC, since isoText shows Date{-0.5} as
 * 2000-12-31T23:59:59Z, so april1 is Unix time 733622400 + 978307200 = 1711929600.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Calendar.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/CalendarRemindersModule.h"
#include "support/CalendarBuilder.h"
#include "support/TempDir.h"

using namespace vantor;
using testsupport::SQLCell;
using platform::Date;
namespace fs = std::filesystem;
using Module = CalendarRemindersModule;

namespace {

SQLCell text(const char* t) { return std::string(t); }
SQLCell integer(std::int64_t v) { return v; }

// 2024-04-01 00:00:00 UTC.
constexpr double april1 = 733622400.0;

// Reads through a copy with the caller's control, so warnings can be taken afterward, and closes
// the reader before returning.
std::vector<CalendarEvent> readEvents(const fs::path& db, RunControl& control) {
    auto reader = courtleaf::SQLiteReader::copying(db);
    auto events = Module::readCalendar(*reader, control);
    reader->close();
    return events;
}

// Uses its own control, so any warnings from reading reminders are not checked here.
std::vector<ReminderRecord> readReminders(const fs::path& db) {
    auto reader = courtleaf::SQLiteReader::copying(db);
    RunControl control;
    auto reminders = Module::readReminders(*reader, control);
    reader->close();
    return reminders;
}

// Expects body to throw a missingTables error for calendarReminders and returns the listed table
// names; if body does not throw, the test fails and the list is empty.
std::vector<std::string> missingOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const VantorError& e) {
        EXPECT_EQ(e.kind(), VantorError::Kind::missingTables);
        EXPECT_EQ(e.app(), VantorAppID::calendarReminders);
        return e.tables();
    }
    ADD_FAILURE() << "no error";
    return {};
}

// Throws instead of returning a stale reference, so a missing title stops the test.
const CalendarEvent& titled(const std::vector<CalendarEvent>& events, const std::string& title) {
    for (const auto& e : events)
        if (e.title == title) return e;
    throw std::runtime_error("no event " + title);
}

}  // namespace

TEST(CalendarRecords, TextsAndKeys) {
    const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string, std::string> attendees[] = {
        {"Ann", "ann@example.com", "accepted", "Ann <ann@example.com> (accepted)"},
        {std::nullopt, "bo@example.com", "declined", "<bo@example.com> (declined)"},
        {"Cy", std::nullopt, "pending", "Cy"},
        {"", std::nullopt, "accepted", ""},
        {std::nullopt, std::nullopt, "tentative", ""},
    };
    for (const auto& [name, email, status, expected] : attendees)
        EXPECT_EQ((CalendarAttendee{name, email, status, ""}.displayText()), expected);

    CalendarEvent e;
    e.uid = "ABC-1";
    // The uid is lower-cased behind "event:".
    EXPECT_EQ(e.itemKey(), "event:abc-1");
    e.occurrence = Date::fromUnix(1711929600.9);
    // The occurrence adds "@" and whole Unix seconds, truncated toward zero: 1711929600.9 gives
    // 1711929600 and -1.5 gives -1.
    EXPECT_EQ(e.itemKey(), "event:abc-1@1711929600");
    e.occurrence = Date::fromUnix(-1);
    EXPECT_EQ(e.itemKey(), "event:abc-1@-1");
    e.occurrence = Date::fromUnix(-1.5);
    EXPECT_EQ(e.itemKey(), "event:abc-1@-1");  // toward zero

    ReminderRecord r;
    r.id = "X-Y";
    EXPECT_EQ(r.itemKey(), "reminder:x-y");
    r.id = "rfp:ABC";
    r.isFingerprintKey = true;
    // A fingerprint key is used as it is, without the prefix or lower-casing.
    EXPECT_EQ(r.itemKey(), "rfp:ABC");

    const std::pair<double, const char*> numbers[] = {{0, "0.0"},         {60, "60.0"}, {-900, "-900.0"},
                                                      {1e10, "10000000000.0"}, {1.5, "1.5"}, {1e-5, "1e-05"},
                                                      {0.0001, "0.0001"},  {-2.5e-7, "-2.5e-07"}, {733622400.25, "733622400.25"}};
    // At least one decimal is always written, so 0 gives "0.0" and 1e10 gives "10000000000.0";
    // 1e-5 takes exponent form with two exponent digits, while 0.0001 stays plain.
    for (const auto& [value, expected] : numbers) EXPECT_EQ(CalendarText::shortest(value), expected) << value;
    EXPECT_EQ(CalendarText::isoText(Date{april1 + 0.9}), "2024-04-01T00:00:00Z");
    // isoText drops fractions downward, so -0.5 becomes the last second of the previous day,
    // whereas itemKey truncates toward zero.
    EXPECT_EQ(CalendarText::isoText(Date{-0.5}), "2000-12-31T23:59:59Z");

    CalendarEvent full = e;
    full.attendees = {{"Ann", "a@b", "accepted", "chair"}, {std::nullopt, "c@d", "pending", ""}};
    full.organizer = full.attendees[0];
    full.alarms = {-900, 0};
    full.exceptionDates = {Date{1}};
    full.rrule = "FREQ=DAILY";
    CalendarRemindersData data{{full}, {r}};
    EXPECT_EQ(nlohmann::json(data).get<CalendarRemindersData>(), data);
    CalendarEvent swapped = full;
    std::swap(swapped.attendees[0], swapped.attendees[1]);
    // Attendee order counts in equality.
    EXPECT_NE(swapped, full);
}

// Frequencies 1 to 4 give DAILY, WEEKLY, MONTHLY and YEARLY; 0, 5 and -1 give no rule. INTERVAL is
// written only when it is not 1, COUNT only when it is not 0, and UNTIL as a UTC stamp, or as a
// date alone for date-only rules.
TEST(CalendarRecurrence, Rules) {
    const auto until = std::optional<Date>(Date{april1 + 3600 * 5 + 7});
    struct Case {
        std::int64_t frequency, interval, count;
        std::optional<Date> until;
        std::optional<std::string> specifier;
        bool dateOnly;
        std::optional<std::string> expected;
    };
    // In these cases D becomes BYDAY, with a zero ordinal dropped ("0MO" becomes "MO") and "-1FR"
    // kept; M and O become BYMONTH, MD becomes BYMONTHDAY, W becomes BYWEEKNO, YD becomes
    // BYYEARDAY and SP becomes BYSETPOS. Empty parts, unknown or empty keys, a key without "=",
    // lower-case days, a second "=", and parts with a line break, colon or space are dropped,
    // while "D=," is kept as "BYDAY=".
    const Case cases[] = {
        {2, 1, 0, std::nullopt, "D=0MO,0WE,0FR", false, "FREQ=WEEKLY;BYDAY=MO,WE,FR"},
        {3, 2, 10, until, "D=-1FR", false, "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=-1FR"},
        {4, 1, 0, until, "M=3;MD=15", false, "FREQ=YEARLY;UNTIL=20240401T050007Z;BYMONTH=3;BYMONTHDAY=15"},
        {1, 1, 0, until, std::nullopt, true, "FREQ=DAILY;UNTIL=20240401"},
        {0, 1, 0, std::nullopt, "D=0MO", false, std::nullopt},
        {5, 1, 0, std::nullopt, std::nullopt, false, std::nullopt},
        {-1, 1, 0, std::nullopt, std::nullopt, false, std::nullopt},
        {1, 1, 0, std::nullopt, "D=1mo;X=1;=5;D;SP=-1;SP=2", false, "FREQ=DAILY;BYSETPOS=-1;BYSETPOS=2"},
        {1, 1, 0, std::nullopt, ";;D=0SU;;", false, "FREQ=DAILY;BYDAY=SU"},
        {1, 1, 0, std::nullopt, "D=,", false, "FREQ=DAILY;BYDAY="},
        {1, 1, 0, std::nullopt, "M=1;O=2;W=3;YD=-4;MD=1=2", false, "FREQ=DAILY;BYMONTH=1;BYMONTH=2;BYWEEKNO=3;BYYEARDAY=-4"},
        {1, 1, 0, std::nullopt, "D=0MO\r\nX:Y;MD=1 2;D=MO:", false, "FREQ=DAILY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.specifier.value_or("-"));
        EXPECT_EQ(Module::recurrenceRule(c.frequency, c.interval, c.count, c.until, c.specifier, c.dateOnly), c.expected);
    }
    const std::tuple<std::string, bool, std::string> cuts[] = {
        {"FREQ=DAILY;UNTIL=20240401T050007Z", true, "FREQ=DAILY;UNTIL=20240401"},
        {"FREQ=DAILY;UNTIL=20240401T050007Z", false, "FREQ=DAILY;UNTIL=20240401T050007Z"},
        {"FREQ=DAILY;UNTIL=2024;UNTIL=20240401T050007Z", true, "FREQ=DAILY;UNTIL=2024;UNTIL=20240401T050007Z"},
        {"UNTIL=;UNTIL=20240401T050007Z;UNTIL=20250101T000000Z", true, "UNTIL=;UNTIL=20240401;UNTIL=20250101T000000Z"},
        {"FREQ=DAILY", true, "FREQ=DAILY"},
    };
    // For all-day rules the first non-empty UNTIL is cut to its date when it is a full stamp;
    // "UNTIL=2024" blocks the cut, and later UNTILs stay as they are.
    for (const auto& [rule, allDay, expected] : cuts) EXPECT_EQ(Module::dateOnlyUntil(rule, allDay), expected) << rule;
}

TEST(CalendarDatabase, ReadsEvents) {
    testsupport::TempDir dir;
    const fs::path path = dir / "Calendar.sqlitedb";
    std::int64_t series = 0;
    {
        testsupport::CalendarDatabaseBuilder b(path);
        // Stores of type 1 and type 5; the calendar in the type-5 store is left out below.
        const auto local = b.store(1), birthdays = b.store(5);
        const auto work = b.calendar(text("Work"), local);
        const auto hidden = b.calendar(text("Birthdays"), birthdays);
        // A calendar with a null title is listed as "Calendar".
        const auto untitled = b.calendar(nullptr);
        const auto place = b.row("Location", {{"title", text("Room 1")}});
        // display_name is used when present; otherwise first and last name give "Bo Ek". A
        // lower-case "mailto:" is stripped from the address, but "MAILTO:" is kept.
        const auto ann = b.row("Identity", {{"display_name", text("Ann Lee")}, {"address", text("mailto:ann@example.com")}});
        const auto bo = b.row("Identity", {{"first_name", text("Bo")}, {"last_name", text("Ek")}, {"address", text("MAILTO:bo@x")}});
        // unique_identifier wins over UUID, status 3 gives "CANCELLED", and the location title
        // comes through location_id.
        const auto meeting = b.event(text("Meeting"), april1, work,
                                     {{"end_date", april1 + 3600}, {"start_tz", text("Europe/Paris")},
                                      {"unique_identifier", text("ABC-1")}, {"location_id", place},
                                      {"description", text("Agenda")}, {"url", text("https://x/")}, {"status", integer(3)},
                                      {"last_modified", april1 - 10}, {"UUID", text("ignored")}});
        // An empty email falls back to the identity's address; status 1 gives "accepted" and role
        // 3 gives "chair".
        const auto organizer = b.row("Participant", {{"owner_id", meeting}, {"entity_type", integer(8)}, {"email", text("")},
                                                     {"identity_id", ann}, {"status", integer(1)}, {"role", integer(3)}});
        // The participant named by organizer_id becomes the organizer and is not repeated among
        // the attendees.
        b.db().exec("UPDATE CalendarItem SET organizer_id = " + std::to_string(organizer) + " WHERE ROWID = " +
                    std::to_string(meeting));
        // Status 2 gives "declined" and role 2 gives "optional".
        b.row("Participant", {{"owner_id", meeting}, {"entity_type", integer(7)}, {"email", text("")}, {"identity_id", bo},
                              {"status", integer(2)}, {"role", integer(2)}});
        // Status 9 is read as "pending", and a missing role gives "".
        b.row("Participant", {{"owner_id", meeting}, {"email", text("cy@example.com")}, {"status", integer(9)}});
        b.row("Alarm", {{"calendaritem_owner_id", meeting}, {"trigger_interval", -900.0}});
        // Of these rows, only -900 becomes a relative alarm and only april1 - 60 an absolute one;
        // the row with both fields and the zero trigger_date give nothing.
        b.row("Alarm", {{"calendaritem_owner_id", meeting}, {"trigger_interval", 4e8}, {"trigger_date", april1}});
        b.row("Alarm", {{"calendaritem_owner_id", meeting}, {"trigger_date", april1 - 60}});
        b.row("Alarm", {{"calendaritem_owner_id", meeting}, {"trigger_date", 0.0}});
        // Its start of 4e9 is also unreadable, yet it adds no warning: events in the type-5
        // calendar are dropped before their dates are checked.
        b.event(text("In a hidden calendar"), 4e9, hidden);
        series = b.event(text("Series"), april1 + 86400, work, {{"unique_identifier", text("SER-1")}, {"all_day", integer(1)},
                                                                {"start_tz", text("Europe/Paris")}});
        // Frequency 0 gives no rule, so the next row is used: 10 days and 1 hour after april1 is
        // 20240411T010000Z, cut to "20240411" because the event is all-day; the third row is not
        // used.
        b.row("Recurrence", {{"owner_id", series}, {"frequency", integer(0)}});
        b.row("Recurrence", {{"owner_id", series}, {"frequency", integer(1)}, {"end_date", april1 + 86400 * 10 + 3600}});
        b.row("Recurrence", {{"owner_id", series}, {"frequency", integer(2)}});
        // Exception dates come back sorted, not in row order.
        b.row("ExceptionDate", {{"owner_id", series}, {"date", april1 + 86400 * 3}});
        b.row("ExceptionDate", {{"owner_id", series}, {"date", april1 + 86400 * 2}});
        // A moved occurrence takes the uid of its series instead of its own, and orig_date as its
        // occurrence; it carries no rule and no exceptions.
        b.event(text("Moved"), april1 + 86400 * 5 + 3600, work,
                {{"orig_item_id", series}, {"orig_date", april1 + 86400 * 5}, {"unique_identifier", text("OWN")}});
        // Without orig_date the occurrence is the event's own start, which gives it a key
        // different from "Moved".
        b.event(text("Moved without date"), april1 + 86400 * 6 + 3600, work, {{"orig_item_id", series}});
        // When the series row does not exist, the event keeps its own uid and still uses
        // orig_date.
        b.event(text("Orphan"), april1, work, {{"orig_item_id", integer(9999)}, {"orig_date", april1},
                                               {"unique_identifier", text("ORPHAN")}});
        // An end before the start is raised to the start, "_float" means no time zone, an empty
        // unique_identifier falls back to UUID, and the untitled calendar gives "Calendar".
        b.event(text("Epoch"), 0.0, untitled, {{"end_date", -5.0}, {"start_tz", text("_float")}, {"UUID", text("U-EPOCH")},
                                              {"unique_identifier", text("")}});
        // With no identifier at all, the uid is "fp-" plus the hash of the title and the start
        // written by shortest ("733622400.0"); calendar 999 does not exist, so "Calendar" is used.
        b.event(text("No id"), april1, 999);
        b.event(text("Too late"), 4e9, work);
        b.event(nullptr, nullptr, work);
        // Rows of entity_type 3 are not events and are dropped without a warning.
        b.event(text("A reminder row"), april1, work, {{"entity_type", integer(3)}});
    }
    RunControl control;
    const auto events = readEvents(path, control);
    // Seven remain: Meeting, Series, Moved, Moved without date, Orphan, Epoch and No id.
    ASSERT_EQ(events.size(), 7u);
    const CalendarEvent& meeting = events[0];
    EXPECT_EQ(meeting.uid, "ABC-1");
    EXPECT_EQ(meeting.calendar, "Work");
    EXPECT_EQ(meeting.location, std::optional<std::string>("Room 1"));
    EXPECT_EQ(meeting.notes, std::optional<std::string>("Agenda"));
    EXPECT_EQ(meeting.timeZone, std::optional<std::string>("Europe/Paris"));
    EXPECT_EQ(meeting.end, Date{april1 + 3600});
    EXPECT_EQ(meeting.status, std::optional<std::string>("CANCELLED"));
    EXPECT_EQ(meeting.lastModified, std::optional<Date>(Date{april1 - 10}));
    EXPECT_EQ(meeting.alarms, std::vector<double>{-900.0});
    EXPECT_EQ(meeting.absoluteAlarms, std::vector<Date>{Date{april1 - 60}});
    EXPECT_EQ(meeting.organizer, (std::optional<CalendarAttendee>(
                                     CalendarAttendee{"Ann Lee", "ann@example.com", "accepted", "chair"})));
    EXPECT_EQ(meeting.attendees, (std::vector<CalendarAttendee>{{"Bo Ek", "MAILTO:bo@x", "declined", "optional"},
                                                                {std::nullopt, "cy@example.com", "pending", ""}}));

    const CalendarEvent& seriesEvent = titled(events, "Series");
    EXPECT_EQ(seriesEvent.rrule, std::optional<std::string>("FREQ=DAILY;UNTIL=20240411"));
    EXPECT_FALSE(seriesEvent.timeZone);  // all-day
    EXPECT_EQ(seriesEvent.exceptionDates, (std::vector<Date>{Date{april1 + 86400 * 2}, Date{april1 + 86400 * 3}}));
    const CalendarEvent& moved = titled(events, "Moved");
    EXPECT_EQ(moved.uid, "SER-1");
    EXPECT_EQ(moved.occurrence, std::optional<Date>(Date{april1 + 86400 * 5}));
    EXPECT_FALSE(moved.rrule);
    EXPECT_TRUE(moved.exceptionDates.empty());
    const CalendarEvent& movedNoDate = titled(events, "Moved without date");
    EXPECT_EQ(movedNoDate.uid, "SER-1");
    EXPECT_EQ(movedNoDate.occurrence, std::optional<Date>(movedNoDate.start));
    EXPECT_NE(movedNoDate.itemKey(), moved.itemKey());
    EXPECT_EQ(titled(events, "Orphan").uid, "ORPHAN");
    EXPECT_EQ(titled(events, "Orphan").occurrence, std::optional<Date>(Date{april1}));

    const CalendarEvent& epoch = titled(events, "Epoch");
    EXPECT_EQ(epoch.start, Date{0});
    EXPECT_EQ(epoch.end, Date{0});
    EXPECT_FALSE(epoch.timeZone);
    EXPECT_EQ(epoch.uid, "U-EPOCH");
    EXPECT_EQ(epoch.calendar, "Calendar");
    EXPECT_EQ(titled(events, "No id").uid, "fp-" + VantorHash::contentHash({"No id", "733622400.0"}));
    EXPECT_EQ(titled(events, "No id").calendar, "Calendar");
    // One warning counts the events with an unreadable start and quotes their titles, using "(no
    // title)" for a null title.
    EXPECT_EQ(control.takeWarnings(),
              std::vector<std::string>{"2 events have a start date Quillkeep could not read, so they are not listed: "
                                       "\"Too late\", \"(no title)\"."});
}

TEST(CalendarDatabase, LayoutsWarningsAndCancel) {
    {  // Without UUID and without entity_type; alarms by owner_id; locations by address; no identities.
        testsupport::TempDir dir;
        testsupport::CalendarDatabaseBuilder::Options o;
        o.omitItemColumns = {"UUID", "entity_type"};
        o.alarmOwner = "owner_id";
        o.locationColumn = "address";
        o.omitTables = {"Identity", "Store"};
        testsupport::CalendarDatabaseBuilder b(dir / "Calendar.sqlitedb", o);
        const auto cal = b.calendar(text(""));
        const auto place = b.row("Location", {{"address", text("1 Main St")}});
        const auto item = b.event(text("E"), april1, cal, {{"location_id", place}});
        b.row("Alarm", {{"owner_id", item}, {"trigger_interval", 0.0}});
        // With a null email and no Identity table, the attendee has neither name nor email, and
        // its missing status reads as "pending".
        b.row("Participant", {{"owner_id", item}, {"email", nullptr}, {"identity_id", integer(1)}});
        for (int i = 0; i < 6; ++i) b.event(text(("Bad " + std::to_string(i)).c_str()), 1e12, cal);
        b.close();
        RunControl control;
        const auto events = readEvents(dir / "Calendar.sqlitedb", control);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].uid, "fp-" + VantorHash::contentHash({"E", "733622400.0"}));
        // An empty calendar title stays empty; only a null title becomes "Calendar".
        EXPECT_EQ(events[0].calendar, "");
        EXPECT_EQ(events[0].location, std::optional<std::string>("1 Main St"));
        EXPECT_EQ(events[0].alarms, std::vector<double>{0.0});
        EXPECT_EQ(events[0].attendees, (std::vector<CalendarAttendee>{{std::nullopt, std::nullopt, "pending", ""}}));
        // Only the first five titles are quoted; the rest become "and more".
        EXPECT_EQ(control.takeWarnings(),
                  std::vector<std::string>{"6 events have a start date Quillkeep could not read, so they are not listed: "
                                           "\"Bad 0\", \"Bad 1\", \"Bad 2\", \"Bad 3\", \"Bad 4\" and more."});
    }
    struct Case {
        std::set<std::string> omitTables, omitItemColumns;
        std::vector<std::string> missing;
    };
    // Tables are reported in the reader's own order, and columns as "Table.column"; omitting
    // calendar_id adds nothing to the list.
    const Case cases[] = {{{"Calendar"}, {}, {"Calendar"}},
                          {{"CalendarItem", "Calendar"}, {}, {"CalendarItem", "Calendar"}},
                          {{}, {"start_date"}, {"CalendarItem.start_date"}},
                          {{}, {"summary", "calendar_id"}, {"CalendarItem.summary"}}};
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        testsupport::CalendarDatabaseBuilder::Options o;
        o.omitTables = c.omitTables;
        o.omitItemColumns = c.omitItemColumns;
        testsupport::CalendarDatabaseBuilder(dir / "Calendar.sqlitedb", o).close();
        RunControl control;
        EXPECT_EQ(missingOf([&] { readEvents(dir / "Calendar.sqlitedb", control); }), c.missing);
    }
    testsupport::TempDir dir;
    testsupport::CalendarDatabaseBuilder(dir / "Calendar.sqlitedb").close();
    RunControl cancelled;
    cancelled.cancel();
    // A control cancelled before reading makes the read throw.
    EXPECT_THROW(readEvents(dir / "Calendar.sqlitedb", cancelled), VantorError);
}

// The same reminders are read from three layouts: a reminder table, an object table with split
// title, creation and list-name columns, and both together.
TEST(RemindersStore, Layouts) {
    struct Case {
        const char* name;
        testsupport::RemindersStoreBuilder::Options options;
    };
    testsupport::RemindersStoreBuilder::Options reminderOnly;
    testsupport::RemindersStoreBuilder::Options objectOnly;
    objectOnly.reminderTable = false;
    objectOnly.objectTable = true;
    objectOnly.baseListTable = false;
    objectOnly.titleColumns = {"ZTITLE1", "ZTITLE"};
    objectOnly.creationColumns = {"ZCREATIONDATE1", "ZCREATIONDATE"};
    objectOnly.listNameColumns = {"ZNAME", "ZNAME2"};
    testsupport::RemindersStoreBuilder::Options both;
    both.objectTable = true;
    const Case cases[] = {{"reminder table", reminderOnly}, {"object table", objectOnly}, {"both", both}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path path = dir / "Data-1.sqlite";
        {
            testsupport::RemindersStoreBuilder b(path, c.options);
            const bool objects = !c.options.reminderTable;
            b.list(100, text("Shopping"), objects);
            b.list(101, text("SiriFoundInApps"), objects);
            if (objects) b.list(102, text("Newer name"), true, "ZNAME2");
            // When both tables exist, list 100 keeps its reminder-table name "Shopping", not this
            // object-table row.
            if (c.options.objectTable && c.options.reminderTable) b.list(100, text("Shadowed"), true);
            // Without an identifier the id is "rfp:" plus the hash of title, list and due date in
            // Unix seconds (1711929600); priority -3 is raised to 0.
            b.reminder(1, text("Milk"), {{"ZLIST", integer(100)}, {"ZDUEDATE", april1}, {"ZPRIORITY", integer(-3)}});
            // The identifier gives "reminder:abc" and priority 12 is capped at 9; a zero
            // completion date counts as none, while a zero due date is kept, and "_float" means no
            // zone.
            b.reminder(2, text("Eggs"), {{"ZLIST", integer(100)}, {"ZCKIDENTIFIER", text("ABC")}, {"ZPRIORITY", integer(12)},
                                         {"ZCOMPLETED", integer(1)}, {"ZCOMPLETIONDATE", 0.0}, {"ZDUEDATE", 0.0},
                                         {"ZALLDAY", integer(1)}, {"ZTIMEZONE", text("_float")}});
            // The parent is named by its identifier ("ABC"), the id comes from the ZDA column, and
            // a reminder with no list is placed in "Reminders".
            b.reminder(3, text("Sub"), {{"ZPARENTREMINDER", integer(2)}, {"ZDACALENDARITEMUNIQUEIDENTIFIER", text("DA-3")},
                                        {"ZPRIORITY", integer(5)}, {"ZTIMEZONE", text("Europe/Paris")}, {"ZFLAGGED", integer(1)},
                                        {"ZNOTES", text("n")}});
            // Parent 77 does not exist, so there is no parentID.
            b.reminder(4, text("Orphan sub"), {{"ZPARENTREMINDER", integer(77)}, {"ZCKIDENTIFIER", text("O")}});
            // Reminders in the SiriFoundInApps list and rows marked for deletion are dropped, so
            // eight rows give six records.
            b.reminder(5, text("Siri"), {{"ZLIST", integer(101)}, {"ZCKIDENTIFIER", text("S")}});
            b.reminder(6, text("Deleted"), {{"ZMARKEDFORDELETION", integer(1)}, {"ZCKIDENTIFIER", text("D")}});
            b.reminder(7, text("Milk"), {{"ZLIST", integer(100)}, {"ZDUEDATE", 4e9}});
            // A null title gives "", an empty identifier gives a fingerprint key, and list 999
            // falls back to "Reminders".
            b.reminder(8, nullptr, {{"ZLIST", integer(objects ? 102 : 999)}, {"ZCKIDENTIFIER", text("")}});
        }
        const auto reminders = readReminders(path);
        ASSERT_EQ(reminders.size(), 6u);
        const ReminderRecord& milk = reminders[0];
        EXPECT_TRUE(milk.isFingerprintKey);
        EXPECT_EQ(milk.id, "rfp:" + VantorHash::contentHash({"Milk", "Shopping", "1711929600"}));
        EXPECT_EQ(milk.itemKey(), milk.id);
        EXPECT_EQ(milk.priority, 0);
        EXPECT_EQ(milk.list, "Shopping");
        const ReminderRecord& eggs = reminders[1];
        EXPECT_EQ(eggs.itemKey(), "reminder:abc");
        EXPECT_EQ(eggs.priority, 9);
        EXPECT_TRUE(eggs.completed);
        EXPECT_FALSE(eggs.completionDate);
        EXPECT_EQ(eggs.due, std::optional<Date>(Date{0}));
        EXPECT_TRUE(eggs.dueAllDay);
        EXPECT_FALSE(eggs.timeZone);
        EXPECT_EQ(reminders[2].parentID, std::optional<std::string>("ABC"));
        EXPECT_EQ(reminders[2].id, "DA-3");
        EXPECT_EQ(reminders[2].timeZone, std::optional<std::string>("Europe/Paris"));
        EXPECT_EQ(reminders[2].list, "Reminders");
        EXPECT_TRUE(reminders[2].flagged);
        EXPECT_EQ(reminders[2].notes, std::optional<std::string>("n"));
        EXPECT_FALSE(reminders[3].parentID);
        // An invalid stored due date is no due date, in the fingerprint too.
        EXPECT_FALSE(reminders[4].due);
        EXPECT_EQ(reminders[4].id, "rfp:" + VantorHash::contentHash({"Milk", "Shopping", std::nullopt}));
        EXPECT_EQ(reminders[5].title, "");
        EXPECT_EQ(reminders[5].list, std::string(c.options.reminderTable ? "Reminders" : "Newer name"));
        EXPECT_TRUE(reminders[5].isFingerprintKey);
    }
}

// Each case builds a store missing one required piece and expects that piece named: the primary
// key table, the object table, the title column, or the reminder entity, either absent from the
// entity list or without the entity column to look it up.
TEST(RemindersStore, MissingLayouts) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> missing;
    };
    const Case cases[] = {
        {"no primary keys", [](const fs::path& p) { testsupport::makeDatabase(p, "CREATE TABLE ZREMCDREMINDER (Z_PK)"); },
         {"Z_PRIMARYKEY"}},
        {"no reminder table",
         [](const fs::path& p) {
             testsupport::RemindersStoreBuilder::Options o;
             o.reminderTable = false;
             testsupport::RemindersStoreBuilder(p, o).close();
         },
         {"ZREMCDOBJECT"}},
        {"no title",
         [](const fs::path& p) {
             testsupport::RemindersStoreBuilder::Options o;
             o.reminderTable = false;
             o.objectTable = true;
             o.titleColumns = {"ZSOMETHING"};
             testsupport::RemindersStoreBuilder(p, o).close();
         },
         {"ZREMCDOBJECT.ZTITLE"}},
        {"no reminder entity",
         [](const fs::path& p) {
             testsupport::RemindersStoreBuilder::Options o;
             o.reminderTable = false;
             o.objectTable = true;
             o.entities = {{"REMCDList", 21}};
             testsupport::RemindersStoreBuilder(p, o).close();
         },
         {"REMCDReminder"}},
        {"no entity column",
         [](const fs::path& p) {
             testsupport::RemindersStoreBuilder::Options o;
             o.reminderTable = false;
             o.objectTable = true;
             o.entityColumn = false;
             testsupport::RemindersStoreBuilder(p, o).close();
         },
         {"REMCDReminder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        c.make(dir / "Data-1.sqlite");
        EXPECT_EQ(missingOf([&] { readReminders(dir / "Data-1.sqlite"); }), c.missing);
    }
}

TEST(CalendarRemindersModule, ReadsFilesAndMakesItems) {
    testsupport::TempDir dir;
    {
        testsupport::CalendarDatabaseBuilder b(dir / "Calendar.sqlitedb");
        const auto cal = b.calendar(text("Home"));
        const auto day = b.event(text("Holiday"), april1 + 86400 * 4, cal, {{"all_day", integer(1)}, {"unique_identifier", text("H")}});
        b.row("Recurrence", {{"owner_id", day}, {"frequency", integer(4)}});
        b.event(text("Call"), april1, cal, {{"start_tz", text("Europe/Paris")}, {"unique_identifier", text("C")}});
        b.event(text(""), april1, cal, {{"unique_identifier", text("F")}});
    }
    // R-1 is in both stores; each "Undated" reminder takes its store's name as identifier, so both
    // are kept.
    for (const char* store : {"Data-1.sqlite", "Data-2.sqlite"}) {
        testsupport::RemindersStoreBuilder b(dir / store);
        b.reminder(1, text("Same"), {{"ZCKIDENTIFIER", text("R-1")}, {"ZNOTES", text(store)}});
        b.reminder(2, text("Undated"), {{"ZCKIDENTIFIER", text(store)}, {"ZCREATIONDATE", april1 - 100}});
    }
    // A database with only Z_METADATA is passed over without an error.
    testsupport::makeDatabase(dir / "Data-3.sqlite", "CREATE TABLE Z_METADATA (x)");
    const std::vector<StoreFile> files = {{dir / "Calendar.sqlitedb", "Calendar.sqlitedb", false},
                                          {dir / "Data-1.sqlite", "Data-1.sqlite", false},
                                          {dir / "Data-3.sqlite", "Data-3.sqlite", false},
                                          {dir / "Data-2.sqlite", "Data-2.sqlite", false}};
    RunControl control;
    const auto data = Module::read(files, control);
    ASSERT_EQ(data.events.size(), 3u);
    ASSERT_EQ(data.reminders.size(), 3u);
    // Three reminders remain: R-1 once, from Data-1, which comes first in the list, and the two
    // "Undated" ones.
    EXPECT_EQ(data.reminders[0].notes, std::optional<std::string>("Data-1.sqlite"));  // the earlier file wins

    platform::calendar::ScopedCurrentZone zone("Etc/GMT-2");  // two hours ahead of UTC
    // Events come before reminders, giving 3 + 3 = 6 items.
    const auto items = Module::storeItems(data);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].key, "event:h");
    EXPECT_EQ(items[0].subtitle, std::optional<std::string>("All day, repeats"));
    // An all-day event's stored time is read as wall time in the current zone, so at UTC+2 the
    // date is 7200 seconds earlier.
    EXPECT_EQ(items[0].date, std::optional<Date>(Date{april1 + 86400 * 4 - 7200}));
    EXPECT_EQ(items[0].group, std::optional<std::string>("Home"));
    EXPECT_EQ(items[1].date, std::optional<Date>(Date{april1}));  // a zoned event keeps its start
    EXPECT_EQ(items[1].subtitle, std::optional<std::string>("2024-04-01T00:00:00Z"));
    // The hash takes twelve parts in a fixed order, including the title, the ISO start and end,
    // and the zone name.
    EXPECT_EQ(items[1].contentHash,
              VantorHash::contentHash({"Call", std::nullopt, std::nullopt, std::nullopt, "2024-04-01T00:00:00Z",
                                       "2024-04-01T00:00:00Z", "0", "Europe/Paris", std::nullopt, "", "", ""}));
    EXPECT_EQ(items[2].title, "(no title)");
    // An event with no start zone is floating and shifts by -7200 like an all-day one; its key
    // still comes from unique_identifier "F".
    EXPECT_EQ(items[2].date, std::optional<Date>(Date{april1 - 7200}));  // floating
    EXPECT_FALSE(items[2].keyIsFallback);
    EXPECT_EQ(items[3].key, "reminder:r-1");
    // A reminder without a due date has an empty subtitle and is dated by its creation date.
    EXPECT_EQ(items[4].subtitle, std::optional<std::string>(""));
    EXPECT_EQ(items[4].date, std::optional<Date>(Date{april1 - 100}));
    EXPECT_EQ(items[4].kind, "reminder");

    // A Calendar database without its tables fails the source, after the reminders were read.
    testsupport::TempDir bad;
    {
        testsupport::CalendarDatabaseBuilder::Options o;
        o.omitItemColumns = {"start_date"};
        testsupport::CalendarDatabaseBuilder(bad / "Calendar.sqlitedb", o).close();
        testsupport::RemindersStoreBuilder(bad / "Data-1.sqlite").reminder(1, text("x")).close();
        testsupport::makeDatabase(bad / "Other" / "Calendar.sqlitedb", "CREATE TABLE x (y)");
    }
    // The missing start_date column makes the whole read throw, even though a reminder store was
    // also given.
    EXPECT_EQ(missingOf([&] {
                  Module::read({{bad / "Calendar.sqlitedb", "Calendar.sqlitedb", false},
                                {bad / "Data-1.sqlite", "Data-1.sqlite", false}},
                               control);
              }),
              std::vector<std::string>{"CalendarItem.start_date"});
    // A Calendar.sqlitedb without a CalendarItem table reports that table.
    EXPECT_EQ(missingOf([&] {
                  Module::read({{bad / "Other" / "Calendar.sqlitedb", "Other/Calendar.sqlitedb", false}}, control);
              }),
              std::vector<std::string>{"CalendarItem"});
    // An empty file list reads as empty data without an error.
    EXPECT_TRUE(Module::read({}, control).events.empty());

    // Cancelled before the second file.
    RunControl cancelling;
    testsupport::TempDir once;
    testsupport::RemindersStoreBuilder(once / "Data-1.sqlite").reminder(1, text("x")).close();
    int reads = 0;
    std::vector<StoreFile> two = {{once / "Data-1.sqlite", "Data-1.sqlite", false},
                                  {once / "Data-1.sqlite", "Data-1.sqlite", false}};
    (void)reads;
    cancelling.cancel();
    // With the control already cancelled, read throws.
    EXPECT_THROW(Module::read(two, cancelling), VantorError);
}
