/*
 * Checks VantorHash against fixed vectors: contentHash of a list of optional parts, written as
 * lowercase hex without zero padding, and shortID as the first eight hex digits of SHA-256.
 */
#include <gtest/gtest.h>

#include "recovery-engine/sources/VantorHash.h"

using vantor::VantorHash::contentHash;
using vantor::VantorHash::shortID;

TEST(VantorHash, ContentHashVectors) {
    struct Case {
        std::vector<std::optional<std::string>> parts;
        const char* hash;
    };
    // The cases cover no parts, one text, one empty text, one absent part, and the byte string
    // that an absent part is hashed as.
    const Case cases[] = {
        {{}, "cbf29ce484222325"},
        {{"abc"}, "fc182483ee0806dc"},
        {{""}, "af64724c8602eb6e"},
        {{std::nullopt}, "fb009966d9dbc354"},
        {{std::string("\x01nil")}, "fb009966d9dbc354"},  // an absent part is hashed as U+0001 "nil"
        {{"0"}, "7fbc907b4bc9bf0"},                      // below 2^60: 15 digits, not padded
    };
    for (const Case& c : cases) EXPECT_EQ(contentHash(c.parts), c.hash);
}

// The hash keeps part boundaries: moving the split, or adding an empty part, gives a different
// hash.
TEST(VantorHash, TheSplitBetweenPartsCounts) {
    EXPECT_NE(contentHash({"ab", "c"}), contentHash({"a", "bc"}));
    EXPECT_NE(contentHash({""}), contentHash({}));
    EXPECT_NE(contentHash({"", ""}), contentHash({""}));
}

TEST(VantorHash, ShortIDIsTheStartOfSHA256) {
    EXPECT_EQ(shortID("abc"), "ba7816bf");
    EXPECT_EQ(shortID("alice|Macintosh HD"), "b0d51af4");
    EXPECT_EQ(shortID("alice|"), "72a9b99a");
}
