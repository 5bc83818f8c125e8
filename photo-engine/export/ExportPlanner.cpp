#include "photo-engine/export/ExportPlanner.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "photo-engine/export/ExportPlanHash.h"
#include "photo-engine/export/SafeNames.h"
#include "photo-engine/export/UniqueNames.h"
#include "platform/Calendar.h"
#include "platform/Text.h"

namespace snapwarden {

std::int64_t ExportPlan::totalBytes() const {
    std::int64_t total = 0;
    for (const auto& item : items)
        for (const auto& file : item.files) total += file.size;
    return total;
}

int ExportPlan::assetCount() const {
    std::unordered_set<std::int64_t> assets;
    for (const auto& item : items) assets.insert(item.assetPK);
    return static_cast<int>(assets.size());
}

namespace {

using Status = OriginalEntry::Status;


std::string untitledText(const Album& album) {
    return album.kind.is(Album::Kind::Case::folder) ? "Untitled Folder" : "Untitled Album";
}

// The Gregorian year of a date in one time zone (the current zone when none is
// named; UTC for a zone the calendar layer does not know).
class YearCalendar {
public:
    explicit YearCalendar(std::string_view timeZoneID)
        : zone_(timeZoneID.empty() ? platform::calendar::currentZone() : std::string(timeZoneID)) {
        if (!platform::calendar::isKnownZone(zone_)) zone_ = std::string(platform::calendar::utc);
    }

    std::optional<int> year(platform::Date date) {
        const auto fields = platform::calendar::civil(date, zone_);
        if (!fields) return std::nullopt;
        return fields->year;  // years before the common era count back from 0
    }

private:
    std::string zone_;
};

class Planner {
public:
    Planner(const LibraryScanResult& scan, const ExportOptions& options, std::string_view timeZoneID)
        : scan_(scan), snapshot_(scan.snapshot), options_(options), calendar_(timeZoneID) {}

    ExportPlan run() {
        plan_.libraryName = snapshot_.name;
        buildLookups();
        layOutFolderTree();
        planAlbumItems();
        planSpecialFolders();
        planSkipped();
        addNotes();
        finishFolders();
        plan_.id = planID();
        return std::move(plan_);
    }

private:
    // Step 1: look-up tables.
    void buildLookups() {
        assetsByPK_.reserve(snapshot_.assets.size());
        for (const auto& asset : snapshot_.assets)
            if (assetsByPK_.try_emplace(asset.pk, &asset).second) distinctAssets_.push_back(&asset);
        albumsByPK_ = snapshot_.albumsByPK();
        for (const auto& album : snapshot_.albums) {
            bool userKind = album.kind.is(Album::Kind::Case::album) || album.kind.is(Album::Kind::Case::folder);
            if (!userKind || album.isTrashed) continue;
            userAlbums_.push_back(&album);
            sortKeys_[&album] = platform::text::nfc(platform::text::lowercased(album.displayTitle())) + '\x01' +
                                (album.uuid ? platform::text::nfc(*album.uuid) : std::to_string(album.pk));
        }
        for (const Album* album : userAlbums_) {
            const Album* parent = nullptr;
            if (album->parentPK) {
                auto it = albumsByPK_.find(*album->parentPK);
                if (it != albumsByPK_.end() && it->second.kind.is(Album::Kind::Case::folder) && !it->second.isTrashed)
                    parent = &it->second;
            }
            if (parent)
                children_[parent->pk].push_back(album);
            else
                roots_.push_back(album);
        }
    }

    // Step 2: the folder tree.
    void planAlbumFolders(std::vector<const Album*> albums, const std::string& parent, int depth) {
        std::stable_sort(albums.begin(), albums.end(),
                         [this](const Album* a, const Album* b) { return sortKeys_.at(a) < sortKeys_.at(b); });
        for (const Album* album : albums) {
            if (folderPaths_.count(album->pk)) continue;
            const std::string untitled = untitledText(*album);
            std::string name = SafeNames::safe(album->displayTitle(), untitled);
            std::string where = parent;
            if (where.size() + name.size() + 1 > ExportPlanner::folderPathLimit) {
                name = SafeNames::truncated(name, 32);
                if (where.size() + name.size() + 1 > ExportPlanner::folderPathLimit) {
                    if (!deepFolderPath_)
                        deepFolderPath_ = std::string(ExportPlanner::albumsFolder) + "/" +
                                          registry(std::string(ExportPlanner::albumsFolder))
                                              .allocate(ExportPlanner::deepFolder);
                    where = *deepFolderPath_;
                    ++deepCount_;
                }
            }
            std::string path = where + "/" + registry(where).allocate(name);
            folderPaths_[album->pk] = path;
            if (depth < ExportPlanner::maxNestingDepth) {
                auto kids = children_.find(album->pk);
                if (kids != children_.end()) planAlbumFolders(kids->second, path, depth + 1);
            }
        }
    }

