/*
 * Holds the export request, environment and default writers, and runs one export of a merged
 * conversation into an exhibit bundle. performExport maps every ID a message is known by to its
 * merged message, then re-keys and fits the stored redactions. It then picks the exported
 * messages: all of them, or an excerpt around the picked ones. Messages whose visible text holds a
 * redaction term get a redaction, and calls and group events are limited to the exported stretch.
 * A PDF job and a bundle order go to BundleExporter, which calls back into the PDF writer.
 * Cancellation is checked at the start, every 500 messages while scanning for terms, and after any
 * bundle failure.
 */
#include "exhibit-engine/library/LibraryExport.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "exhibit-engine/bundle/ExhibitWorkbook.h"
#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/MessageFilter.h"
#include "exhibit-engine/document/ExhibitPDFRenderer.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/model/GraphemeRanges.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "exhibit-engine/sqlite/Cancelled.h"

namespace courtleaf {

ExportRequest::ExportRequest(std::string conversationID_, std::optional<DateRange> dateRange_,
                             std::set<std::string> pickedMessageIDs_, int context_, bool includeCalls_,
                             std::vector<Redaction> redactions_, ExhibitOptions options_, ExhibitPageSize paperSize_,
                             std::filesystem::path destinationFolder_,
                             std::optional<std::vector<std::string>> sourceIDs_,
                             std::vector<std::string> redactionTerms_)
    : conversationID(std::move(conversationID_)),
      dateRange(std::move(dateRange_)),
      pickedMessageIDs(std::move(pickedMessageIDs_)),
      context(context_),
      includeCalls(includeCalls_),
      redactions(std::move(redactions_)),
      options(std::move(options_)),
      paperSize(paperSize_),
      destinationFolder(std::move(destinationFolder_)),
      sourceIDs(std::move(sourceIDs_)),
      redactionTerms(std::move(redactionTerms_)) {}

// Re-keys picked IDs and redactions from any name a message has (own ID, evidence ID, merged IDs)
// to its current ID; unknown IDs stay as they are. map[] lets own and evidence IDs overwrite
// earlier keys, while emplace lets merged IDs only fill keys not yet taken.
ExportRequest ExportRequest::resolvingMessageIDs(const std::vector<Message>& messages) const {
    std::unordered_map<std::string, std::string> map;
    for (const auto& m : messages) {
        map[m.id] = m.id;
        map[m.evidenceID] = m.id;
        for (const auto& merged : m.mergedIDs) map.emplace(merged, m.id);
    }
    const auto target = [&](const std::string& id) -> const std::string& {
        auto found = map.find(id);
        return found == map.end() ? id : found->second;
    };
    ExportRequest out = *this;
    out.pickedMessageIDs.clear();
    for (const auto& id : pickedMessageIDs) out.pickedMessageIDs.insert(target(id));
    std::vector<std::string> order;
    std::vector<Redaction> rekeyed;
    for (const auto& r : redactions) {
        Redaction copy = r;
        copy.messageID = target(r.messageID);
        // The linear search keeps each message's first-seen order. The folded result is looked up
        // by ID, so its own iteration order does not decide the output order.
        if (std::find(order.begin(), order.end(), copy.messageID) == order.end()) order.push_back(copy.messageID);
        rekeyed.push_back(std::move(copy));
    }
    const auto folded = ExportRedaction::byMessage(rekeyed);
    out.redactions.clear();
    for (const auto& id : order)
        if (auto found = folded.find(id); found != folded.end()) out.redactions.push_back(found->second);
    return out;
}

// A null cancellation is replaced by a fresh one, so cancellation is never null after construction
// and checkCancellation can dereference it.
ExportEnvironment::ExportEnvironment(std::vector<std::string> redactionTerms_,
                                     std::shared_ptr<ExportCancellation> cancellation_, ExportMaterialize materialize_,
                                     std::vector<SourceFingerprint> sourceFingerprints_, CourtleafVersion version_)
    : redactionTerms(std::move(redactionTerms_)),
      cancellation(cancellation_ ? std::move(cancellation_) : std::make_shared<ExportCancellation>()),
      materialize(std::move(materialize_)),
      sourceFingerprints(std::move(sourceFingerprints_)),
      version(std::move(version_)) {}

ExportWriters ExportWriters::standard() {
    ExportWriters writers;
    // Each job's settings are copied onto a fresh renderer, so export runs share no renderer
    // state.
    writers.renderPDF = [](const ExportPDFJob& job) {
        ExhibitPDFRenderer renderer;
        renderer.pageSize = job.pageSize;
        renderer.exportDate = job.exportDate;
        renderer.filterNotes = job.filterNotes;
        renderer.sourceNotes = job.sourceNotes;
        renderer.omittedBefore = job.omittedBefore;
        renderer.scope = job.scope;
        renderer.redactionTerms = job.terms;
        renderer.version = job.version;
        renderer.sourceFingerprints = job.fingerprints;
        renderer.cancellation = job.cancellation;
        RenderResult rendered;
        try {
            rendered = renderer.render(job.selection, job.sources, job.options, job.redactions, job.attachments,
                                       job.pdfURL, job.progress);
        } catch (const ExhibitRenderError&) {
            // A render failure becomes the export's PDF sentence here; other failures pass through
            // to the caller unchanged.
            throw LibraryError::exportFailed("The PDF could not be created.");
        }
        ExportPDFResult result;
        result.pageCount = rendered.pageCount;
        // The renderer's Bates range becomes a first/last pair; when the render produced no range,
        // none stays none.
        if (rendered.batesRange) result.batesRange = std::make_pair(rendered.batesRange->first, rendered.batesRange->last);
        result.messagePages = std::move(rendered.messagePages);
        result.messageBates = std::move(rendered.messageBates);
        result.missingAttachmentIDs = std::move(rendered.missingAttachmentIDs);
        return result;
    };
    writers.sheets = ExhibitWorkbook::sheetsBuilder();
    return writers;
}

namespace LibraryExport {

namespace {

// The matcher's hits in a text, widened to whole grapheme clusters.
std::vector<GraphemeRanges::Range> hits(const RedactionMatcher& matcher, const std::string& text) {
    // Empty text is skipped before matching. expand widens each match so that a redaction never
    // cuts through a grapheme cluster, such as a letter with a combining accent.
    if (text.empty()) return {};
    return GraphemeRanges::expand(matcher.matchRanges(text), text);
}

// Text wins over recovered text. A message with neither gets a static empty string, so the
// returned reference stays valid after the call.
const std::string& visibleText(const Message& m) {
    static const std::string empty;
    if (!m.text.empty()) return m.text;
    if (m.recoveredText) return *m.recoveredText;
    return empty;
}

// Either the export's own flag or cancellation of the running task stops the run with Cancelled.
void checkCancellation(const ExportEnvironment& environment) {
    if (environment.cancellation->isCancelled() || CurrentTask::isCancelled()) throw Cancelled();
}

}  // namespace

// merged.messages must be in date order: step 14 searches it with upper_bound by date, and step 9
// takes the first and last exported dates as the span. The numbered steps feed each other in
// order.
ExportSummary performExport(const ExportRequest& request, const Conversation& conversation,
                            const MergedMessages& merged, const std::vector<Call>& calls,
                            const std::vector<SourceInfo>& sources, platform::Date exportDate,
                            const ExportEnvironment& environment, const ExportProgress& progress,
                            const ExportWriters& writers) {
    // 1, 2
    checkCancellation(environment);
    // hasWords is false when the terms yield no keys, which skips both message scanning and note
    // scrubbing.
    const RedactionMatcher matcher(environment.redactionTerms);
    const bool hasWords = !matcher.keys.empty();

    // 3, 4: every name of a message to the merged message; own IDs always win.
    std::unordered_map<std::string, std::string> alias;
    // Every own ID is claimed before any evidence or merged ID is placed, so another message's
    // evidence ID can never take a message's own ID. merged.aliases fill only keys that are still
    // free.
    for (const auto& m : merged.messages) alias[m.id] = m.id;
    for (const auto& m : merged.messages) {
        alias.emplace(m.evidenceID, m.id);
        for (const auto& id : m.mergedIDs) alias.emplace(id, m.id);
    }
    for (const auto& [from, to] : merged.aliases) alias.emplace(from, to);
    std::unordered_map<std::string, const Message*> byID;
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < merged.messages.size(); ++i) {
        byID.emplace(merged.messages[i].id, &merged.messages[i]);
        position.emplace(merged.messages[i].id, i);
    }

