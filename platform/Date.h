#pragma once

#include <cmath>
#include <compare>

namespace platform {

// The one date type of the whole system: seconds since 2001-01-01 00:00:00 UTC,
// the reference instant of Apple's stores. Compared exactly; converted only at
// the edges.
struct Date {
    double seconds = 0;  // since the reference instant

    static constexpr double unixOffset = 978307200.0;  // 2001-01-01 in Unix seconds

    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - unixOffset}; }
    double unixSeconds() const { return seconds + unixOffset; }
    static Date now();

    Date operator+(double s) const { return Date{seconds + s}; }
    double operator-(Date other) const { return seconds - other.seconds; }
    friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace platform
