#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"

// Civil time on ICU's Gregorian calendar, which counts in the Julian calendar
// before 1582-10-15 (as Apple's calendars do). Zones are named by their IANA
// identifier only, never by a path; an identifier ICU does not know is refused
// instead of being read as "Etc/Unknown". The current zone can be fixed by
// tests (ScopedCurrentZone) so that nothing depends on the machine's zone.
namespace platform::calendar {

// The civil fields of an instant in one zone. `year` is the proleptic
// astronomical year (1 BC is 0, 2 BC is -1).
struct CivilTime {
    int year = 1970;
    int month = 1;   // 1 ... 12
    int day = 1;     // 1 ... 31
    int hour = 0;    // 0 ... 23
    int minute = 0;  // 0 ... 59
    int second = 0;  // 0 ... 59, the instant's seconds floored
    int weekday = 5; // 1 (Sunday) ... 7 (Saturday)

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The zone's state at one instant.
struct ZoneState {
    int offsetSeconds = 0;  // total offset from UTC, daylight saving included
    int rawOffsetSeconds = 0;
    bool daylight = false;
    std::string abbreviation;  // ICU's short name, e.g. "GMT+1", "EST", "UTC"

    friend bool operator==(const ZoneState&, const ZoneState&) = default;
};

inline constexpr std::string_view utc = "UTC";

// Whether ICU knows the identifier as a zone of its database (custom
// "GMT+05:00" forms and "Etc/Unknown" are not known).
bool isKnownZone(std::string_view zoneID);
// The canonical identifier of a known zone; none otherwise.
std::optional<std::string> canonicalZone(std::string_view zoneID);

// The identifier of the current zone: the one a ScopedCurrentZone fixed, else
// the process's zone as ICU sees it (from TZ), "UTC" when ICU cannot tell.
std::string currentZone();

// Fixes currentZone() for the scope's life (tests, callers with a setting).
class ScopedCurrentZone {
public:
    explicit ScopedCurrentZone(std::string zoneID);
    ~ScopedCurrentZone();
    ScopedCurrentZone(const ScopedCurrentZone&) = delete;
    ScopedCurrentZone& operator=(const ScopedCurrentZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// The civil fields of `date` in the zone; none for an unknown zone or a date
// that is not finite or lies beyond the calendar's range.
std::optional<CivilTime> civil(Date date, std::string_view zoneID);

// The instant of civil fields read in the zone (lenient: a day 32 carries
// over); none for an unknown zone or fields out of range.
std::optional<Date> date(const CivilTime& fields, std::string_view zoneID);

// Formats civil fields with a fixed numeric pattern, without any locale:
// y, M, d, H, m, s runs (the run's length is the least number of digits;
// "yy" is the year's last two digits), text between apostrophes copied, two
// apostrophes as one, every other character copied. A negative year gets "-".
std::string format(const CivilTime& fields, std::string_view pattern);
// The same for an instant in a zone; none when the zone is unknown.
std::optional<std::string> format(Date date, std::string_view zoneID, std::string_view pattern);

// The zone's offset, daylight flag and abbreviation at an instant.
std::optional<ZoneState> zoneState(std::string_view zoneID, Date date);

// The first instant after `after` (or at it, when `inclusive`) at which the
// zone's offset or daylight flag changes; none when there is none or the zone
// is unknown.
std::optional<Date> nextTransition(std::string_view zoneID, Date after, bool inclusive = false);

}  // namespace platform::calendar