    FolderNames& registry(const std::string& parent) { return folderRegistries_[parent]; }

    void layOutFolderTree() {
        const std::string albums(ExportPlanner::albumsFolder);
        planAlbumFolders(roots_, albums, 0);
        // Albums in a loop of parents, or nested deeper than the limit, are
        // laid out from the top. A pass always places at least its first
        // album, so repeating it ends; one pass suffices unless a chain is
        // more than twice the depth limit long.
        for (;;) {
            std::vector<const Album*> left;
            for (const Album* album : userAlbums_)
                if (!folderPaths_.count(album->pk)) left.push_back(album);
            if (left.empty()) break;
            // An album left over by several passes is one album.
            for (const Album* album : left) misplaced_.insert(album->pk);
            planAlbumFolders(std::move(left), albums, 0);
        }
    }

    // Steps 3 and 4: the chosen albums and their items.
    void planAlbumItems() {
        std::vector<const Album*> chosen;
        for (const Album* album : userAlbums_) {
            if (!album->kind.is(Album::Kind::Case::album)) continue;
            if (options_.albumPKs && !options_.albumPKs->count(album->pk)) continue;
            chosen.push_back(album);
        }
        for (const Album* album : chosen) {
            std::string display = platform::text::joined(snapshot_.albumPath(*album, &albumsByPK_), " / ");
            displayPaths_[album] = display;
            std::unordered_set<std::int64_t> listed;
            for (std::int64_t pk : album->assetPKs)
                if (listed.insert(pk).second) albumPathsOf_[pk].push_back(display);
        }
        std::stable_sort(chosen.begin(), chosen.end(), [this](const Album* a, const Album* b) {
            return folderPaths_.at(a->pk) < folderPaths_.at(b->pk);
        });
        for (const Album* album : chosen) {
            const std::string& folder = folderPaths_.at(album->pk);
            plan_.folders.push_back(folder);
            for (std::int64_t pk : album->assetPKs) {
                auto it = assetsByPK_.find(pk);
                if (it == assetsByPK_.end()) continue;
                const Asset& asset = *it->second;
                inChosenAlbum_.insert(pk);
                if (asset.isTrashed && !options_.includeTrashed) continue;
                if (asset.isHidden && !options_.includeHidden) continue;
                planItemFiles(asset, folder, displayPaths_.at(album));
            }
        }
        for (const Album* album : userAlbums_) {
            if (!album->kind.is(Album::Kind::Case::folder)) continue;
            auto it = folderPaths_.find(album->pk);
            if (it != folderPaths_.end()) plan_.folders.push_back(it->second);
        }
    }

    // Step 5: the special folders.
    void planSpecialFolders() {
        struct Keyed {
            const Asset* asset;
            bool dated;
            double seconds;
            std::string uuid;
        };
        std::vector<Keyed> order;
        order.reserve(distinctAssets_.size());
        for (const Asset* asset : distinctAssets_) {
            if (inChosenAlbum_.count(asset->pk)) continue;
            bool dated = asset->dateCreated && std::isfinite(asset->dateCreated->seconds);
            order.push_back({asset, dated, dated ? asset->dateCreated->seconds : 0.0, platform::text::nfc(asset->uuid)});
        }
        std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
            if (a.dated != b.dated) return !a.dated;
            if (a.seconds != b.seconds) return a.seconds < b.seconds;
            return a.uuid < b.uuid;
        });
        for (const Keyed& keyed : order) {
            const Asset& asset = *keyed.asset;
            std::optional<std::string> folder;
            if (asset.isRecoveredFile) {
                if (options_.includeRecoveredFiles) folder = std::string(ExportPlanner::recoveredFolder);
            } else if (asset.isTrashed) {
                if (options_.includeTrashed) folder = std::string(ExportPlanner::trashedFolder);
            } else if (asset.isHidden) {
                if (options_.includeHidden) folder = std::string(ExportPlanner::hiddenFolder);
            } else if (!options_.albumPKs && options_.includeUnfiled) {
                std::optional<int> year = keyed.dated ? calendar_.year(*asset.dateCreated) : std::nullopt;
                folder = std::string(ExportPlanner::unfiledFolder) + "/" +
                         (year ? std::to_string(*year) : std::string(ExportPlanner::unknownDateFolder));
            }
            if (folder) planItemFiles(asset, *folder, std::nullopt);
        }
    }

