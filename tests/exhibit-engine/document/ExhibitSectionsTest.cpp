/*
 * Tests DocumentBuilder's cover, calls and verification sections directly, without drawing a PDF.
 * It reads the rows each section builds: spacer heights, keepWithNext flags, fills, strokes, fonts
 * and positions of text ops. It also reads their text through the cell, label, value and row-text
 * helpers. builder fills in a Berlin time zone, A4 geometry and the fixed line breaker; basicInput
 * supplies two messages, an export date and a version. Inputs are then varied to switch optional
 * rows and phrases on and off, including redaction of the word "secret" in titles and document
 * info.
 */
#include <gtest/gtest.h>

#include "../bundle/BundleTestTools.h"
#include "FixedMeasurer.h"
#include "SectionText.h"
#include "exhibit-engine/bundle/SourceTexts.h"
#include "exhibit-engine/document/DocumentBuilder.h"

using namespace courtleaf;
using namespace documenttest;

namespace {

// Fixed 10:00 Berlin instant; every date in these tests is an offset from it.
const platform::Date march3 = bundletest::wallClock("Europe/Berlin", 2024, 3, 3, 10, 0, 0);

Message message(std::string id, platform::Date date, std::string text, bool fromMe = false) {
    // Same shape as the renderer test's helper: an iMessage from me or from Dana's number.
    Message m;
    m.id = std::move(id);
    m.date = date;
    m.text = std::move(text);
    m.isFromMe = fromMe;
    m.service = Service::iMessage;
    m.sender = fromMe ? Participant{"me", std::nullopt, true} : Participant{"+49 30 1234567", "Dana", false};
    return m;
}

std::unique_ptr<DocumentBuilder> builder(RenderInput input) {
    // Sets Berlin only when the zone is still the default, so an input that names a zone keeps it;
    // timestamps below depend on this zone.
    if (input.options.timeZone == ZoneRef()) input.options.timeZone = ZoneRef::named("Europe/Berlin");
    auto b = std::make_unique<DocumentBuilder>(std::move(input), PageGeometry::a4());
    // The fixed breaker makes the line count of every text op depend only on its characters.
    b->tape.breaker = fixedBreak;
    return b;
}

RenderInput basicInput() {
    RenderInput input;
    // Holds "secret", so inputs that add RedactionTerms({"secret"}) see it replaced by
    // "[Redacted]".
    input.selection.conversation.title = "Dana and the secret club";
    input.selection.conversation.participants = {{"+49 30 1234567", "Dana", false}};
    // One received and one sent message a minute apart, hence "2 (1 sent by me, 1 received)" in
    // verification.
    input.selection.messages = {message("1", march3, "hello"), message("2", march3 + 60, "back", true)};
    input.exportDate = march3 + 86400;
    input.version = CourtleafVersion{"2.3", "41"};
    return input;
}

// Formats with the builder's own timestamp formatter, so expected strings follow its zone and
// format.
std::string ts(const DocumentBuilder& b, platform::Date d) { return b.fmt.timestamp.format(d); }

}  // namespace

