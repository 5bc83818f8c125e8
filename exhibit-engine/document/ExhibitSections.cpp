// The sections of the exhibit around its messages: the cover page with the
// running header's title and the document information, the calls page and
// the verification page.

#include <algorithm>
#include <string>
#include <unicode/uchar.h>

#include "exhibit-engine/bundle/SourceTexts.h"
#include "exhibit-engine/document/BatesLabels.h"
#include "exhibit-engine/document/DocumentBuilder.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

// Shown twice, once at the foot of the cover (coverSection) and once at the end of the
// verification section, so both pages close with the same wording.
constexpr const char* closingNote =
    "Exported with Courtleaf from the sources listed. Message content is reproduced as stored; no messages were "
    "added or changed. Redactions, if any, are marked.";

// Builds a row that holds only a height and the spacer flag, with no drawing ops. It is used for
// every vertical gap between blocks, such as 40 above the cover title or 6 below the calls
// sentence.
Row spacerOf(double height) {
    Row row;
    row.height = height;
    row.isSpacer = true;
    return row;
}

// Moves each row of `more` onto the end of `rows` in its existing order. The row-building helpers'
// results can then be spliced in without copying their rows.
void append(std::vector<Row>& rows, std::vector<Row> more) {
    for (Row& r : more) rows.push_back(std::move(r));
}

// An absent value and an empty string count alike as no text. An empty exhibit label therefore
// adds no cover line, no title prefix and no PDF author or keyword.
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// Newline is the default separator, so each participant, source or note becomes its own line
// inside one value cell.
std::string joinedLines(const std::vector<std::string>& lines, const char* separator = "\n") {
    return platform::text::joined(lines, separator);
}

// Lowercases only the first Unicode scalar and copies every later scalar byte for byte. This lets
// a sentence-case phrase sit mid-sentence after "; ", turning "Group ..." into "group ...". An
// empty input gives an empty output.
std::string lowerFirst(const std::string& text) {
    std::string out;
    bool first = true;
    // The callback's byte offset and length are what get used. The lowered form of the first
    // scalar is appended as a string because its byte length can differ from the original's.
    platform::text::forEachScalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (first) {
            first = false;
            const std::string lowered = platform::text::lowercased(text.substr(offset, length));
            out += lowered;
            (void)c;
            return;
        }
        out.append(text, offset, length);
    });
    return out;
}

// Maps each call direction to the word shown in the Direction column.
std::string directionText(CallDirection direction) {
    switch (direction) {
        case CallDirection::incoming: return "Incoming";
        case CallDirection::outgoing: return "Outgoing";
        case CallDirection::missed: return "Missed";
    }
    // Reached only for a value outside the three enumerators, which is then shown as "Incoming".
    return "Incoming";
}

}  // namespace

// --- Cover page, header title, document information ------------------------

std::string DocumentBuilder::sourceReadLine(const SourceInfo& s) {
    // The line starts with the source description, which differs when the source's path is in the
    // encrypted set. The scrubbed device name, the system version and the capture time follow,
    // each only when present, all joined with ", ".
    std::vector<std::string> parts{sourceDescription(s, encryptedPaths().count(s.path) > 0)};
    if (hasText(s.deviceName)) parts.push_back(scrub(*s.deviceName));
    if (auto v = systemVersionText(s)) parts.push_back(*v);
    // The word before the timestamp depends on the kind: "backup " for the two backup kinds, "file
    // dated " for a WhatsApp export and "read " for the Mac kinds. A kind outside these cases
    // leaves the timestamp with no word.
    if (s.capturedAt) {
        std::string word;
        switch (s.kind) {
            case SourceKind::iPhoneBackup:
            case SourceKind::whatsAppBackup: word = "backup "; break;
            case SourceKind::whatsAppExport: word = "file dated "; break;
            case SourceKind::macMessages:
            case SourceKind::whatsAppMac: word = "read "; break;
        }
        parts.push_back(word + fmt.timestamp.format(*s.capturedAt));
    }
    return platform::text::joined(parts, ", ");
}

// For example, 12 selected messages out of 40 in the excerpt's range give "12 shown of 40 "
// followed by the scope's range phrase.
std::string DocumentBuilder::excerptMessagesValue(const ExportScope::ExcerptInfo& excerpt) const {
    return std::to_string(selection.messages.size()) + " shown of " + std::to_string(excerpt.totalInRange) + " " +
           input.scope.rangePhrase();
}

