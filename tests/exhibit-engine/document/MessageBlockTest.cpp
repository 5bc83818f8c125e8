/*
 * Tests DocumentBuilder::messageBlock, which turns one Message into rows of draw ops, spacers,
 * bubbles and keep-with-next flags. builder() fixes the time zone and swaps in the fixed
 * 5-points-per-unit line breaker and width measure, so breaks and x positions can be worked out by
 * hand. outline() flattens rows into one comparable string. The cases cover body notices, row
 * geometry and bubble sizing, redactions, attachments and notes. They also check that a block
 * moves whole through PageStream, and they check sender labels cut by fittedText.
 */
#include <gtest/gtest.h>

#include "../bundle/BundleTestTools.h"
#include "FixedMeasurer.h"
#include "exhibit-engine/document/DocumentBuilder.h"
#include "exhibit-engine/document/PageModel.h"

using namespace courtleaf;
using documenttest::fixedBreak;

namespace {

// This is the send time shared by every message, given as Berlin wall-clock time; headers print it
// at GMT+1 because builder sets the same zone.
const platform::Date t0 = bundletest::wallClock("Europe/Berlin", 2024, 3, 3, 10, 0, 0);

// Own messages get an unnamed sender with the own flag set, which shows as "Me"; all others come
// from the named sender Ann.
Message message(std::string id, std::string text, bool own = false) {
    Message m;
    m.id = std::move(id);
    m.date = t0;
    m.text = std::move(text);
    m.isFromMe = own;
    m.service = Service::iMessage;
    m.sender = own ? Participant{"me@example.com", std::nullopt, true} : Participant{"ann@example.com", "Ann", false};
    return m;
}

// The zone is always overwritten. The breaker and measureWidth use the 5-points-per-unit rules
// from FixedMeasurer.h. probeImage sizes only wide.jpg and small.png and returns nothing for any
// other path.
std::unique_ptr<DocumentBuilder> builder(RenderInput input = {}) {
    input.options.timeZone = ZoneRef::named("Europe/Berlin");
    auto b = std::make_unique<DocumentBuilder>(std::move(input), PageGeometry::a4());
    b->tape.breaker = fixedBreak;
    b->measureWidth = [](const AttributedText& t) { return double(t.length()) * documenttest::unitAdvance; };
    b->probeImage = [](const std::filesystem::path& p) -> std::optional<Size> {
        if (p.filename() == "wide.jpg") return Size{2000, 1000};
        if (p.filename() == "small.png") return Size{40, 30};
        return std::nullopt;
    };
    return b;
}

// The text of every text op, "|" after each row; "_" for a spacer, "#" for other ops.
std::string outline(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& row : rows) {
        if (row.isSpacer) {
            // Spacer heights are cut to whole points in the outline, for example "_9|".
            out += "_" + std::to_string(int(row.height)) + "|";
            continue;
        }
        for (const DrawOp& op : row.ops) {
            if (const auto* t = std::get_if<TextOp>(&op)) {
                // Only the first laid line of each text op is emitted.
                out += t->text->utf8(t->lines.at(0).range);
            } else if (std::holds_alternative<ImageOp>(op)) {
                out += "#image";
            }
        }
        out += "|";
    }
    return out;
}


}  // namespace

