#pragma once

#include <array>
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

// The senders of a stretch of headers, counted in file order (names in the
// order they first appear), with the colon-name tally. The first header of a
// stretch is held back until stretches are joined: when it turns out to be
// the first header of the whole list, an encryption notice there is no
// sender's message.
class SenderCounts {
public:
    // `to`: how far the header's sender split may read (the earlier of 400
    // bytes past the body's start and the end of the line before the next
    // header). `tallyHere`: headers behind a mark are tallied too.
    void add(std::string_view bytes, const WhatsAppExportParser::Candidate& c, std::int64_t to,
             const std::unordered_set<std::string>& colonNames, bool tallyHere);
    // Puts a later stretch after this one.
    void append(std::string_view bytes, SenderCounts&& later);

    ColonNameTally& tally() { return tally_; }
    const std::vector<std::string>& order() const { return order_; }
    std::int64_t count(const std::string& name) const {
        const auto it = counts_.find(name);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    void countName(const std::string& name);
    struct Recent {
        const std::string* name = nullptr;
        std::int64_t* count = nullptr;
    };
    ColonNameTally tally_;
    std::vector<std::string> order_;
    std::unordered_map<std::string, std::int64_t> counts_;
    // The few names met last, by address into counts_ (its entries stay put).
    std::array<Recent, 16> recent_{};
    std::size_t nextRecent_ = 0;
    bool started_ = false;
    bool held_ = false;
    std::string heldName_;
    std::int64_t heldTextStart_ = 0, heldLineEnd_ = 0;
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
    // The senders of the dominant headers as the scan counted them, taken
    // when the working headers are the dominant ones and no colon names are
    // confirmed (instead of a pass of its own).
    SenderCounts* scannedSenders = nullptr;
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
