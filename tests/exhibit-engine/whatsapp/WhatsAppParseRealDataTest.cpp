/*
 * Reads five sample exports end to end, each in a different date order, clock or header class.
 * readRawChat scans the file into header candidates and an analysis, and parse turns that into
 * dated items. The test checks the decided date order and the exact text of its basis, the sender
 * counts, item texts and kinds, and strictly rising dates. It then reads the same raw chat in UTC
 * and in Berlin, and finally under the other day/month order. When no sample directory is found,
 * the test is skipped.
 */
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "support/WhatsAppChatText.h"

using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;

namespace {

// Pinning the clock makes anything compared against the current time come out the same on every
// run.
WhatsAppReadControl pinned2025() {
    WhatsAppReadControl control;
    control.now = [] { return platform::Date::fromUnix(1749988800.0); };  // 2025-06-15 12:00 UTC
    return control;
}

}  // namespace

// The five real sample exports, read end to end in a fixed zone.
TEST(WhatsAppParseRealData, FiveFormatsEndToEnd) {
    const auto root = testsupport::whatsAppSampleExports();
    // An empty path means the sample files are not available, so the test skips instead of
    // failing.
    if (root.empty()) GTEST_SKIP() << "no sample data";
    struct Case {
        const char* file;
        WhatsAppDateOrder order;
        std::string basis;
        HeaderClass cls;
        bool twelveHour;
    };
    // Each basis is compared as exact text. Three files settle their order because one number goes
    // above 12 in six lines, and one settles it because the year comes first.
    const Case cases[] = {
        {"ddmmyy_24hrs.txt", WhatsAppDateOrder::dayMonthYear, "the first number goes above 12 in 6 line(s)",
         HeaderClass::dash, false},
        {"mmddyy_24hrs.txt", WhatsAppDateOrder::monthDayYear, "the second number goes above 12 in 6 line(s)",
         HeaderClass::dash, false},
        {"mmddyyyy_12hrs.txt", WhatsAppDateOrder::monthDayYear, "the second number goes above 12 in 6 line(s)",
         HeaderClass::dash, true},
        {"yyyymmdd_24hrs.txt", WhatsAppDateOrder::yearMonthDay, "the year comes first", HeaderClass::dash, false},
        {"bracketed_mmddyy_24hrs.txt", WhatsAppDateOrder::monthDayYear,
         "the second number goes above 12 in 6 line(s)", HeaderClass::bracket, false},
    };
    const std::string T = "\xF0\x9F\xA4\x93";
    const std::vector<std::string> participants = {"John Doe", "Jahn Doe", "John-John Doe", "John Doe " + T, T};
    // The second line has no header, so it is joined to the message above it with a newline.
    const std::string twoLines = "Lorem ipsum dolor sit amet,\nconsectetur adipiscing elit. Duis libero.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = testsupport::readFileNoAtime(root / c.file);
        const WhatsAppRawChat raw = readRawChat(bytes, pinned2025());
        // 11 lines hold 9 headers: items 2 and 8 each carry one continuation line, and 9 + 2 = 11.
        EXPECT_EQ(raw.lineCount, 11);
        EXPECT_EQ(raw.candidates.size(), 9u);
        // The strict grammar reads every header, so nothing is left for the loose grammar.
        EXPECT_TRUE(raw.looseCandidates.empty());
        ASSERT_TRUE(raw.dominant);
        EXPECT_EQ(raw.dominant->cls, c.cls);
        const auto& a = raw.analysis;
        ASSERT_TRUE(a.dateOrder.decided);
        EXPECT_EQ(a.dateOrder.order, c.order);
        EXPECT_EQ(a.dateOrder.basis, c.basis);
        EXPECT_EQ(a.headerCount, 9);
        EXPECT_EQ(a.uses12HourClock, c.twelveHour);
        EXPECT_TRUE(a.unknownTimeMarkers.empty());
        EXPECT_FALSE(a.unsupportedCalendarYear);
        EXPECT_EQ(a.unreadHeaderLines, 0);
        EXPECT_TRUE(a.notes.empty());
        // The counts add up to 6 of the 9 headers. Items 4 and 5 are checked below as having no
        // sender.
        const std::vector<std::pair<std::string, std::int64_t>> senders = {
            {"John Doe", 2}, {"Jahn Doe", 1}, {"John-John Doe", 1}, {"John Doe " + T, 1}, {T, 1}};
        EXPECT_EQ(a.senders, senders);

        WhatsAppParseOptions options;
        options.timeZone = ZoneRef::named("UTC");
        // The same raw chat is reused for every time zone and order below, without being read
        // again.
        const WhatsAppParsedChat chat = parse(raw, options, {}, pinned2025());
        EXPECT_EQ(chat.order, c.order);
        EXPECT_EQ(chat.orderBasis, c.basis);
        EXPECT_EQ(chat.participants, participants);
        ASSERT_EQ(chat.items.size(), 9u);
        EXPECT_EQ(chat.items.front().date, platform::Date::fromUnix(1546341900));  // 2019-01-01 11:25 UTC
        EXPECT_EQ(chat.items.back().date, platform::Date::fromUnix(1640901660));   // 2021-12-30 22:01 UTC
        EXPECT_EQ(chat.items[2].text, twoLines);
        EXPECT_EQ(chat.items[2].sender, "Jahn Doe");
        EXPECT_EQ(chat.items[8].text, twoLines);
        EXPECT_EQ(chat.items[1].kind, WhatsAppLineKind::of(WhatsAppLineKind::Case::system));
        EXPECT_EQ(chat.items[1].text, "John Doe:.");
        EXPECT_EQ(chat.items[3].text, "Lorem ipsum : dolor sit amet.");
        EXPECT_EQ(chat.items[4].text, "+12 345 578 created group \"Groupname\"");
        EXPECT_FALSE(chat.items[4].sender);
        EXPECT_FALSE(chat.items[5].sender);
        EXPECT_EQ(chat.items[6].sender, "John Doe " + T);
        EXPECT_EQ(chat.items[6].text, "Lorem ipsum " + T);
        // The index matches the position in the list, every item is flagged minute-only, and each
        // date is strictly later than the one before.
        for (std::size_t i = 0; i < chat.items.size(); ++i) {
            EXPECT_EQ(chat.items[i].index, static_cast<std::int64_t>(i));
            EXPECT_TRUE(chat.items[i].minuteOnly);
            if (i) {
                EXPECT_LT(chat.items[i - 1].date, chat.items[i].date);
            }
        }
        EXPECT_TRUE(chat.warnings.empty());
        EXPECT_TRUE(chat.notes.empty());
        // The same wall times read in Berlin (winter time: one hour ahead of UTC).
        options.timeZone = ZoneRef::named("Europe/Berlin");
        const auto berlin = parse(raw, options, {}, pinned2025());
        // Both ends come out 3600 seconds earlier than in UTC: 1546341900 - 1546338300 = 3600. The
        // same wall time in a zone one hour ahead is an earlier instant.
        EXPECT_EQ(berlin.items.front().date, platform::Date::fromUnix(1546338300));
        EXPECT_EQ(berlin.items.back().date, platform::Date::fromUnix(1640898060));
        EXPECT_EQ(berlin.timeZone.identifier(), "Europe/Berlin");
        // Under the other readings the same file reads differently or not at all.
        if (c.order != WhatsAppDateOrder::yearMonthDay) {
            // This picks the order opposite to the one the file decided, and a year-first file is
            // skipped. The basis then becomes the user's choice.
            options.dateOrder = c.order == WhatsAppDateOrder::dayMonthYear ? WhatsAppDateOrder::monthDayYear
                                                                             : WhatsAppDateOrder::dayMonthYear;
            const auto other = parse(raw, options, {}, pinned2025());
            EXPECT_EQ(other.orderBasis, "chosen by the user");
            EXPECT_EQ(other.items.size(), 3u);  // only 01/01, 06/10 and 12/10 read both ways
            // Of the 9 headers, 3 read under both orders, so the first note counts the 6 that do
            // not.
            EXPECT_EQ(other.notes.front().substr(0, 10), "6 line(s) ");
        }
    }
}
