/*
 * Tests the normaliser for message handles. It strips a leading tel, mailto, sms or imessage
 * scheme in any letter case, removes format characters, trims and lowercases. In handles made of
 * phone characters it removes separators and any '+' that is not leading. The last test also
 * checks that its matching rules give the same answer as HandleIdentity for every case.
 */
#include <gtest/gtest.h>

#include "exhibit-engine/backup/HandleNormalizer.h"
#include "exhibit-engine/model/HandleIdentity.h"

using namespace courtleaf;

// The cases show when separators are removed. "12+34" loses its inner plus. "--", "+" and "call
// me" keep their characters because they hold no ASCII digits or hold letters. Arabic-Indic digits
// pass through unchanged, and "*" survives in a phone number.
TEST(HandleNormalizer, Normalises) {
    const std::pair<std::string, std::string> cases[] = {
        {"tel:+1 (555) 123-4567", "+15551234567"},
        {"MAILTO:Anna.B@Example.COM", "anna.b@example.com"},
        {"0044 20 7946 0000", "00442079460000"},
        {"12+34", "1234"},
        {"call me", "call me"},
        {"  Call Me ", "call me"},
        {"", ""},
        {"   ", ""},
        {"+", "+"},
        {"--", "--"},
        {"\u0661\u0662\u0663", "\u0661\u0662\u0663"},
        {"+1\u200E555\u200F1234", "+15551234"},
        {"555\u20111234", "5551234"},
        {"555\u2014(12)/34.5", "55512345"},
        {"sms:ABC", "abc"},
        {"imessage:+49 30", "+4930"},
        {"TEL:12*3", "12*3"},
        {"\uFEFFa@B.c", "a@b.c"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(HandleNormalizer::normalize(in), out) << in;
    // Pinning the separator count at 20 makes any added or removed separator show up here.
    EXPECT_EQ(HandleNormalizer::separators.size(), 20u);
}

TEST(HandleNormalizer, FormatCharactersSuffixesAndEmails) {
    EXPECT_EQ(HandleNormalizer::removingFormatCharacters("a\u200Eb\u202Ac\u2066d\uFEFF"), "abcd");
    EXPECT_EQ(HandleNormalizer::removingFormatCharacters(""), "");
    EXPECT_TRUE(HandleNormalizer::isEmail("a@b"));
    EXPECT_FALSE(HandleNormalizer::isEmail("ab"));
    // phoneSuffix keeps the last eight digits. "+1 555 123 4567" has the digits 15551234567,
    // giving "51234567". Seven digits are too few, and an email or text with letters gives none.
    EXPECT_EQ(HandleNormalizer::phoneSuffix("+1 555 123 4567"), "51234567");
    EXPECT_EQ(HandleNormalizer::phoneSuffix("1234567"), std::nullopt);
    EXPECT_EQ(HandleNormalizer::phoneSuffix("a@b.com"), std::nullopt);
    EXPECT_EQ(HandleNormalizer::phoneSuffix("call 12345678"), std::nullopt);
}

TEST(HandleNormalizer, MatchesFollowsTheModelsRules) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<std::string> code;
        bool same;
    };
    const Case cases[] = {
        {"+44 7700 900123", "+447700900123", std::nullopt, true},
        {"07700 900123", "+447700900123", std::string("44"), true},
        {"07700 900124", "+447700900123", std::string("44"), false},
        {"Anna@Example.com", "mailto:anna@example.com", std::nullopt, true},
        {"anna@example.com", "bob@example.com", std::nullopt, false},
        {"+15551234567", "+15551234568", std::string("1"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HandleNormalizer::matches(c.a, c.b, c.code), c.same) << c.a << " / " << c.b;
        // The same call must agree with HandleIdentity, so the two sets of rules cannot drift
        // apart.
        EXPECT_EQ(HandleNormalizer::matches(c.a, c.b, c.code), HandleIdentity::matches(c.a, c.b, c.code));
    }
}
