#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "support/WhatsAppChatText.h"
#include "support/WhatsAppTestControl.h"

// A long chat handed over whole (its header list let go as it is read) and
// parsed on several threads, in stretches joined in file order, reads as on
// one thread: runs of equal times that cross from stretch to stretch, a
// repeated hour's second pass taken by the first header of a stretch, and
// dates that become out of order or lie in the future at a stretch's edge.
using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;
using testsupport::ChatTextBuilder;
using testsupport::piecewiseControl;

namespace {

std::string longChat() {
    ChatTextBuilder b;
    b.line("a line before the first message");
    // Equal times over several stretches: a microsecond apart, in order.
    for (int i = 0; i < 3000; ++i)
        b.message(ChatTextBuilder::dash("1/5/25", "10:00"), "Ann", "same minute " + std::to_string(i));
    // A clock going back (Europe/Berlin, 27 October 2024) again and again:
    // a line at 02:30 under one at 02:50 is the hour's second pass.
    for (int i = 0; i < 3000; ++i) {
        const int step = i % 7;
        const std::string time = step == 0   ? "02:50"
                                 : step == 1 ? "02:30"
                                 : step == 2 ? "02:30"
                                 : step == 3 ? "02:10"
                                 : step == 4 ? "03:05"
                                 : step == 5 ? "01:59"
                                             : "02:45";
        b.message(ChatTextBuilder::dash("27/10/24", time), i % 3 ? "Bob" : "Cy", "back " + std::to_string(i));
        if (i % 11 == 0) b.line("1/13/25, 10:00 - not a header: " + std::to_string(i));
    }
    // Dates in the future and jumps back, at every position.
    for (int i = 0; i < 2000; ++i) {
        const std::string date = i % 5 == 0 ? "20/6/25" : i % 5 == 1 ? "1/1/24" : "14/6/25";
        b.message(ChatTextBuilder::dash(date, "1" + std::to_string(i % 10) + ":0" + std::to_string(i % 10)), "Dee",
                  i % 13 == 0 ? "\u200Eimage omitted" : "later " + std::to_string(i));
    }
    return b.take();
}

auto itemFields(const WhatsAppParsedItem& p) {
    return std::make_tuple(p.index, p.line, p.date, p.sender, p.text, p.kind, p.attachmentName, p.writtenTime,
                           p.readerNote, p.isEdited, p.markedText, p.minuteOnly, p.wasTruncated);
}

}  // namespace

TEST(WhatsAppParseStretches, HandedOverChatReadsAsOnOneThread) {
    const std::string text = longChat();
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    options.dateOrder = WhatsAppDateOrder::dayMonthYear;
    const WhatsAppParsedChat one = parse(readRawChat(text, piecewiseControl(1)), options, {}, piecewiseControl(1));
    ASSERT_GT(one.items.size(), 7000u);
    std::string notes;
    for (const auto& note : one.notes) notes += note + "\n";
    EXPECT_NE(notes.find("placed after the message above them"), std::string::npos) << notes;
    EXPECT_NE(notes.find("date in the future"), std::string::npos) << notes;
    EXPECT_NE(notes.find("out of time order"), std::string::npos) << notes;
    // The run of equal times is strictly increasing, in file order.
    for (std::size_t i = 1; i < 3000; ++i) ASSERT_LT(one.items[i - 1].date, one.items[i].date) << i;
    for (const unsigned threads : {2u, 3u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const WhatsAppParsedChat many =
            parse(readRawChat(text, piecewiseControl(threads)), options, {}, piecewiseControl(threads));
        EXPECT_EQ(many.notes, one.notes);
        EXPECT_EQ(many.warnings, one.warnings);
        EXPECT_EQ(many.participants, one.participants);
        ASSERT_EQ(many.items.size(), one.items.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < one.items.size(); ++i)
            if (itemFields(many.items[i]) != itemFields(one.items[i]) && differing++ < 5)
                ADD_FAILURE() << "item " << i << " differs";
        EXPECT_EQ(differing, 0u);
    }
}
