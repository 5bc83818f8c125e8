#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Date.h"
#include "recovery-engine/recovery/RecoveryFolder.h"
#include "recovery-engine/recovery/RecoveryResult.h"
#include "recovery-engine/sources/RunControl.h"
#include "recovery-engine/stores/CalendarRecords.h"

namespace vantor {

// Recovered events and reminders as iCalendar documents (RFC 5545) that
// calendar apps import: one VCALENDAR per call, with a VTIMEZONE for every
// zone a TZID names. A value; no input or output; never fails.
struct ICSWriter {
    using ZoneSet = std::set<std::string>;

    platform::Date now;                      // DTSTAMP, COMPLETED fallback, the current year
    bool includeAttendeeProperties = false;  // ORGANIZER and ATTENDEE lines
    std::string localZone = "UTC";           // where reminder lists show due times

    // The bytes of one document (UTF-8, CR LF, folded lines).
    std::string calendarText(const std::string& name, const std::vector<CalendarEvent>& events) const;
    std::string calendarText(const std::string& name, const std::vector<ReminderRecord>& reminders) const;
    std::string calendarDocument(const std::string& name, const std::vector<std::string>& components,
                                 const ZoneSet& timeZones, int fromYear, int toYear) const;

    std::vector<std::string> eventLines(const CalendarEvent& event, ZoneSet& zones) const;
    std::vector<std::string> todoLines(const ReminderRecord& reminder, ZoneSet& zones) const;
    std::pair<int, int> yearRange(const std::vector<platform::Date>& dates) const;

    // Value forms.
    static std::string dateTimeText(platform::Date date, const std::string& zone, bool utc);
    static std::string dateText(platform::Date date);
    static std::string durationText(double seconds);
    static std::string urlText(const std::string& text);
    static std::optional<std::string> eventZoneName(const std::optional<std::string>& timeZone);
    static std::optional<std::string> reminderZoneName(const std::optional<std::string>& timeZone);
    static bool hasUnsafeMailCharacters(const std::string& text);
    // Whether the text is a URL with a scheme: an RFC 3986 scheme and ":", no
    // white space or control characters.
    static bool isURLWithScheme(const std::string& text);

    // The reminder lists: a CSV table (byte-order mark, CR LF, every field
    // quoted, formula starts guarded) and a Markdown check list by list.
    std::string remindersCSV(const std::vector<ReminderRecord>& reminders) const;
    std::string remindersMarkdown(const std::vector<ReminderRecord>& reminders) const;
    // The due date as the lists show it, and its zone text; none without a due date.
    std::optional<std::pair<std::string, std::string>> dueText(const ReminderRecord& reminder) const;

    // Writes one .ics file per calendar and per reminder list, then
    // "Reminders.csv" and "Reminders.md", each under a free name, exclusively
    // and journalled by the folder. Cancellation is seen before each calendar
    // and list file. Throws RecoveryError or VantorError::cancelled.
    RecoveryResult recoverCalendarsAndReminders(const std::vector<CalendarEvent>& events,
                                                const std::vector<ReminderRecord>& reminders,
                                                const RecoveryFolder& folder, RunControl& control) const;

    // The zone's definition for the years (1970 to 2037 at most, 200 changes at most).
    static std::vector<std::string> timeZoneLines(const std::string& zone, int firstYear, int lastYear);
    static std::string utcOffsetText(int seconds);

    static constexpr const char* productID = "-//Tallowin//Quillkeep 2//EN";
    static constexpr int maxTransitions = 200;
};

}  // namespace vantor
