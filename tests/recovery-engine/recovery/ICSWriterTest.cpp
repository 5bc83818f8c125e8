/*
 * Unit tests for the ICS writer cover its static value formatters, the VTIMEZONE builder, event
 * and reminder documents checked line by line, round trips through Python's icalendar, dateutil
 * and csv modules, and the recovery step. That step writes one file per calendar and per list,
 * plus CSV and Markdown lists, and journals each file. The shared writer uses now = 01:00 UTC on
 * April 1, UTC as the local zone and attendee properties on; tests needing other settings change a
 * copy. The Python checks are skipped when /usr/bin/python3 is absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/ChildProcess.h"
#include "recovery-engine/recovery/ICSWriter.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/sources/VantorError.h"
#include "support/TempDir.h"

using namespace vantor;
using platform::Date;

namespace {

// 2024-04-01 00:00:00 UTC.
constexpr double april1 = 733622400.0;

// The physical lines of a document.
std::vector<std::string> rawLinesOf(const std::string& document) {
    // Folding is kept, so these are the physical lines on which the 75-octet limit is measured.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < document.size()) {
        const std::size_t end = document.find("\r\n", start);
        lines.push_back(document.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The content lines, unfolded.
std::vector<std::string> linesOf(const std::string& document) {
    std::vector<std::string> lines;
    for (std::string& line : rawLinesOf(document)) {
        // A line that opens with one space is a continuation: it is joined to the previous line
        // without the space, undoing the writer's folding.
        if (!line.empty() && line[0] == ' ' && !lines.empty()) {
            lines.back() += line.substr(1);
        } else {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// now is april1 + 3600, so every expected DTSTAMP and implied COMPLETED stamp is 20240401T010000Z.
ICSWriter writer() { return ICSWriter{Date{april1 + 3600}, true, "UTC"}; }

}  // namespace

TEST(ICSWriter, ValueForms) {
    // Fractions round to whole seconds: 0.4 gives PT0S and -0.5 gives -PT1S. An exact multiple of
    // a day prints days only, so 172800 is P2D, while 86401 is P1DT1S.
    const std::pair<double, const char*> durations[] = {{-900, "-PT15M"}, {0, "PT0S"}, {-86400, "-P1D"},
                                                        {90061, "P1DT1H1M1S"}, {0.4, "PT0S"}, {-0.5, "-PT1S"},
                                                        {3600, "PT1H"}, {172800, "P2D"}, {86401, "P1DT1S"}};
    for (const auto& [seconds, text] : durations) EXPECT_EQ(ICSWriter::durationText(seconds), text) << seconds;
    // An offset with leftover seconds gets a seconds field: -(44 * 60 + 30) = -2670 is -004430.
    // The others print hours and minutes only, such as 19800 as +0530.
    const std::pair<int, const char*> offsets[] = {{0, "+0000"}, {3600, "+0100"}, {-(44 * 60 + 30), "-004430"},
                                                   {19800, "+0530"}, {-18000, "-0500"}};
    for (const auto& [seconds, text] : offsets) EXPECT_EQ(ICSWriter::utcOffsetText(seconds), text);
    // 0.9 seconds past midnight UTC is 02:00:00 in Paris summer time; the fraction is dropped
    // rather than rounded up.
    EXPECT_EQ(ICSWriter::dateTimeText(Date{april1 + 0.9}, "Europe/Paris", false), "20240401T020000");
    EXPECT_EQ(ICSWriter::dateTimeText(Date{april1}, "UTC", true), "20240401T000000Z");
    EXPECT_EQ(ICSWriter::dateText(Date{april1 - 1}), "20240331");
    EXPECT_EQ(ICSWriter::urlText("https://a b\x01\x7f/c"), "https://ab/c");
    // Unknown or custom zones differ by kind: events fall back to "UTC", while reminders get no
    // zone and float.
    EXPECT_EQ(ICSWriter::eventZoneName(std::string("Mars/Base")), std::optional<std::string>("UTC"));
    EXPECT_EQ(ICSWriter::eventZoneName(std::string("GMT+05:00")), std::optional<std::string>("UTC"));
    EXPECT_EQ(ICSWriter::reminderZoneName(std::string("Mars/Base")), std::nullopt);
    EXPECT_EQ(ICSWriter::reminderZoneName(std::string("Asia/Tokyo")), std::optional<std::string>("Asia/Tokyo"));
    // A space, comma, semicolon, double quote or DEL each make an address unsafe.
    for (const char* bad : {"a b@x", "a,b@x", "a;b@x", "\"a\"@x", "a\x7f@x"}) EXPECT_TRUE(ICSWriter::hasUnsafeMailCharacters(bad));
    EXPECT_FALSE(ICSWriter::hasUnsafeMailCharacters("ann@example.com"));
    // Per these cases, a scheme must start with a letter, may go on with letters, digits, plus,
    // minus or dot, must end in a colon, and the whole text must contain no white space.
    for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
             {"https://x/", true}, {"mailto:a@b", true}, {"x-y+z.1:rest", true}, {"1http://x", false},
             {"no scheme", false}, {":x", false}, {"http://a b", false}, {"http://a\nb", false}})
        EXPECT_EQ(ICSWriter::isURLWithScheme(url), ok) << url;
}

TEST(ICSWriter, TimeZoneDefinitions) {
    const auto paris = ICSWriter::timeZoneLines("Europe/Paris", 2024, 2024);
    // The TZNAME lines are taken from the result itself, so only their prefix is checked; every
    // other line must match exactly.
    const std::vector<std::string> expected = {
        "BEGIN:VTIMEZONE", "TZID:Europe/Paris", "BEGIN:STANDARD", "DTSTART:19700101T000000", "TZOFFSETFROM:+0100",
        "TZOFFSETTO:+0100", paris[6], "END:STANDARD", "BEGIN:DAYLIGHT", "DTSTART:20240331T020000",
        "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200", paris[12], "END:DAYLIGHT", "BEGIN:STANDARD",
        "DTSTART:20241027T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", paris[18], "END:STANDARD", "END:VTIMEZONE"};
    EXPECT_EQ(paris, expected);
    EXPECT_EQ(paris[6].rfind("TZNAME:", 0), 0u);
    // Tokyo has no transitions from 2023 to 2034, so only the 9-line base block is produced.
    const auto tokyo = ICSWriter::timeZoneLines("Asia/Tokyo", 2023, 2034);
    ASSERT_EQ(tokyo.size(), 9u);
    EXPECT_EQ(tokyo[4], "TZOFFSETFROM:+0900");
    EXPECT_EQ(tokyo[5], "TZOFFSETTO:+0900");
    EXPECT_TRUE(ICSWriter::timeZoneLines("Mars/Base", 2024, 2024).empty());
    EXPECT_EQ(ICSWriter::timeZoneLines("Europe/Paris", 2040, 2050).size(), 9u);  // past 2037: the base block only
    // For 1965 the base block's TZOFFSETFROM is New York's -0500 standard offset.
    const auto early = ICSWriter::timeZoneLines("America/New_York", 1965, 1965);
    EXPECT_EQ(early[4], "TZOFFSETFROM:-0500");
    // Each transition adds a 6-line block after the 9 base lines, so this bounds the number of
    // transitions written for 1970 to 2037 at 200.
    EXPECT_LE((ICSWriter::timeZoneLines("America/New_York", 1970, 2037).size() - 9u) / 6u, 200u);
}

TEST(ICSWriter, Events) {
    CalendarEvent allDay;
    allDay.uid = "A,1";
    allDay.title = "Holiday";
    allDay.start = Date{april1};
    allDay.end = Date{april1 - 5};
    allDay.allDay = true;
    allDay.rrule = "FREQ=YEARLY;UNTIL=20300401";
    allDay.exceptionDates = {Date{april1 + 365 * 86400.0}, Date{april1 + 730 * 86400.0}};

    CalendarEvent floating;
    floating.uid = "F";
    floating.start = Date{april1 + 9 * 3600};
    floating.end = floating.start;
    floating.rrule = "FREQ=DAILY;UNTIL=20240410T090000Z";
    floating.alarms = {-900, 0, -86400, 90061};
    floating.absoluteAlarms = {Date{april1}};

    CalendarEvent paris;
    paris.uid = "P";
    paris.title = "Standup; daily";
    paris.start = Date{april1 + 7 * 3600};
    paris.end = Date{april1 + 8 * 3600};
    paris.timeZone = "Europe/Paris";
    paris.rrule = "FREQ=DAILY;UNTIL=20240410T090000Z";
    paris.notes = "Lunch";
    paris.url = "https://meet.example/x";
    paris.status = "CONFIRMED";
    paris.organizer = CalendarAttendee{"Smith, Ann", "ann@example.com", "accepted", "chair"};
    paris.attendees = {{"Bo", "bo@example.com", "pending", "chair"},
                       {std::nullopt, "with space@example.com", "declined", "optional"},
                       {"Cy", "cy@example.com", "tentative", "optional"}};

    // moved is copied from paris, so it keeps the RRULE and URL; the writer still drops its RRULE
    // and EXDATE.
    CalendarEvent moved = paris;
    moved.occurrence = Date{april1 + 86400 + 7 * 3600};
    moved.exceptionDates = {Date{april1}};

    CalendarEvent unknown;
    unknown.uid = "U";
    unknown.start = Date{april1};
    unknown.end = Date{april1 + 60};
    unknown.timeZone = "Mars/Base";
    unknown.url = "https://meet.example/x y";  // white space: not a URL

    const std::string document = writer().calendarText("Work", {allDay, floating, paris, moved, unknown});
    const auto lines = linesOf(document);
    for (const std::string& line : {std::string("PRODID:-//Tallowin//Quillkeep 2//EN"), std::string("X-WR-CALNAME:Work"),
                                    std::string("UID:A,1"), std::string("DTSTART;VALUE=DATE:20240401"),
                                    std::string("DTEND;VALUE=DATE:20240402"), std::string("EXDATE;VALUE=DATE:20250401"),
                                    std::string("EXDATE;VALUE=DATE:20260401"), std::string("RRULE:FREQ=YEARLY;UNTIL=20300401"),
                                    std::string("DTSTART:20240401T090000"), std::string("RRULE:FREQ=DAILY;UNTIL=20240410T090000"),
                                    std::string("TRIGGER:-PT15M"), std::string("TRIGGER:PT0S"), std::string("TRIGGER:-P1D"),
                                    std::string("TRIGGER:P1DT1H1M1S"), std::string("TRIGGER;VALUE=DATE-TIME:20240401T000000Z"),
                                    std::string("DESCRIPTION:Reminder"), std::string("DTSTART;TZID=Europe/Paris:20240401T090000"),
                                    std::string("SUMMARY:Standup\\; daily"), std::string("RRULE:FREQ=DAILY;UNTIL=20240410T090000Z"),
                                    std::string("RECURRENCE-ID;TZID=Europe/Paris:20240402T090000"),
                                    std::string("URL:https://meet.example/x"), std::string("STATUS:CONFIRMED"),
                                    std::string("ORGANIZER;CN=\"Smith, Ann\":mailto:ann@example.com"),
                                    std::string("ATTENDEE;CN=Bo;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT:mailto:bo@example.com"),
                                    std::string("ATTENDEE;CN=Cy;PARTSTAT=TENTATIVE;ROLE=OPT-PARTICIPANT:mailto:cy@example.com"),
                                    std::string("DTSTART:20240401T000000Z"), std::string("DTEND:20240401T000100Z")})
        EXPECT_TRUE(has(lines, line)) << line;
    // Only Europe/Paris gets a VTIMEZONE, since Mars/Base falls back to UTC and the other events
    // have no zone.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "BEGIN:VTIMEZONE"), 1);
    // Three RRULE lines: allDay, floating and paris. The moved occurrence writes none.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("RRULE:", 0) == 0; }), 3);
    EXPECT_FALSE(has(lines, "DTEND:20240401T090000"));  // a timed event ending at its start has no end
    EXPECT_FALSE(has(lines, "SUMMARY:Holiday\\, x"));
    // The description: notes, an empty line, the organizer, the attendees (the unsafe address too).
    const std::string description = "DESCRIPTION:Lunch\\n\\nOrganizer: Smith\\, Ann <ann@example.com> (accepted)\\nAttendees: Bo "
                                    "<bo@example.com>\\; <with space@example.com> (declined)\\; Cy <cy@example.com> (tentative)";
    // Only the first 60 characters are searched in the raw document, a prefix that fits on one
    // physical line before any fold.
    EXPECT_NE(document.find(description.substr(0, 60)), std::string::npos);
    // Two URL lines, for paris and its moved copy; the URL with white space is omitted.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("URL:", 0) == 0; }), 2);
    for (const auto& line : rawLinesOf(document)) EXPECT_LE(line.size(), 75u) << line;
    // 15 is the length of "END:VCALENDAR" plus its CR LF, so the document must end with exactly
    // that line.
    EXPECT_EQ(document.substr(document.size() - 15), "END:VCALENDAR\r\n");
}

TEST(ICSWriter, Reminders) {
    ReminderRecord plain;
    plain.id = "R-1";
    plain.title = "Milk";
    plain.due = Date{april1 + 3600};
    plain.timeZone = "Asia/Tokyo";
    plain.priority = 5;
    plain.created = Date{april1 - 60};
    ReminderRecord done;
    done.id = "R-2";
    done.completed = true;
    done.due = Date{april1};
    done.dueAllDay = true;
    done.parentID = "R-1";
    done.flagged = true;
    ReminderRecord floatingDue;
    floatingDue.id = "R-3";
    floatingDue.due = Date{april1};
    floatingDue.timeZone = "GMT+05:00";
    const auto lines = linesOf(writer().calendarText("Errands", {plain, done, floatingDue}));
    // R-1 due at 01:00 UTC is 10:00 in Tokyo; the all-day R-2 is dated 20240401; the GMT+05:00
    // reminder floats as 20240401T000000. The Tokyo VTIMEZONE must be present.
    for (const char* line : {"BEGIN:VTODO", "UID:R-1", "DTSTAMP:20240401T010000Z", "CREATED:20240331T235900Z",
                             "SUMMARY:Milk", "DUE;TZID=Asia/Tokyo:20240401T100000", "PRIORITY:5", "STATUS:NEEDS-ACTION",
                             "STATUS:COMPLETED", "COMPLETED:20240401T010000Z", "DUE;VALUE=DATE:20240401",
                             "RELATED-TO:R-1", "X-APPLE-FLAGGED:1", "DUE:20240401T000000", "TZID:Asia/Tokyo"})
        EXPECT_TRUE(has(lines, line)) << line;
    // Only R-1 sets a priority, so exactly one PRIORITY line is expected.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("PRIORITY", 0) == 0; }), 1);
}

// Python's icalendar and dateutil read what the writer wrote: every document
// parses, every RRULE expands, and every TZID time read through the
// document's own VTIMEZONE is the instant the zone database gives.
TEST(ICSWriter, ReadByPythonClients) {
    if (!platform::programExists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    testsupport::TempDir dir;
    CalendarEvent paris;
    paris.uid = "P";
    paris.title = "Paris";
    paris.start = Date{april1 + 7 * 3600};
    paris.end = Date{april1 + 8 * 3600};
    paris.timeZone = "Europe/Paris";
    paris.rrule = "FREQ=WEEKLY;COUNT=30;BYDAY=MO";
    // winter lies 60 days before April 1 in New York with no rule, which checks the VTIMEZONE
    // against a winter offset; paris repeats weekly on Mondays.
    CalendarEvent winter = paris;
    winter.uid = "W";
    winter.start = Date{april1 - 60 * 86400.0};
    winter.end = winter.start + 3600.0;
    winter.timeZone = "America/New_York";
    winter.rrule.reset();
    CalendarEvent floating;
    floating.uid = "F";
    floating.start = Date{april1};
    floating.end = Date{april1 + 60};
    floating.rrule = "FREQ=DAILY;UNTIL=20240410T000000Z";
    testsupport::writeFile(dir / "events.ics", writer().calendarText("Work", {paris, winter, floating}));
    // The script checks line length and bare line feeds, parses the file, expands each RRULE to
    // its first instance, and compares each TZID start read through the document's own VTIMEZONE
    // with zoneinfo.
    const std::string script = R"(
import sys, datetime, zoneinfo
from icalendar import Calendar
from dateutil import rrule, tz
data = open(sys.argv[1], 'rb').read()
assert all(len(line) <= 75 for line in data.split(b'\r\n')), 'long line'
assert b'\n' not in data.replace(b'\r\n', b''), 'bare line feed'
cal = Calendar.from_ical(data)
zones = tz.tzical(sys.argv[1])
checked = 0
for ev in cal.walk('VEVENT'):
    start = ev.decoded('DTSTART')
    if 'RRULE' in ev:
        rule = ev['RRULE'].to_ical().decode()
        next(iter(rrule.rrulestr(rule, dtstart=start)))
    tzid = ev['DTSTART'].params.get('TZID')
    if tzid:
        raw = ev['DTSTART'].to_ical().decode()
        naive = datetime.datetime.strptime(raw, '%Y%m%dT%H%M%S')
        own = naive.replace(tzinfo=zones.get(tzid)).timestamp()
        real = naive.replace(tzinfo=zoneinfo.ZoneInfo(tzid)).timestamp()
        assert own == real, (tzid, own, real)
        checked += 1
print(checked)
)";
    platform::RunOptions options;
    options.argv = {"/usr/bin/python3", "-c", script, (dir / "events.ics").string()};
    options.captureStderr = true;
    const auto result = platform::runProgram(options);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    // Only paris and winter carry a TZID, and the floating event is skipped, so the script prints
    // 2.
    EXPECT_EQ(result.out, "2\n");
}

TEST(ICSWriter, ReminderListsAsCSVAndMarkdown) {
    ICSWriter w = writer();
    // Paris as the local zone drives the "Due (local time)" and Markdown due text.
    w.localZone = "Europe/Paris";
    EXPECT_EQ(w.remindersCSV({}), "\xEF\xBB\xBFList,Title,Due (local time),Time zone,Completed,Priority,Flagged,Notes\r\n");
    EXPECT_EQ(w.remindersMarkdown({}), "# Recovered reminders\n");

    ReminderRecord formula;
    formula.list = "Shop\nping";
    formula.title = "=SUM(A1)";
    formula.notes = "say \"hi\"\nline two\r\nstill two";
    formula.due = Date{april1 + 30 * 86400.0};
    formula.dueAllDay = true;
    ReminderRecord zoned;
    zoned.list = "Errands";
    zoned.title = " =not a formula";
    zoned.due = Date{april1 + 3600};
    zoned.timeZone = "Asia/Tokyo";
    zoned.completed = true;
    zoned.priority = 5;
    zoned.flagged = true;
    zoned.notes = "one\n\nthree";
    ReminderRecord floating;
    floating.list = "Errands";
    floating.title = "@home\ttab";
    floating.due = Date{april1 + 3600};
    ReminderRecord undated;
    undated.list = "Errands";
    undated.title = "-minus";
    const std::vector<ReminderRecord> reminders = {formula, zoned, floating, undated};

    // Zoned at 01:00 UTC, the reminder shows as 03:00 Paris summer time and names Paris, not
    // Tokyo. The floating one shows the UTC wall clock, 01:00.
    EXPECT_EQ(w.dueText(formula), (std::optional<std::pair<std::string, std::string>>({"2024-05-01", "all day"})));
    EXPECT_EQ(w.dueText(zoned), (std::optional<std::pair<std::string, std::string>>({"2024-04-01 03:00", "Europe/Paris"})));
    EXPECT_EQ(w.dueText(floating),
              (std::optional<std::pair<std::string, std::string>>({"2024-04-01 01:00", "no fixed time zone"})));
    EXPECT_FALSE(w.dueText(undated));

    const std::string csv = w.remindersCSV(reminders);
    // In the CSV, the CR LF inside the notes becomes a bare newline, and the newline in the list
    // name stays inside its quoted field.
    EXPECT_NE(csv.find("\"Shop\nping\",\"'=SUM(A1)\",\"2024-05-01\",\"all day\",\"no\",\"0\",\"no\",\"say \"\"hi\"\"\nline two\nstill two\"\r\n"),
              std::string::npos);
    EXPECT_NE(csv.find("\"Errands\",\" =not a formula\",\"2024-04-01 03:00\",\"Europe/Paris\",\"yes\",\"5\",\"yes\",\"one\n\nthree\"\r\n"),
              std::string::npos);
    // Titles starting with =, @ or - gain a leading quote, while " =not a formula" is protected by
    // its leading space and keeps it.
    EXPECT_NE(csv.find("\"'@home\ttab\""), std::string::npos);
    EXPECT_NE(csv.find("\"'-minus\",\"\",\"\",\"no\",\"0\",\"no\",\"\"\r\n"), std::string::npos);

    // In Markdown, lists are sorted with "Shop\nping" shown as "Shop ping", the tab in a title
    // becomes a space, and leading quotes are not added.
    EXPECT_EQ(w.remindersMarkdown(reminders),
              "# Recovered reminders\n"
              "\n## Errands\n\n"
              "- [x] =not a formula (due 2024-04-01 03:00, Europe/Paris)\n"
              "    one\n    \n    three\n"
              "- [ ] @home tab (due 2024-04-01 01:00, no fixed time zone)\n"
              "- [ ] -minus\n"
              "\n## Shop ping\n\n"
              "- [ ] =SUM(A1) (due 2024-05-01, all day)\n"
              "    say \"hi\"\n    line two\r\nstill two\n");

    // Python's csv module reads the table back field for field.
    if (!platform::programExists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "Reminders.csv", csv);
    const std::string script = R"(
import csv, sys, json
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    rows = list(csv.reader(f))
print(json.dumps(rows))
)";
    platform::RunOptions options;
    options.argv = {"/usr/bin/python3", "-c", script, (dir / "Reminders.csv").string()};
    options.captureStderr = true;
    const auto result = platform::runProgram(options);
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    EXPECT_EQ(result.out,
              "[[\"List\", \"Title\", \"Due (local time)\", \"Time zone\", \"Completed\", \"Priority\", \"Flagged\", \"Notes\"], "
              "[\"Shop\\nping\", \"'=SUM(A1)\", \"2024-05-01\", \"all day\", \"no\", \"0\", \"no\", \"say \\\"hi\\\"\\nline two\\nstill two\"], "
              "[\"Errands\", \" =not a formula\", \"2024-04-01 03:00\", \"Europe/Paris\", \"yes\", \"5\", \"yes\", \"one\\n\\nthree\"], "
              "[\"Errands\", \"'@home\\ttab\", \"2024-04-01 01:00\", \"no fixed time zone\", \"no\", \"0\", \"no\", \"\"], "
              "[\"Errands\", \"'-minus\", \"\", \"\", \"no\", \"0\", \"no\", \"\"]]\n");
}

namespace {

// Opens the recovery journal for the test and finishes it when the scope ends, even after a fatal
// assertion returns early, so the journal never leaks into later tests.
struct JournalScope {
    explicit JournalScope(const std::filesystem::path& folder) { vantor::RecoveryJournal::begin(folder); }
    ~JournalScope() { vantor::RecoveryJournal::finish(); }
};

// A one-hour UTC event. When attendees is set it gains one attendee, which drives the attendee
// note once attendee properties are off.
CalendarEvent eventIn(const std::string& calendar, const std::string& uid, bool attendees = false) {
    CalendarEvent e;
    e.uid = uid;
    e.title = uid;
    e.calendar = calendar;
    e.start = Date{april1};
    e.end = Date{april1 + 3600};
    if (attendees) e.attendees = {{"Bo", "bo@example.com", "accepted", ""}};
    return e;
}

ReminderRecord reminderIn(const std::string& list, const std::string& id) {
    ReminderRecord r;
    r.id = id;
    r.title = id;
    r.list = list;
    return r;
}

}  // namespace

TEST(ICSWriter, RecoveryIntoFiles) {
    testsupport::TempDir dir;
    JournalScope journal(dir / "journal");
    const RecoveryFolder folder(dir / "out", dir / "home");
    RunControl control;
    ICSWriter w = writer();
    w.includeAttendeeProperties = false;  // attendees then go into descriptions only, with a note
    // "Work/Home" and "Work:Home" both map to "Work-Home", so B's calendar takes the numbered
    // name. The empty calendar becomes "Calendar -.ics" with the name "Recovered ". Reminder files
    // follow in list name order.
    const auto result = w.recoverCalendarsAndReminders(
        {eventIn("Work/Home", "A", true), eventIn("Work:Home", "B"), eventIn("", "C"), eventIn("Work/Home", "D")},
        {reminderIn("Shop", "R1"), reminderIn("Errands", "R2")}, folder, control);
    std::vector<std::string> names;
    for (const auto& file : result.files) names.push_back(file.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"Calendar -.ics", "Calendar - Work-Home.ics", "Calendar - Work-Home 2.ics",
                                               "Reminders - Errands.ics", "Reminders - Shop.ics", "Reminders.csv",
                                               "Reminders.md"}));
    // Six items: four events and two reminders.
    EXPECT_EQ(result.itemCount, 6);
    // Three notes in order: the attendee conversion, the reminders export, and the calendar import
    // instructions.
    ASSERT_EQ(result.notes.size(), 3u);
    EXPECT_EQ(result.notes[0].severity, RecoveryNote::Severity::converted);
    EXPECT_EQ(result.notes[0].message, "1 event(s) had attendees. They are listed as text in the description so that "
                                       "importing never sends invitations.");
    EXPECT_EQ(result.notes[1].message.substr(0, 35), "Reminders are exported as files. Re");
    EXPECT_EQ(result.notes[2].message.substr(0, 40), "Open each calendar .ics file with Calend");
    EXPECT_NE(testsupport::readFile(dir / "out" / "Calendar -.ics").find("X-WR-CALNAME:Recovered \r\n"), std::string::npos);
    const std::string workHome = testsupport::readFile(dir / "out" / "Calendar - Work-Home.ics");
    EXPECT_NE(workHome.find("UID:A"), std::string::npos);
    EXPECT_NE(workHome.find("UID:D"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(dir / "out" / "Reminders.csv").substr(0, 3), "\xEF\xBB\xBF");
    std::set<std::string> journalled;
    // Every written file must be journalled exactly once under kind "file".
    for (const auto& entry : RecoveryJournal::currentEntries())
        if (entry.kind == "file") journalled.insert(std::filesystem::path(entry.path).filename().string());
    for (const auto& name : names) EXPECT_EQ(journalled.count(name), 1u) << name;

    // A second run into the same folder takes new names; events only.
    const auto second =
        writer().recoverCalendarsAndReminders({}, {reminderIn("Shop", "R1")}, folder, control);
    EXPECT_EQ(second.files[1].filename(), "Reminders 2.csv");
    ASSERT_EQ(second.notes.size(), 1u);
    // With attendee properties on, the attendee note is not produced, leaving the single calendar
    // note.
    const auto eventsOnly = writer().recoverCalendarsAndReminders({eventIn("Work", "E", true)}, {}, folder, control);
    EXPECT_EQ(eventsOnly.files.size(), 1u);
    ASSERT_EQ(eventsOnly.notes.size(), 1u);

    // With nothing to recover a RecoveryError is thrown, and a cancelled control leads to a
    // VantorError.
    EXPECT_THROW(writer().recoverCalendarsAndReminders({}, {}, folder, control), RecoveryError);
    RunControl cancelled;
    cancelled.cancel();
    EXPECT_THROW(writer().recoverCalendarsAndReminders({eventIn("X", "x")}, {}, folder, cancelled), VantorError);
}
