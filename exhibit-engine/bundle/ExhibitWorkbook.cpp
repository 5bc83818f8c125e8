/*
 * Turns one export's selection, options, redactions, attachment records and PDF output into the
 * four workbook sheets: Summary, Messages, Calls and Attachments. sheets() resolves redactions per
 * message once and passes the result both to summaryRows and to prepareMessageRows.
 * prepareMessageRows copies everything a Messages row needs into a shared MessageRows. That sheet
 * gets only a row count and a closure holding that pointer, so messageRow builds each row on
 * demand. Names, handles and texts are scrubbed of the redaction words before they reach a cell,
 * and sheetsBuilder adapts sheets() to BundleExporter's SheetsBuilder.
 */
#include "exhibit-engine/bundle/ExhibitWorkbook.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/bundle/SourceTexts.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf::ExhibitWorkbook {

namespace {

std::vector<XLSXColumn> columns(std::initializer_list<XLSXColumn> list) { return list; }

std::string joinedTexts(const std::vector<std::string>& items, std::string_view separator) {
    return platform::text::joined(items, separator);
}

std::string scrubbed(const RedactionTerms& terms, std::string_view text) {
    // With no redaction words, the text is copied unchanged and the redaction matcher is not run.
    return terms.isEmpty() ? std::string(text) : terms.redact(text);
}

// Each match of the words hidden in the message's own text, widened to whole
// characters, replaced by the placeholder.
std::string scrubbedByHidden(const std::optional<RedactionMatcher>& hidden, const std::string& text) {
    // With no matcher or no text, the input is returned as is. Otherwise each match is widened to
    // whole grapheme clusters before replacement, so no character is split by the placeholder.
    if (!hidden || text.empty()) return text;
    return GraphemeRanges::replacing(GraphemeRanges::expand(hidden->matchRanges(text), text), text,
                                     redactionPlaceholder);
}

bool isOwn(const Message& m) { return m.isFromMe || m.sender.isMe; }

// Counts grapheme clusters, not bytes, so a cut never splits a character. With limit 3, "héllo"
// gives "hél…", and text at or under the limit gets no ellipsis.
std::string firstGraphemes(const std::string& text, std::size_t limit) {
    const auto clusters = platform::text::graphemeClusters(text);
    if (clusters.size() <= limit) return text;
    std::string out;
    for (std::size_t i = 0; i < limit; ++i) out.append(clusters[i]);
    return out + "\u2026";
}

}  // namespace

const std::vector<XLSXColumn>& summaryColumns() {
    static const auto list = columns({{"Item", 28, false}, {"Value", 110, true}});
    return list;
}

const std::vector<XLSXColumn>& messageColumns() {
    // The order and count (20) must match the cells that messageRow pushes for a message. Event
    // rows fill the first 19 of them.
    static const auto list = columns({{"Date", 12, false},
                                      {"Time", 10, false},
                                      {"Time zone", 24, false},
                                      {"Sender", 24, false},
                                      {"Handle", 22, false},
                                      {"Direction", 10, false},
                                      {"Service", 10, false},
                                      {"Text", 70, true},
                                      {"Attachments", 30, true},
                                      {"Reply to", 40, true},
                                      {"Edited at", 22, false},
                                      {"Earlier versions", 50, true},
                                      {"Unsent at", 30, true},
                                      {"Reactions", 24, true},
                                      {"Source", 22, false},
                                      {"Excerpt", 10, false},
                                      {"PDF page", 9, false},
                                      {"Bates", 16, false},
                                      {"Type", 14, false},
                                      {"Note", 50, true}});
    return list;
}

const std::vector<XLSXColumn>& callColumns() {
    // Eight columns, in the order of the cells built for each call in sheets().
    static const auto list = columns({{"Date", 12, false},
                                      {"Time", 10, false},
                                      {"Time zone", 24, false},
                                      {"Direction", 10, false},
                                      {"Contact", 24, false},
                                      {"Handle", 22, false},
                                      {"Duration (h:mm:ss)", 18, false},
                                      {"Service", 16, false}});
    return list;
}

