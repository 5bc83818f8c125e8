/*
 * Records what one export covers: the requested date range, the optional excerpt, the redaction
 * and merge counts, and the source notes; ExportScope.cpp builds the printed sentences from these
 * fields. The constructor sets seven fields. redactionsWidened and the two group history counts
 * start at 0 and must be assigned afterwards. The defaulted equality and fields() both cover every
 * member.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exhibit-engine/model/ModelHash.h"
#include "platform/Date.h"

// What one exhibit export covers, and the fixed sentences that every document
// of the export prints about the selection, the calls and the group history.
namespace courtleaf {

struct ExportScope {
    // The excerpt counts: how many messages were picked and shown, how many the range holds, and
    // how many neighbours of context each pick brings.
    struct ExcerptInfo {
        std::set<std::string> pickedIDs;
        int context = 0;       // never below 0
        int shown = 0;
        int totalInRange = 0;
        int pickedTotal = 0;   // never below pickedIDs.size()

        ExcerptInfo() = default;
        ExcerptInfo(std::set<std::string> pickedIDs, int context, int shown, int totalInRange,
                    std::optional<int> pickedTotal = std::nullopt);

        int omittedCount() const;

        friend bool operator==(const ExcerptInfo&, const ExcerptInfo&) = default;
        // Ties the five members by reference in declaration order, the same members that the
        // defaulted equality compares.
        auto fields() const { return std::tie(pickedIDs, context, shown, totalInRange, pickedTotal); }
    };

    static constexpr int historyLimit = 20;
    static constexpr const char* groupHistoryTitle = "Group history before this excerpt";

    std::optional<std::pair<platform::Date, platform::Date>> requestedRange;  // closed
    std::optional<ExcerptInfo> excerpt;
    int redactionTermCount = 0;
    int mergedDuplicates = 0;
    bool callsLimitedToExcerpt = false;
    bool textAppendix = false;
    std::vector<std::string> sourceNotes;
    int redactionsWidened = 0;
    int historyEventCount = 0;
    int historyEventsNotShown = 0;

    ExportScope() = default;
    ExportScope(std::optional<std::pair<platform::Date, platform::Date>> requestedRange,
                std::optional<ExcerptInfo> excerpt, int redactionTermCount, int mergedDuplicates,
                bool callsLimitedToExcerpt, bool textAppendix, std::vector<std::string> sourceNotes);

    bool isExcerpt() const { return excerpt.has_value(); }
    std::vector<std::string> notesForDisplay() const;
    std::string selectionText(int exportedCount) const;
    std::string rangePhrase() const;
    std::string callCountText(int count) const;
    // Compared without regard to case under ICU's default locale.
    bool callsUnavailable() const;
    std::string groupHistoryText() const;

    friend bool operator==(const ExportScope&, const ExportScope&) = default;
    // Ties all ten members by reference in declaration order. It stays in step with the defaulted
    // equality only if each new member is added here too.
    auto fields() const {
        return std::tie(requestedRange, excerpt, redactionTermCount, mergedDuplicates, callsLimitedToExcerpt,
                        textAppendix, sourceNotes, redactionsWidened, historyEventCount, historyEventsNotShown);
    }
};

// "1 message", "0 messages", "2 group events".
std::string countedNoun(std::int64_t count, const std::string& noun);

}  // namespace courtleaf
