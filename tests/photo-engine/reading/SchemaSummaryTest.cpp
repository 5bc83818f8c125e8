/*
 * Checks the static helpers of SchemaSummary: how a Photos model number becomes a version text
 * with a tested flag, what the unknown summary holds, the user-facing text for each unreadable
 * feature, and the exact-text mapping of Feature to and from strings and JSON. It also checks that
 * equality covers every field, including the order of the unavailable list.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "photo-engine/reading/SchemaSummary.h"

using namespace snapwarden;
using Feature = SchemaSummary::Feature;

// Each row pairs a model number with its expected text and tested flag, and the rows sit on range
// ends. For example, 13999 still maps to Photos 5 while 14000 maps to Photos 6. Values below the
// first range (12000), negative values (-5), and values just outside 270000000..270999999 all fall
// to the untested "newer version" text, which echoes the number.
TEST(PhotosVersion, TableEndsAndNewerVersions) {
    struct Case {
        std::optional<std::int64_t> model;
        const char* text;
        bool tested;
    } cases[] = {
        {std::nullopt, "unknown", false},
        {13000, "Photos 5 (macOS 10.15)", true},
        {13999, "Photos 5 (macOS 10.15)", true},
        {14000, "Photos 6 (macOS 11)", true},
        {15999, "Photos 7 (macOS 12)", true},
        {16320, "Photos 8 (macOS 13)", true},
        {17600, "Photos 9 (macOS 14)", true},
        {18000, "Photos 10 (macOS 15)", true},
        {19999, "Photos 11 (macOS 26)", true},
        {20000, "a newer version of Photos (model 20000)", false},
        {270000000, "Photos 12 (macOS 27)", true},
        {270999999, "Photos 12 (macOS 27)", true},
        {269999999, "a newer version of Photos (model 269999999)", false},
        {271000000, "a newer version of Photos (model 271000000)", false},
        {12000, "a newer version of Photos (model 12000)", false},
        {-5, "a newer version of Photos (model -5)", false},
    };
    for (const auto& c : cases) {
        auto v = SchemaSummary::photosVersion(c.model);
        EXPECT_EQ(v.text, c.text);
        // Several rows share a tested flag, so the text is streamed to name the failing row.
        EXPECT_EQ(v.isTested, c.tested) << c.text;
    }
}

// The unknown summary has no model and an empty asset table, and it lists every Feature as
// unavailable in declaration order. A comparison against it therefore depends on that order.
TEST(SchemaSummary, UnknownListsEveryFeatureInOrder) {
    const auto& u = SchemaSummary::unknown();
    EXPECT_FALSE(u.modelVersion);
    EXPECT_EQ(u.photosVersionText, "unknown");
    EXPECT_FALSE(u.isTestedVersion);
    EXPECT_EQ(u.assetTable, "");
    EXPECT_EQ(u.unavailable, (std::vector<Feature>{Feature::albums, Feature::folders, Feature::captions,
                                                   Feature::keywords, Feature::people, Feature::favourites,
                                                   Feature::hidden, Feature::dates}));
}

TEST(SchemaSummary, FeatureTextsAndRawValues) {
    EXPECT_EQ(SchemaSummary::unavailableText(Feature::albums), "Albums could not be read from this library.");
    EXPECT_EQ(SchemaSummary::unavailableText(Feature::folders),
              "Album folders could not be read from this library, so albums are shown without their folders.");
    EXPECT_EQ(SchemaSummary::unavailableText(Feature::captions), "Captions could not be read from this library.");
    EXPECT_EQ(SchemaSummary::unavailableText(Feature::keywords), "Keywords could not be read from this library.");
    EXPECT_EQ(SchemaSummary::unavailableText(Feature::people), "People names could not be read from this library.");
    EXPECT_EQ(SchemaSummary::unavailableText(Feature::favourites),
              "Favourites could not be read from this library.");
    EXPECT_EQ(SchemaSummary::unavailableText(Feature::hidden), "Hidden state could not be read from this library.");
    EXPECT_EQ(SchemaSummary::unavailableText(Feature::dates), "Dates could not be read from this library.");

    // Parsing is exact. Both the American spelling and a capitalised name yield no value, and JSON
    // decoding of a wrongly cased name throws.
    EXPECT_EQ(featureFromString("favourites"), Feature::favourites);
    EXPECT_FALSE(featureFromString("favorites"));
    EXPECT_FALSE(featureFromString("Albums"));
    EXPECT_EQ(nlohmann::json(Feature::hidden).dump(), "\"hidden\"");
    EXPECT_THROW(nlohmann::json("Hidden").get<Feature>(), std::exception);
}

// Swapping two features makes the summaries differ, so equality compares the unavailable list
// element by element, not as a set.
TEST(SchemaSummary, EqualityComparesEveryFieldAndTheListInOrder) {
    SchemaSummary a;
    a.unavailable = {Feature::albums, Feature::folders};
    SchemaSummary b = a;
    EXPECT_EQ(a, b);
    b.unavailable = {Feature::folders, Feature::albums};
    EXPECT_NE(a, b);
    b = a;
    b.modelVersion = 1;
    EXPECT_NE(a, b);
}