TEST(ExhibitCover, PlainCoverRowsAndTable) {
    auto b = builder(basicInput());
    const Section cover = b->coverSection();
    EXPECT_TRUE(cover.startsNewPage);
    EXPECT_FALSE(cover.showsHeader);
    ASSERT_GE(cover.rows.size(), 3u);
    // No label, no case: the 40- and 18-point spacers, then the table; no note box.
    EXPECT_TRUE(cover.rows[0].isSpacer && cover.rows[0].height == 40 && !cover.rows[0].keepWithNext);
    EXPECT_TRUE(cover.rows[1].isSpacer && cover.rows[1].height == 18);
    EXPECT_EQ(cells(cover.rows[2]).at(0), "Conversation");
    EXPECT_EQ(labelsOf(cover.rows), (std::vector<std::string>{"Conversation", "Participants", "Selection",
                                                              "Messages dated", "Messages", "Attachments",
                                                              "Sources read", "Exported", "Time zone used",
                                                              "Software"}));
    EXPECT_EQ(valueOf(cover.rows, "Messages"), "2");
    EXPECT_EQ(valueOf(cover.rows, "Sources read"), "Not recorded");
    EXPECT_EQ(valueOf(cover.rows, "Software"), "Courtleaf 2.3 (build 41), CourtleafCore 1.1.2");
    EXPECT_EQ(valueOf(cover.rows, "Exported"), ts(*b, march3 + 86400));
    // With no excerpt, no row is filled with the highlight colour; the excerpt case below
    // highlights "Selection".
    for (const Row& r : cover.rows) {
        for (const auto& op : r.ops)
            if (const auto* f = std::get_if<FillOp>(&op)) {
                EXPECT_NE(f->color, colors::highlight);
            }
    }
    // Spacer 20, then the closing note in small muted text.
    const std::string text = sectionText(cover.rows);
    const std::string closing = "no messages were added or changed. Redactions, if any, are marked.";
    EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
    const Row& last = cover.rows.back();
    EXPECT_EQ(std::get<TextOp>(last.ops[0]).text->styleAt(0).color, colors::mutedInk);
    // Walks back from the end to the last spacer, the one just before the closing note.
    std::size_t end = cover.rows.size();
    while (end > 0 && !cover.rows[end - 1].isSpacer) --end;
    EXPECT_EQ(cover.rows[end - 1].height, 20);
}

