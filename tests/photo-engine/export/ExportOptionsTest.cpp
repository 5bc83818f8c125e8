/*
 * Checks ExportOptions three ways: the defaults and equality of a built value, decoding of a JSON
 * object, and encoding followed by decoding again. Decoding needs all seven boolean keys as real
 * JSON booleans. It takes albumPKs as absent, null or an array of whole numbers in int64 range,
 * ignores keys it does not know, and throws ExportOptionsDecodingError for any other input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "photo-engine/export/ExportOptions.h"

using namespace snapwarden;

namespace {

// Every key at its default value but no closing brace, so decode can append more keys; passed
// alone it is the unterminated case in the refused list.
const std::string defaultsJSON =
    R"({"includeHidden": true, "includeTrashed": false, "includeSmallerCopies": true, "includeUnfiled": true,)"
    R"( "includeRecoveredFiles": true, "peopleAsKeywords": true, "includeOutsideFiles": false)";

// A non-empty body must start with a comma, because it follows the last default key.
ExportOptions decode(const std::string& body) { return ExportOptions::decode(defaultsJSON + body + "}"); }

}  // namespace

TEST(ExportOptions, DefaultsAndEquality) {
    ExportOptions o;
    EXPECT_TRUE(o.includeHidden);
    EXPECT_FALSE(o.includeTrashed);
    EXPECT_TRUE(o.includeSmallerCopies);
    EXPECT_TRUE(o.includeUnfiled);
    EXPECT_TRUE(o.includeRecoveredFiles);
    EXPECT_TRUE(o.peopleAsKeywords);
    EXPECT_FALSE(o.includeOutsideFiles);
    EXPECT_FALSE(o.albumPKs.has_value());

    ExportOptions none;
    none.albumPKs.emplace();
    EXPECT_NE(o, none);  // an empty choice is not "all albums"
    ExportOptions a, b;
    // A std::set orders its elements, so {3, 1, 2} and {1, 2, 3} are the same choice.
    a.albumPKs = std::set<std::int64_t>{3, 1, 2};
    b.albumPKs = std::set<std::int64_t>{1, 2, 3};
    EXPECT_EQ(a, b);
    b.peopleAsKeywords = false;
    EXPECT_NE(a, b);
}

TEST(ExportOptions, DecodesOnlyWhatFits) {
    EXPECT_EQ(decode(""), ExportOptions());
    EXPECT_EQ(decode(R"(, "albumPKs": null)"), ExportOptions());
    // "includeHidden " with a trailing space is an unknown key, so its value 3 is ignored instead
    // of refused.
    EXPECT_EQ(decode(R"(, "albumPKs": null, "unknown": [1], "includeHidden ": 3)"), ExportOptions());

    ExportOptions empty = decode(R"(, "albumPKs": [])");
    ASSERT_TRUE(empty.albumPKs.has_value());
    EXPECT_TRUE(empty.albumPKs->empty());
    EXPECT_NE(empty, ExportOptions());

    ExportOptions some = decode(R"(, "albumPKs": [5, -7, 5, 9223372036854775807, 2.0])");
    // Duplicates collapse, 2.0 counts as the whole number 2, and INT64_MAX is kept; 1.5 and
    // INT64_MAX + 1 are refused below.
    EXPECT_EQ(*some.albumPKs, (std::set<std::int64_t>{-7, 2, 5, 9223372036854775807LL}));

    const std::vector<std::string> refused = {
        R"({"includeHidden": true, "includeTrashed": false, "includeSmallerCopies": true, "includeUnfiled": true, "includeRecoveredFiles": true, "peopleAsKeywords": true})",
        R"({"includeHidden": 1, "includeTrashed": false, "includeSmallerCopies": true, "includeUnfiled": true, "includeRecoveredFiles": true, "peopleAsKeywords": true, "includeOutsideFiles": false})",
        R"({"includeHidden": "true", "includeTrashed": false, "includeSmallerCopies": true, "includeUnfiled": true, "includeRecoveredFiles": true, "peopleAsKeywords": true, "includeOutsideFiles": false})",
        defaultsJSON + R"(, "albumPKs": [1.5]})",
        defaultsJSON + R"(, "albumPKs": [9223372036854775808]})",
        defaultsJSON + R"(, "albumPKs": ["1"]})",
        defaultsJSON + R"(, "albumPKs": {"1": 1}})",
        defaultsJSON + R"(, "albumPKs": 1})",
        "[]",
        "not json",
        defaultsJSON,  // unterminated
    };
    for (const auto& text : refused) {
        EXPECT_THROW(ExportOptions::decode(text), ExportOptionsDecodingError) << text;
    }
    // If decode did not throw, the catch is skipped and nothing fails here; the loop above already
    // expects the throw.
    try {
        ExportOptions::decode(refused[0]);
    } catch (const ExportOptionsDecodingError& e) {
        EXPECT_EQ(e.which(), ExportOptionsDecodingError::Case::missingKey);
        EXPECT_EQ(e.message(), "The export choices lack \"includeOutsideFiles\".");
    }
}

TEST(ExportOptions, EncodesAndDecodesAgain) {
    ExportOptions o;
    auto j = nlohmann::json::parse(o.encode());
    EXPECT_FALSE(j.contains("albumPKs"));
    // Seven keys: the default leaves albumPKs out instead of writing null.
    EXPECT_EQ(j.size(), 7u);
    EXPECT_EQ(ExportOptions::decode(o.encode()), o);

    o.includeTrashed = true;
    o.peopleAsKeywords = false;
    o.albumPKs = std::set<std::int64_t>{-1, 42, INT64_MIN};
    EXPECT_EQ(ExportOptions::decode(o.encode()), o);
    // An empty set must come back as an empty set, not as no choice at all.
    o.albumPKs->clear();
    EXPECT_EQ(ExportOptions::decode(o.encode()), o);
}
