#include "exhibit-engine/model/DateRanges.h"

#include <cmath>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace courtleaf::DateRanges {

namespace {

// ICU's instants are milliseconds since 1970; the calendar is only given
// finite instants inside its own range (about ±1.8e17 ms).
constexpr double maxICUMillis = 1.8e17;

double toICU(platform::Date d) {
    const double ms = d.unixSeconds() * 1000.0;
    if (!std::isfinite(ms)) return 0;
    return std::clamp(ms, -maxICUMillis, maxICUMillis);
}

platform::Date fromICU(double ms) { return platform::Date::fromUnix(ms / 1000.0); }

std::unique_ptr<icu::GregorianCalendar> calendar(const ZoneRef& zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto cal = std::make_unique<icu::GregorianCalendar>(zone.zone(), status);
    if (U_FAILURE(status)) return nullptr;
    return cal;
}

// The first instant of the day of `d`, `laterDays` days on. A midnight the
// clocks skip (São Paulo, 4 November 2018) begins the day at the first valid
// time after it; a day the zone skips entirely (Apia, 30 December 2011) is
// passed over to the next one.
std::optional<double> startOfDay(platform::Date d, const ZoneRef& zone, int laterDays = 0) {
    auto cal = calendar(zone);
    if (!cal) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(toICU(d), status);
    const int32_t y = cal->get(UCAL_EXTENDED_YEAR, status), m = cal->get(UCAL_MONTH, status),
                  day = cal->get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
    cal->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    cal->clear();
    cal->set(UCAL_EXTENDED_YEAR, y);
    cal->set(UCAL_MONTH, m);
    cal->set(UCAL_DATE, day + laterDays);
    cal->set(UCAL_HOUR_OF_DAY, 0);
    const UDate start = cal->getTime(status);
    if (U_FAILURE(status) || !std::isfinite(start)) return std::nullopt;
    return start;
}

}  // namespace

DayComponents dayComponents(platform::Date date, const ZoneRef& zone) {
    auto cal = calendar(zone);
    if (!cal) return {};
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(toICU(date), status);
    int32_t year = cal->get(UCAL_EXTENDED_YEAR, status);
    const int32_t month = cal->get(UCAL_MONTH, status) + 1, day = cal->get(UCAL_DATE, status);
    if (U_FAILURE(status)) return {};
    return {year, month, day};
}

platform::Date noon(const DayComponents& day, const ZoneRef& zone) {
    const platform::Date epoch = platform::Date::fromUnix(0);
    auto cal = calendar(zone);
    if (!cal) return epoch;
    cal->setLenient(false);
    cal->clear();
    cal->set(UCAL_EXTENDED_YEAR, day.year);
    cal->set(UCAL_MONTH, day.month - 1);
    cal->set(UCAL_DATE, day.day);
    cal->set(UCAL_HOUR_OF_DAY, 12);
    UErrorCode status = U_ZERO_ERROR;
    const UDate t = cal->getTime(status);
    if (U_FAILURE(status) || !std::isfinite(t)) return epoch;
    return fromICU(t);
}

DayRange wholeDays(platform::Date from, platform::Date to, const ZoneRef& zone) {
    const platform::Date early = std::min(from, to), late = std::max(from, to);
    const double start = startOfDay(early, zone).value_or(toICU(early));
    const double lastStart = startOfDay(late, zone).value_or(toICU(late));
    // The start of the next calendar day (not the last start plus one day of
    // wall time, which after a skipped midnight would reach into that day).
    const double next = startOfDay(late, zone, 1).value_or(lastStart + 86400000.0);
    const platform::Date nextStart = fromICU(next);
    return {fromICU(start), platform::Date{std::nextafter(nextStart.seconds, -INFINITY)}};
}

platform::Date sameDay(platform::Date date, const ZoneRef& readIn, const ZoneRef& zone) {
    return noon(dayComponents(date, readIn), zone);
}

DayRange wholeDays(platform::Date from, platform::Date to, const ZoneRef& readIn, const ZoneRef& zone) {
    return wholeDays(sameDay(from, readIn, zone), sameDay(to, readIn, zone), zone);
}

DayRange wholeDays(const DayComponents& fromDay, const DayComponents& toDay, const ZoneRef& zone) {
    return wholeDays(noon(fromDay, zone), noon(toDay, zone), zone);
}

}  // namespace courtleaf::DateRanges
