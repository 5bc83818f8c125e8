/*
 * Builds the fixed sentences an export prints about its scope, using only the fields of
 * ExportScope. The selection sentence comes from the excerpt or the message count, and the call
 * count admits call history that the source notes report as unreadable. Each method only reads
 * fields, so they can be called in any order.
 */
#include "exhibit-engine/bundle/ExportScope.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "exhibit-engine/bundle/SourceTexts.h"

namespace courtleaf {

// Appends "s" for every count but 1, so 0 and negative counts take the plural.
std::string countedNoun(std::int64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

ExportScope::ExcerptInfo::ExcerptInfo(std::set<std::string> picked, int contextCount, int shownCount,
                                      int total, std::optional<int> picks)
    : pickedIDs(std::move(picked)), context(std::max(contextCount, 0)), shown(shownCount), totalInRange(total) {
    // pickedTotal is never below the number of IDs held: picks 3 with 5 IDs gives 5, and no picks
    // gives 5.
    const int size = static_cast<int>(pickedIDs.size());
    pickedTotal = picks ? std::max(*picks, size) : size;
}

// Clamped so that a shown count above the range total gives 0 rather than a negative number.
int ExportScope::ExcerptInfo::omittedCount() const { return std::max(totalInRange - shown, 0); }

ExportScope::ExportScope(std::optional<std::pair<platform::Date, platform::Date>> range,
                         std::optional<ExcerptInfo> excerptInfo, int termCount, int duplicates, bool callsLimited,
                         bool appendix, std::vector<std::string> notes)
    : requestedRange(std::move(range)),
      excerpt(std::move(excerptInfo)),
      redactionTermCount(termCount),
      mergedDuplicates(duplicates),
      callsLimitedToExcerpt(callsLimited),
      textAppendix(appendix),
      sourceNotes(std::move(notes)) {}

std::vector<std::string> ExportScope::notesForDisplay() const { return sourceNotesForDisplay(sourceNotes); }

std::string ExportScope::rangePhrase() const {
    return requestedRange ? "in the selected date range" : "in the conversation";
}

std::string ExportScope::selectionText(int exportedCount) const {
    // Example: shown 12, totalInRange 40, context 2, with a range set, gives "Excerpt: 12 of 40
    // messages in the selected date range, with 2 messages of context; omitted messages are
    // marked".
    if (excerpt) {
        return "Excerpt: " + std::to_string(excerpt->shown) + " of " + std::to_string(excerpt->totalInRange) +
               " messages " + rangePhrase() + ", with " + countedNoun(excerpt->context, "message") +
               " of context; omitted messages are marked";
    }
    const std::string counted = countedNoun(exportedCount, "message");
    if (sourceNotes.empty()) {
        return (requestedRange ? "All messages in the selected date range"
                               : "Complete conversation as stored in the sources") +
               std::string(" (") + counted + ")";
    }
    // Any source note means some messages may be missing, so the wording says "could be read" and
    // points to the notes.
    return (requestedRange ? "All messages in the selected date range that could be read"
                           : "All messages that could be read from the sources") +
           std::string(" (") + counted + "); see Source notes";
}

namespace {

std::string lowerInDefaultLocale(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getDefault());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

bool ExportScope::callsUnavailable() const {
    // The phrase and each note are lowered with the same locale, so both fold alike. The second
    // test is an exact, case-sensitive substring match.
    static const std::string unreadable = "call history could not be read";
    const std::string folded = lowerInDefaultLocale(unreadable);
    for (const std::string& note : sourceNotes) {
        if (lowerInDefaultLocale(note).find(folded) != std::string::npos) return true;
        if (note.find("Calls not available") != std::string::npos) return true;
    }
    return false;
}

std::string ExportScope::callCountText(int count) const {
    // When call history is unreadable, a nonzero count gets a pointer to the notes, and zero is
    // shown as not available instead of "0".
    if (!callsUnavailable()) return std::to_string(count);
    if (count != 0) return std::to_string(count) + " (the call history of some sources could not be read; see Source notes)";
    return "Not available (the call history could not be read)";
}

std::string ExportScope::groupHistoryText() const {
    std::string text = std::string(groupHistoryTitle) + " (" + countedNoun(historyEventCount, "group event") +
                       " dated before the first exported message";
    // Example: 3 events with 1 not shown gives "Group history before this excerpt (3 group events
    // dated before the first exported message; 1 earlier group event not shown)".
    if (historyEventsNotShown >= 1) {
        text += "; " + countedNoun(historyEventsNotShown, "earlier group event") + " not shown";
    }
    return text + ")";
}

}  // namespace courtleaf
