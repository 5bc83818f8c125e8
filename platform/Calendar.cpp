/*
 * Wraps ICU to convert between instants and civil fields in IANA zones, to check and canonicalize
 * zone identifiers, and to report a zone's offset, abbreviation and next transition. It also
 * formats civil fields with a small pattern language that uses no locale. Every zone is built
 * through makeZone, which goes through canonicalZone first, so an identifier ICU does not know
 * yields none instead of a fallback zone. Each call makes its own zone and calendar, so calls
 * share nothing but the current-zone override, which a mutex guards and ScopedCurrentZone saves
 * and restores.
 */
#include "platform/Calendar.h"

#include <unicode/basictz.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform::calendar {

namespace {

icu::UnicodeString toICU(std::string_view text) {
    // The text is read as UTF-8, and its length is passed explicitly, so the view needs no
    // terminating NUL.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromICU(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::mutex overrideLock;
// Set only by ScopedCurrentZone and read by currentZone; an empty optional means the process's own
// zone applies.
std::optional<std::string> currentOverride;

// A zone ICU knows, or none (never the "Etc/Unknown" stand-in).
std::unique_ptr<icu::TimeZone> makeZone(std::string_view zoneID) {
    // createTimeZone does not fail on an unknown identifier but returns the "Etc/Unknown" zone, so
    // the identifier is checked first.
    if (!isKnownZone(zoneID)) return nullptr;
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(toICU(zoneID)));
}

std::unique_ptr<icu::GregorianCalendar> makeCalendar(std::string_view zoneID) {
    auto zone = makeZone(zoneID);
    if (!zone) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    // The calendar adopts the zone, hence release. The root locale keeps the results independent
    // of the process's default locale.
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) return nullptr;
    return calendar;
}

// Milliseconds since 1970 of an instant, when finite.
std::optional<UDate> millis(Date date) {
    // Flooring moves a negative fraction to the earlier millisecond: -0.0005 s gives -0.5 ms,
    // which becomes -1. A NaN or infinite instant gives none.
    const double ms = std::floor(date.unixSeconds() * 1000.0);
    if (!std::isfinite(ms)) return std::nullopt;
    return ms;
}

}  // namespace

bool isKnownZone(std::string_view zoneID) { return canonicalZone(zoneID).has_value(); }

std::optional<std::string> canonicalZone(std::string_view zoneID) {
    if (zoneID.empty() || zoneID.find('\0') != std::string_view::npos) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    UBool isSystemID = false;
    icu::TimeZone::getCanonicalID(toICU(zoneID), canonical, isSystemID, status);
    // isSystemID is false for custom forms such as "GMT+05:00", which ICU accepts but which are
    // not zones of its database.
    if (U_FAILURE(status) || !isSystemID) return std::nullopt;
    std::string out = fromICU(canonical);
    if (out.empty() || out == "Etc/Unknown") return std::nullopt;
    return out;
}

std::string currentZone() {
    {
        std::lock_guard<std::mutex> guard(overrideLock);
        // The lock covers only the override; the ICU default lookup below runs without it.
        if (currentOverride) return *currentOverride;
    }
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    if (zone) zone->getID(id);
    std::string text = fromICU(id);
    // A default zone that is not a known identifier, such as ICU's unknown zone, falls back to
    // "UTC".
    if (!isKnownZone(text)) return std::string(utc);
    return text;
}

ScopedCurrentZone::ScopedCurrentZone(std::string zoneID) {
    std::lock_guard<std::mutex> guard(overrideLock);
    // The previous value is restored by the destructor, so nested scopes unwind correctly only
    // when they end in reverse order.
    previous_ = currentOverride;
    currentOverride = std::move(zoneID);
}

ScopedCurrentZone::~ScopedCurrentZone() {
    std::lock_guard<std::mutex> guard(overrideLock);
    currentOverride = previous_;
}

