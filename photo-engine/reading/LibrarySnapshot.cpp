/*
 * Answers questions about one read library's albums: a map from key to album, the folder path of
 * an album, the untrashed albums and folders, and a lookup by key. albumsByPK builds the map that
 * albumPath walks. A caller that needs many paths builds the map once and passes it in; otherwise
 * each call builds its own. Equality compares every field, and the name, people and notes go
 * through the detail text helpers.
 */
#include "photo-engine/reading/LibrarySnapshot.h"

#include <unordered_set>
#include <utility>

#include "photo-engine/reading/TextEquality.h"

namespace snapwarden {

LibrarySnapshot::LibrarySnapshot(std::filesystem::path libraryURL, std::string name)
    : libraryURL(std::move(libraryURL)), name(std::move(name)) {}

LibrarySnapshot::AlbumMap LibrarySnapshot::albumsByPK() const {
    AlbumMap map;
    map.reserve(albums.size());
    // try_emplace leaves an existing entry alone, so a later album with a repeated key is ignored;
    // album() below also returns the first match.
    for (const auto& a : albums) map.try_emplace(a.pk, a);  // the first of a key stays
    return map;
}

std::vector<std::string> LibrarySnapshot::albumPath(const Album& album, const AlbumMap* byPK) const {
    AlbumMap built;
    if (!byPK) {
        built = albumsByPK();
        byPK = &built;
    }
    // Built bottom-up, reversed at the end.
    std::vector<std::string> path{album.displayTitle()};
    // Putting the album's own key in visited stops a parent chain that loops back to it. Example:
    // album 3 with parent folder 2, whose parent is root 1, collects [album, folder] and reverses
    // to [folder title, album title]; the root's title is never added.
    std::unordered_set<std::int64_t> visited{album.pk};
    const Album* current = &album;
    while (current->parentPK) {
        std::int64_t parentPK = *current->parentPK;
        if (visited.count(parentPK)) break;  // a loop
        auto it = byPK->find(parentPK);
        if (it == byPK->end() || it->second.kind.is(Album::Kind::Case::root)) break;
        path.push_back(it->second.displayTitle());
        visited.insert(parentPK);
        current = &it->second;
    }
    return {path.rbegin(), path.rend()};
}

std::vector<Album> LibrarySnapshot::userAlbums() const {
    std::vector<Album> result;
    for (const auto& a : albums)
        if (a.kind.is(Album::Kind::Case::album) && !a.isTrashed) result.push_back(a);
    return result;
}

std::vector<Album> LibrarySnapshot::userFolders() const {
    std::vector<Album> result;
    for (const auto& a : albums)
        if (a.kind.is(Album::Kind::Case::folder) && !a.isTrashed) result.push_back(a);
    return result;
}

std::optional<Album> LibrarySnapshot::album(std::int64_t pk) const {
    for (const auto& a : albums)
        if (a.pk == pk) return a;
    return std::nullopt;
}

bool operator==(const LibrarySnapshot& a, const LibrarySnapshot& b) {
    return a.libraryURL == b.libraryURL && detail::sameText(a.name, b.name) && a.assets == b.assets &&
           a.albums == b.albums && detail::sameTexts(a.people, b.people) && a.schema == b.schema &&
           a.damage == b.damage && detail::sameTexts(a.notes, b.notes);
}

}  // namespace snapwarden
