#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Date.h"

// Events, attendees and reminders as the Calendar and Reminders readers find
// them. All-day and floating times are wall-clock times counted as UTC.
namespace vantor {

struct CalendarAttendee {
    std::optional<std::string> name;
    std::optional<std::string> email;  // may be empty when the store holds an empty one
    std::string status;                // "accepted", "declined", "tentative", "pending"
    std::string role;                  // "required", "optional", "chair" or ""

    // Name and "<address>", then " (status)" unless pending; "" when neither.
    std::string displayText() const;

    friend bool operator==(const CalendarAttendee&, const CalendarAttendee&) = default;
};

struct CalendarEvent {
    std::string uid;                           // the series' uid for a detached occurrence; "fp-"... without one
    std::optional<platform::Date> occurrence;  // a detached occurrence's start in the series
    std::string title;
    std::optional<std::string> location;
    std::optional<std::string> notes;  // never empty
    std::optional<std::string> url;    // never empty
    platform::Date start;
    platform::Date end;  // never before start
    bool allDay = false;
    std::optional<std::string> timeZone;  // none for all-day and floating events
    std::string calendar = "Calendar";
    std::optional<std::string> rrule;  // RRULE value without "RRULE:"
    std::vector<platform::Date> exceptionDates;
    std::vector<double> alarms;  // seconds relative to the start
    std::vector<platform::Date> absoluteAlarms;
    std::vector<CalendarAttendee> attendees;
    std::optional<CalendarAttendee> organizer;
    std::optional<std::string> status;  // "TENTATIVE", "CONFIRMED", "CANCELLED"
    std::optional<platform::Date> lastModified;

    // "event:" + the lower-cased uid, and "@" + whole seconds since 1970 of
    // the occurrence (toward zero) for a detached occurrence.
    std::string itemKey() const;

    friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

struct ReminderRecord {
    std::string id;
    bool isFingerprintKey = false;
    std::string title;
    std::optional<std::string> notes;
    std::string list = "Reminders";
    std::optional<platform::Date> due;
    bool dueAllDay = false;
    std::optional<std::string> timeZone;
    bool completed = false;
    std::optional<platform::Date> completionDate;
    std::int64_t priority = 0;  // 0 ... 9
    bool flagged = false;
    std::optional<std::string> parentID;
    std::optional<platform::Date> created;

    // The fingerprint id as it is, else "reminder:" + the lower-cased id.
    std::string itemKey() const;

    friend bool operator==(const ReminderRecord&, const ReminderRecord&) = default;
};

struct CalendarRemindersData {
    std::vector<CalendarEvent> events;
    std::vector<ReminderRecord> reminders;
    friend bool operator==(const CalendarRemindersData&, const CalendarRemindersData&) = default;
};

void to_json(nlohmann::json& j, const CalendarAttendee& value);
void from_json(const nlohmann::json& j, CalendarAttendee& value);
void to_json(nlohmann::json& j, const CalendarEvent& value);
void from_json(const nlohmann::json& j, CalendarEvent& value);
void to_json(nlohmann::json& j, const ReminderRecord& value);
void from_json(const nlohmann::json& j, ReminderRecord& value);
void to_json(nlohmann::json& j, const CalendarRemindersData& value);
void from_json(const nlohmann::json& j, CalendarRemindersData& value);

// Texts of numbers and dates shared by the readers, the items and the writers.
namespace CalendarText {

// The shortest text that reads back as the same double: fixed form with ".0"
// for whole numbers ("0.0", "-900.0", "10000000000.0"), the exponent form
// below 1e-4 in magnitude ("1e-05").
std::string shortest(double value);

// Whole seconds since 1970 of an instant, toward zero, in decimal; none when
// they do not fit 64 bits.
std::optional<std::string> unixSecondsText(platform::Date date);

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, seconds floored.
std::string isoText(platform::Date date);

}  // namespace CalendarText
}  // namespace vantor
