#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recovery-engine/sources/VantorModule.h"
#include "recovery-engine/stores/CalendarRecords.h"

namespace courtleaf {
class SQLiteReader;
}

namespace vantor {

// The store reader of Calendar ("Calendar.sqlitedb") and Reminders (the Core
// Data stores "Data-*.sqlite"). Holds no state.
class CalendarRemindersModule final : public VantorModule {
public:
    VantorAppID app() const override { return VantorAppID::calendarReminders; }
    StoreLocation storeLocation() const override;
    std::vector<StoreItem> items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                 RunControl& control) const override;

    // Events and reminders of all files, each item key once (the first wins).
    // A file without its tables is remembered and fails the read after the
    // others were read; SQLite errors, cancellation and password errors end it
    // at once.
    static CalendarRemindersData read(const std::vector<StoreFile>& files, RunControl& control);

    // One item per event, then one per reminder. All-day and floating dates
    // are shifted into the current zone (platform::calendar::currentZone()).
    static std::vector<StoreItem> storeItems(const CalendarRemindersData& data);

    static std::vector<CalendarEvent> readCalendar(courtleaf::SQLiteReader& reader, RunControl& control);
    static std::vector<ReminderRecord> readReminders(courtleaf::SQLiteReader& reader, RunControl& control);

    // The RRULE value of a Recurrence row, or none for an unknown frequency.
    static std::optional<std::string> recurrenceRule(std::int64_t frequency, std::int64_t interval, std::int64_t count,
                                                     std::optional<platform::Date> until,
                                                     const std::optional<std::string>& specifier, bool dateOnly);
    // An all-day rule's first UNTIL cut to its date.
    static std::string dateOnlyUntil(const std::string& rule, bool allDay);

    // The warning for events whose start could not be read.
    static std::string unreadableStartWarning(const std::vector<std::string>& titles);

    static constexpr double earliestTime = -63113904000.0;
    static constexpr double latestTime = 3187296000.0;
    static bool isValidTime(std::optional<double> seconds) {
        return seconds && std::isfinite(*seconds) && *seconds >= earliestTime && *seconds <= latestTime;
    }
};

}  // namespace vantor
