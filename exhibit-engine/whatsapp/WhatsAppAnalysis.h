#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppChoices.h"
#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"
#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"
#include "exhibit-engine/whatsapp/WhatsAppStrings.h"
#include "platform/Date.h"

// What the header lines of a chat export settle on their own (date order,
// 12-hour clock, calendar, senders) and what must be asked.
namespace courtleaf {

struct WhatsAppDateOrderDecision {
    bool decided = true;
    // Decided: the order and a short lower-case basis.
    WhatsAppDateOrder order = WhatsAppDateOrder::dayMonthYear;
    std::string basis;
    // Ambiguous: the orders still possible, the one to preselect, the reason.
    std::vector<WhatsAppDateOrder> candidates;
    std::optional<WhatsAppDateOrder> suggestion;
    std::string reason;

    static WhatsAppDateOrderDecision decide(WhatsAppDateOrder order, std::string basis) {
        WhatsAppDateOrderDecision d;
        d.order = order;
        d.basis = std::move(basis);
        return d;
    }
    static WhatsAppDateOrderDecision ambiguous(std::vector<WhatsAppDateOrder> candidates,
                                               std::optional<WhatsAppDateOrder> suggestion, std::string reason) {
        WhatsAppDateOrderDecision d;
        d.decided = false;
        d.candidates = std::move(candidates);
        d.suggestion = suggestion;
        d.reason = std::move(reason);
        return d;
    }
    friend bool operator==(const WhatsAppDateOrderDecision&, const WhatsAppDateOrderDecision&) = default;
};

struct WhatsAppExportAnalysis {
    std::int64_t headerCount = 0;
    std::int64_t lineCount = 0;
    std::vector<std::pair<std::string, std::int64_t>> senders;
    WhatsAppDateOrderDecision dateOrder = WhatsAppDateOrderDecision::decide(WhatsAppDateOrder::dayMonthYear,
                                                                            "no dated lines");
    std::vector<std::string> unknownTimeMarkers;
    std::vector<std::string> notes;
    bool uses12HourClock = false;
    std::optional<WhatsAppExampleDate> exampleDate;
    std::optional<std::int64_t> unsupportedCalendarYear;
    std::int64_t unreadHeaderLines = 0;
    std::optional<std::string> unreadHeaderExample;
    bool needsManualFormat = false;
    std::vector<WhatsAppColonName> colonNameQuestions;
};

struct YearFirstEvidence {
    enum class Kind { settled, leaningYearFirst, leaningYearLast, noOpinion };
    Kind kind = Kind::noOpinion;
    std::string basis;
};

struct AnalysisInput {
    std::string_view bytes;
    const std::vector<WhatsAppExportParser::Candidate>* candidates = nullptr;
    const std::vector<WhatsAppExportParser::Candidate>* looseCandidates = nullptr;
    const std::vector<std::string>* unknownWords = nullptr;
    std::optional<WhatsAppExportParser::FormatKey> dominant;
    // The headers of the dominant format, when the scan has picked them out already.
    std::optional<WhatsAppExportParser::CandidateList> dominantCandidates;
    std::int64_t lineCount = 0;
    std::vector<std::string> decodeNotes;
    std::unordered_set<std::string> colonNames;
    std::vector<WhatsAppColonName> colonNameQuestions;
    // Work the colon-name questions out here, over the dominant headers, in
    // the senders' pass (instead of taking `colonNameQuestions`).
    bool askColonNames = false;
    bool twoDigitBuddhist = false;
    platform::Date now;
    // Threads for the senders' pass (the result is the same for any number).
    unsigned threads = 1;
};

using Candidates = std::vector<WhatsAppExportParser::Candidate>;

using WhatsAppExportParser::CandidateList;

// `threads`: the long passes over the headers run in stretches on that many
// threads (the answer is the same for any number).
WhatsAppDateOrderDecision decideDateOrder(CandidateList headers, bool twoDigitBuddhist, platform::Date now,
                                          unsigned threads = 1);
YearFirstEvidence yearFirstEvidence(CandidateList headers, platform::Date now, unsigned threads = 1);
WhatsAppDateOrderDecision decideDayMonthOrder(CandidateList headers, bool twoDigitBuddhist, unsigned threads = 1);
std::int64_t outOfOrderCount(CandidateList headers, bool dayFirst, bool twoDigitBuddhist, unsigned threads = 1);
// The year of a header's last number for ordering (era, two-digit and
// Buddhist Era years resolved; Hijri and Persian years as written).
std::int64_t orderingYear(const WhatsAppExportParser::Candidate& c, bool twoDigitBuddhist);

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

WhatsAppExportAnalysis makeAnalysis(const AnalysisInput& input);

}  // namespace courtleaf::WhatsAppExportParser