    // The ".dat" rule, counting every extension that got ".dat" added.
    std::string safeExtension(std::string_view ext) {
        SafeNames::SafeExtension safe = SafeNames::safeExtension(ext);
        if (safe.addedDat) ++datCount_;
        return safe.ext;
    }

    // Step 6: the files of one item.
    void planItemFiles(const Asset& asset, const std::string& folder, const std::optional<std::string>& albumPath) {
        const OriginalEntry* entry = scan_.originals.entry(asset.pk);
        if (!entry || !entry->file) return;
        if (entry->status == Status::derivativeOnly && !options_.includeSmallerCopies) return;
        if (entry->isOutsideLibrary && !options_.includeOutsideFiles) return;
        plan_.folders.push_back(folder);

        const std::string& name =
            asset.originalFileName && !asset.originalFileName->empty() ? *asset.originalFileName : asset.fileName;
        SafeNames::StemAndExtension split =
            SafeNames::nameAndExtension(name, SafeNames::pathExtension(entry->file->path));
        std::string stem = std::move(split.stem);
        if (entry->isStillOfVideo)
            stem += " (still picture only)";
        else if (entry->status == Status::derivativeOnly)
            stem += " (smaller copy)";
        stem = SafeNames::safe(stem, asset.uuid);
        std::string ext = safeExtension(split.ext);
        std::vector<std::string> companionExts;
        companionExts.reserve(entry->companions.size());
        for (const auto& companion : entry->companions)
            companionExts.push_back(safeExtension(SafeNames::pathExtension(companion.path)));

        NameAllocator::Names names = fileRegistries_[folder].allocate(stem, ext, companionExts);

        PlannedItem item;
        item.assetPK = asset.pk;
        item.assetUUID = asset.uuid;
        item.albumPath = albumPath;
        item.files.reserve(1 + entry->companions.size());
        item.files.push_back({entry->file->path, folder + "/" + names.stem + "." + ext, entry->file->size});
        for (std::size_t i = 0; i < entry->companions.size(); ++i)
            item.files.push_back(
                {entry->companions[i].path, folder + "/" + names.companionNames[i], entry->companions[i].size});
        item.sidecarRelativePath = folder + "/" + names.stem + ".xmp";
        item.isSmallerCopy = entry->status == Status::derivativeOnly;
        item.sizeDiffers = entry->status == Status::presentSizeDiffers;
        planned_.insert(asset.pk);
        plan_.items.push_back(std::move(item));
    }

    // Step 7: the photos without a planned copy.
    void planSkipped() {
        for (const Asset* asset : distinctAssets_) {
            if (planned_.count(asset->pk)) continue;
            SkippedItem skipped;
            skipped.assetPK = asset->pk;
            skipped.name =
                asset->originalFileName && !asset->originalFileName->empty() ? *asset->originalFileName : asset->fileName;
            auto paths = albumPathsOf_.find(asset->pk);
            if (paths != albumPathsOf_.end()) skipped.albumPaths = paths->second;
            skipped.reason = skipReason(*asset);
            plan_.skipped.push_back(std::move(skipped));
        }
    }

    std::string skipReason(const Asset& asset) const {
        if (asset.isTrashed && !options_.includeTrashed) return "In Recently Deleted, left out by your choice";
        if (asset.isHidden && !options_.includeHidden) return "Hidden, left out by your choice";
        if (const OriginalEntry* entry = scan_.originals.entry(asset.pk)) {
            if (entry->status == Status::derivativeOnly && !options_.includeSmallerCopies)
                return "Only a smaller copy here, left out by your choice";
            if (entry->isOutsideLibrary && !options_.includeOutsideFiles)
                return "Stored outside this library, left out unless you tick that in the export";
            if (!entry->file) {
                std::string text = entry->statusText();
                if (entry->refusedPath) text += ": " + *entry->refusedPath;
                return text;
            }
        }
        if (options_.albumPKs) return "Not in the albums you chose";
        if (asset.isRecoveredFile) return "File without details, left out by your choice";
        return "Left out by your choice";
    }

