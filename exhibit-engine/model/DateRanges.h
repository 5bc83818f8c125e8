#pragma once

#include "exhibit-engine/model/ExhibitRecords.h"
#include "platform/Date.h"

// Calendar days as closed ranges of instants in a time zone (Gregorian
// calendar set to the zone), and a day read in one zone carried to another.
namespace courtleaf::DateRanges {

struct DayComponents {
    int year = 1970;
    int month = 1;  // 1...12
    int day = 1;
    friend bool operator==(const DayComponents&, const DayComponents&) = default;
};

struct DayRange {
    platform::Date start;  // first instant of the first day
    platform::Date end;    // the last representable instant before the next day
    friend bool operator==(const DayRange&, const DayRange&) = default;
};

DayComponents dayComponents(platform::Date date, const ZoneRef& zone);
// 12:00 of the day in the zone; 1970-01-01 00:00:00 UTC when it cannot be formed.
platform::Date noon(const DayComponents& day, const ZoneRef& zone);
// Either order.
DayRange wholeDays(platform::Date from, platform::Date to, const ZoneRef& zone);
platform::Date sameDay(platform::Date date, const ZoneRef& readIn, const ZoneRef& zone);
DayRange wholeDays(platform::Date from, platform::Date to, const ZoneRef& readIn, const ZoneRef& zone);
DayRange wholeDays(const DayComponents& fromDay, const DayComponents& toDay, const ZoneRef& zone);

}  // namespace courtleaf::DateRanges
