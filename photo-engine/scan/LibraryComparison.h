#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace snapwarden {

// What one scanned library (the source) has that another (the other) lacks or
// holds differently. Plain value.
struct LibraryComparison {
    // The kinds of difference of one matched photo, in the order reported.
    enum class AssetChange {
        caption,
        keywords,
        people,
        favourite,
        hidden,
        title,
        date,
        trashedInOther,
        originalMissingInOther,
    };
    static const std::vector<AssetChange>& allAssetChanges();

    struct ChangedAsset {
        std::int64_t sourcePK = 0;
        std::int64_t otherPK = 0;
        std::string name;
        std::vector<AssetChange> changes;  // never empty

        friend bool operator==(const ChangedAsset&, const ChangedAsset&) = default;
    };

    struct ChangedAlbum {
        std::int64_t sourcePK = 0;
        std::string title;                       // the source's folder path, joined with " / "
        std::optional<std::string> renamedFrom;  // the other's display title, when it differs
        std::optional<std::string> movedFrom;    // the other's parent path; empty for the top level
        int photosMissingInOther = 0;
        int photosOnlyInOther = 0;

        friend bool operator==(const ChangedAlbum&, const ChangedAlbum&) = default;
    };

    std::vector<std::int64_t> missingAssetPKs;
    int deletedHereOnlyCount = 0;
    int originalInCloudInOtherCount = 0;
    std::vector<ChangedAsset> changedAssets;
    int sameAssetCount = 0;
    int onlyInOtherAssetCount = 0;
    std::vector<std::int64_t> missingAlbumPKs;
    std::vector<std::int64_t> missingFolderPKs;
    std::vector<ChangedAlbum> changedAlbums;
    int sameAlbumCount = 0;
    int onlyInOtherAlbumCount = 0;
    int matchedByNameAndDate = 0;
    std::vector<std::string> cautions;

    friend bool operator==(const LibraryComparison&, const LibraryComparison&) = default;
};

std::string_view toString(LibraryComparison::AssetChange change);
std::optional<LibraryComparison::AssetChange> assetChangeFromString(std::string_view text);

// Coded as the raw text; decoding accepts exactly the raw texts.
void to_json(nlohmann::json& j, LibraryComparison::AssetChange change);
void from_json(const nlohmann::json& j, LibraryComparison::AssetChange& change);

}  // namespace snapwarden

template <>
struct std::hash<snapwarden::LibraryComparison::AssetChange> {
    std::size_t operator()(snapwarden::LibraryComparison::AssetChange change) const noexcept {
        return static_cast<std::size_t>(change);
    }
};
