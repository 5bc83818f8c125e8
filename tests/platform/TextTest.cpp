#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

using namespace platform::text;

namespace {
const std::string kFFFD = "\xEF\xBF\xBD";
}

TEST(Text, RepairReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::string R = kFFFD;
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},              // U+1F600
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},              // U+10FFFF
        {"a\x80" "b", "a" + R + "b"},                          // lone continuation
        {"\xC0\xAF", R + R},                                   // overlong, never valid leads
        {"\xC1\xBF", R + R},
        {"\xE0\x80\xAF", R + R + R},                           // overlong 3-byte
        {"\xED\xA0\x80", R + R + R},                           // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},                   // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xFF", R},
        {"\xE2\x82", R},                                       // truncated at the end
        {"\xE2\x82" "A", R + "A"},                             // truncated sequence is one subpart
        {"\xF0\x9F\x98" "x", R + "x"},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},  // Unicode's example
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUTF8(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(isValidUTF8(c.in), c.in == c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(isValidUTF8(repairUTF8(c.in)));
    }
}

TEST(Text, NormalisationFormsAndCanonicalEquality) {
    const std::string composed = "Caf\xC3\xA9";        // U+00E9
    const std::string decomposed = "Cafe\xCC\x81";     // e + U+0301
    EXPECT_EQ(nfc(decomposed), composed);
    EXPECT_EQ(nfd(composed), decomposed);
    EXPECT_EQ(nfc(composed), composed);
    EXPECT_TRUE(canonicallyEqual(composed, decomposed));
    EXPECT_FALSE(canonicallyEqual(composed, "Cafe"));
    // Canonical reordering of combining marks: dot below (220) before dot above (230).
    EXPECT_TRUE(canonicallyEqual("q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"));
    // Compatibility forms are not canonical: the "fi" ligature stays.
    EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));
    EXPECT_EQ(nfc("bad\xFF"), "bad" + kFFFD);
}

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  Holiday  ", "Holiday"},
        {"\t\r\n Holiday\n", "Holiday"},
        {"\xC2\xA0\xE3\x80\x80Holiday\xE2\x80\xA8\xC2\x85", "Holiday"},  // NBSP, ideographic space, LS, NEL
        {"\xE2\x80\x83 a b \xE2\x80\xA9", "a b"},                          // em space, PS
        {" \n\t ", ""},
        {"", ""},
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not white space
        {"inner  \n space", "inner  \n space"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.out) << c.in;
}

TEST(Text, LowercasesInTheRootLocale) {
    EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89 ABC"), "\xC3\xA9t\xC3\xA9 abc");
    EXPECT_EQ(lowercased("I"), "i");  // not the Turkish dotless i
    EXPECT_EQ(lowercased("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1");
}
