#include <gtest/gtest.h>

#include "exhibit-engine/backup/HandleNormalizer.h"

using namespace courtleaf;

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
    EXPECT_EQ(HandleNormalizer::separators.size(), 20u);
}

TEST(HandleNormalizer, FormatCharactersSuffixesAndEmails) {
    EXPECT_EQ(HandleNormalizer::removingFormatCharacters("a\u200Eb\u202Ac\u2066d\uFEFF"), "abcd");
    EXPECT_EQ(HandleNormalizer::removingFormatCharacters(""), "");
    EXPECT_TRUE(HandleNormalizer::isEmail("a@b"));
    EXPECT_FALSE(HandleNormalizer::isEmail("ab"));
    EXPECT_EQ(HandleNormalizer::phoneSuffix("+1 555 123 4567"), "51234567");
    EXPECT_EQ(HandleNormalizer::phoneSuffix("1234567"), std::nullopt);
    EXPECT_EQ(HandleNormalizer::phoneSuffix("a@b.com"), std::nullopt);
    EXPECT_EQ(HandleNormalizer::phoneSuffix("call 12345678"), std::nullopt);
}
