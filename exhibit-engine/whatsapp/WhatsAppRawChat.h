#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppAnalysis.h"
#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"
#include "platform/Date.h"

// The first reading of a chat export: the bytes decoded to UTF-8, the lines
// walked, every header line kept as a compact Candidate, the dominant header
// format and the Buddhist two-digit-year finding, then the analysis.
namespace courtleaf {

// How a long reading is stopped and what "now" is (tests pin both).
struct WhatsAppReadControl {
    std::function<bool()> stopCheck;       // true: stop with courtleaf::Cancelled
    std::function<platform::Date()> now;  // the system clock when empty
    // Threads for the long passes (decoding check, scan, senders, bodies): 0
    // takes one per core (at most 8), 1 reads on the calling thread alone.
    // Any number gives the same result. The stop check is asked on the
    // calling thread only.
    unsigned threads = 0;
    // Texts shorter than this are read on the calling thread alone (threads
    // would cost more than they save); tests lower it to read small chats in
    // many small pieces.
    std::size_t parallelFromBytes = 8'000'000;

    platform::Date currentDate() const { return now ? now() : platform::Date::now(); }
    void checkStop() const;
};

struct WhatsAppRawChat {
    std::string bytes;  // the chat text as UTF-8
    // The scan's text is valid UTF-8 throughout (decoding repairs it); a raw
    // chat put together by hand is checked where it is read.
    bool bytesAreValidUTF8 = false;
    WhatsAppExportParser::CandidateVector candidates;
    WhatsAppExportParser::CandidateVector looseCandidates;
    // The words no table knows, once each: Candidate::unknownWord indexes it.
    std::vector<std::string> unknownWords;
    bool buddhistTwoDigitYears = false;
    std::unordered_set<std::string> colonNames;  // always empty from the scan
    std::vector<std::string> decodeNotes;
    std::int64_t lineCount = 0;
    WhatsAppExportAnalysis analysis;
    std::optional<WhatsAppExportParser::FormatKey> dominant;

    // The day-period reading of a candidate, with its word.
    WhatsAppExportParser::AMPM ampm(const WhatsAppExportParser::Candidate& c) const;
};

// The Gregorian year of a moment, in UTC.
std::int64_t gregorianYearUTC(platform::Date date);

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

inline constexpr std::int64_t maxChatBytes = 300000000;

struct DecodedChat {
    std::string bytes;
    std::vector<std::string> notes;
};

// Throws WhatsAppImportError::tooLarge beyond maxChatBytes, courtleaf::Cancelled
// when the stop check answers true (checked every 32768 lines).
WhatsAppRawChat readRawChat(std::string_view bytes, const WhatsAppReadControl& control = {});
// The same, taking the bytes over: text that is already clean UTF-8 is kept
// without a copy.
WhatsAppRawChat readOwnedRawChat(std::string&& bytes, const WhatsAppReadControl& control = {});
DecodedChat decodeChatText(std::string_view bytes);
DecodedChat decodeOwnedChatText(std::string&& bytes);
bool hasBuddhistTwoDigitYears(CandidateList candidates, platform::Date now);

}  // namespace courtleaf::WhatsAppExportParser

namespace courtleaf {

std::string replacementCharacters(std::string_view text);
std::string removingFormatCharacters(std::string_view text);
std::vector<std::string> linesBeforeFirstMessageNotes(const std::vector<std::string>& notes);

}  // namespace courtleaf
