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
// order they first appear), with what the colon-name questions need. The
// first header of a stretch is held back until stretches are joined: when it
// turns out to be the first header of the whole list, an encryption notice
// there is no sender's message. Each name is looked up once per header, in a
// table of its own (the name is copied once, when first met).
class SenderCounts {
public:
    // `to`: how far the header's sender split may read (the earlier of 400
    // bytes past the body's start and the end of the line before the next
    // header). `tallyHere`: headers behind a mark are tallied too.
    // `lineEnd`: where the header's line ends when the caller knows it (else -1).
    void add(std::string_view bytes, const WhatsAppExportParser::Candidate& c, std::int64_t to,
             const std::unordered_set<std::string>& colonNames, bool tallyHere, std::int64_t lineEnd = -1);
    // Puts a later stretch after this one.
    void append(std::string_view bytes, SenderCounts&& later);

    // The colon-name questions of the tallied headers (as ColonNameTally
    // asks them), over the same bytes.
    std::vector<WhatsAppColonName> colonNameQuestions(std::string_view bytes) const;
    // The names counted, in the order they first appear, with their counts.
    std::vector<std::pair<std::string, std::int64_t>> senders() const;
    std::int64_t count(std::string_view name) const;

private:
    struct Entry {
        std::string name;
        std::uint64_t hash = 0;
        std::int64_t count = 0;     // headers counted as the name's messages
        std::int64_t messages = 0;  // headers tallied for the questions
        // The name B that follows after a colon ("A: B: text"), while every
        // tallied header had the same one, with where the first one's text
        // is; `mixed` once a header had none or another (then A: B is never
        // asked about).
        std::string after;
        std::int64_t afterTextStart = 0, afterLineEnd = 0;
        bool mixed = false;
        bool counted = false, tallied = false;
    };
    static std::uint64_t hashOf(std::string_view name);
    // The entry of `name`, made when new.
    std::uint32_t entryOf(std::string_view name, std::uint64_t hash) {
        if (const std::int64_t found = findEntry(name, hash); found >= 0) return static_cast<std::uint32_t>(found);
        return newEntry(name, hash);
    }
    std::uint32_t entryOf(std::string_view name) { return entryOf(name, hashOf(name)); }
    std::uint32_t newEntry(std::string_view name, std::uint64_t hash);
    std::int64_t findEntry(std::string_view name, std::uint64_t hash) const {
        if (slots_.empty()) return -1;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) return -1;
            const Entry& e = entries_[slot - 1];
            if (e.hash == hash && e.name == name) return slot - 1;
        }
    }
    void countEntry(std::uint32_t e) {
        Entry& entry = entries_[e];
        if (!entry.counted) {
            entry.counted = true;
            countOrder_.push_back(e);
        }
        ++entry.count;
    }
    void tallyEntry(std::string_view bytes, std::uint32_t e, std::int64_t textStart, std::int64_t lineEnd) {
        Entry& entry = entries_[e];
        if (!entry.tallied) {
            entry.tallied = true;
            tallyOrder_.push_back(e);
        }
        ++entry.messages;
        if (!entry.mixed) tallyAfter(bytes, entry, textStart, lineEnd);
    }
    // The name after a colon in a tallied header's text, while the entry's are all the same.
    static void tallyAfter(std::string_view bytes, Entry& entry, std::int64_t textStart, std::int64_t lineEnd);

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // open addressing: entry index + 1, 0 for none
    std::vector<std::uint32_t> countOrder_, tallyOrder_;
    std::uint32_t last_ = 0;  // the entry met last (+1), 0 for none
    bool started_ = false;
    bool held_ = false;
    std::string heldName_;
    std::int64_t heldTextStart_ = 0, heldLineEnd_ = 0;
};

// The headers of other formats than the dominant one: how many, and the
// first of them in the text.
struct OtherFormatHeaders {
    std::int64_t count = 0;
    const WhatsAppExportParser::Candidate* first = nullptr;
};

struct AnalysisInput {
    std::string_view bytes;
    const WhatsAppExportParser::CandidateVector* candidates = nullptr;
    const WhatsAppExportParser::CandidateVector* looseCandidates = nullptr;
    const std::vector<std::string>* unknownWords = nullptr;
    std::optional<WhatsAppExportParser::FormatKey> dominant;
    // The headers of the dominant format, when the scan has picked them out already.
    std::optional<WhatsAppExportParser::CandidateList> dominantCandidates;
    // The headers among `candidates` of other formats, when the scan has
    // counted them already (instead of a pass of its own).
    std::optional<OtherFormatHeaders> otherFormatHeaders;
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

using Candidates = WhatsAppExportParser::CandidateVector;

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