const std::vector<XLSXColumn>& attachmentColumns() {
    // Eight columns, in the order of the cells built for each attachment record in sheets().
    static const auto list = columns({{"Message date", 20, false},
                                      {"Time zone", 24, false},
                                      {"Sender", 24, false},
                                      {"File name", 36, false},
                                      {"Type", 18, false},
                                      {"Size", 12, false},
                                      {"SHA-256", 68, false},
                                      {"Path in export", 50, false}});
    return list;
}

// Merges two lists that must each be in date order. An event goes before a message only when its
// date is strictly earlier, so on a tie the message comes first. Messages at 10 and 20 with events
// at 5, 20 and 30 give E0, M0, M1, E1, E2.
std::vector<RowSource> rowList(const std::vector<Message>& messages, const std::vector<ConversationEvent>& events) {
    std::vector<RowSource> rows;
    rows.reserve(messages.size() + events.size());
    std::size_t j = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        while (j < events.size() && events[j].date < messages[i].date) rows.push_back(RowSource::event(j++));
        rows.push_back(RowSource::message(i));
    }
    while (j < events.size()) rows.push_back(RowSource::event(j++));
    return rows;
}

WholeSecondDateFormatter timestampFormatter(const ZoneRef& timeZone) {
    return WholeSecondDateFormatter::make("yyyy-MM-dd HH:mm:ss zzz", timeZone);
}

std::string zoneOffsetText(const ZoneRef& timeZone, platform::Date at) {
    const std::int32_t offset = DocumentTexts::offsetAt(at, timeZone);
    const long long magnitude = std::llabs(static_cast<long long>(offset));
    // Uses the offset at that instant, so rows on either side of a daylight-saving change show
    // different offsets: -12600 gives 12600 % 3600 = 1800 seconds, so "UTC-03:30".
    return fmt::format("{} (UTC{}{:02d}:{:02d})", timeZone.identifier(), offset < 0 ? "-" : "+", magnitude / 3600,
                       (magnitude % 3600) / 60);
}

std::string serviceName(Service service) { return courtleaf::serviceName(service); }

std::string sourceKindName(SourceKind kind) {
    switch (kind) {
        case SourceKind::iPhoneBackup: return "iPhone backup";
        case SourceKind::macMessages: return "Mac Messages";
        case SourceKind::whatsAppExport: return "WhatsApp export file";
        case SourceKind::whatsAppBackup: return "WhatsApp (iPhone backup)";
        case SourceKind::whatsAppMac: return "WhatsApp for Mac";
    }
    // Reached only for a value outside the listed enumerators.
    return "Mac Messages";
}

// MARK: - Messages rows

