/*
 * Turns a private copy of a photo library's change journals into a `LibrarySnapshot`. `read` makes
 * the copy, maps every outcome except a finished copy straight to a result, and removes the copy
 * folder once `readCopied` returns. `readCopied` loads the Asset, Keyword and collection journals
 * through `loadObjects`. It builds assets keyed 1 to N in ascending UUID order, then collections
 * whose keys follow the assets', then links folders to their children. Each kind of loss is
 * written into the damage report as a count and a sentence. `loadEntity` merges an entity's
 * snapshot journal and then its change journal through `applyRecord`.
 */
#include "photo-engine/reading/JournalReader.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/reading/DatabaseRead.h"
#include "photo-engine/reading/JournalObjects.h"
#include "platform/Files.h"
#include "platform/Memory.h"

namespace snapwarden::JournalReader {

namespace fs = std::filesystem;

// Each factory sets `kind` and only the fields that kind carries.
ReadResult ReadResult::ofSnapshot(LibrarySnapshot snapshot) {
    ReadResult r;
    r.kind = Kind::read;
    r.snapshot = std::move(snapshot);
    return r;
}

ReadResult ReadResult::unreadable(std::string reason) {
    ReadResult r;
    r.kind = Kind::unreadable;
    r.reason = std::move(reason);
    return r;
}

ReadResult ReadResult::noSpace(std::int64_t needed, std::int64_t available) {
    ReadResult r;
    r.kind = Kind::noSpace;
    r.needed = needed;
    r.available = available;
    return r;
}

// A default-built result.
ReadResult ReadResult::none() { return ReadResult{}; }

ReadResult ReadResult::stalled() {
    ReadResult r;
    r.kind = Kind::stalled;
    return r;
}

ReadResult ReadResult::cancelled() {
    ReadResult r;
    r.kind = Kind::cancelled;
    return r;
}

std::string_view toString(ReadResult::Kind kind) {
    switch (kind) {
        case ReadResult::Kind::read: return "read";
        case ReadResult::Kind::unreadable: return "unreadable";
        case ReadResult::Kind::noSpace: return "noSpace";
        case ReadResult::Kind::none: return "none";
        case ReadResult::Kind::stalled: return "stalled";
        case ReadResult::Kind::cancelled: return "cancelled";
    }
    // Reached only for a value outside the enumeration, and gives an empty view.
    return {};
}

namespace {

// A file name that stays in its folder: not empty, not absolute, no NUL and
// no ".." piece.
bool usableFileName(const std::string* name) {
    if (!name || name->empty() || name->front() == '/') return false;
    if (name->find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    // `<=` lets the piece after a trailing slash be tested too. When `end` is the size, `start`
    // becomes size + 1 and the loop stops. "a/.." is refused, while "..a" and "a/b" pass.
    while (start <= name->size()) {
        std::size_t end = name->find('/', start);
        if (end == std::string::npos) end = name->size();
        if (std::string_view(*name).substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

template <class Object>
std::optional<std::int64_t> integerOf(const Object& o, std::size_t key) {
    // These helpers hand the object's held kind for `key`, together with its scalar bits, to the
    // conversions `integer`, `number`, `truth` and `date`.
    return integer(o.held[key], o.scalarBits(key));
}
template <class Object>
std::optional<double> numberOf(const Object& o, std::size_t key) {
    return number(o.held[key], o.scalarBits(key));
}
template <class Object>
bool truthOf(const Object& o, std::size_t key) {
    return truth(o.held[key], o.scalarBits(key));
}
template <class Object>
std::optional<platform::Date> dateOf(const Object& o, std::size_t key) {
    // The decoded date is passed through `Asset::plausibleDate` before it is used.
    return Asset::plausibleDate(date(o.held[key], o.scalarBits(key)));
}
template <class Object>
std::optional<std::string> nonEmptyText(Object& o, std::size_t key) {
    const std::string* t = o.text(key);
    if (!t || t->empty()) return std::nullopt;
    // Moves the text out of the object, so each key must be read this way only once.
    return std::move(o.texts[key]);
}

// Calls `f` with each UUID of a list of 16-byte UUIDs.
template <class F>
void forEachUUID(std::span<const std::uint8_t> list, F&& f) {
    UUIDBytes uuid;
    // Bytes left over after the last full 16 are ignored: 40 bytes give two UUIDs.
    for (std::size_t at = 0; at + 16 <= list.size(); at += 16) {
        std::copy_n(list.data() + at, 16, uuid.begin());
        f(uuid);
    }
}

// {"a", "b", "c"} gives "a, b and c". One part comes back as it is, and no parts give "".
std::string joinedParts(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += (i + 1 == parts.size()) ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

std::string count(std::int64_t n) { return std::to_string(n); }

using KeywordTitles = std::map<UUIDBytes, std::string, UUIDOrder>;

// What one photo's merged object makes: appends its asset (with key 0; the
// keys are given once the assets are in order) to `assets`, its texts moved
// out of the object. False, and nothing appended, when the object has no
// usable file location.
bool appendAsset(const UUIDBytes& uuid, AssetObject& p, const KeywordTitles& keywordTitles,
                 std::int64_t& lostKeywordLinks, std::vector<Asset>& assets) {
    using K = AssetKey;
    // The file name is only pointed at, not moved, so that it can still be checked before the
    // asset is made.
    std::string* fileName = p.text(K::filename) ? &p.texts[K::filename] : nullptr;
    std::string directory = p.text(K::directory) ? std::move(p.texts[K::directory]) : std::string();
    // An empty or absolute directory passes. A relative one must pass `isSafeRelativePath`.
    const bool directoryUsable =
        directory.empty() || directory.front() == '/' || DatabaseRead::isSafeRelativePath(directory);
    // Rejection happens before `emplace_back`, which keeps `assets` unchanged for an unusable
    // object.
    if (p.empty() || !usableFileName(fileName) || !directoryUsable) return false;
    // Made in place at the end of the list, not beside it and moved in: an
    // asset is large.
    Asset& a = assets.emplace_back(0, uuidText(uuid), std::move(directory), std::move(*fileName));
    if (p.text(K::originalFilename)) a.originalFileName = std::move(p.texts[K::originalFilename]);
    a.title = nonEmptyText(p, K::title);
    a.caption = nonEmptyText(p, K::description);
    // Each keyword UUID with no known title adds to `lostKeywordLinks` and marks the asset as
    // having lost keywords.
    forEachUUID(p.uuids(K::keywords), [&](const UUIDBytes& keyword) {
        auto it = keywordTitles.find(keyword);
        if (it != keywordTitles.end()) {
            a.keywords.push_back(it->second);
        } else {
            ++lostKeywordLinks;
            a.lostDetails.insert(Asset::LostDetail::keywords);
        }
    });
    a.isFavorite = truthOf(p, K::favorite);
    a.isHidden = truthOf(p, K::hidden);
    a.isTrashed = truthOf(p, K::inTrash);
    if (auto kind = integerOf(p, K::kind))
        a.kind = *kind == 0 ? Asset::Kind::photo : *kind == 1 ? Asset::Kind::video : Asset::Kind::other;
    // Only subtype 2 marks a live photo. A missing subtype compares unequal.
    a.isLivePhoto = integerOf(p, K::kindSubtype) == std::optional<std::int64_t>(2);
    if (auto adjustments = integerOf(p, K::adjustmentsState)) a.hasEdits = *adjustments != 0;
    a.dateCreated = dateOf(p, K::dateCreated);
    a.dateModified = dateOf(p, K::modificationDate);
    a.dateAdded = dateOf(p, K::addedDate);
    a.timeZoneOffset = integerOf(p, K::timeZoneOffset);
    {
        const auto lat = numberOf(p, K::latitude);
        const auto lon = numberOf(p, K::longitude);
        // NaN fails every comparison, so it never passes.
        if (lat && lon && std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180 && !(*lat == 0 && *lon == 0)) {
            a.latitude = lat;
            a.longitude = lon;
        }
    }
    a.originalFileSize = integerOf(p, K::originalFilesize);
    const auto saved = integerOf(p, K::savedAssetType);
    // Saved type 10 marks a referenced file and 4 a shared-album item. A missing value sets
    // neither.
    a.isReferenced = saved == std::optional<std::int64_t>(10);
    a.isSharedAlbumItem = saved == std::optional<std::int64_t>(4);
    if (p.held[K::resources] == Held::array) {
        // For a resources array, the object's scalar bits carry flags, which are tested against
        // `resourceOnlyInCloud` and `resourcePartner`.
        const std::uint64_t resources = p.scalarBits(K::resources);
        if (resources & resourceOnlyInCloud) a.isOnlyInCloud = true;
        if (resources & resourcePartner) a.expectsPartner = true;
    }
    return true;
}

// Puts `items` in the order `from` gives (the item at position i comes from
// position from[i]), each moved once; `from` is used up.
template <class T>
void permute(std::vector<T>& items, std::vector<std::uint32_t>& from) {
    // Each cycle is followed once, with every entry visited reset to `to`, so later indices of
    // that cycle are skipped. For from = {2, 0, 1} the new order is old 2, old 0, old 1. `from`
    // must be a permutation of 0..size-1 of the same length as `items`.
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i] == i) continue;
        T held = std::move(items[i]);
        std::size_t to = i;
        while (from[to] != i) {
            const std::size_t next = from[to];
            items[to] = std::move(items[next]);
            from[to] = std::uint32_t(to);
            to = next;
        }
        items[to] = std::move(held);
        from[to] = std::uint32_t(to);
    }
}

}  // namespace

// A deleted record removes the UUID. A complete record replaces all its properties. Any other kind
// merges key by key into the entry, creating it if absent. Results therefore depend on the order
// of the calls.
void applyRecord(std::uint64_t kind, const std::string& uuid, Properties&& properties, Records& records) {
    if (kind == deletedRecord) {
        records.erase(uuid);
    } else if (kind == completeRecord) {
        records.insert_or_assign(uuid, std::move(properties));
    } else {
        Properties& entry = records[uuid];
        for (auto& [key, value] : properties) entry.insert_or_assign(key, std::move(value));
    }
}

std::optional<Records> loadEntity(std::string_view entity, const fs::path& folder, std::int64_t& badBytes,
                                  const std::shared_ptr<CancelToken>& cancel, ScanCounts* counts) {
    const auto& allKeys = entityKeys();
    const auto found = allKeys.find(std::string(entity));
    // `keys` stays null for an entity with no entry in `entityKeys()`.
    const std::set<std::string>* keys = found == allKeys.end() ? nullptr : &found->second;

    Records records;
    bool opened = false;
    // The snapshot journal is applied before the change journal, so changes override it.
    for (const char* suffix : {"snapshot", "change"}) {
        MappedJournal file(folder / journalFileName(entity, suffix));
        if (!file.opened()) continue;
        opened = true;
        badBytes += scanRecords(
            file.bytes(), cancel, keys,
            [&records](std::uint64_t kind, const std::string& uuid, Properties&& properties) {
                applyRecord(kind, uuid, std::move(properties), records);
            },
            std::string_view(suffix) == "change" ? FileKind::change : FileKind::snapshot, counts);
    }
    // Gives nullopt only when neither file opened. An opened file with no usable records gives an
    // empty map.
    if (!opened) return std::nullopt;
    return records;
}

bool hasJournal(std::string_view entity, const Copied& copied) {
    const std::string base(entity);
    // Any one of the three journal file names counts as a journal being present.
    return copied.present.count(base + ".plist") > 0 || copied.present.count(base + "-snapshot.plj") > 0 ||
           copied.present.count(base + "-change.plj") > 0;
}

Album::Kind albumKind(std::int64_t kind, const std::optional<std::string>& title) {
    return Album::Kind::fromPhotosKind(kind, title);
}

ReadResult readCopied(const fs::path& library, const std::string& name, const std::string& note,
                      const Copied& copied, const std::shared_ptr<CancelToken>& cancel) {
    using Feature = SchemaSummary::Feature;
    using Loss = DamageReport::Loss;

    // Bytes lost in copying are the starting count, and every later load adds its own.
    std::int64_t bad = copied.badBytes;
    ScanCounts counts;
    auto assetRecords = loadObjects<AssetObject>("Asset", copied.folder, bad, cancel, &counts);
    if (!assetRecords) return ReadResult::unreadable(std::string(photoRecordsUnreadable));
    // Cancellation is checked only here, after the asset load. Later loads receive `cancel`
    // themselves.
    if (cancel && cancel->isCancelled()) return ReadResult::cancelled();
    // No asset records with damage seen reads as damaged. With no damage, it reads as a library
    // with no photos.
    if (assetRecords->empty())
        return bad >= 1 ? ReadResult::unreadable(std::string(photoRecordsDamaged)) : ReadResult::none();

    const bool hasAlbums = hasJournal("Album", copied) || hasJournal("FetchingAlbum", copied);
    const bool hasFolders = hasJournal("Folder", copied);
    const bool hasKeywords = hasJournal("Keyword", copied);

    LibrarySnapshot snapshot(library, name);
    snapshot.schema.modelVersion.reset();
    snapshot.schema.photosVersionText = "read from the library's change journals";
    snapshot.schema.isTestedVersion = true;
    snapshot.schema.assetTable = "journals";
    snapshot.schema.unavailable = {Feature::people};
    if (!hasAlbums) snapshot.schema.unavailable.push_back(Feature::albums);
    if (!hasFolders) snapshot.schema.unavailable.push_back(Feature::folders);
    if (!hasKeywords) snapshot.schema.unavailable.push_back(Feature::keywords);

    DamageReport& damage = snapshot.damage;
    damage.severity = DamageReport::Severity::fromJournals;
    {
        std::vector<std::string> parts;
        if (hasAlbums) parts.emplace_back("albums");
        if (hasFolders) parts.emplace_back("folders");
        parts.emplace_back("captions");
        if (hasKeywords) parts.emplace_back("keywords");
        parts.emplace_back("favourites");
        parts.emplace_back("dates");
        std::string method = joinedParts(parts);
        // Capitalizes the first letter. The list always holds "captions", so it is never empty and
        // starts with a lowercase word, as in "Albums, folders, captions, keywords, favourites and
        // dates".
        method[0] = static_cast<char>(method[0] - 'a' + 'A');
        if (!note.empty()) method = note + " " + method;
        damage.method = method + " were read from the change journals Photos keeps beside it.";
    }

    {
        std::vector<std::string> missing;
        if (!hasAlbums) missing.emplace_back("albums");
        if (!hasFolders) missing.emplace_back("folders");
        if (!hasKeywords) missing.emplace_back("keywords");
        if (!missing.empty()) {
            std::string names;
            // Names are joined with " or ", as in "albums or keywords".
            for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? " or " : "") + missing[i];
            damage.losses.push_back({Loss::Kind::journalPartsUnread, std::int64_t(missing.size()),
                                     "This copy has no journal for " + names + ", so they could not be read from it."});
        }
    }
    if (!copied.unread.empty()) {
        const auto n = std::int64_t(copied.unread.size());
        damage.losses.push_back({Loss::Kind::journalPartsUnread, n,
                                 count(n) +
                                     " of the journal files could not be read from the disk, so some albums, "
                                     "keywords or recent changes may be missing."});
    }

    // Keyword titles by keyword UUID.
    KeywordTitles keywordTitles;
    // Only non-empty titles are kept, moved out of the objects. If the journal cannot be loaded
    // the map stays empty, and every keyword link is counted as lost.
    if (auto keywordRecords = loadObjects<KeywordObject>("Keyword", copied.folder, bad, cancel, &counts)) {
        for (auto& [uuid, object] : *keywordRecords) {
            const std::string* title = object.text(KeywordKey::title);
            if (title && !title->empty()) keywordTitles.emplace(uuid, std::move(object.texts[KeywordKey::title]));
        }
    }

    // Assets, in ascending UUID text, keyed from 1: the asset of key k has the
    // UUID at position k - 1 of `assetUUIDs`.
    //
    // Each object goes as its asset is made (its texts move into the asset),
    // so that the objects and the assets are never held whole at once. The
    // objects go in the order of their memory (about the order the merge made
    // them), not in UUID order, so that they free whole blocks of their map's
    // pool, which go back to the system at once while the assets grow; in UUID
    // order the freed objects would lie scattered over blocks still in use, and
    // the process would hold the memory of both until the end. What the objects
    // held besides (a few small texts and UUID lists) is mostly taken again at
    // once by the assets' own. The assets are then put in UUID order.
    std::int64_t unusablePhotoRecords = 0;
    std::int64_t lostKeywordLinks = 0;
    bool anyDate = false;
    std::vector<UUIDBytes> assetUUIDs;
    {
        using Iterator = Objects<AssetObject>::iterator;
        std::vector<Iterator> inMemoryOrder;
        inMemoryOrder.reserve(assetRecords->size());
        for (auto it = assetRecords->begin(); it != assetRecords->end(); ++it) inMemoryOrder.push_back(it);
        // `std::less<const void*>` gives a total order on the objects' addresses, which raw `<`
        // does not promise across objects.
        std::sort(inMemoryOrder.begin(), inMemoryOrder.end(),
                  [](const Iterator& a, const Iterator& b) { return std::less<const void*>()(&*a, &*b); });
        // The UUID of each asset made, and where it was made (in 32 bits: four
        // billion objects would not fit in memory).
        struct Made {
            UUIDBytes uuid;
            std::uint32_t at;
        };
        std::vector<Made> made;
        made.reserve(assetRecords->size());
        // The assets' array is filled from end to end once: under large pages
        // it costs far fewer page faults (a fresh small page is dear on some
        // virtual machines), and every page of it is used.
        snapshot.assets.reserve(assetRecords->size());
        // The advice covers the whole reserved capacity, which the loop fills from its start.
        platform::adviseLargePages(snapshot.assets.data(), snapshot.assets.capacity() * sizeof(Asset));
        for (const Iterator& it : inMemoryOrder) {
            // The node leaves the map here and is destroyed at the end of this iteration, freeing
            // the object as soon as its asset is made.
            auto node = assetRecords->extract(it);
            if (!appendAsset(node.key(), node.mapped(), keywordTitles, lostKeywordLinks, snapshot.assets)) {
                ++unusablePhotoRecords;
                continue;
            }
            if (snapshot.assets.back().dateCreated) anyDate = true;
            // `at` is the asset's index in `snapshot.assets` in the order the assets were made.
            made.push_back({node.key(), std::uint32_t(snapshot.assets.size() - 1)});
        }
        std::vector<Iterator>().swap(inMemoryOrder);
        assetRecords.reset();
        // Hands memory that the freed objects and map leave unused back to the system before the
        // sort and permutation.
        malloc_trim(0);

        std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return UUIDOrder()(a.uuid, b.uuid); });
        std::vector<std::uint32_t> from(made.size());
        assetUUIDs.reserve(made.size());
        for (std::size_t i = 0; i < made.size(); ++i) {
            // After the sort, the asset at UUID position i is the one made at `made[i].at`.
            from[i] = made[i].at;
            assetUUIDs.push_back(made[i].uuid);
        }
        std::vector<Made>().swap(made);
        // Now asset i has UUID `assetUUIDs[i]`, which is the rule `assetKey` depends on.
        permute(snapshot.assets, from);
        for (std::size_t i = 0; i < snapshot.assets.size(); ++i) snapshot.assets[i].pk = std::int64_t(i) + 1;
    }
    // Collection keys continue after the assets' keys, so no collection shares a key with an
    // asset.
    std::int64_t nextKey = std::int64_t(snapshot.assets.size()) + 1;
    keywordTitles.clear();

