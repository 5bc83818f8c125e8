#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Date.h"

namespace snapwarden {

// One photo or video of a library snapshot. Plain value: copies are independent
// and nothing refers back to the database or files it came from.
struct Asset {
    enum class Kind { photo, video, other };

    // A detail the library once had for the item and that is known to be lost.
    enum class LostDetail { originalName, caption, keywords, people, albums, dates };
    static const std::vector<LostDetail>& allLostDetails();

    std::int64_t pk = 0;
    std::string uuid;
    std::string directory;  // relative to the originals folder, or absolute ("/..."); may be empty
    std::string fileName;
    std::optional<std::string> originalFileName;
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::vector<std::string> keywords;
    std::vector<std::string> people;
    bool isFavorite = false;
    bool isHidden = false;
    bool isTrashed = false;
    Kind kind = Kind::photo;
    bool isLivePhoto = false;
    bool hasEdits = false;
    std::optional<platform::Date> dateCreated;
    std::optional<platform::Date> dateModified;
    std::optional<platform::Date> dateAdded;
    std::optional<std::int64_t> timeZoneOffset;  // seconds east of UTC, as stored
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::int64_t> originalFileSize;
    std::optional<std::string> fingerprint;
    bool isReferenced = false;
    bool isSharedAlbumItem = false;
    bool isOnlyInCloud = false;
    std::optional<std::string> referencedPath;
    std::vector<std::string> referencedPartners;
    bool expectsPartner = false;
    std::vector<std::int64_t> albumPKs;
    std::set<LostDetail> lostDetails;
    bool isRecoveredFile = false;

    Asset() = default;
    Asset(std::int64_t pk, std::string uuid, std::string directory, std::string fileName);

    // The date when it lies from about 998 years before 2001 up to August 2200;
    // anything else (and non-finite values) is no date.
    static std::optional<platform::Date> plausibleDate(std::optional<platform::Date> date);

    static constexpr double earliestPlausibleSeconds = -31'500'000'000.0;
    static constexpr double latestPlausibleSeconds = 6'300'000'000.0;

    // Texts compare by canonical equivalence; every field counts.
    friend bool operator==(const Asset& a, const Asset& b);
};

std::string_view toString(Asset::Kind kind);
std::optional<Asset::Kind> assetKindFromString(std::string_view text);
std::string_view toString(Asset::LostDetail detail);
std::optional<Asset::LostDetail> lostDetailFromString(std::string_view text);

// Stored as their single raw text; decoding accepts exactly the raw texts.
void to_json(nlohmann::json& j, Asset::Kind kind);
void from_json(const nlohmann::json& j, Asset::Kind& kind);
void to_json(nlohmann::json& j, Asset::LostDetail detail);
void from_json(const nlohmann::json& j, Asset::LostDetail& detail);

}  // namespace snapwarden