TEST(MessageBlock, BodyVariants) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
        std::string bubble;  // the rows between the header spacer and the closing rows
    };
    // A "|" inside a sentence marks where the fixed breaker ran out of bubble text width and broke
    // after the last space that fit. "_5|" is the gap between a notice and the text under it.
    const std::vector<Case> cases{
        {"plain", [](Message&) {}, "hello world|"},
        {"no text", [](Message& m) { m.text.clear(); }, "(no text)|"},
        {"undecodable", [](Message& m) { m.text.clear(); m.bodyUndecodable = true; },
         "[Message text could not be decoded from the source database]|"},
        {"unsent without text",
         [](Message& m) { m.text.clear(); m.isUnsent = true; },
         "Unsent by the sender at (time not recorded); the original text is |not available in the sources.|"},
        {"unsent WhatsApp with text",
         [](Message& m) { m.isUnsent = true; m.service = Service::whatsApp; m.dateUnsent = t0 + 60; },
         "Deleted by the sender at Sun 3 Mar 2024, 10:01:00 GMT+1. The text |below is still stored in the source:|_5|hello world|"},
        {"recovered from two kinds of source",
         [](Message& m) {
             m.text.clear();
             m.isUnsent = true;
             m.recoveredText = "found";
             m.recoveredTextSources = {SourceKind::iPhoneBackup, SourceKind::macMessages};
         },
         "Unsent by the sender at (time not recorded). The text below is |still stored in the iPhone backup and Messages on this Mac:|_5|found|"},
        {"unsent with earlier versions only",
         [](Message& m) { m.text.clear(); m.isUnsent = true; m.isEdited = true; m.previousVersions = {{std::nullopt, "draft"}}; },
         "Unsent by the sender at (time not recorded). Earlier versions |recorded before it was unsent:|_5|(time not recorded) draft|"},
    };
    // Each case starts from a fresh message and a fresh builder, so no state carries over between
    // cases.
    for (const Case& c : cases) {
        Message m = message("1", "hello world");
        c.change(m);
        auto b = builder();
        const std::string all = outline(b->messageBlock(m, 0));
        const std::string service = m.service == Service::whatsApp ? "WhatsApp" : "iMessage";
        // Every variant shares the header row, a 9-point spacer and a closing 14-point spacer;
        // only the bubble rows and the service name differ.
        EXPECT_EQ(all, "Ann (ann@example.com)  \u00B7  " + service + "  \u00B7  Sun 3 Mar 2024, 10:00:00 GMT+1|_9|" + c.bubble + "_14|")
            << c.name;
    }
}

TEST(MessageBlock, RowsGeometryAndKeepWithNext) {
    RenderInput input;
    Message original = message("0", "the question");
    original.guid = "Q";
    Message reply = message("1", "yes", true);
    reply.replyToGUID = "Q";
    input.selection.messages = {original, reply};
    // The excerpt names message "1", the reply, so its header gains the trailing "Selected".
    input.scope.excerpt = ExportScope::ExcerptInfo({"1"}, 0, 2, 2);
    auto b = builder(input);
    const auto rows = b->messageBlock(reply, 1);
    const double W = b->contentWidth();
    // Header right-aligned, anchored, kept with the next rows.
    const std::string header = "Me (me@example.com)  \u00B7  iMessage  \u00B7  Sun 3 Mar 2024, 10:00:00 GMT+1  \u00B7  Selected";
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(outline({rows[0]}), header + "|");
    EXPECT_EQ(rows[0].anchorMessage, 1);
    EXPECT_TRUE(rows[0].keepWithNext);
    const auto& headerOp = std::get<TextOp>(rows[0].ops[0]);
    // At 5 points per UTF-16 unit, right alignment starts the header at 54 + W minus 5 times its
    // unit count.
    EXPECT_DOUBLE_EQ(headerOp.lines[0].x, 54 + W - 5.0 * double(toUTF16(header).size()));
    EXPECT_TRUE(rows[1].isSpacer && rows[1].keepWithNext && rows[1].height == 9);
    // The reply reference (lead, two lines at T = 335) and the gap keep with the first text line; it does not.
    EXPECT_TRUE(rows[2].keepWithNext && rows[2].bubble && rows[3].keepWithNext);
    EXPECT_TRUE(rows[4].isSpacer && rows[4].keepWithNext && rows[4].height == 5);
    EXPECT_EQ(outline({rows[5]}), "yes|");
    EXPECT_FALSE(rows[5].keepWithNext);
    // The bubble: the widest line rounded up plus 16, at the right for the owner.
    const double B = std::round(W * 0.72), T = B - 16;
    double widest = 0;
    for (int i : {2, 3, 5}) {
        const auto& op = std::get<TextOp>(rows[i].ops[0]);
        widest = std::max(widest, fixedBreak(op.text, BreakMode::word, T)[0].width);
    }
    const Bubble& bubble = *rows[5].bubble;
    EXPECT_EQ(bubble.id, 1);
    // The width is the widest line rounded up plus 16, capped at T + 16. An own bubble ends at 54
    // + W, so x is that minus the width.
    EXPECT_DOUBLE_EQ(bubble.width, std::ceil(widest) + 16);
    EXPECT_LE(bubble.width, T + 16);
    EXPECT_DOUBLE_EQ(bubble.x, 54 + W - bubble.width);
    EXPECT_EQ(bubble.color, colors::ownBubble);
    EXPECT_DOUBLE_EQ(std::get<TextOp>(rows[5].ops[0]).lines[0].x, bubble.x + 8);  // text stays left-aligned
    ASSERT_TRUE(bubble.continuation);
    // The continuation row repeats the header with a "(continued)" prefix. Its expected height is
    // 12 plus the same 9 as the header spacer.
    EXPECT_EQ(outline({*bubble.continuation->row}).rfind("(continued) Me (me@example.com)", 0), 0u);
    EXPECT_EQ(bubble.continuation->row->height, 12 + 9);

    // The smallest bubble: 24 + 16.
    const auto tiny = b->messageBlock(message("2", "a"), 0);
    EXPECT_DOUBLE_EQ(tiny[2].bubble->width, 40);
    EXPECT_DOUBLE_EQ(tiny[2].bubble->x, 54);
}

