/*
 * Tests the WhatsApp header grammar: parseHeader reads the start of a chat line into a Header,
 * parseLooseHeader accepts more, and resolveMarkerWords and lookUpDayPeriod turn words beside a
 * time into a day-period. Each line is first cut to a window by window(), then parsed. check()
 * compares every field of the result with a Case row and also compares the body that bodyOf takes
 * from the header's scalar offset. The tables cover dates, times and marker words in many scripts,
 * era letters, lines the strict grammar refuses, the end of the window, and the loose grammar's
 * limits.
 */
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"
#include "platform/TextUnicode.h"

using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;
using K = AMPM::Kind;

namespace {

// Every test goes through this, so the 160-byte limit is what WindowEndsTheHeader counts against.
// An empty line gives an empty window.
std::u32string window(const std::string& line) {
    // The scan's window: at most 160 bytes of the line, repaired.
    return platform::text::toScalars(std::string_view(line).substr(0, std::min<std::size_t>(160, line.size())));
}

// bodyScalars counts Unicode scalars, not bytes, so the body is cut from the scalar window and
// then turned back into UTF-8. For "[31/12/2025, 21:05:09] Name: text" this gives "Name: text".
std::string bodyOf(const std::u32string& w, const Header& h) {
    return platform::text::fromScalars(std::u32string_view(w).substr(static_cast<std::size_t>(h.bodyScalars)));
}

// The fields follow the row order of the tables below. Everything after second has a default, so
// most rows stop after cls and take era 0, no named month and the body "Name: text".
struct Case {
    std::string line;
    // The rows show that d1 and d3 are the digit counts of the first and third numbers: "1/2/2019"
    // gives 1 and 4, and "31/12/R7" gives 2 and 1. A second of -1 means the time had no seconds.
    std::int64_t n1, n2, n3, d1, d3, hour, minute, second;
    K kind = K::none;
    std::uint32_t mask = 0;
    std::string word = {};  // the unknown word
    // The rows show that spaces inside the word are dropped ("a. m." is kept as "a.m."). A word
    // before the time is kept even when it resolves to none ("am 21:05"). An unknown word after
    // the time leaves this empty, as "9:05 xyz" shows.
    std::string markerWord = {};
    HeaderClass cls = HeaderClass::dash;
    // This is 0 when there is no era letter. Otherwise it holds the letter itself, such as 'R',
    // read before the last number.
    std::uint8_t era = 0;
    bool namedMonth = false;
    std::string body = "Name: text";
};

// ASSERT_TRUE stops this check on an empty result before any field is dereferenced. SCOPED_TRACE
// tags every later failure with the line being read.
void check(const Case& c, const std::optional<Header>& h, const std::u32string& w) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->n1, c.n1);
    EXPECT_EQ(h->n2, c.n2);
    EXPECT_EQ(h->n3, c.n3);
    EXPECT_EQ(h->d1, c.d1);
    EXPECT_EQ(h->d3, c.d3);
    EXPECT_EQ(h->hour, c.hour);
    EXPECT_EQ(h->minute, c.minute);
    EXPECT_EQ(h->second, c.second);
    EXPECT_EQ(h->ampm.kind, c.kind);
    // The mask is compared only for a period, and the unknown word only for unknown. Rows of other
    // kinds leave these fields at 0 or empty, and those values are never checked.
    if (c.kind == K::period) {
        EXPECT_EQ(h->ampm.mask, c.mask);
    }
    if (c.kind == K::unknown) {
        EXPECT_EQ(h->ampm.word, c.word);
    }
    EXPECT_EQ(h->markerWord, c.markerWord);
    EXPECT_EQ(h->cls, c.cls);
    EXPECT_EQ(h->era, c.era);
    EXPECT_EQ(h->namedMonth, c.namedMonth);
    EXPECT_EQ(bodyOf(w, *h), c.body);
}

}  // namespace

