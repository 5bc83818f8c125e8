#include "recovery-engine/recovery/ICSWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "platform/Calendar.h"
#include "platform/Text.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryText.h"

namespace vantor {

namespace {

using platform::Date;
namespace cal = platform::calendar;

// escapedKeepingSeparators is used for identifiers (UID and RELATED-TO values); escaped is used
// for every other text value.
std::string escaped(const std::string& text) { return RecoveryText::escape(text, true); }
std::string escapedKeepingSeparators(const std::string& text) { return RecoveryText::escape(text, false); }

int yearOf(Date date) {
    // The year of the date in UTC, or 1970 when the calendar cannot convert the date.
    const auto fields = cal::civil(date, "UTC");
    return fields ? fields->year : 1970;
}

// One time property by the writer's scheme; a named zone joins the set.
std::string timeLine(const std::string& property, Date date, bool allDay, const std::optional<std::string>& zone,
                     ICSWriter::ZoneSet& zones) {
    // Four forms. All day gives a DATE value taken in UTC. No zone gives a floating local time
    // without Z. UTC or GMT gives a UTC time with Z. Any other zone gives local time in that zone
    // with TZID, and the zone is added to `zones` so its VTIMEZONE gets written.
    if (allDay) return property + ";VALUE=DATE:" + ICSWriter::dateText(date);
    if (!zone) return property + ":" + ICSWriter::dateTimeText(date, "UTC", false);
    if (*zone == "UTC" || *zone == "GMT") return property + ":" + ICSWriter::dateTimeText(date, "UTC", true);
    zones.insert(*zone);
    return property + ";TZID=" + *zone + ":" + ICSWriter::dateTimeText(date, *zone, false);
}

// Every "UNTIL=<digits and T>Z" loses its Z.
std::string floatingUntil(const std::string& rule) {
    std::string out;
    std::size_t i = 0;
    // The rule is copied piece by piece: "FREQ=DAILY;UNTIL=12T34Z;COUNT=2" becomes
    // "FREQ=DAILY;UNTIL=12T34;COUNT=2".
    while (i < rule.size()) {
        const std::size_t at = rule.find("UNTIL=", i);
        if (at == std::string::npos) {
            out.append(rule, i, std::string::npos);
            break;
        }
        // 6 is the length of "UNTIL="; the scan stops at the first byte that is neither a digit
        // nor T.
        std::size_t end = at + 6;
        while (end < rule.size() && ((rule[end] >= '0' && rule[end] <= '9') || rule[end] == 'T')) ++end;
        out.append(rule, i, end - i);
        // A Z that comes straight after "UNTIL=", with no digits before it, is kept.
        if (end > at + 6 && end < rule.size() && rule[end] == 'Z') ++end;  // dropped
        i = end;
    }
    return out;
}

std::vector<std::string> alarmLines(const std::string& title, const std::string& trigger) {
    // An alarm for an event or reminder with an empty title uses the description "Reminder".
    return {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:" + escaped(title.empty() ? "Reminder" : title), trigger,
            "END:VALARM"};
}

std::string partStat(const std::string& status) {
    if (status == "accepted") return "ACCEPTED";
    if (status == "declined") return "DECLINED";
    if (status == "tentative") return "TENTATIVE";
    // Any other status text maps to NEEDS-ACTION.
    return "NEEDS-ACTION";
}

}  // namespace

// --- Value forms -------------------------------------------------------------------

std::string ICSWriter::dateTimeText(Date date, const std::string& zone, bool utc) {
    // A date the calendar cannot convert is written as the Unix epoch, 19700101T000000.
    const auto f = cal::civil(date, zone).value_or(cal::CivilTime{1970, 1, 1, 0, 0, 0, 5});
    char text[48];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
    return std::string(text) + (utc ? "Z" : "");
}

std::string ICSWriter::dateText(Date date) {
    const auto f = cal::civil(date, "UTC").value_or(cal::CivilTime{1970, 1, 1, 0, 0, 0, 5});
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d", f.year, f.month, f.day);
    return text;
}

std::string ICSWriter::durationText(double seconds) {
    // The magnitude is rounded to whole seconds; a value that is not finite or is too large
    // becomes 0, which gives PT0S.
    const double rounded = std::round(std::fabs(seconds));
    const long long n = std::isfinite(rounded) && rounded < 9e18 ? static_cast<long long>(rounded) : 0;
    if (n == 0) return "PT0S";
    const std::string sign = seconds < 0 ? "-" : "";
    // A whole number of days is written as days alone: 172800 gives P2D.
    if (n % 86400 == 0) return sign + "P" + std::to_string(n / 86400) + "D";
    std::string text = sign + "P";
    // Otherwise each non-zero part is written: 90061 gives P1DT1H1M1S and -3600 gives -PT1H.
    if (n >= 86400) text += std::to_string(n / 86400) + "D";
    text += "T";
    if (n % 86400 >= 3600) text += std::to_string((n % 86400) / 3600) + "H";
    if (n % 3600 >= 60) text += std::to_string((n % 3600) / 60) + "M";
    if (n % 60 >= 1) text += std::to_string(n % 60) + "S";
    return text;
}

std::string ICSWriter::urlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Spaces, control bytes and DEL are dropped; bytes above 0x7F are kept, so UTF-8 text
        // stays intact.
        if (u <= 0x20 || u == 0x7F) continue;
        out += c;
    }
    return out;
}

