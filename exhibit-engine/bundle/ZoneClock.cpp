/*
 * Turns an instant into wall-clock fields, or a UTC offset, in a named zone through ICU Gregorian
 * calendars cached per thread and zone. Both functions floor the instant to whole seconds and
 * refuse instants beyond ±1e14 seconds. When the calendar cannot be made or fails, they give none
 * or 0.
 */
#include "exhibit-engine/bundle/ZoneClock.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>
#include <unordered_map>

namespace courtleaf::ZoneClock {

namespace {

// ICU calendars are not thread-safe and costly to make: one per zone per thread.
icu::GregorianCalendar* calendarFor(const std::string& zone) {
    // thread_local gives each thread its own calendars, so no calendar is shared between threads.
    thread_local std::unordered_map<std::string, std::unique_ptr<icu::GregorianCalendar>> cache;
    auto found = cache.find(zone);
    if (found != cache.end()) return found->second.get();
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone* tz = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone));
    // ICU gives its "unknown" zone for an unrecognised identifier. Replacing it with GMT makes
    // such identifiers read as UTC.
    if (*tz == icu::TimeZone::getUnknown()) {
        delete tz;
        tz = icu::TimeZone::getGMT()->clone();
    }
    // If construction fails, the calendar is not cached, so the next call for the zone tries
    // again.
    auto calendar = std::make_unique<icu::GregorianCalendar>(tz, status);  // adopts tz
    if (U_FAILURE(status)) return nullptr;
    // Proleptic Gregorian throughout: no Julian switch-over in 1582.
    calendar->setGregorianChange(-INFINITY, status);
    auto* raw = calendar.get();
    // Past 64 zones the whole cache is emptied, which destroys calendars handed out earlier. The
    // functions here use the pointer only within one call, before any further lookup.
    if (cache.size() > 64) cache.clear();
    cache.emplace(zone, std::move(calendar));
    return raw;
}

// ICU's calendar takes milliseconds within about ±1.8e17.
bool placeable(double unixSeconds) { return std::isfinite(unixSeconds) && std::fabs(unixSeconds) < 1.0e14; }

}  // namespace

std::optional<Fields> fields(platform::Date instant, const std::string& zone) {
    // floor drops the fraction toward the past. -0.5 s becomes -1, which is 23:59:59 UTC on the
    // day before the epoch.
    double unixTime = std::floor(instant.unixSeconds());
    if (!placeable(unixTime)) return std::nullopt;
    icu::GregorianCalendar* calendar = calendarFor(zone);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes milliseconds since the epoch.
    calendar->setTime(unixTime * 1000.0, status);
    Fields f;
    // The extended year counts astronomically (1 BC is 0, earlier years are negative), unlike the
    // era-relative UCAL_YEAR.
    f.year = calendar->get(UCAL_EXTENDED_YEAR, status);
    // ICU numbers months from 0.
    f.month = calendar->get(UCAL_MONTH, status) + 1;
    f.day = calendar->get(UCAL_DATE, status);
    f.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    f.minute = calendar->get(UCAL_MINUTE, status);
    f.second = calendar->get(UCAL_SECOND, status);
    // status accumulates over the get calls, so one test covers all of them.
    if (U_FAILURE(status)) return std::nullopt;
    return f;
}

std::int32_t offsetSeconds(platform::Date instant, const std::string& zone) {
    double unixTime = std::floor(instant.unixSeconds());
    if (!placeable(unixTime)) return 0;
    icu::GregorianCalendar* calendar = calendarFor(zone);
    if (!calendar) return 0;
    std::int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // With local set to false, the time is read as UTC. The raw and summer-time parts are in
    // milliseconds: Berlin in summer gives 3600000 + 3600000, which returns 7200.
    calendar->getTimeZone().getOffset(unixTime * 1000.0, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (raw + dst) / 1000;
}

}  // namespace courtleaf::ZoneClock