    // Reached when every asset record had an unusable file location.
    if (snapshot.assets.empty()) return ReadResult::none();
    if (!anyDate) snapshot.schema.unavailable.push_back(Feature::dates);
    const auto assetKey = [&assetUUIDs](const UUIDBytes& uuid) -> std::optional<std::int64_t> {
        // Binary search needs `assetUUIDs` sorted by `UUIDOrder`, as the earlier sort leaves it. A
        // UUID at position 4 gives key 5.
        const auto at = std::lower_bound(assetUUIDs.begin(), assetUUIDs.end(), uuid, UUIDOrder{});
        if (at == assetUUIDs.end() || *at != uuid) return std::nullopt;
        return std::int64_t(at - assetUUIDs.begin()) + 1;
    };

    // Albums, folders and other collections; their keys go on from the assets'.
    std::int64_t damagedAlbumRecords = 0;
    std::map<UUIDBytes, std::int64_t, UUIDOrder> albumKeys;
    std::optional<Objects<CollectionObject>> folderRecords;
    // Folders load first, so their records are still at hand for the parent pass. A UUID met in
    // more than one entity becomes a collection each time, but `albumKeys` keeps the last one.
    for (std::string_view entity : {"Folder", "Album", "FetchingAlbum"}) {
        auto records = loadObjects<CollectionObject>(entity, copied.folder, bad, cancel, &counts);
        if (!records) continue;
        for (auto& [uuid, p] : *records) {
            using K = CollectionKey;
            const auto kindNumber = integerOf(p, K::kind);
            // A record with no properties or no kind number is counted as damaged and gets no key.
            if (p.empty() || !kindNumber) {
                ++damagedAlbumRecords;
                continue;
            }
            // The key is taken before the kind is known, because the kind depends on the title.
            Album album(nextKey++, uuidText(uuid), nonEmptyText(p, K::title), Album::Kind(), std::nullopt);
            album.kind = albumKind(*kindNumber, album.title);
            album.isTrashed = truthOf(p, K::inTrash);
            // Members not among the assets are counted as lost entries, not dropped silently.
            forEachUUID(p.uuids(K::assets), [&](const UUIDBytes& member) {
                if (auto key = assetKey(member))
                    album.assetPKs.push_back(*key);
                else
                    ++album.lostEntries;
            });
            albumKeys.insert_or_assign(uuid, album.pk);
            snapshot.albums.push_back(std::move(album));
        }
        // Kept only for the Folder entity. The other entities' records are freed at the end of
        // each pass.
        if (entity == "Folder") folderRecords = std::move(records);
    }

