/*
 * Maps each import-window choice to its stored name, its label, its short date pattern and, for
 * the day-period choice, the hours it allows. fromName reverses toString by scanning the all*
 * arrays, so each parser accepts exactly the names toString gives for the enumerators listed
 * there.
 */
#include "exhibit-engine/whatsapp/WhatsAppChoices.h"

namespace courtleaf {

namespace {

// Linear scan comparing each value's toString name with the text; the match is exact and
// case-sensitive, so "Night" or " night" gives no value, and the first listed value with that name
// wins.
template <typename E, std::size_t N>
std::optional<E> fromName(std::string_view text, const std::array<E, N>& all) {
    for (E e : all)
        if (toString(e) == text) return e;
    return std::nullopt;
}

}  // namespace

std::string_view toString(WhatsAppDayPeriodChoice choice) {
    switch (choice) {
        case WhatsAppDayPeriodChoice::beforeNoon: return "beforeNoon";
        case WhatsAppDayPeriodChoice::afterNoon: return "afterNoon";
        case WhatsAppDayPeriodChoice::night: return "night";
        case WhatsAppDayPeriodChoice::midday: return "midday";
        case WhatsAppDayPeriodChoice::notATimeWord: return "notATimeWord";
    }
    // Reached only by a value outside the named cases, such as an integer cast to the enum; every
    // listed enumerator returns from the switch.
    return "";
}

std::string_view toString(WhatsAppCalendarChoice choice) {
    switch (choice) {
        case WhatsAppCalendarChoice::automatic: return "automatic";
        case WhatsAppCalendarChoice::gregorian: return "gregorian";
        case WhatsAppCalendarChoice::buddhist: return "buddhist";
        case WhatsAppCalendarChoice::hijri: return "hijri";
        case WhatsAppCalendarChoice::persian: return "persian";
    }
    return "";
}

std::string_view toString(WhatsAppDateOrder order) {
    switch (order) {
        case WhatsAppDateOrder::dayMonthYear: return "dayMonthYear";
        case WhatsAppDateOrder::monthDayYear: return "monthDayYear";
        case WhatsAppDateOrder::yearMonthDay: return "yearMonthDay";
    }
    return "";
}

std::optional<WhatsAppDayPeriodChoice> dayPeriodChoiceFromString(std::string_view text) {
    return fromName(text, allDayPeriodChoices);
}
std::optional<WhatsAppCalendarChoice> calendarChoiceFromString(std::string_view text) {
    return fromName(text, allCalendarChoices);
}
std::optional<WhatsAppDateOrder> dateOrderFromString(std::string_view text) { return fromName(text, allDateOrders); }

std::string_view title(WhatsAppDayPeriodChoice choice) {
    switch (choice) {
        case WhatsAppDayPeriodChoice::beforeNoon: return "Morning (AM)";
        case WhatsAppDayPeriodChoice::afterNoon: return "Afternoon or evening (PM)";
        case WhatsAppDayPeriodChoice::night: return "Night (around midnight)";
        case WhatsAppDayPeriodChoice::midday: return "Midday (around noon)";
        case WhatsAppDayPeriodChoice::notATimeWord: return "Not about the time of day (24-hour clock)";
    }
    return "";
}

std::string_view title(WhatsAppCalendarChoice choice) {
    switch (choice) {
        case WhatsAppCalendarChoice::automatic: return "Work it out from the file";
        // The year in each label is the same year counted in that calendar, so the user can tell
        // the calendars apart by the number they see in the file.
        case WhatsAppCalendarChoice::gregorian: return "Gregorian (2024)";
        case WhatsAppCalendarChoice::buddhist: return "Buddhist (2567)";
        case WhatsAppCalendarChoice::hijri: return "Hijri (1445)";
        case WhatsAppCalendarChoice::persian: return "Persian (1402)";
    }
    return "";
}

std::string_view title(WhatsAppDateOrder order) {
    switch (order) {
        case WhatsAppDateOrder::dayMonthYear: return "Day / month / year (for example 31/12/2025)";
        case WhatsAppDateOrder::monthDayYear: return "Month / day / year (for example 12/31/2025)";
        case WhatsAppDateOrder::yearMonthDay: return "Year / month / day (for example 2025-12-31)";
    }
    return "";
}

std::string_view pattern(WhatsAppDateOrder order) {
    switch (order) {
        case WhatsAppDateOrder::dayMonthYear: return "day/month/year";
        case WhatsAppDateOrder::monthDayYear: return "month/day/year";
        case WhatsAppDateOrder::yearMonthDay: return "year/month/day";
    }
    return "";
}

// Bit h stands for hour h, as in these examples: 0x000fff sets bits 0 to 11 (midnight to 11
// o'clock), 0xfff000 sets bits 12 to 23, 0xfc003f sets bits 0 to 5 and 18 to 23 (both sides of
// midnight), and 0x00fc00 sets bits 10 to 15.
std::uint32_t hourMask(WhatsAppDayPeriodChoice choice) {
    switch (choice) {
        case WhatsAppDayPeriodChoice::beforeNoon: return 0x000fff;
        case WhatsAppDayPeriodChoice::afterNoon: return 0xfff000;
        case WhatsAppDayPeriodChoice::night: return 0xfc003f;
        case WhatsAppDayPeriodChoice::midday: return 0x00fc00;
        case WhatsAppDayPeriodChoice::notATimeWord: return 0xffffff;
    }
    // A value outside the named cases allows every hour, the same as notATimeWord.
    return 0xffffff;
}

}  // namespace courtleaf
