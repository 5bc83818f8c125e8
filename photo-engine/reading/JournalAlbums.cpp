// The merge of a rebuilt database's snapshot with the change journals' one:
// whichever knows more album entries is the base, and it gains what only the
// other knew.
#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "photo-engine/reading/LibraryReader.h"

namespace snapwarden {

namespace {

// Only ASCII a–z change, so UUIDs from the two snapshots match regardless of letter case; all
// other bytes pass through.
std::string upper(const std::string& uuid) {
    std::string text = uuid;
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Hands out keys above every key of the base. A damaged database can hold the
// greatest 64-bit key, so counting up must not overflow: from then on the
// smallest positive keys that nothing uses are taken.
class KeySource {
public:
    // Every asset and album key of the base goes into `used`. With an empty base the greatest
    // stays 0, so counting begins at 1.
    explicit KeySource(const LibrarySnapshot& base) {
        std::int64_t greatest = 0;
        for (const auto& asset : base.assets) {
            greatest = std::max(greatest, asset.pk);
            used.insert(asset.pk);
        }
        for (const auto& album : base.albums) {
            greatest = std::max(greatest, album.pk);
            used.insert(album.pk);
        }
        // Example: if some base key is INT64_MAX, counting is off from the start and take() fills
        // gaps upward from 1.
        counting = greatest < std::numeric_limits<std::int64_t>::max();
        if (counting) next = greatest + 1;
    }

    // Counting hands out `next` and turns itself off after giving out INT64_MAX, so ++next never
    // overflows. Gap mode then skips every key in `used`. Each key taken is recorded, so neither
    // mode repeats a key.
    std::int64_t take() {
        if (counting) {
            const std::int64_t key = next;
            used.insert(key);
            if (key == std::numeric_limits<std::int64_t>::max())
                counting = false;
            else
                ++next;
            return key;
        }
        while (used.count(gap)) ++gap;
        used.insert(gap);
        return gap;
    }

private:
    std::unordered_set<std::int64_t> used;
    bool counting = true;
    std::int64_t next = 1;
    std::int64_t gap = 1;
};

// emplace leaves an existing entry in place, so among duplicate keys the first one seen wins.
template <class Map, class Key, class Value>
void keepFirst(Map& map, const Key& key, const Value& value) {
    map.emplace(key, value);
}

}  // namespace

// Only non-trashed albums of kind album count, and an album's repeated entries each count once
// more.
std::int64_t LibraryReader::userAlbumEntryCount(const LibrarySnapshot& snapshot) {
    std::int64_t count = 0;
    for (const auto& album : snapshot.albums)
        if (album.kind.is(Album::Kind::Case::album) && !album.isTrashed)
            count += static_cast<std::int64_t>(album.assetPKs.size());
    return count;
}

// Both snapshots are only read; the result is a copy of the chosen base with the other's
// additions.
LibrarySnapshot LibraryReader::mergeJournalAlbums(const LibrarySnapshot& rebuilt, const LibrarySnapshot& journals) {
    // A lost database yields the journals' snapshot as it is, plus the rebuild's method text in
    // its notes when that text mentions "SQLite tool".
    if (rebuilt.damage.severity == DamageReport::Severity::databaseLost) {
        LibrarySnapshot result = journals;
        if (rebuilt.damage.method && rebuilt.damage.method->find("SQLite tool") != std::string::npos)
            result.notes.push_back(*rebuilt.damage.method);
        return result;
    }

    // Base and other.
    const std::int64_t rebuiltEntries = userAlbumEntryCount(rebuilt);
    const std::int64_t journalEntries = userAlbumEntryCount(journals);
    // Ranking: more user album entries wins, then more user albums, and then the journals win only
    // with strictly more photos. Example: 120 entries and 5 albums each, with 900 photos against
    // 901, makes the journals the base.
    bool swapped;
    if (rebuiltEntries != journalEntries) {
        swapped = journalEntries > rebuiltEntries;
    } else {
        const auto rebuiltAlbums = rebuilt.userAlbums().size();
        const auto journalAlbums = journals.userAlbums().size();
        if (rebuiltAlbums != journalAlbums)
            swapped = journalAlbums > rebuiltAlbums;
        else
            // The rebuild stays the base unless the journals know more photos:
            // on a tie the journals only fill what the rebuild lost, so names of
            // People and keywords the rebuild kept are never dropped for them.
            swapped = journals.assets.size() > rebuilt.assets.size();
    }
    LibrarySnapshot base = swapped ? journals : rebuilt;
    const LibrarySnapshot& other = swapped ? rebuilt : journals;
    // Names the side that is not the base, for the loss texts.
    const std::string_view source = swapped ? "the damaged database" : "the change journals";

    // Built before anything is added, so each added photo and album gets a key no base item uses.
    KeySource keys(base);

    // Photos.
    std::unordered_map<std::string, std::int64_t> assetByUUID;
    for (const auto& asset : base.assets) keepFirst(assetByUUID, upper(asset.uuid), asset.pk);
    // The other's photo key maps to its base key: the existing one when the UUID matches, a fresh
    // one when the photo is added.
    std::unordered_map<std::int64_t, std::int64_t> assetStandsFor;
    std::int64_t addedPhotos = 0;
    for (const auto& asset : other.assets) {
        const std::string uuid = upper(asset.uuid);
        if (auto mapped = assetByUUID.find(uuid); mapped != assetByUUID.end()) {
            keepFirst(assetStandsFor, asset.pk, mapped->second);
            continue;
        }
        Asset added = asset;
        added.pk = keys.take();
        // The other's album keys mean nothing in the base; memberships are rebuilt below. When the
        // journals are the base, a photo taken from the rebuild also loses its People, as the
        // People note says.
        added.albumPKs.clear();
        if (swapped) added.people.clear();
        // Registering the UUID makes a later photo of the other with the same UUID map to this one
        // rather than being added twice.
        assetByUUID.emplace(uuid, added.pk);
        keepFirst(assetStandsFor, asset.pk, added.pk);
        base.assets.push_back(std::move(added));
        ++addedPhotos;
    }

    // Albums and folders.
    std::unordered_map<std::string, std::int64_t> albumByUUID;
    // A base album without a UUID can never be matched.
    for (const auto& album : base.albums)
        if (album.uuid) keepFirst(albumByUUID, upper(*album.uuid), album.pk);
    std::unordered_map<std::int64_t, std::int64_t> albumStandsFor;
    std::vector<Album> addedAlbums;
    std::vector<std::int64_t> addedFrom;  // the other's key of each added album
    // Only albums and folders with a UUID are carried over; a UUID match only records which base
    // album it stands for.
    for (const auto& album : other.albums) {
        if (!album.uuid) continue;
        if (!album.kind.is(Album::Kind::Case::album) && !album.kind.is(Album::Kind::Case::folder)) continue;
        const std::string uuid = upper(*album.uuid);
        if (auto mapped = albumByUUID.find(uuid); mapped != albumByUUID.end()) {
            keepFirst(albumStandsFor, album.pk, mapped->second);
            continue;
        }
        Album added = album;
        added.pk = keys.take();
        albumByUUID.emplace(uuid, added.pk);
        keepFirst(albumStandsFor, album.pk, added.pk);
        addedFrom.push_back(album.pk);
        addedAlbums.push_back(std::move(added));
    }

    // Top folders.
    auto firstRoot = [](const LibrarySnapshot& snapshot) -> const Album* {
        for (const auto& album : snapshot.albums)
            if (album.kind.is(Album::Kind::Case::root)) return &album;
        return nullptr;
    };
    if (const Album* baseRoot = firstRoot(base); baseRoot) {
        if (const Album* otherRoot = firstRoot(other)) albumStandsFor[otherRoot->pk] = baseRoot->pk;
    }

    // Built after the photos are added, so it covers the added photos too.
    std::unordered_map<std::int64_t, std::size_t> assetIndex;
    for (std::size_t i = 0; i < base.assets.size(); ++i) keepFirst(assetIndex, base.assets[i].pk, i);

    // The added albums point into the base.
    for (auto& album : addedAlbums) {
        if (album.parentPK) {
            auto parent = albumStandsFor.find(*album.parentPK);
            album.parentPK = parent == albumStandsFor.end() ? std::nullopt : std::optional<std::int64_t>(parent->second);
        }
        std::vector<std::int64_t> entries;
        for (std::int64_t old : album.assetPKs)
            if (auto mapped = assetStandsFor.find(old); mapped != assetStandsFor.end()) entries.push_back(mapped->second);
        album.assetPKs = std::move(entries);
        // `told` makes a photo list the album once even if the album holds it twice.
        std::unordered_set<std::int64_t> told;
        for (std::int64_t key : album.assetPKs) {
            if (!told.insert(key).second) continue;
            if (auto at = assetIndex.find(key); at != assetIndex.end())
                base.assets[at->second].albumPKs.push_back(album.pk);
        }
    }

    // Entries of albums both know that only the other holds.
    std::unordered_map<std::int64_t, std::size_t> albumIndex;
    // Built before the added albums are appended, so only albums the base already had gain entries
    // here.
    for (std::size_t i = 0; i < base.albums.size(); ++i) keepFirst(albumIndex, base.albums[i].pk, i);
    std::int64_t addedEntries = 0;
    std::int64_t albumsGaining = 0;
    for (const auto& album : other.albums) {
        if (!album.kind.is(Album::Kind::Case::album)) continue;
        auto standsFor = albumStandsFor.find(album.pk);
        if (standsFor == albumStandsFor.end()) continue;
        auto at = albumIndex.find(standsFor->second);
        if (at == albumIndex.end()) continue;
        Album& target = base.albums[at->second];
        if (!target.kind.is(Album::Kind::Case::album)) continue;

        // New entries follow the existing ones in the other's order, each photo once, and the
        // photo learns the album's key unless it already has it.
        std::unordered_set<std::int64_t> held(target.assetPKs.begin(), target.assetPKs.end());
        std::int64_t added = 0;
        for (std::int64_t old : album.assetPKs) {
            auto mapped = assetStandsFor.find(old);
            if (mapped == assetStandsFor.end()) continue;
            auto asset = assetIndex.find(mapped->second);
            if (asset == assetIndex.end()) continue;
            if (!held.insert(mapped->second).second) continue;
            target.assetPKs.push_back(mapped->second);
            auto& albumPKs = base.assets[asset->second].albumPKs;
            if (std::find(albumPKs.begin(), albumPKs.end(), target.pk) == albumPKs.end()) albumPKs.push_back(target.pk);
            ++added;
        }
        if (added > 0) {
            // The lost count shrinks by what came back, floored at 0. Example: 3 lost and 5 added
            // gives 0.
            target.lostEntries = static_cast<int>(std::max<std::int64_t>(0, target.lostEntries - added));
            addedEntries += added;
            ++albumsGaining;
        }
    }

    // Appended only now, so the gain loop never treats them as shared albums.
    for (auto& album : addedAlbums) base.albums.push_back(std::move(album));

    using Loss = DamageReport::Loss;
    // The first loss counts entries added to shared albums; the second counts photos plus albums
    // or folders added outright.
    if (addedEntries > 0)
        base.damage.losses.push_back(Loss{Loss::Kind::photosAddedFromOtherSource, addedEntries,
                                          entriesLoss(addedEntries, albumsGaining, source)});
    const auto addedAlbumCount = static_cast<std::int64_t>(addedFrom.size());
    if (addedPhotos > 0 || addedAlbumCount > 0)
        base.damage.losses.push_back(Loss{Loss::Kind::photosAddedFromOtherSource, addedPhotos + addedAlbumCount,
                                          additionsLoss(addedPhotos, addedAlbumCount, source)});
    // The rebuild's People were not used, so the count of them is noted.
    if (swapped && !rebuilt.people.empty())
        base.notes.push_back(peopleNote(static_cast<std::int64_t>(rebuilt.people.size())));
    // What the rebuild itself lost stays in view when the journals are the base.
    if (swapped) {
        // When the journals are the base, the rebuild's losses are appended, and its table list is
        // kept if the base has none.
        base.damage.losses.insert(base.damage.losses.end(), rebuilt.damage.losses.begin(),
                                  rebuilt.damage.losses.end());
        if (base.damage.tables.empty()) base.damage.tables = rebuilt.damage.tables;
    }
    return base;
}

// --- Texts -------------------------------------------------------------------

std::string LibraryReader::entriesLoss(std::int64_t entries, std::int64_t albums, std::string_view source) {
    // std::to_string gives plain decimal, never a locale's form.
    return std::to_string(entries) + " album entries in " + std::to_string(albums) + " albums were only known to " +
           std::string(source) +
           " and were added from there. A photo removed from an album shortly before the damage could be back in "
           "it.";
}

std::string LibraryReader::additionsLoss(std::int64_t photos, std::int64_t albums, std::string_view source) {
    return std::to_string(photos) + " items and " + std::to_string(albums) + " albums or folders were only known to " +
           std::string(source) + " and were added from there, with fewer details.";
}

std::string LibraryReader::peopleNote(std::int64_t count) {
    return std::to_string(count) +
           " People names were still readable in the damaged database, but this result comes from the journals, so "
           "they are not on the photos.";
}

}  // namespace snapwarden
