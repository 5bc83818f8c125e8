// The decision for one photo: which file holds its original, and in what state.
#include <algorithm>

#include "photo-engine/scan/OriginalsWalk.h"

namespace snapwarden {

namespace {

using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

bool expectsPartnerFile(const Asset& asset) {
    return asset.expectsPartner || (asset.isLivePhoto && asset.kind == Asset::Kind::photo);
}

}  // namespace

std::optional<OriginalEntry> OriginalsInspector::Walk::matchOriginal(const Asset& asset, const std::string& d,
                                                                     const std::array<DirIndex, 3>& indexes,
                                                                     bool& sawEmptyFile) const {
    std::string folded;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        const DirIndex& index = indexes[i];
        const FS::Entry* hit = nullptr;
        if (auto it = index.byName.find(asset.fileName); it != index.byName.end()) {
            hit = &it->second;
        } else {
            if (folded.empty()) folded = foldedName(asset.fileName);
            if (auto lower = index.byLowerName.find(folded); lower != index.byLowerName.end()) hit = &lower->second;
        }
        if (!hit) continue;
        if (hit->size == 0) {
            sawEmptyFile = true;
            continue;
        }
        OriginalEntry entry;
        const std::string_view root = originalRoots()[i];
        entry.file = ResolvedFile{path(root, d, hit->rawName.native()), hit->size};
        if (auto group = index.byUUID.find(uuidKey(asset.uuid)); group != index.byUUID.end()) {
            std::vector<const FS::Entry*> kept;
            for (const FS::Entry& other : group->second) {
                if (other.name == hit->name || other.size < 1) continue;
                if (other.name.size() <= 36 || other.name[36] != '_') continue;
                kept.push_back(&other);
            }
            std::sort(kept.begin(), kept.end(), [](const FS::Entry* a, const FS::Entry* b) { return a->name < b->name; });
            for (const FS::Entry* other : kept)
                entry.companions.push_back({path(root, d, other->rawName.native()), other->size});
        }
        const bool differs = asset.originalFileSize && *asset.originalFileSize > 0 && *asset.originalFileSize != hit->size;
        entry.status = differs ? Status::presentSizeDiffers : Status::present;
        entry.partnerMissing = entry.companions.empty() && expectsPartnerFile(asset);
        return entry;
    }
    return std::nullopt;
}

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
    const std::string key = uuidKey(asset.uuid);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        auto group = indexes[i].byUUID.find(key);
        if (group == indexes[i].byUUID.end()) continue;
        for (const FS::Entry& candidate : group->second) {
            if (candidate.size < 1) continue;
            const std::string ext = lowerExtension(candidate.name);
            if (ext == "thm" || ext == "plist") continue;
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
        }
    }

    OriginalEntry entry = OriginalEntry::bare(chosen ? Status::derivativeOnly : Status::missing, reason);
    if (chosen) {
        entry.file = ResolvedFile{path(smallerCopyRoots()[chosenRoot], d, chosen->rawName.native()), chosen->size};
        entry.isStillOfVideo = wantVideo && !isVideoExtension(lowerExtension(chosen->name));
    }
    return entry;
}

OriginalEntry OriginalsInspector::Walk::checkOutsideFile(const Asset& asset, const std::string& filePath) {
    const std::string key = placeKey(filePath, settings.mountPoints);
    if (stalledPlaces.count(key)) return OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable);
    auto outcome = DiskPatience::run(
        lookLimit(), [this] { return keepGoing(); }, {},
        [asset, filePath, hook = settings.beforeOutsideCheck](const std::shared_ptr<Heartbeat>&) {
            if (hook) hook(filePath);
            return outsideEntry(asset, filePath);
        },
        settings.timing);
    if (outcome.isFinished()) return std::move(outcome).value();
    if (!cancelled()) {
        ++stalls;
        stalledPlaces.insert(key);
    }
    return OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable);
}

}  // namespace snapwarden