    // 5: stored redactions re-keyed and fitted; unknown ones dropped silently.
    std::vector<Redaction> redactions;
    std::unordered_set<std::string> widened;
    for (const auto& r : request.redactions) {
        auto found = alias.find(r.messageID);
        // A redaction whose message ID is unknown to every message and alias is dropped without
        // error.
        if (found == alias.end()) continue;
        Redaction keyed = r;
        keyed.messageID = found->second;
        if (auto message = byID.find(keyed.messageID); message != byID.end()) {
            // effective fits the stored redaction to the message as it is now. When it reports
            // dropped, the message is counted later among the widened redactions in the scope.
            auto fitted = ExportRedaction::effective(keyed, *message->second);
            if (fitted.dropped) widened.insert(keyed.messageID);
            redactions.push_back(std::move(fitted.redaction));
        } else {
            // An alias target with no message in the merged list keeps its redaction unfitted;
            // step 10 removes it, since no exported message carries that ID.
            redactions.push_back(std::move(keyed));
        }
    }

    // 6, 7: the exported list.
    std::set<std::string> picked;
    // Picked IDs resolve through the same alias map, and picks that do not resolve are dropped.
    for (const auto& id : request.pickedMessageIDs)
        if (auto found = alias.find(id); found != alias.end()) picked.insert(found->second);
    std::vector<Message> exported;
    std::map<std::string, int> gaps;
    std::optional<ExportScope::ExcerptInfo> excerptInfo;
    // The branch depends on the request's raw picks, not the resolved ones. So if no pick
    // resolves, the run ends with nothingToExport rather than exporting the whole conversation.
    if (!request.pickedMessageIDs.empty()) {
        // A negative context is treated as zero messages of context around each pick.
        const int context = std::max(request.context, 0);
        const Excerpt excerpt(merged.messages, picked, context);
        if (excerpt.pickedIDs.empty()) throw LibraryError::nothingToExport();
        exported = excerpt.messages();
        // The same gap map goes to the PDF job and to the bundle info, so both documents mark the
        // same omissions.
        gaps = ExhibitPDFRenderer::omittedBeforeOf(excerpt.segments);
        excerptInfo = ExportScope::ExcerptInfo(excerpt.pickedIDs, context, static_cast<int>(exported.size()),
                                               static_cast<int>(merged.messages.size()),
                                               static_cast<int>(excerpt.pickedIDs.size()));
    } else {
        exported = merged.messages;
    }
    // An empty conversation exported without picks also ends here.
    if (exported.empty()) throw LibraryError::nothingToExport();

