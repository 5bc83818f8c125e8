// Golden documents: every expected text below is written out by hand from
// the writer's rules (order of properties, value forms, zone definitions,
// list formats), under a fixed `now` and local zone. A difference is a fault
// in the writer, not in these texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recovery-engine/recovery/ICSWriter.h"

using namespace vantor;
using platform::Date;

namespace {

constexpr double april1 = 733622400.0;  // 2024-04-01 00:00:00 UTC
// Offsets in seconds added to april1 throughout, so april1 + 30 * day lands on 2024-05-01 and
// april1 + 7 * hour on 07:00 UTC, which is 09:00 in Paris summer time.
constexpr double day = 86400.0;
constexpr double hour = 3600.0;

// Content lines, unfolded; every physical line must end in CR LF and stay
// within 75 octets.
std::vector<std::string> contentLines(const std::string& document) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each pass takes one physical line up to the next CR LF. A missing terminator is recorded as
    // a failure and ends the scan, so trailing text without CR LF is never compared.
    while (start < document.size()) {
        const std::size_t end = document.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "last line without CR LF";
        if (end == std::string::npos) break;
        std::string line = document.substr(start, end - start);
        // The 75-octet limit is checked on the physical, still-folded line, so it tests the
        // writer's fold width rather than the length of the content.
        EXPECT_LE(line.size(), 75u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // A line that opens with a space continues the previous content line: the space is dropped
        // and the rest appended, which undoes folding before comparison. A space-led first line
        // has nothing to join and is kept whole.
        if (!line.empty() && line[0] == ' ' && !lines.empty()) {
            lines.back() += line.substr(1);
        } else {
            lines.push_back(std::move(line));
        }
        start = end + 2;
    }
    return lines;
}

void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
        const std::string a = i < actual.size() ? actual[i] : "<none>";
        const std::string e = i < expected.size() ? expected[i] : "<none>";
        EXPECT_EQ(a, e) << "line " << i + 1;
    }
}

// Concatenates the parts in order, so each golden document is assembled from the same reusable
// event and zone blocks.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The calendar preamble is the same for every document; only the name varies, and it is passed
// already escaped, as "Home, old" becomes "Home\\, old" in the reminder test.
const std::vector<std::string> header(const std::string& name) {
    return {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Tallowin//Quillkeep 2//EN", "CALSCALE:GREGORIAN",
            "METHOD:PUBLISH", "X-WR-CALNAME:" + name};
}

// Asia/Tokyo has no changes after 1951: the base block only.
const std::vector<std::string> tokyo = {"BEGIN:VTIMEZONE",    "TZID:Asia/Tokyo",   "BEGIN:STANDARD",
                                        "DTSTART:19700101T000000", "TZOFFSETFROM:+0900", "TZOFFSETTO:+0900",
                                        "TZNAME:GMT+9",       "END:STANDARD",      "END:VTIMEZONE"};

