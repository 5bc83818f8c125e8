/*
 * Builds the short texts that the PDF, workbook and text file share: whole-second timestamps, zone
 * and offset labels, service and source names, attachment counts, byte sizes and durations.
 * WholeSecondDateFormatter wraps one ICU SimpleDateFormat in a shared State, so copies reuse a
 * single formatter behind one mutex. The DocumentTexts functions are pure text builders with no
 * shared state. offsetAt feeds offsetText and zoneText, and serviceDisplayName builds on
 * serviceName.
 */
#include "exhibit-engine/bundle/DocumentTexts.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

struct WholeSecondDateFormatter::State {
    std::mutex lock;
    std::unique_ptr<icu::SimpleDateFormat> formatter;
};

// When ICU fails to build the pattern formatter, state_ keeps a null formatter and every later
// format() returns an empty string.
WholeSecondDateFormatter WholeSecondDateFormatter::make(const std::string& format, const ZoneRef& timeZone) {
    WholeSecondDateFormatter f;
    f.pattern_ = format;
    f.state_ = std::make_shared<State>();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale posix("en_US_POSIX");
    auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(format), posix, status);
    if (U_SUCCESS(status)) {
        // The calendar is adopted by the formatter only on success; on failure it is deleted here
        // so it is not leaked.
        auto* calendar = new icu::GregorianCalendar(timeZone.zone(), posix, status);
        if (U_SUCCESS(status)) {
            formatter->adoptCalendar(calendar);
        } else {
            delete calendar;
        }
        // Sets the zone on the formatter as well as on its adopted calendar, so output is in the
        // requested zone whichever calendar is in use.
        formatter->setTimeZone(timeZone.zone());
        f.state_->formatter = std::move(formatter);
    }
    return f;
}

std::string WholeSecondDateFormatter::format(platform::Date date) const {
    if (!state_ || !state_->formatter) return {};
    double seconds = date.seconds;
    // Flooring rather than truncating keeps dates before the epoch rounding down too: 12.9 becomes
    // 12 and -0.5 becomes -1. NaN and infinities pass through unchanged.
    if (std::isfinite(seconds)) seconds = std::floor(seconds);
    // Shifts the platform seconds by Date::unixOffset and scales them to the milliseconds since
    // 1970 that ICU's format() takes.
    const double unixMillis = (seconds + platform::Date::unixOffset) * 1000.0;
    icu::UnicodeString text;
    {
        // Copies of the formatter share one ICU object, so concurrent format() calls are
        // serialised here.
        std::lock_guard guard(state_->lock);
        state_->formatter->format(unixMillis, text);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

WholeSecondDateFormatter exportTimestampFormatter(const ZoneRef& timeZone) {
    return WholeSecondDateFormatter::make("yyyy-MM-dd HH:mm:ss zzz", timeZone);
}

std::string serviceName(Service service) {
    switch (service) {
        case Service::iMessage: return "iMessage";
        case Service::sms: return "SMS";
        case Service::rcs: return "RCS";
        case Service::unknown: return "Unknown";
        case Service::whatsApp: return "WhatsApp";
    }
    // Reached only for a value outside the listed enumerators.
    return "Unknown";
}

// Anything other than a4 reads as "usLetter"; exhibitPageSizeFromString below matches these exact,
// case-sensitive strings and returns nullopt for any other text.
std::string_view toString(ExhibitPageSize size) { return size == ExhibitPageSize::a4 ? "a4" : "usLetter"; }

std::optional<ExhibitPageSize> exhibitPageSizeFromString(std::string_view text) {
    if (text == "a4") return ExhibitPageSize::a4;
    if (text == "usLetter") return ExhibitPageSize::usLetter;
    return std::nullopt;
}

PageDimensions pageDimensions(ExhibitPageSize size) {
    // Any size other than a4 gets the letter dimensions.
    return size == ExhibitPageSize::a4 ? PageDimensions{595.28, 841.89} : PageDimensions{612, 792};
}

namespace DocumentTexts {

std::int32_t offsetAt(platform::Date date, const ZoneRef& timeZone) {
    if (!std::isfinite(date.seconds)) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t raw = 0, dst = 0;
    // local=false treats the instant as UTC; ICU returns the raw and daylight offsets in
    // milliseconds, and their sum divided by 1000 gives seconds. Non-finite dates and ICU failures
    // both yield 0.
    timeZone.zone().getOffset(date.unixSeconds() * 1000.0, false, raw, dst, status);
    return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}

std::string offsetText(std::int32_t seconds) {
    const std::int64_t magnitude = std::llabs(static_cast<long long>(seconds));
    // The sign is chosen separately and the magnitude is split into hours and minutes: -19800
    // gives 5 hours and 330 % 60 = 30 minutes, so "UTC-05:30".
    return fmt::format("UTC{}{:02d}:{:02d}", seconds < 0 ? "-" : "+", magnitude / 3600, (magnitude / 60) % 60);
}

std::string zoneText(const std::set<std::int32_t>& offsets, const ZoneRef& timeZone) {
    const std::string id = timeZone.identifier();
    // With no offsets only the identifier is returned. The set is ordered, so offsets print from
    // lowest to highest.
    if (offsets.empty()) return id;
    std::vector<std::string> texts;
    for (std::int32_t o : offsets) texts.push_back(offsetText(o));
    if (texts.size() == 1) return id + " (" + texts[0] + ")";
    std::string joined;
    // Every offset but the last is comma-joined and the last is added with " and ": {0, 3600,
    // 7200} gives "UTC+00:00, UTC+01:00 and UTC+02:00".
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) joined += (i ? ", " : "") + texts[i];
    return id + " (" + joined + " and " + texts.back() + " occur in this export; each time shows its own zone)";
}

bool hasComplexScript(std::string_view text) {
    bool hit = false;
    platform::text::forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
        // The flag is set once any scalar lies in one of the listed ranges. The lambda still
        // visits every scalar, but || skips the range tests after the first hit.
        hit = hit || (c >= 0x0590 && c <= 0x1CFF) || (c >= 0xA800 && c <= 0xABFF) || (c >= 0xFB1D && c <= 0xFDFF) ||
              (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x11FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
    });
    return hit;
}

bool hasCombinedEmoji(std::string_view text) {
    bool hit = false;
    platform::text::forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
        hit = hit || (c >= 0x1F3FB && c <= 0x1F3FF) || c == 0x200D || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F);
    });
    return hit;
}