TEST(WhatsAppHeaderGrammar, ReadsHeadersOfManyLanguagesAndScripts) {
    // These are the masks the rows expect for after-noon and before-noon words. The same constants
    // appear in MarkerWords below.
    const std::uint32_t PM = 0xfff000, AM = 0x000fff;
    const auto B = HeaderClass::bracket, D = HeaderClass::dash, C = HeaderClass::comma, L = HeaderClass::colon;
    // Each row reads as line, the three numbers, the digit counts d1 and d3, hour, minute, second,
    // kind, mask, unknown word, marker word, class, and then optionally era, namedMonth and body.
    // For example, "am 21:05" resolves to none because hour 21 cannot take a before-noon word,
    // while "21:05 pm" keeps the after-noon mask.
    const Case cases[] = {
        {"[31/12/2025, 21:05:09] Name: text", 31, 12, 2025, 2, 4, 21, 5, 9, K::none, 0, "", "", B},
        {"\u200E[31/12/2025, 21:05:09] Name: text", 31, 12, 2025, 2, 4, 21, 5, 9, K::none, 0, "", "", B},
        {"[12/31/25, 9:05:09\u202FPM] Name: text", 12, 31, 25, 2, 2, 9, 5, 9, K::period, PM, "", "PM", B},
        {"31/12/25, 9:05 pm - Name: text", 31, 12, 25, 2, 2, 9, 5, -1, K::period, PM, "", "pm", D},
        {"31/12/25, 9:05\u202Fpm - Name: text", 31, 12, 25, 2, 2, 9, 5, -1, K::period, PM, "", "pm", D},
        {"12/31/25, 21:05 pm - Name: text", 12, 31, 25, 2, 2, 21, 5, -1, K::period, PM, "", "pm", D},
        {"12/31/25, am 21:05 - Name: text", 12, 31, 25, 2, 2, 21, 5, -1, K::none, 0, "", "am", D},
        {"01/01/2019, 11:25 a. m. - John Doe: x", 1, 1, 2019, 2, 4, 11, 25, -1, K::period, AM, "", "a.m.", D,
         0, false, "John Doe: x"},
        {"1/2/2019, 11:25 A.M. - Name: text", 1, 2, 2019, 1, 4, 11, 25, -1, K::period, AM, "", "A.M.", D},
        {"31.12.25, 21:05 - Name: text", 31, 12, 25, 2, 2, 21, 5, -1, K::none, 0, "", "", D},
        {"31/12/2025 um 21:05 - Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "um", D},
        {"31/12/2025 à 21:05 - Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "à", D},
        {"31/12/25 14.56.01: Name: text", 31, 12, 25, 2, 2, 14, 56, 1, K::none, 0, "", "", L},
        {"[31/12/25 14.56.01] Name: text", 31, 12, 25, 2, 2, 14, 56, 1, K::none, 0, "", "", B},
        {"31/12/25, 9:05 xyz - Name: text", 31, 12, 25, 2, 2, 9, 5, -1, K::unknown, 0, "xyz", "", D},
        {"31/12/25, xyz 9:05 - Name: text", 31, 12, 25, 2, 2, 9, 5, -1, K::unknown, 0, "xyz", "xyz", D},
        {"2025/12/31 21:05, Name: text", 2025, 12, 31, 4, 2, 21, 5, -1, K::none, 0, "", "", C},
        {"31/12/2025, 21:05: Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "", L},
        {"31/12/2025, 21:05 \u2013 Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "", D},
        {"31/12/2025, 21:05 - Name", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "", D, 0, false, "Name"},
        {"2025-12-31 21:05:09 - Name: text", 2025, 12, 31, 4, 2, 21, 5, 9, K::none, 0, "", "", D},
        {"31/12 2025, 21:05 - Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "", D},
        {"31/12\u200F2025, 21:05 - Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "", D},
        {"31/12/R7, 9:05 - Name: text", 31, 12, 7, 2, 1, 9, 5, -1, K::none, 0, "", "", D, 'R'},
        // Arabic-Indic digits with the Arabic comma and "م".
        {"\u0663\u0661/\u0661\u0662/\u0662\u0660\u0662\u0665\u060C \u0669:\u0660\u0665 \u0645 - Name: text", 31, 12,
         2025, 2, 4, 9, 5, -1, K::period, PM, "", "\u0645", D},
        // Persian digits.
        {"\u06F1\u06F4\u06F0\u06F2/\u06F1\u06F2/\u06F2\u06F9\u060C \u06F2\u06F1:\u06F0\u06F5 - Name: text", 1402, 12,
         29, 4, 2, 21, 5, -1, K::none, 0, "", "", D},
        // Devanagari digits.
        {"\u0969\u0967/\u0967\u0968/\u0968\u0966\u0968\u096B, \u0967\u0966:\u0966\u096B - Name: text", 31, 12, 2025,
         2, 4, 10, 5, -1, K::none, 0, "", "", D},
        // A Hijri month name.
        {"12 \u0631\u0645\u0636\u0627\u0646 1446 \u0641\u064A 9:05 \u0645 - Name: text", 12, 9, 1446, 2, 4, 9, 5,
         -1, K::period, PM, "", "\u0645", D, 0, true},
        {"[2025/12/31 \u4E0B\u53489:05:09] Name: text", 2025, 12, 31, 4, 2, 9, 5, 9, K::period, PM, "",
         "\u4E0B\u5348", B},
        {"2025/12/31 \u5348\u5F8C9:05 - Name: text", 2025, 12, 31, 4, 2, 9, 5, -1, K::period, PM, "", "\u5348\u5F8C",
         D},
        {"2025\u5E7412\u670831\u65E5 21:05 - Name: text", 2025, 12, 31, 4, 2, 21, 5, -1, K::none, 0, "", "", D},
        {"[\uC624\uD6C4 9:05, 2025. 12. 31.] Name: text", 2025, 12, 31, 4, 2, 9, 5, -1, K::period, PM, "",
         "\uC624\uD6C4", B},
        {"2025\uB144 12\uC6D4 31\uC77C \uC624\uD6C4 9:05 - Name: text", 2025, 12, 31, 4, 2, 9, 5, -1, K::period, PM,
         "", "\uC624\uD6C4", D},
        {"31/12/2567 21:05 - Name: text", 31, 12, 2567, 2, 4, 21, 5, -1, K::none, 0, "", "", D},
        {"31/12/2025, 9:05 \u03BC.\u03BC. - Name: text", 31, 12, 2025, 2, 4, 9, 5, -1, K::period, PM, "",
         "\u03BC.\u03BC.", D},
        {"31/12/2025, 9:05 \u03C0\u03BC - Name: text", 31, 12, 2025, 2, 4, 9, 5, -1, K::period, AM, "",
         "\u03C0\u03BC", D},
        {"31/12/2025 21h05 - Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "", D},
        {"31/12/2025 21 h 05 - Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "", D},
        {"[9:05 pm, 31/12/2025] Name: text", 31, 12, 2025, 2, 4, 9, 5, -1, K::period, PM, "", "pm", B},
        {"[21:05, 31/12/2025] Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "", B},
        {"24/3/5, 10:00 - Name: text", 24, 3, 5, 2, 1, 10, 0, -1, K::none, 0, "", "", D},
        {"31/12/2025, 11:30 \u591C\u4E2D - Name: text", 31, 12, 2025, 2, 4, 11, 30, -1, K::period, 0x80000f, "",
         "\u591C\u4E2D", D},
        {"31/12/2025 kl. 21:05 - Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::none, 0, "", "kl.", D},
        // A word after the time is looked up in the day-period tables only: the scan later finds "Uhr"
        // neutral where it stands beside hours above 12.
        {"31/12/2025, 21:05 Uhr - Name: text", 31, 12, 2025, 2, 4, 21, 5, -1, K::unknown, 0, "Uhr", "", D},
    };
    // Each row is parsed through the same 160-byte window the scan uses.
    for (const auto& c : cases) {
        const auto w = window(c.line);
        check(c, parseHeader(w), w);
    }
}

// An era letter is accepted before the last date number but refused before the first.
TEST(WhatsAppHeaderGrammar, EraAndMarkedTimeForms) {
    {
        const auto w = window("[R7/12/31 \u5348\u5F8C9:05:09] Name: text");
        // An era letter is read only before the last number: this line is no header.
        EXPECT_FALSE(parseHeader(w));
    }
    {
        const auto w = window("[31/12/R7 \u5348\u5F8C9:05:09] Name: text");
        const auto h = parseHeader(w);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->era, 'R');
        EXPECT_EQ(h->n3, 7);
        // The word before the hour gives the same after-noon mask as "PM" does in the table above.
        EXPECT_EQ(h->ampm, AMPM::period(0xfff000));
    }
}

TEST(WhatsAppHeaderGrammar, RefusesWhatIsNoHeader) {
    // Among these lines are a three-digit year, a year in both end positions, a header with
    // nothing after it, a before-noon word on hour 21 or 15, an era letter on a four-digit year, a
    // missing dash, a one-digit minute, a "(GMT)" suffix, an unknown word with no separator, the
    // empty line and a lone bracket.
    const std::string lines[] = {
        "31/12/202, 21:05 - Name: text",
        "2025/12/2025, 21:05 - Name: text",
        "31/12/2025, 21:05:",
        "12/31/25, 21:05 am - Name: text",
        "31/12/R2025, 9:05 - Name: text",
        "31/12/2025, 21:05 Name: text",
        "Call me at 10 tomorrow",
        "31/12/2025, 21:5 - Name: text",
        "31/12/2025, 15:05 am - Name",
        "[31.12.25, 21:05:09 (GMT)] Name: text",
        "31/12/2025, 21:05 xyz Name: text",
        "",
        "[",
        "31/12/2025 a b c d e 21:05 - Name: text",
    };
    // The line is streamed into the failure message so that a failing row can be identified.
    for (const auto& line : lines) EXPECT_FALSE(parseHeader(window(line))) << line;
}

TEST(WhatsAppHeaderGrammar, WindowEndsTheHeader) {
    // "31/12/2025, 21:05 - " is 20 bytes, so 20 + 140 = 160 fills the window exactly. The ": text"
    // falls outside it, yet the header still ends inside.
    const std::string name(140, 'x');
    // The header ends inside the 160 bytes: read normally.
    const auto inside = window("31/12/2025, 21:05 - " + name + ": text");
    EXPECT_TRUE(parseHeader(inside));
    // Words pushing the end of the header past the window.
    const std::string longWords = "31/12/2025 " + std::string(150, ' ') + "21:05 - Name: text";
    EXPECT_FALSE(parseHeader(window(longWords)));
    // "31/12/2025, 21:05" is 17 bytes, and 150 more spaces push the dash to byte 167, outside the
    // window.
    const std::string spaces = "31/12/2025, 21:05" + std::string(150, ' ') + "- Name: text";
    EXPECT_FALSE(parseHeader(window(spaces)));
}

// The loose grammar takes an unknown bracketed word and a before-noon word on hour 21, both of
// which the strict grammar refuses. It still rejects hour 24, minute 65, a three-digit middle
// number, and runs of five or seven numbers.
TEST(WhatsAppHeaderGrammar, LooseGrammar) {
    {
        const auto w = window("[31.12.25, 21:05:09 (GMT)] Name: text");
        const auto h = parseLooseHeader(w);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->n1, 31);
        EXPECT_EQ(h->n3, 25);
        EXPECT_EQ(h->second, 9);
        EXPECT_EQ(h->cls, HeaderClass::bracket);
        // The parentheses are not part of the word: only "GMT" is kept.
        EXPECT_EQ(h->ampm, AMPM::unknown("GMT"));
        EXPECT_EQ(bodyOf(w, *h), "Name: text");
    }
    {
        const auto w = window("12/31/25, 21:05 am - Name: text");
        const auto h = parseLooseHeader(w);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->ampm, AMPM::unknown("am"));
        EXPECT_EQ(h->cls, HeaderClass::dash);
        EXPECT_EQ(h->second, -1);
    }
    EXPECT_FALSE(parseLooseHeader(window("31.12.25, 24:05 - Name: text")));
    EXPECT_FALSE(parseLooseHeader(window("31.12.25, 21:65 - Name: text")));
    EXPECT_FALSE(parseLooseHeader(window("31.123.25, 21:05 - Name: text")));
    EXPECT_FALSE(parseLooseHeader(window("1.2.3.4.5.6.7 - Name")));
    EXPECT_FALSE(parseLooseHeader(window("Name 1.2.3.4.5 - x")));
}

// The second argument is the hour. A day-period word resolves to none when the hour cannot carry
// it, as with "am" at 21 or "pm" at 32.
TEST(WhatsAppHeaderGrammar, MarkerWords) {
    EXPECT_EQ(resolveMarkerWords({}, 9), AMPM::none());
    EXPECT_EQ(resolveMarkerWords({"um"}, 9), AMPM::none());
    // "a" alone is a before-noon word of the second table.
    EXPECT_EQ(resolveMarkerWords({"a", "las"}, 9), AMPM::period(0x000fff));
    EXPECT_EQ(resolveMarkerWords({"a", "las"}, 21), AMPM::none());
    EXPECT_EQ(resolveMarkerWords({"alle", "ore"}, 21), AMPM::none());
    EXPECT_EQ(resolveMarkerWords({"pm"}, 9), AMPM::period(0xfff000));
    EXPECT_EQ(resolveMarkerWords({"am"}, 21), AMPM::none());
    EXPECT_EQ(resolveMarkerWords({"pm"}, 32), AMPM::none());
    // The last masked word wins.
    EXPECT_EQ(resolveMarkerWords({"am", "kl", "pm"}, 9), AMPM::period(0xfff000));
    // Words found in neither table are joined with one space into the unknown word. Neutral words
    // such as "um" are dropped from it.
    EXPECT_EQ(resolveMarkerWords({"xyz", "qq"}, 9), AMPM::unknown("xyz qq"));
    EXPECT_EQ(resolveMarkerWords({"um", "xyz"}, 9), AMPM::unknown("xyz"));
    EXPECT_EQ(resolveMarkerWords({"in", "the", "morning"}, 9), AMPM::period(0x000fff));
    // The result is optional. A neutral word gives a present none, while a string found in no
    // table gives no value at all.
    EXPECT_EQ(lookUpDayPeriod("kl", true), AMPM::none());
    EXPECT_FALSE(lookUpDayPeriod("...", true));
    // The first table's mask, or the second's, by the order asked.
    EXPECT_EQ(lookUpDayPeriod("\u0634\u0627\u0645", true), AMPM::period(0x0c0000));
    EXPECT_EQ(lookUpDayPeriod("\u0634\u0627\u0645", false), AMPM::period(0xfff000));
}
