#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/GraphemeRanges.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "exhibit-engine/model/SourceInfo.h"

// The redaction words of an export removed from every text and name that the
// documents print, in the same places and the same way in every document.
namespace courtleaf {

inline constexpr std::string_view redactionPlaceholder = "[Redacted]";

struct RedactionTerms {
    RedactionMatcher matcher;

    RedactionTerms() = default;
    explicit RedactionTerms(const std::vector<std::string>& terms) : matcher(terms) {}

    bool isEmpty() const { return matcher.keys.empty(); }
    // Match ranges widened to whole grapheme clusters.
    std::vector<GraphemeRanges::Range> ranges(std::string_view text) const;
    bool matches(std::string_view text) const { return !ranges(text).empty(); }
    std::string redact(std::string_view text) const;

    friend bool operator==(const RedactionTerms&, const RedactionTerms&) = default;
};

struct ExportScrubber {
    static constexpr std::string_view mark = redactionPlaceholder;

    RedactionTerms terms;

    ExportScrubber() = default;
    explicit ExportScrubber(RedactionTerms t) : terms(std::move(t)) {}

    std::string redact(std::string_view text) const;
    std::optional<std::string> redactOptional(const std::optional<std::string>& text) const;
    Participant redactParticipant(const Participant& participant) const;
    // "Me" for the owner; else the display name (even when empty), else the handle, scrubbed.
    std::string senderLabel(const Participant& participant, bool isFromMe) const;
};

// Which parts of a message text a stored redaction covers, and which words it hides there.
namespace RedactionText {
std::vector<GraphemeRanges::Range> textRanges(const Redaction& redaction, std::string_view text);
// Untrimmed, in first-seen order, blank ones left out.
std::vector<std::string> hiddenStrings(const std::optional<Redaction>& redaction, std::string_view text);
}  // namespace RedactionText

// The names under which the documents show exported attachments.
namespace AttachmentNaming {
std::map<std::string, std::string> displayNames(const std::vector<Message>& messages,
                                                 const std::map<std::string, Redaction>& redactions,
                                                 const RedactionTerms& terms);
std::string displayName(const std::string& filename, std::int64_t number, const std::vector<std::string>& hidden,
                        const RedactionTerms& terms);
// Whether `needle` occurs in `haystack` without regard to case and accents.
bool containsFolded(std::string_view haystack, std::string_view needle);
}  // namespace AttachmentNaming

}  // namespace courtleaf
