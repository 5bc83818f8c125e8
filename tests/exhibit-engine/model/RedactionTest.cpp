/*
 * Exercises the redaction model: RedactionMatcher's term validation and Unicode-aware matching,
 * GraphemeRanges' widening of ranges to whole graphemes, each step of refreshed(),
 * RedactionLocator's search and its building of Redaction values, and the SHA-256 hex helpers.
 * Matcher and grapheme ranges are {start, length} in UTF-16 units, while TextRange values read as
 * {start, end}.
 */
#include <gtest/gtest.h>

#include "exhibit-engine/model/GraphemeRanges.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "platform/TextUnicode.h"

using namespace courtleaf;
using platform::Date;
using Ranges = std::vector<GraphemeRanges::Range>;
using Strings = std::vector<std::string>;

namespace {

// Builds a message with GUID G1 and the given text; the GUID later appears in a redaction's
// messageID.
Message messageWith(std::string text, std::optional<std::string> recovered = std::nullopt) {
    Message m("macMessages:1", std::string("G1"), Date{0}, std::nullopt, std::nullopt, std::nullopt, Participant{},
              false, Service::iMessage, std::move(text), {}, false, false, {}, std::nullopt, SourceKind::macMessages);
    m.recoveredText = std::move(recovered);
    return m;
}

TEST(RedactionTest, WordValidation) {
    struct Case {
        std::string word;
        std::optional<std::string_view> reason;
    } cases[] = {
        {"", RedactionMatcher::emptyReason},
        {"  ", RedactionMatcher::emptyReason},
        {"\u200B", RedactionMatcher::invisibleReason},
        {"\u200E\u200F", RedactionMatcher::invisibleReason},
        {" \u200B ", RedactionMatcher::invisibleReason},
        {"\u0301", RedactionMatcher::accentsReason},
        {"Ann", std::nullopt},
        {"\u061C", RedactionMatcher::invisibleReason},
    };
    for (const Case& c : cases) {
        const auto reason = RedactionMatcher::rejectionReason(c.word);
        EXPECT_EQ(reason.has_value(), c.reason.has_value()) << c.word;
        if (reason && c.reason) {
            EXPECT_EQ(*reason, *c.reason) << c.word;
        }
    }
    EXPECT_FALSE(RedactionMatcher::isInvisible(0xAC));
    EXPECT_TRUE(RedactionMatcher::isInvisible(0xAD));
    EXPECT_TRUE(RedactionMatcher::isInvisible(0x200D));
    EXPECT_EQ(RedactionMatcher::visibleCharacters(" A\u200Bnn "), "Ann");

    const RedactionMatcher m({"Smith", "SMITH", "", "ann", "Anna", "\u200B"});
    // Rejected words are set aside, SMITH is dropped as a case-insensitive repeat of Smith, and
    // the survivors come out as Smith, Anna, ann rather than in input order.
    EXPECT_EQ(m.terms, (Strings{"Smith", "Anna", "ann"}));
    ASSERT_EQ(m.rejected.size(), 2u);
    EXPECT_EQ(m.rejected[0].term, "");
    EXPECT_EQ(m.rejected[1].term, "\u200B");
    EXPECT_EQ(m.rejected[1].reason, RedactionMatcher::invisibleReason);
    // keys runs parallel to terms and holds each term as lower-cased code points, so keys[1]
    // belongs to Anna.
    EXPECT_EQ(m.keys[1], (std::vector<std::uint32_t>{'a', 'n', 'n', 'a'}));
}

TEST(RedactionTest, MatchRanges) {
    struct Case {
        const char* what;
        Strings words;
        std::string text;
        Ranges expected;
    } cases[] = {
        {"case", {"smith"}, "Mr SMITH and smith", {{3, 5}, {13, 5}}},
        {"precomposed", {"cafe"}, "Caf\u00E9!", {{0, 4}}},
        {"capitals", {"cafe"}, "CAFE", {{0, 4}}},
        {"combining accent", {"cafe"}, "cafe\u0301 au lait", {{0, 5}}},
        {"accented word", {"caf\u00E9"}, "CAFE", {{0, 4}}},
        {"fullwidth", {"abc"}, "x\uFF21\uFF22\uFF23y", {{1, 3}}},
        {"soft hyphen inside", {"secret"}, "sec\u00ADret", {{0, 7}}},
        {"joiner inside", {"secret"}, "se\u200Dcret", {{0, 7}}},
        {"non-overlapping and merged", {"aa"}, "aaaa", {{0, 4}}},
        {"three letters: once", {"aa"}, "aaa", {{0, 2}}},
        {"overlapping keys merged", {"Ann Lee", "Lee"}, "Ann Lee", {{0, 7}}},
        {"emoji sequence covered whole", {"\U0001F44D"}, "ok \U0001F44D\U0001F3FD!", {{3, 4}}},
        {"joiner sequence", {"\U0001F469"}, "\U0001F469\u200D\U0001F4BB", {{0, 5}}},
        {"astral counted as two units", {"x"}, "\U0001F600x", {{2, 1}}},
        {"no match", {"zzz"}, "abc", {}},
        {"key longer than text", {"abcd"}, "abc", {}},
        {"empty text", {"a"}, "", {}},
        {"no keys", {""}, "abc", {}},
        {"text of invisibles", {"a"}, "\u200B\u200B", {}},
        {"kelvin sign", {"k"}, "\u212A", {{0, 1}}},
        {"german sharp s", {"strasse"}, "Stra\u00DFe", {{0, 6}}},
        {"halfwidth katakana", {"\u30AB"}, "\uFF76", {{0, 1}}},
        {"CJK", {"\u6771\u4EAC"}, "\u6211\u5728\u6771\u4EAC", {{2, 2}}},
        {"long key", {std::string(20, 'a')}, std::string(45, 'a'), {{0, 40}}},
        {"long and short keys", {std::string(17, 'b') + "c", "bc"}, "x" + std::string(17, 'b') + "c", {{1, 18}}},
    };
    // Hits are widened to whole graphemes and adjacent hits merge: "aa" in "aaaa" gives {0, 2} and
    // {2, 2}, which join into {0, 4}, while "aaa" leaves one a over, and twenty a's match
    // forty-five twice for {0, 40}.
    for (const Case& c : cases) EXPECT_EQ(RedactionMatcher(c.words).matchRanges(c.text), c.expected) << c.what;
    EXPECT_TRUE(RedactionMatcher({"ann"}).hasMatch("ANN"));
    // The static helper returns TextRange values, here {2, 5} as start and end of ANN in "x ANN".
    EXPECT_EQ(RedactionMatcher::ranges({"ann"}, "x ANN"), (std::vector<TextRange>{{2, 5}}));
}

TEST(RedactionTest, GraphemeRanges) {
    const std::string text = "e\u0301x\U0001F600\r\n";
    // Units are e at 0, the accent at 1, x at 2, the astral character at 3-4 and CR LF at 5-6; CR
    // LF is one grapheme, giving boundaries 0, 2, 3, 5, 7.
    EXPECT_EQ(GraphemeRanges::boundaries(text), (std::vector<std::int64_t>{0, 2, 3, 5, 7}));
    EXPECT_EQ(GraphemeRanges::boundaries("a\r\nb"), (std::vector<std::int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(GraphemeRanges::expand({{1, 1}}, text), (Ranges{{0, 2}}));
    EXPECT_EQ(GraphemeRanges::expand({{4, 0}}, text), Ranges{});
    // Ranges are clipped first: {-3, 4} keeps units 0 to 1 and widens to {0, 2}, and {6, 100} is
    // cut at 7 and widens to the CR LF grapheme {5, 2}.
    EXPECT_EQ(GraphemeRanges::expand({{-3, 4}, {6, 100}}, text), (Ranges{{0, 2}, {5, 2}}));
    // A range ending before 0, one starting at the end of the text and a negative length all yield
    // nothing.
    EXPECT_EQ(GraphemeRanges::expand({{-3, 2}, {7, 1}, {2, -1}}, text), Ranges{});
    // Input order does not matter: the three widen to {3, 2}, {0, 2} and {2, 1}, which touch and
    // merge into {0, 5}.
    EXPECT_EQ(GraphemeRanges::expand({{3, 1}, {0, 1}, {2, 1}}, text), (Ranges{{0, 5}}));
    // Start plus length would exceed INT64_MAX here, and the expected result is empty.
    EXPECT_EQ(GraphemeRanges::expand({{INT64_MAX - 1, INT64_MAX}}, text), Ranges{});
    EXPECT_EQ(GraphemeRanges::expand({{0, 1}}, ""), Ranges{});
    EXPECT_EQ(GraphemeRanges::replacing({{0, 2}, {3, 2}}, text, "[Redacted]"), "[Redacted]x[Redacted]\r\n");
    EXPECT_EQ(GraphemeRanges::replacing({}, text, "[R]"), text);
}

TEST(RedactionTest, RefreshedThroughEverySubStep) {
    const Message m = messageWith("Call Ann at home");
    // This is the hash a re-validated redaction is expected to record.
    const std::string hash = textSHA256(m.visibleText());
    {  // 1: words only, found
        // The third constructor argument says whether text is redacted and the fourth whether
        // attachments are, as the outputs below show.
        Redaction r(m, {}, true, true);
        r.terms = {"ann"}, r.wordsOnly = true;
        auto [out, dropped] = refreshed(r, m);
        EXPECT_FALSE(dropped);
        // Ann covers units 5 to 8 of "Call Ann at home", so the word search becomes a fixed range
        // and wordsOnly is cleared.
        EXPECT_EQ(out.ranges.values(), (std::vector<TextRange>{{5, 8}}));
        EXPECT_TRUE(out.redactText);
        EXPECT_FALSE(out.wordsOnly);
        EXPECT_EQ(out.textSHA256, hash);
        EXPECT_TRUE(out.redactAttachments);
    }
    {  // 1: words only, no longer found
        Redaction r(m, {}, true, false);
        r.terms = {"bob"}, r.wordsOnly = true;
        auto [out, dropped] = refreshed(r, m);
        EXPECT_FALSE(dropped);
        // Nothing found clears redactText instead of dropping the redaction.
        EXPECT_TRUE(out.ranges.empty());
        EXPECT_FALSE(out.redactText);
        EXPECT_EQ(out.textSHA256, hash);
        EXPECT_FALSE(out.wordsOnly);
    }
    {  // 2: text not redacted, or no ranges: unchanged
        Redaction r(m, {{0, 99}}, false, false);
        EXPECT_EQ(refreshed(r, m).first, r);
        Redaction whole(m, {}, true, false);
        EXPECT_EQ(refreshed(whole, m).first, whole);
    }
    {  // 3: matching hash: unchanged even beyond the text
        Redaction r(m, {{0, 999}}, true, false);
        r.textSHA256 = hash;
        EXPECT_EQ(refreshed(r, m), std::make_pair(r, false));
        EXPECT_EQ(r.refreshed(m), std::make_pair(r, false));
    }
    {  // 4: stale hash with terms: found again
        Redaction r(m, {{0, 3}}, true, false);
        r.terms = {"home"}, r.textSHA256 = "stale";
        auto [out, dropped] = refreshed(r, m);
        EXPECT_FALSE(dropped);
        EXPECT_EQ(out.ranges.values(), (std::vector<TextRange>{{12, 16}}));
        EXPECT_EQ(out.textSHA256, hash);
    }
    {  // 4 → 6: terms no longer found
        Redaction r(m, {{0, 3}}, true, false);
        r.terms = {"work"};
        auto [out, dropped] = refreshed(r, m);
        // dropped is reported even though redactText stays true and the terms are kept; only the
        // ranges are emptied.
        EXPECT_TRUE(dropped);
        EXPECT_TRUE(out.ranges.empty());
        EXPECT_TRUE(out.redactText);
        EXPECT_EQ(out.textSHA256, hash);
        EXPECT_EQ(out.terms, Strings{"work"});
    }
    {  // 5: no terms, no hash, fits exactly: kept; one unit further: dropped
        Redaction fits(m, {{0, 16}}, true, false);
        EXPECT_EQ(refreshed(fits, m), std::make_pair(fits, false));
        Redaction beyond(m, {{0, 17}}, true, false);
        EXPECT_TRUE(refreshed(beyond, m).second);
    }
    {  // 5 → 6: stale hash, no terms, even when the ranges fit
        Redaction r(m, {{0, 4}}, true, false);
        r.textSHA256 = "stale";
        auto [out, dropped] = refreshed(r, m);
        EXPECT_TRUE(dropped);
        EXPECT_TRUE(out.ranges.empty());
    }
}

TEST(RedactionTest, Locator) {
    Message m = messageWith("Ann said hi", std::string("Ann said hi"));
    // The empty earlier version and the empty reaction yield no hits, so the places below point at
    // the second entry of each.
    m.previousVersions = {{std::nullopt, ""}, {std::nullopt, "ann?"}};
    m.reactions = {"", "Liked by Ann"};
    auto found = RedactionLocator::matches(Strings{"ann"}, m);
    using K = RedactionLocator::Place::Kind;
    ASSERT_EQ(found.size(), 3u);  // recoveredText equals text: not searched
    EXPECT_EQ(found[0].place.kind, K::text);
    EXPECT_EQ(found[0].ranges, (std::vector<TextRange>{{0, 3}}));
    EXPECT_EQ(found[1].place, (RedactionLocator::Place{K::earlierVersion, 1}));
    EXPECT_EQ(found[2].place, (RedactionLocator::Place{K::reaction, 1}));
    m.recoveredText = "ann ann";
    EXPECT_EQ(RedactionLocator::hitCounts(Strings{"ann"}, m), (std::pair<std::size_t, std::size_t>{3, 1}));
    EXPECT_TRUE(RedactionLocator::matches(Strings{"\u200B"}, m).empty());
    EXPECT_EQ(RedactionLocator::matches("said", m).size(), 1u);

    const Message text = messageWith("hi \U0001F600 Ann Ann");
    const Redaction selected =
        RedactionLocator::redaction(std::vector<TextRange>{{6, 9}, {-1, 2}, {10, 13}, {3, 3}, {0, 99}, {5, 6}}, text, true);
    EXPECT_EQ(selected.messageID, "guid:G1");
    EXPECT_EQ(selected.terms, Strings{"Ann"});  // " " is refused, the repeat is dropped
    // Stored ranges are the given ones, except that the negative start is raised to 0; the empty
    // {3, 3} and the overlong {0, 99} are kept as passed.
    EXPECT_EQ(selected.ranges.values(),
              (std::vector<TextRange>{{6, 9}, {0, 2}, {10, 13}, {3, 3}, {0, 99}, {5, 6}}));
    // The hash is taken of the text at selection time, which later lets refreshed() decide whether
    // the stored ranges still apply.
    EXPECT_EQ(selected.textSHA256, textSHA256(text.text));
    EXPECT_TRUE(selected.redactAttachments);
    EXPECT_FALSE(selected.wordsOnly);

    const Redaction words = RedactionLocator::redaction(Strings{"Ann", " ", "Ann", "\u200B"}, text, false);
    // Refused words are dropped, but unlike selection from ranges the repeated Ann is kept.
    EXPECT_EQ(words.terms, (Strings{"Ann", "Ann"}));
    EXPECT_TRUE(words.wordsOnly);
    EXPECT_TRUE(words.ranges.empty());
}

TEST(RedactionTest, TextDigest) {
    EXPECT_EQ(textSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(textSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::array<std::uint8_t, 32> digest{};
    digest[0] = 0x0A, digest[31] = 0xFF;
    // Each byte becomes two zero-padded hex digits, so 0x0A prints as 0a and the thirty zero bytes
    // as sixty zeros.
    EXPECT_EQ(sha256Hex(digest), "0a" + std::string(60, '0') + "ff");
}

}  // namespace
