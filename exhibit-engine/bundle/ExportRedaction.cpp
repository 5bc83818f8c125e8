/*
 * Folds an export's stored redactions into one per message ID and fits each to the text the
 * message shows now. byMessage merges repeated entries in input order, resolve passes each matched
 * entry through effective, and redactedText replaces the covered parts with the placeholder. In a
 * text redaction, an empty range list means the whole text.
 */
#include "exhibit-engine/bundle/ExportRedaction.h"

#include <algorithm>

#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/model/GraphemeRanges.h"
#include "exhibit-engine/model/RedactionMatcher.h"

namespace courtleaf::ExportRedaction {

// Keeps `first` in its order and appends each term of `second` not found in `first`; e.g.
// {"a","b"} and {"b","c"} give {"a","b","c"}.
std::vector<std::string> mergedTerms(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    std::vector<std::string> merged = first;
    for (const std::string& t : second) {
        if (std::find(first.begin(), first.end(), t) == first.end()) merged.push_back(t);
    }
    return merged;
}

namespace {

// `e` is the entry so far and `n` the next stored one. A words-only side adds only its terms. When
// both redact text, their ranges are unioned, but an empty list on either side (the whole text)
// leaves the result covering the whole text.
Redaction merge(const Redaction& e, const Redaction& n) {
    Redaction m;
    if (n.wordsOnly) {
        m = e;
        m.terms = mergedTerms(e.terms, n.terms);
    } else if (e.wordsOnly) {
        m = n;
        m.wordsOnly = false;
        m.terms = mergedTerms(e.terms, n.terms);
    } else if (e.redactText && n.redactText) {
        m = e;
        std::vector<TextRange> ranges;
        if (!e.ranges.empty() && !n.ranges.empty()) {
            ranges = e.ranges.values();
            ranges.insert(ranges.end(), n.ranges.begin(), n.ranges.end());
        }
        m.ranges = Redaction::normalizedRanges(std::move(ranges));
        for (const std::string& t : n.terms) {
            if (std::find(m.terms.begin(), m.terms.end(), t) == m.terms.end()) m.terms.push_back(t);
        }
        // Equal hashes mean both parts were made for one text. Different hashes with ranges left
        // are marked as mixed. When the whole text is covered, no hash is kept.
        if (e.textSHA256 == n.textSHA256) {
            m.textSHA256 = e.textSHA256;
        } else if (!m.ranges.empty()) {
            m.textSHA256 = std::string(mixedTextHash);
        } else {
            m.textSHA256.reset();
        }
    } else if (n.redactText) {
        m = e;
        m.redactText = true;
        m.ranges = Redaction::normalizedRanges(n.ranges.values());
        m.terms = n.terms;
        m.textSHA256 = n.textSHA256;
    } else {
        m = e;
    }
    m.redactAttachments = e.redactAttachments || n.redactAttachments;
    return m;
}

}  // namespace

// Later entries for an ID are merged into the earlier one in vector order.
std::map<std::string, Redaction> byMessage(const std::vector<Redaction>& redactions) {
    std::map<std::string, Redaction> map;
    for (const Redaction& r : redactions) {
        auto it = map.find(r.messageID);
        if (it == map.end()) {
            map.emplace(r.messageID, r);
        } else {
            it->second = merge(it->second, r);
        }
    }
    return map;
}

// Example: stored terms {"Ann"} on an unredacted text, with visible text "Ann called", give a text
// redaction over the range of "Ann". Matches are added only to range lists, so a whole-text
// redaction stays whole.
Resolved effective(const Redaction& redaction, const Message& message) {
    auto [f, dropped] = redaction.refreshed(message);
    const std::string& visible = message.visibleText();
    if (!f.terms.empty()) {
        const std::vector<TextRange> matches = RedactionMatcher::ranges(f.terms, visible);
        if (!matches.empty()) {
            if (!f.redactText) {
                f.redactText = true;
                f.ranges = Redaction::normalizedRanges(matches);
            } else if (!f.ranges.empty()) {
                std::vector<TextRange> ranges = f.ranges.values();
                ranges.insert(ranges.end(), matches.begin(), matches.end());
                f.ranges = Redaction::normalizedRanges(std::move(ranges));
            }
        }
    }
    // The terms now live in the ranges, so the result is no longer words-only, and it is tied by
    // hash to the current visible text.
    f.wordsOnly = false;
    f.textSHA256 = textSHA256(visible);
    return {std::move(f), dropped};
}

std::map<std::string, Redaction> resolve(std::map<std::string, Redaction> redactions,
                                         const std::vector<Message>& messages) {
    // Only redactions that carry terms, a words-only flag or a text hash depend on the text;
    // without any of these the map is returned unchanged.
    const bool anyMovable = std::any_of(redactions.begin(), redactions.end(), [](const auto& entry) {
        const Redaction& r = entry.second;
        return r.wordsOnly || !r.terms.empty() || r.textSHA256.has_value();
    });
    if (!anyMovable || messages.empty()) return redactions;
    for (const Message& m : messages) {
        auto it = redactions.find(m.id);
        // Entries whose message is not in `messages` are returned as stored.
        if (it == redactions.end()) continue;
        it->second = effective(it->second, m).redaction;
    }
    return redactions;
}

std::string redactedText(std::string_view text, const Redaction* r) {
    if (r == nullptr || !r->redactText) return std::string(text);
    if (!r->ranges.empty()) {
        return GraphemeRanges::replacing(RedactionText::textRanges(*r, text), text, placeholder);
    }
    // A whole-text redaction of an empty text stays empty instead of showing the placeholder.
    return text.empty() ? std::string() : std::string(placeholder);
}

std::string redactedText(std::string_view text, const std::optional<Redaction>& redaction) {
    return redactedText(text, redaction ? &*redaction : nullptr);
}

}  // namespace courtleaf::ExportRedaction
