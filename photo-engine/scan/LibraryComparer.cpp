/*
 * Compares a source library scan with another scan and reports what the other lacks or holds
 * differently. Photos are paired in three passes, each working only on what the earlier passes
 * left unpaired: by uuid through upperCased, then by fingerprint, then by a key built from name,
 * date and size; each photo of the other library is claimed at most once. Paired photos are then
 * compared field by field, skipping any field that either schema could not read or that either
 * asset lost. Albums and folders pair by uuid and then by path, always requiring the same kind;
 * paired albums report renames, moves and membership differences, measured through the photo
 * pairs.
 */
#include "photo-engine/scan/LibraryComparer.h"

#include <array>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "photo-engine/reading/EnumText.h"
#include "photo-engine/scan/OriginalsInspector.h"
#include "platform/Text.h"

namespace snapwarden {

namespace {

// Names are in the order AssetChange declares its cases, the same order allAssetChanges returns.
constexpr std::array<std::string_view, 9> changeNames = {
    "caption", "keywords", "people", "favourite", "hidden", "title", "date", "trashedInOther", "originalMissingInOther"};

using Change = LibraryComparison::AssetChange;
using Feature = SchemaSummary::Feature;
using Severity = DamageReport::Severity;
using Lost = Asset::LostDetail;
using Status = OriginalEntry::Status;

// An absent text counts as empty here, so a missing caption equals an empty one; bytes that differ
// get a second, canonical comparison.
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    const std::string& x = a ? *a : std::string();
    const std::string& y = b ? *b : std::string();
    return x == y || platform::text::canonicallyEqual(x, y);
}

// Each text is turned into NFC before it is inserted, so canonically equal spellings collapse into
// one element.
std::set<std::string> composedSet(const std::vector<std::string>& texts) {
    std::set<std::string> set;
    for (const std::string& text : texts) set.insert(platform::text::nfc(text));
    return set;
}

// Whether two lists hold the same texts, order and repeats aside. Equal bytes
// settle it at once; only a difference is looked at again in composed form.
bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // For example, {"a","a","b"} and {"b","a"} already match at this step.
    if (std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end())) return true;
    return composedSet(a) == composedSet(b);
}

// Compares only the first count segments. The caller reaches this only after both parent depths
// are equal, so count never exceeds either path's size.
bool samePath(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (a[i] != b[i] && !platform::text::canonicallyEqual(a[i], b[i])) return false;
    return true;
}

// Joins the first count segments with " / "; for example, ["Trips","2020","Rome"] with count 2
// gives "Trips / 2020", and count 0 gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += " / ";
        text += parts[i];
    }
    return text;
}

// A null entry means there is no original; unlike ItemRow's fine check, presentSizeDiffers counts
// as having one.
bool hasOriginal(const OriginalEntry* entry) {
    return entry && (entry->status == Status::present || entry->status == Status::presentSizeDiffers ||
                     entry->status == Status::referenced);
}

// Positions listed under one key, handed out first to last; claimed ones are
// skipped once and for all, so every list is walked at most once in total.
struct Queue {
    // Indexes into the other library's asset array, in ascending order, because the build loop
    // appends them that way.
    std::vector<std::size_t> positions;
    std::size_t next = 0;

    // Steps over positions claimed since the last call and answers the first free one without
    // moving past it; the caller then claims it, so the next call steps over it.
    std::optional<std::size_t> take(const std::vector<bool>& claimed) {
        while (next < positions.size() && claimed[positions[next]]) ++next;
        if (next == positions.size()) return std::nullopt;
        return positions[next];
    }
};