TEST(ExhibitCover, LabelCaseExcerptAndOptionalRows) {
    RenderInput input = basicInput();
    // One hundred E's with no spaces make a label that must be broken over several lines; it also
    // holds "secret".
    input.options.exhibitLabel = std::string(100, 'E') + " Exhibit A-17 of the plaintiff secret";
    input.options.caseName = "Case secret 42";
    input.options.preparedBy = "Counsel secret";
    input.terms = RedactionTerms({"secret"});
    // One picked message, 2 shown of 1200.
    input.scope.excerpt = ExportScope::ExcerptInfo({"1"}, 2, 2, 1200);
    input.sourceNotes = {"Call history could not be read"};
    // Captured one day before march3; its name and system version show in the "Sources read"
    // value.
    SourceInfo backup{SourceKind::iPhoneBackup, "b", "/backups/00008030-ABCDEF", "Dana's secret iPhone", "17.4",
                      (march3 + -(86400.0)), std::nullopt};
    SourceInfo exportFile{SourceKind::whatsAppExport, "WhatsApp Chat with Dana.txt", "/x/chat.txt", std::nullopt,
                          std::nullopt, (march3 + -(2 * 86400.0)), std::nullopt};
    SourceInfo mac{SourceKind::macMessages, "", "/home/u/chat.db", std::nullopt, std::nullopt, (march3 + -(3600.0)),
                   std::nullopt};
    // No capture time, so its line is only the source description.
    SourceInfo bare{SourceKind::macMessages, "", "/home/u/other.db", std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt};
    input.sources = {backup, exportFile, mac, bare};
    auto b = builder(input);
    const Section cover = b->coverSection();

    // The label in the exhibit font, broken and centred; spacer 10; the case name centred in the title font.
    const double W = b->contentWidth();
    // Row 0 is the top spacer; label lines run until the next spacer.
    std::size_t i = 1;
    std::string label;
    for (; i < cover.rows.size() && !cover.rows[i].isSpacer; ++i) {
        const auto& op = std::get<TextOp>(cover.rows[i].ops.at(0));
        EXPECT_EQ(op.text->styleAt(0).font, b->fonts.exhibit);
        const auto& line = op.lines.at(0);
        const auto laidWidth = static_cast<double>(fixedBreak(op.text, BreakMode::word, W).at(0).width);
        (void)laidWidth;
        label += op.text->utf8(line.range);
        EXPECT_EQ(cover.rows[i].height, 12);
    }
    EXPECT_GT(i, 2u);  // several lines
    // The label stays as entered, although "secret" is a redaction term.
    EXPECT_EQ(label, *input.options.exhibitLabel);  // as entered, not scrubbed
    EXPECT_EQ(cover.rows[i].height, 10);
    const auto& caseOp = std::get<TextOp>(cover.rows[i + 1].ops.at(0));
    EXPECT_EQ(caseOp.text->utf8(), "Case secret 42");
    EXPECT_EQ(caseOp.text->styleAt(0).font, b->fonts.title);
    // Centred: half the spare width (W minus 14 characters times unitAdvance) is added to the x of
    // 54.
    EXPECT_DOUBLE_EQ(caseOp.lines[0].x, 54 + (W - 14 * unitAdvance) / 2);
    EXPECT_EQ(caseOp.lines[0].baseline, 8 + 1);
    EXPECT_EQ(cover.rows[i + 2].height, 18);
    // The note box with the selection sentence, then spacer 10 and the table with "Selection" highlighted.
    const std::string selection = input.scope.selectionText(2);
    EXPECT_EQ(rowText(cover.rows[i + 3]), selection);
    // The second op of the note box is its outline stroke.
    EXPECT_TRUE(std::holds_alternative<StrokeOp>(cover.rows[i + 3].ops[1]));
    EXPECT_EQ(cover.rows[i + 4].height, 10);
    for (const Row& r : cover.rows) {
        const auto c = cells(r);
        if (c.size() != 2) continue;
        const bool filled = std::holds_alternative<FillOp>(r.ops[0]) && std::get<FillOp>(r.ops[0]).color == colors::highlight;
        // Of all two-cell rows, only "Selection" has the highlight fill.
        EXPECT_EQ(filled, c[0] == "Selection") << c[0];
    }
    EXPECT_EQ(valueOf(cover.rows, "Selection"), selection);
    EXPECT_EQ(valueOf(cover.rows, "Conversation"), "Dana and the [Redacted] club");
    EXPECT_EQ(valueOf(cover.rows, "Messages"), "2 shown of 1200 " + input.scope.rangePhrase());
    // The cover's "Prepared by" stays unredacted, while the document-info author below is
    // redacted.
    EXPECT_EQ(valueOf(cover.rows, "Prepared by"), "Counsel secret");
    EXPECT_EQ(valueOf(cover.rows, "Source notes"), b->displayedSourceNotes().at(0));
    // No calls, but the call history could not be read: the row is there.
    EXPECT_EQ(valueOf(cover.rows, "Calls"), b->callsValue());
    // One line per source: the backup adds device name (redacted), system version and backup time;
    // the export file adds its file date; the Mac database adds its read time; the source without
    // a capture time adds nothing.
    EXPECT_EQ(valueOf(cover.rows, "Sources read"),
              sourceDescription(backup, false) + ", Dana's [Redacted] iPhone, " + *systemVersionText(backup) +
                  ", backup " + ts(*b, *backup.capturedAt) + "\n" + sourceDescription(exportFile, false) +
                  ", file dated " + ts(*b, *exportFile.capturedAt) + "\nMessages on this Mac, read " +
                  ts(*b, *mac.capturedAt) + "\nMessages on this Mac");

    // Header, title and document information.
    EXPECT_EQ(b->headerTitle(), "Dana and the [Redacted] club  \u00B7  Excerpt");
    EXPECT_EQ(b->titleWithLabel(), *input.options.exhibitLabel + ": Dana and the [Redacted] club");
    const auto info = b->pdfInfo();
    EXPECT_EQ(info.title, b->titleWithLabel());
    EXPECT_EQ(info.creator, "Courtleaf 2.3 (41)");
    EXPECT_EQ(info.subject, "Excerpt of messages: Dana and the [Redacted] club, " + b->messageRangeText());
    EXPECT_EQ(info.author, "Counsel [Redacted]");
    EXPECT_EQ(info.keywords, "Case [Redacted] 42");

    // Without label and title: "Messages export"; without messages the subject names that.
    RenderInput empty;
    // A fully default input still gets the Berlin zone from builder.
    auto e = builder(empty);
    EXPECT_EQ(e->pdfInfo().title, "Messages export");
    EXPECT_EQ(e->pdfInfo().subject, "Messages: , No messages in the selection");
    EXPECT_FALSE(e->pdfInfo().author);
    EXPECT_FALSE(e->pdfInfo().keywords);
    EXPECT_EQ(e->headerTitle(), "");
    // With no label and no case, row 1 is already the 18-point spacer.
    EXPECT_EQ(e->coverSection().rows[1].height, 18);
}

