/*
 * Tests the WhatsApp export parser end to end by turning chat text into a raw chat with
 * readRawChat and then a parsed chat with parse, and checking the items' instants, senders, kinds
 * and flags, and the notes and warnings the parse collects. Both steps get a read control whose
 * clock returns one fixed instant, so any check that compares dates with the present gives the
 * same answer on every run. Small helpers build options from a zone name and an optional date
 * order, and catch the WhatsAppImportError that a refused parse throws. Later tests call
 * addDateReaderNotes, oneMessageNamesNote and the line-kind name functions directly, and check
 * cancellation and what happens when a raw chat is moved into parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "support/WhatsAppChatText.h"

using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;
using O = WhatsAppDateOrder;
using LK = WhatsAppLineKind::Case;
using testsupport::ChatTextBuilder;

namespace {

// Returns a control whose now() always gives the same instant, so that date-dependent reading and
// future-date notes do not change with the day the tests run.
WhatsAppReadControl pinned2025() {
    WhatsAppReadControl control;
    control.now = [] { return platform::Date::fromUnix(1749988800.0); };  // 2025-06-15 12:00 UTC
    return control;
}

// Uses the same pinned control for reading and parsing; files goes to parse unchanged and is empty
// unless a test passes names.
WhatsAppParsedChat parseText(const std::string& text, WhatsAppParseOptions options = {},
                             const std::unordered_set<std::string>& files = {}) {
    return parse(readRawChat(text, pinned2025()), options, files, pinned2025());
}

// Leaving order empty makes the parser settle the date order itself, and Refusals shows it refuses
// when the text cannot decide it.
WhatsAppParseOptions in(const std::string& zone, std::optional<O> order = std::nullopt) {
    WhatsAppParseOptions o;
    o.timeZone = ZoneRef::named(zone);
    o.dateOrder = order;
    return o;
}

platform::Date unix(double s) { return platform::Date::fromUnix(s); }

// Returns the error that a refused parse throws. Other exception types are not caught, so they
// escape and fail the test through gtest.
WhatsAppImportError refusal(const std::string& text, const WhatsAppParseOptions& options) {
    try {
        parseText(text, options);
    } catch (const WhatsAppImportError& e) {
        return e;
    }
    // The text is cut to 60 characters to keep a megabyte-long input out of the failure message;
    // the returned error only gives the caller's EXPECT_EQ something to compare, and that
    // comparison then fails too.
    ADD_FAILURE() << "parsed: " << text.substr(0, 60);
    return WhatsAppImportError::notReadable("parsed");
}

}  // namespace

// Each case is a single message read in UTC and checked against its instant in Unix seconds, its
// sender, and the exact list of notes.
TEST(WhatsAppParse, LanguagesScriptsAndCalendars) {
    const std::string buddhistNote =
        "The dates in this file use Buddhist Era years (543 more than the Gregorian year). Courtleaf converted them "
        "to Gregorian years.";
    // An empty note means the case is in Gregorian years and must produce no note at all.
    struct Case {
        std::string text;
        std::optional<O> order;
        double instant;
        std::string sender;
        std::string note = {};
    };
    // Rows with no order leave the date order to the parser. The two 12-hour rows in Chinese
    // characters differ only in the word before the hour, and their instants differ by exactly 12
    // hours.
    const Case cases[] = {
        {"[1/5/2025, 21:05:09] \u200EAnn: hi\r\n", O::dayMonthYear, 1746133509, "Ann"},
        {"1/5/25, 9:05\u202Fpm - Ann: hi\n", O::dayMonthYear, 1746133500, "Ann"},
        {"1/5/25 14.56.01: Budi: halo\n", O::dayMonthYear, 1746111361, "Budi"},
        {"\u200F\u0661/\u0665/\u0662\u0660\u0662\u0665\u060C \u0669:\u0660\u0665 \u0645 - \u0623\u062D\u0645\u062F: "
         "\u0645\u0631\u062D\u0628\u0627\n",
         O::dayMonthYear, 1746133500, "\u0623\u062D\u0645\u062F"},
        {"1 \u0631\u0645\u0636\u0627\u0646 1445 \u0641\u064A 0:00 - Ann: x\n", std::nullopt, 1710115200, "Ann",
         "The dates in this file are written in the Hijri (Umm al-Qura) calendar. Courtleaf converted them to "
         "Gregorian dates."},
        {"\u06F1/\u06F1/\u06F1\u06F4\u06F0\u06F3\u060C \u06F0\u06F0:\u06F0\u06F0 - Sara: salam\n", O::dayMonthYear,
         1710892800, "Sara",
         "The dates in this file are written in the Persian (Solar Hijri) calendar. Courtleaf converted them to "
         "Gregorian dates."},
        {"31/12/2567 21:05 - Somchai: x\n", O::dayMonthYear, 1735679100, "Somchai", buddhistNote},
        {"1/5/R7 \u5348\u5F8C9:05 - Taro: x\n", O::dayMonthYear, 1746133500, "Taro",
         "The dates in this file use Japanese era years (such as R4). Courtleaf converted them to Gregorian years."},
        {"[\uC624\uD6C4 9:05, 2025. 5. 1.] \uBBFC\uC218: x\n", std::nullopt, 1746133500, "\uBBFC\uC218"},
        {"[2025/5/1 \u4E0B\u53489:05:09] \u674E: x\n", std::nullopt, 1746133509, "\u674E"},
        {"[2025/5/1 \u4E0A\u53489:05:09] \u674E: x\n", std::nullopt, 1746133509 - 12 * 3600, "\u674E"},
        {"1.5.2025 um 21:05 - J\u00FCrgen: x\n", O::dayMonthYear, 1746133500, "J\u00FCrgen"},
        {"1/5/2025, 9:05 \u03BC.\u03BC. - \u039D\u03AF\u03BA\u03BF\u03C2: x\n", O::dayMonthYear, 1746133500,
         "\u039D\u03AF\u03BA\u03BF\u03C2"},
        {"1.5.2025, 21:05 - \u05D3\u05E0\u05D4: \u05E9\u05DC\u05D5\u05DD\n", O::dayMonthYear, 1746133500,
         "\u05D3\u05E0\u05D4"},
    };
    for (const auto& c : cases) {
        // All cases share the same assertions, so the case's text is added to every failure
        // message.
        SCOPED_TRACE(c.text);
        const auto chat = parseText(c.text, in("UTC", c.order));
        ASSERT_EQ(chat.items.size(), 1u);
        EXPECT_EQ(chat.items[0].date, unix(c.instant));
        EXPECT_EQ(chat.items[0].sender, c.sender);
        // A single expected note is compared as a whole vector, so an extra note would also fail
        // the case.
        if (!c.note.empty()) {
            EXPECT_EQ(chat.notes, std::vector<std::string>{c.note});
        } else {
            EXPECT_TRUE(chat.notes.empty());
        }
    }
    // Two-digit Buddhist years: one note per distinct year.
    const auto chat = parseText("12/3/67, 10:00 - A: x\n13/4/68, 10:00 - A: y\n", in("UTC"));
    // No order was given, and the parser settles dayMonthYear itself because 13 cannot be a month.
    EXPECT_EQ(chat.order, O::dayMonthYear);
    ASSERT_EQ(chat.items.size(), 2u);
    EXPECT_EQ(chat.items[0].date, unix(1710237600));
    EXPECT_EQ(chat.items[1].date, unix(1744538400));
    // Each distinct two-digit year gets its own note: 67 reads as 2567 and 68 as 2568, which are
    // 2024 and 2025 once 543 is taken off.
    EXPECT_EQ(chat.notes,
              (std::vector<std::string>{
                  "The years in this file have two digits and read as far in the future (such as 67), so they were "
                  "read as Buddhist Era years (2567 is the year 2024). If that is wrong, set the format by hand when "
                  "importing.",
                  "The years in this file have two digits and read as far in the future (such as 68), so they were "
                  "read as Buddhist Era years (2568 is the year 2025). If that is wrong, set the format by hand when "
                  "importing."}));
}

// The note texts are built by these lambdas from the zone and the count, so each check compares
// the exact wording the parser must give.
TEST(WhatsAppParse, ClockChanges) {
    const auto gap = [](const std::string& zone, int n) {
        return std::to_string(n) + " time(s) in this chat fall into an hour that does not exist in " + zone +
               " on that date (the clocks moved forward). They were set one hour later. This often means the chat "
               "was written in another time zone: check the zone chosen when importing.";
    };
    const auto unplaced = [](const std::string& zone, int n) {
        return std::to_string(n) + " time(s) in this chat fall into an hour that happens twice in " + zone +
               " (the clocks moved back) and the file does not say which. They were read as the first of the two, "
               "so the real moment may be one hour later.";
    };
    const auto placed = [](const std::string& zone, int n) {
        return std::to_string(n) + " time(s) in this chat fall into an hour that happens twice in " + zone +
               " (the clocks moved back). They were placed after the message above them, in the order of the file.";
    };
    const std::string berlin = "Europe/Berlin", ny = "America/New_York";
    {
        // Both times fall in the skipped hour, so each moves one hour later. For example 02:30
        // becomes 03:30 local, and at +02:00 that is 01:30 UTC. A single gap note counts both
        // times.
        const auto chat = parseText("31/03/2024, 02:30 - A: x\n31/03/2024, 02:40 - A: y\n", in(berlin, O::dayMonthYear));
        EXPECT_EQ(chat.items[0].date, unix(1711848600));  // 01:30 UTC
        EXPECT_EQ(chat.notes, std::vector<std::string>{gap(berlin, 2)});
    }
    {
        // This time happens twice, and with no message before it the parser takes the first pass
        // (+02:00, so 00:30 UTC) and gives an unplaced note.
        const auto chat = parseText("27/10/2024, 02:30 - A: x\n", in(berlin, O::dayMonthYear));
        EXPECT_EQ(chat.items[0].date, unix(1729989000));  // 00:30 UTC, the first pass
        EXPECT_EQ(chat.notes, std::vector<std::string>{unplaced(berlin, 1)});
    }
    {
        // 02:50 comes first and is read on the first pass. 02:30 after it would then be earlier
        // than the message above, so it goes on the second pass (+01:00, so 01:30 UTC) to keep
        // file order. One note of each kind results.
        const auto chat =
            parseText("27/10/2024, 02:50 - A: x\n27/10/2024, 02:30 - B: y\n", in(berlin, O::dayMonthYear));
        EXPECT_EQ(chat.items[0].date, unix(1729990200));  // 00:50 UTC
        EXPECT_EQ(chat.items[1].date, unix(1729992600));  // 01:30 UTC, the second pass
        EXPECT_EQ(chat.notes, (std::vector<std::string>{unplaced(berlin, 1), placed(berlin, 1)}));
    }
    {
        // Read month first, 02:30 on the first date falls in the hour New York skips and 01:30 on
        // the second date in the hour it repeats. This gives one gap note and then one unplaced
        // note.
        const auto chat = parseText("03/10/2024, 02:30 - A: x\n11/03/2024, 01:30 - A: y\n", in(ny, O::monthDayYear));
        EXPECT_EQ(chat.items[0].date, unix(1710055800));
        EXPECT_EQ(chat.items[1].date, unix(1730611800));
        EXPECT_EQ(chat.notes, (std::vector<std::string>{gap(ny, 1), unplaced(ny, 1)}));
    }
    {
        // A zone with no clock change at that time gives no note.
        const auto chat = parseText("24/03/2024, 10:05 - A: x\n", in("Asia/Kolkata", O::dayMonthYear));
        EXPECT_EQ(chat.items[0].date, unix(1711254900));
        EXPECT_TRUE(chat.notes.empty());
    }
    // An unknown zone name is refused with std::invalid_argument, not with a WhatsAppImportError.
    EXPECT_THROW(parseText("24/03/2024, 10:05 - A: x\n", in("Mars/Olympus", O::dayMonthYear)), std::invalid_argument);
}

TEST(WhatsAppParse, Refusals) {
    using E = WhatsAppImportError;
    std::string words;
    // Five messages all carry the same unknown word after the time, and the refusal names that
    // word once.
    for (int i = 0; i < 5; ++i) words += "1/2/2025, 9:0" + std::to_string(i) + " xx - A: m\n";
    EXPECT_EQ(refusal(words, in("UTC", O::dayMonthYear)), E::unsupportedTimeMarkers({"xx"}));
    auto answered = in("UTC", O::dayMonthYear);
    // Once the word is answered as afterNoon, 9:00 reads as 21:00. With 10:00 on that date at
    // 1738404000, this gives 1738404000 + 11·3600 = 1738443600.
    answered.dayPeriods["xx"] = WhatsAppDayPeriodChoice::afterNoon;
    EXPECT_EQ(parseText(words, answered).items[0].date, unix(1738443600));  // 2025-02-01 21:00 UTC

    // Years outside the supported range are refused with the year itself, at both ends (1989 and
    // 2201).
    EXPECT_EQ(refusal("1/2/1989, 10:00 - A: x\n", in("UTC", O::dayMonthYear)), E::unsupportedCalendar(1989));
    EXPECT_EQ(refusal("1/2/2201, 10:00 - A: x\n", in("UTC", O::dayMonthYear)), E::unsupportedCalendar(2201));
    auto gregorian = in("UTC", O::dayMonthYear);
    gregorian.calendar = WhatsAppCalendarChoice::gregorian;
    // Choosing the Gregorian calendar by hand does not lift the refusal for 1989.
    EXPECT_EQ(refusal("1/2/1989, 10:00 - A: x\n", gregorian), E::unsupportedCalendar(1989));
    // 1/2 and 2/3 each fit either order, so with no order given the parser refuses rather than
    // guess.
    EXPECT_EQ(refusal("1/2/2025, 10:00 - A: x\n2/3/2025, 10:00 - A: y\n", in("UTC")), E::dateOrderRequired());
    EXPECT_EQ(refusal("just text\nmore text\n", in("UTC")), E::noMessages());
    // 31/02 is not a real date, so the line is not read as a message and the file counts as having
    // none.
    EXPECT_EQ(refusal("31/02/2025, 10:00 - A: x\n", in("UTC", O::dayMonthYear)), E::noMessages());
}

TEST(WhatsAppParse, BodiesTimesAndPreamble) {
    {
        // 4,000,001 bytes of body: cut to 4,000,000; a cut inside a character moves back.
        const std::string header = "1/2/2025, 10:00 - ";
        // The body is "A: " plus 3,999,998 bytes, which is 4,000,001. Cut at 4,000,000 and less
        // the 3 bytes of "A: ", the text keeps 3,999,997 bytes.
        const std::string body = "A: " + std::string(3999998, 'x');
        auto chat = parseText(header + body + "\n", in("UTC", O::dayMonthYear));
        EXPECT_TRUE(chat.items[0].wasTruncated);
        EXPECT_EQ(chat.items[0].text.size(), 3999997u);
        EXPECT_EQ(chat.notes.front().substr(0, 31), "1 message(s) were longer than 4");
        // Here 3 + 3,999,996 bytes end where the 3-byte euro sign starts. A cut at 4,000,000 would
        // split that sign, so the cut moves back and only the x's remain.
        chat = parseText(header + "A: " + std::string(3999996, 'x') + "\u20AC\n", in("UTC", O::dayMonthYear));
        EXPECT_EQ(chat.items[0].text, std::string(3999996, 'x'));
        // 3 + 3,999,997 is exactly 4,000,000 bytes, which is still not cut.
        chat = parseText(header + "A: " + std::string(3999997, 'x') + "\n", in("UTC", O::dayMonthYear));
        EXPECT_FALSE(chat.items[0].wasTruncated);
    }
    {
        // Three messages have the same written minute. Each later one is dated one microsecond
        // after the one above it, so the instants keep the file's order.
        const auto chat = parseText("1/2/2025, 10:00 - A: x\n1/2/2025, 10:00 - B: y\n1/2/2025, 10:00 - A: z\n",
                                    in("UTC", O::dayMonthYear));
        const double t = 1738404000;
        EXPECT_EQ(chat.items[0].date, unix(t));
        EXPECT_EQ(chat.items[1].date, unix(t) + 0.000001);
        EXPECT_EQ(chat.items[2].date, unix(t) + 0.000001 + 0.000001);
    }
    {
        // The first line has a header shape that the chosen reading does not accept. It and the
        // line after it become one preamble item before the first message.
        ChatTextBuilder b;
        b.line("[31.12.24, 21:05:09 (GMT)] X: unreadable style")
            .line("still the preamble")
            .message("1/2/2025, 10:00 -", "A", "first")
            .message("1/2/2025, 10:01 -", "B", "second");
        const auto chat = parseText(b.text(), in("UTC", O::dayMonthYear));
        ASSERT_EQ(chat.items.size(), 3u);
        const auto& pre = chat.items[0];
        // The preamble has index -1, so real messages still count from 0. It is a system item
        // dated one millisecond before the first message.
        EXPECT_EQ(pre.index, -1);
        EXPECT_EQ(pre.line, 1);
        EXPECT_EQ(pre.date, unix(1738404000) + (-0.001));
        EXPECT_EQ(pre.kind, WhatsAppLineKind::of(LK::system));
        EXPECT_EQ(pre.text, "[31.12.24, 21:05:09 (GMT)] X: unreadable style\nstill the preamble");
        EXPECT_EQ(pre.readerNote, std::string(WhatsAppStrings::embeddedHeaderNote));
        EXPECT_EQ(chat.items[1].index, 0);
        // The unread header-shaped line is reported once in warnings.
        EXPECT_EQ(chat.warnings, std::vector<std::string>{WhatsAppStrings::unreadLinesNote(1, 1)});
    }
    {
        // Text before the first message without a header-shaped line belongs to no item.
        const auto chat = parseText("hello\n1/2/2025, 10:00 - A: x\n", in("UTC", O::dayMonthYear));
        ASSERT_EQ(chat.items.size(), 1u);
        EXPECT_EQ(chat.notes, std::vector<std::string>{"1 line(s) before the first message were not part of a message."});
    }
}

TEST(WhatsAppParse, EmbeddedHeadersAndKinds) {
    // The builder joins lines with CRLF, and the texts checked below show LF, so line ends in
    // bodies are read as LF.
    ChatTextBuilder b("\r\n");
    b.message("[1/2/2025, 10:00:00]", "Ann", "one")
        .line("1/2/2025, 10:00 - Bob: pasted")
        .message("[1/2/2025, 10:00:01]", "Ann", "<Media omitted>")
        .message("[1/2/2025, 10:00:02]", "Ann", "This message was deleted.")
        .message("[1/2/2025, 10:00:03]", "Ann", "edited text <This message was EDITED>")
        .message("[1/2/2025, 10:00:04]", "Ann", "POLL:\nwhich?")
        .message("[1/2/2025, 10:00:05]", "Ann", "location: https://maps.google.com/?q=1,2")
        .message("[1/2/2025, 10:00:06]", "Ann", "<attached: 00000012-PHOTO.jpg>\ncaption")
        .message("[1/2/2025, 10:00:07]", "Ann", "<Sticker>")
        .message("[1/2/2025, 10:00:08]", "Ann", "<two words>")
        .message("[1/2/2025, 10:00:09]", "Ann", "IMG-1.jpg (foto anexada)")
        .message("[1/2/2025, 10:00:10]", "Ann", "IMG-2.jpg (nouveau label)")
        .message("[1/2/2025, 10:00:11]", "Ann", "IMG-3.jpg (nouveau label)");
    const auto chat = parseText(b.text(), in("UTC", O::dayMonthYear));
    ASSERT_EQ(chat.items.size(), 12u);
    // The pasted dash-style header does not match the file's bracket headers. It stays in Ann's
    // first body and marks that item with the embedded-header note.
    EXPECT_EQ(chat.items[0].text, "one\n1/2/2025, 10:00 - Bob: pasted");
    EXPECT_EQ(chat.items[0].readerNote, std::string(WhatsAppStrings::embeddedHeaderNote));
    EXPECT_EQ(chat.warnings.front(), WhatsAppStrings::unreadLinesNote(1, 2));
    EXPECT_EQ(chat.items[1].kind, WhatsAppLineKind::mediaOmitted("media omitted"));
    EXPECT_EQ(chat.items[2].kind, WhatsAppLineKind::of(LK::deleted));
    // The edited marker is taken off the text and kept as a flag.
    EXPECT_TRUE(chat.items[3].isEdited);
    EXPECT_EQ(chat.items[3].text, "edited text");
    EXPECT_EQ(chat.items[4].kind, WhatsAppLineKind::of(LK::poll));
    EXPECT_EQ(chat.items[5].kind, WhatsAppLineKind::of(LK::location));
    EXPECT_EQ(chat.items[6].kind, WhatsAppLineKind::of(LK::attachment));
    // The attachment's file name is taken from the marker line, and the line after it stays as the
    // text.
    EXPECT_EQ(chat.items[6].attachmentName, "00000012-PHOTO.jpg");
    EXPECT_EQ(chat.items[6].text, "caption");
    EXPECT_EQ(chat.items[7].kind, WhatsAppLineKind::mediaOmitted("sticker"));
    // Angle brackets around words that are not a known placeholder leave the message as text.
    EXPECT_EQ(chat.items[8].kind, WhatsAppLineKind::of(LK::text));
    // An unknown label seen once falls back to text; seen twice, the items stay attachments.
    EXPECT_EQ(chat.items[9].kind, WhatsAppLineKind::of(LK::text));
    EXPECT_EQ(chat.items[9].text, "IMG-1.jpg (foto anexada)");
    EXPECT_FALSE(chat.items[9].attachmentName);
    EXPECT_EQ(chat.items[10].kind, WhatsAppLineKind::of(LK::attachment));
    EXPECT_EQ(chat.items[11].attachmentName, "IMG-3.jpg");
    // writtenTime keeps the date and time as written, without the brackets. Because the header has
    // seconds, minuteOnly is false.
    EXPECT_EQ(chat.items[0].writtenTime, "1/2/2025, 10:00:00");
    EXPECT_FALSE(chat.items[0].minuteOnly);
}

TEST(WhatsAppParse, MarksNamesAndEncryptionNotice) {
    // A 46-character sender name makes its line a system item rather than a message from that
    // name.
    const std::string long46(46, 'L');
    ChatTextBuilder b;
    // The encryption notice at the start of the chat becomes a system item with its sender kept in
    // the text, while the same words from Ann later stay a message.
    b.message("[1/2/2025, 10:00:00]", "Group", "Messages and calls are end-to-end encrypted.")
        .message("[1/2/2025, 10:00:01]", "Ann", "hello")
        .message("[1/2/2025, 10:00:02]", "Ann", "\u200Evideo note")
        .message("[1/2/2025, 10:00:03]", "Bob", "\u200Ejoined using this link")
        .message("[1/2/2025, 10:00:04]", "Cy", "\u200Ewaved")
        .message("[1/2/2025, 10:00:05]", "Cy", "\u200Ewaved")
        .message("[1/2/2025, 10:00:06]", long46, "x")
        .message("[1/2/2025, 10:00:07]", "Ann", "Messages and calls are end-to-end encrypted.");
    // Added as a raw line so that the header's closing bracket is followed directly by the mark
    // and text with no "name: " part.
    b.line("[1/2/2025, 10:00:08] \u200EGroup created by Ann");
    const auto chat = parseText(b.text(), in("UTC", O::dayMonthYear));
    ASSERT_EQ(chat.items.size(), 9u);
    EXPECT_EQ(chat.items[0].kind, WhatsAppLineKind::of(LK::system));
    EXPECT_EQ(chat.items[0].text, "Group: Messages and calls are end-to-end encrypted.");
    EXPECT_EQ(chat.items[2].kind, WhatsAppLineKind::mediaOmitted("video note"));  // Ann writes plain messages
    EXPECT_TRUE(chat.items[2].markedText);
    // A marked body that reads as a join notice makes the item system, with the sender folded into
    // the text.
    EXPECT_EQ(chat.items[3].kind, WhatsAppLineKind::of(LK::system));
    EXPECT_EQ(chat.items[3].text, "Bob: joined using this link");
    EXPECT_EQ(chat.items[4].kind, WhatsAppLineKind::mediaOmitted("waved"));
    EXPECT_EQ(chat.items[6].kind, WhatsAppLineKind::of(LK::system));
    EXPECT_EQ(chat.items[6].text, long46 + ": x");
    EXPECT_EQ(chat.items[7].kind, WhatsAppLineKind::of(LK::text));  // later in the chat it stays a message
    EXPECT_EQ(chat.items[8].kind, WhatsAppLineKind::of(LK::system));  // leading mark after a bracket header
    // Only Ann and Cy are participants, because Group, Bob and the long name appear only in system
    // items.
    EXPECT_EQ(chat.participants, (std::vector<std::string>{"Ann", "Cy"}));
}

TEST(WhatsAppParse, DateWarnings) {
    // Items are built by hand so that addDateReaderNotes can be checked without parsing.
    std::vector<WhatsAppParsedItem> items(2);
    items[0].date = unix(1750071600);  // 23 hours ahead
    items[1].date = unix(1750078800);  // 25 hours ahead
    items[1].line = 7;
    items[1].writtenTime = "16/06/2025, 13:00";
    items[1].sender = "A";
    items[1].readerNote = "earlier";
    WhatsAppTextStore store;
    // With now at 1749988800, only the item 25 hours ahead is flagged and the one 23 hours ahead
    // is not. The future-date note is added after the item's existing note with a space between
    // them.
    const auto notes = addDateReaderNotes(items, "UTC", unix(1749988800), store);
    EXPECT_FALSE(items[0].readerNote);
    EXPECT_EQ(items[1].readerNote, "earlier " + std::string(WhatsAppStrings::futureDateNote));
    ASSERT_EQ(notes.size(), 1u);
    // The summary note gives the count, the first flagged item's line and written time, and the
    // time as read in UTC.
    EXPECT_EQ(notes[0], WhatsAppStrings::futureDatesNote(1, 7, "16/06/2025, 13:00", "16 Jun 2025, 13:00"));

    // Builds one item per minute offset from 1738404000, runs the date notes, and returns the
    // indexes of the items that got a reader note.
    const auto suspects = [](const std::vector<double>& minutes) {
        std::vector<WhatsAppParsedItem> items(minutes.size());
        for (std::size_t i = 0; i < minutes.size(); ++i) {
            items[i].date = unix(1738404000 + minutes[i] * 60);
            items[i].line = static_cast<std::int64_t>(i + 1);
            items[i].sender = "A";
        }
        WhatsAppTextStore store;
        addDateReaderNotes(items, "UTC", unix(1749988800), store);
        std::vector<std::size_t> marked;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].readerNote) marked.push_back(i);
        return marked;
    };
    // -20 breaks the rising order around it, and it is the only item marked.
    EXPECT_EQ(suspects({0, 5, -20, 10}), std::vector<std::size_t>{2});
    // 90 jumps ahead of both neighbours, so it is marked while the later 5 is not.
    EXPECT_EQ(suspects({0, 90, 5}), std::vector<std::size_t>{1});
    // A step back of exactly 10 minutes is not marked, but one second more (10 + 1/60 minutes) is.
    EXPECT_EQ(suspects({10, 0}), std::vector<std::size_t>{});
    EXPECT_EQ(suspects({10 + 1.0 / 60, 0}), std::vector<std::size_t>{1});
}

TEST(WhatsAppParse, LineKindNames) {
    // Each case's name reads back to the same case.
    for (const LK k : {LK::text, LK::system, LK::deleted, LK::mediaOmitted, LK::attachment, LK::location, LK::poll})
        EXPECT_EQ(lineKindFromString(toString(k)), k);
    EXPECT_EQ(toString(LK::mediaOmitted), "mediaOmitted");
    // Names are matched with case, so "Text" reads as no kind.
    EXPECT_FALSE(lineKindFromString("Text"));
}

TEST(WhatsAppParse, OneMessageNames) {
    std::vector<WhatsAppParsedItem> items;
    // The items' names are views: the names outlive them.
    const auto add = [&](std::string_view name, int n) {
        for (int i = 0; i < n; ++i) {
            WhatsAppParsedItem item;
            item.sender = name;
            item.line = static_cast<std::int64_t>(items.size() + 1);
            items.push_back(item);
        }
    };
    add("Ann", 30);
    add("Bob", 20);
    add("Cy", 1);
    // Ann has 30 items and Bob 20, and Cy's only message is item 51 (30 + 20 + 1). Cy is the only
    // name listed.
    EXPECT_EQ(oneMessageNamesNote(items), WhatsAppStrings::oneMessageNamesText("\u201CCy\u201D (line 51)", 0));
    // The three items left are all Ann's, so no name has a single message and no note comes out.
    items.resize(3);
    EXPECT_FALSE(oneMessageNamesNote(items));
}

TEST(WhatsAppParse, CancellationLeavesNoPartialResult) {
    ChatTextBuilder b;
    // 20,000 headers is more than 16,384, so the parse reaches a second stop check.
    for (int i = 0; i < 20000; ++i) b.message("1/2/2025, 10:00 -", "A", "m");
    const auto raw = readRawChat(b.text(), pinned2025());
    WhatsAppReadControl control = pinned2025();
    int calls = 0;
    // The stop check says stop only on its second call, partway through the headers.
    control.stopCheck = [&] { return ++calls == 2; };
    // Cancellation ends the parse with a throw, so no parsed chat is returned.
    EXPECT_THROW(parse(raw, in("UTC", O::dayMonthYear), {}, control), Cancelled);
    EXPECT_EQ(calls, 2);  // before header 0 and header 16,384
}

TEST(WhatsAppParse, LooseReadingAndUTF16) {
    ChatTextBuilder b;
    // The file mixes bracket and dash headers. By default the dash line is not a header and stays
    // in Ann's first message.
    b.message("[1/2/2025, 10:00:00]", "Ann", "one")
        .message("1/2/2025, 10:01 -", "Bob", "two")
        .message("[1/2/2025, 10:02:00]", "Ann", "three");
    auto options = in("UTC", O::dayMonthYear);
    auto chat = parseText(b.text(), options);
    ASSERT_EQ(chat.items.size(), 2u);
    EXPECT_EQ(chat.items[0].text, "one\n1/2/2025, 10:01 - Bob: two");
    // With loose lines read, all three are messages and nothing is left as an unread-lines
    // warning.
    options.readLooseLines = true;
    chat = parseText(b.text(), options);
    ASSERT_EQ(chat.items.size(), 3u);
    EXPECT_EQ(chat.items[1].sender, "Bob");
    EXPECT_TRUE(chat.warnings.empty());

    // A file mostly in a style only the loose grammar reads: every header-shaped line starts a message.
    ChatTextBuilder loose;
    loose.message("[1.2.25, 10:00:00 (GMT)]", "Ann", "a")
        .message("[1.2.25, 10:01:00 (GMT)]", "Bob", "b")
        .message("[1/2/2025, 10:02:00]", "Ann", "c");
    const auto raw = readRawChat(loose.text(), pinned2025());
    // The "(GMT)" after the time is not a known word, so the raw chat is marked as needing a
    // manual format and lists the word.
    EXPECT_TRUE(raw.analysis.needsManualFormat);
    EXPECT_EQ(raw.analysis.unknownTimeMarkers, std::vector<std::string>{"GMT"});
    auto answered = in("UTC", O::dayMonthYear);
    // Once GMT is answered as not a time word, all three headers read. 10:00 is 1738404000 and
    // 10:02 is 120 seconds later.
    answered.dayPeriods["GMT"] = WhatsAppDayPeriodChoice::notATimeWord;
    chat = parse(raw, answered, {}, pinned2025());
    ASSERT_EQ(chat.items.size(), 3u);
    EXPECT_EQ(chat.items[0].date, unix(1738404000));
    EXPECT_EQ(chat.items[2].date, unix(1738404120));

    // UTF-16 with a byte order mark reads like the UTF-8 text, with the conversion note.
    std::string utf16 = "\xFF\xFE";
    // Each ASCII byte is followed by a zero byte after the FF FE mark, which is little-endian
    // UTF-16.
    for (char c : std::string("1/2/2025, 10:00 - Ann: hi\r\n")) utf16 += std::string{c, '\0'};
    chat = parseText(utf16, in("UTC", O::dayMonthYear));
    ASSERT_EQ(chat.items.size(), 1u);
    EXPECT_EQ(chat.items[0].text, "hi");
    EXPECT_EQ(chat.notes, std::vector<std::string>{"The file was UTF-16 text and was converted to UTF-8 for reading."});
}

// Handing the raw chat over gives the same chat without a copy of its text; a
// refusal leaves it whole for another try; a moved chat's items still read.
TEST(WhatsAppParse, TakingTheRawChatOver) {
    ChatTextBuilder b("\r\n");
    b.message("[1/2/25, 10:00:00]", "Ann", "one\r\ntwo");
    b.message("[1/2/25, 10:01:00]", "Bob", "\u200E<attached: IMG-1.jpg>");
    b.message("[2/1/25, 10:02:00]", "", "Ann left");
    // The result parsed from a fresh raw chat is the reference that the moved results are compared
    // against.
    const auto copied = parse(readRawChat(b.text(), pinned2025()), in("UTC", O::dayMonthYear), {}, pinned2025());

    WhatsAppRawChat raw = readRawChat(b.text(), pinned2025());
    // 1/2/25 and 2/1/25 fit either order, so the parse refuses. The raw chat passed by move must
    // still hold its bytes and candidates after that.
    EXPECT_THROW(parse(std::move(raw), in("UTC"), {}, pinned2025()), WhatsAppImportError);  // order not settled
    EXPECT_EQ(raw.bytes, readRawChat(b.text(), pinned2025()).bytes);
    EXPECT_FALSE(raw.candidates.empty());
    auto taken = parse(std::move(raw), in("UTC", O::dayMonthYear), {}, pinned2025());
    // Only the successful parse empties the raw chat's candidates.
    EXPECT_TRUE(raw.candidates.empty());

    // Moving the parsed chat must leave its items' texts, names and written times readable and
    // equal to the copied ones.
    const WhatsAppParsedChat moved = std::move(taken);
    ASSERT_EQ(moved.items.size(), copied.items.size());
    for (std::size_t i = 0; i < moved.items.size(); ++i) {
        const auto &x = moved.items[i], &y = copied.items[i];
        EXPECT_EQ(x.text, y.text);
        EXPECT_EQ(x.sender, y.sender);
        EXPECT_EQ(x.attachmentName, y.attachmentName);
        EXPECT_EQ(x.writtenTime, y.writtenTime);
        EXPECT_EQ(x.date, y.date);
        EXPECT_EQ(x.kind, y.kind);
    }
    EXPECT_EQ(moved.items[0].text, "one\ntwo");  // the line break read as LF: a text of the chat's store
    EXPECT_EQ(moved.items[1].attachmentName, "IMG-1.jpg");
    EXPECT_EQ(moved.items[2].writtenTime, "2/1/25, 10:02:00");
    EXPECT_EQ(moved.notes, copied.notes);
    // A parsed chat cannot be copy-constructed, only moved.
    static_assert(!std::is_copy_constructible_v<WhatsAppParsedChat>);
}
