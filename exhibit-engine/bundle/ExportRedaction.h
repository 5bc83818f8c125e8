#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/Message.h"

// The stored redactions of an export folded into one per message and fitted
// to the text that the exhibit shows.
namespace courtleaf::ExportRedaction {

inline constexpr std::string_view placeholder = "[Redacted]";
// The text hash of a merge whose parts were made for different texts.
inline constexpr std::string_view mixedTextHash = "mixed";

struct Resolved {
    Redaction redaction;
    bool dropped = false;
};

std::map<std::string, Redaction> byMessage(const std::vector<Redaction>& redactions);
Resolved effective(const Redaction& redaction, const Message& message);
std::map<std::string, Redaction> resolve(std::map<std::string, Redaction> redactions,
                                         const std::vector<Message>& messages);
std::string redactedText(std::string_view text, const std::optional<Redaction>& redaction);
std::string redactedText(std::string_view text, const Redaction* redaction);
std::vector<std::string> mergedTerms(const std::vector<std::string>& first, const std::vector<std::string>& second);

}  // namespace courtleaf::ExportRedaction
