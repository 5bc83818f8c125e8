#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "exhibit-engine/whatsapp/WhatsAppVocabulary.h"
#include "platform/Date.h"

#include <unicode/ucal.h>

// Wall-clock times of one chat read as instants in the zone the user chose,
// through ICU's Gregorian, Umm al-Qura and Persian calendars. A skipped hour
// is read with the offset before the change, a repeated hour as its first
// pass. A day without a clock change is worked out once; the hours of a day
// with one are worked out one by one and kept.
namespace courtleaf::WhatsAppExportParser {

class TimeCache {
public:
    // Throws std::invalid_argument for a zone ICU does not know.
    explicit TimeCache(const std::string& zone);
    ~TimeCache();
    TimeCache(const TimeCache&) = delete;
    TimeCache& operator=(const TimeCache&) = delete;

    const std::string& zone() const { return zone_; }
    UCalendar* calendar(CalendarKind kind);

    // The instant, or nothing when the calendar has no such date.
    std::optional<platform::Date> date(CalendarKind kind, std::int64_t year, std::int64_t month, std::int64_t day,
                                       std::int64_t hour, std::int64_t minute, std::int64_t second);
    // The later of two instants that show the same wall-clock time, not before the bound.
    std::optional<platform::Date> laterOccurrence(platform::Date instant, std::int64_t hour, std::int64_t minute,
                                                  platform::Date notBefore);
    // The zone's Gregorian year at an instant.
    std::int64_t gregorianYear(platform::Date instant);

    std::int64_t gaps = 0;
    std::int64_t repeatedHourTimes = 0;

private:
    struct Hour {
        double base;  // Unix seconds
        bool gap;
    };
    // A day whose clock runs evenly (no change of offset from its midnight to
    // well past its end): every hour of it is its midnight plus whole hours.
    struct Day {
        double midnight = 0;  // Unix seconds
        bool even = false;
    };
    const Day& day(CalendarKind kind, std::int64_t year, std::int64_t month, std::int64_t dayOfMonth,
                   std::int64_t key);
    std::optional<platform::Date> hourByCalendar(CalendarKind kind, std::int64_t year, std::int64_t month,
                                                 std::int64_t dayOfMonth, std::int64_t hour, std::int64_t key,
                                                 double offset);
    std::string zone_;
    std::map<CalendarKind, UCalendar*> calendars_;
    std::unordered_map<std::int64_t, Day> days_;
    // The day asked last (headers come day by day); the map keeps its address.
    std::int64_t lastDayKey_ = -1;
    const Day* lastDay_ = nullptr;
    std::unordered_map<std::int64_t, Hour> hours_;
    std::unordered_set<std::int64_t> repeatedHours_;
};

}  // namespace courtleaf::WhatsAppExportParser
