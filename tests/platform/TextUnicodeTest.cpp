/*
 * Checks the scalar-level text helpers against one another and against expected values. Decoding
 * to scalars and re-encoding must equal repairUTF8's output. The tests also cover single-scalar
 * properties and decimal digit values, grapheme counts, horizontal trimming and lowercasing. The
 * regex search reports byte offsets, and integers are grouped under a scoped en_US ICU locale.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"
#include "platform/TextUnicode.h"
#include "support/ICULocale.h"

using namespace platform::text;

TEST(TextUnicode, ScalarsMatchTheRepair) {
    // Reading scalar by scalar gives exactly what the repair writes.
    const std::string inputs[] = {"", "abc", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "a\x80" "b", "\xE2\x82" "A",
                                  "\xF0\x9F\x98\xF0\x9F\x98\x80", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "\xED\xA0\x80",
                                  std::string("n\0l", 3)};
    for (const auto& in : inputs) {
        // toScalars must give one U+FFFD for each maximal invalid subpart, as repairUTF8 does. For
        // example, "\xE2\x82" "A" gives U+FFFD and 'A', which re-encode to the same four bytes.
        EXPECT_EQ(fromScalars(toScalars(in)), repairUTF8(in)) << testing::PrintToString(in);
        std::size_t bytes = 0;
        // Summing utf8Length over the scalars of repaired text must give its byte size:
        // "caf\xC3\xA9" gives 1 + 1 + 1 + 2 = 5.
        for (char32_t c : toScalars(repairUTF8(in))) bytes += utf8Length(c);
        EXPECT_EQ(bytes, repairUTF8(in).size());
    }
    std::string out;
    // appendUTF8 appends to the string it is given, so out starts empty to hold only this scalar.
    appendUTF8(out, 0xD800);  // a surrogate is written as U+FFFD
    EXPECT_EQ(out, "\xEF\xBF\xBD");
}

TEST(TextUnicode, PropertiesDigitsAndGraphemes) {
    EXPECT_TRUE(isAlphabetic(U'\u00E9'));
    EXPECT_TRUE(isAlphabetic(U'\u4E2D'));
    EXPECT_FALSE(isAlphabetic(U'1'));
    EXPECT_TRUE(isWhiteSpace(U'\u2028'));
    EXPECT_FALSE(isWhiteSpace(U'\u200B'));
    EXPECT_TRUE(isOtherLetter(U'\u05D0'));
    EXPECT_TRUE(isNonspacingMark(U'\u0301'));
    EXPECT_TRUE(isSpacingMark(U'\u0903'));
    EXPECT_TRUE(isFormatCategory(U'\u200E'));
    EXPECT_TRUE(isSpaceSeparator(U'\u3000'));
    EXPECT_TRUE(isUppercaseLetter(U'\u00C9'));
    EXPECT_TRUE(isCaselessLetter(U'\u0627'));
    EXPECT_FALSE(isCaselessLetter(U'a'));
    EXPECT_EQ(decimalDigitValue(U'7'), 7);
    EXPECT_EQ(decimalDigitValue(U'\u0669'), 9);   // Arabic-Indic nine
    EXPECT_EQ(decimalDigitValue(U'\u06F4'), 4);   // Persian four
    EXPECT_EQ(decimalDigitValue(U'\u096B'), 5);   // Devanagari five
    EXPECT_EQ(decimalDigitValue(U'\uFF13'), 3);   // full-width three
    EXPECT_EQ(decimalDigitValue(U'\u00B2'), -1);  // superscript two is a digit, not a decimal
    EXPECT_EQ(decimalDigitValue(U'a'), -1);
    EXPECT_EQ(graphemeCount("abc"), 3u);
    // e with a combining acute is one cluster, and the three emoji joined by zero-width joiners
    // are another, so the count is 2.
    EXPECT_EQ(graphemeCount("e\u0301\U0001F469\u200D\U0001F469\u200D\U0001F467"), 2u);
    EXPECT_EQ(graphemeCount("\r\n"), 1u);
    // Two clusters of e plus acute count as 2, within the limit even though they are four scalars.
    EXPECT_TRUE(graphemeCountAtMost("e\u0301e\u0301", 2));
    EXPECT_FALSE(graphemeCountAtMost("abc", 2));
    // Tab, ideographic space and no-break space are trimmed. The next line shows that line feeds
    // are not.
    EXPECT_EQ(trimHorizontalSpace("\t\u3000 a b \u00A0"), "a b");
    EXPECT_EQ(trimHorizontalSpace("\na\n"), "\na\n");
    EXPECT_EQ(lowercasedFast("ABC d"), "abc d");
    EXPECT_EQ(lowercasedFast("\u00C9T\u00C9"), "\u00E9t\u00E9");
    // The decomposed e plus U+0301 comes out composed as é after lowercasing.
    EXPECT_EQ(lowercasedNFC("E\u0301T\u00C9"), "\u00E9t\u00E9");
}

TEST(TextUnicode, RegexOnCodePointsAndGroupedIntegers) {
    const auto m = regexSearch("(\\] | - )[^:]{1,60}:( |$)", "[1/2/25, 10:00] Ann\u00E9: hi");
    ASSERT_TRUE(m);
    // The "] " alternative starts at byte 14 of "[1/2/25, 10:00]". The end offset counts é as two
    // bytes, so results are byte offsets into the UTF-8 text.
    EXPECT_EQ(m->first, 14u);
    EXPECT_EQ(m->second, std::string("[1/2/25, 10:00] Ann\u00E9: ").size());
    // An unparsable pattern gives no match rather than throwing.
    EXPECT_FALSE(regexSearch("x{", "x"));  // a bad pattern finds nothing
    EXPECT_FALSE(regexSearch("z", "abc"));
    // Grouping separators depend on the locale, so en_US is held for the rest of the test.
    testsupport::ScopedICULocale locale("en_US");
    EXPECT_EQ(groupedInteger(1204), "1,204");
    EXPECT_EQ(groupedInteger(0), "0");
    EXPECT_EQ(groupedInteger(-1234567), "-1,234,567");
}
