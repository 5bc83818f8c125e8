#include <gtest/gtest.h>

#include <string>

#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include "exhibit-engine/whatsapp/WhatsAppTimeCache.h"

using namespace courtleaf;
using WhatsAppExportParser::CalendarKind;
using WhatsAppExportParser::TimeCache;

namespace {

// One wall time read by ICU alone, the same way: lenient, a repeated hour as
// its first pass, a skipped one with the offset before the change.
struct Expected {
    double unixSeconds;
    bool gap;
};

Expected byICU(const std::string& zone, int year, int month, int day, int hour, int minute) {
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(zone);
    UErrorCode status = U_ZERO_ERROR;
    UCalendar* cal = ucal_open(id.getBuffer(), id.length(), "@calendar=gregorian", UCAL_DEFAULT, &status);
    ucal_setAttribute(cal, UCAL_LENIENT, 1);
    ucal_setAttribute(cal, UCAL_REPEATED_WALL_TIME, UCAL_WALLTIME_FIRST);
    ucal_setAttribute(cal, UCAL_SKIPPED_WALL_TIME, UCAL_WALLTIME_LAST);
    ucal_clear(cal);
    ucal_setDateTime(cal, year, month - 1, day, hour, 0, 0, &status);
    const UDate millis = ucal_getMillis(cal, &status);
    ucal_setMillis(cal, millis, &status);
    const bool gap = ucal_get(cal, UCAL_HOUR_OF_DAY, &status) != hour;
    ucal_close(cal);
    EXPECT_TRUE(U_SUCCESS(status));
    return {millis / 1000.0 + minute * 60, gap};
}

}  // namespace

// Days without a clock change are worked out once, as midnight plus hours:
// every hour of a year with changes (whole-hour, half-hour and the half-hour
// change of Lord Howe) reads as ICU reads it hour by hour, and the skipped
// hours are counted.
TEST(WhatsAppTimeCache, EveryHourOfAYearAsICUReadsIt) {
    for (const std::string zone : {"Europe/Berlin", "America/St_Johns", "Asia/Kolkata", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(zone);
        TimeCache cache(zone);
        std::int64_t gaps = 0;
        const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (int month = 1; month <= 12; ++month)
            for (int day = 1; day <= days[month - 1]; ++day)
                for (int hour = 0; hour < 24; ++hour) {
                    const Expected expected = byICU(zone, 2024, month, day, hour, 30);
                    gaps += expected.gap;
                    const auto read = cache.date(CalendarKind::gregorian, 2024, month, day, hour, 30, 0);
                    ASSERT_TRUE(read) << month << "/" << day << " " << hour;
                    ASSERT_EQ(read->unixSeconds(), expected.unixSeconds) << month << "/" << day << " " << hour;
                }
        EXPECT_EQ(cache.gaps, gaps);
        if (zone == "Europe/Berlin" || zone == "America/St_Johns") {
            EXPECT_EQ(cache.gaps, 1);
        }
    }
    // A day the calendar does not have is refused, whichever path reads it.
    TimeCache cache("Europe/Berlin");
    EXPECT_FALSE(cache.date(CalendarKind::gregorian, 2025, 2, 29, 10, 0, 0));
    EXPECT_FALSE(cache.date(CalendarKind::gregorian, 2024, 3, 31, 24, 0, 0));
}