    // Step 8: notes.
    void addNotes() {
        auto& notes = plan_.notes;
        if (!misplaced_.empty())
            notes.push_back(fmt::format(
                "{} albums or folders had a damaged place in the tree and were saved at the top level.",
                misplaced_.size()));
        if (deepCount_ > 0)
            notes.push_back(fmt::format(
                "{} albums were nested too deep for a disk's path limit and are in the \"Deep folders\" folder.",
                deepCount_));
        for (const auto& album : snapshot_.albums)
            if (album.kind.is(Album::Kind::Case::smart) && !album.isTrashed)
                notes.push_back(fmt::format(
                    "Smart album \"{}\" is a rule, not a list of photos, and was not exported as a folder.",
                    album.displayTitle()));
        for (const auto& album : snapshot_.albums)
            if (album.lostEntries > 0)
                notes.push_back(fmt::format(
                    "Album \"{}\" had {} entries whose photo record was lost in the damaged database.",
                    album.displayTitle(), album.lostEntries));
        if (datCount_ > 0)
            notes.push_back(fmt::format(
                "{} files are not of a photo or video type, so they were saved with .dat added to their names.",
                datCount_));
    }

    // Step 9: each folder once, ascending.
    void finishFolders() {
        auto& folders = plan_.folders;
        std::sort(folders.begin(), folders.end());
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    }

    // Step 10: the plan identifier.
    std::string planID() const {
        ExportHash hash;
        auto flag = [](bool on) { return on ? "|true" : "|false"; };
        std::string line = plan_.libraryName;
        line += flag(options_.includeHidden);
        line += flag(options_.includeTrashed);
        line += flag(options_.includeSmallerCopies);
        line += flag(options_.peopleAsKeywords);
        line += flag(options_.includeOutsideFiles);
        line += '\n';
        hash.update(line);
        for (const auto& item : plan_.items) {
            for (const auto& file : item.files) {
                line = file.relativePath;
                line += '\x01';
                line += std::to_string(file.size);
                line += '\x01';
                line += SafeNames::lastPathComponent(file.source);
                line += '\n';
                hash.update(line);
            }
        }
        return hash.hexDigest();
    }

    const LibraryScanResult& scan_;
    const LibrarySnapshot& snapshot_;
    const ExportOptions& options_;
    YearCalendar calendar_;
    ExportPlan plan_;

    std::unordered_map<std::int64_t, const Asset*> assetsByPK_;
    std::vector<const Asset*> distinctAssets_;  // the first asset of each key, in snapshot order
    LibrarySnapshot::AlbumMap albumsByPK_;
    std::vector<const Album*> userAlbums_;
    std::unordered_map<const Album*, std::string> sortKeys_;
    std::unordered_map<std::int64_t, std::vector<const Album*>> children_;
    std::vector<const Album*> roots_;

    std::unordered_map<std::int64_t, std::string> folderPaths_;
    std::optional<std::string> deepFolderPath_;
    std::unordered_map<std::string, FolderNames> folderRegistries_;
    int deepCount_ = 0;
    std::unordered_set<std::int64_t> misplaced_;

    std::unordered_map<const Album*, std::string> displayPaths_;
    std::unordered_map<std::int64_t, std::vector<std::string>> albumPathsOf_;
    std::unordered_set<std::int64_t> inChosenAlbum_;
    std::unordered_set<std::int64_t> planned_;
    std::unordered_map<std::string, NameAllocator> fileRegistries_;
    int datCount_ = 0;
};

}  // namespace

namespace ExportPlanner {

ExportPlan plan(const LibraryScanResult& scan, const ExportOptions& options) { return plan(scan, options, ""); }

ExportPlan plan(const LibraryScanResult& scan, const ExportOptions& options, std::string_view timeZoneID) {
    return Planner(scan, options, timeZoneID).run();
}

}  // namespace ExportPlanner

}  // namespace snapwarden
