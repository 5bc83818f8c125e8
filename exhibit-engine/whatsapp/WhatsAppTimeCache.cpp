/*
 * Converts a zone-less wall-clock date and time into an instant in one named time zone, using ICU
 * calendars (Gregorian, Islamic Umm al-Qura or Persian) and caching the work. date() first looks
 * up the day: if no zone change falls within 26 hours after its midnight, the time is that
 * midnight plus hour, minutes and seconds. Otherwise, or for an hour outside 0-23, hourByCalendar
 * asks ICU for the hour, caches its base instant, and counts each time that falls in a skipped
 * hour (gaps) or in a repeated hour (repeatedHourTimes). Calendars are opened on first use, one
 * per kind, shared by all methods and closed by the destructor.
 */
#include "exhibit-engine/whatsapp/WhatsAppTimeCache.h"

#include <cmath>
#include <stdexcept>

#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

namespace courtleaf::WhatsAppExportParser {

namespace {

// INT32_MIN on failure never equals a valid year, month, day or hour, so a failed read makes every
// comparison below reject the date.
std::int32_t field(UCalendar* cal, UCalendarDateFields f) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t v = ucal_get(cal, f, &status);
    return U_FAILURE(status) ? INT32_MIN : v;
}

}  // namespace

// The constructor only checks the zone, and the calendars are opened later from zone_. The extra
// checks are needed because createTimeZone answers an unrecognised ID with the unknown zone
// instead of null, so such an ID throws std::invalid_argument here.
TimeCache::TimeCache(const std::string& zone) : zone_(zone) {
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(zone);
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(id));
    icu::UnicodeString resolved;
    if (!tz || *tz == icu::TimeZone::getUnknown() || tz->getID(resolved) == icu::UnicodeString(u"Etc/Unknown"))
        throw std::invalid_argument("unknown time zone: " + zone);
}

// Closes every calendar that calendar() opened, and only those.
TimeCache::~TimeCache() {
    for (auto& [kind, cal] : calendars_) ucal_close(cal);
}

// Lenient mode lets fields that are out of range roll over, for example day 31 of a 30-day month
// into the next month; the callers detect this by reading the fields back. A repeated wall time
// takes its first occurrence. A skipped wall time is moved, so the hour read back differs from the
// hour asked.
UCalendar* TimeCache::calendar(CalendarKind kind) {
    auto it = calendars_.find(kind);
    if (it != calendars_.end()) return it->second;
    const char* locale = kind == CalendarKind::islamic   ? "@calendar=islamic-umalqura"
                         : kind == CalendarKind::persian ? "@calendar=persian"
                                                         : "@calendar=gregorian";
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(zone_);
    UErrorCode status = U_ZERO_ERROR;
    UCalendar* cal = ucal_open(id.getBuffer(), id.length(), locale, UCAL_DEFAULT, &status);
    if (U_FAILURE(status) || !cal) throw std::runtime_error("calendar unavailable for " + zone_);
    ucal_setAttribute(cal, UCAL_LENIENT, 1);
    ucal_setAttribute(cal, UCAL_REPEATED_WALL_TIME, UCAL_WALLTIME_FIRST);
    ucal_setAttribute(cal, UCAL_SKIPPED_WALL_TIME, UCAL_WALLTIME_LAST);
    if (kind == CalendarKind::gregorian) {
        // Proleptic Gregorian: no Julian switch-over.
        ucal_setGregorianChange(cal, -8.64e15, &status);
    }
    calendars_[kind] = cal;
    return cal;
}

// The result is cached whether or not the day passes the checks, so a day with a zone change
// nearby is asked of ICU only once. After that, its hours go through hourByCalendar.
const TimeCache::Day& TimeCache::day(CalendarKind kind, std::int64_t year, std::int64_t month, std::int64_t dayOfMonth,
                                     std::int64_t key) {
    if (lastDay_ && lastDayKey_ == key) return *lastDay_;
    if (auto it = days_.find(key); it != days_.end()) {
        lastDayKey_ = key;
        lastDay_ = &it->second;
        return it->second;
    }
    Day found;
    UCalendar* cal = calendar(kind);
    UErrorCode status = U_ZERO_ERROR;
    ucal_clear(cal);
    // ICU months are 0-based, hence month - 1.
    ucal_setDateTime(cal, static_cast<std::int32_t>(year), static_cast<std::int32_t>(month - 1),
                     static_cast<std::int32_t>(dayOfMonth), 0, 0, 0, &status);
    // Reading the instant and setting it back makes ICU recompute the fields from it. The reads
    // below therefore show what the lenient calendar made of the input; day 30 of month 2, for
    // example, comes back as a day of month 3 and fails.
    const UDate millis = ucal_getMillis(cal, &status);
    if (U_SUCCESS(status)) ucal_setMillis(cal, millis, &status);
    // The hour-0 check rejects a day whose midnight falls in a skipped hour.
    if (U_SUCCESS(status) && field(cal, UCAL_EXTENDED_YEAR) == year && field(cal, UCAL_MONTH) == month - 1 &&
        field(cal, UCAL_DATE) == dayOfMonth && field(cal, UCAL_HOUR_OF_DAY) == 0) {
        // Even when the zone's next change is more than 26 hours away: the
        // last hour's look one hour ahead sees no change either.
        UDate next = 0;
        const bool changes = ucal_getTimeZoneTransitionDate(cal, UCAL_TZ_TRANSITION_NEXT, &next, &status);
        // For example, a change 30 hours after midnight leaves the day even, so 14:05 is midnight
        // + 14×3600 + 300 seconds.
        if (U_SUCCESS(status) && (!changes || next > millis + 26.0 * 3600000.0)) {
            found.midnight = millis / 1000.0;
            found.even = true;
        }
    }
    // lastDay_ remembers this entry so the next call for the same key skips the map lookup.
    const Day& added = days_.emplace(key, found).first->second;
    lastDayKey_ = key;
    lastDay_ = &added;
    return added;
}