// The rows come in this order: a 40-high top gap, the centred exhibit label and case name, a note
// box for an excerpt, the label/value table and then the closing note in small muted type.
Section DocumentBuilder::coverSection() {
    const auto& options = input.options;
    const auto& messages = selection.messages;
    const int n = static_cast<int>(messages.size());
    std::vector<Row> rows{spacerOf(40)};
    auto centred = [&](const std::string& text, const Font& font) {
        for (const LaidLine& line : lines(styledText(text, font, colors::ink), BreakMode::word, contentWidth())) {
            Row row;
            row.height = lineAdvance(line);
            row.ops.push_back(lineOp(line, g.marginX + (contentWidth() - line.width) / 2, baselineOffset(line)));
            rows.push_back(std::move(row));
        }
    };
    if (hasText(options.exhibitLabel)) {
        centred(*options.exhibitLabel, fonts.exhibit);
        rows.push_back(spacerOf(10));
    }
    if (hasText(options.caseName)) centred(*options.caseName, fonts.title);
    rows.push_back(spacerOf(18));
    // Computed once so that the excerpt's note box and the Selection row show the same text.
    const std::string selectionNote = input.scope.selectionText(n);
    if (input.scope.excerpt) {
        append(rows, noteBox(selectionNote));
        rows.push_back(spacerOf(10));
    }

    // These six rows always appear and in this order. The later rows are appended conditionally,
    // so their relative order is fixed too.
    std::vector<std::pair<std::string, std::string>> pairs{
        {"Conversation", scrub(selection.conversation.title)},
        {"Participants", joinedLines(participantLines())},
        {"Selection", selectionNote},
        {"Messages dated", messageRangeText()},
        {"Messages", input.scope.excerpt ? excerptMessagesValue(*input.scope.excerpt) : std::to_string(n)},
        {"Attachments", attachmentsValue()},
    };
    // The Calls row appears when calls were found or when some call history could not be read. An
    // empty call list from fully readable sources shows no Calls row.
    if (!selection.calls.empty() || callsUnavailable()) pairs.emplace_back("Calls", callsValue());
    std::vector<std::string> sourceLines;
    for (const SourceInfo& s : input.sources) sourceLines.push_back(sourceReadLine(s));
    // With no sources the row still appears, reading "Not recorded".
    pairs.emplace_back("Sources read", sourceLines.empty() ? "Not recorded" : joinedLines(sourceLines));
    if (const auto notes = displayedSourceNotes(); !notes.empty()) pairs.emplace_back("Source notes", joinedLines(notes));
    if (hasText(options.preparedBy)) pairs.emplace_back("Prepared by", *options.preparedBy);
    pairs.emplace_back("Exported", fmt.timestamp.format(input.exportDate));
    pairs.emplace_back("Time zone used", zoneText);
    pairs.emplace_back("Software", input.version.softwareLine());
    // Only for an excerpt is the "Selection" label passed in the second argument. The cover then
    // shows that label's value, which the note box above repeats.
    append(rows, labelValueRows(pairs, input.scope.excerpt ? std::set<std::string>{"Selection"} : std::set<std::string>{}));
    rows.push_back(spacerOf(20));
    append(rows, paragraphRows(closingNote, fonts.small, colors::mutedInk));
    return Section{std::move(rows), true, false};
}

// The running header is the scrubbed conversation title, with "  ·  Excerpt" appended for an
// excerpt. An empty title leaves only that suffix.
std::string DocumentBuilder::headerTitle() const {
    std::string title = scrub(selection.conversation.title);
    if (input.scope.excerpt) title += "  \u00B7  Excerpt";
    return title;
}

// The exhibit label and the scrubbed title are joined with ": ", and either part may be missing.
// When both are missing the result is empty, which pdfInfo replaces with "Messages export".
std::string DocumentBuilder::titleWithLabel() const {
    std::vector<std::string> parts;
    if (hasText(input.options.exhibitLabel)) parts.push_back(*input.options.exhibitLabel);
    const std::string title = scrub(selection.conversation.title);
    if (!title.empty()) parts.push_back(title);
    return platform::text::joined(parts, ": ");
}

