/*
 * Turns the Calendar database's recurrence columns into RRULE text, and cuts the UNTIL of all-day
 * rules down to a date. recurrenceRule builds the parts in a fixed order: FREQ, INTERVAL, then
 * COUNT or UNTIL, then the BY parts in the specifier's own order. readCalendar calls it with
 * dateOnly false and later passes each all-day event's rule through dateOnlyUntil.
 */
#include "recovery-engine/stores/CalendarRemindersModule.h"

#include <unordered_map>

#include "platform/Calendar.h"
#include "platform/Text.h"

// The recurrence rules of the Calendar database as RRULE values, on their own
// so that they can be fuzzed without a database.
namespace vantor {

namespace {

// Empty pieces are dropped, so "a;;b;" gives {"a","b"} and an empty text gives nothing. A trailing
// separator leaves start at the text's size; that empty piece is dropped before find ends the
// loop.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) out.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

// Only frequencies 1 to 4 are accepted. COUNT wins over UNTIL, and an UNTIL that cannot be
// formatted is left out. Specifier pieces need both a key and a value. Unknown keys are dropped,
// as are values with any character outside the allowed set, lower case included. For frequency 2,
// interval 2, count 0 and specifier "D=0MO,0WE", the result is
// "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE".
std::optional<std::string> CalendarRemindersModule::recurrenceRule(std::int64_t frequency, std::int64_t interval,
                                                                   std::int64_t count,
                                                                   std::optional<platform::Date> until,
                                                                   const std::optional<std::string>& specifier,
                                                                   bool dateOnly) {
    static const char* const frequencies[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
    if (frequency < 1 || frequency > 4) return std::nullopt;
    std::vector<std::string> parts = {std::string("FREQ=") + frequencies[frequency - 1]};
    if (interval > 1) parts.push_back("INTERVAL=" + std::to_string(interval));
    if (count >= 1) {
        parts.push_back("COUNT=" + std::to_string(count));
    } else if (until) {
        const auto text = platform::calendar::format(*until, "UTC", dateOnly ? "yyyyMMdd" : "yyyyMMdd'T'HHmmss'Z'");
        if (text) parts.push_back("UNTIL=" + *text);
    }
    static const std::unordered_map<std::string, std::string> names = {
        {"D", "BYDAY"}, {"MD", "BYMONTHDAY"}, {"M", "BYMONTH"}, {"O", "BYMONTH"},
        {"W", "BYWEEKNO"}, {"YD", "BYYEARDAY"}, {"SP", "BYSETPOS"}};
    static const std::string allowed = "0123456789-,+ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (const std::string& piece : split(specifier.value_or(""), ';')) {
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 >= piece.size()) continue;
        const std::string key = piece.substr(0, eq);
        std::string value = piece.substr(eq + 1);
        const auto name = names.find(key);
        if (name == names.end()) continue;
        if (key == "D") {
            std::vector<std::string> days = split(value, ',');
            for (auto& day : days)
                if (!day.empty() && day[0] == '0') day.erase(0, 1);
            value = platform::text::joined(days, ",");
        }
        if (value.find_first_not_of(allowed) != std::string::npos) continue;
        parts.push_back(name->second + "=" + value);
    }
    return platform::text::joined(parts, ";");
}

// Only the first UNTIL= followed by digits, T or Z is looked at. Its value is kept when it has at
// most 8 characters (end - at also counts the 6 of "UNTIL="); otherwise it is cut to its first 8.
// So "UNTIL=20240131T000000Z" becomes "UNTIL=20240131", with the rest of the rule kept after it.
std::string CalendarRemindersModule::dateOnlyUntil(const std::string& rule, bool allDay) {
    if (!allDay) return rule;
    static const std::string marker = "UNTIL=";
    for (std::size_t at = rule.find(marker); at != std::string::npos; at = rule.find(marker, at + 1)) {
        std::size_t end = at + marker.size();
        while (end < rule.size() && ((rule[end] >= '0' && rule[end] <= '9') || rule[end] == 'T' || rule[end] == 'Z'))
            ++end;
        if (end == at + marker.size()) continue;  // no value here: the next one
        if (end - at <= 14) return rule;
        return rule.substr(0, at + 14) + rule.substr(end);
    }
    return rule;
}

}  // namespace vantor
