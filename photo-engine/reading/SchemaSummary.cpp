/*
 * Supplies the fixed data behind SchemaSummary: the feature list, the sentence shown for each
 * unreadable feature, the table that turns a Core Data model version into a Photos release name,
 * and the summary used when there is no database. Features convert to and from text and JSON
 * through one name table. Equality compares the text fields in canonical form, so strings that are
 * composed differently but are canonically equal count as the same.
 */
#include "photo-engine/reading/SchemaSummary.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "photo-engine/reading/EnumText.h"
#include "photo-engine/reading/TextEquality.h"

namespace snapwarden {

namespace {

// Listed in the order Feature declares its cases, which is also the order allFeatures returns.
constexpr std::array<std::string_view, 8> featureNames{"albums", "folders",    "captions", "keywords",
                                                       "people", "favourites", "hidden",   "dates"};

// A range of model versions with both ends included, and the release text shown for any version
// inside it.
struct VersionRange {
    std::int64_t first;
    std::int64_t last;
    std::string_view text;
};

// Model versions of the Photos releases the reader was tested with.
constexpr std::array<VersionRange, 8> testedVersions{{
    {13000, 13999, "Photos 5 (macOS 10.15)"},
    {14000, 14999, "Photos 6 (macOS 11)"},
    {15000, 15999, "Photos 7 (macOS 12)"},
    {16000, 16999, "Photos 8 (macOS 13)"},
    {17000, 17999, "Photos 9 (macOS 14)"},
    {18000, 18999, "Photos 10 (macOS 15)"},
    {19000, 19999, "Photos 11 (macOS 26)"},
    {270000000, 270999999, "Photos 12 (macOS 27)"},
}};

}  // namespace

// Built once on the first call and then returned by reference; the order follows Feature's
// declaration.
const std::vector<SchemaSummary::Feature>& SchemaSummary::allFeatures() {
    static const std::vector<Feature> all{Feature::albums,   Feature::folders, Feature::captions,
                                          Feature::keywords, Feature::people,  Feature::favourites,
                                          Feature::hidden,   Feature::dates};
    return all;
}

std::string_view SchemaSummary::unavailableText(Feature feature) {
    switch (feature) {
        case Feature::albums: return "Albums could not be read from this library.";
        case Feature::folders:
            return "Album folders could not be read from this library, so albums are shown without their "
                   "folders.";
        case Feature::captions: return "Captions could not be read from this library.";
        case Feature::keywords: return "Keywords could not be read from this library.";
        case Feature::people: return "People names could not be read from this library.";
        case Feature::favourites: return "Favourites could not be read from this library.";
        case Feature::hidden: return "Hidden state could not be read from this library.";
        case Feature::dates: return "Dates could not be read from this library.";
    }
    // Reached only for a value outside Feature's cases; it answers an empty view.
    return {};
}

// Walks the tested ranges in order and answers the first one that holds the version, marked as
// tested. For example, 16500 gives "Photos 8 (macOS 13)" as tested, while 20000 is in no range and
// gives "a newer version of Photos (model 20000)" as untested.
SchemaSummary::PhotosVersion SchemaSummary::photosVersion(std::optional<std::int64_t> modelVersion) {
    if (!modelVersion) return {"unknown", false};
    for (const auto& range : testedVersions)
        if (*modelVersion >= range.first && *modelVersion <= range.last) return {std::string(range.text), true};
    return {fmt::format("a newer version of Photos (model {})", *modelVersion), false};
}

// Built once, with every feature marked unavailable and with no model version or asset table.
const SchemaSummary& SchemaSummary::unknown() {
    static const SchemaSummary summary = [] {
        SchemaSummary s;
        s.photosVersionText = "unknown";
        s.unavailable = allFeatures();
        return s;
    }();
    return summary;
}

// A linear search over the unavailable list.
bool SchemaSummary::isUnavailable(Feature feature) const {
    return std::find(unavailable.begin(), unavailable.end(), feature) != unavailable.end();
}

// Text fields compare through sameText, so canonically equal spellings match; the unavailable
// lists must agree in order as well as in content.
bool operator==(const SchemaSummary& a, const SchemaSummary& b) {
    return a.modelVersion == b.modelVersion && detail::sameText(a.photosVersionText, b.photosVersionText) &&
           a.isTestedVersion == b.isTestedVersion && detail::sameText(a.assetTable, b.assetTable) &&
           a.unavailable == b.unavailable;
}

std::string_view toString(SchemaSummary::Feature f) { return detail::enumText(featureNames, f); }
std::optional<SchemaSummary::Feature> featureFromString(std::string_view text) {
    return detail::enumFromText<SchemaSummary::Feature>(featureNames, text);
}

void to_json(nlohmann::json& j, SchemaSummary::Feature f) { j = std::string(toString(f)); }
void from_json(const nlohmann::json& j, SchemaSummary::Feature& f) {
    f = detail::enumFromJSON<SchemaSummary::Feature>(featureNames, j, "SchemaSummary.Feature");
}

}  // namespace snapwarden