std::vector<XLSXCell> MessageRows::messageRow(std::size_t row) const {
    // at() throws std::out_of_range for a row at or beyond count().
    const RowSource source = rows.at(row);
    const auto textCell = [](std::string s) { return XLSXCell::text(std::move(s)); };
    const auto T = [&](platform::Date d) { return timestamp.format(d); };
    // "Me" for the owner; else the display name (even an empty one), else the handle.
    const auto sender = [&](const Participant& p, bool own) {
        if (own || p.isMe) return std::string("Me");
        return scrubbed(terms, p.displayName ? *p.displayName : p.handle);
    };
    // Other people's handles are only scrubbed. For the owner, a handle that is blank or reads
    // "me" in any case falls back to ownerHandle, or to an empty cell when there is none.
    const auto handle = [&](const Participant& p, bool own) {
        if (!own) return scrubbed(terms, p.handle);
        const std::string trimmed = platform::text::trimWhitespaceAndNewlines(p.handle);
        if (!trimmed.empty() && platform::text::lowercased(trimmed) != "me") return scrubbed(terms, trimmed);
        return scrubbed(terms, ownerHandle.value_or(""));
    };
    const auto pageCell = [&](const std::string& id) {
        auto p = pdf.messagePages.find(id);
        // The PDF page and Bates cells are left empty for any ID the render closure did not
        // report.
        return p != pdf.messagePages.end() ? XLSXCell::number(p->second) : XLSXCell::makeEmpty();
    };
    const auto batesCell = [&](const std::string& id) {
        auto b = pdf.messageBates.find(id);
        return b != pdf.messageBates.end() ? XLSXCell::text(b->second) : XLSXCell::makeEmpty();
    };

    // A group event fills 19 cells. Sender and handle are blank without an actor, and the
    // attachment-through-reactions cells, Service and Excerpt are empty.
    if (source.kind == RowSource::Kind::event) {
        const ConversationEvent& e = events.at(source.index);
        std::vector<XLSXCell> cells;
        cells.reserve(19);
        cells.push_back(XLSXCell::date(e.date));
        cells.push_back(XLSXCell::time(e.date));
        cells.push_back(textCell(zoneOffsetText(timeZone, e.date)));
        cells.push_back(textCell(e.actor ? sender(*e.actor, e.actor->isMe) : std::string()));
        cells.push_back(textCell(e.actor ? handle(*e.actor, e.actor->isMe) : std::string()));
        cells.push_back(textCell("Event"));
        cells.push_back(XLSXCell::makeEmpty());
        cells.push_back(textCell(scrubbed(terms, e.displayText())));
        for (int i = 0; i < 6; ++i) cells.push_back(XLSXCell::makeEmpty());
        cells.push_back(textCell(sourceKindName(e.source)));
        cells.push_back(XLSXCell::makeEmpty());
        cells.push_back(pageCell(e.id));
        cells.push_back(batesCell(e.id));
        cells.push_back(textCell("Group event"));
        return cells;
    }

    const Message& m = messages.at(source.index);
    const bool own = isOwn(m);
    const Redaction* r = nullptr;
    // r points into this object's redactions map, so it stays valid for the whole call.
    if (auto it = redactions.find(m.id); it != redactions.end()) r = &it->second;
    const std::string& visible = m.visibleText();

    std::optional<RedactionMatcher> hidden;
    if (r) {
        // The words the message's own redaction hides in its visible text, so that earlier
        // versions and reactions carrying the same words are hidden too.
        const auto strings = RedactionText::hiddenStrings(*r, visible);
        if (!strings.empty()) hidden.emplace(strings);
    }
    // Applies the redaction words first, then this message's hidden strings.
    const auto scrubBoth = [&](const std::string& text) { return scrubbedByHidden(hidden, scrubbed(terms, text)); };

    std::vector<XLSXCell> cells;
    cells.reserve(20);
    cells.push_back(XLSXCell::date(m.date));
    cells.push_back(XLSXCell::time(m.date));
    cells.push_back(textCell(zoneOffsetText(timeZone, m.date)));
    cells.push_back(textCell(sender(m.sender, own)));
    cells.push_back(textCell(handle(m.sender, own)));
    cells.push_back(textCell(own ? "Sent" : "Received"));
    cells.push_back(textCell(ExhibitWorkbook::serviceName(m.service)));

    // Text
    if (m.text.empty() && m.bodyUndecodable && !m.isUnsent) {
        cells.push_back(textCell(undecodableText));
    } else {
        cells.push_back(textCell(ExportRedaction::redactedText(visible, r)));
    }

    // Attachments
    if (r && r->redactAttachments && !m.attachments.empty()) {
        cells.push_back(textCell(std::string(redactionPlaceholder)));
    } else {
        std::vector<std::string> names;
        names.reserve(m.attachments.size());
        for (const Attachment& a : m.attachments) {
            auto n = attachmentNames.find(a.id);
            names.push_back(n != attachmentNames.end() ? n->second : scrubbed(terms, a.filename));
        }
        cells.push_back(textCell(joinedTexts(names, "; ")));
    }

    // Reply to
    if (!m.replyToGUID || m.replyToGUID->empty()) {
        cells.push_back(textCell(""));
    } else if (auto target = guidIndex.find(*m.replyToGUID); target == guidIndex.end()) {
        cells.push_back(textCell(notIncludedText));
    } else {
        const Message& t = messages.at(target->second);
        std::string cell = sender(t.sender, isOwn(t)) + ", " + T(t.date);
        if (auto b = pdf.messageBates.find(t.id); b != pdf.messageBates.end()) cell += " (" + b->second + ")";
        const Redaction* tr = nullptr;
        if (auto it = redactions.find(t.id); it != redactions.end()) tr = &it->second;
        const std::string text = ExportRedaction::redactedText(t.visibleText(), tr);
        cell += ": " + (text.empty() ? std::string("(attachment)") : firstGraphemes(text, replyGraphemes));
        cells.push_back(textCell(std::move(cell)));
    }

    // Edited at
    if (!m.isUnsent && m.isEdited) {
        cells.push_back(textCell(m.dateEdited ? T(*m.dateEdited) : "Yes (time not recorded)"));
    } else {
        cells.push_back(textCell(""));
    }

    // Earlier versions
    if ((m.isEdited || m.isUnsent) && !m.previousVersions.empty()) {
        // A whole-text redaction (text redacted with no ranges) hides every earlier version behind
        // one placeholder. Range redactions instead scrub each version with scrubBoth.
        if (r && r->redactText && r->ranges.empty()) {
            cells.push_back(textCell(std::string(redactionPlaceholder)));
        } else {
            std::vector<std::string> lines;
            lines.reserve(m.previousVersions.size());
            for (const MessageVersion& v : m.previousVersions) {
                lines.push_back((v.date ? T(*v.date) : "time not recorded") + ": " + scrubBoth(v.text));
            }
            cells.push_back(textCell(joinedTexts(lines, "\n")));
        }
    } else {
        cells.push_back(textCell(""));
    }

    // Unsent at
    if (m.isUnsent) {
        // WhatsApp rows get the "Deleted: " prefix. The notes are tried in order: stored text,
        // recovered text with its sources, earlier versions, then none available.
        std::string cell = m.service == Service::whatsApp ? "Deleted: " : "";
        cell += m.dateUnsent ? T(*m.dateUnsent) : "Yes (time not recorded)";
        if (!m.text.empty()) {
            cell += "; text above is still stored in the source";
        } else if (m.recoveredText && !m.recoveredText->empty()) {
            cell += "; text above is still stored in " + DocumentTexts::sourcesPhrase(m.recoveredTextSources);
        } else if (!m.previousVersions.empty()) {
            cell += "; earlier versions recorded before it was unsent are in the Earlier versions column";
        } else {
            cell += "; original text not available";
        }
        cells.push_back(textCell(std::move(cell)));
    } else {
        cells.push_back(textCell(""));
    }

    // Reactions
    {
        std::vector<std::string> texts;
        texts.reserve(m.reactions.size());
        for (const std::string& reaction : m.reactions) texts.push_back(scrubBoth(reaction));
        cells.push_back(textCell(joinedTexts(texts, "; ")));
    }

    // Source
    {
        std::vector<std::string> names;
        // Uses every source kind the request lists for this message ID, falling back to the
        // message's own source.
        if (auto kinds = sourceKinds.find(m.id); kinds != sourceKinds.end()) {
            for (SourceKind k : kinds->second) names.push_back(sourceKindName(k));
        } else {
            names.push_back(sourceKindName(m.source));
        }
        cells.push_back(textCell(joinedTexts(names, ", ")));
    }

    // Excerpt
    if (!pickedIDs) {
        cells.push_back(textCell(""));
    } else {
        cells.push_back(textCell(pickedIDs->count(m.id) ? "Picked" : "Context"));
    }

    cells.push_back(pageCell(m.id));
    cells.push_back(batesCell(m.id));
    cells.push_back(textCell("Message"));
    // The message's notes, given the zone identifier, joined with single spaces.
    cells.push_back(textCell(joinedTexts(m.notes(zoneIdentifier), " ")));
    return cells;
}

