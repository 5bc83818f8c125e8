/*
 * Implements the time-zone wrapper, the normalising range list, and the redaction constructors and
 * message matching. ZoneRef keeps its ICU zone behind a shared pointer, so copies share one zone
 * object, and it falls back to GMT when ICU cannot create the named zone. RangeList and Redaction
 * both pass their ranges through Redaction::normalizedRanges.
 */
#include "exhibit-engine/model/ExhibitRecords.h"

#include <algorithm>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace courtleaf {

// Cloned so the shared pointer owns and deletes its own copy rather than ICU's static GMT
// instance.
ZoneRef::ZoneRef() : zone_(icu::TimeZone::getGMT()->clone()) {}

ZoneRef ZoneRef::named(std::string_view identifier) {
    ZoneRef ref;
    ref.zone_.reset(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())))));
    // Guards against a null result from createTimeZone, so zone() has an object to dereference.
    if (!ref.zone_) ref.zone_.reset(icu::TimeZone::getGMT()->clone());
    return ref;
}

std::string ZoneRef::identifier() const {
    icu::UnicodeString id;
    zone_->getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

RangeList::RangeList(std::vector<TextRange> ranges) : ranges_(Redaction::normalizedRanges(std::move(ranges))) {}

RangeList& RangeList::operator=(std::vector<TextRange> ranges) {
    ranges_ = Redaction::normalizedRanges(std::move(ranges));
    return *this;
}

Redaction::Redaction(std::string messageID_, std::vector<TextRange> ranges_, bool redactText_,
                     bool redactAttachments_)
    : messageID(std::move(messageID_)),
      ranges(std::move(ranges_)),
      redactText(redactText_),
      redactAttachments(redactAttachments_) {}

// Keys the redaction by the message's evidenceID, not its id; applies accepts either one.
Redaction::Redaction(const Message& message, std::vector<TextRange> ranges_, bool redactText_,
                     bool redactAttachments_)
    : Redaction(message.evidenceID, std::move(ranges_), redactText_, redactAttachments_) {}

// Clamps each range in place without sorting or merging: (-3, -5) becomes (0, 0) and (4, 2)
// becomes (4, 4).
std::vector<TextRange> Redaction::normalizedRanges(std::vector<TextRange> ranges) {
    for (TextRange& r : ranges) {
        if (r.first < 0) r.first = 0;
        if (r.second < r.first) r.second = r.first;
    }
    return ranges;
}

bool Redaction::applies(const Message& message) const {
    // A redaction follows a message through merges by matching its id, its evidenceID or any of
    // its mergedIDs.
    return messageID == message.id || messageID == message.evidenceID ||
           std::find(message.mergedIDs.begin(), message.mergedIDs.end(), messageID) != message.mergedIDs.end();
}

}  // namespace courtleaf