    // 8: one redaction per message for the words found in its visible text.
    if (hasWords) {
        for (std::size_t i = 0; i < exported.size(); ++i) {
            // Checks cancellation at indices 0, 500, 1000 and so on.
            if (i % 500 == 0) checkCancellation(environment);
            const Message& m = exported[i];
            const std::string& visible = visibleText(m);
            const auto found = hits(matcher, visible);
            if (found.empty()) continue;
            std::vector<TextRange> ranges;
            // Each hit is a location and a length, while ranges take a start and an end, so a hit
            // at 4 of length 3 becomes 4 to 7.
            for (const auto& [location, length] : found) ranges.emplace_back(location, location + length);
            Redaction r;
            r.messageID = m.id;
            r.ranges = Redaction::normalizedRanges(std::move(ranges));
            r.redactText = true;
            r.redactAttachments = false;
            r.terms = matcher.terms;
            // The hash of the visible text the ranges were found in is stored with the redaction.
            r.textSHA256 = textSHA256(visible);
            r.wordsOnly = false;
            redactions.push_back(std::move(r));
        }
    }

    // 9: calls, limited to the excerpt's span (both ends included).
    std::vector<Call> keptCalls;
    const bool callsLimited = excerptInfo.has_value();
    if (callsLimited) {
        // The span runs from the first to the last exported message's date, and a call at exactly
        // either end is kept.
        const double first = exported.front().date.seconds, last = exported.back().date.seconds;
        for (const auto& c : calls)
            if (c.date.seconds >= first && c.date.seconds <= last) keptCalls.push_back(c);
    } else {
        // Without an excerpt, all the given calls are kept.
        keptCalls = calls;
    }

    // 10: only the redactions of exported messages.
    std::unordered_set<std::string> exportedIDs;
    for (const auto& m : exported) exportedIDs.insert(m.id);
    // Drops stored redactions for messages outside the excerpt; the word redactions of step 8 are
    // already limited to exported messages.
    std::erase_if(redactions, [&](const Redaction& r) { return !exportedIDs.count(r.messageID); });