std::shared_ptr<const MessageRows> prepareMessageRows(const ExportSelection& selection, const ExhibitOptions& options,
                                                      const std::map<std::string, Redaction>& resolved,
                                                      const std::map<std::string, std::vector<SourceKind>>& sourceKinds,
                                                      const PDFRenderOutput& pdf, const ExportDocumentInfo& info) {
    // Every input is copied into one shared object, so the Messages sheet's row closure does not
    // depend on the caller's arguments outliving sheets().
    auto rows = std::make_shared<MessageRows>();
    rows->messages = selection.messages;
    rows->events = selection.conversation.events;
    rows->rows = rowList(rows->messages, rows->events);
    rows->timeZone = options.timeZone;
    rows->zoneIdentifier = options.timeZone.identifier();
    rows->terms = info.terms;
    // Derived from both the sources and the messages, and used by the handle lambda in messageRow
    // for owner rows without a usable handle.
    rows->ownerHandle = courtleaf::ownerHandle(info.sources, selection.messages);
    rows->pdf = pdf;
    rows->redactions = resolved;
    rows->attachmentNames = AttachmentNaming::displayNames(selection.messages, resolved, info.terms);
    for (std::size_t i = 0; i < selection.messages.size(); ++i) {
        const auto& guid = selection.messages[i].guid;
        if (guid) rows->guidIndex.emplace(*guid, i);  // the first message keeps a shared GUID
    }
    // Built once here, so every row's reply and edit times reuse the same formatter.
    rows->timestamp = timestampFormatter(options.timeZone);
    rows->sourceKinds = sourceKinds;
    if (info.scope.excerpt) rows->pickedIDs = info.scope.excerpt->pickedIDs;
    return rows;
}