// Each library adds at most one database caution, in this order of precedence: read from journals,
// disk did not answer, damaged. At most one file-check caution follows.
std::vector<std::string> cautionsFor(const LibraryScanResult& source, const LibraryScanResult& other) {
    std::vector<std::string> cautions;
    const DamageReport& mine = source.snapshot.damage;
    const DamageReport& theirs = other.snapshot.damage;
    if (mine.severity == Severity::fromJournals) {
        cautions.push_back("This library was read from its change journals, so People names are not compared.");
    } else if (mine.diskDidNotAnswer) {
        cautions.push_back(
            "The disk did not answer for the source library's database, so what is not read cannot show up here as "
            "missing.");
    } else if (mine.severity != Severity::none) {
        cautions.push_back("The source library is damaged, so what it lost cannot show up here as missing.");
    }
    // When both libraries were read from journals, the source's People sentence already says so,
    // and the other library's sentence is left out.
    if (!(mine.severity == Severity::fromJournals && theirs.severity == Severity::fromJournals)) {
        if (theirs.severity == Severity::fromJournals) {
            cautions.push_back(
                "The library compared with was read from its change journals, so People names are not compared.");
        } else if (theirs.diskDidNotAnswer) {
            cautions.push_back(
                "The disk did not answer for the database of the library compared with, so some items may look "
                "missing that are only not read.");
        } else if (theirs.severity != Severity::none) {
            cautions.push_back(
                "The library compared with is damaged, so some items may look missing that are only unreadable.");
        }
    }
    const auto& a = source.originals.state;
    const auto& b = other.originals.state;
    // An interrupted check takes precedence over folders that could not be read.
    if (a.isInterrupted() || b.isInterrupted()) {
        cautions.push_back("A check of files did not finish, so file differences are incomplete.");
    } else if (!(a.isComplete() && b.isComplete())) {
        cautions.push_back("Some folders of a library could not be read, so file differences are incomplete.");
    }
    return cautions;
}

// Only albums and folders that are not trashed take part; other album kinds are ignored on both
// sides.
bool isCompared(const Album& album) {
    return !album.isTrashed && (album.kind.is(Album::Kind::Case::album) || album.kind.is(Album::Kind::Case::folder));
}

}  // namespace

// Built once, in the same order as changeNames.
const std::vector<LibraryComparison::AssetChange>& LibraryComparison::allAssetChanges() {
    static const std::vector<AssetChange> all{Change::caption, Change::keywords, Change::people,
                                              Change::favourite, Change::hidden, Change::title,
                                              Change::date, Change::trashedInOther, Change::originalMissingInOther};
    return all;
}

std::string_view toString(LibraryComparison::AssetChange change) { return detail::enumText(changeNames, change); }
std::optional<LibraryComparison::AssetChange> assetChangeFromString(std::string_view text) {
    return detail::enumFromText<Change>(changeNames, text);
}
void to_json(nlohmann::json& j, LibraryComparison::AssetChange change) { j = std::string(toString(change)); }
void from_json(const nlohmann::json& j, LibraryComparison::AssetChange& change) {
    change = detail::enumFromJSON<Change>(changeNames, j, "LibraryComparison.AssetChange");
}

namespace LibraryComparer {

// The key joins foldedName of the shown name, the creation date truncated to whole seconds, and
// the original file size, separated by '|', with '-' for a missing date or size. For example, a
// date of 1000.7 s and 2048 bytes ends the key with "|1000|2048".
std::string matchKey(const Asset& asset) {
    const std::string& name =
        asset.originalFileName && !asset.originalFileName->empty() ? *asset.originalFileName : asset.fileName;
    std::string key = foldedName(name);
    key += '|';
    // A date beyond any integer cannot come from a read; it is keyed as none.
    if (asset.dateCreated && std::isfinite(asset.dateCreated->seconds) && std::fabs(asset.dateCreated->seconds) < 9e18) {
        key += std::to_string(static_cast<long long>(std::trunc(asset.dateCreated->seconds)));
    } else {
        key += '-';
    }
    key += '|';
    key += asset.originalFileSize ? std::to_string(*asset.originalFileSize) : std::string("-");
    return key;
}

// Segments are put into NFC and joined with the 0x1F control character, so canonically equal paths
// give equal keys.
std::string pathKey(const std::vector<std::string>& path) {
    std::string key;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) key += '\x1f';
        key += platform::text::nfc(path[i]);
    }
    return key;
}

