#pragma once

#include <cstdint>
#include <optional>

#include "platform/Date.h"

namespace courtleaf {

// Timestamps of Apple's databases: seconds, or nanoseconds, since 2001-01-01
// 00:00:00 UTC. Implausible values (outside 1970-01-01 ... 2102-01-02) are
// refused rather than shown as absurd dates. This range belongs to the stores'
// timestamps; the photo engine's plausible asset dates are a separate rule.
namespace AppleTimestamp {

struct Range {
    double lower;  // seconds from the reference date, included
    double upper;  // included
    bool contains(double seconds) const { return seconds >= lower && seconds <= upper; }
};

inline constexpr Range plausibleRange{-978307200.0, 3187296000.0};

// Magnitudes above this are nanoseconds.
inline constexpr double nanosecondThreshold = 100000000000.0;

// Seconds (nanoseconds converted) when plausible; none otherwise.
std::optional<double> plausibleSeconds(double value);

// Absent, 0 and non-finite values give none.
std::optional<platform::Date> date(std::optional<double> value);
// The same, but 0 gives the reference date itself.
std::optional<platform::Date> dateAllowingZero(std::optional<double> value);
// An integer column (`date(integer:)`): absent and 0 give none; otherwise
// as `date`. Named apart because an optional double and an optional integer
// would make `date(1.0)` ambiguous.
std::optional<platform::Date> dateFromInteger(std::optional<std::int64_t> integer);

}  // namespace AppleTimestamp

// The value when it is finite and lies from 0 to `atMost` (both included).
std::optional<double> nonNegativeValue(std::optional<double> value, double atMost);

}  // namespace courtleaf
