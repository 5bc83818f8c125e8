#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "photo-engine/reading/Album.h"
#include "photo-engine/reading/Asset.h"
#include "photo-engine/reading/DamageReport.h"
#include "photo-engine/reading/SchemaSummary.h"

namespace snapwarden {

// Everything learned from one Photos library in one read. Plain value.
struct LibrarySnapshot {
    std::filesystem::path libraryURL;
    std::string name;
    std::vector<Asset> assets;
    std::vector<Album> albums;
    std::vector<std::string> people;
    SchemaSummary schema;
    DamageReport damage;
    std::vector<std::string> notes;

    LibrarySnapshot() = default;
    LibrarySnapshot(std::filesystem::path libraryURL, std::string name);

    using AlbumMap = std::unordered_map<std::int64_t, Album>;

    // Every album by key; of two albums with one key the first stays.
    AlbumMap albumsByPK() const;

    // Display titles from the top folder down to the album itself, walking the
    // parents and stopping at the root, an unknown key or a key met before.
    // Callers asking for many paths pass the map once.
    std::vector<std::string> albumPath(const Album& album, const AlbumMap* albumsByPK = nullptr) const;

    // Albums (folders) of kind album (folder) that are not trashed, in order.
    std::vector<Album> userAlbums() const;
    std::vector<Album> userFolders() const;

    std::optional<Album> album(std::int64_t pk) const;

    friend bool operator==(const LibrarySnapshot& a, const LibrarySnapshot& b);
};

}  // namespace snapwarden