std::optional<platform::Date> TimeCache::date(CalendarKind kind, std::int64_t year, std::int64_t month,
                                              std::int64_t day, std::int64_t hour, std::int64_t minute,
                                              std::int64_t second) {
    // Packs kind, year, month and day into one number. For example, kind 1, year 1445, month 9 and
    // day 5 give dayKey 114450905, and hour 14 gives key 11445090514.
    const std::int64_t dayKey = ((static_cast<std::int64_t>(kind) * 10000 + year) * 100 + month) * 100 + day;
    const std::int64_t key = dayKey * 100 + hour;
    // Minutes and seconds are added as plain seconds after the hour is resolved; they are not
    // checked against 0-59 here.
    const auto offset = static_cast<double>(minute * 60 + second);
    // Years beyond ±100000 are refused before any ICU call.
    if (year < -100000 || year > 100000) return std::nullopt;
    // An hour outside 0-23 skips the day path. In hourByCalendar, hour 24 rolls into the next day
    // and is rejected by the date check.
    if (hour >= 0 && hour <= 23) {
        // (the day asked last answered here: headers come day by day)
        const Day& d = lastDay_ && lastDayKey_ == dayKey ? *lastDay_ : this->day(kind, year, month, day, dayKey);
        if (d.even) return platform::Date::fromUnix(d.midnight + static_cast<double>(hour) * 3600.0 + offset);
    }
    return hourByCalendar(kind, year, month, day, hour, key, offset);
}

std::optional<platform::Date> TimeCache::hourByCalendar(CalendarKind kind, std::int64_t year, std::int64_t month,
                                                        std::int64_t day, std::int64_t hour, std::int64_t key,
                                                        double offset) {
    // A cached hour still adds to the counters, so every time that falls in a skipped or repeated
    // hour is counted, not just the first.
    if (auto it = hours_.find(key); it != hours_.end()) {
        if (it->second.gap) ++gaps;
        if (repeatedHours_.count(key)) ++repeatedHourTimes;
        return platform::Date::fromUnix(it->second.base + offset);
    }
    UCalendar* cal = calendar(kind);
    UErrorCode status = U_ZERO_ERROR;
    ucal_clear(cal);
    ucal_setDateTime(cal, static_cast<std::int32_t>(year), static_cast<std::int32_t>(month - 1),
                     static_cast<std::int32_t>(day), static_cast<std::int32_t>(hour), 0, 0, &status);
    const UDate millis = ucal_getMillis(cal, &status);
    if (U_FAILURE(status)) return std::nullopt;
    ucal_setMillis(cal, millis, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Rejects dates that rolled over, such as day 30 of month 2 or hour 24.
    if (field(cal, UCAL_EXTENDED_YEAR) != year || field(cal, UCAL_MONTH) != month - 1 || field(cal, UCAL_DATE) != day)
        return std::nullopt;
    // A skipped hour reads back as a different hour. It is still answered, using the instant ICU
    // chose, and it is counted.
    const bool gap = field(cal, UCAL_HOUR_OF_DAY) != hour;
    const double base = millis / 1000.0;
    hours_[key] = Hour{base, gap};
    if (gap) {
        ++gaps;
    } else {
        // If the total offset one hour later is smaller, the clocks go back within that hour, so
        // this wall hour occurs twice; its first occurrence was taken.
        const std::int32_t here = field(cal, UCAL_ZONE_OFFSET) + field(cal, UCAL_DST_OFFSET);
        ucal_setMillis(cal, millis + 3600000.0, &status);
        const std::int32_t later = field(cal, UCAL_ZONE_OFFSET) + field(cal, UCAL_DST_OFFSET);
        if (later < here) {
            repeatedHours_.insert(key);
            ++repeatedHourTimes;
        }
    }
    return platform::Date::fromUnix(base + offset);
}

// Returns the second occurrence of a repeated wall time: the instant moved forward by the DST
// offset in effect at it. The DST offset is in milliseconds, so 3600000 adds 3600 seconds. Nothing
// is returned when there is no DST offset, when the result is earlier than notBefore, or when it
// no longer reads as the same hour and minute.
std::optional<platform::Date> TimeCache::laterOccurrence(platform::Date instant, std::int64_t hour,
                                                         std::int64_t minute, platform::Date notBefore) {
    UCalendar* cal = calendar(CalendarKind::gregorian);
    UErrorCode status = U_ZERO_ERROR;
    ucal_setMillis(cal, instant.unixSeconds() * 1000.0, &status);
    const std::int32_t dst = field(cal, UCAL_DST_OFFSET);
    if (U_FAILURE(status) || dst <= 0) return std::nullopt;
    const platform::Date candidate = instant + dst / 1000.0;
    if (candidate < notBefore) return std::nullopt;
    ucal_setMillis(cal, candidate.unixSeconds() * 1000.0, &status);
    if (field(cal, UCAL_HOUR_OF_DAY) == hour && field(cal, UCAL_MINUTE) == minute) return candidate;
    return std::nullopt;
}

// Returns the extended year, which is 0 or negative before year 1 AD, or INT32_MIN if ICU fails.
std::int64_t TimeCache::gregorianYear(platform::Date instant) {
    UCalendar* cal = calendar(CalendarKind::gregorian);
    UErrorCode status = U_ZERO_ERROR;
    ucal_setMillis(cal, instant.unixSeconds() * 1000.0, &status);
    return field(cal, UCAL_EXTENDED_YEAR);
}

}  // namespace courtleaf::WhatsAppExportParser
