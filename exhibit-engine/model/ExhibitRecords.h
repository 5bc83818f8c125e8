#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/ModelHash.h"

#include <unicode/timezone.h>

// What travels from a client of the exhibit engine to its writers: the
// exhibit options, the selection one exhibit shows, and what is hidden in one
// message.
namespace courtleaf {

// An ICU time zone; two zones are equal when their identifiers are.
class ZoneRef {
public:
    ZoneRef();  // UTC
    // An unknown identifier gives ICU's "Etc/Unknown" zone (which acts as UTC).
    static ZoneRef named(std::string_view identifier);
    const icu::TimeZone& zone() const { return *zone_; }
    std::string identifier() const;
    friend bool operator==(const ZoneRef& a, const ZoneRef& b) { return a.identifier() == b.identifier(); }

private:
    std::shared_ptr<const icu::TimeZone> zone_;
};

struct ExhibitOptions {
    std::optional<std::string> caseName;
    std::optional<std::string> exhibitLabel;
    std::optional<std::string> preparedBy;
    std::optional<std::string> batesPrefix;
    long long batesStart = 1;
    bool includeCoverPage = false;
    bool includeVerificationPage = false;
    ZoneRef timeZone;
    std::optional<std::string> watermark;

    friend bool operator==(const ExhibitOptions&, const ExhibitOptions&) = default;
    auto fields() const {
        return std::make_tuple(caseName, exhibitLabel, preparedBy, batesPrefix, batesStart, includeCoverPage,
                               includeVerificationPage, timeZone.identifier(), watermark);
    }
};

// A plain carrier: no equality, no hashing, no stored form.
struct ExportSelection {
    Conversation conversation;
    std::vector<Message> messages;
    std::vector<Call> calls;
};

using TextRange = std::pair<std::int64_t, std::int64_t>;  // UTF-16 [start, end)

// A list of half-open UTF-16 ranges that always starts at 0 or later and ends
// at or after its start: normalised on every construction and assignment.
class RangeList {
public:
    RangeList() = default;
    RangeList(std::vector<TextRange> ranges);  // NOLINT: normalises
    RangeList& operator=(std::vector<TextRange> ranges);
    const std::vector<TextRange>& values() const { return ranges_; }
    operator const std::vector<TextRange>&() const { return ranges_; }  // NOLINT
    auto begin() const { return ranges_.begin(); }
    auto end() const { return ranges_.end(); }
    std::size_t size() const { return ranges_.size(); }
    bool empty() const { return ranges_.empty(); }
    const TextRange& operator[](std::size_t i) const { return ranges_[i]; }
    friend bool operator==(const RangeList&, const RangeList&) = default;

private:
    std::vector<TextRange> ranges_;
};

struct Redaction {
    std::string messageID;
    RangeList ranges;
    bool redactText = true;
    bool redactAttachments = false;
    std::vector<std::string> terms;
    std::optional<std::string> textSHA256;
    bool wordsOnly = false;

    Redaction() = default;
    Redaction(std::string messageID, std::vector<TextRange> ranges, bool redactText, bool redactAttachments);
    Redaction(const Message& message, std::vector<TextRange> ranges, bool redactText, bool redactAttachments);

    // Each start below 0 becomes 0; each end before its start becomes the start.
    static std::vector<TextRange> normalizedRanges(std::vector<TextRange> ranges);
    bool applies(const Message& message) const;
    // Fitted to the message's visible text, and whether the old ranges had to
    // be dropped (RedactionMatcher.h; the same as courtleaf::refreshed).
    std::pair<Redaction, bool> refreshed(const Message& message) const;

    friend bool operator==(const Redaction&, const Redaction&) = default;
    auto fields() const {
        return std::tie(messageID, ranges.values(), redactText, redactAttachments, terms, textSHA256, wordsOnly);
    }
};

}  // namespace courtleaf

COURTLEAF_MODEL_HASH(courtleaf::ExhibitOptions)
COURTLEAF_MODEL_HASH(courtleaf::Redaction)
