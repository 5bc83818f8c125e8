/*
 * Tests UTF-16-indexed length and slicing of UTF-8 text, and grapheme boundaries given as UTF-16
 * offsets together with their clusters. It also checks the scalars, byte offsets and byte lengths
 * that forEachScalar reports. Finally, lowercasedNFC and lowercasedFast are compared with ICU's
 * root-locale lowercasing, with NFC added for the former. The comparison covers every first-plane
 * scalar, every seventh scalar of the next two planes, and some multi-scalar sequences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/TextUnicode.h"

namespace t = platform::text;

TEST(TextUnicodeUnits, UTF16LengthsAndSlices) {
    const std::string text = "a\u00E9\U0001F600b";  // 1 + 1 + 2 + 1 units
    // a and é take one unit each, U+1F600 takes a surrogate pair of two, and b takes one: 5 in
    // all.
    EXPECT_EQ(t::utf16Length(text), 5);
    EXPECT_EQ(t::utf16Length(""), 0);
    EXPECT_EQ(t::utf16Slice(text, 1, 4), "\u00E9\U0001F600");
    // Bounds outside 0..5 are clamped, so the whole text comes back.
    EXPECT_EQ(t::utf16Slice(text, -3, 99), text);                        // clamped
    // A start past the end gives an empty string, not an error.
    EXPECT_EQ(t::utf16Slice(text, 4, 2), "");                             // empty when reversed
    // Units 2..3 hold only the high surrogate of U+1F600, which comes out as U+FFFD.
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
    // The cut E2 82 sequence is reported as one U+FFFD spanning both bytes at offset 3, so z
    // starts at 5.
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

namespace {

// Lowercasing in the root locale, then NFC, all through ICU strings.
std::string referenceLowerNFC(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // The root locale keeps language-specific rules, such as Turkish dotless i, out of the
    // reference.
    u.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString composed = icu::Normalizer2::getNFCInstance(status)->normalize(u, status);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

}  // namespace

// The short cuts for text that lowercasing keeps agree with ICU on every
// scalar of the first plane, on samples of the others and on sequences.
TEST(TextUnicodeUnits, LowercaseShortCutsAgreeWithICU) {
    std::vector<std::string> texts;
    // The step is 1 below U+10000 and 7 above, so every first-plane scalar and every seventh
    // scalar up to U+2FFFF is tried.
    for (char32_t c = 1; c < 0x30000; c += c < 0x10000 ? 1 : 7) {
        // Surrogates are skipped because appendUTF8 writes them as U+FFFD rather than as
        // themselves.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string s;
        t::appendUTF8(s, c);
        // Each scalar is tried after an ASCII letter and before one, so context-sensitive
        // lowercasing is tested on both sides.
        texts.push_back("a" + s);
        texts.push_back(s + "x");
    }
    // These sequences mix lowercasing with composition: combining marks, Hangul jamo, capital
    // sigmas, dotted capital I, the Kelvin sign and marks needing reordering.
    for (const char* s : {"e\u0301", "\u1100\u1161\u11A8", "\u03A3\u03A3 \u03C3\u03A3", "\u0130i", "\u212A\u0301",
                          "<\u0338", "\u0061\u0323\u0302", "\u0430\u0431\u0432 \u4F60\u597D", "\U0001D400\U00010400"})
        texts.push_back(s);
    for (const auto& text : texts) {
        const std::string expected = referenceLowerNFC(text);
        ASSERT_EQ(t::lowercasedNFC(text), expected) << text;
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
        u.toLower(icu::Locale::getRoot());
        std::string lowered;
        u.toUTF8String(lowered);
        // lowercasedFast is held to ICU lowercasing alone, without normalisation.
        ASSERT_EQ(t::lowercasedFast(text), lowered) << text;
    }
}