    // 11: exported messages found in two or more sources.
    int duplicates = 0;
    // A message counts as a merged duplicate when the merge recorded two or more copies of it or
    // two or more sources for it. A message missing from both maps counts as one copy from no
    // source.
    for (const auto& m : exported) {
        int copies = 1;
        if (auto c = merged.copyCounts.find(m.id); c != merged.copyCounts.end()) copies = c->second;
        int kinds = 0;
        if (auto s = merged.sources.find(m.id); s != merged.sources.end()) kinds = static_cast<int>(s->second.size());
        if (std::max(copies, kinds) >= 2) ++duplicates;
    }

    // 12: the notes as the documents print them.
    std::vector<std::string> scrubbedNotes;
    for (const auto& note : environment.sourceNotes) {
        // Empty notes, and all notes when there are no terms, are kept as they are. Otherwise each
        // hit, widened to whole grapheme clusters, is replaced by the placeholder.
        if (note.empty() || !hasWords) {
            scrubbedNotes.push_back(note);
            continue;
        }
        scrubbedNotes.push_back(GraphemeRanges::replacing(hits(matcher, note), note, redactionPlaceholder));
    }

    // 13
    ExportScope scope;
    scope.requestedRange = request.dateRange;
    scope.excerpt = excerptInfo;
    scope.redactionTermCount = static_cast<int>(matcher.terms.size());
    scope.mergedDuplicates = duplicates;
    scope.callsLimitedToExcerpt = callsLimited;
    scope.textAppendix = request.includeTextAppendix;
    scope.sourceNotes = scrubbedNotes;
    // Only widened messages that end up exported are counted.
    for (const auto& id : exportedIDs)
        if (widened.count(id)) ++scope.redactionsWidened;

    // 14: group events of the exported stretch, with a short history before it.
    Conversation shown = conversation;
    shown.earlierEvents.clear();
    // Events are rebuilt only when the export is a subset or earlier events exist; otherwise shown
    // keeps the conversation's events with its earlier events cleared.
    if (exported.size() < merged.messages.size() || !conversation.earlierEvents.empty()) {
        const Message& first = exported.front();
        const Message& last = exported.back();
        const bool subset = exported.size() < merged.messages.size();
        std::optional<std::size_t> lastPosition;
        if (auto p = position.find(last.id); p != position.end()) lastPosition = p->second;
        // lastCloses is true when the last exported message is also the conversation's last, so
        // every later event belongs to the stretch.
        const bool lastCloses = lastPosition && *lastPosition + 1 == merged.messages.size();
        std::unordered_set<std::size_t> contiguous;
        // contiguous holds the merged position of each exported message that is followed, in the
        // merged list, directly by the next exported message. Events between such a pair fall
        // inside the shown stretch.
        for (std::size_t i = 0; i + 1 < exported.size(); ++i) {
            auto a = position.find(exported[i].id), b = position.find(exported[i + 1].id);
            if (a != position.end() && b != position.end() && b->second == a->second + 1) contiguous.insert(a->second);
        }
        const auto history = conversation.eventsBefore(first.date);
        // At most historyLimit of the events before the first exported message are kept, the
        // latest ones; the rest are counted as not shown.
        const std::size_t shownHistory = std::min<std::size_t>(history.size(), ExportScope::historyLimit);
        std::vector<ConversationEvent> events(history.end() - static_cast<std::ptrdiff_t>(shownHistory), history.end());
        for (const auto& event : conversation.events) {
            // Events before the first exported message are covered by the history above.
            if (event.date < first.date) continue;
            if (!subset) {
                events.push_back(event);
                continue;
            }
            // j is the position of the last message dated at or before the event; an event earlier
            // than every message gives j = -1 and is skipped.
            const auto upper = std::upper_bound(merged.messages.begin(), merged.messages.end(), event.date,
                                                [](platform::Date d, const Message& m) { return d < m.date; });
            const std::ptrdiff_t j = (upper - merged.messages.begin()) - 1;
            if (j < 0) continue;
            const auto jj = static_cast<std::size_t>(j);
            bool show = false;
            // Example: exported positions 3, 4 and 7 of 10 messages give contiguous {3}. An event
            // after message 3 shows; one after message 4 is hidden, since 4 is neither contiguous
            // nor last. One after message 7 shows only if it is dated the same moment as message
            // 7, because 7 does not close the conversation.
            if (!lastPosition || *lastPosition != jj) show = contiguous.count(jj) > 0;
            else show = lastCloses || !(last.date < event.date);
            if (show) events.push_back(event);
        }
        shown.events = std::move(events);
        scope.historyEventCount = static_cast<int>(shownHistory);
        scope.historyEventsNotShown = static_cast<int>(history.size() - shownHistory);
    }

