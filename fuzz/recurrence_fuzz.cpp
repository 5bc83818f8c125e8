// libFuzzer target for the recurrence rules of the Calendar database: numbers
// and a specifier text from the input give no rule or a value made only of the
// characters an RRULE value may hold here (never CR, LF or ":"), and the
// all-day cut keeps that true. Anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recovery-engine/stores/CalendarRemindersModule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t numbers[3] = {0, 0, 0};
    double until = 0;
    const std::size_t head = sizeof numbers + sizeof until + 2;
    if (size < head) return 0;
    std::memcpy(numbers, data, sizeof numbers);
    std::memcpy(&until, data + sizeof numbers, sizeof until);
    const bool hasUntil = data[sizeof numbers + sizeof until] & 1;
    const bool dateOnly = data[sizeof numbers + sizeof until + 1] & 1;
    const std::string specifier(reinterpret_cast<const char*>(data + head), size - head);
    // Small frequencies are the interesting ones.
    const std::int64_t frequency = numbers[0] % 6;
    const auto rule = vantor::CalendarRemindersModule::recurrenceRule(
        frequency, numbers[1], numbers[2], hasUntil ? std::optional<platform::Date>(platform::Date{until}) : std::nullopt,
        specifier, dateOnly);
    if (!rule) return 0;
    static const std::string allowed = "0123456789-,+ABCDEFGHIJKLMNOPQRSTUVWXYZ=;";
    for (const bool allDay : {false, true}) {
        const std::string cut = vantor::CalendarRemindersModule::dateOnlyUntil(*rule, allDay);
        if (cut.find_first_not_of(allowed) != std::string::npos) std::abort();
        if (cut.rfind("FREQ=", 0) != 0) std::abort();
    }
    return 0;
}