TEST(ExhibitCalls, SortedRowsDurationsAndOriginSentences) {
    RenderInput input = basicInput();
    auto call = [](std::string id, platform::Date d, double duration, CallDirection dir) {
        return Call{std::move(id), d, duration, dir, Participant{"+49 30 1234567", "Dana", false}, "FaceTime"};
    };
    // Given out of time order; the table must list them by time.
    input.selection.calls = {call("late", march3 + 600, 65, CallDirection::incoming),
                             call("missed0", march3 + 300, 0, CallDirection::missed),
                             call("missed4", march3 + 300, 4, CallDirection::missed),
                             call("in0", march3 + 100, 0, CallDirection::outgoing)};
    // Messages listed newest first: the sentence names the first message's time first.
    input.selection.messages = {message("n", march3 + 900, "new"), message("o", (march3 + -(900.0)), "old")};
    input.scope.callsLimitedToExcerpt = true;
    auto b = builder(input);
    const Section calls = b->callsSection();
    EXPECT_TRUE(calls.startsNewPage && calls.showsHeader);
    EXPECT_EQ(rowText(calls.rows[1]), "Calls (4)");
    EXPECT_EQ(calls.rows[1].ops.size(), 1u);
    EXPECT_EQ(std::get<TextOp>(calls.rows[1].ops[0]).text->styleAt(0).font, b->fonts.heading);
    std::string sentence;
    std::size_t i = 3;
    // The sentence may wrap over several rows, so rows are joined up to the next spacer.
    for (; !calls.rows[i].isSpacer; ++i) sentence += rowText(calls.rows[i]);
    EXPECT_EQ(sentence, "Calls with the conversation participants between the first and last exported message (" +
                            ts(*b, march3 + 900) + " to " + ts(*b, (march3 + -(900.0))) +
                            "), from the call history of the sources listed.");
    // The 6-point spacer stays with the table header, and the header with the first call.
    EXPECT_TRUE(calls.rows[i].keepWithNext && calls.rows[i].height == 6);
    const Row& header = calls.rows[i + 1];
    EXPECT_EQ(cells(header), (std::vector<std::string>{"Date and time", "Direction", "Participant", "Service", "Duration"}));
    EXPECT_TRUE(header.keepWithNext);
    EXPECT_EQ(std::get<FillOp>(header.ops[0]).color, colors::highlight);
    // Column x positions from the fractions 0.30, 0.13, 0.30, 0.15, 0.12.
    const auto cols = b->columns({0.30, 0.13, 0.30, 0.15, 0.12});
    // ops[0] is the header fill, so ops[5] is the fifth cell's text, set 3 points in from its
    // column start.
    EXPECT_DOUBLE_EQ(std::get<TextOp>(header.ops[5]).lines[0].x, cols[4].first + 3);
    std::vector<std::vector<std::string>> body;
    for (std::size_t k = i + 2; k < calls.rows.size(); ++k) {
        // Body rows may break across pages.
        EXPECT_FALSE(calls.rows[k].keepWithNext);
        auto c = cells(calls.rows[k]);
        body.push_back({c[0], c[1], c[4]});
    }
    // A zero-length missed call shows "-", a zero-length outgoing one "0:00"; 4 s gives "0:04" and
    // 65 s gives "1:05".
    EXPECT_EQ(body, (std::vector<std::vector<std::string>>{{ts(*b, march3 + 100), "Outgoing", "0:00"},
                                                           {ts(*b, march3 + 300), "Missed", "-"},
                                                           {ts(*b, march3 + 300), "Missed", "0:04"},
                                                           {ts(*b, march3 + 600), "Incoming", "1:05"}}));
    EXPECT_EQ(cells(calls.rows.back())[3], "FaceTime");
    EXPECT_EQ(cells(calls.rows.back())[2], DocumentTexts::removingDirectionMarks(
                                               b->participantLabel(input.selection.calls[0].participant, false)));

    // Limited to the excerpt but without messages, and with an unreadable call history: the range form and the long tail.
    input.selection.messages.clear();
    input.sourceNotes = {"Call history could not be read"};
    auto c = builder(input);
    const std::string all = sectionText(c->callsSection().rows);
    EXPECT_NE(all.find("Calls with the conversation participants " + input.scope.rangePhrase() +
                       ", from the call history of the sources listed that could be read (see Source notes)."),
              std::string::npos)
        << all;
}

