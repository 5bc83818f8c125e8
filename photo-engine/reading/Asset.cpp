/*
 * Implements the Asset value: its constructor, the list of every LostDetail, the date plausibility
 * filter, field-by-field equality, and the text and JSON forms of Kind and LostDetail. The two
 * name tables pair each enum value with its text through the EnumText helpers, and the JSON forms
 * store exactly the texts toString returns. Changing a table therefore changes what stored
 * snapshots contain and what they decode to.
 */
#include "photo-engine/reading/Asset.h"

#include <array>
#include <cmath>
#include <utility>

#include "photo-engine/reading/EnumText.h"
#include "photo-engine/reading/TextEquality.h"

namespace snapwarden {

namespace {

// Entries follow each enum's declared order; these texts are what toString returns and JSON
// stores, so renaming one breaks reading earlier data.
constexpr std::array<std::string_view, 3> kindNames{"photo", "video", "other"};
constexpr std::array<std::string_view, 6> lostDetailNames{"originalName", "caption", "keywords",
                                                          "people",       "albums",  "dates"};

}  // namespace

Asset::Asset(std::int64_t pk, std::string uuid, std::string directory, std::string fileName)
    : pk(pk), uuid(std::move(uuid)), directory(std::move(directory)), fileName(std::move(fileName)) {}

// Built once on first call and returned by reference, in the enum's declared order, so callers may
// iterate it repeatedly without copying.
const std::vector<Asset::LostDetail>& Asset::allLostDetails() {
    static const std::vector<LostDetail> all{LostDetail::originalName, LostDetail::caption,
                                             LostDetail::keywords,     LostDetail::people,
                                             LostDetail::albums,       LostDetail::dates};
    return all;
}

// Both bounds are inclusive: a date exactly at earliestPlausibleSeconds is kept. NaN and
// infinities fail the isfinite test first. Example: -31,500,000,000 seconds is about 998 years
// before 2001 and passes, while one second earlier is dropped.
std::optional<platform::Date> Asset::plausibleDate(std::optional<platform::Date> date) {
    if (!date) return std::nullopt;
    double s = date->seconds;
    if (!std::isfinite(s) || s < earliestPlausibleSeconds || s > latestPlausibleSeconds)
        return std::nullopt;
    return date;
}

bool operator==(const Asset& a, const Asset& b) {
    using detail::sameText;
    using detail::sameTexts;
    // Every field takes part. Strings and string lists go through sameText and sameTexts, so
    // canonically equivalent Unicode compares equal. Dates, numbers, flags, the album key list and
    // the lostDetails set compare with ==, so album order matters.
    return a.pk == b.pk && sameText(a.uuid, b.uuid) && sameText(a.directory, b.directory) &&
           sameText(a.fileName, b.fileName) && sameText(a.originalFileName, b.originalFileName) &&
           sameText(a.title, b.title) && sameText(a.caption, b.caption) &&
           sameTexts(a.keywords, b.keywords) && sameTexts(a.people, b.people) &&
           a.isFavorite == b.isFavorite && a.isHidden == b.isHidden && a.isTrashed == b.isTrashed &&
           a.kind == b.kind && a.isLivePhoto == b.isLivePhoto && a.hasEdits == b.hasEdits &&
           a.dateCreated == b.dateCreated && a.dateModified == b.dateModified &&
           a.dateAdded == b.dateAdded && a.timeZoneOffset == b.timeZoneOffset &&
           a.latitude == b.latitude && a.longitude == b.longitude &&
           a.originalFileSize == b.originalFileSize && sameText(a.fingerprint, b.fingerprint) &&
           a.isReferenced == b.isReferenced && a.isSharedAlbumItem == b.isSharedAlbumItem &&
           a.isOnlyInCloud == b.isOnlyInCloud && sameText(a.referencedPath, b.referencedPath) &&
           sameTexts(a.referencedPartners, b.referencedPartners) &&
           a.expectsPartner == b.expectsPartner && a.albumPKs == b.albumPKs &&
           a.lostDetails == b.lostDetails && a.isRecoveredFile == b.isRecoveredFile;
}

std::string_view toString(Asset::Kind kind) { return detail::enumText(kindNames, kind); }

std::optional<Asset::Kind> assetKindFromString(std::string_view text) {
    return detail::enumFromText<Asset::Kind>(kindNames, text);
}

std::string_view toString(Asset::LostDetail d) { return detail::enumText(lostDetailNames, d); }

std::optional<Asset::LostDetail> lostDetailFromString(std::string_view text) {
    return detail::enumFromText<Asset::LostDetail>(lostDetailNames, text);
}

// Stores the same text toString gives. Decoding accepts only those texts and passes a label naming
// the type for when it cannot.
void to_json(nlohmann::json& j, Asset::Kind kind) { j = std::string(toString(kind)); }
void from_json(const nlohmann::json& j, Asset::Kind& kind) {
    kind = detail::enumFromJSON<Asset::Kind>(kindNames, j, "Asset.Kind");
}
void to_json(nlohmann::json& j, Asset::LostDetail d) { j = std::string(toString(d)); }
void from_json(const nlohmann::json& j, Asset::LostDetail& d) {
    d = detail::enumFromJSON<Asset::LostDetail>(lostDetailNames, j, "Asset.LostDetail");
}

}  // namespace snapwarden