// Europe/Paris for documents whose dates lie in 2024 and `now` in 2024: the
// years 2023 to 2034. Summer time starts on the last Sunday of March at 01:00
// UTC (02:00 local) and ends on the last Sunday of October at 01:00 UTC
// (03:00 local summer time).
std::vector<std::string> paris() {
    // Per year, the day of the month of the last Sunday in March and in October. For example, 2024
    // gives DTSTART:20240331T020000 and DTSTART:20241027T030000.
    struct Year { int year, march, october; };
    const Year years[] = {{2023, 26, 29}, {2024, 31, 27}, {2025, 30, 26}, {2026, 29, 25},
                          {2027, 28, 31}, {2028, 26, 29}, {2029, 25, 28}, {2030, 31, 27},
                          {2031, 30, 26}, {2032, 28, 31}, {2033, 27, 30}, {2034, 26, 29}};
    std::vector<std::string> lines = {"BEGIN:VTIMEZONE",  "TZID:Europe/Paris", "BEGIN:STANDARD",
                                      "DTSTART:19700101T000000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0100",
                                      "TZNAME:GMT+1",     "END:STANDARD"};
    for (const Year& y : years) {
        const std::string yy = std::to_string(y.year);
        // std::to_string writes no leading zero. The day needs none, because a last Sunday of
        // March or October always falls on day 25 or later; the month is written as a literal.
        lines.insert(lines.end(), {"BEGIN:DAYLIGHT", "DTSTART:" + yy + "03" + std::to_string(y.march) + "T020000",
                                   "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200", "TZNAME:GMT+2", "END:DAYLIGHT"});
        lines.insert(lines.end(), {"BEGIN:STANDARD", "DTSTART:" + yy + "10" + std::to_string(y.october) + "T030000",
                                   "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "TZNAME:GMT+1", "END:STANDARD"});
    }
    lines.push_back("END:VTIMEZONE");
    return lines;
}

// Every alarm block has the same five lines. The trigger is passed as a whole line so that both
// relative triggers and VALUE=DATE-TIME triggers fit.
std::vector<std::string> alarm(const std::string& description, const std::string& trigger) {
    return {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:" + description, trigger, "END:VALARM"};
}

// --- The events ---------------------------------------------------------------------

CalendarEvent allDayEvent() {
    CalendarEvent e;
    // The UID keeps its comma and semicolon unescaped in the expected "UID:A,1;x", while SUMMARY
    // and LOCATION text below is escaped.
    e.uid = "A,1;x";
    e.title = "Holiday";
    e.start = Date{april1};
    e.end = Date{april1 - 5};  // before the start: ends the day after the start
    e.allDay = true;
    e.rrule = "FREQ=YEARLY;UNTIL=20300401";
    // Adding 365 and 730 days crosses no leap day after April 2024, so the exception dates are
    // 20250401 and 20260401, both written as VALUE=DATE.
    e.exceptionDates = {Date{april1 + 365 * day}, Date{april1 + 730 * day}};
    return e;
}

CalendarEvent floatingEvent() {
    CalendarEvent e;
    e.uid = "F";
    // With no time zone, 09:00 UTC is written as the floating local time 20240401T090000 without a
    // Z, and the UNTIL in the rule loses its Z as well.
    e.start = Date{april1 + 9 * hour};
    e.end = e.start;  // no DTEND
    e.rrule = "FREQ=DAILY;UNTIL=20240410T090000Z";
    // Relative offsets in seconds. Per the expected lines, -900 is -PT15M, 0 is PT0S, -86400 is
    // -P1D, and 90061 (1 day, 1 hour, 1 minute, 1 second) is P1DT1H1M1S.
    e.alarms = {-900, 0, -86400, 90061};
    e.absoluteAlarms = {Date{april1}};
    // The expected DTSTAMP for this event is 20240331T000000Z, taken from lastModified, while the
    // other events carry the writer's now.
    e.lastModified = Date{april1 - day};
    return e;
}

CalendarEvent parisEvent() {
    CalendarEvent e;
    e.uid = "P";
    e.title = "Standup; daily";
    e.location = "Room 1, Floor 2";
    e.start = Date{april1 + 7 * hour};  // 09:00 in Paris (summer time)
    e.end = Date{april1 + 8 * hour};
    e.timeZone = "Europe/Paris";
    e.rrule = "FREQ=DAILY;UNTIL=20240410T070000Z";
    // The exception at 07:00 UTC two days on is written in Paris local time, as
    // EXDATE;TZID=Europe/Paris:20240403T090000.
    e.exceptionDates = {Date{april1 + 2 * day + 7 * hour}};
    e.notes = "Lunch";
    e.url = "https://meet.example/x";
    e.status = "CONFIRMED";
    e.alarms = {-900};
    // The organizer and attendees always appear as text in DESCRIPTION. ORGANIZER and ATTENDEE
    // properties are written only when the writer is built with attendee properties, and the
    // address containing a space gets no ATTENDEE line even then.
    e.organizer = CalendarAttendee{"Smith, Ann", "ann@example.com", "accepted", "chair"};
    e.attendees = {{"Bo", "bo@example.com", "pending", "chair"},
                   {std::nullopt, "with space@example.com", "declined", "optional"},
                   {"Cy", "cy@example.com", "tentative", "optional"}};
    return e;
}

CalendarEvent movedOccurrence() {
    CalendarEvent e;
    e.uid = "P";
    e.title = "Standup moved";
    // The original occurrence, 07:00 UTC on April 2, becomes RECURRENCE-ID 20240402T090000 in
    // Paris; the start and end are each one hour later than that slot.
    e.occurrence = Date{april1 + day + 7 * hour};
    e.start = Date{april1 + day + 8 * hour};
    e.end = Date{april1 + day + 9 * hour};
    e.timeZone = "Europe/Paris";
    e.rrule = "FREQ=DAILY";               // never written on an occurrence
    e.exceptionDates = {Date{april1}};  // nor its exception dates
    return e;
}

CalendarEvent unknownZoneEvent() {
    CalendarEvent e;
    e.uid = "U";
    e.title = "Mars";
    e.start = Date{april1};
    e.end = Date{april1 + 60};
    // The unknown zone falls back to UTC, so the times carry a Z and no VTIMEZONE block is emitted
    // for this event.
    e.timeZone = "Mars/Base";
    e.rrule = "FREQ=WEEKLY;UNTIL=20240501T000000Z";  // a UTC event keeps its Z
    e.url = "https://meet.example/x y";             // white space: not a URL
    return e;
}

CalendarEvent tokyoEvent() {
    CalendarEvent e;
    e.uid = "T";
    e.title = "Tokyo";
    e.start = Date{april1};  // 09:00 in Tokyo
    // 1800 seconds after the start gives DTEND 20240401T093000 in Tokyo.
    e.end = Date{april1 + 1800};
    e.timeZone = "Asia/Tokyo";
    return e;
}

// The DTSTAMP 20240401T010000Z is the writer's now, april1 + hour. DTEND is the day after the
// start because the given end lies before the start.
const std::vector<std::string> allDayLines = {
    "BEGIN:VEVENT",           "UID:A,1;x",
    "DTSTAMP:20240401T010000Z", "DTSTART;VALUE=DATE:20240401",
    "DTEND;VALUE=DATE:20240402", "SUMMARY:Holiday",
    "RRULE:FREQ=YEARLY;UNTIL=20300401", "EXDATE;VALUE=DATE:20250401",
    "EXDATE;VALUE=DATE:20260401", "END:VEVENT"};

// Without a title, SUMMARY is left empty and every alarm takes the description "Reminder". The
// absolute trigger comes before the four relative ones.
const std::vector<std::string> floatingLines =
    cat({{"BEGIN:VEVENT", "UID:F", "DTSTAMP:20240331T000000Z", "DTSTART:20240401T090000", "SUMMARY:",
          "RRULE:FREQ=DAILY;UNTIL=20240410T090000"},
         alarm("Reminder", "TRIGGER;VALUE=DATE-TIME:20240401T000000Z"), alarm("Reminder", "TRIGGER:-PT15M"),
         alarm("Reminder", "TRIGGER:PT0S"), alarm("Reminder", "TRIGGER:-P1D"),
         alarm("Reminder", "TRIGGER:P1DT1H1M1S"), {"END:VEVENT"}});

// The alarm description repeats the escaped title. With attendee properties on, the ORGANIZER CN
// is quoted because it holds a comma, "pending" maps to NEEDS-ACTION, "chair" to REQ-PARTICIPANT
// and "optional" to OPT-PARTICIPANT.
std::vector<std::string> parisLines(bool withAttendeeProperties) {
    std::vector<std::string> lines = {
        "BEGIN:VEVENT",
        "UID:P",
        "DTSTAMP:20240401T010000Z",
        "DTSTART;TZID=Europe/Paris:20240401T090000",
        "DTEND;TZID=Europe/Paris:20240401T100000",
        "SUMMARY:Standup\\; daily",
        "LOCATION:Room 1\\, Floor 2",
        "DESCRIPTION:Lunch\\n\\nOrganizer: Smith\\, Ann <ann@example.com> (accepted)\\nAttendees: Bo "
        "<bo@example.com>\\; <with space@example.com> (declined)\\; Cy <cy@example.com> (tentative)",
        "URL:https://meet.example/x",
        "STATUS:CONFIRMED",
        "RRULE:FREQ=DAILY;UNTIL=20240410T070000Z",
        "EXDATE;TZID=Europe/Paris:20240403T090000"};
    if (withAttendeeProperties)
        lines.insert(lines.end(), {"ORGANIZER;CN=\"Smith, Ann\":mailto:ann@example.com",
                                   "ATTENDEE;CN=Bo;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT:mailto:bo@example.com",
                                   "ATTENDEE;CN=Cy;PARTSTAT=TENTATIVE;ROLE=OPT-PARTICIPANT:mailto:cy@example.com"});
    return cat({lines, alarm("Standup\\; daily", "TRIGGER:-PT15M"), {"END:VEVENT"}});
}

// The occurrence is written without RRULE or EXDATE, although movedOccurrence sets both.
const std::vector<std::string> movedLines = {"BEGIN:VEVENT",
                                             "UID:P",
                                             "DTSTAMP:20240401T010000Z",
                                             "RECURRENCE-ID;TZID=Europe/Paris:20240402T090000",
                                             "DTSTART;TZID=Europe/Paris:20240402T100000",
                                             "DTEND;TZID=Europe/Paris:20240402T110000",
                                             "SUMMARY:Standup moved",
                                             "END:VEVENT"};

const std::vector<std::string> unknownZoneLines = {
    "BEGIN:VEVENT",           "UID:U",         "DTSTAMP:20240401T010000Z", "DTSTART:20240401T000000Z",
    "DTEND:20240401T000100Z", "SUMMARY:Mars", "RRULE:FREQ=WEEKLY;UNTIL=20240501T000000Z", "END:VEVENT"};

const std::vector<std::string> tokyoLines = {"BEGIN:VEVENT",
                                             "UID:T",
                                             "DTSTAMP:20240401T010000Z",
                                             "DTSTART;TZID=Asia/Tokyo:20240401T090000",
                                             "DTEND;TZID=Asia/Tokyo:20240401T093000",
                                             "SUMMARY:Tokyo",
                                             "END:VEVENT"};

// --- The reminders ------------------------------------------------------------------

std::vector<ReminderRecord> reminders() {
    ReminderRecord allDay;
    allDay.id = "R1";
    allDay.title = "Pay, rent";
    allDay.list = "Home";
    // due is 30 days on at 00:00 UTC, and dueAllDay makes it DUE;VALUE=DATE:20240501.
    allDay.due = Date{april1 + 30 * day};  // 2024-05-01
    allDay.dueAllDay = true;
    allDay.priority = 5;
    // One day before april1 gives CREATED:20240331T000000Z.
    allDay.created = Date{april1 - day};

    ReminderRecord zoned;
    zoned.id = "R2";
    zoned.title = "Call";
    zoned.list = "Home";
    zoned.due = Date{april1 + day};  // 2024-04-02 00:00 UTC: 09:00 in Tokyo, 02:00 in Paris
    zoned.timeZone = "Asia/Tokyo";
    zoned.completed = true;  // without a completion date: `now`
    zoned.flagged = true;
    zoned.parentID = "R1";
    // In DESCRIPTION the quotes stay raw while each newline becomes \\n; in the CSV the quotes are
    // doubled and the newlines kept.
    zoned.notes = "Say \"hi\"\nthen\n\nleave";

    ReminderRecord unknownZone;
    unknownZone.id = "R3";
    unknownZone.title = "=SUM(A1)";
    unknownZone.list = "Errands";
    // 10:30 UTC. A custom zone floats, so DUE is the bare 20240401T103000 and the CSV shows 10:30
    // with "no fixed time zone".
    unknownZone.due = Date{april1 + 10.5 * hour};
    unknownZone.timeZone = "GMT+05:00";  // custom: floats

    ReminderRecord noDue;
    noDue.id = "R4";
    // The leading space keeps the CSV title as it is, while "=SUM(A1)" gets a quote prefix.
    // Markdown shows both without the space or the quote.
    noDue.title = " =x";
    // The newline in the list name becomes a space in the Markdown heading "Errands Old" and stays
    // quoted inside the CSV field.
    noDue.list = "Errands\nOld";
    return {allDay, zoned, unknownZone, noDue};
}

// now is 01:00 UTC on April 1 and the local zone is Paris. The local zone decides the CSV "Due
// (local time)" column and the Markdown due text.
ICSWriter writer(bool attendeeProperties) { return ICSWriter{Date{april1 + hour}, attendeeProperties, "Europe/Paris"}; }

}  // namespace

TEST(ICSGolden, EventDocuments) {
    struct Case {
        const char* label;
        bool attendeeProperties;
        std::vector<CalendarEvent> events;
        std::vector<std::string> expected;
    };
    // Zone blocks precede all events, with Tokyo before Paris in the combined case, and the events
    // keep their input order. Each case reuses the same calendar name, "Holidays".
    const std::vector<Case> cases = {
        {"all-day", false, {allDayEvent()}, cat({header("Holidays"), allDayLines, {"END:VCALENDAR"}})},
        {"floating with alarms", false, {floatingEvent()}, cat({header("Holidays"), floatingLines, {"END:VCALENDAR"}})},
        {"unknown zone", false, {unknownZoneEvent()}, cat({header("Holidays"), unknownZoneLines, {"END:VCALENDAR"}})},
        {"Tokyo", false, {tokyoEvent()}, cat({header("Holidays"), tokyo, tokyoLines, {"END:VCALENDAR"}})},
        {"Paris without attendee properties", false, {parisEvent(), movedOccurrence()},
         cat({header("Holidays"), paris(), parisLines(false), movedLines, {"END:VCALENDAR"}})},
        {"everything, attendee properties", true,
         {allDayEvent(), floatingEvent(), parisEvent(), movedOccurrence(), unknownZoneEvent(), tokyoEvent()},
         cat({header("Holidays"), tokyo, paris(), allDayLines, floatingLines, parisLines(true), movedLines,
              unknownZoneLines, tokyoLines, {"END:VCALENDAR"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectLines(contentLines(writer(c.attendeeProperties).calendarText("Holidays", c.events)), c.expected);
    }
}

// Only R2 is zoned, so only Tokyo's block is emitted; the Paris local zone adds none. Only R1 sets
// a priority, so only it has a PRIORITY line, and R4 without a due date has no DUE line.
TEST(ICSGolden, ReminderDocument) {
    const std::vector<std::string> expected =
        cat({header("Home\\, old"), tokyo,
             {"BEGIN:VTODO", "UID:R1", "DTSTAMP:20240401T010000Z", "CREATED:20240331T000000Z", "SUMMARY:Pay\\, rent",
              "DUE;VALUE=DATE:20240501", "PRIORITY:5", "STATUS:NEEDS-ACTION", "END:VTODO"},
             {"BEGIN:VTODO", "UID:R2", "DTSTAMP:20240401T010000Z", "SUMMARY:Call",
              "DESCRIPTION:Say \"hi\"\\nthen\\n\\nleave", "DUE;TZID=Asia/Tokyo:20240402T090000", "STATUS:COMPLETED",
              "COMPLETED:20240401T010000Z", "RELATED-TO:R1", "X-APPLE-FLAGGED:1", "END:VTODO"},
             {"BEGIN:VTODO", "UID:R3", "DTSTAMP:20240401T010000Z", "SUMMARY:=SUM(A1)", "DUE:20240401T103000",
              "STATUS:NEEDS-ACTION", "END:VTODO"},
             {"BEGIN:VTODO", "UID:R4", "DTSTAMP:20240401T010000Z", "SUMMARY: =x", "STATUS:NEEDS-ACTION", "END:VTODO"},
             {"END:VCALENDAR"}});
    expectLines(contentLines(writer(false).calendarText("Home, old", reminders())), expected);
}

TEST(ICSGolden, ReminderLists) {
    // The CSV opens with a UTF-8 byte order mark, quotes every field, doubles inner quotes, keeps
    // newlines inside fields and ends each row in CR LF. Due times use the local zone: R2's 00:00
    // UTC on April 2 shows as 02:00 Europe/Paris.
    const std::string csv =
        "\xEF\xBB\xBF"
        "List,Title,Due (local time),Time zone,Completed,Priority,Flagged,Notes\r\n"
        "\"Home\",\"Pay, rent\",\"2024-05-01\",\"all day\",\"no\",\"5\",\"no\",\"\"\r\n"
        "\"Home\",\"Call\",\"2024-04-02 02:00\",\"Europe/Paris\",\"yes\",\"0\",\"yes\",\"Say \"\"hi\"\"\nthen\n\nleave\"\r\n"
        "\"Errands\",\"'=SUM(A1)\",\"2024-04-01 10:30\",\"no fixed time zone\",\"no\",\"0\",\"no\",\"\"\r\n"
        "\"Errands\nOld\",\" =x\",\"\",\"\",\"no\",\"0\",\"no\",\"\"\r\n";
    EXPECT_EQ(writer(false).remindersCSV(reminders()), csv);

    // Lists are sorted by name, and reminders keep their order within a list. The checkbox shows
    // completion, and note lines are indented four spaces, including the empty one.
    const std::string markdown =
        "# Recovered reminders\n"
        "\n## Errands\n\n"
        "- [ ] =SUM(A1) (due 2024-04-01 10:30, no fixed time zone)\n"
        "\n## Errands Old\n\n"
        "- [ ] =x\n"
        "\n## Home\n\n"
        "- [ ] Pay, rent (due 2024-05-01, all day)\n"
        "- [x] Call (due 2024-04-02 02:00, Europe/Paris)\n"
        "    Say \"hi\"\n    then\n    \n    leave\n";
    EXPECT_EQ(writer(false).remindersMarkdown(reminders()), markdown);

    // With no reminders, each export is its header alone.
    EXPECT_EQ(writer(false).remindersCSV({}),
              "\xEF\xBB\xBFList,Title,Due (local time),Time zone,Completed,Priority,Flagged,Notes\r\n");
    EXPECT_EQ(writer(false).remindersMarkdown({}), "# Recovered reminders\n");
}