TEST(ExhibitVerification, RowsForOneSourceWithoutExtras) {
    RenderInput input = basicInput();
    input.sources = {SourceInfo{SourceKind::macMessages, "", "/home/u/Library/Messages/chat.db", std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt}};
    // Only blanks, so Bates numbers read "Not used".
    input.options.batesPrefix = " \t";
    auto b = builder(input);
    // The argument is the page total shown in the "Pages" row.
    const Section v = b->verificationSection(7);
    EXPECT_TRUE(v.startsNewPage && v.showsHeader);
    const std::string text = sectionText(v.rows);
    EXPECT_EQ(rowText(v.rows[1]), "Verification");
    // Without a text appendix only the PDF and the Excel file are named.
    EXPECT_NE(text.find("plus the hashes of this PDF and the Excel file, so anyone can check"), std::string::npos);
    EXPECT_NE(text.find("No database fingerprints were recorded for this export."), std::string::npos);
    EXPECT_NE(text.find("Attachments (0)No attachments in the selection."), std::string::npos);
    EXPECT_EQ(text.find("WhatsApp"), std::string::npos);
    const auto labels = labelsOf(v.rows);
    for (const char* absent : {"Merging", "Excerpt", "Group events", "Text copy", "Search note", "Filter"})
        EXPECT_EQ(std::count(labels.begin(), labels.end(), absent), 0) << absent;
    EXPECT_EQ(valueOf(v.rows, "Date range selected"), "None (whole conversation)");
    EXPECT_EQ(valueOf(v.rows, "Redactions"), "None");
    EXPECT_EQ(valueOf(v.rows, "Exhibit label"), "None");
    EXPECT_EQ(valueOf(v.rows, "Case"), "None");
    EXPECT_EQ(valueOf(v.rows, "Prepared by"), "Not stated");
    EXPECT_EQ(valueOf(v.rows, "Paper size"), "A4 (210 x 297 mm)");
    EXPECT_EQ(valueOf(v.rows, "Pages"), "7");
    EXPECT_EQ(valueOf(v.rows, "Bates numbers"), "Not used");
    EXPECT_EQ(valueOf(v.rows, "Cover page"), "Not included");
    EXPECT_EQ(valueOf(v.rows, "Watermark"), "None");
    EXPECT_EQ(valueOf(v.rows, "Messages"), "2 (1 sent by me, 1 received)");
    EXPECT_EQ(valueOf(v.rows, "Edited / unsent"), "0 / 0");
    // The source row: number, description; "Not recorded" twice; the path in mono, by clusters.
    bool found = false;
    for (const Row& r : v.rows) {
        const auto c = cells(r);
        if (c.size() == 4 && c[0] == "1. Messages on this Mac") {
            found = true;
            EXPECT_EQ(c[1], "Not recorded");
            EXPECT_EQ(c[2], "Not recorded");
            EXPECT_EQ(c[3], "/home/u/Library/Messages/chat.db");
            // The path cell, second to last op of the row, is set in the mono font.
            EXPECT_EQ(std::get<TextOp>(r.ops[r.ops.size() - 2]).text->styleAt(0).font, b->fonts.mono);
        }
    }
    EXPECT_TRUE(found);
    // Same total, same rows.
    EXPECT_EQ(sectionText(b->verificationSection(7).rows), text);
}

