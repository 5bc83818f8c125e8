/*
 * Applies the export's redaction terms to printed texts and names, turns a stored Redaction into
 * grapheme-aligned ranges of a message text, and chooses attachment display names. displayNames
 * walks the messages in order and collects the strings each message's redaction hides. Any
 * attachment whose filename a term matches, or that contains one of those hidden strings, gets a
 * generic numbered name. Ranges are UTF-16 offsets, widened to whole grapheme clusters before
 * replacing.
 */
#include "exhibit-engine/bundle/ExportScrubber.h"

#include <algorithm>

#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

std::vector<GraphemeRanges::Range> RedactionTerms::ranges(std::string_view text) const {
    // With no terms or no text there can be no match, so the matcher is not run.
    if (isEmpty() || text.empty()) return {};
    return GraphemeRanges::expand(matcher.matchRanges(text), text);
}

std::string RedactionTerms::redact(std::string_view text) const {
    if (isEmpty()) return std::string(text);
    return ExportScrubber(*this).redact(text);
}

std::string ExportScrubber::redact(std::string_view text) const {
    // Each widened range is replaced by one placeholder; with the term "Ann", "Ann called" becomes
    // "[Redacted] called".
    if (terms.isEmpty() || text.empty()) return std::string(text);
    return GraphemeRanges::replacing(terms.ranges(text), text, mark);
}

std::optional<std::string> ExportScrubber::redactOptional(const std::optional<std::string>& text) const {
    if (!text) return std::nullopt;
    return redact(*text);
}

Participant ExportScrubber::redactParticipant(const Participant& participant) const {
    // Without terms the participant is returned as given. Otherwise the handle and display name
    // are scrubbed on a copy.
    if (terms.isEmpty()) return participant;
    Participant p = participant;
    p.handle = redact(p.handle);
    if (p.displayName) p.displayName = redact(*p.displayName);
    return p;
}

std::string ExportScrubber::senderLabel(const Participant& participant, bool isFromMe) const {
    if (isFromMe || participant.isMe) return "Me";
    const std::string& label = participant.displayName ? *participant.displayName : participant.handle;
    return terms.isEmpty() ? label : redact(label);
}

namespace RedactionText {

std::vector<GraphemeRanges::Range> textRanges(const Redaction& redaction, std::string_view text) {
    if (!redaction.redactText || text.empty()) return {};
    // An empty range list covers the whole text, as one range from 0 over its full UTF-16 length.
    if (redaction.ranges.empty()) return {{0, platform::text::utf16Length(text)}};
    std::vector<GraphemeRanges::Range> ranges;
    ranges.reserve(redaction.ranges.size());
    // Stored ranges hold a start and an end, while these hold a location and a length, so {3, 7}
    // becomes {3, 4}.
    for (const TextRange& r : redaction.ranges) ranges.emplace_back(r.first, r.second - r.first);
    return GraphemeRanges::expand(ranges, text);
}

std::vector<std::string> hiddenStrings(const std::optional<Redaction>& redaction, std::string_view text) {
    if (!redaction) return {};
    std::vector<std::string> candidates;
    if (redaction->redactText) {
        for (const auto& [location, length] : textRanges(*redaction, text)) {
            candidates.push_back(platform::text::utf16Slice(text, location, location + length));
        }
    }
    // Stored terms follow the hidden slices, so a term equal to a slice is kept once, at the
    // slice's position.
    candidates.insert(candidates.end(), redaction->terms.begin(), redaction->terms.end());
    std::vector<std::string> kept;
    for (std::string& c : candidates) {
        // Only the blank test uses the trimmed copy; the kept strings are left untrimmed.
        if (platform::text::trimWhitespaceAndNewlines(c).empty()) continue;
        if (std::find(kept.begin(), kept.end(), c) != kept.end()) continue;
        kept.push_back(std::move(c));
    }
    return kept;
}

}  // namespace RedactionText

namespace AttachmentNaming {

bool containsFolded(std::string_view haystack, std::string_view needle) {
    const auto n = RedactionMatcher::fold(needle).scalars;
    // An empty needle after folding matches nothing, so a blank hidden string never makes a name
    // generic.
    if (n.empty()) return false;
    const auto h = RedactionMatcher::fold(haystack).scalars;
    return std::search(h.begin(), h.end(), n.begin(), n.end()) != h.end();
}

namespace {

// The part after the last dot of the last path component, without the dot;
// empty for a name that starts with its only dot.
std::string pathExtension(const std::string& filename) {
    std::string name = filename;
    while (!name.empty() && name.back() == '/') name.pop_back();
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

std::string displayName(const std::string& filename, std::int64_t number, const std::vector<std::string>& hidden,
                        const RedactionTerms& terms) {
    // A name turns generic when a term matches it, or when it contains a string hidden in its
    // message's text, compared without regard to case and accents.
    bool generic = !terms.isEmpty() && !filename.empty() && !terms.ranges(filename).empty();
    for (std::size_t i = 0; !generic && i < hidden.size(); ++i) {
        generic = !hidden[i].empty() && containsFolded(filename, hidden[i]);
    }
    if (!generic) return filename;
    std::string name = "attachment-" + std::to_string(number);
    const std::string extension = pathExtension(filename);
    // The extension is kept only if it is at most 10 grapheme clusters long and not itself
    // redacted; "Ann contract.pdf" with the term "Ann" and number 3 gives "attachment-3.pdf".
    if (!extension.empty() && platform::text::graphemeClusters(extension).size() <= 10 &&
        (terms.isEmpty() || terms.ranges(extension).empty())) {
        name += "." + extension;
    }
    return name;
}

std::map<std::string, std::string> displayNames(const std::vector<Message>& messages,
                                                 const std::map<std::string, Redaction>& redactions,
                                                 const RedactionTerms& terms) {
    std::map<std::string, std::string> names;
    // Numbers run from 1 across all attachments of all messages in order, whether or not a name
    // changes.
    std::int64_t k = 0;
    for (const Message& m : messages) {
        std::optional<Redaction> r;
        if (auto it = redactions.find(m.id); it != redactions.end()) r = it->second;
        const std::string& text = m.visibleText();
        const std::vector<std::string> hidden = RedactionText::hiddenStrings(r, text);
        for (const Attachment& a : m.attachments) {
            ++k;
            names[a.id] = displayName(a.filename, k, hidden, terms);
        }
    }
    return names;
}

}  // namespace AttachmentNaming

}  // namespace courtleaf
