/*
 * Composes the plain-text appendix of an export as one string, in reading order. write first
 * resolves the effective redactions, the attachment display names and the owner handle. A Composer
 * then emits the header, then each message with the group events dated before it, then the
 * remaining events and a trailing omission line. Texts from the data pass through the term
 * scrubber and through clean or oneLine, keeping the output LF-only and without control
 * characters. Composer holds references to the caller's inputs and lives only for the one call.
 */
#include "exhibit-engine/bundle/TextAppendix.h"

#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/bundle/SourceTexts.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf::TextAppendix {

// afterCR records that the last scalar was a CR, so CR LF gives one LF while CR CR gives two. Tabs
// stay; other C0 controls, DEL and the C1 range are dropped.
std::string clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool afterCR = false;
    platform::text::forEachScalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        const bool wasCR = afterCR;
        afterCR = false;
        if (c == U'\t') {
            out.push_back('\t');
        } else if (c == U'\r') {
            out.push_back('\n');
            afterCR = true;
        } else if (c == U'\n') {
            if (!wasCR) out.push_back('\n');
        } else if (c == 0x85 || c == 0x2028 || c == 0x2029) {
            out.push_back('\n');
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            // dropped
        } else {
            out.append(text.substr(offset, length));
        }
    });
    return out;
}

// Because clean runs first, "a\r\nb" gives "a b", with one space, not two.
std::string oneLine(std::string_view text) {
    std::string out = clean(text);
    for (char& c : out) {
        if (c == '\t' || c == '\n') c = ' ';
    }
    return out;
}

// "a\n\nb" gives "  a\n  \n  b\n"; an empty text gives one indented empty line.
std::string indented(std::string_view text) {
    const std::string cleaned = clean(text);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = cleaned.find('\n', start);
        out += indent;
        out.append(cleaned, start, lf == std::string::npos ? std::string::npos : lf - start);
        out += '\n';
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return out;
}

std::string gapLine(int count) {
    return "\n[... " + countedNoun(count, "message") + " omitted from this excerpt ...]\n";
}

namespace {

// Appends to out as it goes; nextEvent is the first group event not yet written, shared by message
// and write's final call so that each event appears once.
struct Composer {
    const ExportSelection& selection;
    const ExhibitOptions& options;
    const std::map<std::string, int>& pages;
    const std::map<std::string, std::string>& bates;
    const ExportDocumentInfo& info;
    WholeSecondDateFormatter timestamp;
    ExportScrubber scrubber;
    std::map<std::string, Redaction> effective;
    std::map<std::string, std::string> names;
    std::optional<std::string> owner;
    std::string out;
    std::size_t nextEvent = 0;

    // With no terms set the scrubber is not run at all.
    std::string scrub(std::string_view text) const {
        return info.terms.isEmpty() ? std::string(text) : scrubber.redact(text);
    }

    std::string T(platform::Date d) const { return timestamp.format(d); }

    // The page and Bates label are added only when their maps hold the id.
    void placeSuffix(const std::string& id) {
        if (auto p = pages.find(id); p != pages.end()) out += ", PDF page " + std::to_string(p->second);
        if (auto b = bates.find(id); b != bates.end()) out += ", " + b->second;
    }

    void writeEvent(std::size_t i) {
        const ConversationEvent& event = selection.conversation.events[i];
        // The history heading goes only before event 0, which is always written first because
        // events go out in index order.
        if (i == 0 && info.scope.historyEventCount >= 1) out += "\n" + info.scope.groupHistoryText() + ":\n";
        out += "\n[" + T(event.date) + "] Group event: " + oneLine(scrub(event.displayText()));
        placeSuffix(event.id);
        out += "\n";
    }

    // Writes events in stored order up to the first one not earlier than date; no date writes all
    // that remain. Events must be in date order to land between the right messages.
    void eventsBefore(const std::optional<platform::Date>& date) {
        const auto& events = selection.conversation.events;
        while (nextEvent < events.size() && (!date || events[nextEvent].date < *date)) writeEvent(nextEvent++);
    }