DocumentBuilder::PDFInfo DocumentBuilder::pdfInfo() const {
    PDFInfo info;
    info.title = titleWithLabel();
    if (info.title.empty()) info.title = "Messages export";
    // The creator field carries the software version and the build in parentheses.
    info.creator = "Courtleaf " + input.version.version + " (" + input.version.build + ")";
    // The subject names the conversation and the message date range, with a prefix that marks an
    // excerpt.
    info.subject = std::string(input.scope.excerpt ? "Excerpt of messages: " : "Messages: ") +
                   scrub(selection.conversation.title) + ", " + messageRangeText();
    // Author and keywords are set only when the option has text, so without it those PDF fields
    // stay at their defaults.
    if (hasText(input.options.preparedBy)) info.author = scrub(*input.options.preparedBy);
    if (hasText(input.options.caseName)) info.keywords = scrub(*input.options.caseName);
    return info;
}

// --- Calls -------------------------------------------------------------------

Section DocumentBuilder::callsSection() {
    // The heading counts every call in the selection, and one table row is made per call.
    const auto& calls = selection.calls;
    const auto& messages = selection.messages;
    std::vector<Row> rows = headingRows("Calls (" + std::to_string(calls.size()) + ")", fonts.heading, 0);
    // When some call history could not be read, the sentence points to the Source notes.
    const std::string tail = callsUnavailable()
                                 ? "from the call history of the sources listed that could be read (see Source notes)"
                                 : "from the call history of the sources listed";
    std::string sentence;
    // An excerpt with calls limited to it states the span from the first to the last exported
    // message, taken from the front and back of the message list. An empty message list falls back
    // to the scope's range phrase.
    if (input.scope.callsLimitedToExcerpt && !messages.empty()) {
        sentence = "Calls with the conversation participants between the first and last exported message (" +
                   fmt.timestamp.format(messages.front().date) + " to " + fmt.timestamp.format(messages.back().date) +
                   "), " + tail + ".";
    } else {
        sentence = "Calls with the conversation participants " + input.scope.rangePhrase() + ", " + tail + ".";
    }
    append(rows, paragraphRows(sentence, fonts.small, colors::mutedInk));
    // The gap before the table header row is marked keepWithNext.
    Row gap = spacerOf(6);
    gap.keepWithNext = true;
    rows.push_back(std::move(gap));

    // The column fractions add up to 1.00 (0.30 + 0.13 + 0.30 + 0.15 + 0.12).
    const auto cols = columns({0.30, 0.13, 0.30, 0.15, 0.12});
    rows.push_back(tableRow(headerCells({"Date and time", "Direction", "Participant", "Service", "Duration"}, cols),
                            colors::highlight, true));
    // Pointers are sorted so the calls are not copied. The stable sort keeps calls with equal
    // dates in their stored order.
    std::vector<const Call*> sorted;
    for (const Call& c : calls) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Call* a, const Call* b) { return a->date < b->date; });
    for (const Call* c : sorted) {
        // Only a missed call with zero duration shows "-". A missed call with a nonzero duration
        // shows its duration text.
        const bool dash = c->direction == CallDirection::missed && c->duration == 0;
        rows.push_back(tableRow(bodyCells({fmt.timestamp.format(c->date), directionText(c->direction),
                                           participantLabel(c->participant, false), c->service,
                                           dash ? "-" : DocumentTexts::durationText(c->duration)},
                                          cols),
                                std::nullopt, false));
    }
    return Section{std::move(rows), true, true};
}

// --- Verification ------------------------------------------------------------

std::int64_t DocumentBuilder::redactedMessageCount() const {
    // Counts the entries of the redactions map, one per message id, whose text or attachments are
    // marked. An entry with neither flag is not counted.
    std::int64_t count = 0;
    for (const auto& [id, r] : redactions) {
        (void)id;
        if (r.redactText || r.redactAttachments) ++count;
    }
    return count;
}

// Gives "; 1 image" for a count of one and "; 0 images" or "; 3 images" otherwise. It is appended
// to the Attachments value in the Totals table.
std::string DocumentBuilder::imageCountText(std::int64_t count) {
    return "; " + std::to_string(count) + " image" + (count == 1 ? "" : "s");
}

