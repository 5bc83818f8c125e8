/*
 * Tests platform::calendar, which turns a Date into civil fields in a named time zone and back,
 * formats fields with fixed numeric patterns, checks and canonicalises zone names, reports offsets
 * and daylight transitions, and lets a scope fix the current zone. The first cases show that Date
 * counts seconds from 2001-01-01 00:00 UTC, so 1970-01-01 is at -978307200. Unknown zones and
 * non-finite dates give an empty optional rather than an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/Calendar.h"

using namespace platform;
namespace cal = platform::calendar;

TEST(Calendar, CivilFieldsInUTCAndZones) {
    struct Case {
        double seconds;
        const char* zone;
        const char* expected;
    };
    const Case cases[] = {
        {0, "UTC", "2001-01-01 00:00:00"},
        {-0.5, "UTC", "2000-12-31 23:59:59"},  // seconds floored
        {-978307200.0, "UTC", "1970-01-01 00:00:00"},
        {710985600.0, "GMT", "2023-07-14 00:00:00"},
        {-425088000.0, "GMT", "1987-07-14 00:00:00"},
        // Julian before 1582-10-15, as the platform's calendar counts.
        {-63097315200.0, "GMT", "0001-07-14 00:00:00"},
        {-13197600000.0, "UTC", "1582-10-15 00:00:00"},
        {-13197600000.0 - 86400, "UTC", "1582-10-04 00:00:00"},
        {733622400.0, "Europe/Paris", "2024-04-01 02:00:00"},
        {733622400.0, "Asia/Tokyo", "2024-04-01 09:00:00"},
        {733622400.0, "America/New_York", "2024-03-31 20:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " " + c.zone);
        EXPECT_EQ(cal::format(Date{c.seconds}, c.zone, "yyyy-MM-dd HH:mm:ss"), std::optional<std::string>(c.expected));
    }
}

TEST(Calendar, RoundTripsCivilFields) {
    for (const char* zone : {"UTC", "Europe/Paris", "Asia/Tokyo", "America/Los_Angeles"}) {
        for (double s : {0.0, 733622400.0, -425088000.0, 1e9}) {
            const auto fields = cal::civil(Date{s}, zone);
            ASSERT_TRUE(fields);
            // Each civil result turned back in the same zone must give the very same Date, for
            // zones on both sides of UTC and for dates before and after the epoch.
            EXPECT_EQ(cal::date(*fields, zone), std::optional<Date>(Date{s})) << zone << " " << s;
        }
    }
}

TEST(Calendar, UnknownZonesAndImpossibleDatesGiveNothing) {
    // Rejected: empty, unknown and offset-style names, and strings shaped like file paths, even
    // one that points at a real zone file.
    for (const char* zone : {"", "Mars/Olympus", "Etc/Unknown", "GMT+05:00", "../../etc/passwd", "/usr/share/zoneinfo/UTC"}) {
        SCOPED_TRACE(zone);
        EXPECT_FALSE(cal::isKnownZone(zone));
        EXPECT_FALSE(cal::civil(Date{0}, zone));
        EXPECT_FALSE(cal::zoneState(zone, Date{0}));
    }
    EXPECT_TRUE(cal::isKnownZone("Europe/Paris"));
    EXPECT_TRUE(cal::isKnownZone("UTC"));
    // An alias is accepted and mapped to its canonical name.
    EXPECT_EQ(cal::canonicalZone("US/Eastern"), std::optional<std::string>("America/New_York"));
    // Infinite and NaN dates give no civil fields.
    EXPECT_FALSE(cal::civil(Date{std::numeric_limits<double>::infinity()}, "UTC"));
    EXPECT_FALSE(cal::civil(Date{std::nan("")}, "UTC"));
}

TEST(Calendar, PatternsAreFixedAndNumeric) {
    // yyyy pads year 987 to 0987, yy keeps only 87, single letters are unpadded, quoted text is
    // literal and '' gives one quote mark.
    const cal::CivilTime t{987, 7, 4, 3, 5, 9, 1};
    EXPECT_EQ(cal::format(t, "yyyy-MM-dd'T'HH:mm:ss"), "0987-07-04T03:05:09");
    EXPECT_EQ(cal::format(t, "yyyyMMdd'T'HHmmss'Z'"), "09870704T030509Z");
    EXPECT_EQ(cal::format(t, "yy/M/d H:m:s ''x''"), "87/7/4 3:5:9 'x'");
    // A negative year keeps its sign and is padded after it: -0044.
    EXPECT_EQ(cal::format(cal::CivilTime{-44, 3, 15, 0, 0, 0, 1}, "yyyy-MM-dd"), "-0044-03-15");
}

TEST(Calendar, OffsetsDaylightAndTransitions) {
    // 2024-01-15 12:00 UTC and 2024-07-15 12:00 UTC.
    const Date winter = Date::fromUnix(1705320000), summer = Date::fromUnix(1721044800);
    const auto w = cal::zoneState("Europe/Paris", winter), s = cal::zoneState("Europe/Paris", summer);
    ASSERT_TRUE(w && s);
    EXPECT_EQ(w->offsetSeconds, 3600);
    EXPECT_FALSE(w->daylight);
    EXPECT_EQ(s->offsetSeconds, 7200);
    EXPECT_TRUE(s->daylight);
    EXPECT_FALSE(s->abbreviation.empty());
    // UTC always has offset 0, in summer as well.
    EXPECT_EQ(cal::zoneState("UTC", summer)->offsetSeconds, 0);

    // Paris leaves winter time at 2024-03-31 01:00 UTC and returns at 2024-10-27 01:00 UTC.
    EXPECT_EQ(cal::nextTransition("Europe/Paris", winter), std::optional<Date>(Date::fromUnix(1711846800)));
    EXPECT_EQ(cal::nextTransition("Europe/Paris", summer), std::optional<Date>(Date::fromUnix(1729990800)));
    // With the third argument true, a transition exactly at the given instant is returned itself,
    // not the next one.
    EXPECT_EQ(cal::nextTransition("Europe/Paris", Date::fromUnix(1711846800), true),
              std::optional<Date>(Date::fromUnix(1711846800)));
    // Tokyo has no daylight saving, so there is no next transition.
    EXPECT_FALSE(cal::nextTransition("Asia/Tokyo", summer));
}

TEST(Calendar, CurrentZoneCanBeFixed) {
    const std::string before = cal::currentZone();
    EXPECT_TRUE(cal::isKnownZone(before));
    {
        // Scoped overrides nest: each one restores the zone that was current when it was made.
        cal::ScopedCurrentZone fixed("Asia/Tokyo");
        EXPECT_EQ(cal::currentZone(), "Asia/Tokyo");
        {
            cal::ScopedCurrentZone inner("Europe/Paris");
            EXPECT_EQ(cal::currentZone(), "Europe/Paris");
        }
        EXPECT_EQ(cal::currentZone(), "Asia/Tokyo");
    }
    EXPECT_EQ(cal::currentZone(), before);
}