// MARK: - Summary

std::vector<SummaryPair> summaryRows(const ExportSelection& selection, const ExhibitOptions& options,
                                     const std::map<std::string, Redaction>& redactions,
                                     const std::vector<ExportedAttachment>& attachments, int pageCount,
                                     const std::set<std::string>& missingAttachmentIDs, const ExportDocumentInfo& info,
                                     platform::Date exportDate, const std::optional<std::string>& pdfFileName) {
    // Builds label and value pairs in a fixed order. Optional rows (source notes, label, case,
    // excerpt, group events, merging, PDF) appear only when their data is present.
    const RedactionTerms& terms = info.terms;
    const auto scrub = [&](std::string_view text) { return scrubbed(terms, text); };
    const WholeSecondDateFormatter timestamp = timestampFormatter(options.timeZone);
    const auto T = [&](platform::Date d) { return timestamp.format(d); };
    const auto& messages = selection.messages;
    const auto& scope = info.scope;
    const auto count = [](std::size_t n) { return std::to_string(n); };

    std::vector<SummaryPair> rows;
    rows.emplace_back("Selection", scope.selectionText(static_cast<int>(messages.size())));
    if (const auto notes = sourceNotesForDisplay(scope.sourceNotes); !notes.empty()) {
        rows.emplace_back("Source notes", joinedTexts(notes, "\n"));
    }
    if (options.exhibitLabel && !options.exhibitLabel->empty()) rows.emplace_back("Exhibit label", *options.exhibitLabel);
    if (options.caseName && !options.caseName->empty()) rows.emplace_back("Case", *options.caseName);
    rows.emplace_back("Conversation", scrub(selection.conversation.title));

    {
        std::vector<std::string> lines;
        std::vector<std::string> handles;
        for (const std::string& h : participantHandles(info.sources, messages)) handles.push_back(scrub(h));
        // The owner line lists scrubbed handles when any are known. Otherwise it shows a bare "Me"
        // only when some message is from the owner. Other participants show "name (handle)", or
        // the handle alone.
        if (!handles.empty()) {
            lines.push_back("Me (owner of the sources): " + joinedTexts(handles, ", "));
        } else if (std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.isFromMe; })) {
            lines.emplace_back("Me (owner of the sources)");
        }
        for (const Participant& p : selection.conversation.participants) {
            if (p.isMe) continue;
            lines.push_back(p.displayName ? scrub(*p.displayName) + " (" + scrub(p.handle) + ")" : scrub(p.handle));
        }
        rows.emplace_back("Participants", joinedTexts(lines, "\n"));
    }

    if (!messages.empty()) {
        const platform::Date a = messages.front().date, b = messages.back().date;
        // The first and last message dates are printed earlier first, even when the list runs
        // backwards.
        rows.emplace_back("Messages dated", b < a ? T(b) + " to " + T(a) : T(a) + " to " + T(b));
    }
    rows.emplace_back("Date range selected", scope.requestedRange
                                                 ? T(scope.requestedRange->first) + " to " + T(scope.requestedRange->second)
                                                 : std::string("None (whole conversation)"));
    if (scope.excerpt) {
        const auto& x = *scope.excerpt;
        rows.emplace_back(
            "Excerpt", std::to_string(x.shown) + " of " + std::to_string(x.totalInRange) + " messages shown: " +
                           count(x.pickedIDs.size()) + " picked (\"Picked\" in the Excerpt column) with up to " +
                           std::to_string(x.context) + " message(s) of context (\"Context\"); " +
                           std::to_string(std::max(0, x.totalInRange - x.shown)) +
                           " message(s) omitted. The PDF marks each gap.");
    }
    rows.emplace_back("Messages", count(messages.size()));
    if (const auto& events = selection.conversation.events; !events.empty()) {
        std::string value = count(events.size()) + " (rows with Direction \"Event\" on the Messages sheet)";
        if (scope.historyEventCount > 0) {
            std::string title = ExportScope::groupHistoryTitle;
            // Lowercases the first letter so the title reads naturally mid-sentence.
            title[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[0])));
            value += "; the first " + std::to_string(scope.historyEventCount) + " are the " + title +
                     ", dated before the first exported message";
            if (scope.historyEventsNotShown > 0) {
                value += " (" + std::to_string(scope.historyEventsNotShown) + " earlier group event(s) not shown)";
            }
        }
        rows.emplace_back("Group events", value);
    }
    {
        std::string value = scope.callCountText(static_cast<int>(selection.calls.size()));
        // The note appears only when the calls were limited to the excerpt and at least one call
        // is listed.
        if (scope.callsLimitedToExcerpt && !selection.calls.empty()) {
            value += " (only calls between the first and last exported message)";
        }
        rows.emplace_back("Calls", value);
    }
    {
        // total counts every attachment of every message, and redacted counts all attachments of
        // messages whose redaction hides attachments. missing counts records without a path or
        // listed by the PDF as missing. Totals of 5, 1 and 2 read "5 attachments: 2 exported, 1
        // not available in source, 2 redacted (not exported)".
        std::int64_t total = 0, missing = 0, redacted = 0;
        for (const Message& m : messages) {
            total += static_cast<std::int64_t>(m.attachments.size());
            if (auto r = redactions.find(m.id); r != redactions.end() && r->second.redactAttachments) {
                redacted += static_cast<std::int64_t>(m.attachments.size());
            }
        }
        for (const ExportedAttachment& a : attachments) {
            if (!a.relativePath || missingAttachmentIDs.count(a.attachmentID)) ++missing;
        }
        rows.emplace_back("Attachments", DocumentTexts::attachmentSummary(total, missing, redacted));
    }
    {
        // Counts resolved redactions that hide text or attachments; entries that hide neither do
        // not count.
        const auto n = std::count_if(redactions.begin(), redactions.end(), [](const auto& entry) {
            return entry.second.redactText || entry.second.redactAttachments;
        });
        std::string value = n == 0 ? std::string("None") : std::to_string(n) + " message(s) with redacted text or attachments";
        if (scope.redactionTermCount > 0) {
            value += "; " + std::to_string(scope.redactionTermCount) + " redacted word(s) removed everywhere";
        }
        if (scope.redactionsWidened > 0) {
            value += "; " + std::to_string(scope.redactionsWidened) +
                     " message(s) redacted in full because the text changed after the redaction was made";
        }
        rows.emplace_back("Redactions", value);
    }
    // Printed only when more than one source was read.
    if (info.sources.size() > 1) {
        rows.emplace_back("Merging", std::to_string(scope.mergedDuplicates) +
                                         " message(s) found in more than one source are shown once, matched by the "
                                         "Messages GUID, or by sender, text and time when a copy has no GUID");
    }
    {
        std::set<std::int32_t> offsets;
        // Collects each distinct UTC offset of the message dates. With no messages, the export
        // date's offset is used, so the zone line still shows an offset.
        for (const Message& m : messages) offsets.insert(DocumentTexts::offsetAt(m.date, options.timeZone));
        if (messages.empty()) offsets.insert(DocumentTexts::offsetAt(exportDate, options.timeZone));
        rows.emplace_back("Time zone", DocumentTexts::zoneText(offsets, options.timeZone) +
                                           ". Date and time cells are in this zone; the Time zone column gives each "
                                           "row's offset.");
    }
    rows.emplace_back("Exported", T(exportDate));
    rows.emplace_back("Software", info.version.softwareLine());

    const std::set<std::string> decrypted = decryptedCopyPaths(info.fingerprints);
    for (std::size_t i = 0; i < info.sources.size(); ++i) {
        const SourceInfo& s = info.sources[i];
        std::vector<std::string> parts{sourceDescription(s, decrypted.count(s.path) > 0)};
        if (s.deviceName && !s.deviceName->empty()) parts.push_back(scrub(*s.deviceName));
        if (auto system = systemVersionText(s)) parts.push_back(*system);
        // Backups read "backup <time>", the WhatsApp export file reads "file dated <time>", and
        // every other source reads "read <time>".
        if (s.capturedAt) {
            const char* word = (s.kind == SourceKind::iPhoneBackup || s.kind == SourceKind::whatsAppBackup) ? "backup "
                               : s.kind == SourceKind::whatsAppExport                                      ? "file dated "
                                                                                                            : "read ";
            parts.push_back(word + T(*s.capturedAt));
        }
        // Sources are numbered from 1 in list order, and the path is scrubbed like any other text.
        rows.emplace_back("Source " + std::to_string(i + 1), joinedTexts(parts, ", ") + ", " + scrub(s.path));
    }
    for (const auto& row : SourceFingerprint::displayRows(info.fingerprints)) {
        std::string reference;
        const auto source = std::find_if(info.sources.begin(), info.sources.end(),
                                         [&](const SourceInfo& s) { return s.path == row.sourcePath; });
        // A fingerprint points back to "Source N" when its path matches a listed source; otherwise
        // its scrubbed path is shown.
        reference = source != info.sources.end() ? "Source " + std::to_string(source - info.sources.begin() + 1)
                                                 : scrub(row.sourcePath);
        rows.emplace_back("Source database SHA-256", row.file + ", " + reference + ": " + row.sha256);
    }
    if (scope.textAppendix) {
        rows.emplace_back("Text copy", "Messages as text.txt: the message text in reading order, for search and copy.");
    }
    if (pdfFileName) {
        // The page count is added only when it is at least 1, so "exhibit.pdf (12 pages)" but
        // plain "exhibit.pdf" for 0.
        rows.emplace_back("PDF", pageCount >= 1 ? *pdfFileName + " (" + std::to_string(pageCount) + " pages)" : *pdfFileName);
    }
    rows.emplace_back("Checksums", "SHA256SUMS.txt in the export folder lists the SHA-256 of every exported file.");
    return rows;
}