// The rows depend on pageTotal only through the Pages and Bates numbers rows of the export
// settings, so a different total can change those rows' text. Sections follow in a fixed order:
// the introduction, software, sources, fingerprints, selection, settings, totals, attachments and
// the closing note.
Section DocumentBuilder::verificationSection(int pageTotal) {
    const auto& options = input.options;
    const auto& scope = input.scope;
    const auto& messages = selection.messages;
    const auto& sources = input.sources;
    const std::int64_t n = static_cast<std::int64_t>(messages.size());
    std::vector<Row> rows;
    auto heading = [&](const std::string& text) { append(rows, headingRows(text, fonts.subheading, 14)); };
    auto paragraph = [&](const std::string& text, Color color) { append(rows, paragraphRows(text, fonts.small, color)); };
    auto table = [&](const std::vector<std::pair<std::string, std::string>>& pairs) {
        append(rows, labelValueRows(pairs, {}));
    };
    auto header = [&](const std::vector<std::string>& titles, const std::vector<std::pair<double, double>>& cols) {
        rows.push_back(tableRow(headerCells(titles, cols), colors::highlight, true));
    };
    // Copies the two numbers of a column pair from columns() into the cell with the given break
    // mode.
    auto cell = [&](std::shared_ptr<AttributedText> text, const std::pair<double, double>& col, BreakMode mode) {
        return Cell{std::move(text), col.first, col.second, mode};
    };
    auto smallText = [&](const std::string& text) { return styledText(text, fonts.small, colors::ink); };
    // Paths and hashes use the mono font and are placed with BreakMode::cluster, which gives long
    // strings without spaces break points between clusters.
    auto monoText = [&](const std::string& text) { return styledText(text, fonts.mono, colors::ink); };
    const auto& encrypted = encryptedPaths();

    append(rows, headingRows("Verification", fonts.heading, 0));
    // The list of files in SHA256SUMS.txt mentions Messages as text.txt only when the text
    // appendix is part of the export.
    paragraph(std::string("This page lists the software, the sources read with a fingerprint of each database read, the "
                          "export settings, the selection and the SHA-256 hash of each exported attachment. "
                          "SHA256SUMS.txt in the export folder lists ") +
                  "the same attachment hashes plus the hashes of " +
                  (scope.textAppendix ? "this PDF, the Excel file and Messages as text.txt"
                                      : "this PDF and the Excel file") +
                  ", so anyone can check that the files have not " +
                  "changed since they were exported. Courtleaf opens sources read-only and reads working copies of "
                  "the databases.",
              colors::mutedInk);

    heading("Software and export");
    table({{"Software", input.version.softwareLine()},
           {"Exported", fmt.timestamp.format(input.exportDate)},
           {"Time zone used", zoneText}});

    // Sources.
    heading("Sources");
    // The fractions add up to 1.00 (0.24 + 0.24 + 0.18 + 0.34).
    const auto sourceCols = columns({0.24, 0.24, 0.18, 0.34});
    header({"Source", "Device and system", "Captured", "Path"}, sourceCols);
    if (sources.empty()) {
        paragraph("No source details were recorded.", colors::ink);
    } else {
        // Sources are numbered from 1 in their given order. The fingerprint table below refers
        // back to the same numbers.
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const SourceInfo& s = sources[i];
            const bool isEncrypted = encrypted.count(s.path) > 0;
            std::string source = std::to_string(i + 1) + ". " + sourceDescription(s, isEncrypted);
            if (isEncrypted) source += "\nEncrypted backup, read with the password the user entered";
            std::vector<std::string> device;
            if (hasText(s.deviceName)) device.push_back(scrub(*s.deviceName));
            if (auto v = systemVersionText(s)) device.push_back(*v);
            std::string deviceText = platform::text::joined(device, ", ");
            // The owner goes on a new line only when a device line precedes it. The handle is
            // scrubbed and passed through leftToRightIsolated.
            if (auto owner = cleanedOwnerHandle(s.ownerHandle)) {
                if (!deviceText.empty()) deviceText += "\n";
                deviceText += "Owner: " + leftToRightIsolated(scrub(displayHandle(*owner)));
            }
            // "Not recorded" shows when there is no device name, no version and no usable owner
            // handle.
            if (deviceText.empty()) deviceText = "Not recorded";
            const std::string captured = s.capturedAt ? fmt.timestamp.format(*s.capturedAt) : "Not recorded";
            rows.push_back(tableRow({cell(smallText(source), sourceCols[0], BreakMode::word),
                                     cell(smallText(deviceText), sourceCols[1], BreakMode::word),
                                     cell(smallText(captured), sourceCols[2], BreakMode::word),
                                     cell(monoText(scrub(s.path)), sourceCols[3], BreakMode::cluster)},
                                    std::nullopt, false));
        }
    }
    // True when at least one source has one of the given kinds. Each explanatory paragraph below
    // therefore appears at most once, however many sources share the kind.
    auto anyKind = [&](std::initializer_list<SourceKind> kinds) {
        return std::any_of(sources.begin(), sources.end(), [&](const SourceInfo& s) {
            return std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end();
        });
    };
    if (anyKind({SourceKind::whatsAppExport})) {
        paragraph(
            "WhatsApp export file: the source is a text file made by WhatsApp\u2019s \u201C" "Export chat\u201D function, "
            "not a read of WhatsApp\u2019s database. Courtleaf cannot tell whether this file was changed before it was "
            "imported. Its SHA-256 (the hash of the file itself, below) was recorded when Courtleaf read it, so later "
            "changes can be detected. The file holds no time zone: the times were read as the zone named in the notes, "
            "and the owner of the phone is not recorded in it. Courtleaf does not verify that the messages are "
            "authentic. Whether this material is accepted as evidence is for the court.",
            colors::mutedInk);
    }
    if (anyKind({SourceKind::whatsAppBackup, SourceKind::whatsAppMac})) {
        paragraph(
            "WhatsApp database: read from ChatStorage.sqlite, WhatsApp\u2019s own database, inside the source named "
            "above, with the exact times stored by WhatsApp. Courtleaf reads this data as it is and does not verify "
            "that WhatsApp or the owner of the phone did not alter it. Whether this material is accepted as evidence "
            "is for the court. The fingerprints below identify that database file.",
            colors::mutedInk);
    }

    // Fingerprints.
    heading("Source database fingerprints");
    const auto display = SourceFingerprint::displayRows(input.fingerprints);
    if (display.empty()) {
        paragraph("No database fingerprints were recorded for this export.", colors::mutedInk);
    } else {
        std::string intro =
            "SHA-256 of each database file as read (computed on Courtleaf's private working copy, never the "
            "original).";
        // The two-hash explanation is added only when at least one source path is in the encrypted
        // set.
        if (!encrypted.empty()) {
            intro +=
                " For an encrypted backup, the file as stored in the backup folder and the decrypted content Courtleaf "
                "read are both listed: the stored file's hash can be checked against the backup folder; the decrypted "
                "hash cannot be reproduced from the encrypted file without the backup password.";
        }
        paragraph(intro, colors::mutedInk);
        // The fractions add up to 1.00 (0.2 + 0.19 + 0.61).
        const auto cols = columns({0.2, 0.19, 0.61});
        header({"Source", "File", "SHA-256"}, cols);
        for (const auto& d : display) {
            // The fallback label is "Source" and the scrubbed path on the next line. The first
            // source whose path matches replaces it with "Source N: " and that source's
            // description.
            std::string source = "Source\n" + scrub(d.sourcePath);
            for (std::size_t j = 0; j < sources.size(); ++j) {
                if (sources[j].path == d.sourcePath) {
                    source = "Source " + std::to_string(j + 1) + ": " +
                             sourceDescription(sources[j], encrypted.count(sources[j].path) > 0);
                    break;
                }
            }
            rows.push_back(tableRow({cell(smallText(source), cols[0], BreakMode::word),
                                     cell(smallText(d.file), cols[1], BreakMode::word),
                                     cell(monoText(d.sha256), cols[2], BreakMode::cluster)},
                                    std::nullopt, false));
        }
    }

    // Selection and filters.
    heading("Selection and filters");
    std::vector<std::pair<std::string, std::string>> selectionRows{
        {"Conversation", scrub(selection.conversation.title)},
        {"Participants", joinedLines(participantLines())},
        {"Selection", scope.selectionText(static_cast<int>(n))},
        {"Date range selected", scope.requestedRange ? fmt.timestamp.format(scope.requestedRange->first) + " to " +
                                                           fmt.timestamp.format(scope.requestedRange->second)
                                                     : "None (whole conversation)"},
        {"Messages dated", messageRangeText()},
    };
    // The omitted count is clamped at zero. For example, 40 messages in range with 12 shown gives
    // 28 omitted, and a shown count above the total gives 0.
    if (scope.excerpt) {
        const auto& e = *scope.excerpt;
        selectionRows.emplace_back(
            "Excerpt", std::to_string(e.pickedTotal) + " picked message(s) with up to " + std::to_string(e.context) +
                           " message(s) of context before and after; " + std::to_string(e.shown) + " of " +
                           std::to_string(e.totalInRange) + " messages " + scope.rangePhrase() + " shown, " +
                           std::to_string(std::max(0, e.totalInRange - e.shown)) +
                           " omitted, each gap marked in the conversation");
    }
    if (const auto& events = selection.conversation.events; !events.empty()) {
        std::string text = std::to_string(events.size()) +
                           " group event(s) (name changes, members added, removed or leaving) "
                           "shown as centred lines between the messages";
        // The group history phrase is added only when at least one history event exists, with its
        // first letter lowercased to follow "; ".
        if (scope.historyEventCount >= 1) text += "; " + lowerFirst(scope.groupHistoryText()) + " at the start";
        selectionRows.emplace_back("Group events", text);
    }
    {
        // The row always appears, reading "None" when no message is redacted. The term and
        // widening counts are appended only when they are at least 1.
        const std::int64_t redacted = redactedMessageCount();
        std::string text = redacted == 0 ? "None"
                                         : std::to_string(redacted) +
                                               " message(s) with redacted text or attachments, marked in black";
        if (scope.redactionTermCount >= 1) {
            text += "; " + std::to_string(scope.redactionTermCount) +
                    " redacted word(s) removed from all text, names and file names";
        }
        if (scope.redactionsWidened >= 1) {
            text += "; " + std::to_string(scope.redactionsWidened) +
                    " message(s) redacted in full because the text changed after the redaction was made "
                    "and the redacted words could not be found again";
        }
        selectionRows.emplace_back("Redactions", text);
    }
    // The Merging row appears only with two or more sources, even when the duplicate count is
    // zero.
    if (sources.size() >= 2) {
        selectionRows.emplace_back("Merging", std::to_string(scope.mergedDuplicates) +
                                              " message(s) found in more than one source are shown once, matched by "
                                              "the Messages GUID, or by sender, text and time when a copy has no GUID");
    }
    // Each filter note becomes its own row labelled "Filter", in the order given.
    for (const std::string& note : input.filterNotes) selectionRows.emplace_back("Filter", note);
    if (const auto notes = displayedSourceNotes(); !notes.empty()) selectionRows.emplace_back("Source notes", joinedLines(notes));
    if (scope.textAppendix) {
        selectionRows.emplace_back("Text copy",
                               "Messages as text.txt in the export folder holds the message text in reading order, "
                               "for search and copy. The Excel file holds the same text.");
    }
    {
        // The scan checks each message's visible text and stops as soon as both kinds have been
        // found.
        bool complex = false, combined = false;
        for (const Message& m : messages) {
            const std::string& text = m.visibleText();
            complex = complex || hasComplexScript(text);
            combined = combined || hasCombinedEmoji(text);
            if (complex && combined) break;
        }
        std::vector<std::string> phrases;
        if (complex) phrases.push_back("scripts (for example Arabic) that some PDF viewers cannot search or copy correctly");
        if (combined) {
            phrases.push_back("combined emoji (for example family or skin-tone emoji) that copy out of the PDF as their "
                              "separate parts");
        }
        // With both findings the phrases are joined with ", and ". With neither, no Search note
        // row is added.
        if (!phrases.empty()) {
            selectionRows.emplace_back("Search note", "Some messages use " + platform::text::joined(phrases, ", and ") +
                                                      ", although they print correctly. The Excel file" +
                                                      (scope.textAppendix ? " and Messages as text.txt hold" : " holds") +
                                                      " the exact text.");
        }
    }
    table(selectionRows);

    // Export settings.
    heading("Export settings");
    // Without a usable prefix after trimming, the Bates row reads "Not used".
    const auto prefix = trimmedBatesPrefix(options.batesPrefix);
    table({
        {"Exhibit label", hasText(options.exhibitLabel) ? *options.exhibitLabel : "None"},
        {"Case", hasText(options.caseName) ? *options.caseName : "None"},
        {"Prepared by", hasText(options.preparedBy) ? *options.preparedBy : "Not stated"},
        {"Paper size", input.pageSize == ExhibitPageSize::a4 ? "A4 (210 x 297 mm)" : "US Letter (8.5 x 11 in)"},
        {"Pages", std::to_string(pageTotal)},
        {"Bates numbers", prefix ? *prefix + batesNumberText(options.batesStart, 0) + " to " + *prefix +
                                       batesNumberText(options.batesStart, static_cast<long long>(pageTotal) - 1)
                                 : "Not used"},
        {"Cover page", options.includeCoverPage ? "Included" : "Not included"},
        {"Watermark", hasText(options.watermark) ? "\"" + *options.watermark + "\"" : "None"},
    });

    // Totals.
    heading("Totals");
    std::int64_t sent = 0, edited = 0, unsent = 0, images = 0;
    std::map<Service, std::int64_t> byService;  // counts only: the messages are not copied
    for (const Message& m : messages) {
        // Received is derived as n − sent, so every message not from me counts as received.
        sent += m.isFromMe ? 1 : 0;
        // A message that is both edited and unsent counts only as unsent.
        edited += m.isEdited && !m.isUnsent ? 1 : 0;
        unsent += m.isUnsent ? 1 : 0;
        ++byService[m.service];
        // An attachment counts as an image when its MIME type starts with "image/", since rfind at
        // position 0 tests for a prefix. An attachment with no MIME type is not counted.
        for (const Attachment& a : m.attachments) images += a.mimeType && a.mimeType->rfind("image/", 0) == 0 ? 1 : 0;
    }
    std::vector<std::string> serviceLines;
    for (const auto& [service, count] : byService)
        serviceLines.push_back(DocumentTexts::serviceDisplayName(service) + " " + std::to_string(count));
    // The lines are sorted by their display text, not by the map's Service order.
    std::sort(serviceLines.begin(), serviceLines.end());
    table({
        {"Messages", std::to_string(n) + " (" + std::to_string(sent) + " sent by me, " + std::to_string(n - sent) +
                         " received)"},
        {"By service", platform::text::joined(serviceLines, ", ")},
        {"Edited / unsent", std::to_string(edited) + " / " + std::to_string(unsent)},
        {"Attachments", attachmentsValue() + imageCountText(images)},
        {"Calls", callsValue()},
    });

    // Attachments.
    std::vector<std::pair<const Message*, const Attachment*>> attachments;
    // Flattens every attachment into one list in message order. The # column is therefore numbered
    // across the whole selection rather than per message.
    for (const Message& m : messages)
        for (const Attachment& a : m.attachments) attachments.emplace_back(&m, &a);
    heading("Attachments (" + std::to_string(attachments.size()) + ")");
    if (attachments.empty()) {
        paragraph("No attachments in the selection.", colors::ink);
    } else {
        const auto cols = columns({0.06, 0.22, 0.27, 0.11, 0.34});
        header({"#", "Message time", "File name", "Size", "SHA-256"}, cols);
        for (std::size_t k = 0; k < attachments.size(); ++k) {
            const auto& [m, a] = attachments[k];
            auto r = redactions.find(m->id);
            // When the message's redaction covers attachments, the row shows a redaction mark, "-"
            // for the size and no hash.
            const bool redacted = r != redactions.end() && r->second.redactAttachments;
            std::shared_ptr<AttributedText> name, size, hash;
            if (redacted) {
                name = redactionMark(redactionPlaceholder, fonts.small);
                size = smallText("-");
                hash = smallText("Not exported (redacted)");
            } else {
                name = smallText(displayName(*a));
                size = smallText(attachmentSizeText(*a));
                // An attachment without a file shows "Not available in source". One with a file
                // but no entry in the hash map shows "Not computed".
                if (hasFile(*a)) {
                    auto h = input.attachments.hashes.find(a->id);
                    hash = monoText(h != input.attachments.hashes.end() ? h->second : "Not computed");
                } else {
                    hash = smallText("Not available in source");
                }
            }
            rows.push_back(tableRow({cell(smallText(std::to_string(k + 1)), cols[0], BreakMode::word),
                                     cell(smallText(fmt.timestamp.format(m->date)), cols[1], BreakMode::word),
                                     cell(name, cols[2], BreakMode::cluster), cell(size, cols[3], BreakMode::word),
                                     cell(hash, cols[4], BreakMode::cluster)},
                                    std::nullopt, false));
        }
    }

    // A 12-high gap separates the attachments table from the closing note.
    rows.push_back(spacerOf(12));
    paragraph(closingNote, colors::mutedInk);
    return Section{std::move(rows), true, true};
}

}  // namespace courtleaf
