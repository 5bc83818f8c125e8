/*
 * Selects the messages of an export and cuts excerpts from them. MessageFilter tests each message
 * against an optional time window, an optional sender list and an optional search text, and every
 * one that is set must pass. days builds that window from whole calendar days in a time zone.
 * Excerpt takes the messages in order plus the picked IDs, and splits them into runs shown around
 * each pick with counts of the omitted messages between them.
 */
#include "exhibit-engine/bundle/MessageFilter.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <unicode/gregocal.h>

#include "exhibit-engine/model/HandleIdentity.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

MessageFilter::MessageFilter(std::optional<platform::Date> s, std::optional<platform::Date> e,
                             std::optional<std::string> text, std::optional<std::vector<std::string>> senders,
                             bool fromMe)
    : start(s), endExclusive(e), searchText(std::move(text)), senderHandles(std::move(senders)), includeFromMe(fromMe) {}

namespace {

// The start of the day that holds `date` in the calendar, plus `addDays` days.
std::optional<platform::Date> dayStart(icu::GregorianCalendar& calendar, platform::Date date, int addDays) {
    // Infinite or NaN seconds give no bound instead of reaching the calendar.
    if (!std::isfinite(date.seconds)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // ICU works in milliseconds since the Unix epoch, so the result is divided back into seconds
    // below.
    calendar.setTime(date.unixSeconds() * 1000.0, status);
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    // Adding a calendar day rather than a fixed number of seconds keeps the result at the next
    // day's midnight.
    if (addDays != 0) calendar.add(UCAL_DATE, addDays, status);
    const double ms = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return platform::Date::fromUnix(ms / 1000.0);
}

}  // namespace

MessageFilter MessageFilter::days(std::optional<platform::Date> fromDay, std::optional<platform::Date> toDay,
                                  const ZoneRef& timeZone, std::optional<std::string> searchText,
                                  std::optional<std::vector<std::string>> senderHandles, bool includeFromMe) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(timeZone.zone(), status);
    // A wall-clock midnight that does not exist moves forward into the day.
    calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    MessageFilter f;
    if (fromDay) f.start = dayStart(calendar, *fromDay, 0);
    // The end is the exclusive start of the day after toDay, so the whole last day is included.
    // fromDay and toDay both on day D give [D 00:00, D+1 00:00).
    if (toDay) f.endExclusive = dayStart(calendar, *toDay, 1);
    f.searchText = std::move(searchText);
    f.senderHandles = std::move(senderHandles);
    f.includeFromMe = includeFromMe;
    return f;
}

bool containsFoldedText(std::string_view haystack, std::string_view needle) {
    const auto n = RedactionMatcher::fold(needle).scalars;
    // An empty needle matches everything here, unlike AttachmentNaming::containsFolded.
    if (n.empty()) return true;
    const auto h = RedactionMatcher::fold(haystack).scalars;
    return std::search(h.begin(), h.end(), n.begin(), n.end()) != h.end();
}

bool MessageFilter::matches(const Message& message) const {
    if (start && message.date < *start) return false;
    if (endExclusive && message.date >= *endExclusive) return false;
    // With a sender list set, messages from the owner pass only through includeFromMe. An empty
    // list rejects every other sender.
    if (senderHandles) {
        if (message.isFromMe) {
            if (!includeFromMe) return false;
        } else {
            const std::string sender = HandleIdentity::normalize(message.sender.handle);
            bool found = false;
            for (const std::string& listed : *senderHandles) {
                // Both handles are normalized before comparing, and HandleIdentity::matches is
                // tried as well.
                if (HandleIdentity::normalize(listed) == sender || HandleIdentity::matches(listed, sender)) {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
    }
    if (!searchText) return true;
    // The search text is trimmed, and a blank one passes every message. It is looked for in the
    // raw message text and in attachment filenames, not in visibleText.
    const std::string term = platform::text::trimWhitespaceAndNewlines(*searchText);
    if (term.empty()) return true;
    if (containsFoldedText(message.text, term)) return true;
    for (const Attachment& a : message.attachments) {
        if (containsFoldedText(a.filename, term)) return true;
    }
    return false;
}

std::vector<Message> MessageFilter::apply(const std::vector<Message>& messages) const {
    std::vector<Message> out;
    for (const Message& m : messages) {
        if (matches(m)) out.push_back(m);
    }
    return out;
}

// Picked IDs missing from `messages` are ignored, so pickedIDs holds only those found. A negative
// context acts as 0.
Excerpt::Excerpt(const std::vector<Message>& messages, const std::set<std::string>& picked, int context) {
    const std::unordered_set<std::string> lookup(picked.begin(), picked.end());
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (lookup.count(messages[i].id)) {
            positions.push_back(i);
            pickedIDs.insert(messages[i].id);
        }
    }
    const std::size_t c = static_cast<std::size_t>(std::max(context, 0));
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    for (std::size_t p : positions) {
        const std::size_t lo = p >= c ? p - c : 0;
        // Positions exist only when messages do, so size() - 1 is never taken on an empty list
        // here.
        const std::size_t hi = std::min(p + c, messages.size() - 1);
        // Windows that overlap or touch are merged. Example: context 2 with picks at 3 and 8 of 12
        // messages gives [1,5] and [6,10], which touch, so one window [1,10]. The segments then
        // become Omitted 1, a Run of 10, Omitted 1.
        if (!windows.empty() && windows.back().second + 1 >= lo) {
            windows.back().second = std::max(windows.back().second, hi);
        } else {
            windows.emplace_back(lo, hi);
        }
    }
    std::size_t cursor = 0;
    for (const auto& [lo, hi] : windows) {
        if (lo > cursor) segments.push_back(Omitted{static_cast<int>(lo - cursor)});
        // Filled in place: a moved temporary variant trips g++'s uninitialised-use warning under sanitizers.
        auto& run = std::get<Run>(segments.emplace_back(std::in_place_type<Run>));
        run.messages.assign(messages.begin() + static_cast<std::ptrdiff_t>(lo),
                            messages.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
        cursor = hi + 1;
    }
    // Messages after the last window form a trailing Omitted. With no picks the whole list is one
    // Omitted, and empty input gives no segments.
    if (messages.size() > cursor) segments.push_back(Omitted{static_cast<int>(messages.size() - cursor)});
}

std::vector<Message> Excerpt::messages() const {
    std::vector<Message> out;
    for (const Segment& s : segments) {
        if (const Run* run = std::get_if<Run>(&s)) out.insert(out.end(), run->messages.begin(), run->messages.end());
    }
    return out;
}

int Excerpt::omittedCount() const {
    int total = 0;
    for (const Segment& s : segments) {
        if (const Omitted* o = std::get_if<Omitted>(&s)) total += o->count;
    }
    return total;
}

}  // namespace courtleaf
