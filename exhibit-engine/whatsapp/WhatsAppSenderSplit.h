#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"

// The sender's name after a header: the name ends at the first colon that
// really ends it, texts that are not names are refused, and the user's
// confirmed names that hold ": " are taken whole. All functions read the
// decoded chat bytes through byte offsets.
namespace courtleaf {

// Is the sender `shortName` really `longName` = shortName + ": " + B?
struct WhatsAppColonName {
    std::string shortName;
    std::string longName;
    std::int64_t count = 0;
    friend bool operator==(const WhatsAppColonName&, const WhatsAppColonName&) = default;
};

struct SenderSplit {
    std::string name;
    std::int64_t textStart = 0;
    std::int64_t lineEnd = 0;
};

// Confirmed names are compared in NFC.
std::optional<SenderSplit> splitSender(std::string_view bytes, std::int64_t from, std::int64_t to,
                                       const std::unordered_set<std::string>& colonNames);
// The split splitSender makes without confirmed names, as the offsets of
// the name's ends and of the text, for text that is valid UTF-8 (the scan's):
// `text` 0 when the split cannot be told so (bytes to repair), noSender when
// the line names no sender.
WhatsAppExportParser::PackedSplit packedSenderSplit(std::string_view bytes, std::int64_t from, std::int64_t to);
std::optional<std::string> nameBeforeColon(std::string_view bytes, std::int64_t from, std::int64_t to);
bool hasBalancedQuotes(std::string_view name);
// Without space-like and format characters at either end.
std::string edgeTrimmed(std::string_view text);
// The same, as a view into `text`.
std::string_view edgeTrimmedView(std::string_view text);
// Whether "A: B" names are asked about: every header's sender split (within
// 400 bytes, without confirmed names) is counted, with the name that follows it.
class ColonNameTally {
public:
    void add(std::string_view bytes, const SenderSplit& split);
    // Adds the tally of the headers that follow this one's.
    void merge(ColonNameTally&& later);
    std::vector<WhatsAppColonName> questions() const;

private:
    struct Seen {
        std::int64_t messages = 0;
        std::vector<std::pair<std::string, std::int64_t>> after;  // B and its count
    };
    std::vector<std::string> order_;
    std::unordered_map<std::string, Seen> seen_;
};
std::vector<WhatsAppColonName> colonNameQuestions(std::string_view bytes,
                                                  WhatsAppExportParser::CandidateList candidates);
bool textStartsWithLeftToRightMark(std::string_view bytes, std::int64_t from, std::int64_t to);
bool looksLikeMarkedContent(std::string_view text);
// Bytes of a leading tab, space or invisible format character at `i` (before
// `end`), or 0: what the scan and the sender split pass over before a name.
int leadingMarkBytes(std::string_view bytes, std::int64_t i, std::int64_t end);
std::string headerSnippet(std::string_view bytes, const WhatsAppExportParser::Candidate& candidate);

}  // namespace courtleaf
