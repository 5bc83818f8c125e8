/*
 * Builds the pages of a message export as a flat sequence of rows, each a height plus draw
 * operations and flags such as keep-with-next, spacer, bubble and continuation. The constructor
 * resolves the selection, its redactions, a reply index, display names, owner handles, the
 * time-zone text and the month starts once. Small helpers turn text into laid lines and rows,
 * messageBlock assembles one message's header, bubble and notes, and streamMessages walks messages
 * and conversation events in date order, emitting day separators and omitted-message gaps through
 * onRows. Every laid line goes through lines(), which writes to a thread-local tape when one is
 * bound. Large selections are therefore built in parallel half batches, each with its own tape,
 * and appended to the main tape in message order.
 */
#include "exhibit-engine/document/DocumentBuilder.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <pango/pangocairo.h>

#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/SourceTexts.h"
#include "exhibit-engine/document/ImageDecoding.h"
#include "exhibit-engine/document/PageDrawer.h"
#include "exhibit-engine/document/PangoText.h"
#include "exhibit-engine/document/ParallelFor.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/model/HandleIdentity.h"
#include "exhibit-engine/model/ParticipantList.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

// Tape that lines() uses on this thread instead of the builder's own; set and restored only by
// TapeBinding. Being thread-local, each worker building a block records into its own tape with no
// lock.
thread_local LayoutTape* currentTape = nullptr;

// Groups the input's redactions by message, then resolves them against the selected messages; the
// result is keyed by message id, which is how every later lookup finds a message's redaction.
std::map<std::string, Redaction> effectiveRedactions(const RenderInput& input, const ExportSelection& selection) {
    return ExportRedaction::resolve(ExportRedaction::byMessage(input.redactions), selection.messages);
}

// Maps each message guid to its position in the vector; messages without a guid are skipped, and
// emplace keeps the first position when a guid repeats. Keys are views into the messages' own
// strings, so the index is only valid while that vector stays in place and unchanged.
std::map<std::string_view, std::size_t> guidIndexOf(const std::vector<Message>& messages) {
    std::map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].guid) index.emplace(*messages[i].guid, i);
    }
    return index;
}

// Display names supplied with the input win as a whole; only when that map is empty are names
// derived from the selected messages, their redactions and the terms.
std::map<std::string, std::string> displayNamesOf(const RenderInput& input, const ExportSelection& selection,
                                                  const std::map<std::string, Redaction>& redactions) {
    if (!input.attachments.displayNames.empty()) return input.attachments.displayNames;
    return AttachmentNaming::displayNames(selection.messages, redactions, input.terms);
}

// Collects the distinct offsets the zone had at every message and call date (the set drops
// repeats), so a selection spanning a daylight-saving change names both offsets. With no messages
// and no calls, the export date alone supplies one offset.
std::string zoneTextOfInput(const RenderInput& input, const ExportSelection& selection, const ZoneRef& zone) {
    std::set<std::int32_t> offsets;
    for (const Message& m : selection.messages) offsets.insert(DocumentTexts::offsetAt(m.date, zone));
    for (const Call& c : selection.calls) offsets.insert(DocumentTexts::offsetAt(c.date, zone));
    if (offsets.empty()) offsets.insert(DocumentTexts::offsetAt(input.exportDate, zone));
    return DocumentTexts::zoneText(offsets, zone);
}

// Only a is lowercased, so b must already be lowercase: "ME" against "me" matches, "me" against
// "Me" never does.
bool sameIgnoringCase(const std::string& a, std::string_view b) { return platform::text::lowercased(a) == b; }

}  // namespace

// Widens each match to whole grapheme clusters before replacing it with the placeholder, so a
// match never leaves half a combined character behind. No keys, empty text or no match all return
// the text unchanged.
std::string replacingMatches(const RedactionMatcher& matcher, const std::string& text) {
    if (matcher.keys.empty() || text.empty()) return text;
    const auto ranges = GraphemeRanges::expand(matcher.matchRanges(text), text);
    if (ranges.empty()) return text;
    return GraphemeRanges::replacing(ranges, text, redactionPlaceholder);
}

// All four formatters are bound to the same zone, so message times, day separators, call ranges
// and month starts always agree.
RenderFormatters::RenderFormatters(const ZoneRef& zone)
    : timeZone(zone),
      timestamp(WholeSecondDateFormatter::make("EEE d MMM yyyy, HH:mm:ss zzz", zone)),
      day(WholeSecondDateFormatter::make("EEEE d MMMM yyyy", zone)),
      date(WholeSecondDateFormatter::make("d MMM yyyy", zone)),
      month(WholeSecondDateFormatter::make("MMMM yyyy", zone)) {}

DocumentBuilder::DocumentBuilder(RenderInput in, PageGeometry geometry)
    : DocumentBuilder(std::move(in), nullptr, geometry) {}

DocumentBuilder::DocumentBuilder(RenderInput in, const ExportSelection& borrowed, PageGeometry geometry)
    : DocumentBuilder(std::move(in), &borrowed, geometry) {}

// Members are initialised in declaration order, and each initialiser here reads members set before
// it (selection reads input, redactions read selection, displayNames read redactions), so that
// order must be kept. A borrowed selection replaces the one inside the input.
DocumentBuilder::DocumentBuilder(RenderInput in, const ExportSelection* borrowed, PageGeometry geometry)
    : fonts(),
      input(std::move(in)),
      selection(borrowed ? *borrowed : input.selection),
      redactions(effectiveRedactions(input, selection)),
      g(geometry),
      fmt(input.options.timeZone),
      guidIndex(guidIndexOf(selection.messages)),
      scrubber(input.terms),
      displayNames(displayNamesOf(input, selection, redactions)),
      ownHandle(ownerHandle(input.sources, selection.messages)),
      ownHandles(participantHandles(input.sources, selection.messages)),
      zoneText(zoneTextOfInput(input, selection, input.options.timeZone)) {
    // Records the index of each message whose month differs from the previous message's. It
    // compares neighbours only, so a month that returns gets another entry: January, January,
    // February, January gives entries at 0, 2 and 3.
    std::string previous;
    const auto& messages = selection.messages;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::string month = fmt.month.format(messages[i].date);
        if (i == 0 || month != previous) monthStarts.emplace(i, month);
        previous = std::move(month);
    }
}

std::string DocumentBuilder::zoneTextOf(const std::set<std::int32_t>& offsets, const ZoneRef& timeZone) {
    return DocumentTexts::zoneText(offsets, timeZone);
}

// Blocks can be built on worker threads, so the set of missing attachment ids is only touched
// under missingLock.
void DocumentBuilder::recordMissingAttachment(const std::string& id) {
    std::lock_guard guard(missingLock);
    missing_.insert(id);
}

// Returns a copy taken under the lock, so the caller never reads the set while a worker adds to
// it.
std::set<std::string> DocumentBuilder::missingAttachmentIDs() const {
    std::lock_guard guard(missingLock);
    return missing_;
}

// Computed on the first call from the input's fingerprints and reused after that.
const std::set<std::string>& DocumentBuilder::encryptedPaths() {
    if (!encryptedPaths_) encryptedPaths_ = decryptedCopyPaths(input.fingerprints);
    return *encryptedPaths_;
}

// Saves the binding already in place and installs the new tape; the destructor puts the saved one
// back, so nested bindings unwind in order and the thread never keeps a pointer to a tape that has
// gone.
DocumentBuilder::TapeBinding::TapeBinding(LayoutTape* tape) : previous(currentTape) { currentTape = tape; }
DocumentBuilder::TapeBinding::~TapeBinding() { currentTape = previous; }