// MARK: - Sheets

std::vector<XLSXSheet> sheets(const ExportSelection& selection, const ExhibitOptions& options,
                              const std::vector<Redaction>& redactions,
                              const std::map<std::string, std::vector<SourceKind>>& sourceKinds,
                              const std::vector<ExportedAttachment>& attachments, const PDFRenderOutput& pdf,
                              const ExportDocumentInfo& info, platform::Date exportDate,
                              const std::optional<std::string>& pdfFileName) {
    // Groups the redactions by message and resolves them against the selected messages. The
    // Summary and Messages sheets both use this one result, so they agree.
    const auto resolved = ExportRedaction::resolve(ExportRedaction::byMessage(redactions), selection.messages);
    const RedactionTerms& terms = info.terms;
    const ZoneRef& zone = options.timeZone;

    std::vector<XLSXSheet> out;
    out.reserve(4);

    std::vector<std::vector<XLSXCell>> summary;
    for (auto& [label, value] : summaryRows(selection, options, resolved, attachments, pdf.pageCount,
                                            pdf.missingAttachmentIDs, info, exportDate, pdfFileName)) {
        summary.push_back({XLSXCell::text(std::move(label)), XLSXCell::text(std::move(value))});
    }
    out.emplace_back("Summary", summaryColumns(), std::move(summary));

    auto rows = prepareMessageRows(selection, options, resolved, sourceKinds, pdf, info);
    const auto count = static_cast<std::int64_t>(rows->count());
    // The Messages sheet receives only its row count and a generator that holds the shared rows,
    // so rows are built when the writer asks for them.
    out.emplace_back("Messages", messageColumns(), count,
                     [rows](std::size_t row) { return rows->messageRow(row); });

    std::vector<Call> calls = selection.calls;
    // stable_sort keeps calls that share a date in their original order.
    std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.date < b.date; });
    std::vector<std::vector<XLSXCell>> callRows;
    callRows.reserve(calls.size());
    for (const Call& c : calls) {
        std::string direction(toString(c.direction));
        // Uppercases the first letter of the direction text, so a text such as "missed" reads
        // "Missed".
        if (!direction.empty()) direction[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(direction[0])));
        callRows.push_back({XLSXCell::date(c.date), XLSXCell::time(c.date), XLSXCell::text(zoneOffsetText(zone, c.date)),
                            XLSXCell::text(direction),
                            XLSXCell::text(scrubbed(terms, c.participant.displayName.value_or(""))),
                            XLSXCell::text(scrubbed(terms, c.participant.handle)), XLSXCell::duration(c.duration),
                            XLSXCell::text(c.service)});
    }
    out.emplace_back("Calls", callColumns(), std::move(callRows));

    const ExportScrubber scrubber(terms);
    std::vector<std::vector<XLSXCell>> attachmentRows;
    attachmentRows.reserve(attachments.size());
    for (const ExportedAttachment& a : attachments) {
        // An unknown size leaves the cell empty, a missing file shows missingFileText in place of
        // a path, and an absent hash gives an empty cell.
        attachmentRows.push_back(
            {XLSXCell::dateTime(a.messageDate), XLSXCell::text(zoneOffsetText(zone, a.messageDate)),
             XLSXCell::text(scrubber.senderLabel(a.sender, false)), XLSXCell::text(a.displayName),
             XLSXCell::text(a.mimeType.value_or("")),
             a.byteCount ? XLSXCell::number(static_cast<double>(*a.byteCount)) : XLSXCell::makeEmpty(),
             XLSXCell::text(a.sha256.value_or("")), XLSXCell::text(a.relativePath.value_or(missingFileText))});
    }
    out.emplace_back("Attachments", attachmentColumns(), std::move(attachmentRows));
    return out;
}

BundleExporter::SheetsBuilder sheetsBuilder() {
    return [](const BundleRequest& request, const std::vector<ExportedAttachment>& attachments,
              const PDFRenderOutput& pdf, const std::string& pdfFileName) {
        // Binds the request's fields to sheets(), with the attachment records, PDF output and PDF
        // file name that the exporter passes in.
        return sheets(request.selection, request.options, request.redactions, request.sources, attachments, pdf,
                      request.info, request.exportDate, pdfFileName);
    };
}

}  // namespace courtleaf::ExhibitWorkbook
