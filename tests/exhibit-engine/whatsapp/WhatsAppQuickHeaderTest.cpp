#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"
#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"
#include "platform/TextUnicode.h"
#include "support/XorShift.h"

using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;

namespace {

// The quick reading of a window against the grammar's: where the quick one
// reads a header, the grammar reads the same numbers, time, day period,
// class and body start, inside the scan's bounds.
void expectSameAsGrammar(const std::string& window, QuickWordCache& words, int& quickCount) {
    QuickHeader quick;
    if (!readQuickHeader(window, words, quick)) return;
    ++quickCount;
    const std::u32string scalars = platform::text::toScalars(window);
    const auto h = parseHeader(scalars);
    ASSERT_TRUE(h) << window;
    EXPECT_EQ(h->n1, quick.n1) << window;
    EXPECT_EQ(h->n2, quick.n2) << window;
    EXPECT_EQ(h->n3, quick.n3) << window;
    EXPECT_EQ(h->d1, quick.d1) << window;
    EXPECT_EQ(h->d3, quick.d3) << window;
    EXPECT_EQ(h->hour, quick.hour) << window;
    EXPECT_EQ(h->minute, quick.minute) << window;
    EXPECT_EQ(h->second, quick.second) << window;
    EXPECT_EQ(h->era, 0) << window;
    EXPECT_FALSE(h->namedMonth) << window;
    EXPECT_EQ(h->ampm.kind, quick.ampmKind) << window;
    if (quick.ampmKind == AMPM::Kind::period) {
        EXPECT_EQ(h->ampm.mask, quick.mask) << window;
    }
    EXPECT_EQ(h->cls, quick.cls) << window;
    std::size_t bytes = 0;
    for (std::int64_t k = 0; k < h->bodyScalars; ++k) bytes += platform::text::utf8Length(scalars[static_cast<std::size_t>(k)]);
    EXPECT_EQ(bytes, quick.bodyByte) << window;
    EXPECT_LE(quick.hour, 23);
    EXPECT_LE(quick.minute, 59);
    EXPECT_LE(quick.second, 60);
}

// The shapes it is meant for are read quickly; the rest is left to the grammar.
TEST(WhatsAppQuickHeader, ReadsTheCommonShapesAsTheGrammarDoes) {
    QuickWordCache words;
    struct Case {
        const char* line;
        bool quick;
    };
    const Case cases[] = {
        {"[31/12/2025, 21:05:09] Name: text", true},
        {"[12/31/25, 9:05:09\u202FPM] Name: text", true},
        {"[1/1/19, 12:00:17\u202FAM] \u200EAnna added Dana", true},
        {"31/12/25, 9:05 pm - Name: text", true},
        {"31/12/25, 21:05 - Name: text", true},
        {"31.12.25, 21:05 - Name: text", true},
        {"2025-12-31 21:05:09 - Name: text", true},
        {"1/2/2019, 11:25 A.M. - Name: text", true},
        {"01/01/2019, 11:25 a. m. - John Doe: x", true},
        {"[01/01/2019, 11:25:00 p. m.] John Doe: x", true},
        {"01/01/2019, 11:25 a. m. x - John Doe: x", false},  // a word no table knows
        {"31/12/25, 9:05 xyz - Name: text", false},        // a word no table knows
        {"12/31/25, 21:05 pm - Name: text", true},         // 21 is an hour of the afternoon word
        {"31/12/25, 24:10 - Name: text", false},
        {"31/12/25 14.56.01: Name: text", false},
        {"31/12/2025, 21:05 \u2013 Name: text", false},
        {"31/12 2025, 21:05 - Name: text", false},
        {"\u0663\u0661/\u0661\u0662/\u0662\u0660\u0662\u0665\u060C \u0669:\u0660\u0665 - Name: text", false},
        {"31/12/25, 21:0\u0665 - Name: text", false},
        {"[2025/12/31 \u4E0B\u53489:05:09] Name: text", false},
        {"Call me at 10 tomorrow", false},
    };
    for (const auto& c : cases) {
        QuickHeader quick;
        EXPECT_EQ(readQuickHeader(c.line, words, quick), c.quick) << c.line;
        int n = 0;
        expectSameAsGrammar(c.line, words, n);
    }
}

// Lines put together from the pieces of headers, cut at every length: every
// quick reading is the grammar's.
TEST(WhatsAppQuickHeader, AgreesWithTheGrammarOnMadeUpLines) {
    const std::vector<std::string> numbers = {"1", "12", "31", "123", "2025", "20251", "0", "00", "99", "24", "60", "61"};
    const std::vector<std::string> dateSeparators = {"/", ".", "-", " ", "/ ", ". ", "\u200F/", "\u5E74", ","};
    const std::vector<std::string> afterDate = {", ", " ", ",", ". ", "., ", " - ", " um ", ", \u200E", ",  ", ""};
    const std::vector<std::string> timeSeparators = {":", ".", "\uFF1A", "h", " "};
    const std::vector<std::string> afterTime = {"",      " ",     "\u202F", "\u00A0", " AM",    "\u202FPM", "\u202Fpm",
                                                " a.m.", " p. m.", " xyz",  " PM ",   "AM",     " \u0645",  " \u5348\u5F8C",
                                                ")",     " Uhr",  " h",     " -x",    " \"x\"", " AM-PM",   "\u0665",
                                                " a. m.", " p.  m.", " de la tarde", " nachm.", " a. m. x", " p.m",
                                                " a\u202Fm"};
    const std::vector<std::string> separators = {"] ", " - ", "- ", " -", ": ", ", ", " \u2013 ", "]", " ]  ", "] \u200E",
                                                 "]\u200F\u200E ", " -\u00A0", " - \u202F", "\t-\t", ""};
    const std::vector<std::string> bodies = {"Name: text", "\u200EAnna added", "", " ", "\u0645\u062D\u0645\u062F: hi",
                                             "\u00E9t\u00E9", "9 apples"};
    testsupport::XorShift next{0x2545F4914F6CDD1Dull};
    // Mostly pieces of a well-formed header (the first `good` of each list), now and then any.
    const auto pick = [&](const std::vector<std::string>& list, std::size_t good) -> const std::string& {
        return next(4) ? list[next(good)] : list[next(list.size())];
    };
    QuickWordCache words;
    int quickCount = 0;
    for (int round = 0; round < 150000; ++round) {
        std::string line = next(2) ? "[" : "";
        line += pick(numbers, 4) + pick(dateSeparators, 3);
        line += pick(numbers, 3) + pick(dateSeparators, 3);
        line += pick(numbers, 5) + pick(afterDate, 3);
        line += pick(numbers, 4) + pick(timeSeparators, 2) + pick({"00", "05", "59", "60"}, 4);
        if (next(2)) line += pick(timeSeparators, 2) + pick({"00", "17", "59", "60", "61", "5", "123"}, 5);
        line += pick(afterTime, 8) + pick(separators, 3) + pick(bodies, 3);
        for (std::size_t cut = 1; cut <= line.size(); ++cut) {
            expectSameAsGrammar(line.substr(0, cut), words, quickCount);
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(quickCount, 20000);  // the made-up lines do reach the quick reading
}

// The quick digit test answers as the look-up for every scalar, and the
// quick test of a line's start as the body tests' one.
TEST(WhatsAppQuickHeader, DigitTestsAnswerAsTheLookUp) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        ASSERT_EQ(isDecimalDigit(c), digitValue(c) >= 0) << static_cast<std::uint32_t>(c);
    }
    const std::vector<std::string> pieces = {"a",  " ",  "\u0436", "\u0663", "\u06F5", "\u0E52", "\u4E2D", "\uAC00",
                                             "7",  "\u202F", "\u07C3", "\xFF", "\xE0\xA5", "\xF0\x9D\x9F\x8E", "["};
    testsupport::XorShift next{0x9E3779B97F4A7C15ull};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (std::size_t k = 0, n = next(40); k < n; ++k) text += pieces[next(pieces.size())];
        const std::size_t from = next(text.size() + 1), to = from + next(text.size() - from + 1);
        ASSERT_EQ(digitNearStart(text, from, to),
                  hasDigitNearStart(text, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to)))
            << round;
    }
}

}  // namespace