std::string attachmentSummary(std::int64_t total, std::int64_t missing, std::int64_t redacted) {
    std::string head = std::to_string(total) + " attachment" + (total == 1 ? "" : "s");
    // Zero or a negative total stops at the count alone, for example "0 attachments".
    if (total < 1) return head;
    // Exported is the total less missing and redacted, floored at 0. total 5, missing 1, redacted
    // 2 gives "5 attachments: 2 exported, 1 not available in source, 2 redacted (not exported)".
    std::vector<std::string> parts{std::to_string(std::max<std::int64_t>(total - missing - redacted, 0)) + " exported"};
    if (missing >= 1) parts.push_back(std::to_string(missing) + " not available in source");
    if (redacted >= 1) parts.push_back(std::to_string(redacted) + " redacted (not exported)");
    head += ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) head += (i ? ", " : "") + parts[i];
    return head;
}

std::string sourcesPhrase(const std::vector<SourceKind>& kinds) {
    std::vector<std::string> phrases;
    for (SourceKind kind : kinds) {
        std::string p;
        switch (kind) {
            case SourceKind::iPhoneBackup: p = "the iPhone backup"; break;
            case SourceKind::macMessages: p = "Messages on this Mac"; break;
            case SourceKind::whatsAppExport: p = "the WhatsApp export file"; break;
            case SourceKind::whatsAppBackup: p = "WhatsApp in the iPhone backup"; break;
            case SourceKind::whatsAppMac: p = "WhatsApp for Mac"; break;
        }
        // Kinds that map to the same phrase are kept once, in first-seen order, and joined with "
        // and ".
        if (std::find(phrases.begin(), phrases.end(), p) == phrases.end()) phrases.push_back(p);
    }
    // An empty list of kinds, or one that adds no phrase, reads "another source".
    if (phrases.empty()) return "another source";
    std::string joined;
    for (std::size_t i = 0; i < phrases.size(); ++i) joined += (i ? " and " : "") + phrases[i];
    return joined;
}

std::string serviceDisplayName(Service service) {
    return service == Service::unknown ? "Unknown service" : serviceName(service);
}

std::vector<std::string> serviceCountLines(const std::map<Service, std::vector<Message>>& groups) {
    std::vector<std::string> lines;
    for (const auto& [service, messages] : groups) {
        // One "name count" line per service key, in the map's enum order, for example "SMS 12".
        lines.push_back(serviceDisplayName(service) + " " + std::to_string(messages.size()));
    }
    return lines;
}

std::string byteSizeText(std::optional<std::int64_t> bytes) {
    if (!bytes) return "size unknown";
    // Values below 1000 stay in bytes, so negative values also print as bytes.
    if (*bytes < 1000) return std::to_string(*bytes) + " bytes";
    static const char* const units[] = {"KB", "MB", "GB"};
    double quotient = static_cast<double>(*bytes);
    int step = 0;
    for (;;) {
        quotient /= 1000.0;
        // Divides by 1000 until the value drops below 1000, stopping at GB. 1500 gives "1.5 KB"
        // and 2,500,000 gives "2.5 MB", while 5e12 stays "5000.0 GB".
        if (quotient < 1000.0 || step == 2) break;
        ++step;
    }
    // fmt formats without the C locale's decimal separator.
    return fmt::format("{:.1f} {}", quotient, units[step]);
}

std::string durationText(double seconds) {
    // Non-finite values, and values at or above this cap, print "unknown".
    if (!std::isfinite(seconds) || seconds >= 315576000.0) return "unknown";
    long long whole = std::llround(seconds);  // half away from zero
    // llround happens before the clamp, so 59.5 rounds to 60 and prints "1:00". Negative durations
    // become "0:00".
    if (whole < 0) whole = 0;
    const long long h = whole / 3600, m = (whole / 60) % 60, s = whole % 60;
    // The hour field appears only from one hour up: 3725 gives "1:02:05", and 125 gives "2:05".
    if (whole >= 3600) return fmt::format("{}:{:02d}:{:02d}", h, m, s);
    return fmt::format("{}:{:02d}", m, s);
}

std::string removingDirectionMarks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    platform::text::forEachScalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (c == 0x200E || c == 0x200F || (c >= 0x2066 && c <= 0x2069)) return;
        // Each kept scalar is copied as its original byte slice, so every byte other than the
        // dropped marks is unchanged.
        out.append(text.substr(offset, length));
    });
    return out;
}

}  // namespace DocumentTexts

}  // namespace courtleaf