TEST(ExhibitVerification, EveryOptionalRowAndParagraph) {
    RenderInput input = basicInput();
    Message arabic = message("3", march3 + 120, "\u0645\u0631\u062d\u0628\u0627");
    arabic.isEdited = true;
    // Edited, unsent and SMS: counted in "Edited / unsent" and "By service". It is a combined
    // emoji, which adds the emoji clause to the search note.
    Message family = message("4", march3 + 180, "\U0001F468\u200D\U0001F469\u200D\U0001F467", true);
    family.isEdited = true;
    family.isUnsent = true;
    family.service = Service::sms;
    Message files = message("5", march3 + 240, "files");
    files.service = Service::whatsApp;
    // Three cases for the attachments table: a hash, no hash ("Not computed") and no file path
    // ("Not available in source").
    files.attachments = {Attachment("p1", "photo.jpg", "image/jpeg", 2048, std::filesystem::path("/x/photo.jpg")),
                         Attachment("d1", "notes.pdf", std::nullopt, 10, std::filesystem::path("/x/notes.pdf")),
                         Attachment("m1", "gone.png", "image/png", 10, std::nullopt)};
    Message hidden = message("6", march3 + 300, "hidden");
    hidden.attachments = {Attachment("h1", "private.jpg", "image/jpeg", 10, std::filesystem::path("/x/p.jpg"))};
    input.selection.messages.insert(input.selection.messages.end(), {arabic, family, files, hidden});
    // Two redactions that hide something: message 6 in full, which hides its attachment, and a
    // text range of message 1; hence "2 message(s)".
    input.redactions = {Redaction("6", {}, false, true), Redaction("1", {{0, 2}}, true, false)};
    input.attachments.hashes = {{"p1", "abc123"}};
    ConversationEvent event;
    event.id = "ev";
    event.date = march3 + 30;
    input.selection.conversation.events = {event};
    input.scope.historyEventCount = 2;
    input.scope.redactionTermCount = 2;
    // These scope counts feed the "Group events", "Redactions", "Merging" and "Text copy" rows.
    input.scope.redactionsWidened = 1;
    input.scope.mergedDuplicates = 0;
    input.scope.textAppendix = true;
    input.scope.requestedRange = std::make_pair((march3 + -(86400.0)), march3 + 86400);
    // Three picked, 5 of context, 31 shown of 1200, so 1200 - 31 = 1169 omitted.
    input.scope.excerpt = ExportScope::ExcerptInfo({"1", "2", "3"}, 5, 31, 1200);
    input.filterNotes = {"Only messages containing \u201Chello\u201D", "Second filter"};
    input.options.exhibitLabel = "EX 1";
    input.options.caseName = "Case";
    input.options.preparedBy = "Me";
    input.options.watermark = "CONFIDENTIAL";
    // Trims to "ABC"; 120 pages from 500 end at 500 + 119 = 619.
    input.options.batesPrefix = "\u00A0ABC\t";
    input.options.batesStart = 500;
    input.options.includeCoverPage = true;
    input.pageSize = ExhibitPageSize::usLetter;
    const std::string backupPath = "/b/00008030-001A2B3C4D5E";
    input.sources = {
        SourceInfo{SourceKind::iPhoneBackup, "", backupPath, "Dana's iPhone", "17.4", march3, "+4915112345678"},
        SourceInfo{SourceKind::whatsAppExport, "WhatsApp Chat with Dana.txt", "/x/chat.txt", std::nullopt,
                   std::nullopt, std::nullopt, std::nullopt},
        SourceInfo{SourceKind::whatsAppBackup, "", "/b/wa", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // Its path matches the backup source, giving a "Source 1: ..." row; the stray path matches no
    // source and is shown by path alone.
    SourceFingerprint stored{backupPath, "sms.db", "d1d1", true, "5e5e", "3d/3d0d"};
    SourceFingerprint stray{"/elsewhere/db", "other.db", "f0f0", false, std::nullopt, std::nullopt};
    input.fingerprints = {stored, stray};
    auto b = builder(input);
    const auto v = b->verificationSection(120).rows;
    const std::string text = sectionText(v);

    EXPECT_NE(text.find("plus the hashes of this PDF, the Excel file and Messages as text.txt, so anyone"), std::string::npos);
    EXPECT_NE(text.find("WhatsApp export file: the source is a text file made by WhatsApp\u2019s \u201C" "Export chat\u201D function"),
              std::string::npos);
    EXPECT_LT(text.find("WhatsApp export file:"), text.find("WhatsApp database: read from ChatStorage.sqlite"));
    EXPECT_NE(text.find("(computed on Courtleaf's private working copy, never the original). For an encrypted backup"),
              std::string::npos);
    // Source rows: the encrypted note, device, system and the owner isolated.
    bool sourceRow = false, strayRow = false, encryptedFingerprint = false;
    for (const Row& r : v) {
        const auto c = cells(r);
        if (c.size() == 4 && c[0].rfind("1. ", 0) == 0) {
            sourceRow = true;
            EXPECT_EQ(c[0], "1. " + sourceDescription(input.sources[0], true) +
                                "\nEncrypted backup, read with the password the user entered");
            EXPECT_EQ(c[1], "Dana's iPhone, " + *systemVersionText(input.sources[0]) + "\nOwner: " + displayHandle("+4915112345678"));
            EXPECT_EQ(c[2], ts(*b, march3));
        }
        if (c.size() == 3 && c[0] == "Source\n/elsewhere/db") strayRow = true;
        if (c.size() == 3 && c[0] == "Source 1: " + sourceDescription(input.sources[0], true)) encryptedFingerprint = true;
    }
    EXPECT_TRUE(sourceRow);
    EXPECT_TRUE(strayRow);
    EXPECT_TRUE(encryptedFingerprint);

    EXPECT_EQ(valueOf(v, "Date range selected"), ts(*b, (march3 + -(86400.0))) + " to " + ts(*b, march3 + 86400));
    EXPECT_EQ(valueOf(v, "Excerpt"),
              "3 picked message(s) with up to 5 message(s) of context before and after; 31 of 1200 messages " +
                  input.scope.rangePhrase() + " shown, 1169 omitted, each gap marked in the conversation");
    std::string history = input.scope.groupHistoryText();
    // The history text follows "; " in the value, so its first letter is lowercased.
    history[0] = static_cast<char>(std::tolower(history[0]));
    EXPECT_EQ(valueOf(v, "Group events"), "1 group event(s) (name changes, members added, removed or leaving) shown as "
                                          "centred lines between the messages; " + history + " at the start");
    EXPECT_EQ(valueOf(v, "Redactions"),
              "2 message(s) with redacted text or attachments, marked in black; 2 redacted word(s) removed from all "
              "text, names and file names; 1 message(s) redacted in full because the text changed after the "
              "redaction was made and the redacted words could not be found again");
    EXPECT_EQ(valueOf(v, "Merging"), "0 message(s) found in more than one source are shown once, matched by the "
                                     "Messages GUID, or by sender, text and time when a copy has no GUID");
    const auto labels = labelsOf(v);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Filter"), 2);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Text copy"), labels.end());
    EXPECT_EQ(valueOf(v, "Search note"),
              "Some messages use scripts (for example Arabic) that some PDF viewers cannot search or copy correctly, "
              "and combined emoji (for example family or skin-tone emoji) that copy out of the PDF as their separate "
              "parts, although they print correctly. The Excel file and Messages as text.txt hold the exact text.");
    EXPECT_EQ(valueOf(v, "Exhibit label"), "EX 1");
    EXPECT_EQ(valueOf(v, "Paper size"), "US Letter (8.5 x 11 in)");
    EXPECT_EQ(valueOf(v, "Bates numbers"), "ABC000500 to ABC000619");
    EXPECT_EQ(valueOf(v, "Cover page"), "Included");
    EXPECT_EQ(valueOf(v, "Watermark"), "\"CONFIDENTIAL\"");
    // Six messages, two from me: message 2 and the family emoji.
    EXPECT_EQ(valueOf(v, "Messages"), "6 (2 sent by me, 4 received)");
    EXPECT_EQ(valueOf(v, "By service"), "SMS 1, WhatsApp 1, iMessage 4");
    EXPECT_EQ(valueOf(v, "Edited / unsent"), "1 / 1");
    // photo.jpg, gone.png and private.jpg have image MIME types; notes.pdf has none.
    EXPECT_EQ(valueOf(v, "Attachments"), b->attachmentsValue() + "; 3 images");
    EXPECT_EQ(valueOf(v, "Calls"), b->callsValue());

    // The attachments table: hash, "Not computed", "Not available in source", redacted.
    std::vector<std::vector<std::string>> table;
    for (const Row& r : v) {
        auto c = cells(r);
        if (c.size() == 5) table.push_back(c);
    }
    // One header row plus the four attachments.
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[0], (std::vector<std::string>{"#", "Message time", "File name", "Size", "SHA-256"}));
    EXPECT_EQ(table[1][0], "1");
    EXPECT_EQ(table[1][4], "abc123");
    EXPECT_EQ(table[2][4], "Not computed");
    EXPECT_EQ(table[3][4], "Not available in source");
    // The redacted file name is set off by thin spaces, and its size shows "-".
    EXPECT_EQ(table[4][2], "\u2009[Redacted]\u2009");
    EXPECT_EQ(table[4][3], "-");
    EXPECT_EQ(table[4][4], "Not exported (redacted)");
    EXPECT_EQ(rowText(v.back()).substr(rowText(v.back()).size() - 7), "marked.");
}

TEST(ExhibitVerification, SmallTexts) {
    EXPECT_EQ(DocumentBuilder::imageCountText(1), "; 1 image");
    EXPECT_EQ(DocumentBuilder::imageCountText(0), "; 0 images");
    RenderInput input = basicInput();
    input.options.batesPrefix = "ABC";
    auto b = builder(input);
    // With one page, the first and last label are the same number.
    EXPECT_EQ(valueOf(b->verificationSection(1).rows, "Bates numbers"), "ABC000001 to ABC000001");
    // Only Hebrew: the scripts phrase alone; no text rendering: "The Excel file holds".
    input.selection.messages.push_back(message("h", march3 + 5, "\u05e9\u05dc\u05d5\u05dd"));
    EXPECT_EQ(valueOf(builder(input)->verificationSection(1).rows, "Search note"),
              "Some messages use scripts (for example Arabic) that some PDF viewers cannot search or copy correctly, "
              "although they print correctly. The Excel file holds the exact text.");
    // A redaction of text only still counts; one that hides nothing does not.
    input.redactions = {Redaction("1", {}, true, false), Redaction("2", {}, false, false)};
    EXPECT_EQ(builder(input)->redactedMessageCount(), 1);
}