LibraryComparison compare(const LibraryScanResult& source, const LibraryScanResult& other) {
    LibraryComparison result;
    result.cautions = cautionsFor(source, other);

    // A feature is compared only when both schemas could read it.
    auto gated = [&](Feature feature) {
        return !source.snapshot.schema.isUnavailable(feature) && !other.snapshot.schema.isUnavailable(feature);
    };
    const bool captions = gated(Feature::captions);
    const bool keywords = gated(Feature::keywords);
    const bool people = gated(Feature::people);
    const bool favourites = gated(Feature::favourites);
    const bool hidden = gated(Feature::hidden);
    const bool dates = gated(Feature::dates);

    // Photos.
    const auto& mine = source.snapshot.assets;
    const auto& theirs = other.snapshot.assets;
    // Indexes of the other library: a uuid maps to one position, and a repeated uuid keeps the
    // last one; fingerprints and match keys map to queues of positions.
    std::unordered_map<std::string, std::size_t> byUUID;
    std::unordered_map<std::string, Queue> byFingerprint;
    std::unordered_map<std::string, Queue> byKey;
    byUUID.reserve(theirs.size());
    byKey.reserve(theirs.size());
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        const Asset& asset = theirs[i];
        byUUID.insert_or_assign(upperCased(asset.uuid), i);
        if (asset.fingerprint && !asset.fingerprint->empty()) byFingerprint[*asset.fingerprint].positions.push_back(i);
        byKey[matchKey(asset)].positions.push_back(i);
    }

    // claimed stops any other asset from getting a second partner; pairOf records each source
    // asset's partner.
    std::vector<bool> claimed(theirs.size(), false);
    std::vector<std::optional<std::size_t>> pairOf(mine.size());
    std::size_t claimedCount = 0;
    auto pair = [&](std::size_t sourceIndex, std::size_t otherIndex) {
        claimed[otherIndex] = true;
        pairOf[sourceIndex] = otherIndex;
        ++claimedCount;
    };

    std::vector<std::size_t> unmatched;
    // Pass one, by uuid. If the uuid's target is already claimed, as happens when the source
    // repeats a uuid, the asset moves on to the later passes.
    for (std::size_t i = 0; i < mine.size(); ++i) {
        auto it = byUUID.find(upperCased(mine[i].uuid));
        if (it != byUUID.end() && !claimed[it->second]) {
            pair(i, it->second);
        } else {
            unmatched.push_back(i);
        }
    }
    std::vector<std::size_t> stillUnmatched;
    // Pass two, by a non-empty fingerprint; the first unclaimed holder wins.
    for (std::size_t i : unmatched) {
        const Asset& asset = mine[i];
        std::optional<std::size_t> found;
        if (asset.fingerprint && !asset.fingerprint->empty()) {
            if (auto it = byFingerprint.find(*asset.fingerprint); it != byFingerprint.end()) found = it->second.take(claimed);
        }
        if (found) {
            pair(i, *found);
        } else {
            stillUnmatched.push_back(i);
        }
    }
    // Pass three, by the match key, tried only when the asset has both a date and an original file
    // name. Assets still unpaired are counted as deleted here if they are trashed, and otherwise
    // listed as missing.
    for (std::size_t i : stillUnmatched) {
        const Asset& asset = mine[i];
        std::optional<std::size_t> found;
        if (asset.dateCreated && asset.originalFileName) {
            if (auto it = byKey.find(matchKey(asset)); it != byKey.end()) found = it->second.take(claimed);
        }
        if (found) {
            pair(i, *found);
            ++result.matchedByNameAndDate;
        } else if (asset.isTrashed) {
            ++result.deletedHereOnlyCount;
        } else {
            result.missingAssetPKs.push_back(asset.pk);
        }
    }
    // Each claim gives one other asset exactly one partner, so the unclaimed rest exists only in
    // the other library.
    result.onlyInOtherAssetCount = static_cast<int>(theirs.size() - claimedCount);

    for (std::size_t i = 0; i < mine.size(); ++i) {
        if (!pairOf[i]) continue;
        const Asset& a = mine[i];
        const Asset& b = theirs[*pairOf[i]];
        std::vector<Change> changes;
        // A detail lost on either side suppresses the comparisons that depend on it.
        auto lost = [&](Lost detail) { return a.lostDetails.count(detail) || b.lostDetails.count(detail); };
        // Recovered files skip every metadata comparison but still get the original-file check
        // below.
        if (!a.isRecoveredFile && !b.isRecoveredFile) {
            if (captions && !lost(Lost::caption) && !same(a.caption, b.caption)) changes.push_back(Change::caption);
            if (keywords && !lost(Lost::keywords) && !sameSet(a.keywords, b.keywords))
                changes.push_back(Change::keywords);
            if (people && !lost(Lost::people) && !sameSet(a.people, b.people))
                changes.push_back(Change::people);
            if (favourites && a.isFavorite != b.isFavorite) changes.push_back(Change::favourite);
            if (hidden && a.isHidden != b.isHidden) changes.push_back(Change::hidden);
            // The title has no schema gate; only a lost original name holds it back.
            if (!lost(Lost::originalName) && !same(a.title, b.title)) changes.push_back(Change::title);
            // Dates within one second count as equal; for example, 100.2 and 101.1 differ by 0.9
            // and pass. A missing date on either side skips the check.
            if (dates && !lost(Lost::dates) && a.dateCreated && b.dateCreated &&
                std::fabs(a.dateCreated->seconds - b.dateCreated->seconds) > 1.0)
                changes.push_back(Change::date);
            if (b.isTrashed && !a.isTrashed) changes.push_back(Change::trashedInOther);
        }
        // Checked only when the source holds its original. A missing entry in the other library
        // counts as missing. derivativeOnly and missing entries also count as missing, unless the
        // reason is onlyInCloud; that case is only tallied and does not by itself mark the pair as
        // changed.
        if (hasOriginal(source.originals.entry(a.pk))) {
            const OriginalEntry* there = other.originals.entry(b.pk);
            if (!there) {
                changes.push_back(Change::originalMissingInOther);
            } else if (there->status == Status::derivativeOnly || there->status == Status::missing) {
                if (there->reason == OriginalEntry::MissingReason::onlyInCloud) {
                    ++result.originalInCloudInOtherCount;
                } else {
                    changes.push_back(Change::originalMissingInOther);
                }
            }
        }
        if (changes.empty()) {
            ++result.sameAssetCount;
        } else {
            const std::string& name = a.originalFileName && !a.originalFileName->empty() ? *a.originalFileName : a.fileName;
            result.changedAssets.push_back({a.pk, b.pk, name, std::move(changes)});
        }
    }

    // Albums and folders.
    const auto mineByPK = source.snapshot.albumsByPK();
    const auto theirsByPK = other.snapshot.albumsByPK();
    std::vector<const Album*> mineAlbums;
    std::vector<const Album*> theirAlbums;
    for (const Album& album : source.snapshot.albums)
        if (isCompared(album)) mineAlbums.push_back(&album);
    for (const Album& album : other.snapshot.albums)
        if (isCompared(album)) theirAlbums.push_back(&album);

    // Paths of the other library's albums are built once and used for both path matching and move
    // detection; a repeated uuid keeps the last album.
    std::vector<std::vector<std::string>> theirPaths(theirAlbums.size());
    std::unordered_map<std::string, std::size_t> albumByUUID;
    std::unordered_map<std::string, std::vector<std::size_t>> albumByPath;
    for (std::size_t i = 0; i < theirAlbums.size(); ++i) {
        const Album& album = *theirAlbums[i];
        if (album.uuid) albumByUUID.insert_or_assign(upperCased(*album.uuid), i);
        theirPaths[i] = other.snapshot.albumPath(album, &theirsByPK);
        albumByPath[pathKey(theirPaths[i])].push_back(i);
    }
    std::vector<bool> albumClaimed(theirAlbums.size(), false);
    std::vector<std::optional<std::size_t>> albumPair(mineAlbums.size());
    std::vector<std::vector<std::string>> minePaths(mineAlbums.size());
    std::size_t albumsClaimed = 0;
    // Pass one, by uuid with the same kind. The source path is built here for every album, even
    // one without a uuid, because pass two and the report need it.
    for (std::size_t i = 0; i < mineAlbums.size(); ++i) {
        minePaths[i] = source.snapshot.albumPath(*mineAlbums[i], &mineByPK);
        const Album& album = *mineAlbums[i];
        if (!album.uuid) continue;
        auto it = albumByUUID.find(upperCased(*album.uuid));
        if (it == albumByUUID.end() || albumClaimed[it->second]) continue;
        if (!(theirAlbums[it->second]->kind == album.kind)) continue;
        albumClaimed[it->second] = true;
        albumPair[i] = it->second;
        ++albumsClaimed;
    }
    // Pass two: the first unclaimed candidate with the same path key and kind, taken in ascending
    // index order.
    for (std::size_t i = 0; i < mineAlbums.size(); ++i) {
        if (albumPair[i]) continue;
        auto it = albumByPath.find(pathKey(minePaths[i]));
        if (it == albumByPath.end()) continue;
        for (std::size_t candidate : it->second) {
            if (albumClaimed[candidate] || !(theirAlbums[candidate]->kind == mineAlbums[i]->kind)) continue;
            albumClaimed[candidate] = true;
            albumPair[i] = candidate;
            ++albumsClaimed;
            break;
        }
    }

    // What the album comparison needs of the photo pairs: the first source
    // asset of each key, whether it is in Recently Deleted and its partner.
    std::unordered_map<std::int64_t, std::size_t> mineByAssetPK;
    mineByAssetPK.reserve(mine.size());
    for (std::size_t i = 0; i < mine.size(); ++i) mineByAssetPK.emplace(mine[i].pk, i);

    for (std::size_t i = 0; i < mineAlbums.size(); ++i) {
        const Album& album = *mineAlbums[i];
        // An unpaired folder is reported among the missing folders, and any other unpaired album
        // among the missing albums.
        if (!albumPair[i]) {
            (album.kind.is(Album::Kind::Case::folder) ? result.missingFolderPKs : result.missingAlbumPKs).push_back(album.pk);
            continue;
        }
        const Album& counterpart = *theirAlbums[*albumPair[i]];
        const auto& theirPath = theirPaths[*albumPair[i]];
        const auto& minePath = minePaths[i];
        LibraryComparison::ChangedAlbum changed;
        changed.sourcePK = album.pk;
        // The shown title is the source album's full path joined with " / ".
        changed.title = joined(minePath, minePath.size());
        const std::string mineTitle = album.displayTitle();
        const std::string theirTitle = counterpart.displayTitle();
        if (mineTitle != theirTitle && !platform::text::canonicallyEqual(mineTitle, theirTitle))
            changed.renamedFrom = theirTitle;
        // Parent depth is the path length without the album itself. For example, ["Trips","Rome"]
        // and ["Work","Rome"] both have depth 1 but differ in the first segment, so movedFrom
        // becomes "Work".
        const std::size_t mineParent = minePath.empty() ? 0 : minePath.size() - 1;
        const std::size_t theirParent = theirPath.empty() ? 0 : theirPath.size() - 1;
        if (mineParent != theirParent || !samePath(minePath, theirPath, mineParent))
            changed.movedFrom = joined(theirPath, theirParent);
        // Membership is compared only for albums; folders are compared only by name and place.
        if (album.kind.is(Album::Kind::Case::album)) {
            const std::unordered_set<std::int64_t> theirMembers(counterpart.assetPKs.begin(), counterpart.assetPKs.end());
            std::unordered_set<std::int64_t> seen;
            // A source member counts as missing in the other library unless its partner is a
            // member there. Members trashed in the source are skipped, and members that are
            // unknown or unpaired count as missing.
            for (std::int64_t pk : album.assetPKs) {
                auto it = mineByAssetPK.find(pk);
                if (it != mineByAssetPK.end() && mine[it->second].isTrashed) continue;
                if (it != mineByAssetPK.end() && pairOf[it->second]) {
                    const std::int64_t otherPK = theirs[*pairOf[it->second]].pk;
                    if (theirMembers.count(otherPK)) {
                        seen.insert(otherPK);
                        continue;
                    }
                }
                ++changed.photosMissingInOther;
            }
            // Other members not reached through a pair count as only in the other; theirMembers is
            // a set, so a member repeated in the other's list counts once.
            for (std::int64_t pk : theirMembers)
                if (!seen.count(pk)) ++changed.photosOnlyInOther;
        }
        // Albums that were renamed, moved or differ in membership are listed; the rest are only
        // counted.
        if (changed.renamedFrom || changed.movedFrom || changed.photosMissingInOther > 0 || changed.photosOnlyInOther > 0) {
            result.changedAlbums.push_back(std::move(changed));
        } else {
            ++result.sameAlbumCount;
        }
    }
    // Each claimed album was claimed exactly once, so the unclaimed rest exists only in the other
    // library.
    result.onlyInOtherAlbumCount = static_cast<int>(theirAlbums.size() - albumsClaimed);
    return result;
}

}  // namespace LibraryComparer

}  // namespace snapwarden
