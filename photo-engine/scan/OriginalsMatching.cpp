// The decision for one photo: which file holds its original, and in what state.
#include <algorithm>

#include "photo-engine/scan/OriginalsWalk.h"

namespace snapwarden {

namespace {

using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

// True when the asset is flagged `expectsPartner`, or when it is a Live Photo whose kind is photo.
// A Live Photo asset of kind video expects no partner through the second clause. The result only
// feeds `partnerMissing`, and only when no companion file was found.
bool expectsPartnerFile(const Asset& asset) {
    return asset.expectsPartner || (asset.isLivePhoto && asset.kind == Asset::Kind::photo);
}

}  // namespace

// Searches the three original roots in index order, and the first root holding a non-empty file
// with the asset's name wins. A zero-size hit only sets `sawEmptyFile` and moves on, so a
// non-empty copy in a later root still counts as present. It returns nullopt when no root has a
// non-empty file. The caller then hands `sawEmptyFile` to `matchSmallerCopy`, which turns it into
// the `emptyFile` reason.
std::optional<OriginalEntry> OriginalsInspector::Walk::matchOriginal(const Asset& asset, const std::string& d,
                                                                     const std::array<DirIndex, 3>& indexes,
                                                                     bool& sawEmptyFile) const {
    // The folded name is built only when an exact lookup first misses, and is then reused for the
    // remaining roots.
    std::string folded;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        const DirIndex& index = indexes[i];
        const FS::Entry* hit = index.byName(asset.fileName);
        if (!hit) {
            if (folded.empty()) folded = foldedName(asset.fileName);
            hit = index.byLowerName(folded);
        }
        if (!hit) continue;
        if (hit->size == 0) {
            sawEmptyFile = true;
            continue;
        }
        OriginalEntry entry;
        // `originalRoots()[i]` pairs with `indexes[i]`. The path is built from the entry's raw
        // name rather than its `name`.
        const std::string_view root = originalRoots()[i];
        entry.file = ResolvedFile{path(root, d, hit->rawName.native()), hit->size};
        std::vector<const FS::Entry*> kept;
        std::string storage;
        // Companions are the other non-empty entries under the asset's UUID key whose name has '_'
        // right after the 36-character prefix. For example, "<uuid>_3.mov" is kept and
        // "<uuid>.mov" is not. `storage` is passed so the key can refer into it, which means it
        // must outlive this call.
        index.forEachWithUUID(DirIndex::uuidKeyOf(asset, storage), [&](const FS::Entry& other) {
            if (other.name == hit->name || other.size < 1) return;
            if (other.name.size() <= 36 || other.name[36] != '_') return;
            kept.push_back(&other);
        });
        // Sorting by name makes the companion order independent of index iteration order, so equal
        // findings give equal entries.
        std::sort(kept.begin(), kept.end(), [](const FS::Entry* a, const FS::Entry* b) { return a->name < b->name; });
        for (const FS::Entry* other : kept) entry.companions.push_back({path(root, d, other->rawName.native()), other->size});
        // A size mismatch is reported only when the database gives a positive size. For example,
        // database 2048 and file 2000 gives `presentSizeDiffers`, while an absent or zero database
        // size always gives `present`.
        const bool differs = asset.originalFileSize && *asset.originalFileSize > 0 && *asset.originalFileSize != hit->size;
        entry.status = differs ? Status::presentSizeDiffers : Status::present;
        // A partner counts as missing only when not a single companion was found.
        entry.partnerMissing = entry.companions.empty() && expectsPartnerFile(asset);
        return entry;
    }
    return std::nullopt;
}