    // Parents: the folders name their children.
    std::unordered_map<std::int64_t, std::int64_t> parentOf;
    if (folderRecords) {
        // A child named by more than one folder ends up with the folder met last.
        for (const auto& [uuid, p] : *folderRecords) {
            auto folder = albumKeys.find(uuid);
            if (folder == albumKeys.end()) continue;
            forEachUUID(p.uuids(CollectionKey::childCollections), [&](const UUIDBytes& child) {
                auto it = albumKeys.find(child);
                if (it != albumKeys.end()) parentOf.insert_or_assign(it->second, folder->second);
            });
        }
        folderRecords.reset();
    }
    // Asset keys are 1, 2, 3, … in list order.
    for (auto& album : snapshot.albums) {
        // A collection named by no folder keeps no parent.
        auto parent = parentOf.find(album.pk);
        if (parent != parentOf.end()) album.parentPK = parent->second;
        // Each asset gets a collection's key for every collection listing it, in collection order.
        for (std::int64_t key : album.assetPKs) snapshot.assets[std::size_t(key - 1)].albumPKs.push_back(album.pk);
    }

    // Albums with nothing to show: no title, no photos, nothing lost.
    std::erase_if(snapshot.albums, [](const Album& a) {
        // Only plain albums are removed, never folders or other kinds. Their asset lists are
        // empty, so no asset keeps a key that is removed.
        return a.kind == Album::Kind::album() && !a.title && a.assetPKs.empty() && a.lostEntries == 0;
    });

