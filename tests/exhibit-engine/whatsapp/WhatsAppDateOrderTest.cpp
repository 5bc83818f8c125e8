/*
 * Tests how readRawChat analyses a chat text: the date order it settles on or leaves open, the
 * example date it shows when undecided, and other results such as unknown time markers, unread
 * header lines, unsupported calendar years, senders and the note on very large chats. Every chat
 * is built with testsupport::ChatTextBuilder, mostly through chatOf, and read with pinned2025, so
 * nothing depends on the real clock. Each decision is compared whole, reason text included, so
 * rewording a reason in the parser means changing the expected string here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/whatsapp/WhatsAppRawChat.h"
#include "support/ICULocale.h"
#include "support/WhatsAppChatText.h"

using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;
using O = WhatsAppDateOrder;

namespace {

const platform::Date k2025 = platform::Date::fromUnix(1749988800.0);  // 2025-06-15 12:00 UTC

// Read options whose clock always reports k2025, so anything the reader derives from the current
// time is the same on every run.
WhatsAppReadControl pinned2025() {
    WhatsAppReadControl control;
    control.now = [] { return k2025; };
    return control;
}

// A chat of one message per date, all at 10:00.
std::string chatOf(const std::vector<std::string>& dates) {
    // Every line has sender Ann and a numbered body m0, m1, … so no two messages are equal. The
    // header takes the form shown in the example dates below, "<date>, 10:00 -".
    testsupport::ChatTextBuilder b;
    int i = 0;
    for (const auto& d : dates) b.message(testsupport::ChatTextBuilder::dash(d, "10:00"), "Ann", "m" + std::to_string(i++));
    return b.take();
}

}  // namespace

TEST(WhatsAppDateOrder, Decisions) {
    using D = WhatsAppDateOrderDecision;
    const std::string mixed = "Both the first and the second number go above 12, so the file mixes date orders.";
    const std::string every = "Every date in this file could be read as day/month or as month/day.";
    const std::string outOfOrder =
        "Only a line that is out of time order settles the date order, and it may be a date pasted into a message.";
    const std::string yearReason = "The numbers in this file could be read with the year first or with the year last.";
    // example is the date shown to the user when the order stays open. In these cases it is set
    // for every ambiguous decision and nullopt for every decided one, the empty chat included.
    struct Case {
        std::vector<std::string> dates;
        D decision;
        std::optional<WhatsAppExampleDate> example = std::nullopt;
    };
    // ambiguous takes the candidate orders, an optional leaning order and the reason. In the
    // month-first case with seven dates, reading day first gives 1 Feb, 1 Mar, 1 Apr, 2 Jan, 2
    // Feb, 2 Mar, 3 Jan, which goes back in time twice, while month first rises throughout.
    // Likewise for "24/03/30", "24/04/02", "24/05/01": year last gives 24 Mar 2030, 24 Apr 2002,
    // 24 May 2001, falling twice, while year first is 2024-03-30, 2024-04-02, 2024-05-01.
    const Case cases[] = {
        {{}, D::decide(O::dayMonthYear, "no dated lines")},
        {{"2025-12-31", "2025-12-31"}, D::decide(O::yearMonthDay, "the year comes first")},
        {{"13/01/2025", "14/01/2025"}, D::decide(O::dayMonthYear, "the first number goes above 12 in 2 line(s)")},
        {{"01/13/2025", "01/14/2025"}, D::decide(O::monthDayYear, "the second number goes above 12 in 2 line(s)")},
        {{"13/01/2025", "01/14/2025"}, D::ambiguous({O::dayMonthYear, O::monthDayYear}, std::nullopt, mixed),
         WhatsAppExampleDate{13, 1, 2025, "13/01/2025, 10:00 -"}},
        {{"05/05/2025", "05/05/2025"}, D::decide(O::dayMonthYear, "day and month are the same in every line")},
        {{"01/02/2025", "02/02/2025", "03/02/2025", "04/02/2025"},
         D::ambiguous({O::dayMonthYear, O::monthDayYear}, std::nullopt, every),
         WhatsAppExampleDate{1, 2, 2025, "01/02/2025, 10:00 -"}},
        // Month-first order throughout, with one 13 out of order with its neighbours.
        {{"01/02/2025", "01/03/2025", "13/01/2025", "01/04/2025"},
         D::ambiguous({O::dayMonthYear, O::monthDayYear}, O::monthDayYear, outOfOrder),
         WhatsAppExampleDate{1, 2, 2025, "01/02/2025, 10:00 -"}},
        // Only month first keeps the times in order (dM = 0, dD >= 3).
        {{"01/02/2025", "01/03/2025", "01/04/2025", "02/01/2025", "02/02/2025", "02/03/2025", "03/01/2025"},
         D::decide(O::monthDayYear, "only this order keeps the messages in time order")},
        {{"24/3/5", "24/3/6", "24/3/9"}, D::decide(O::yearMonthDay, "a last number of one digit cannot be a year")},
        // Two-digit years first, the last number counting the days.
        {{"24/03/05", "24/03/06", "24/03/07", "24/03/08"},
         D::decide(O::yearMonthDay, "the first number stays the same while the last one counts the days")},
        // Only the last number falls, twice.
        {{"24/03/30", "24/04/02", "24/05/01"},
         D::decide(O::yearMonthDay, "only reading the year first keeps the messages in time order")},
        // Nothing changes: leaning year last.
        {{"24/03/11", "24/03/11"},
         D::ambiguous({O::dayMonthYear, O::yearMonthDay}, O::dayMonthYear, yearReason),
         WhatsAppExampleDate{24, 3, 2011, "24/03/11, 10:00 -"}},
        // The last number falls once: leaning year first.
        {{"24/03/12", "24/04/11"},
         D::ambiguous({O::dayMonthYear, O::monthDayYear, O::yearMonthDay}, O::yearMonthDay, yearReason),
         WhatsAppExampleDate{24, 3, 2012, "24/03/12, 10:00 -"}},
        // Nothing changes and the last number cannot be a year.
        {{"24/03/30", "24/03/30"}, D::decide(O::yearMonthDay, "the last number cannot be a year")},
        {{"12 \u0631\u0645\u0636\u0627\u0646 1446 \u0641\u064A", "13 \u0631\u0645\u0636\u0627\u0646 1446 \u0641\u064A"},
         D::decide(O::dayMonthYear, "the month is written as a word")},
    };
    for (const auto& c : cases) {
        // The first date labels a failing case; an empty list gets "none" because front() on an
        // empty vector must not be called.
        SCOPED_TRACE(c.dates.empty() ? "none" : c.dates.front());
        const auto raw = readRawChat(chatOf(c.dates), pinned2025());
        // Every generated line must count as a header, so a right order cannot come from lines
        // that were silently dropped.
        EXPECT_EQ(raw.analysis.headerCount, static_cast<std::int64_t>(c.dates.size()));
        // The basis and reason are printed on failure to show which rule produced the decision.
        EXPECT_EQ(raw.analysis.dateOrder, c.decision) << raw.analysis.dateOrder.basis << raw.analysis.dateOrder.reason;
        EXPECT_EQ(raw.analysis.exampleDate, c.example);
    }
}

TEST(WhatsAppDateOrder, Analysis) {
    // Unknown words: three of 100 ask the user; two of 100 are left out and unread.
    {
        std::vector<std::string> lines;
        testsupport::ChatTextBuilder b;
        for (int i = 0; i < 100; ++i) {
            const std::string word = i < 3 ? " xx" : (i < 5 ? " yy" : "");
            b.message("1/1/2025, 9:0" + std::to_string(i % 10) + word + " -", "Ann", "m");
        }
        const auto raw = readRawChat(b.text(), pinned2025());
        // With 100 headers, three uses of a word make it a marker to ask about, but two do not.
        // Those two yy lines are counted as unread instead.
        EXPECT_EQ(raw.analysis.unknownTimeMarkers, std::vector<std::string>{"xx"});
        EXPECT_TRUE(raw.analysis.uses12HourClock);
        EXPECT_EQ(raw.analysis.unreadHeaderLines, 2);
        EXPECT_EQ(raw.analysis.unreadHeaderExample, "1/1/2025, 9:03 yy - Ann: m");
    }
    // Builds a two-line chat dated 1/2/<year> and returns only the year the reader rejects, if
    // any.
    const auto calendarYear = [](const std::string& year) {
        return readRawChat(chatOf({"1/2/" + year, "1/2/" + year}), pinned2025()).analysis.unsupportedCalendarYear;
    };
    // Years accepted by the reader give nullopt; the others come back as the number itself.
    EXPECT_EQ(calendarYear("2567"), std::nullopt);
    EXPECT_EQ(calendarYear("1445"), std::nullopt);
    EXPECT_EQ(calendarYear("3012"), 3012);
    EXPECT_EQ(calendarYear("1989"), 1989);
    // Senders: a once-only name of 46 characters is left out, 45 is kept; the encryption notice after a
    // group's name is no sender.
    {
        // Each of the two long names sends a single message, so only the length decides whether it
        // counts as a sender.
        const std::string n45(45, 'n'), n46(46, 'm');
        testsupport::ChatTextBuilder b;
        // Ann heads three lines, yet she is expected with a count of 2, so one of her two lines
        // that start with U+200E is not counted. The Group line is not counted at all.
        b.message("[1/2/2025, 10:00:00]", "Group", "\u200EMessages and calls are end-to-end encrypted.")
            .message("[1/2/2025, 10:00:01]", "Ann", "hi")
            .message("[1/2/2025, 10:00:02]", n45, "x")
            .message("[1/2/2025, 10:00:03]", n46, "y")
            .message("[1/2/2025, 10:00:04]", "Ann", "\u200EBob joined")
            .message("[1/2/2025, 10:00:05]", "Ann", "\u200E<attached: a.jpg>");
        const auto raw = readRawChat(b.text(), pinned2025());
        // The list is compared in this exact order, with Ann before the 45-character name.
        const std::vector<std::pair<std::string, std::int64_t>> senders = {{"Ann", 2}, {n45, 1}};
        EXPECT_EQ(raw.analysis.senders, senders);
    }
    {
        // The same notice in the dashed form without U+200E still yields only Ann as a sender.
        testsupport::ChatTextBuilder b;
        b.message("1/2/2025, 10:00 -", "Group", "Messages and calls are end-to-end encrypted.")
            .message("1/2/2025, 10:01 -", "Ann", "hi");
        EXPECT_EQ(readRawChat(b.text(), pinned2025()).analysis.senders.size(), 1u);
    }
}

TEST(WhatsAppDateOrder, LargeChatNoteGroupsDigitsInTheDefaultLocale) {
    // Sets the default ICU locale to en_US, whose digit grouping gives the "100,001" expected in
    // the note.
    testsupport::ScopedICULocale locale("en_US");
    std::string text;
    // 100,001 dashed messages from sender A, all alike. Only the header count and the last note
    // are checked.
    for (int i = 0; i < 100001; ++i) text += "1/2/2025, 10:00 - A: m\n";
    const auto raw = readRawChat(text, pinned2025());
    EXPECT_EQ(raw.analysis.headerCount, 100001);
    ASSERT_FALSE(raw.analysis.notes.empty());
    EXPECT_EQ(raw.analysis.notes.back(),
              "This chat has 100,001 messages. The PDF will have many thousands of pages and the export can take "
              "several minutes.");
}
