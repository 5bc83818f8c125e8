#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "photo-engine/disk/Heartbeat.h"
#include "photo-engine/disk/VolumeWatch.h"
#include "photo-engine/scan/OriginalsInspector.h"

namespace snapwarden {

// One walk of the originals folders. Lives on the thread of the outer guarded
// run; each look, volume check and outside-file check runs on an inner guarded
// run whose waiting keeps the outer heartbeat fresh (keepGoing). Only the walk
// thread touches its counters, lists and sets.
class OriginalsInspector::Walk {
public:
    // Per-check settings the walk takes from the inspector.
    struct Settings {
        double limit = 90.0;
        std::function<void(const std::string&)> beforeListing;
        FS::ListHooks listHooks;
        std::function<void(const std::string&)> beforeOutsideCheck;
        std::vector<std::string> mountPoints;
        PatienceTiming timing;
        double volumeCheckLimit = 5.0;
        double slowLookLimit = 5.0;
    };

    // The facts of one directory that the decision for its assets uses.
    struct DirFacts {
        std::array<DirIndex, 3> indexes;
        bool anyDenied = false;
        bool anyIncomplete = false;
        bool anyEscapes = false;
        std::optional<std::array<DirIndex, 3>> smallerCopies;  // made on first need
    };

    // Records the volume of `base` and resolves it; runs on the walk's thread.
    Walk(std::string base, std::shared_ptr<Shared> shared, std::shared_ptr<Heartbeat> beat,
         std::shared_ptr<CancelToken> cancel, Settings settings);

    // Both passes; none when the walk reached its end.
    std::optional<StopReason> run(const std::vector<Asset>& assets, const Progress& progress);

    // Beats the walk's heartbeat; false once cancelled or given up.
    bool keepGoing();

    Looked look(const std::string& path, bool checkEscape);
    IndexedLook lookAndIndex(const std::string& path);
    // True when the volume is known to be gone (a stalled check counts as there).
    bool volumeGone();
    void storeFolderLists(const std::vector<std::string>& unreadable, const std::vector<std::string>& denied);

    // The decision for one asset.
    std::optional<OriginalEntry> matchOriginal(const Asset& asset, const std::string& directory,
                                               const std::array<DirIndex, 3>& indexes, bool& sawEmptyFile) const;
    OriginalEntry matchSmallerCopy(const Asset& asset, const std::string& directory,
                                   const std::array<DirIndex, 3>& indexes, bool sawEmptyFile) const;
    OriginalEntry checkOutsideFile(const Asset& asset, const std::string& path);

    int stalls = 0;
    int silentInARow = 0;

private:
    bool cancelled() const { return cancel && cancel->isCancelled(); }
    double lookLimit() const;
    std::string path(std::string_view root, const std::string& directory, const std::string& name = {}) const;
    std::optional<StopReason> makeSmallerCopies(const std::string& directory, DirFacts& facts);
    // `found` and `sawEmptyFile`: what matchOriginal gave for the asset.
    std::optional<StopReason> decide(const Asset& asset, const std::string& directory, DirFacts& facts,
                                     std::optional<OriginalEntry> found, bool sawEmptyFile, OriginalEntry& entry);
    std::string placeOf(const std::string& filePath) const;
    // The files outside the library that the assets of one directory will
    // need, in asset order. A check runs all still untried files of its
    // place in one guarded run that beats after each file, so a stall still
    // costs one limit and marks only that place.
    void planOutsideChecks(std::vector<std::pair<const Asset*, std::string>> items);
    void store(std::int64_t pk, OriginalEntry entry);
    std::optional<StopReason> secondPass();
    // A look of the second pass at a folder (`relative` names it in the
    // folder lists): its entries, or a stop.
    std::optional<StopReason> passLook(const std::string& fullPath, const std::string& relative,
                                       std::vector<FS::Entry>& entries);

    std::string base;
    std::string realBase;
    std::shared_ptr<const VolumeWatch> watch;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Heartbeat> beat;
    std::shared_ptr<CancelToken> cancel;
    Settings settings;

    struct PlannedCheck {
        const Asset* asset = nullptr;
        std::string path;
        std::string place;
        bool tried = false;
        std::optional<OriginalEntry> entry;
    };
    std::vector<PlannedCheck> planned;
    std::unordered_map<const Asset*, std::size_t> plannedOf;
    std::vector<std::vector<std::string>> mountParts;  // the mount points, split once

    // What complete first-pass listings of "originals/<directory>" hold for
    // the second pass (the UUID-named files that no photo of that folder
    // claims, in listing order), so it need not list those folders again.
    std::unordered_map<std::string, std::vector<FS::Entry>> keptOriginals;
    void keep(const std::string& directory, std::vector<FS::Entry> files, std::size_t groupSize);

    // The UUIDs of the assets handled so far, as 128-bit values: only names
    // that are UUIDs can be claimed. Sorted before the second pass reads it.
    using UUIDBits = std::array<std::uint64_t, 2>;
    std::vector<UUIDBits> claimedUUIDs;
    void claim(const Asset& asset);
    // For a name already known to begin with a UUID.
    bool isClaimed(std::string_view uuidNamedPrefix) const;
    std::unordered_set<std::string> stalledPlaces;
    std::set<std::string> smallerCopyIncomplete;
    std::set<std::string> smallerCopyDenied;
    std::vector<std::string> unreadable;
    std::vector<std::string> denied;
};

}  // namespace snapwarden
