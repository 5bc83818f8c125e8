#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace snapwarden {

// What a library's database schema allowed to be read.
struct SchemaSummary {
    enum class Feature { albums, folders, captions, keywords, people, favourites, hidden, dates };
    static const std::vector<Feature>& allFeatures();

    // The sentence the user reads for a feature that could not be read.
    static std::string_view unavailableText(Feature feature);

    struct PhotosVersion {
        std::string text;
        bool isTested = false;
    };
    // The Photos version a Core Data model version stands for.
    static PhotosVersion photosVersion(std::optional<std::int64_t> modelVersion);

    // The summary of a result with no database behind it.
    static const SchemaSummary& unknown();

    std::optional<std::int64_t> modelVersion;
    std::string photosVersionText;
    bool isTestedVersion = false;
    std::string assetTable;
    std::vector<Feature> unavailable;

    bool isUnavailable(Feature feature) const;

    friend bool operator==(const SchemaSummary& a, const SchemaSummary& b);
};

std::string_view toString(SchemaSummary::Feature feature);
std::optional<SchemaSummary::Feature> featureFromString(std::string_view text);

void to_json(nlohmann::json& j, SchemaSummary::Feature feature);
void from_json(const nlohmann::json& j, SchemaSummary::Feature& feature);

}  // namespace snapwarden