std::optional<CivilTime> civil(Date date, std::string_view zoneID) {
    const auto ms = millis(date);
    if (!ms) return std::nullopt;
    auto calendar = makeCalendar(zoneID);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setLenient(false);
    calendar->setTime(*ms, status);
    CivilTime out;
    const int era = calendar->get(UCAL_ERA, status);
    const int year = calendar->get(UCAL_YEAR, status);
    // ICU counts BC years upward from 1: BC 1 becomes 0 and BC 2 becomes -1.
    out.year = era == icu::GregorianCalendar::AD ? year : 1 - year;
    // ICU months are 0-based.
    out.month = calendar->get(UCAL_MONTH, status) + 1;
    out.day = calendar->get(UCAL_DATE, status);
    out.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    out.minute = calendar->get(UCAL_MINUTE, status);
    out.second = calendar->get(UCAL_SECOND, status);
    out.weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
    // status accumulates across the gets, so any failed field gives none.
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

std::optional<Date> date(const CivilTime& fields, std::string_view zoneID) {
    auto calendar = makeCalendar(zoneID);
    if (!calendar) return std::nullopt;
    // Lenient mode lets overflowing fields carry over, so month 13 becomes January of the next
    // year. clear() keeps fields of the calendar's current time out of the result.
    calendar->setLenient(true);
    calendar->clear();
    // Year 0 maps to BC 1 and year -1 to BC 2, the inverse of civil().
    if (fields.year >= 1) {
        calendar->set(UCAL_ERA, icu::GregorianCalendar::AD);
        calendar->set(UCAL_YEAR, fields.year);
    } else {
        calendar->set(UCAL_ERA, icu::GregorianCalendar::BC);
        calendar->set(UCAL_YEAR, 1 - fields.year);
    }
    calendar->set(UCAL_MONTH, fields.month - 1);
    calendar->set(UCAL_DATE, fields.day);
    calendar->set(UCAL_HOUR_OF_DAY, fields.hour);
    calendar->set(UCAL_MINUTE, fields.minute);
    calendar->set(UCAL_SECOND, fields.second);
    UErrorCode status = U_ZERO_ERROR;
    const UDate ms = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date::fromUnix(ms / 1000.0);
}

std::string format(const CivilTime& fields, std::string_view pattern) {
    std::string out;
    // Only the magnitude is padded and the sign goes in front: -5 at width 3 gives "-005".
    auto digits = [&](long long value, std::size_t width) {
        const bool negative = value < 0;
        std::string text = std::to_string(negative ? -value : value);
        if (text.size() < width) text.insert(0, width - text.size(), '0');
        if (negative) out += '-';
        out += text;
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\'') {
            // Two apostrophes give one; otherwise the quoted text is copied up to the closing
            // apostrophe, or to the end when none follows.
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            const std::size_t end = pattern.find('\'', i + 1);
            const std::size_t stop = end == std::string_view::npos ? pattern.size() : end;
            out.append(pattern.substr(i + 1, stop - i - 1));
            i = end == std::string_view::npos ? pattern.size() : end + 1;
            continue;
        }
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c) ++run;
        switch (c) {
        case 'y':
            if (run == 2) {
                // The double modulo keeps the result in 0 ... 99 for negative years: 2024 gives 24
                // and -1 gives 99.
                digits(((fields.year % 100) + 100) % 100, 2);
            } else {
                // A run sets only the minimum width: year 5 with "yyyy" gives "0005", and year
                // 12345 stays "12345".
                digits(fields.year, run);
            }
            break;
        case 'M': digits(fields.month, run); break;
        case 'd': digits(fields.day, run); break;
        case 'H': digits(fields.hour, run); break;
        case 'm': digits(fields.minute, run); break;
        case 's': digits(fields.second, run); break;
        // A letter with no meaning here is copied as many times as it repeats.
        default: out.append(run, c); break;
        }
        i += run;
    }
    return out;
}

std::optional<std::string> format(Date date, std::string_view zoneID, std::string_view pattern) {
    const auto fields = civil(date, zoneID);
    if (!fields) return std::nullopt;
    return format(*fields, pattern);
}

std::optional<ZoneState> zoneState(std::string_view zoneID, Date date) {
    const auto ms = millis(date);
    if (!ms) return std::nullopt;
    auto zone = makeZone(zoneID);
    if (!zone) return std::nullopt;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // false means the instant is read as UTC. raw and dst come back in milliseconds: 3600000 and
    // 3600000 give a raw offset of 3600 s, a total of 7200 s, and daylight.
    zone->getOffset(*ms, false, raw, dst, status);
    if (U_FAILURE(status)) return std::nullopt;
    ZoneState out;
    out.rawOffsetSeconds = raw / 1000;
    out.offsetSeconds = (raw + dst) / 1000;
    out.daylight = dst != 0;
    icu::UnicodeString name;
    // A fixed locale keeps the abbreviation the same on every machine.
    zone->getDisplayName(out.daylight, icu::TimeZone::SHORT, icu::Locale("en_US_POSIX"), name);
    out.abbreviation = fromICU(name);
    return out;
}

std::optional<Date> nextTransition(std::string_view zoneID, Date after, bool inclusive) {
    const auto ms = millis(after);
    if (!ms) return std::nullopt;
    auto zone = makeZone(zoneID);
    // makeZone gives null for an unknown zone, and dynamic_cast of a null pointer gives null, so
    // that case also ends here.
    auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
    if (basic == nullptr) return std::nullopt;
    icu::TimeZoneTransition transition;
    if (!basic->getNextTransition(*ms, inclusive, transition)) return std::nullopt;
    return Date::fromUnix(transition.getTime() / 1000.0);
}

}  // namespace platform::calendar