bool ICSWriter::isURLWithScheme(const std::string& text) {
    // A scheme must come before the first colon: a letter, then letters, digits, '+', '-' or '.'.
    // No space or control byte may appear anywhere. "x:y" passes; ":x" and "1x:y" fail.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

std::optional<std::string> ICSWriter::eventZoneName(const std::optional<std::string>& timeZone) {
    // No zone means a floating time, and a zone the calendar does not know becomes UTC.
    if (!timeZone) return std::nullopt;
    return cal::isKnownZone(*timeZone) ? *timeZone : std::string("UTC");
}

std::optional<std::string> ICSWriter::reminderZoneName(const std::optional<std::string>& timeZone) {
    // Unlike events, a reminder with an unknown zone gets no zone at all, so its due time is
    // written floating.
    if (!timeZone || !cal::isKnownZone(*timeZone)) return std::nullopt;
    return timeZone;
}

bool ICSWriter::hasUnsafeMailCharacters(const std::string& text) {
    // Addresses holding any of these bytes are left out of the ORGANIZER and ATTENDEE lines.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x21 || u == 0x7F || c == '"' || c == ',' || c == ';';
    });
}

std::string ICSWriter::utcOffsetText(int seconds) {
    // Sign, hours and minutes, with seconds only when they are non-zero: -18000 gives -0500, 19800
    // gives +0530 and 0 gives +0000.
    const int magnitude = std::abs(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%s%02d%02d", seconds < 0 ? "-" : "+", magnitude / 3600, (magnitude % 3600) / 60);
    std::string out = text;
    if (magnitude % 60 != 0) {
        std::snprintf(text, sizeof text, "%02d", magnitude % 60);
        out += text;
    }
    return out;
}

// --- Zone definitions --------------------------------------------------------------

std::vector<std::string> ICSWriter::timeZoneLines(const std::string& zone, int firstYear, int lastYear) {
    // A zone the calendar does not know yields no lines at all.
    if (!cal::isKnownZone(zone)) return {};
    std::vector<std::string> lines = {"BEGIN:VTIMEZONE", "TZID:" + zone};
    // The span is clamped to the years 1970 through 2037. A failed conversion falls back to the
    // epoch at the start and to a far-future date at the end.
    const Date start = cal::date({std::max(firstYear, 1970), 1, 1, 0, 0, 0, 1}, "UTC").value_or(Date::fromUnix(0));
    const Date end =
        cal::date({std::min(2037, std::max(firstYear, lastYear)), 12, 31, 0, 0, 0, 1}, "UTC").value_or(Date{1e300});

    std::vector<Date> transitions;
    Date last = start;
    // Transitions in [start, end) are collected in order, at most maxTransitions of them.
    while (transitions.size() < static_cast<std::size_t>(maxTransitions)) {
        const auto next = cal::nextTransition(zone, last, false);
        if (!next || !(*next < end)) break;
        transitions.push_back(*next);
        last = *next;
    }

    const auto base = cal::zoneState(zone, start);
    const int baseOffset = base ? base->offsetSeconds : 0;
    const std::string baseName = base && !base->abbreviation.empty() ? base->abbreviation : zone;
    // A STANDARD block from 1970 gives the offset in force at the start of the span; each later
    // transition adds a block of its own.
    lines.insert(lines.end(), {"BEGIN:STANDARD", "DTSTART:19700101T000000", "TZOFFSETFROM:" + utcOffsetText(baseOffset),
                               "TZOFFSETTO:" + utcOffsetText(baseOffset), "TZNAME:" + escaped(baseName), "END:STANDARD"});
    for (const Date t : transitions) {
        // The states one second before and one second after the transition give TZOFFSETFROM,
        // TZOFFSETTO, the block kind and its name.
        const auto before = cal::zoneState(zone, t + -1.0);
        const auto after = cal::zoneState(zone, t + 1.0);
        const int from = before ? before->offsetSeconds : 0;
        const int to = after ? after->offsetSeconds : 0;
        const std::string kind = after && after->daylight ? "DAYLIGHT" : "STANDARD";
        const std::string name = after && !after->abbreviation.empty() ? after->abbreviation : zone;
        // DTSTART is the transition in the local time that applied before it. A change at 07:00
        // UTC from offset -18000 is written as 02:00.
        lines.insert(lines.end(), {"BEGIN:" + kind, "DTSTART:" + dateTimeText(t + static_cast<double>(from), "UTC", false),
                                   "TZOFFSETFROM:" + utcOffsetText(from), "TZOFFSETTO:" + utcOffsetText(to),
                                   "TZNAME:" + escaped(name), "END:" + kind});
    }
    lines.push_back("END:VTIMEZONE");
    return lines;
}

// --- Documents ----------------------------------------------------------------------

std::pair<int, int> ICSWriter::yearRange(const std::vector<Date>& dates) const {
    // With no dates the span is 2020 to 2030. Otherwise it runs from the earliest year to the
    // later of the latest year and the year of `now`.
    if (dates.empty()) return {2020, 2030};
    int first = yearOf(dates.front()), last = first;
    for (const Date d : dates) {
        const int y = yearOf(d);
        first = std::min(first, y);
        last = std::max(last, y);
    }
    return {first, std::max(last, yearOf(now))};
}

std::string ICSWriter::calendarDocument(const std::string& name, const std::vector<std::string>& components,
                                        const ZoneSet& timeZones, int fromYear, int toYear) const {
    std::vector<std::string> lines = {"BEGIN:VCALENDAR", "VERSION:2.0", std::string("PRODID:") + productID,
                                      "CALSCALE:GREGORIAN", "METHOD:PUBLISH", "X-WR-CALNAME:" + escaped(name)};
    for (const std::string& zone : timeZones) {
        // Each zone is defined from one year before the first date to ten years past the last;
        // timeZoneLines then clamps this span.
        auto definition = timeZoneLines(zone, fromYear - 1, toYear + 10);
        lines.insert(lines.end(), definition.begin(), definition.end());
    }
    lines.insert(lines.end(), components.begin(), components.end());
    lines.push_back("END:VCALENDAR");
    return RecoveryText::contentLines(lines);
}

std::string ICSWriter::calendarText(const std::string& name, const std::vector<CalendarEvent>& events) const {
    ZoneSet zones;
    std::vector<std::string> components;
    std::vector<Date> starts;
    for (const CalendarEvent& e : events) {
        // Zones are gathered while the events are built, so the VTIMEZONE blocks match the TZIDs
        // the events use.
        auto lines = eventLines(e, zones);
        components.insert(components.end(), lines.begin(), lines.end());
        starts.push_back(e.start);
    }
    const auto [from, to] = yearRange(starts);
    return calendarDocument(name, components, zones, from, to);
}

std::string ICSWriter::calendarText(const std::string& name, const std::vector<ReminderRecord>& reminders) const {
    ZoneSet zones;
    std::vector<std::string> components;
    std::vector<Date> dues;
    for (const ReminderRecord& r : reminders) {
        auto lines = todoLines(r, zones);
        components.insert(components.end(), lines.begin(), lines.end());
        // Only reminders that have a due time count towards the year span.
        if (r.due) dues.push_back(*r.due);
    }
    const auto [from, to] = yearRange(dues);
    return calendarDocument(name, components, zones, from, to);
}

std::vector<std::string> ICSWriter::eventLines(const CalendarEvent& e, ZoneSet& zones) const {
    const auto zone = eventZoneName(e.timeZone);
    // DTSTAMP is the event's last change, or `now` when that is unknown.
    std::vector<std::string> lines = {"BEGIN:VEVENT", "UID:" + escapedKeepingSeparators(e.uid),
                                      "DTSTAMP:" + dateTimeText(e.lastModified.value_or(now), "UTC", true)};
    // An event with an occurrence date is a single changed instance: it gets RECURRENCE-ID, and
    // further down it gets no RRULE or EXDATE.
    if (e.occurrence) lines.push_back(timeLine("RECURRENCE-ID", *e.occurrence, e.allDay, zone, zones));
    lines.push_back(timeLine("DTSTART", e.start, e.allDay, zone, zones));
    if (e.allDay) {
        // An all-day DTEND is exclusive: it is the day after the later of end and start, so an
        // event ending on its start date still covers that day.
        lines.push_back("DTEND;VALUE=DATE:" + dateText(std::max(e.end, e.start) + 86400.0));
    } else if (e.end > e.start) {
        lines.push_back(timeLine("DTEND", e.end, false, zone, zones));
    }
    lines.push_back("SUMMARY:" + escaped(e.title));
    if (e.location && !e.location->empty()) lines.push_back("LOCATION:" + escaped(*e.location));

    std::string description = e.notes.value_or("");
    std::vector<std::string> attendeeTexts;
    for (const auto& a : e.attendees)
        if (auto text = a.displayText(); !text.empty()) attendeeTexts.push_back(std::move(text));
    // Organizer and attendees always go into the description as plain text; their properties are
    // added further down only when includeAttendeeProperties is set.
    if (!attendeeTexts.empty() || e.organizer) {
        if (!description.empty()) description += "\n\n";
        if (e.organizer) {
            if (const auto text = e.organizer->displayText(); !text.empty()) description += "Organizer: " + text + "\n";
        }
        if (!attendeeTexts.empty()) description += "Attendees: " + platform::text::joined(attendeeTexts, "; ");
    }
    description = platform::text::trimWhitespaceAndNewlines(description);
    if (!description.empty()) lines.push_back("DESCRIPTION:" + escaped(description));
    if (e.url && isURLWithScheme(*e.url)) lines.push_back("URL:" + urlText(*e.url));
    if (e.status) lines.push_back("STATUS:" + *e.status);
    if (!e.occurrence && e.rrule) {
        // For a floating timed event the Z is taken off the UNTIL value, so UNTIL stays a floating
        // time like DTSTART. All-day and zoned rules are kept as they are.
        lines.push_back("RRULE:" + (!zone && !e.allDay ? floatingUntil(*e.rrule) : *e.rrule));
        // EXDATE values take the same form as DTSTART.
        for (const Date d : e.exceptionDates) lines.push_back(timeLine("EXDATE", d, e.allDay, zone, zones));
    }
    for (const Date d : e.absoluteAlarms) {
        // Absolute alarms trigger at a UTC time; relative alarms, added further down, use a signed
        // duration from durationText.
        auto alarm = alarmLines(e.title, "TRIGGER;VALUE=DATE-TIME:" + dateTimeText(d, "UTC", true));
        lines.insert(lines.end(), alarm.begin(), alarm.end());
    }
    if (includeAttendeeProperties) {
        if (e.organizer && e.organizer->email && !e.organizer->email->empty() &&
            !hasUnsafeMailCharacters(*e.organizer->email))
            lines.push_back("ORGANIZER;CN=" + RecoveryText::parameterValue(e.organizer->name.value_or(*e.organizer->email)) +
                            ":mailto:" + *e.organizer->email);
        for (const auto& a : e.attendees) {
            if (!a.email || a.email->empty() || hasUnsafeMailCharacters(*a.email)) continue;
            lines.push_back("ATTENDEE;CN=" + RecoveryText::parameterValue(a.name.value_or(*a.email)) +
                            ";PARTSTAT=" + partStat(a.status) +
                            ";ROLE=" + (a.role == "optional" ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT") + ":mailto:" +
                            *a.email);
        }
    }
    for (const double seconds : e.alarms) {
        auto alarm = alarmLines(e.title, "TRIGGER:" + durationText(seconds));
        lines.insert(lines.end(), alarm.begin(), alarm.end());
    }
    lines.push_back("END:VEVENT");
    return lines;
}

std::vector<std::string> ICSWriter::todoLines(const ReminderRecord& r, ZoneSet& zones) const {
    std::vector<std::string> lines = {"BEGIN:VTODO", "UID:" + escapedKeepingSeparators(r.id),
                                      "DTSTAMP:" + dateTimeText(now, "UTC", true)};
    if (r.created) lines.push_back("CREATED:" + dateTimeText(*r.created, "UTC", true));
    lines.push_back("SUMMARY:" + escaped(r.title));
    if (r.notes && !r.notes->empty()) lines.push_back("DESCRIPTION:" + escaped(*r.notes));
    if (r.due) lines.push_back(timeLine("DUE", *r.due, r.dueAllDay, reminderZoneName(r.timeZone), zones));
    // A priority of 0 or below is left out.
    if (r.priority >= 1) lines.push_back("PRIORITY:" + std::to_string(r.priority));
    if (r.completed) {
        lines.push_back("STATUS:COMPLETED");
        lines.push_back("COMPLETED:" + dateTimeText(r.completionDate.value_or(now), "UTC", true));
    } else {
        lines.push_back("STATUS:NEEDS-ACTION");
    }
    if (r.parentID) lines.push_back("RELATED-TO:" + escapedKeepingSeparators(*r.parentID));
    if (r.flagged) lines.push_back("X-APPLE-FLAGGED:1");
    lines.push_back("END:VTODO");
    return lines;
}

// --- Reminder lists -------------------------------------------------------------------

namespace {

std::string csvField(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    // A field starting with =, +, -, @ or a tab gets a ' in front so spreadsheets do not read it
    // as a formula. Quotes inside are doubled: a"b becomes "a""b".
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t'))
        text.insert(0, "'");
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Controls become spaces, then white space is trimmed at both ends.
std::string singleLine(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return platform::text::trimWhitespaceAndNewlines(out);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ICSWriter::dueText(const ReminderRecord& r) const {
    // Returns the date text and the zone column. All-day dues are written as a UTC date. Dues
    // without a known zone are written as UTC wall time and labelled "no fixed time zone". All
    // others are converted into localZone.
    if (!r.due) return std::nullopt;
    if (r.dueAllDay) return std::make_pair(cal::format(*r.due, "UTC", "yyyy-MM-dd").value_or(""), std::string("all day"));
    if (!r.timeZone || !cal::isKnownZone(*r.timeZone))
        return std::make_pair(cal::format(*r.due, "UTC", "yyyy-MM-dd HH:mm").value_or(""), std::string("no fixed time zone"));
    return std::make_pair(cal::format(*r.due, localZone, "yyyy-MM-dd HH:mm").value_or(""), localZone);
}

std::string ICSWriter::remindersCSV(const std::vector<ReminderRecord>& reminders) const {
    // The file starts with the UTF-8 byte order mark and uses CR LF line ends, for every row as
    // well.
    std::string out = "\xEF\xBB\xBFList,Title,Due (local time),Time zone,Completed,Priority,Flagged,Notes\r\n";
    for (const ReminderRecord& r : reminders) {
        const auto due = dueText(r);
        const std::vector<std::string> fields = {r.list,
                                                 r.title,
                                                 due ? due->first : std::string(),
                                                 due ? due->second : std::string(),
                                                 r.completed ? "yes" : "no",
                                                 std::to_string(r.priority),
                                                 r.flagged ? "yes" : "no",
                                                 r.notes.value_or("")};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += ',';
            out += csvField(fields[i]);
        }
        out += "\r\n";
    }
    return out;
}

std::string ICSWriter::remindersMarkdown(const std::vector<ReminderRecord>& reminders) const {
    std::map<std::string, std::vector<const ReminderRecord*>> groups;  // code-point order of the names
    // Each list keeps the input order of its reminders.
    for (const ReminderRecord& r : reminders) groups[r.list].push_back(&r);
    std::string out = "# Recovered reminders\n";
    for (const auto& [list, members] : groups) {
        out += "\n## " + singleLine(list) + "\n\n";
        for (const ReminderRecord* r : members) {
            out += r->completed ? "- [x] " : "- [ ] ";
            out += singleLine(r->title);
            if (const auto due = dueText(*r)) out += " (due " + due->first + ", " + due->second + ")";
            out += "\n";
            if (r->notes && !r->notes->empty()) {
                const std::string& notes = *r->notes;
                std::vector<std::string> pieces;
                std::size_t start = 0;
                // Notes are split at each LF, except an LF that follows a CR. i runs to
                // notes.size() so the last piece is kept too.
                for (std::size_t i = 0; i <= notes.size(); ++i) {
                    const bool cut = i < notes.size() && notes[i] == '\n' && !(i > 0 && notes[i - 1] == '\r');
                    if (i == notes.size() || cut) {
                        pieces.push_back(notes.substr(start, i - start));
                        start = i + 1;
                    }
                }
                // Each piece is indented four spaces so it stays inside the list item: "a\nb"
                // gives "    a" and "    b" on two lines.
                for (std::size_t k = 0; k < pieces.size(); ++k) out += (k > 0 ? "\n" : "") + std::string("    ") + pieces[k];
                out += "\n";
            }
        }
    }
    return out;
}

// --- Recovery into files -------------------------------------------------------------

RecoveryResult ICSWriter::recoverCalendarsAndReminders(const std::vector<CalendarEvent>& events,
                                                       const std::vector<ReminderRecord>& reminders,
                                                       const RecoveryFolder& folder, RunControl& control) const {
    // Having nothing to export is an error, not an empty result.
    if (events.empty() && reminders.empty()) throw RecoveryError::nothingToWrite();
    RecoveryResult result;
    // itemCount counts recovered items, not written files.
    result.itemCount = static_cast<int>(events.size() + reminders.size());
    auto fileName = [](const std::string& title) {
        return RecoveryText::safeFileName(title, "Untitled", 100, 200) + ".ics";
    };

    std::map<std::string, std::vector<CalendarEvent>> calendars;  // code-point order of the names
    // std::map orders the calendar files by name; each event is copied into its group.
    for (const CalendarEvent& e : events) calendars[e.calendar].push_back(e);
    for (const auto& [name, members] : calendars) {
        // Cancellation is checked before each file is written.
        control.checkCancelled();
        result.files.push_back(folder.write(calendarText("Recovered " + name, members), fileName("Calendar - " + name)));
    }
    const auto withAttendees = std::count_if(events.begin(), events.end(),
                                             [](const CalendarEvent& e) { return !e.attendees.empty(); });
    // This note appears only when attendee properties are left out of the events.
    if (withAttendees > 0 && !includeAttendeeProperties)
        result.notes.push_back({RecoveryNote::Severity::converted, std::nullopt,
                                std::to_string(withAttendees) +
                                    " event(s) had attendees. They are listed as text in the description so that "
                                    "importing never sends invitations."});

    if (!reminders.empty()) {
        std::map<std::string, std::vector<ReminderRecord>> lists;
        for (const ReminderRecord& r : reminders) lists[r.list].push_back(r);
        for (const auto& [name, members] : lists) {
            control.checkCancelled();
            // Reminder documents are named after the list alone, while event documents get
            // "Recovered " before the calendar name.
            result.files.push_back(folder.write(calendarText(name, members), fileName("Reminders - " + name)));
        }
        // The CSV and Markdown files each hold every reminder in a single file.
        result.files.push_back(folder.write(remindersCSV(reminders), "Reminders.csv"));
        result.files.push_back(folder.write(remindersMarkdown(reminders), "Reminders.md"));
        result.notes.push_back({RecoveryNote::Severity::info, std::nullopt,
                                "Reminders are exported as files. Reminders cannot be put back automatically. Use the "
                                ".ics, CSV and Markdown files to read your reminders or add them again yourself."});
    }
    if (!events.empty())
        result.notes.push_back(
            {RecoveryNote::Severity::info, std::nullopt,
             "Open each calendar .ics file with Calendar; if it asks which calendar to add the events to, choose a new "
             "one such as \"Recovered\". If iCloud is on, Calendar may sync the result to your other devices, and "
             "items that iCloud removed can be removed again."});
    return result;
}

}  // namespace vantor
