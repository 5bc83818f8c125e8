/*
 * Gives the calendar record types their item keys and attendee text, provides the number and date
 * texts the other code shares, and converts the records to and from nlohmann JSON. Each to_json
 * writes every field under its own name, with dates as their seconds value and optional fields
 * through jsonform::putOptional. Each from_json reads the same names back through the jsonform
 * helpers, which take the key for their failure messages. Events and reminders are read into a
 * local record that is moved into the target only after every field has been read, so the target
 * is written once, at the end.
 */
#include "recovery-engine/stores/CalendarRecords.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/Calendar.h"
#include "platform/Text.h"
#include "recovery-engine/sources/JSONSupport.h"
#include "recovery-engine/stores/StoreText.h"

namespace vantor {

using nlohmann::json;

// Parts are joined by one space. A name "Ann" with email "x" and status declined gives "Ann <x>
// (declined)". The status is added only when there is some text. A present but empty email still
// yields "<>", so such an attendee is not blank.
std::string CalendarAttendee::displayText() const {
    std::vector<std::string> parts;
    if (name && !name->empty()) parts.push_back(*name);
    if (email) parts.push_back("<" + *email + ">");
    std::string text = platform::text::joined(parts, " ");
    if (text.empty()) return text;
    if (status != "pending") text += " (" + status + ")";
    return text;
}

// The occurrence is written as whole seconds toward zero, so an occurrence at 1700000000.9 gives
// "@1700000000". An instant outside 64 bits gives "@0" rather than failing.
std::string CalendarEvent::itemKey() const {
    std::string key = "event:" + lowercasedKey(uid);
    if (occurrence) key += "@" + CalendarText::unixSecondsText(*occurrence).value_or("0");
    return key;
}

// readReminders builds fingerprint ids with their own "rfp:" prefix, so they are used unchanged
// rather than prefixed again.
std::string ReminderRecord::itemKey() const {
    if (isFingerprintKey) return id;
    return "reminder:" + lowercasedKey(id);
}

namespace CalendarText {

// Non-finite values are named first. std::to_chars without a precision gives the shortest digits
// that read back exactly in the chosen form. For example, 0.5 gives "0.5", while -900 gives "-900"
// and then gets ".0" appended. Magnitudes below 1e-4, other than zero, use the exponent form, so
// 0.00002 gives "2e-05".
std::string shortest(double value) {
    char buffer[64];
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    if (value != 0 && std::fabs(value) < 1e-4) {
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        return std::string(buffer, r.ptr);
    }
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, r.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// std::trunc goes toward zero, so -1.5 gives "-1". The ±9.2e18 bound keeps the cast inside the
// range of long long, which ends just above 9.22e18.
std::optional<std::string> unixSecondsText(platform::Date date) {
    const double seconds = std::trunc(date.unixSeconds());
    if (!std::isfinite(seconds) || seconds < -9.2e18 || seconds > 9.2e18) return std::nullopt;
    return std::to_string(static_cast<long long>(seconds));
}

// An empty string stands for a date the calendar formatter could not format.
std::string isoText(platform::Date date) {
    return platform::calendar::format(date, "UTC", "yyyy-MM-dd'T'HH:mm:ss'Z'").value_or("");
}

}  // namespace CalendarText

// --- JSON ---------------------------------------------------------------------

namespace {

// Dates are written as their raw seconds value, the same form to_json uses for single dates.
json dates(const std::vector<platform::Date>& list) {
    json out = json::array();
    for (const auto& d : list) out.push_back(d.seconds);
    return out;
}

// Each element goes through jsonform::as with the list's key, so a bad element is reported under
// that key.
std::vector<platform::Date> readDates(const json& j, const char* key) {
    return jsonform::list<platform::Date>(j, key, [key](const json& e) { return jsonform::as<platform::Date>(e, key); });
}

// Fails under the given key for strings, booleans and other non-numbers before get<double> runs.
double number(const json& e, const char* key) {
    if (!e.is_number()) jsonform::fail(key, "not a number");
    return e.get<double>();
}

}  // namespace

void to_json(json& j, const CalendarAttendee& v) {
    j = json::object();
    jsonform::putOptional(j, "name", v.name);
    jsonform::putOptional(j, "email", v.email);
    j["status"] = v.status;
    j["role"] = v.role;
}

void from_json(const json& j, CalendarAttendee& v) {
    v.name = jsonform::optional<std::string>(j, "name");
    v.email = jsonform::optional<std::string>(j, "email");
    v.status = jsonform::required<std::string>(j, "status");
    v.role = jsonform::required<std::string>(j, "role");
}

void to_json(json& j, const CalendarEvent& v) {
    j = json::object();
    j["uid"] = v.uid;
    jsonform::putOptional(j, "occurrence", v.occurrence);
    j["title"] = v.title;
    jsonform::putOptional(j, "location", v.location);
    jsonform::putOptional(j, "notes", v.notes);
    jsonform::putOptional(j, "url", v.url);
    j["start"] = v.start.seconds;
    j["end"] = v.end.seconds;
    j["allDay"] = v.allDay;
    jsonform::putOptional(j, "timeZone", v.timeZone);
    j["calendar"] = v.calendar;
    jsonform::putOptional(j, "rrule", v.rrule);
    j["exceptionDates"] = dates(v.exceptionDates);
    j["alarms"] = v.alarms;
    j["absoluteAlarms"] = dates(v.absoluteAlarms);
    j["attendees"] = v.attendees;
    // The organizer is written only when present; from_json treats an absent value and a null
    // value alike as none.
    if (v.organizer) j["organizer"] = *v.organizer;
    jsonform::putOptional(j, "status", v.status);
    jsonform::putOptional(j, "lastModified", v.lastModified);
}

void from_json(const json& j, CalendarEvent& v) {
    CalendarEvent e;
    e.uid = jsonform::required<std::string>(j, "uid");
    e.occurrence = jsonform::optional<platform::Date>(j, "occurrence");
    e.title = jsonform::required<std::string>(j, "title");
    e.location = jsonform::optional<std::string>(j, "location");
    e.notes = jsonform::optional<std::string>(j, "notes");
    e.url = jsonform::optional<std::string>(j, "url");
    e.start = jsonform::required<platform::Date>(j, "start");
    e.end = jsonform::required<platform::Date>(j, "end");
    e.allDay = jsonform::required<bool>(j, "allDay");
    e.timeZone = jsonform::optional<std::string>(j, "timeZone");
    e.calendar = jsonform::required<std::string>(j, "calendar");
    e.rrule = jsonform::optional<std::string>(j, "rrule");
    e.exceptionDates = readDates(j, "exceptionDates");
    // Each alarm must be a number; otherwise number() fails, naming "alarms".
    e.alarms = jsonform::list<double>(j, "alarms", [](const json& x) { return number(x, "alarms"); });
    e.absoluteAlarms = readDates(j, "absoluteAlarms");
    e.attendees = jsonform::list<CalendarAttendee>(j, "attendees", [](const json& x) { return x.get<CalendarAttendee>(); });
    if (const json* o = jsonform::find(j, "organizer"); o != nullptr && !o->is_null()) e.organizer = o->get<CalendarAttendee>();
    e.status = jsonform::optional<std::string>(j, "status");
    e.lastModified = jsonform::optional<platform::Date>(j, "lastModified");
    v = std::move(e);
}

void to_json(json& j, const ReminderRecord& v) {
    j = json::object();
    j["id"] = v.id;
    j["isFingerprintKey"] = v.isFingerprintKey;
    j["title"] = v.title;
    jsonform::putOptional(j, "notes", v.notes);
    j["list"] = v.list;
    jsonform::putOptional(j, "due", v.due);
    j["dueAllDay"] = v.dueAllDay;
    jsonform::putOptional(j, "timeZone", v.timeZone);
    j["completed"] = v.completed;
    jsonform::putOptional(j, "completionDate", v.completionDate);
    j["priority"] = v.priority;
    j["flagged"] = v.flagged;
    jsonform::putOptional(j, "parentID", v.parentID);
    jsonform::putOptional(j, "created", v.created);
}

void from_json(const json& j, ReminderRecord& v) {
    ReminderRecord r;
    r.id = jsonform::required<std::string>(j, "id");
    r.isFingerprintKey = jsonform::required<bool>(j, "isFingerprintKey");
    r.title = jsonform::required<std::string>(j, "title");
    r.notes = jsonform::optional<std::string>(j, "notes");
    r.list = jsonform::required<std::string>(j, "list");
    r.due = jsonform::optional<platform::Date>(j, "due");
    r.dueAllDay = jsonform::required<bool>(j, "dueAllDay");
    r.timeZone = jsonform::optional<std::string>(j, "timeZone");
    r.completed = jsonform::required<bool>(j, "completed");
    r.completionDate = jsonform::optional<platform::Date>(j, "completionDate");
    // Priority is read as given; the 0 to 9 range is applied by readReminders, not here.
    r.priority = jsonform::required<long long>(j, "priority");
    r.flagged = jsonform::required<bool>(j, "flagged");
    r.parentID = jsonform::optional<std::string>(j, "parentID");
    r.created = jsonform::optional<platform::Date>(j, "created");
    v = std::move(r);
}

void to_json(json& j, const CalendarRemindersData& v) { j = json{{"events", v.events}, {"reminders", v.reminders}}; }

void from_json(const json& j, CalendarRemindersData& v) {
    v.events = jsonform::list<CalendarEvent>(j, "events", [](const json& x) { return x.get<CalendarEvent>(); });
    v.reminders = jsonform::list<ReminderRecord>(j, "reminders", [](const json& x) { return x.get<ReminderRecord>(); });
}

}  // namespace vantor