    const bool hasRoot = std::any_of(snapshot.albums.begin(), snapshot.albums.end(),
                                     [](const Album& a) { return a.kind.is(Album::Kind::Case::root); });
    if (hasRoot) {
        // Orphans are counted only when a root collection exists. Without one, every album and
        // folder lacks a parent, and counting them would be meaningless.
        const auto orphans = std::count_if(snapshot.albums.begin(), snapshot.albums.end(), [](const Album& a) {
            return (a.kind == Album::Kind::album() || a.kind == Album::Kind::folder()) && !a.parentPK;
        });
        if (orphans >= 1)
            damage.losses.push_back({Loss::Kind::albumsWithoutParent, std::int64_t(orphans),
                                     count(orphans) +
                                         " albums or folders lost the folder they were in and are shown at the top "
                                         "level."});
    }
    if (damagedAlbumRecords >= 1)
        damage.losses.push_back({Loss::Kind::albumsWithoutKind, damagedAlbumRecords,
                                 count(damagedAlbumRecords) +
                                     " album records in the journals were damaged and left out."});
    if (lostKeywordLinks >= 1)
        damage.losses.push_back({Loss::Kind::keywordLinksWithoutKeyword, lostKeywordLinks,
                                 count(lostKeywordLinks) +
                                     " keyword links point at a keyword that is lost, so those photos lost that "
                                     "keyword."});
    if (unusablePhotoRecords >= 1)
        damage.losses.push_back({Loss::Kind::invalidPaths, unusablePhotoRecords,
                                 count(unusablePhotoRecords) +
                                     " photo records in the journals had no usable file location and were left out."});
    // `bad` covers copying and every journal loaded, the asset journal included.
    if (bad >= 1)
        damage.losses.push_back({Loss::Kind::journalBytesLost, bad,
                                 "Part of the journals is damaged and could not be read (" + ByteText::string(bad) +
                                     "), so the newest changes may be missing."});

