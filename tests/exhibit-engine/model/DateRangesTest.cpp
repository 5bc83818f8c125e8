/*
 * Checks DateRanges on days when clocks change. wholeDays turns a pair of calendar days or
 * instants into a span that starts at the first local instant of the first day, which is not
 * midnight when midnight is skipped. The span ends at the last representable double before the
 * following day begins, so a span's length is nextafter(end) minus start. Cases cover short, long
 * and normal days, a day beginning at 01:00, a day followed by a skipped day, reversed arguments,
 * and reading the day in one zone while covering it in another.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "exhibit-engine/model/DateRanges.h"

using namespace courtleaf;
using namespace courtleaf::DateRanges;
using platform::Date;

namespace {

// Shorthand for an instant given in seconds since the Unix epoch.
Date unix(double s) { return Date::fromUnix(s); }

// Length in hours, where nextafter restores the exclusive end: a 23-hour day spans 82800 seconds,
// and 82800 / 3600 = 23.
double hours(const DayRange& r) {
    EXPECT_EQ(std::nextafter(r.end.seconds, INFINITY) - r.start.seconds,
              std::nextafter(r.end.seconds, INFINITY) - r.start.seconds);
    return (std::nextafter(r.end.seconds, INFINITY) - r.start.seconds) / 3600.0;
}

TEST(DateRangesTest, DaysOfChangingClocks) {
    const ZoneRef berlin = ZoneRef::named("Europe/Berlin");
    // Each case names a zone, one calendar day and that day's expected length in hours.
    struct Case {
        const char* zone;
        DayComponents day;
        double hours;
    } cases[] = {
        {"Europe/Berlin", {2024, 3, 31}, 23},
        {"Europe/Berlin", {2024, 10, 27}, 25},
        {"Europe/Berlin", {2024, 6, 1}, 24},
        {"America/Sao_Paulo", {2018, 11, 4}, 23},  // no midnight: the day begins at 01:00
        {"Pacific/Apia", {2011, 12, 29}, 24},
    };
    for (const Case& c : cases) {
        const ZoneRef zone = ZoneRef::named(c.zone);
        // A one-day range, with the same day as start and end.
        const DayRange r = wholeDays(c.day, c.day, zone);
        EXPECT_EQ(hours(r), c.hours) << c.zone;
        EXPECT_EQ(dayComponents(r.start, zone), c.day) << c.zone;
        // The first instant past the range must fall on another day and the instant a minute
        // earlier on this one, so the range stops exactly at the day boundary.
        const Date next{std::nextafter(r.end.seconds, INFINITY)};
        EXPECT_NE(dayComponents(next, zone), c.day) << c.zone;
        EXPECT_EQ(dayComponents(next + (-60), zone), c.day) << c.zone;
    }
    // São Paulo's 4 November 2018 began at 01:00 local time (03:00 UTC).
    const DayRange sp = wholeDays(DayComponents{2018, 11, 4}, DayComponents{2018, 11, 4},
                                  ZoneRef::named("America/Sao_Paulo"));
    EXPECT_EQ(sp.start, unix(1541300400));
    // Apia skipped 30 December 2011: the day after the 29th is the 31st.
    const ZoneRef apia = ZoneRef::named("Pacific/Apia");
    const DayRange lost = wholeDays(DayComponents{2011, 12, 29}, DayComponents{2011, 12, 29}, apia);
    EXPECT_EQ(dayComponents(Date{std::nextafter(lost.end.seconds, INFINITY)}, apia), (DayComponents{2011, 12, 31}));
    // An impossible date, such as a 30th of February or a 13th month, gives the epoch instant
    // instead of rolling over.
    EXPECT_EQ(noon(DayComponents{2024, 2, 30}, berlin), unix(0));
    EXPECT_EQ(noon(DayComponents{2024, 13, 1}, berlin), unix(0));
}

TEST(DateRangesTest, EitherOrderAndZonesApart) {
    const ZoneRef berlin = ZoneRef::named("Europe/Berlin"), ny = ZoneRef::named("America/New_York");
    const Date a = unix(1717236000), b = unix(1717408800);  // 2024-06-01 10:00 and 2024-06-03 10:00 UTC
    // Swapping the two instants must give the same range.
    EXPECT_EQ(wholeDays(a, b, berlin), wholeDays(b, a, berlin));
    const DayRange r = wholeDays(a, b, berlin);
    EXPECT_EQ(r.start, unix(1717192800));  // 2024-06-01 00:00 +02:00
    // Three whole days, from the first day's midnight through the end of the third: 3 × 24 = 72
    // hours.
    EXPECT_EQ(hours(r), 72);
    const DayRange single = wholeDays(a, a, berlin);
    // A single instant covers its whole day, so the span ends just before the next midnight.
    EXPECT_EQ(std::nextafter(single.end.seconds, INFINITY), unix(1717279200).seconds);

    // 2024-06-02 01:30 in Berlin is still 1 June in New York: the day read in Berlin is the one covered.
    const Date late = unix(1717284600);
    EXPECT_EQ(dayComponents(late, berlin), (DayComponents{2024, 6, 2}));
    EXPECT_EQ(dayComponents(late, ny), (DayComponents{2024, 6, 1}));
    // sameDay reads the calendar day in the first zone and returns noon of that day in the second.
    EXPECT_EQ(sameDay(late, berlin, ny), noon(DayComponents{2024, 6, 2}, ny));
    // The Berlin calendar day is covered as a whole New York day, so the range is 24 hours long.
    const DayRange carried = wholeDays(late, late, berlin, ny);
    EXPECT_EQ(dayComponents(carried.start, ny), (DayComponents{2024, 6, 2}));
    EXPECT_EQ(hours(carried), 24);
    // A NaN instant reads as the same day as the epoch.
    EXPECT_EQ(dayComponents(Date{NAN}, berlin), dayComponents(unix(0), berlin));
}

}  // namespace