    // 15 to 18
    ExportSelection selection{shown, exported, keptCalls};
    const RedactionTerms terms{environment.redactionTerms};
    // The PDF job and the bundle order get the same selection, redactions, scope, terms and
    // fingerprints, so the PDF, the workbook and the bundle info describe the same export.
    ExportPDFJob job;
    job.selection = selection;
    job.sources = sources;
    job.options = request.options;
    job.redactions = redactions;
    job.pageSize = request.paperSize;
    job.exportDate = exportDate;
    job.sourceNotes = environment.sourceNotes;
    job.omittedBefore = gaps;
    job.scope = scope;
    job.terms = terms;
    job.version = environment.version;
    job.fingerprints = environment.sourceFingerprints;
    job.cancellation = environment.cancellation;

    BundleRequest order;
    order.selection = std::move(selection);
    order.options = request.options;
    order.redactions = redactions;
    // Source kinds are passed only for exported messages.
    for (const auto& [id, kinds] : merged.sources)
        if (exportedIDs.count(id)) order.sources.emplace(id, kinds);
    order.destination = request.destinationFolder;
    order.exportDate = exportDate;
    order.info.scope = scope;
    order.info.terms = terms;
    order.info.version = environment.version;
    order.info.sources = sources;
    order.info.fingerprints = environment.sourceFingerprints;
    order.info.omittedBefore = gaps;
    order.cancellation = environment.cancellation;
    order.materialize = environment.materialize;
    order.progress = progress;

    // 19
    std::optional<ExportPDFResult> rendered;
    // BundleExporter calls this when it needs the PDF. It supplies the attachments and path from
    // the bundle's context and keeps the writer's result for the summary; that result stays empty
    // if the bundle never calls it.
    const auto render = [&](const PDFRenderContext& context) -> PDFRenderOutput {
        if (!writers.renderPDF) throw LibraryError::exportFailed("The PDF could not be created.");
        ExportPDFJob pdf = job;
        pdf.attachments = context.renderAttachments();
        pdf.pdfURL = context.pdfURL;
        // PDF progress is mapped into 15% to 88% of the whole run, so f = 0.5 reports 0.515.
        pdf.progress = [&progress](double f) {
            if (progress) progress(0.15 + 0.73 * f, "Creating the PDF");
        };
        ExportPDFResult result = writers.renderPDF(pdf);
        PDFRenderOutput output{result.messagePages, result.messageBates, result.pageCount,
                               result.missingAttachmentIDs};
        rendered = std::move(result);
        return output;
    };
    BundleResult bundle;
    try {
        if (!writers.sheets) throw LibraryError::exportFailed("The Excel workbook could not be created.");
        bundle = BundleExporter::exportBundle(order, render, writers.sheets);
    } catch (const Cancelled&) {
        throw Cancelled();
    } catch (...) {
        // A failure that follows a cancel request surfaces as Cancelled; any other becomes a
        // user-facing export error.
        checkCancellation(environment);
        throw LibraryError::exportFailure(std::current_exception());
    }

    // 20
    std::set<std::string> missing;
    // An attachment the bundle could not place and one the PDF reported missing count once each,
    // since missing is a set of IDs.
    for (const auto& a : bundle.attachments)
        if (!a.relativePath) missing.insert(a.attachmentID);
    if (rendered) missing.insert(rendered->missingAttachmentIDs.begin(), rendered->missingAttachmentIDs.end());
    ExportSummary summary;
    // Only placed attachments that the PDF did not also report missing are counted.
    for (const auto& a : bundle.attachments)
        if (a.relativePath && !missing.count(a.attachmentID)) ++summary.attachmentCount;
    summary.missingAttachmentCount = static_cast<int>(missing.size());
    summary.folderURL = bundle.folderURL;
    summary.pdfURL = bundle.pdfURL;
    summary.workbookURL = bundle.xlsxURL;
    // The page count and Bates range stay 0 and none when the PDF was never rendered.
    summary.pageCount = rendered ? rendered->pageCount : 0;
    summary.messageCount = static_cast<int>(exported.size());
    if (rendered && rendered->batesRange)
        summary.batesRange = rendered->batesRange->first + " to " + rendered->batesRange->second;
    return summary;
}

}  // namespace LibraryExport

}  // namespace courtleaf
