#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Date.h"

namespace courtleaf {

// Wall-clock facts of an instant in a named time zone (an IANA identifier such
// as "Europe/Berlin"), through ICU's Gregorian calendar. An unknown identifier
// reads as UTC. Any thread.
namespace ZoneClock {

struct Fields {
    int year = 0;  // proleptic Gregorian year (1 BC is 0)
    int month = 0;  // 1-12
    int day = 0;    // 1-31
    int hour = 0, minute = 0, second = 0;  // whole seconds; the fraction is dropped
};

// The calendar fields of the instant in the zone; none when the instant is not
// finite or lies outside the calendar's range.
std::optional<Fields> fields(platform::Date instant, const std::string& zone);

// The zone's offset from UTC at the instant, summer time included, in seconds
// (0 for an instant the calendar cannot place).
std::int32_t offsetSeconds(platform::Date instant, const std::string& zone);

}  // namespace ZoneClock

}  // namespace courtleaf
