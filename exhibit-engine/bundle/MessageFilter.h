#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/Message.h"
#include "platform/Date.h"

// Narrowing a conversation before export: a filter by days, text and senders,
// and an excerpt of picked messages with their context.
namespace courtleaf {

struct MessageFilter {
    std::optional<platform::Date> start;         // inclusive
    std::optional<platform::Date> endExclusive;  // exclusive
    std::optional<std::string> searchText;
    std::optional<std::vector<std::string>> senderHandles;
    bool includeFromMe = false;

    MessageFilter() = default;
    MessageFilter(std::optional<platform::Date> start, std::optional<platform::Date> endExclusive,
                  std::optional<std::string> searchText, std::optional<std::vector<std::string>> senderHandles,
                  bool includeFromMe);
    // From the start of the first day to the start of the day after the last, in the zone.
    static MessageFilter days(std::optional<platform::Date> fromDay, std::optional<platform::Date> toDay,
                              const ZoneRef& timeZone, std::optional<std::string> searchText,
                              std::optional<std::vector<std::string>> senderHandles, bool includeFromMe);

    bool matches(const Message& message) const;
    std::vector<Message> apply(const std::vector<Message>& messages) const;
};

// Whether `needle` occurs in `haystack` without regard to case, accents and
// width (no locale).
bool containsFoldedText(std::string_view haystack, std::string_view needle);

struct Excerpt {
    struct Run {
        std::vector<Message> messages;
        friend bool operator==(const Run&, const Run&) = default;
    };
    struct Omitted {
        int count = 0;
        friend bool operator==(const Omitted&, const Omitted&) = default;
    };
    using Segment = std::variant<Run, Omitted>;

    std::vector<Segment> segments;
    std::set<std::string> pickedIDs;

    Excerpt(const std::vector<Message>& messages, const std::set<std::string>& pickedIDs, int context);

    std::vector<Message> messages() const;
    int omittedCount() const;
};

}  // namespace courtleaf