// The reason is chosen by precedence: empty file, then shared album item, then referenced, then
// only in cloud, otherwise `notFound`. The reason is kept whether or not a smaller copy is found.
OriginalEntry OriginalsInspector::Walk::matchSmallerCopy(const Asset& asset, const std::string& d,
                                                         const std::array<DirIndex, 3>& indexes,
                                                         bool sawEmptyFile) const {
    Reason reason = Reason::notFound;
    if (sawEmptyFile) {
        reason = Reason::emptyFile;
    } else if (asset.isSharedAlbumItem) {
        reason = Reason::sharedAlbumItem;
    } else if (asset.isReferenced) {
        reason = Reason::referencedFileGone;
    } else if (asset.isOnlyInCloud) {
        reason = Reason::onlyInCloud;
    }

    const bool wantVideo = asset.kind == Asset::Kind::video;
    const FS::Entry* chosen = nullptr;
    std::size_t chosenRoot = 0;
    bool chosenMatches = false;
    std::string storage;
    const std::string_view key = DirIndex::uuidKeyOf(asset, storage);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        // The first candidate is always taken. A kind-matching candidate replaces a non-matching
        // choice or a smaller matching one. A non-matching candidate replaces only a smaller
        // non-matching choice. For example, when a video is wanted, a 500 KB jpg followed by a 100
        // KB mov ends with the mov. On equal sizes the earlier candidate stays, so earlier roots
        // win ties.
        indexes[i].forEachWithUUID(key, [&](const FS::Entry& candidate) {
            if (candidate.size < 1) return;
            const std::string ext = lowerExtension(candidate.name);
            // Files with these extensions are never offered as the copy.
            if (ext == "thm" || ext == "plist") return;
            const bool matches = isVideoExtension(ext) == wantVideo;
            bool take = false;
            if (!chosen) {
                take = true;
            } else if (matches) {
                take = !chosenMatches || chosen->size < candidate.size;
            } else {
                take = !chosenMatches && chosen->size < candidate.size;
            }
            if (take) {
                chosen = &candidate;
                chosenRoot = i;
                chosenMatches = matches;
            }
        });
    }

    // The status is `derivativeOnly` when any copy was chosen and `missing` otherwise, both with
    // the reason computed above.
    OriginalEntry entry = OriginalEntry::bare(chosen ? Status::derivativeOnly : Status::missing, reason);
    if (chosen) {
        entry.file = ResolvedFile{path(smallerCopyRoots()[chosenRoot], d, chosen->rawName.native()), chosen->size};
        // Marks the case where a video asset is left with only a non-video file, which
        // `statusText` reports first.
        entry.isStillOfVideo = wantVideo && !isVideoExtension(lowerExtension(chosen->name));
    }
    return entry;
}

// Derives the place key from the configured mount points and their components, which were split
// once in the constructor. Outside files are batched by this key.
std::string OriginalsInspector::Walk::placeOf(const std::string& filePath) const {
    return placeKey(filePath, settings.mountPoints, mountParts);
}

// Replaces any earlier plan. `plannedOf` maps each asset to its slot; when an asset appears twice,
// its last slot wins. Paths are moved out of `items`, which is taken by value.
void OriginalsInspector::Walk::planOutsideChecks(std::vector<std::pair<const Asset*, std::string>> items) {
    planned.clear();
    plannedOf.clear();
    planned.reserve(items.size());
    for (auto& [asset, filePath] : items) {
        PlannedCheck check;
        check.asset = asset;
        check.place = placeOf(filePath);
        check.path = std::move(filePath);
        plannedOf.insert_or_assign(asset, planned.size());
        planned.push_back(std::move(check));
    }
}

namespace {

// The files of one place checked in one guarded run. Shared with the run's
// thread, which may outlive the wait; `entries` only under `lock`.
struct OutsideBatch {
    // Copies of the assets, held by the batch so the run's thread never reads the walk's own
    // assets.
    std::vector<Asset> assets;
    std::vector<std::string> paths;
    std::mutex lock;
    // One slot per path, in the same order. The thread fills the slots and the caller reads them
    // back after the run.
    std::vector<std::optional<OriginalEntry>> entries;
};

// Only what the decision for a file outside the library reads.
Asset matchingCopy(const Asset& asset) {
    // Values are copied so the batch owns everything its thread reads.
    Asset copy(asset.pk, asset.uuid, asset.directory, asset.fileName);
    copy.kind = asset.kind;
    copy.isLivePhoto = asset.isLivePhoto;
    copy.originalFileSize = asset.originalFileSize;
    copy.isReferenced = asset.isReferenced;
    copy.referencedPartners = asset.referencedPartners;
    copy.expectsPartner = asset.expectsPartner;
    return copy;
}

}  // namespace