std::vector<LaidLine> DocumentBuilder::lines(const std::shared_ptr<const AttributedText>& text, BreakMode mode,
                                             double width) {
    // A bound tape wins over the builder's own, which is what lets a worker's block record into a
    // separate tape.
    LayoutTape& t = currentTape ? *currentTape : tape;
    return t.lines(text, mode, width);
}

std::string DocumentBuilder::scrub(std::string_view text) const {
    // With no terms the text is copied as it is, skipping the redactor.
    return scrubber.terms.isEmpty() ? std::string(text) : scrubber.redact(text);
}

// --- Row shapes ------------------------------------------------------------

double DocumentBuilder::lineLeading(const LaidLine& line) { return std::max(line.leading, 2.0); }
// The baseline sits half the leading below the line's top plus its ascent; leading is at least 2,
// so ascent 9 with no leading gives 10.
double DocumentBuilder::baselineOffset(const LaidLine& line) { return line.ascent + lineLeading(line) / 2; }
// Rounded up to whole points so rows stack on whole coordinates: ascent 9, descent 2.5 and the
// minimum leading 2 give 13.5, advanced as 14.
double DocumentBuilder::lineAdvance(const LaidLine& line) {
    return std::ceil(line.ascent + line.descent + lineLeading(line));
}

// Forces a left-to-right paragraph over the whole text, so a string that opens with right-to-left
// characters still lines up on the left margin.
std::shared_ptr<AttributedText> DocumentBuilder::leftToRight(std::string_view text, const Font& font, Color color) const {
    auto styled = styledText(text, font, color);
    styled->apply({0, styled->length()}, [](TextStyle& s) { s.paragraph = WritingDirection::leftToRight; });
    return styled;
}

TextOp DocumentBuilder::lineOp(const LaidLine& line, double x, double baseline) const {
    return TextOp{line.text, {LineSpec{line.range, x, baseline}}};
}

// Columns run side by side from the left margin, each a fraction of the content width; fractions
// are not normalised. With margin 40 and width 500, {0.28, 0.72} gives (40, 140) and (180, 360).
std::vector<std::pair<double, double>> DocumentBuilder::columns(const std::vector<double>& fractions) const {
    std::vector<std::pair<double, double>> out;
    double x = g.marginX;
    for (double f : fractions) {
        const double width = contentWidth() * f;
        out.emplace_back(x, width);
        x += width;
    }
    return out;
}

// Pairs texts with columns position by position; surplus texts or columns are dropped.
std::vector<DocumentBuilder::Cell> DocumentBuilder::bodyCells(const std::vector<std::string>& texts,
                                                             const std::vector<std::pair<double, double>>& cols) const {
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < std::min(texts.size(), cols.size()); ++i) {
        cells.push_back({styledText(texts[i], fonts.small, colors::ink), cols[i].first, cols[i].second, BreakMode::word});
    }
    return cells;
}

std::vector<DocumentBuilder::Cell> DocumentBuilder::headerCells(const std::vector<std::string>& texts,
                                                               const std::vector<std::pair<double, double>>& cols) const {
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < std::min(texts.size(), cols.size()); ++i) {
        cells.push_back(
            {styledText(texts[i], fonts.smallBold, colors::ink), cols[i].first, cols[i].second, BreakMode::word});
    }
    return cells;
}

// Each cell is inset by 3 points on every side (laid at width minus 6, drawn at x plus 3, starting
// at y 3), and the row takes the tallest cell plus 3 points below, never under 14. Two lines of
// advance 13 give 3 + 26 + 3 = 32. The fill is pushed before the text so text draws on top, and a
// 0.5-point rule closes the row.
Row DocumentBuilder::tableRow(const std::vector<Cell>& cells, std::optional<Color> fill, bool keepWithNext) {
    std::vector<DrawOp> textOps;
    double height = 14;
    for (const Cell& cell : cells) {
        // Copies the cell's text before forcing its direction, so the caller's shared text is not
        // changed.
        auto text = std::make_shared<AttributedText>(*cell.text);
        text->apply({0, text->length()}, [](TextStyle& s) { s.paragraph = WritingDirection::leftToRight; });
        const auto laid = lines(text, cell.mode, cell.width - 6);
        double y = 3;
        for (const LaidLine& line : laid) {
            textOps.push_back(lineOp(line, cell.x + 3, y + baselineOffset(line)));
            y += lineAdvance(line);
        }
        // A cell with no laid lines leaves the height alone, so an all-empty row stays at 14.
        if (!laid.empty()) height = std::max(height, y + 3);
    }
    Row row;
    row.height = height;
    if (fill) row.ops.push_back(FillOp{{g.marginX, 0, contentWidth(), height}, *fill});
    row.ops.insert(row.ops.end(), textOps.begin(), textOps.end());
    row.ops.push_back(FillOp{{g.marginX, height - 0.5, contentWidth(), 0.5}, colors::rule});
    row.keepWithNext = keepWithNext;
    return row;
}

std::vector<Row> DocumentBuilder::labelValueRows(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                 const std::set<std::string>& highlighted) {
    // Labels take 28% and values 72% of the width; a label in highlighted makes its value bold and
    // gives the row the highlight fill.
    const auto cols = columns({0.28, 0.72});
    std::vector<Row> rows;
    for (const auto& [label, value] : pairs) {
        const bool high = highlighted.count(label) > 0;
        std::vector<Cell> cells{
            {styledText(label, fonts.smallBold, colors::ink), cols[0].first, cols[0].second, BreakMode::word},
            {styledText(value, high ? fonts.smallBold : fonts.small, colors::ink), cols[1].first, cols[1].second,
             BreakMode::word}};
        rows.push_back(tableRow(cells, high ? std::optional<Color>(colors::highlight) : std::nullopt, false));
    }
    return rows;
}

// Text is inset 8 points left and right and 6 top and bottom, with fill, then border, then text.
// Everything goes in one row, so the box is never split across rows; empty text gives no rows.
std::vector<Row> DocumentBuilder::noteBox(const std::string& text) {
    const auto laid = lines(leftToRight(text, fonts.subheading, colors::ink), BreakMode::word, contentWidth() - 16);
    if (laid.empty()) return {};
    std::vector<DrawOp> textOps;
    double y = 6;
    for (const LaidLine& line : laid) {
        textOps.push_back(lineOp(line, g.marginX + 8, y + baselineOffset(line)));
        y += lineAdvance(line);
    }
    const double height = y + 6;
    Row row;
    row.height = height;
    row.ops.push_back(FillOp{{g.marginX, 0, contentWidth(), height}, colors::highlight});
    row.ops.push_back(StrokeOp{{g.marginX, 0, contentWidth(), height}, colors::ink});
    row.ops.insert(row.ops.end(), textOps.begin(), textOps.end());
    return {row};
}

namespace {

// Empty row marked as a spacer, carrying only its height and keep-with-next flag.
Row spacer(double height, bool keepWithNext) {
    Row row;
    row.height = height;
    row.isSpacer = true;
    row.keepWithNext = keepWithNext;
    return row;
}

}  // namespace

// Every row of the heading, including the spacers before and after it, is marked keep-with-next,
// so the heading is never left apart from the row that follows it.
std::vector<Row> DocumentBuilder::headingRows(const std::string& text, std::optional<Font> font, double spaceBefore) {
    std::vector<Row> rows{spacer(spaceBefore, true)};
    for (const LaidLine& line :
         lines(leftToRight(text, font.value_or(fonts.subheading), colors::ink), BreakMode::word, contentWidth())) {
        Row row;
        row.height = lineAdvance(line);
        row.ops.push_back(lineOp(line, g.marginX, baselineOffset(line)));
        row.keepWithNext = true;
        rows.push_back(std::move(row));
    }
    rows.push_back(spacer(4, true));
    return rows;
}

