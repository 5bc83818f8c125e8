/*
 * Tests the layout helpers of DocumentBuilder: table, label-value, note, heading, paragraph and
 * box rows. It also tests the text the builder derives from a RenderInput, such as the zone
 * description, month labels, participant labels, reply quotes, earlier versions and attachment
 * captions. Every builder installs fixedBreak from FixedMeasurer, and with it the expected
 * positions below work out as 5 points per character and a 12-point line advance, so geometry is
 * checked as exact numbers. The last test checks that layout is recorded on the tape bound to the
 * calling thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../bundle/BundleTestTools.h"
#include "FixedMeasurer.h"
#include "exhibit-engine/document/DocumentBuilder.h"

using namespace courtleaf;
using documenttest::fixedBreak;

namespace {

// Advance 12 (8 + 2 + leading 2), baseline 9 below a line's top.
constexpr double advance = 12;
constexpr double baseline = 9;

// Builds a message with a default sender: the owner "me" when fromMe is set, otherwise Dana at a
// Berlin number.
Message message(std::string id, platform::Date date, std::string text, bool fromMe = false) {
    Message m;
    m.id = std::move(id);
    m.date = date;
    m.text = std::move(text);
    m.isFromMe = fromMe;
    m.sender = fromMe ? Participant{"me", std::nullopt, true} : Participant{"+49 30 1234567", "Dana", false};
    return m;
}

// Fills in the Berlin zone when the input has none and installs fixedBreak on the builder's tape,
// so every line break is deterministic.
std::unique_ptr<DocumentBuilder> builder(RenderInput input) {
    if (input.options.timeZone == ZoneRef()) input.options.timeZone = ZoneRef::named("Europe/Berlin");
    auto b = std::make_unique<DocumentBuilder>(std::move(input), PageGeometry::a4());
    b->tape.breaker = fixedBreak;
    return b;
}

// Collects the baseline of the first line of each text op in the row, in op order; fills and
// strokes are skipped.
std::vector<double> baselines(const Row& row) {
    std::vector<double> out;
    for (const DrawOp& op : row.ops) {
        if (const auto* t = std::get_if<TextOp>(&op)) out.push_back(t->lines.at(0).baseline);
    }
    return out;
}

// Collects the first line of each text op, each followed by '|', to show where the lines broke.
std::string shown(const Row& row) {
    std::string out;
    for (const DrawOp& op : row.ops) {
        if (const auto* t = std::get_if<TextOp>(&op)) out += t->text->utf8(t->lines.at(0).range) + "|";
    }
    return out;
}

const platform::Date march3 = bundletest::wallClock("Europe/Berlin", 2024, 3, 3, 10, 0, 0);

}  // namespace

// Columns start at the 54-point left margin and split contentWidth by the given fractions.
TEST(DocumentBuilder, TableRowsNotesHeadingsAndParagraphs) {
    auto b = builder({});
    const double width = b->contentWidth();
    const auto cols = b->columns({0.25, 0.75});
    EXPECT_DOUBLE_EQ(cols[0].first, 54);
    EXPECT_DOUBLE_EQ(cols[1].first, 54 + width * 0.25);

    // With empty cells the row holds only its bottom rule, a 0.5-point fill at 13.5 in a 14-point
    // row. Passing a highlight adds a background fill, which gives two ops.
    const Row empty = b->tableRow(b->bodyCells({"", ""}, cols), std::nullopt, false);
    EXPECT_EQ(empty.height, 14);
    ASSERT_EQ(empty.ops.size(), 1u);
    const auto& rule = std::get<FillOp>(empty.ops[0]);
    EXPECT_EQ(rule.rect.y, 13.5);
    EXPECT_EQ(rule.rect.height, 0.5);
    EXPECT_EQ(rule.color, colors::rule);
    EXPECT_EQ(b->tableRow({}, colors::highlight, true).ops.size(), 2u);

    // 18 units fit the 100-point column (94 / 5); two lines make the row 3 + 24 + 3 high.
    const auto narrow = b->columns({100.0 / width, 1 - 100.0 / width});
    const Row tall = b->tableRow(b->bodyCells({"aaaa bbbb cccc dddd eeee", "x"}, narrow), colors::highlight, true);
    EXPECT_EQ(tall.height, 3 + 2 * advance + 3);
    EXPECT_TRUE(tall.keepWithNext);
    EXPECT_EQ(baselines(tall), (std::vector<double>{3 + baseline, 3 + advance + baseline, 3 + baseline}));
    // "aaaa bbbb cccc " is 15 units; adding "dddd" would make 19, over the 18 that fit, so it
    // moves to the second line.
    EXPECT_EQ(shown(tall), "aaaa bbbb cccc |dddd eeee|x|");
    EXPECT_EQ(std::get<FillOp>(tall.ops.front()).color, colors::highlight);
    const auto* first = std::get_if<TextOp>(&tall.ops[1]);
    // Cell text starts 3 points inside its column.
    EXPECT_EQ(first->lines[0].x, narrow[0].first + 3);
    EXPECT_EQ(first->text->styleAt(0).paragraph, WritingDirection::leftToRight);

    // Highlighting matches keys exactly, so lower-case "selection" is plain. The highlighted row
    // begins with a fill and has smallBold text at index 2; the plain row begins with text and
    // ends with the rule.
    const auto pairs = b->labelValueRows({{"Selection", "all"}, {"selection", "x"}}, {"Selection"});
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(std::get<FillOp>(pairs[0].ops.front()).color, colors::highlight);
    EXPECT_EQ(std::get<TextOp>(pairs[0].ops[2]).text->styleAt(0).font, b->fonts.smallBold);
    EXPECT_EQ(std::get<TextOp>(pairs[1].ops[1]).text->styleAt(0).font, b->fonts.small);
    EXPECT_EQ(std::get<FillOp>(pairs[1].ops.back()).color, colors::rule);
    EXPECT_TRUE(std::holds_alternative<TextOp>(pairs[1].ops.front()));

    // An empty note gives no rows. Otherwise the box is one row with 6 points above and below the
    // line, and its text is inset 8 points.
    EXPECT_TRUE(b->noteBox("").empty());
    const auto note = b->noteBox("Note");
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0].height, 6 + advance + 6);
    EXPECT_TRUE(std::holds_alternative<StrokeOp>(note[0].ops[1]));
    EXPECT_EQ(std::get<TextOp>(note[0].ops[2]).lines[0].x, 54 + 8);
    EXPECT_EQ(std::get<TextOp>(note[0].ops[2]).lines[0].baseline, 6 + baseline);

    // A heading is a spacer as tall as the third argument, then the heading line, then a 4-point
    // spacer, all kept with the next row so they stay with what follows.
    const auto heading = b->headingRows("Messages", std::nullopt, 9);
    ASSERT_EQ(heading.size(), 3u);
    EXPECT_TRUE(heading[0].isSpacer && heading[0].keepWithNext && heading[0].height == 9);
    EXPECT_TRUE(heading[1].keepWithNext && heading[1].height == advance);
    EXPECT_TRUE(heading[2].isSpacer && heading[2].keepWithNext && heading[2].height == 4);

    const std::string longText(200, 'x');
    const auto paragraph = b->paragraphRows(longText, std::nullopt, colors::mutedInk);
    EXPECT_EQ(paragraph.size(), 3u);  // 97 units per line of 487 points: 97 + 97 + 6
    // Each paragraph line is a separate row that is free to split from the next.
    EXPECT_FALSE(paragraph[0].keepWithNext);
    EXPECT_TRUE(b->paragraphRows("", std::nullopt, colors::ink).empty());
}

TEST(DocumentBuilder, FrameFieldsFromTheInput) {
    RenderInput input;
    input.exportDate = bundletest::wallClock("Europe/Berlin", 2024, 1, 10, 12, 0, 0);
    // All dates share one offset here, so zoneText names just UTC+01:00.
    EXPECT_EQ(builder(input)->zoneText, "Europe/Berlin (UTC+01:00)");

    // jan is the last millisecond of January in local time and feb the first instant of February,
    // so months must be assigned in local time.
    const auto jan = bundletest::wallClock("Europe/Berlin", 2024, 1, 31, 23, 59, 59) + 0.999;
    const auto feb = bundletest::wallClock("Europe/Berlin", 2024, 2, 1, 0, 0, 0);
    auto a = message("a", jan, "x");
    a.guid = "G";
    auto c = message("c", feb, "y");
    c.guid = "G";
    input.selection.messages = {a, c, message("d", jan, "z"), message("e", bundletest::wallClock("Europe/Berlin", 2024, 7, 1, 0, 0, 0), "s")};
    auto b = builder(input);
    // A duplicate GUID keeps the index of its first message.
    EXPECT_EQ(b->guidIndex.at("G"), 0u);
    // A label appears wherever a message's month differs from the previous message's, so index 2,
    // going back to January, gets one again.
    EXPECT_EQ(b->monthStarts, (std::map<std::size_t, std::string>{
                                  {0, "January 2024"}, {1, "February 2024"}, {2, "January 2024"}, {3, "July 2024"}}));
    // The July message falls in summer time, so two offsets occur and the longer text is used.
    EXPECT_EQ(b->zoneText, "Europe/Berlin (UTC+01:00 and UTC+02:00 occur in this export; each time shows its own zone)");
    // The formatted time shows whole seconds and drops the .999.
    EXPECT_EQ(b->fmt.timestamp.format(jan), "Wed 31 Jan 2024, 23:59:59 GMT+1");

    // Supplied names are used as they are; an empty map derives them.
    Message withFile = message("f", feb, "secret");
    withFile.attachments = {Attachment("att", "secret.jpg", "image/jpeg", 5, std::nullopt)};
    RenderInput named;
    named.selection.messages = {withFile};
    named.terms = RedactionTerms({"secret"});
    // The original file name contains the redaction term, so a neutral name numbered from 1 is
    // derived, keeping the original extension.
    EXPECT_EQ(builder(named)->displayNames.at("att"), "attachment-1.jpg");
    named.attachments.displayNames = {{"att", "secret.jpg"}};
    EXPECT_EQ(builder(named)->displayNames.at("att"), "secret.jpg");
}

TEST(DocumentBuilder, ParticipantsAndValueTexts) {
    RenderInput input;
    input.selection.conversation.participants = {{"+49 30 1234567", "Dana", false}, {"me", std::nullopt, true}};
    Message own = message("1", march3 + 6 * 86400.0, "hi", true);
    own.sender.handle = "Me";
    Message other = message("2", march3, "yo");
    other.sender = {"030 1234567", std::nullopt, false};  // the same number written another way
    Message third = message("3", march3 + 60, "x");
    third.sender = {"ann@example.com", std::nullopt, false};
    third.attachments = {Attachment("a1", "a.jpg", std::nullopt, 1, std::filesystem::path("/x/a.jpg")),
                         Attachment("a2", "b.jpg", std::nullopt, 1, std::nullopt)};
    Message hidden = message("4", march3 + 120, "x");
    hidden.attachments = {Attachment("a3", "c.jpg", std::nullopt, 1, std::filesystem::path("/x/c.jpg"))};
    input.selection.messages = {own, other, third, hidden};
    input.redactions = {Redaction("4", {}, false, true)};
    input.selection.calls = std::vector<Call>(2);
    input.scope.callsLimitedToExcerpt = true;
    auto b = builder(input);

    // Names and handles are wrapped in direction isolates, so mixed-script text keeps its order.
    EXPECT_EQ(b->participantLabel({"+49 30 1234567", "Dana", false}, false),
              "⁨Dana⁩ (⁦+49 30 1234567⁩)");
    EXPECT_EQ(b->participantLabel({"x@y", std::nullopt, false}, false), "⁦x@y⁩");
    // A participant marked as the owner shows as "Me" whatever handle or name it has; with the
    // second argument true, another participant is labelled Me together with its handle.
    EXPECT_EQ(b->participantLabel({" Me ", "Name", true}, false), "Me");
    EXPECT_EQ(b->participantLabel({"a@b", std::nullopt, false}, true), "Me (⁦a@b⁩)");
    // The owner comes first. The differently written number of the second message merges with
    // Dana, so only the e-mail address is added.
    EXPECT_EQ(b->participantLines(), (std::vector<std::string>{"Me (owner of the sources)",
                                                               "⁨Dana⁩ (⁦+49 30 1234567⁩)",
                                                               "⁦ann@example.com⁩"}));

    EXPECT_EQ(b->callsValue(), "2 (only calls between the first and last exported message, 9 Mar 2024 to 3 Mar 2024)");
    EXPECT_EQ(b->messageRangeText(), "Sun 3 Mar 2024, 10:02:00 GMT+1 to Sat 9 Mar 2024, 10:00:00 GMT+1");
    // a1 has a source path, a2 has none, and a3 belongs to message 4, whose redaction hides it.
    EXPECT_EQ(b->attachmentsValue(), "3 attachments: 1 exported, 1 not available in source, 1 redacted (not exported)");

    // Once a files map is supplied, it decides what was exported: a1 is missing from it, and a2
    // resolves to its mapped path.
    input.attachments.files = std::map<std::string, std::filesystem::path>{{"a2", "/e/b.jpg"}};
    input.sourceNotes = {"Call history could not be read"};
    auto mapped = builder(input);
    EXPECT_FALSE(mapped->hasFile(third.attachments[0]));
    EXPECT_EQ(mapped->fileURL(third.attachments[1]), std::filesystem::path("/e/b.jpg"));
    // The source note about call history marks calls as unavailable, and callsValue puts that
    // remark before the excerpt note.
    EXPECT_TRUE(mapped->callsUnavailable());
    EXPECT_EQ(mapped->callsValue().rfind("2 (the call history of some sources could not be read; see Source notes) (only", 0), 0u);
    // An empty input has no range to show.
    EXPECT_EQ(builder(RenderInput{})->messageRangeText(), "No messages in the selection");
}

TEST(DocumentBuilder, ReplyReferencesVersionsCaptionsAndBoxes) {
    RenderInput input;
    Message photo = message("p", march3, "");
    photo.guid = "P";
    photo.attachments = {Attachment("ph", "IMG_1.heic", "image/heic", 2500000, std::filesystem::path("/x/1.heic"))};
    Message exact = message("e", march3 + 1, std::string(140, 'a'));
    exact.guid = "E";
    Message longer = message("l", march3 + 2, std::string(141, 'b'));
    longer.guid = "L";
    Message emoji = message("m", march3 + 3, std::string(139, 'c') + "😀" + "tail");
    emoji.guid = "M";
    Message secret = message("s", march3 + 4, "my secret word");
    secret.guid = "S";
    input.selection.messages = {photo, exact, longer, emoji, secret};
    // Characters 3 to 9 of "my secret word" are "secret"; the quote replaces them with the spaced
    // marker, hence the double spaces.
    input.redactions = {Redaction("s", {{3, 9}}, true, false)};
    auto b = builder(input);
    auto reply = [&](std::optional<std::string> guid) {
        Message m = message("r", march3, "re");
        m.replyToGUID = std::move(guid);
        auto text = b->replyReference(m);
        return text ? text->utf8() : std::string("none");
    };
    // An absent or empty GUID gives no reference, and an unknown one gives the placeholder
    // sentence.
    EXPECT_EQ(reply(std::nullopt), "none");
    EXPECT_EQ(reply(""), "none");
    EXPECT_EQ(reply("X"), "Reply to a message not included in this export");
    // The isolates of the label become direction runs of the styled text.
    const std::string head = "Reply to Dana (+49 30 1234567), Sun 3 Mar 2024, 10:00:0";
    EXPECT_EQ(reply("P"), head + "0 GMT+1: (attachment)");
    // Quotes keep up to 140 characters, so 141 are cut to 140 with an ellipsis. The emoji at
    // position 140 is not split, which leaves 139.
    EXPECT_EQ(reply("E"), head + "1 GMT+1: “" + std::string(140, 'a') + "”");
    EXPECT_EQ(reply("L"), head + "2 GMT+1: “" + std::string(140, 'b') + "…”");
    EXPECT_EQ(reply("M"), head + "3 GMT+1: “" + std::string(139, 'c') + "…”");
    EXPECT_EQ(reply("S"), head + "4 GMT+1: “my  [Redacted]  word”");

    Message edited = message("v", march3, "now");
    edited.previousVersions = {{std::nullopt, "old secret"}, {march3, "older"}};
    // A version without a date gets "time not recorded", and the terms passed as the third
    // argument are redacted inside each version.
    const auto versions = b->earlierVersions(edited, std::nullopt, {"secret"});
    EXPECT_EQ(versions, (std::vector<std::pair<std::string, std::string>>{
                            {"time not recorded", "old [Redacted]"}, {"Sun 3 Mar 2024, 10:00:00 GMT+1", "older"}}));
    // A redaction that covers the whole message replaces every earlier version as well.
    EXPECT_EQ(b->earlierVersions(edited, Redaction("v", {}, true, false), {})[1].second, "[Redacted]");

    const Attachment& a = photo.attachments[0];
    // 2500000 bytes shows as 2.5 MB in decimal units, just as 1500 shows as 1.5 KB below.
    EXPECT_EQ(b->attachmentSizeText(a), "2.5 MB");
    EXPECT_EQ(b->attachmentHashText(a), "SHA-256 not computed");
    EXPECT_EQ(b->attachmentCaption(a, b->fonts.meta)->utf8(),
              "Attachment: IMG_1.heic  ·  2.5 MB  ·  SHA-256 not computed");
    input.attachments.hashes = {{"ph", "0123456789abcdef0123"}, {"short", "abc"}};
    input.attachments.sizes = {{"ph", 1500}};
    input.attachments.files = std::map<std::string, std::filesystem::path>{};
    auto exported = builder(input);
    EXPECT_EQ(exported->attachmentSizeText(a), "1.5 KB");
    // A hash is shown as its first 16 characters plus an ellipsis; a shorter one such as "abc"
    // keeps all its characters and still gets the ellipsis.
    EXPECT_EQ(exported->attachmentHashText(a), "SHA-256 0123456789abcdef…");
    EXPECT_EQ(exported->attachmentHashText(Attachment("short", "x", std::nullopt, 0, std::nullopt)), "SHA-256 abc…");
    // A size of 0 with no exported size counts as unknown, while a non-zero recorded size is shown
    // in bytes and marked as recorded.
    EXPECT_EQ(exported->attachmentSizeText(Attachment("n", "x", std::nullopt, 0, std::nullopt)), "size unknown");
    EXPECT_EQ(exported->attachmentSizeText(Attachment("n", "x", std::nullopt, 7, std::nullopt)), "7 bytes (size recorded by Messages)");
    // An empty files map means nothing was exported, so the caption reports the file as not
    // available.
    EXPECT_EQ(exported->attachmentCaption(a, b->fonts.meta)->utf8(),
              "Attachment: IMG_1.heic  ·  1.5 KB  ·  not available in source");

    const Row box = b->boxRow({100, 0, 220, 60}, "Attachment not available in source", colors::highlight, colors::ink, std::nullopt);
    EXPECT_EQ(box.height, 60);
    // 42 units fit 212 points: the 34-unit label is one line, centred both ways.
    const auto& label = std::get<TextOp>(box.ops.at(1));
    // (220 − 34 × 5) / 2 = 25 gives x = 125; the baseline is (60 − 12) / 2 + 9 = 33.
    EXPECT_EQ(label.lines[0].x, 100 + (220 - 34 * 5) * 0.5);
    EXPECT_EQ(label.lines[0].baseline, (60 - advance) * 0.5 + baseline);
    // A 60-point box leaves 52 points inside, room for 10 units, so the 13-unit label wraps into
    // two text ops after the background fill.
    const Row wrapped = b->boxRow({0, 0, 60, 30}, "one two three", colors::highlight, colors::ink, std::nullopt);
    EXPECT_EQ(wrapped.ops.size(), 1u + 2u);  // "one two " and "three"
}

// lines records on the builder's own tape unless a TapeBinding binds another tape to the current
// thread, and the worker thread's entry must not reach the main tape.
TEST(DocumentBuilder, LinesGoToTheTapeBoundToTheThread) {
    auto b = builder({});
    b->tape.mode = LayoutTape::Mode::record;
    auto text = styledText("a b c", b->fonts.body, colors::ink);
    b->lines(text, BreakMode::word, 100);
    EXPECT_EQ(b->tape.entries.size(), 1u);
    LayoutTape worker;
    // The worker uses the same breaker, so its recording matches the main one.
    worker.breaker = b->tape.breaker;
    worker.mode = LayoutTape::Mode::record;
    std::thread([&] {
        DocumentBuilder::TapeBinding binding(&worker);
        b->lines(text, BreakMode::word, 100);
    }).join();
    EXPECT_EQ(worker.entries.size(), 1u);
    EXPECT_EQ(b->tape.entries.size(), 1u);
    // recordMissingAttachment collects IDs into the set that missingAttachmentIDs returns.
    b->recordMissingAttachment("x");
    EXPECT_EQ(b->missingAttachmentIDs(), (std::set<std::string>{"x"}));
}