// Returns an answer that an earlier batch already stored for this planned file. A place that
// already stalled gives `unchecked` without touching the disk. Otherwise it checks this file, plus
// every untried planned file of the same place, in one run bounded by `lookLimit()`. The other
// answers are parked on their planned checks for later calls.
OriginalEntry OriginalsInspector::Walk::checkOutsideFile(const Asset& asset, const std::string& filePath) {
    // This file's planned check, when the walk planned it.
    std::size_t first = planned.size();
    // The plan is used only when the path matches too. Otherwise `first` stays at
    // `planned.size()`, which means not planned.
    if (auto it = plannedOf.find(&asset); it != plannedOf.end() && planned[it->second].path == filePath)
        first = it->second;
    const std::string key = first < planned.size() ? planned[first].place : placeOf(filePath);
    // A stored answer is moved out, so it is handed over once.
    if (first < planned.size() && planned[first].entry) return std::move(*planned[first].entry);
    if (stalledPlaces.count(key)) return OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable);

    // This file first, then the untried planned files of the same place.
    auto batch = std::make_shared<OutsideBatch>();
    std::vector<std::size_t> slots;
    batch->assets.push_back(matchingCopy(asset));
    batch->paths.push_back(filePath);
    slots.push_back(first);
    if (first < planned.size()) {
        planned[first].tried = true;
        // Only plan entries after this one are gathered. Each is marked tried so that no second
        // batch takes it.
        for (std::size_t j = first + 1; j < planned.size(); ++j) {
            PlannedCheck& later = planned[j];
            if (later.tried || later.place != key) continue;
            later.tried = true;
            batch->assets.push_back(matchingCopy(*later.asset));
            batch->paths.push_back(later.path);
            slots.push_back(j);
        }
    }
    batch->entries.resize(slots.size());

    // The body checks the files in order and reuses `lastFolder` between them. It stops once the
    // inner heartbeat has given up. Each answer is stored under the lock before beating, so
    // progress is seen file by file.
    auto outcome = DiskPatience::run(
        lookLimit(), [this] { return keepGoing(); }, {},
        [batch, hook = settings.beforeOutsideCheck](const std::shared_ptr<Heartbeat>& innerBeat) {
            FS::ResolvedFolder lastFolder;
            for (std::size_t k = 0; k < batch->paths.size(); ++k) {
                if (innerBeat->hasGivenUp()) break;
                if (hook) hook(batch->paths[k]);
                OriginalEntry entry = outsideEntry(batch->assets[k], batch->paths[k], lastFolder);
                {
                    std::lock_guard<std::mutex> guard(batch->lock);
                    batch->entries[k] = std::move(entry);
                }
                innerBeat->beat();
            }
            return true;
        },
        settings.timing);

    std::vector<std::optional<OriginalEntry>> entries;
    {
        std::lock_guard<std::mutex> guard(batch->lock);
        // The slots are moved out and then refilled with empty ones, so a late write from an
        // abandoned thread lands in a slot that is still valid.
        entries = std::move(batch->entries);
        // A body that was given up may still be writing: leave it room.
        batch->entries.assign(slots.size(), std::nullopt);
    }
    // Slot 0 is this file, which is returned below. Unanswered later slots store nullopt, so those
    // files are batched again or meet the stalled place.
    for (std::size_t k = 1; k < slots.size(); ++k) planned[slots[k]].entry = std::move(entries[k]);
    // A cancelled run counts no stall. The stall count also lowers `lookLimit()` after two stalls.
    if (outcome.isStalled() && !cancelled()) {
        ++stalls;
        stalledPlaces.insert(key);
    }
    // A file of the batch that got no answer is decided when the walk comes
    // to it: its place is stalled by then, or the walk has stopped.
    if (entries[0]) return std::move(*entries[0]);
    return OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable);
}

}  // namespace snapwarden