    snapshot.notes.emplace_back(peopleNote);
    snapshot.notes.emplace_back(testedNote);
    ReadResult result = ReadResult::ofSnapshot(std::move(snapshot));
    // `counts` gathered records without payload across every load that was given it.
    result.recordsWithoutPayload = counts.withoutPayload;
    return result;
}

ReadResult read(const fs::path& library, const std::string& name, const std::string& note, double stallTimeout,
                const std::shared_ptr<CancelToken>& cancel, const ChunkCopy::Hooks& hooks, const CopyTiming& timing,
                const CopyProbes& probes) {
    // Every outcome except a finished copy is returned at once, and nothing then remains to
    // remove.
    CopyResult copy = privateCopy(library, stallTimeout, cancel, hooks, timing, probes);
    switch (copy.kind) {
        case CopyResult::Kind::unreadable: return ReadResult::unreadable(copy.reason);
        case CopyResult::Kind::noSpace: return ReadResult::noSpace(copy.needed, copy.available);
        case CopyResult::Kind::none: return ReadResult::none();
        case CopyResult::Kind::stalled: return ReadResult::stalled();
        case CopyResult::Kind::cancelled: return ReadResult::cancelled();
        case CopyResult::Kind::copied: break;
    }
    // The copy is ours until the answer; it goes whatever the answer is.
    struct RemoveFolder {
        const fs::path& folder;
        ~RemoveFolder() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove{copy.copied.folder};
    return readCopied(library, name, note, copy.copied, cancel);
}

}  // namespace snapwarden::JournalReader