TEST(MessageBlock, RedactionsAttachmentsAndNotes) {
    RenderInput input;
    Message m = message("1", "call Bob now");
    m.attachments = {Attachment("w", "wide.jpg", "image/jpeg", 5, std::filesystem::path("/x/wide.jpg")),
                     Attachment("s", "small.png", "image/png", 5, std::filesystem::path("/x/small.png")),
                     Attachment("g", "gone.jpg", "image/jpeg", 5, std::nullopt),
                     Attachment("b", "bad.jpg", "image/jpeg", 5, std::filesystem::path("/x/bad.jpg")),
                     Attachment("f", "doc.pdf", "application/pdf", 5, std::nullopt)};
    m.isEdited = true;
    m.previousVersions = {{std::nullopt, "call Bob later"}};
    m.reactions = {"Liked by Bob"};
    m.readerNote = "Read from the export copy";
    input.selection.messages = {m};
    // The range covers "Bob". The asserts below show it replaced with thin spaces in the body, and
    // plainly in the earlier version and the reactions.
    input.redactions = {Redaction("1", {{5, 8}}, true, false)};
    auto b = builder(input);
    const auto rows = b->messageBlock(m, 0);
    const std::string all = outline(rows);
    EXPECT_NE(all.find("call \u2009[Redacted]\u2009 now|"), std::string::npos) << all;
    EXPECT_EQ(all.find("Bob"), std::string::npos) << all;
    EXPECT_NE(all.find("Edited at (time not recorded). Text shown is the latest version.|"), std::string::npos);
    EXPECT_NE(all.find("Earlier version (time not recorded): \u201Ccall [Redacted] later\u201D|"), std::string::npos);
    EXPECT_NE(all.find("Reactions: Liked by [Redacted]|"), std::string::npos);
    EXPECT_NE(all.find("|Read from the export copy|"), std::string::npos);
    EXPECT_NE(all.find("Attachment not available in source"), std::string::npos);
    EXPECT_NE(all.find("Attachment could not be read from the export copy"), std::string::npos);
    // "b" has a path the probe cannot size, while "f" and "g" have no path, so all three are
    // missing; "w" and "s" are drawn.
    EXPECT_EQ(b->missingAttachmentIDs(), (std::set<std::string>{"b", "f", "g"}));

    std::vector<Rect> images;
    for (const Row& row : rows) {
        for (const DrawOp& op : row.ops) {
            if (const auto* i = std::get_if<ImageOp>(&op)) images.push_back(i->rect);
        }
    }
    ASSERT_EQ(images.size(), 2u);
    const double maxWidth = b->contentWidth() * 0.45;
    // wide.jpg (2000 by 1000) is capped at 45% of the content width and keeps its 2:1 ratio.
    // small.png (40 by 30) keeps its own size.
    EXPECT_EQ(images[0].width, std::round(maxWidth));
    EXPECT_EQ(images[0].height, std::round(maxWidth / 2));
    EXPECT_EQ(images[1].width, 40);
    EXPECT_EQ(images[1].height, 30);
    // Notes: spacer 9, notes carry the continuation, closing 8.
    EXPECT_EQ(rows.back().height, 8);
    EXPECT_TRUE(rows[rows.size() - 2].continuation != nullptr);

    // Attachments hidden by the redaction: boxes and marks, nothing probed or missing.
    RenderInput hiddenInput;
    hiddenInput.selection.messages = {m};
    // With no text ranges and the other flag set, each attachment becomes a labelled box. Nothing
    // is probed, so the missing set stays empty.
    hiddenInput.redactions = {Redaction("1", {}, false, true)};
    auto hidden = builder(hiddenInput);
    const std::string boxes = outline(hidden->messageBlock(m, 0));
    EXPECT_NE(boxes.find("[Redacted image]"), std::string::npos);
    EXPECT_NE(boxes.find("\u2009[Redacted attachment]\u2009"), std::string::npos);
    EXPECT_TRUE(hidden->missingAttachmentIDs().empty());
}