// One row per laid line, none kept with the next, so a paragraph may split anywhere.
std::vector<Row> DocumentBuilder::paragraphRows(const std::string& text, std::optional<Font> font, Color color) {
    std::vector<Row> rows;
    for (const LaidLine& line :
         lines(leftToRight(text, font.value_or(fonts.small), color), BreakMode::word, contentWidth())) {
        Row row;
        row.height = lineAdvance(line);
        row.ops.push_back(lineOp(line, g.marginX, baselineOffset(line)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// --- Shared value texts ------------------------------------------------------

std::string DocumentBuilder::participantLabel(const Participant& p, bool asOwner) const {
    // For the owner, a blank handle or any case of "me" is replaced by the owner handle; without
    // one the label is just "Me". A handle that scrubbing empties also falls back to "Me". Handles
    // sit inside isolate marks and display names inside first-strong isolates, so their writing
    // direction cannot reorder the surrounding label; another participant shows as "Name
    // (handle)".
    if (p.isMe || asOwner) {
        std::string handle = platform::text::trimWhitespaceAndNewlines(p.handle);
        if (handle.empty() || sameIgnoringCase(handle, "me")) {
            if (!ownHandle) return "Me";
            handle = *ownHandle;
        }
        const std::string scrubbed = scrub(handle);
        return scrubbed.empty() ? "Me" : "Me (" + std::string(lri) + scrubbed + pdi + ")";
    }
    const std::string handle = scrub(p.handle);
    const std::string wrapped = handle.empty() ? handle : lri + handle + pdi;
    if (!p.displayName || p.displayName->empty()) return wrapped;
    return fsi + scrub(*p.displayName) + pdi + " (" + wrapped + ")";
}

// Built once and cached. The owner line lists every owner handle, or appears without handles when
// some message is from the owner. Candidates are taken in order: conversation participants, then
// event actors and targets with a handle, then senders of incoming messages. The first occurrence
// of each person wins.
const std::vector<std::string>& DocumentBuilder::participantLines() {
    if (participantLines_) return *participantLines_;
    std::vector<std::string> out;
    const auto& messages = selection.messages;
    if (!ownHandles.empty()) {
        std::string line = "Me (owner of the sources): ";
        for (std::size_t i = 0; i < ownHandles.size(); ++i) {
            line += (i ? ", " : "") + std::string(lri) + scrub(ownHandles[i]) + pdi;
        }
        out.push_back(line);
    } else if (std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.isFromMe; })) {
        out.push_back("Me (owner of the sources)");
    }
    std::vector<Participant> candidates;
    for (const Participant& p : selection.conversation.participants) {
        if (!p.isMe) candidates.push_back(p);
    }
    for (const ConversationEvent& e : selection.conversation.events) {
        for (const auto* who : {&e.actor, &e.target}) {
            if (*who && !(*who)->isMe && !(*who)->handle.empty()) candidates.push_back(**who);
        }
    }
    for (const Message& m : messages) {
        if (!m.isFromMe && !m.sender.isMe) candidates.push_back(m.sender);
    }
    std::set<std::string> seen;
    FlagTable table;
    for (const Participant& c : candidates) {
        const std::string key = HandleIdentity::normalize(c.handle);
        // A candidate is skipped when its normalised handle was already seen or when the
        // participant flag table already holds it; both checks are needed since each matches
        // handles in its own way.
        if (seen.count(key) || ParticipantList::flag(c.handle, table)) continue;
        seen.insert(key);
        ParticipantList::recordFlag(true, c.handle, table);
        out.push_back(participantLabel(c, false));
    }
    participantLines_ = std::move(out);
    return *participantLines_;
}

// Uses the input's own notes, or the scope's notes when those are empty, and scrubs each one
// before display.
std::vector<std::string> DocumentBuilder::displayedSourceNotes() const {
    std::vector<std::string> notes = sourceNotesForDisplay(input.sourceNotes.empty() ? input.scope.sourceNotes
                                                                                      : input.sourceNotes);
    for (std::string& n : notes) n = scrub(n);
    return notes;
}

// Judges availability from a scope holding only the displayed, scrubbed notes, so the answer
// follows what the reader sees.
bool DocumentBuilder::callsUnavailable() const {
    ExportScope notesOnly;
    notesOnly.sourceNotes = displayedSourceNotes();
    return notesOnly.callsUnavailable();
}

// The first-to-last date range is added only when there is at least one call, calls were limited
// to the excerpt and there are messages to take the range from.
std::string DocumentBuilder::callsValue() const {
    ExportScope notesOnly;
    notesOnly.sourceNotes = displayedSourceNotes();
    const int n = static_cast<int>(selection.calls.size());
    std::string text = notesOnly.callCountText(n);
    const auto& messages = selection.messages;
    if (n > 0 && input.scope.callsLimitedToExcerpt && !messages.empty()) {
        text += " (only calls between the first and last exported message, " + fmt.date.format(messages.front().date) +
                " to " + fmt.date.format(messages.back().date) + ")";
    }
    return text;
}

// Each attachment is counted once: as redacted when its message hides attachments, whether or not
// its file exists, otherwise as missing when it has no file.
std::string DocumentBuilder::attachmentsValue() const {
    std::int64_t total = 0, missing = 0, redacted = 0;
    for (const Message& m : selection.messages) {
        auto r = redactions.find(m.id);
        const bool hides = r != redactions.end() && r->second.redactAttachments;
        for (const Attachment& a : m.attachments) {
            ++total;
            if (hides) {
                ++redacted;
            } else if (!hasFile(a)) {
                ++missing;
            }
        }
    }
    return DocumentTexts::attachmentSummary(total, missing, redacted);
}

// When the input supplies a files map, only attachments listed there have a file, and the
// attachment's own local path is ignored; otherwise that local path is used.
std::optional<std::filesystem::path> DocumentBuilder::fileURL(const Attachment& a) const {
    if (input.attachments.files) {
        auto it = input.attachments.files->find(a.id);
        if (it == input.attachments.files->end()) return std::nullopt;
        return it->second;
    }
    return a.localURL;
}

// Falls back to the scrubbed filename when no display name was prepared for this id.
std::string DocumentBuilder::displayName(const Attachment& a) const {
    if (auto it = displayNames.find(a.id); it != displayNames.end()) return it->second;
    return scrub(a.filename);
}

// min and max keep the range in order even when the first message is dated after the last.
std::string DocumentBuilder::messageRangeText() const {
    const auto& messages = selection.messages;
    if (messages.empty()) return "No messages in the selection";
    const platform::Date a = messages.front().date, b = messages.back().date;
    return fmt.timestamp.format(std::min(a, b)) + " to " + fmt.timestamp.format(std::max(a, b));
}

// --- Message block pieces ----------------------------------------------------

std::string DocumentBuilder::timeText(const std::optional<platform::Date>& date) const {
    return date ? fmt.timestamp.format(*date) : "(time not recorded)";
}

// Returns null when the message replies to nothing, a fixed note when the target is outside the
// export, and otherwise "Reply to sender, time: " followed by the quoted target. The quote uses
// the target's text, or its recovered text when the text is empty.
std::shared_ptr<AttributedText> DocumentBuilder::replyReference(const Message& message) {
    if (!message.replyToGUID || message.replyToGUID->empty()) return nullptr;
    auto found = guidIndex.find(*message.replyToGUID);
    if (found == guidIndex.end()) {
        return styledText("Reply to a message not included in this export", fonts.metaItalic, colors::mutedInk);
    }
    const Message& r = selection.messages[found->second];
    auto out = leftToRight("Reply to " + participantLabel(r.sender, r.isFromMe) + ", " + fmt.timestamp.format(r.date) + ": ",
                           fonts.metaItalic, colors::mutedInk);
    const std::string& quoted = r.text.empty() ? (r.recoveredText ? *r.recoveredText : r.text) : r.text;
    if (quoted.empty()) {
        out->append(*styledText(r.attachments.empty() ? "(no text)" : "(attachment)", fonts.metaItalic, colors::mutedInk));
        return out;
    }
    AttributedText body;
    std::vector<GraphemeRanges::Range> ranges;
    if (auto red = redactions.find(r.id); red != redactions.end()) ranges = RedactionText::textRanges(red->second, quoted);
    // Walks the quote in UTF-16 units: text between redaction ranges is kept and each range
    // becomes one placeholder mark, so the quote hides exactly what the target's own block hides.
    std::int64_t p = 0;
    for (const auto& [location, length] : ranges) {
        if (p < location) body.append(*styledText(platform::text::utf16Slice(quoted, p, location), fonts.metaItalic, colors::mutedInk));
        body.append(*courtleaf::redactionMark(redactionPlaceholder, fonts.metaItalic));
        p = location + length;
    }
    const std::int64_t n = platform::text::utf16Length(quoted);
    if (p < n) body.append(*styledText(platform::text::utf16Slice(quoted, p, n), fonts.metaItalic, colors::mutedInk));

    out->append(*styledText("\u201C", fonts.metaItalic, colors::mutedInk));
    // A quote longer than 140 units is cut at the last grapheme boundary not past 140 and closed
    // with an ellipsis and closing quote, so a 200-unit quote shows its first whole characters
    // only.
    if (body.length() > 140) {
        // Cut at the start of the character that holds unit 140.
        const auto bounds = platform::text::graphemeBoundaries(body.utf8());
        std::int64_t cut = 0;
        for (std::int64_t b : bounds) {
            if (b > 140) break;
            cut = b;
        }
        out->append(body.substring({0, cut}));
        out->append(*styledText("\u2026\u201D", fonts.metaItalic, colors::mutedInk));
    } else {
        out->append(body);
        out->append(*styledText("\u201D", fonts.metaItalic, colors::mutedInk));
    }
    return out;
}

// When the whole text is redacted (text redaction with no ranges), every earlier version shows
// only the placeholder. Otherwise each version is scrubbed of the terms and then of the strings
// hidden in the current text, so a partial redaction also covers older wordings.
std::vector<std::pair<std::string, std::string>> DocumentBuilder::earlierVersions(
    const Message& message, const std::optional<Redaction>& redaction, const std::vector<std::string>& hidden) const {
    std::vector<std::pair<std::string, std::string>> out;
    const bool wholeHidden = redaction && redaction->redactText && redaction->ranges.empty();
    std::optional<RedactionMatcher> hiddenMatcher;
    if (!hidden.empty() && !wholeHidden) hiddenMatcher.emplace(hidden);
    for (const MessageVersion& v : message.previousVersions) {
        const std::string label = v.date ? fmt.timestamp.format(*v.date) : "time not recorded";
        std::string text;
        if (wholeHidden) {
            text = std::string(redactionPlaceholder);
        } else {
            text = replacingMatches(scrubber.terms.matcher, v.text);
            if (hiddenMatcher) text = replacingMatches(*hiddenMatcher, text);
        }
        out.emplace_back(label, text);
    }
    return out;
}

// Sizes measured for the export win. Without a files map, a file that exists uses its recorded
// byte count; a count of at least 1 otherwise appears with a note that Messages recorded it;
// anything else is unknown.
std::string DocumentBuilder::attachmentSizeText(const Attachment& a) const {
    if (auto it = input.attachments.sizes.find(a.id); it != input.attachments.sizes.end()) {
        return DocumentTexts::byteSizeText(it->second);
    }
    if (!input.attachments.files && hasFile(a)) return DocumentTexts::byteSizeText(a.byteCount);
    if (a.byteCount && *a.byteCount >= 1) return DocumentTexts::byteSizeText(a.byteCount) + " (size recorded by Messages)";
    return "size unknown";
}

// Shows the first 16 grapheme clusters of the stored hash followed by an ellipsis; an absent or
// empty hash gives the not-computed text.
std::string DocumentBuilder::attachmentHashText(const Attachment& a) const {
    auto it = input.attachments.hashes.find(a.id);
    if (it == input.attachments.hashes.end() || it->second.empty()) return "SHA-256 not computed";
    const auto clusters = platform::text::graphemeClusters(it->second);
    std::string head;
    for (std::size_t i = 0; i < std::min<std::size_t>(16, clusters.size()); ++i) head += clusters[i];
    return "SHA-256 " + head + "\u2026";
}

// Name, size and hash are separated by middle dots; the hash is shown only when the file exists.
std::shared_ptr<AttributedText> DocumentBuilder::attachmentCaption(const Attachment& a, const Font& font) const {
    const std::string sep = "  \u00B7  ";
    return leftToRight("Attachment: " + displayName(a) + sep + attachmentSizeText(a) + sep +
                           (hasFile(a) ? attachmentHashText(a) : "not available in source"),
                       font, colors::mutedInk);
}

// Label lines are laid at the box width minus 8 and centred both ways; the row is exactly the
// box's height whatever the label needs.
Row DocumentBuilder::boxRow(const Rect& rect, const std::string& label, Color fill, Color ink,
                            std::optional<Bubble> bubble) {
    const auto laid = lines(styledText(label, fonts.smallBold, ink), BreakMode::word, rect.width - 8);
    double total = 0;
    for (const LaidLine& line : laid) total += lineAdvance(line);
    Row row;
    row.height = rect.height;
    row.ops.push_back(FillOp{rect, fill});
    double y = (rect.height - total) * 0.5;
    for (const LaidLine& line : laid) {
        row.ops.push_back(lineOp(line, rect.x + (rect.width - line.width) * 0.5, y + baselineOffset(line)));
        y += lineAdvance(line);
    }
    row.bubble = std::move(bubble);
    return row;
}

}  // namespace courtleaf

// --- Message block -------------------------------------------------------------

namespace courtleaf {

namespace {

// What a short text's width depends on: its units and, per run, the font and
// the writing direction (colours and redaction leave the width alone).
std::string widthKey(const AttributedText& text) {
    // The key starts with the raw bytes of the UTF-16 text; each run then adds a NUL and its
    // start, length, font family, size, italic flag and embedding direction, so two texts share a
    // key only when all of these match.
    const std::u16string& u = text.string();
    std::string key(reinterpret_cast<const char*>(u.data()), u.size() * sizeof(char16_t));
    for (const auto& run : text.runs()) {
        const TextStyle& st = run.style;
        key += '\0';
        key += std::to_string(run.start) + ':' + std::to_string(run.length) + ':' + st.font.family + ':' +
               std::to_string(st.font.size) + (st.font.italic ? "i" : "") + ':' +
               (st.embedding ? (*st.embedding == WritingDirection::rightToLeft ? "r" : "l") : "-");
    }
    return key;
}

}  // namespace

// An injected measureWidth replaces Pango entirely. Texts of up to 160 units are cached per thread
// under widthKey, and the whole cache is cleared once it reaches 4096 entries rather than evicting
// single keys. Width is the logical extent of the laid-out text converted from Pango units to
// points.
double DocumentBuilder::typographicWidth(const AttributedText& text) const {
    if (measureWidth) return measureWidth(text);
    if (text.length() == 0) return 0;
    // Sender names, times and labels come back on every message, in both
    // passes: short texts are measured once per thread (the cache is emptied
    // when it grows, so that it stays small).
    constexpr std::int64_t memoLimit = 160;
    constexpr std::size_t memoEntries = 4096;
    thread_local std::unordered_map<std::string, double> memo;
    std::string key;
    if (text.length() <= memoLimit) {
        key = widthKey(text);
        if (auto found = memo.find(key); found != memo.end()) return found->second;
    }
    auto shaped = pango_text::shape(text, {0, text.length()}, std::nullopt);
    PangoLayout* layout = pango_text::layoutFor(*shaped);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    const double width = static_cast<double>(logical.width) / PANGO_SCALE;
    // An empty key means the text was too long to cache; a short, non-empty text always has a
    // non-empty key.
    if (!key.empty()) {
        if (memo.size() >= memoEntries) memo.clear();
        memo.emplace(std::move(key), width);
    }
    return width;
}

// Returns the text unchanged when it fits. Otherwise it binary-searches the largest number of
// grapheme clusters whose trimmed prefix plus an ellipsis fits, after removing direction marks,
// and wraps the result in a first-strong isolate. With 10 clusters where 6 fit: mid 5 fits, 8 does
// not, 7 does not, 6 fits, giving 6. If nothing fits, only the ellipsis remains.
std::string DocumentBuilder::fittedText(const std::string& text, double width, const Font& font) const {
    if (typographicWidth(*styledText(text, font, colors::ink)) <= width) return text;
    const std::string plain = DocumentTexts::removingDirectionMarks(text);
    const auto clusters = platform::text::graphemeClusters(plain);
    auto candidate = [&](std::size_t k) {
        std::string head;
        for (std::size_t i = 0; i < k; ++i) head += clusters[i];
        return platform::text::trimHorizontalSpace(head) + "\u2026";
    };
    std::size_t low = 0, high = clusters.size();
    while (low < high) {
        // mid rounds up, so setting low to mid always moves the search forward and the loop ends.
        const std::size_t mid = (low + high + 1) / 2;
        if (typographicWidth(*styledText(candidate(mid), font, colors::ink)) <= width) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return std::string(fsi) + candidate(low) + pdi;
}

namespace {

// llround rounds halves away from zero: 360.5 becomes 361.
long long roundHalfAway(double v) { return std::llround(v); }

Row lineRow(const LaidLine& line, double x) {
    Row row;
    row.height = DocumentBuilder::lineAdvance(line);
    row.ops.push_back(TextOp{line.text, {LineSpec{line.range, x, DocumentBuilder::baselineOffset(line)}}});
    return row;
}

}  // namespace

std::vector<Row> DocumentBuilder::messageBlock(const Message& message, std::size_t index) {
    std::optional<Redaction> redaction;
    if (auto it = redactions.find(message.id); it != redactions.end()) redaction = it->second;
    const std::vector<std::string> hidden = RedactionText::hiddenStrings(redaction, message.visibleText());
    const double W = contentWidth();
    // Bubbles are at most 72% of the content width, rounded, and text inside gets 16 points less
    // for 8 points of padding on each side. With width 500: 360 for the bubble, 344 for text and
    // min(344, 225) for images.
    const double B = static_cast<double>(roundHalfAway(W * 0.72));
    const double T = B - 16;
    const double maxImageWidth = std::min(T, W * 0.45);
    // Images may take at most 42% of the page height left after the content top and a fixed 62
    // points.
    const double maxImageHeight = (g.size.height - 62 - g.contentTop) * 0.42;
    const bool own = message.isFromMe || message.sender.isMe;
    const bool picked = input.scope.excerpt && input.scope.excerpt->pickedIDs.count(message.id) > 0;
    const std::string sender = participantLabel(message.sender, own);
    const std::string time = fmt.timestamp.format(message.date);
    const std::string sep = "  \u00B7  ";

    std::vector<Row> rows;
    // Own messages are aligned to the right margin, all others to the left.
    auto placedX = [&](const LaidLine& line) { return own ? g.marginX + W - line.width : g.marginX; };

    // Header line.
    auto header = styledText(sender, fonts.metaBold, colors::ink);
    header->append(*styledText(sep + DocumentTexts::serviceDisplayName(message.service) + sep + time, fonts.meta,
                               colors::mutedInk));
    if (picked) header->append(*styledText(sep + "Selected", fonts.metaBold, colors::ink));
    header->apply({0, header->length()}, [](TextStyle& s) { s.paragraph = WritingDirection::leftToRight; });
    bool first = true;
    for (const LaidLine& line : lines(header, BreakMode::word, W)) {
        Row row = lineRow(line, placedX(line));
        row.keepWithNext = true;
        // Only the first header row carries the message's index as its anchor, marking where the
        // block begins.
        if (first) row.anchorMessage = static_cast<int>(index);
        first = false;
        rows.push_back(std::move(row));
    }
    // A 9-point empty row separates the header from the bubble.
    rows.push_back(Row{9, {}, true, true, std::nullopt, std::nullopt, nullptr});

    // Bubble items.
    std::vector<Item> items;
    // A gap item goes before every item except the first; it is 5 points by default and 3 for a
    // caption under a box or image.
    auto add = [&](Item item, double gap = 5) {
        if (!items.empty()) items.push_back(GapItem{gap});
        items.push_back(std::move(item));
    };
    // Every text item is laid at the bubble's text width. The lead flag marks text that must stay
    // with what follows it.
    auto textItem = [&](std::shared_ptr<AttributedText> text, bool lead) {
        auto laid = lines(text, BreakMode::word, T);
        return TextItem{std::move(text), std::move(laid), lead};
    };
    auto note = [&](const std::string& text) { return styledText(text, fonts.bodyItalic, colors::mutedInk); };
    // Without redaction ranges the text is plain body; otherwise each range is replaced by one
    // placeholder mark, as in replyReference.
    auto body = [&](const std::string& text) {
        std::vector<GraphemeRanges::Range> ranges;
        if (redaction) ranges = RedactionText::textRanges(*redaction, text);
        if (ranges.empty()) return styledText(text, fonts.body, colors::ink);
        auto out = std::make_shared<AttributedText>();
        std::int64_t cursor = 0;
        for (const auto& [location, length] : ranges) {
            if (cursor < location) out->append(*styledText(platform::text::utf16Slice(text, cursor, location), fonts.body, colors::ink));
            out->append(*courtleaf::redactionMark(redactionPlaceholder, fonts.body));
            cursor = location + length;
        }
        const std::int64_t n = platform::text::utf16Length(text);
        if (cursor < n) out->append(*styledText(platform::text::utf16Slice(text, cursor, n), fonts.body, colors::ink));
        return out;
    };

    // Items are added in a fixed order: reply reference, body or note, unsent details with earlier
    // versions, then attachments.
    if (auto reply = replyReference(message)) add(textItem(reply, true));
    if (!message.isUnsent) {
        if (!message.text.empty()) {
            add(textItem(body(message.text), false));
        } else if (message.bodyUndecodable) {
            add(textItem(note("[Message text could not be decoded from the source database]"), false));
        } else if (message.attachments.empty()) {
            add(textItem(note("(no text)"), false));
        }
    } else {
        // WhatsApp messages read "Deleted", all others "Unsent", followed by the unsent time or a
        // not-recorded note.
        const std::string head = std::string(message.service == Service::whatsApp ? "Deleted by the sender at "
                                                                                  : "Unsent by the sender at ") +
                                 timeText(message.dateUnsent);
        const bool recovered = message.recoveredText && !message.recoveredText->empty();
        // Text still present in the source, or recovered from other sources, is shown under a note
        // naming where it is stored; without either, the note says the original is unavailable, or
        // introduces the earlier versions.
        if (!message.text.empty() || recovered) {
            const std::string where = !message.text.empty() ? std::string("the source")
                                                            : DocumentTexts::sourcesPhrase(message.recoveredTextSources);
            add(textItem(note(head + ". The text below is still stored in " + where + ":"), true));
            add(textItem(body(!message.text.empty() ? message.text : *message.recoveredText), false));
            if (!message.previousVersions.empty()) {
                add(textItem(note("Earlier versions recorded before it was unsent:"), true));
            }
        } else if (message.previousVersions.empty()) {
            add(textItem(note(head + "; the original text is not available in the sources."), false));
        } else {
            add(textItem(note(head + ". Earlier versions recorded before it was unsent:"), true));
        }
        for (const auto& [label, text] : earlierVersions(message, redaction, hidden)) {
            auto version = styledText("(" + label + ") ", fonts.metaItalic, colors::mutedInk);
            version->append(*styledText(text, fonts.body, colors::ink));
            add(textItem(version, false));
        }
    }
    for (const Attachment& a : message.attachments) {
        // An attachment counts as an image only when its MIME type starts with "image/"; one with
        // no MIME type is not an image.
        const bool image = a.mimeType.value_or("").rfind("image/", 0) == 0;
        // A hidden attachment shows only a redaction box (160 by 90, narrowed to the text width)
        // or a redaction mark, with no caption, so its name, size and hash never appear.
        if (redaction && redaction->redactAttachments) {
            if (image) {
                add(RedactedImageItem{{std::min(T, 160.0), 90}});
            } else {
                add(textItem(courtleaf::redactionMark("[Redacted attachment]", fonts.small), false));
            }
            continue;
        }
        auto caption = attachmentCaption(a, image ? fonts.meta : fonts.small);
        const auto file = fileURL(a);
        // No file: the attachment is recorded as missing and a placeholder box is shown, 220 wide
        // at most, 60 high for images and 30 otherwise, followed by its caption.
        if (!file) {
            recordMissingAttachment(a.id);
            add(UnavailableItem{{std::min(T, 220.0), image ? 60.0 : 30.0}, "Attachment not available in source"});
            add(textItem(caption, false), 3);
        } else if (image) {
            std::optional<Size> pixels;
            // An injected probe replaces decoding the file's pixel size.
            if (probeImage) {
                pixels = probeImage(*file);
            } else if (auto p = imagePixelSize(*file)) {
                pixels = Size{double(p->width), double(p->height)};
            }
            // An image whose size cannot be read, or is zero or negative, is also recorded as
            // missing and gets a placeholder.
            if (!pixels || pixels->width <= 0 || pixels->height <= 0) {
                recordMissingAttachment(a.id);
                add(UnavailableItem{{std::min(T, 220.0), 60}, "Attachment could not be read from the export copy"});
            } else {
                // The scale never enlarges an image (it is capped at 1). 2000 by 1500 pixels
                // within 225 by 300 gives min(0.1125, 0.2, 1) = 0.1125, so 225 by 169, and each
                // side is at least 1 point.
                const double scale = std::min({maxImageWidth / pixels->width, maxImageHeight / pixels->height, 1.0});
                const double w = std::max<double>(1, static_cast<double>(roundHalfAway(scale * pixels->width)));
                const double h = std::max<double>(1, static_cast<double>(roundHalfAway(scale * pixels->height)));
                add(ImageItem{*file, {w, h}, a.id});
            }
            add(textItem(caption, false), 3);
        } else {
            add(textItem(caption, false));
        }
    }

    // Bubble geometry.
    double content = 0;
    // Content width is the widest laid line or box; gap items add nothing.
    for (const Item& item : items) {
        if (const auto* t = std::get_if<TextItem>(&item)) {
            for (const LaidLine& l : t->lines) content = std::max(content, l.width);
        } else if (const auto* i = std::get_if<ImageItem>(&item)) {
            content = std::max(content, i->size.width);
        } else if (const auto* r = std::get_if<RedactedImageItem>(&item)) {
            content = std::max(content, r->size.width);
        } else if (const auto* u = std::get_if<UnavailableItem>(&item)) {
            content = std::max(content, u->size.width);
        }
    }
    // The inner width is rounded up but never over the text width, with a floor of 24: content of
    // 10 gives 24, content of 100.3 gives 101. The bubble adds 8 points of padding on each side.
    const double inner = content >= 24 ? std::min(std::ceil(content), T) : std::min(24.0, T);
    const double bubbleWidth = inner + 16;
    const double bubbleX = own ? g.marginX + W - bubbleWidth : g.marginX;

    // Builds the one-line "(continued) sender · time" row used when the block is split; the sender
    // is shortened to the width left after the other pieces and 8 points. Only its first line is
    // kept, and the 9 extra points match the gap under the header.
    const auto continuedPiece = styledText("(continued) ", fonts.metaItalic, colors::mutedInk);
    const auto timePiece = styledText(sep + time, fonts.meta, colors::mutedInk);
    auto continuation = std::make_shared<AttributedText>(*continuedPiece);
    continuation->append(*styledText(
        fittedText(sender, W - typographicWidth(*continuedPiece) - typographicWidth(*timePiece) - 8, fonts.metaBold),
        fonts.metaBold, colors::ink));
    continuation->append(*timePiece);
    continuation->apply({0, continuation->length()}, [](TextStyle& s) { s.paragraph = WritingDirection::leftToRight; });
    std::shared_ptr<const ContinuationRow> continued;
    const auto continuationLines = lines(continuation, BreakMode::word, W);
    if (!continuationLines.empty()) {
        Row row = lineRow(continuationLines.front(), placedX(continuationLines.front()));
        row.height += 9;
        continued = std::make_shared<ContinuationRow>(ContinuationRow{std::make_shared<Row>(std::move(row))});
    }
    // Every row inside the bubble carries this same bubble: index, x, width, colour by ownership
    // and the continuation row.
    const Bubble bubble{static_cast<int>(index), bubbleX, bubbleWidth, own ? colors::ownBubble : colors::otherBubble,
                        continued};

    // Bubble rows.
    const double contentX = bubbleX + 8;
    // chain stays true only while every item so far is lead text, so a reply reference or unsent
    // note is kept with the next row. The first non-lead text, image or box ends it for the rest
    // of the bubble, and gap rows take the current value.
    bool chain = true;
    for (const Item& item : items) {
        if (const auto* t = std::get_if<TextItem>(&item)) {
            for (const LaidLine& l : t->lines) {
                Row row = lineRow(l, contentX);
                row.keepWithNext = chain && t->lead;
                row.bubble = bubble;
                rows.push_back(std::move(row));
            }
            chain = chain && t->lead;
        } else if (const auto* gap = std::get_if<GapItem>(&item)) {
            rows.push_back(Row{gap->height, {}, chain, true, bubble, std::nullopt, nullptr});
        } else if (const auto* i = std::get_if<ImageItem>(&item)) {
            Row row;
            row.height = i->size.height;
            row.ops.push_back(ImageOp{i->url, {contentX, 0, i->size.width, i->size.height}, i->attachmentID});
            row.bubble = bubble;
            rows.push_back(std::move(row));
            chain = false;
        } else if (const auto* r = std::get_if<RedactedImageItem>(&item)) {
            rows.push_back(boxRow({contentX, 0, r->size.width, r->size.height}, "[Redacted image]", colors::redaction,
                                  colors::paper, bubble));
            chain = false;
        } else if (const auto* u = std::get_if<UnavailableItem>(&item)) {
            const Rect rect{contentX, 0, u->size.width, u->size.height};
            Row row = boxRow(rect, u->label, colors::paper, colors::ink, bubble);
            // The border goes right after the fill, so it is drawn over the paper but under the
            // label.
            row.ops.insert(row.ops.begin() + 1, StrokeOp{rect, colors::mutedInk});
            rows.push_back(std::move(row));
            chain = false;
        }
    }

    // Notes below the bubble.
    std::vector<std::string> notes;
    // Edit history is shown only for messages that were not unsent, since unsent ones already list
    // their earlier versions inside the bubble.
    if (message.isEdited && !message.isUnsent) {
        notes.push_back("Edited at " + timeText(message.dateEdited) + ". Text shown is the latest version.");
        for (const auto& [label, text] : earlierVersions(message, redaction, hidden)) {
            notes.push_back("Earlier version (" + label + "): \u201C" + text + "\u201D");
        }
    }
    for (std::string& n : message.notes(input.options.timeZone.identifier())) notes.push_back(std::move(n));
    // Reactions are scrubbed of the terms, then of the message's hidden strings, and joined with
    // semicolons.
    if (!message.reactions.empty()) {
        std::optional<RedactionMatcher> hiddenMatcher;
        if (!hidden.empty()) hiddenMatcher.emplace(hidden);
        std::string joined;
        for (std::size_t i = 0; i < message.reactions.size(); ++i) {
            std::string r = scrubber.redact(message.reactions[i]);
            if (hiddenMatcher) r = replacingMatches(*hiddenMatcher, r);
            joined += (i ? "; " : "") + r;
        }
        notes.push_back("Reactions: " + joined);
    }
    // With no notes the block ends with a 14-point row; otherwise 9 points above the notes and 8
    // below.
    if (notes.empty()) {
        rows.push_back(Row{14, {}, false, true, std::nullopt, std::nullopt, nullptr});
        return rows;
    }
    rows.push_back(Row{9, {}, false, true, std::nullopt, std::nullopt, nullptr});
    for (const std::string& n : notes) {
        for (const LaidLine& line : lines(styledText(n, fonts.metaItalic, colors::mutedInk), BreakMode::word, W)) {
            Row row = lineRow(line, placedX(line));
            // Note rows are outside the bubble, so they carry the continuation row themselves.
            row.continuation = continued;
            rows.push_back(std::move(row));
        }
    }
    rows.push_back(Row{8, {}, false, true, std::nullopt, std::nullopt, nullptr});
    return rows;
}

}  // namespace courtleaf

// --- Message stream --------------------------------------------------------------

namespace courtleaf {

namespace {

// Empty row marked as a spacer, carrying only its height and keep-with-next flag.
Row spacerRow(double height, bool keepWithNext) {
    Row row;
    row.height = height;
    row.isSpacer = true;
    row.keepWithNext = keepWithNext;
    return row;
}

}  // namespace

// First paragraph: message count, or the excerpt's share of its range, then the date range and
// zone text. Second paragraph: export time, software line, every source with device, system,
// capture time, and the selection text. An empty selection adds an italic notice.
std::vector<Row> DocumentBuilder::messagesHeading() {
    const std::size_t n = selection.messages.size();
    std::string first;
    if (!input.scope.excerpt) {
        first = "Messages (" + std::to_string(n) + ")";
    } else {
        first = "Excerpt: " + std::to_string(n) + " of " + std::to_string(input.scope.excerpt->totalInRange) +
                " messages " + input.scope.rangePhrase() + " are shown";
    }
    first += ", dated " + messageRangeText() + ". Times are shown in " + zoneText + ".";
    std::string sourcesText;
    if (input.sources.empty()) {
        sourcesText = "the sources listed";
    } else {
        const auto& encrypted = encryptedPaths();
        for (std::size_t i = 0; i < input.sources.size(); ++i) {
            const SourceInfo& s = input.sources[i];
            // A source is described as encrypted when its path is among the decrypted-copy paths.
            std::vector<std::string> parts{sourceDescription(s, encrypted.count(s.path) > 0)};
            if (s.deviceName && !s.deviceName->empty()) parts.push_back(scrub(*s.deviceName));
            if (auto v = systemVersionText(s)) parts.push_back(*v);
            if (s.capturedAt) {
                std::string word;
                // The word before the capture time depends on the source kind; a kind not listed
                // leaves it empty.
                switch (s.kind) {
                    case SourceKind::iPhoneBackup:
                    case SourceKind::whatsAppBackup: word = "backup "; break;
                    case SourceKind::whatsAppExport: word = "file dated "; break;
                    case SourceKind::macMessages:
                    case SourceKind::whatsAppMac: word = "read "; break;
                }
                parts.push_back(word + fmt.timestamp.format(*s.capturedAt));
            }
            std::string joined;
            for (std::size_t k = 0; k < parts.size(); ++k) joined += (k ? ", " : "") + parts[k];
            sourcesText += (i ? "; " : "") + joined;
        }
    }
    const std::string second = "Exported " + fmt.timestamp.format(input.exportDate) + " with " +
                               input.version.softwareLine() + " from " + sourcesText + ". " +
                               input.scope.selectionText(static_cast<int>(n)) + ".";
    std::vector<Row> rows = paragraphRows(first, fonts.meta, colors::mutedInk);
    for (Row& r : paragraphRows(second, fonts.meta, colors::mutedInk)) rows.push_back(std::move(r));
    rows.push_back(spacerRow(6, false));
    if (n == 0) {
        for (Row& r : paragraphRows("No messages in the selected range.", fonts.bodyItalic, colors::ink)) {
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

// Centres the day label and draws a 0.5-point rule on each side, 10 points away from it. Widths
// below zero are clamped to 0, and the rule's height is rounded to a whole point. Only the first
// laid line is drawn, between two 8-point spacers that keep it with the following rows.
std::vector<Row> DocumentBuilder::daySeparatorRows(const std::string& day) {
    const auto laid = lines(styledText(day, fonts.smallBold, colors::mutedInk), BreakMode::word, contentWidth());
    if (laid.empty()) return {};
    const LaidLine& line = laid.front();
    const double W = contentWidth();
    const double tx = g.marginX + (W - line.width) * 0.5;
    const double h = lineAdvance(line);
    const double mid = static_cast<double>(std::llround(h * 0.5));
    Row row;
    row.height = h;
    row.keepWithNext = true;
    row.ops.push_back(FillOp{{g.marginX, mid, std::max(0.0, tx - 10 - g.marginX), 0.5}, colors::rule});
    row.ops.push_back(FillOp{{tx + line.width + 10, mid, std::max(0.0, g.marginX + W - tx - line.width - 10), 0.5},
                             colors::rule});
    row.ops.push_back(lineOp(line, tx, baselineOffset(line)));
    return {spacerRow(8, true), std::move(row), spacerRow(8, true)};
}

// lastDay belongs to the caller and is shared by messages and events, so a separator appears only
// when the formatted day changes from whichever came last.
std::vector<Row> DocumentBuilder::dayRowsIfChanged(platform::Date date, std::optional<std::string>& lastDay) {
    std::string day = fmt.day.format(date);
    if (lastDay && *lastDay == day) return {};
    lastDay = day;
    return daySeparatorRows(day);
}

// Centred group-history lines, all kept with the next row so the text stays with the first event.
std::vector<Row> DocumentBuilder::groupHistoryRows() {
    std::vector<Row> rows{spacerRow(6, true)};
    for (const LaidLine& line :
         lines(leftToRight(input.scope.groupHistoryText(), fonts.smallBold, colors::mutedInk), BreakMode::word,
               contentWidth())) {
        Row row;
        row.height = lineAdvance(line);
        row.ops.push_back(lineOp(line, g.marginX + (contentWidth() - line.width) * 0.5, baselineOffset(line)));
        row.keepWithNext = true;
        rows.push_back(std::move(row));
    }
    rows.push_back(spacerRow(2, true));
    return rows;
}

// Callers pass anchors from n upwards, after the message indices 0 to n-1, so anchors of events
// and messages never collide.
std::vector<Row> DocumentBuilder::eventRows(const ConversationEvent& event, int anchor) {
    auto text = styledText(scrub(event.displayText()), fonts.metaBold, colors::mutedInk);
    text->append(*styledText("  \u00B7  Group event  \u00B7  " + fmt.timestamp.format(event.date), fonts.meta,
                             colors::mutedInk));
    text->apply({0, text->length()}, [](TextStyle& s) { s.paragraph = WritingDirection::leftToRight; });
    std::vector<Row> rows{spacerRow(4, false)};
    bool first = true;
    for (const LaidLine& line : lines(text, BreakMode::word, contentWidth())) {
        Row row;
        row.height = lineAdvance(line);
        row.ops.push_back(lineOp(line, g.marginX + (contentWidth() - line.width) * 0.5, baselineOffset(line)));
        if (first) row.anchorMessage = anchor;
        first = false;
        rows.push_back(std::move(row));
    }
    rows.push_back(spacerRow(8, false));
    return rows;
}

// "… 3 messages omitted from this excerpt …", with "message" in the singular for one.
std::vector<Row> DocumentBuilder::gapRows(int omitted) {
    const std::string text = "\u2026 " + std::to_string(omitted) + " message" + (omitted == 1 ? "" : "s") +
                             " omitted from this excerpt \u2026";
    std::vector<Row> rows{spacerRow(6, false)};
    for (const LaidLine& line :
         lines(styledText(text, fonts.metaItalic, colors::mutedInk), BreakMode::word, contentWidth())) {
        Row row;
        row.height = lineAdvance(line);
        row.ops.push_back(lineOp(line, g.marginX + (contentWidth() - line.width) * 0.5, baselineOffset(line)));
        rows.push_back(std::move(row));
    }
    rows.push_back(spacerRow(6, false));
    return rows;
}

// Builds one message block with a fresh tape in record mode that shares the builder's line
// breaker. The binding sends every lines() call made while building, including those inside
// helpers, to that tape, and ends before returning so the thread's binding is restored.
std::pair<std::vector<Row>, LayoutTape> DocumentBuilder::recordedBlock(std::size_t index,
                                                                       const std::vector<Message>& messages) {
    LayoutTape own;
    own.breaker = tape.breaker;
    own.mode = LayoutTape::Mode::record;
    std::vector<Row> rows;
    {
        TapeBinding binding(&own);
        rows = messageBlock(messages.at(index), index);
    }
    return {std::move(rows), std::move(own)};
}

void DocumentBuilder::streamMessages(const std::function<void(double)>& onProgress,
                                     const std::function<void(std::vector<Row>)>& onRows) {
    const auto& messages = selection.messages;
    const auto& events = selection.conversation.events;
    const std::size_t n = messages.size();
    onRows(messagesHeading());
    // Parallel batches are used only when the builder's tape records and there are more messages
    // than parallelThreshold; otherwise each block is laid out inline on this thread.
    const bool batches = tape.mode == LayoutTape::Mode::record && n > parallelThreshold;
    std::size_t cursor = 0;
    std::optional<std::string> lastDay;
    std::vector<std::pair<std::vector<Row>, LayoutTape>> batch;
    std::size_t batchStart = 0;
    // Builds up to half of batchLimit blocks starting at from; a single block is built on this
    // thread.
    const auto buildBlocks = [&](std::size_t from) {
        const std::size_t count = std::min(from + batchLimit / 2, n) - from;
        std::vector<std::pair<std::vector<Row>, LayoutTape>> built(count);
        if (count == 1) {
            built[0] = recordedBlock(from, messages);
        } else {
            parallelFor(count, [&](std::size_t k) { built[k] = recordedBlock(from + k, messages); });
        }
        return built;
    };
    // When the stream ends early, a half batch still being built is waited for
    // before what it writes to goes away.
    std::shared_ptr<std::vector<std::pair<std::vector<Row>, LayoutTape>>> aheadBlocks;
    // Declared after aheadBlocks, so it is destroyed first when the function leaves, and the work
    // finishes before its results vector can be released.
    std::unique_ptr<ParallelWork> ahead;

    // Group history goes before the first event when at least one history event exists; each event
    // then gets a day separator when the day changes and anchors after all messages.
    auto streamEvent = [&](std::size_t c) {
        if (c == 0 && input.scope.historyEventCount >= 1) onRows(groupHistoryRows());
        std::vector<Row> rows = dayRowsIfChanged(events[c].date, lastDay);
        for (Row& r : eventRows(events[c], static_cast<int>(n + c))) rows.push_back(std::move(r));
        onRows(std::move(rows));
    };

    for (std::size_t i = 0; i < n; ++i) {
        const Message& m = messages[i];
        // Cancellation is checked every 50 messages and progress reported every 200, as the
        // fraction done: 0 at the first message.
        if (i % 50 == 0 && cancellation && cancellation->isCancelled()) throw Cancelled();
        if (i % 200 == 0) onProgress(static_cast<double>(i) / static_cast<double>(n));
        // True at the first message, when the batch is empty, and each time the current batch is
        // used up. With a half batch of 32, messages 0 to 31 are built here while 32 to 63 start
        // in the background; at 32 that work is waited for and takes over.
        if (batches && i - batchStart >= batch.size()) {
            // Two half batches: the workers build the next while this thread
            // places the rows of the current one.
            if (ahead) {
                ahead->wait();
                ahead.reset();
                batch = std::move(*aheadBlocks);
            } else {
                batch = buildBlocks(i);
            }
            batchStart = i;
            // The next half batch starts only if messages remain after the current one.
            if (const std::size_t next = i + batch.size(); next < n) {
                const std::size_t count = std::min(next + batchLimit / 2, n) - next;
                aheadBlocks = std::make_shared<std::vector<std::pair<std::vector<Row>, LayoutTape>>>(count);
                ahead = std::make_unique<ParallelWork>(count, [this, &messages, next, out = aheadBlocks](std::size_t k) {
                    (*out)[k] = recordedBlock(next + k, messages);
                });
            }
        }
        std::vector<Row> pending;
        // Rows for messages left out of the excerpt before this one, when at least one was left
        // out.
        if (auto gap = input.omittedBefore.find(m.id); gap != input.omittedBefore.end() && gap->second >= 1) {
            pending = gapRows(gap->second);
        }
        // Events dated strictly before the message are emitted first, after any pending gap rows,
        // so events with the message's exact date follow it.
        if (cursor < events.size() && events[cursor].date < m.date) {
            onRows(std::move(pending));
            pending.clear();
            while (cursor < events.size() && events[cursor].date < m.date) streamEvent(cursor++);
        }
        // Added after the events, so a day already shown by an event is not repeated.
        for (Row& r : dayRowsIfChanged(m.date, lastDay)) pending.push_back(std::move(r));
        if (batches) {
            // Block tapes are appended in message order, whatever order the workers finished in,
            // and each slot is emptied to free its memory.
            auto& [rows, blockTape] = batch[i - batchStart];
            tape.append(blockTape);
            for (Row& r : rows) pending.push_back(std::move(r));
            rows.clear();
            blockTape = LayoutTape();
        } else {
            for (Row& r : messageBlock(m, i)) pending.push_back(std::move(r));
        }
        onRows(std::move(pending));
    }
    // Events after the last message, then the gap for messages omitted after it, stored under
    // trailingGapKey.
    for (; cursor < events.size(); ++cursor) streamEvent(cursor);
    if (auto end = input.omittedBefore.find(std::string(ExportDocumentInfo::trailingGapKey));
        end != input.omittedBefore.end() && end->second >= 1) {
        onRows(gapRows(end->second));
    }
    // Always reports completion once every row has been emitted.
    onProgress(1.0);
}

}  // namespace courtleaf