    // Each term match replaced, then the words hidden in the current text.
    std::string scrubEarlier(const std::string& text, const std::optional<RedactionMatcher>& hiddenMatcher) const {
        // Terms are replaced first; the hidden words are then matched in the result and widened to
        // whole grapheme clusters before the placeholder goes in.
        std::string t = scrub(text);
        if (hiddenMatcher && !t.empty()) {
            t = GraphemeRanges::replacing(GraphemeRanges::expand(hiddenMatcher->matchRanges(t), t), t, redactionPlaceholder);
        }
        return t;
    }

    void header(const std::set<std::string>& /*picked*/) {
        std::vector<std::string> parts;
        // Label and title are joined by ": " only when both exist, e.g. "Exhibit 4: Team chat".
        if (options.exhibitLabel && !options.exhibitLabel->empty()) parts.push_back(*options.exhibitLabel);
        if (std::string title = scrub(selection.conversation.title); !title.empty()) parts.push_back(title);
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ": " : "") + parts[i];
        out += "Messages as text: " + oneLine(joined) + "\n";
        out += oneLine(info.scope.selectionText(static_cast<int>(selection.messages.size()))) + "\n";
        // The owner line is left out when no handle is found.
        const auto handles = participantHandles(info.sources, selection.messages);
        if (!handles.empty()) {
            out += "Me (owner of the sources): ";
            for (std::size_t i = 0; i < handles.size(); ++i) out += (i ? ", " : "") + oneLine(scrub(handles[i]));
            out += "\n";
        }
        out += "Exported " + T(exportDateValue) + " with " + info.version.softwareLine() + ". Times are in " +
               options.timeZone.identifier() + ".\n";
        const auto notes = info.scope.notesForDisplay();
        if (!notes.empty()) {
            out += "Source notes:\n";
            for (const std::string& n : notes) out += "- " + oneLine(n) + "\n";
        }
        out += "The PDF is the exhibit. This file repeats the message text in reading order so it can be searched "
               "and copied (some PDF viewers cannot search Arabic and some other scripts in the PDF). Redactions are "
               "applied as in the PDF.\n"
               "Each entry starts with a line in square brackets written by Courtleaf; the lines of a message below "
               "it are indented by " +
               std::to_string(indent.size()) +
               " spaces. Control characters are removed and line breaks are written as LF.\n";
    }

