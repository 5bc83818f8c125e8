#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TextUnicode.h"

namespace t = platform::text;

TEST(TextUnicodeUnits, UTF16LengthsAndSlices) {
    const std::string text = "a\u00E9\U0001F600b";  // 1 + 1 + 2 + 1 units
    EXPECT_EQ(t::utf16Length(text), 5);
    EXPECT_EQ(t::utf16Length(""), 0);
    EXPECT_EQ(t::utf16Slice(text, 1, 4), "\u00E9\U0001F600");
    EXPECT_EQ(t::utf16Slice(text, -3, 99), text);                        // clamped
    EXPECT_EQ(t::utf16Slice(text, 4, 2), "");                             // empty when reversed
    EXPECT_EQ(t::utf16Slice(text, 2, 3), "\uFFFD");                       // half a surrogate pair
}

TEST(TextUnicodeUnits, GraphemeBoundariesAndClusters) {
    struct Case {
        std::string text;
        std::vector<std::int64_t> boundaries;
        std::vector<std::string> clusters;
    };
    const Case cases[] = {
        {"", {0}, {}},
        {"ab\r\nc", {0, 1, 2, 4, 5}, {"a", "b", "\r\n", "c"}},
        {"e\u0301x", {0, 2, 3}, {"e\u0301", "x"}},
        {"\U0001F469\u200D\U0001F4BB!", {0, 5, 6}, {"\U0001F469\u200D\U0001F4BB", "!"}},
        {"\U0001F1E9\U0001F1EA", {0, 4}, {"\U0001F1E9\U0001F1EA"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::graphemeBoundaries(c.text), c.boundaries) << c.text;
        const auto pieces = t::graphemeClusters(c.text);
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.clusters) << c.text;
    }
}

TEST(TextUnicodeUnits, ForEachScalarReadsAsScalarAt) {
    const std::string text = std::string("a\xC3\xA9") + "\xE2\x82" + "z";  // a, é, a cut sequence, z
    std::vector<char32_t> seen;
    std::vector<std::size_t> offsets, lengths;
    t::forEachScalar(text, [&](char32_t c, std::size_t at, std::size_t n) {
        seen.push_back(c);
        offsets.push_back(at);
        lengths.push_back(n);
    });
    EXPECT_EQ(seen, (std::vector<char32_t>{'a', 0xE9, 0xFFFD, 'z'}));
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 5}));
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 2, 1}));
}
