/*
 * Turns raw database timestamps into dates. plausibleSeconds scales nanoseconds down and checks
 * the range; date, dateAllowingZero and dateFromInteger add handling of absent and zero values on
 * top of it.
 */
#include "exhibit-engine/sqlite/AppleTimestamp.h"

#include <cmath>

namespace courtleaf {

namespace AppleTimestamp {

std::optional<double> plausibleSeconds(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // The magnitude decides, so negative nanosecond values are scaled too. Example: 7e17 becomes
    // 7e8 seconds, while 7e8 stays as it is.
    double seconds = std::fabs(value) > nanosecondThreshold ? value / 1e9 : value;
    if (!plausibleRange.contains(seconds)) return std::nullopt;
    return seconds;
}

std::optional<platform::Date> date(std::optional<double> value) {
    // Zero is taken as unset here; dateAllowingZero lets it through.
    if (!value || *value == 0) return std::nullopt;
    return dateAllowingZero(value);
}

std::optional<platform::Date> dateAllowingZero(std::optional<double> value) {
    if (!value) return std::nullopt;
    auto seconds = plausibleSeconds(*value);
    if (!seconds) return std::nullopt;
    return platform::Date{*seconds};
}

std::optional<platform::Date> dateFromInteger(std::optional<std::int64_t> integer) {
    if (!integer || *integer == 0) return std::nullopt;
    return date(std::optional<double>(static_cast<double>(*integer)));
}

}  // namespace AppleTimestamp

std::optional<double> nonNegativeValue(std::optional<double> value, double atMost) {
    // NaN fails isfinite first, so the comparisons after it never see NaN.
    if (!value || !std::isfinite(*value) || *value < 0 || *value > atMost) return std::nullopt;
    return value;
}

}  // namespace courtleaf