    void message(const Message& m, const std::set<std::string>& picked) {
        // The omission line precedes a message only when omittedBefore records at least one
        // message dropped before it.
        if (auto gap = info.omittedBefore.find(m.id); gap != info.omittedBefore.end() && gap->second >= 1) {
            out += gapLine(gap->second);
        }
        eventsBefore(m.date);

        std::string label;
        // Other senders show as "Name (handle)" or the handle alone; the owner shows as "Me", with
        // the message's own cleaned handle or else the owner handle found by write.
        if (!(m.isFromMe || m.sender.isMe)) {
            if (m.sender.displayName && !m.sender.displayName->empty()) {
                label = scrub(*m.sender.displayName) + " (" + scrub(m.sender.handle) + ")";
            } else {
                label = scrub(m.sender.handle);
            }
        } else {
            label = "Me";
            std::optional<std::string> handle = cleanedOwnerHandle(m.sender.handle);
            if (!handle) handle = owner;
            if (handle) label += " (" + scrub(*handle) + ")";
        }
        out += "\n[" + T(m.date) + "] " + oneLine(label) + ", " + serviceName(m.service);
        placeSuffix(m.id);
        if (picked.count(m.id)) out += ", Selected";
        out += "\n";

        const std::string& t = m.visibleText();
        std::optional<Redaction> r;
        if (auto it = effective.find(m.id); it != effective.end()) r = it->second;
        // hidden holds the strings the redaction hides in the current text, so that the same words
        // can be hidden in earlier versions and reactions.
        const std::vector<std::string> hidden = RedactionText::hiddenStrings(r, t);
        // The undecodable notice replaces the body only for a message that was not unsent and has
        // no text; otherwise the body is the redacted visible text.
        const std::string body = (m.text.empty() && m.bodyUndecodable && !m.isUnsent)
                                     ? "[Message text could not be decoded from the source database]"
                                     : ExportRedaction::redactedText(t, r);

        // An unsent message gets only the unsent line, never the edited one. Its ending says
        // where, if anywhere, its text survives.
        if (!m.isUnsent && m.isEdited) {
            out += "  (Edited at " + (m.dateEdited ? T(*m.dateEdited) : "(time not recorded)") +
                   "; the latest version is shown)\n";
        } else if (m.isUnsent) {
            out += "  (" + std::string(m.service == Service::whatsApp ? "Deleted by the sender at " : "Unsent by the sender at ") +
                   (m.dateUnsent ? T(*m.dateUnsent) : "(time not recorded)");
            if (m.text.empty() && m.recoveredText && !m.recoveredText->empty()) {
                out += "; the text below is still stored in " + DocumentTexts::sourcesPhrase(m.recoveredTextSources) + ")";
            } else if (!m.text.empty()) {
                out += "; the text below is still stored in the source)";
            } else if (!m.previousVersions.empty()) {
                out += "; earlier versions recorded before it was unsent are listed below)";
            } else {
                out += "; the original text is not available in the sources)";
            }
            out += "\n";
        }
        // Reader notes come from our own readers; their control characters
        // and line breaks are cleaned all the same, so that the file keeps its
        // promise of one line per note.
        for (const std::string& note : m.notes(options.timeZone.identifier())) out += "  (" + oneLine(note) + ")\n";
        if (!body.empty()) out += indented(body);

        std::optional<RedactionMatcher> hiddenMatcher;
        if (!hidden.empty()) hiddenMatcher.emplace(hidden);
        if (m.isUnsent || m.isEdited) {
            // A whole-text redaction (redactText with no ranges) makes each earlier version the
            // placeholder alone; otherwise only terms and hidden strings are replaced in it.
            const bool wholeHidden = r && r->redactText && r->ranges.empty();
            for (const MessageVersion& v : m.previousVersions) {
                const std::string text = wholeHidden ? std::string(redactionPlaceholder) : scrubEarlier(v.text, hiddenMatcher);
                out += indented("Earlier version (" + (v.date ? T(*v.date) : "time not recorded") + "): " + text);
            }
        }
        if (!m.attachments.empty()) {
            std::string list;
            // Redacted attachments collapse to one placeholder; otherwise each shows its resolved
            // display name, or its scrubbed file name when none was resolved.
            if (r && r->redactAttachments) {
                list = redactionPlaceholder;
            } else {
                for (std::size_t i = 0; i < m.attachments.size(); ++i) {
                    const Attachment& a = m.attachments[i];
                    auto n = names.find(a.id);
                    list += (i ? "; " : "") + (n != names.end() ? n->second : scrub(a.filename));
                }
            }
            out += "  Attachments: " + oneLine(list) + "\n";
        }
        if (!m.reactions.empty()) {
            std::string list;
            for (std::size_t i = 0; i < m.reactions.size(); ++i) {
                list += (i ? "; " : "") + scrubEarlier(m.reactions[i], hiddenMatcher);
            }
            out += "  Reactions: " + oneLine(list) + "\n";
        }
    }

    // Declared last so that write's aggregate initializer lists it after every other member.
    platform::Date exportDateValue;
};

}  // namespace

std::string write(const ExportSelection& selection, const ExhibitOptions& options,
                  const std::map<std::string, Redaction>& redactions, const std::map<std::string, int>& pages,
                  const std::map<std::string, std::string>& batesLabels, const ExportDocumentInfo& info,
                  platform::Date exportDate) {
    Composer c{selection, options, pages, batesLabels, info, exportTimestampFormatter(options.timeZone),
               ExportScrubber(info.terms), {}, {}, {}, {}, 0, exportDate};
    // Redactions are resolved before the attachment names, which are derived from them.
    c.effective = ExportRedaction::resolve(redactions, selection.messages);
    c.names = AttachmentNaming::displayNames(selection.messages, c.effective, info.terms);
    c.owner = ownerHandle(info.sources, selection.messages);
    std::set<std::string> picked;
    // Without an excerpt no message is marked ", Selected".
    if (info.scope.excerpt) picked = info.scope.excerpt->pickedIDs;

    c.header(picked);
    for (const Message& m : selection.messages) c.message(m, picked);
    // Events dated at or after the last message follow it, then the gap recorded under
    // trailingGapKey.
    c.eventsBefore(std::nullopt);
    if (auto end = info.omittedBefore.find(std::string(ExportDocumentInfo::trailingGapKey));
        end != info.omittedBefore.end() && end->second >= 1) {
        c.out += gapLine(end->second);
    }
    return std::move(c.out);
}

}  // namespace courtleaf::TextAppendix
