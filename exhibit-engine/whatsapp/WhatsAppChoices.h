#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The three reading choices the user makes in the import window, with their
// stored names (the case names), their labels and, for the day-period choice,
// the hours the answer allows.
namespace courtleaf {

enum class WhatsAppDayPeriodChoice { beforeNoon, afterNoon, night, midday, notATimeWord };
enum class WhatsAppCalendarChoice { automatic, gregorian, buddhist, hijri, persian };
enum class WhatsAppDateOrder { dayMonthYear, monthDayYear, yearMonthDay };

inline constexpr std::array<WhatsAppDayPeriodChoice, 5> allDayPeriodChoices = {
    WhatsAppDayPeriodChoice::beforeNoon, WhatsAppDayPeriodChoice::afterNoon, WhatsAppDayPeriodChoice::night,
    WhatsAppDayPeriodChoice::midday, WhatsAppDayPeriodChoice::notATimeWord};
inline constexpr std::array<WhatsAppCalendarChoice, 5> allCalendarChoices = {
    WhatsAppCalendarChoice::automatic, WhatsAppCalendarChoice::gregorian, WhatsAppCalendarChoice::buddhist,
    WhatsAppCalendarChoice::hijri, WhatsAppCalendarChoice::persian};
inline constexpr std::array<WhatsAppDateOrder, 3> allDateOrders = {
    WhatsAppDateOrder::dayMonthYear, WhatsAppDateOrder::monthDayYear, WhatsAppDateOrder::yearMonthDay};

std::string_view toString(WhatsAppDayPeriodChoice choice);
std::string_view toString(WhatsAppCalendarChoice choice);
std::string_view toString(WhatsAppDateOrder order);
// Exact case names only; anything else gives no value.
std::optional<WhatsAppDayPeriodChoice> dayPeriodChoiceFromString(std::string_view text);
std::optional<WhatsAppCalendarChoice> calendarChoiceFromString(std::string_view text);
std::optional<WhatsAppDateOrder> dateOrderFromString(std::string_view text);

std::string_view title(WhatsAppDayPeriodChoice choice);
std::string_view title(WhatsAppCalendarChoice choice);
std::string_view title(WhatsAppDateOrder order);
// The short form used inside notes ("day/month/year").
std::string_view pattern(WhatsAppDateOrder order);
// Hour mask of the answer: bit h set for hour h of the 24-hour clock.
std::uint32_t hourMask(WhatsAppDayPeriodChoice choice);

}  // namespace courtleaf