TEST(MessageBlock, HeaderReplyAndFirstLineShareAPage) {
    RenderInput input;
    Message original = message("0", "q");
    original.guid = "Q";
    Message reply = message("1", std::string(300, 'x'));
    reply.replyToGUID = "Q";
    input.selection.messages = {original, reply};
    auto b = builder(input);
    auto pages = std::make_shared<std::vector<Page>>();
    PageStream stream(b->g, PageStream::collector(pages));
    // Fill the first page so that only the header fits at its bottom.
    Section filler;
    Row tall;
    // This leaves 30 points, enough for the header row alone but not for the keep-with-next chain
    // that follows it.
    tall.height = b->g.usableHeight() - 30;
    filler.rows.push_back(tall);
    stream.feed(filler);
    Section block;
    block.rows = b->messageBlock(reply, 1);
    stream.feed(block);
    // finish() flushes the last page into the collected vector, so pages is read only after it.
    stream.finish();
    ASSERT_GE(pages->size(), 2u);
    // Only the filler row stays on page one, and page two begins with the block's header, anchored
    // to message 1.
    EXPECT_EQ((*pages)[0].rows.size(), 1u);  // the block moved whole to the next page
    EXPECT_EQ((*pages)[1].rows.front().row.anchorMessage, 1);
}

TEST(MessageBlock, FittedSenderLabels) {
    auto b = builder();
    const Font& font = b->fonts.metaBold;
    // 5 points per unit: "\u200EAnn Lee" is 8 units, 40 points.
    EXPECT_EQ(b->fittedText("\u200EAnn Lee", 40, font), "\u200EAnn Lee");
    // Ten points hold "Ann…" without the mark: trimmed before the ellipsis, isolated.
    EXPECT_EQ(b->fittedText("\u200EAnn Lee", 20, font), "\u2068Ann\u2026\u2069");
    EXPECT_EQ(b->fittedText("\u200EAnn Lee", 25, font), "\u2068Ann\u2026\u2069");  // "Ann " trims to "Ann"
    // At 3 points not even the first letter fits, so only the ellipsis remains, still between the
    // isolate marks.
    EXPECT_EQ(b->fittedText("\u200EAnn Lee", 3, font), "\u2068\u2026\u2069");
}
