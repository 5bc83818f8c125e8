#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/reading/DamageReport.h"

namespace snapwarden {

// A mounted volume that a referenced original may lie on: the name a person
// gave it (its label) and where it is mounted on this machine.
struct MountedVolume {
    std::string name;
    std::filesystem::path mountPoint;

    friend bool operator==(const MountedVolume&, const MountedVolume&) = default;
};

// The state of one database read, shared by all its steps; the read sequence
// makes one per read (strict for the direct read, tolerant after a salvage)
// and builds the damage report from it afterwards. Touched by the reading
// thread only; the cancel token is the one object shared with other threads.
struct LibraryReaderContext {
    bool strict = true;
    std::shared_ptr<CancelToken> cancel;  // asked before every step; may be null

    std::int64_t dropped = 0;                    // photo rows left out: unusable id or file location
    std::map<std::string, std::int64_t> counts;  // rows handed per table; photos accepted for the photo table
    std::int64_t userAlbumRows = 0;              // album rows that are user albums
    std::int64_t albumsWithoutKind = 0;          // album rows left out: no key or kind
    std::int64_t rejectedDates = 0;              // photos whose stored capture date cannot be right
    std::set<std::string> unreadable;            // tables whose step failed in a tolerant read
    std::vector<DamageReport::Loss> losses;      // in the order found; a strict read records none

    // Where the volumes that referenced originals name are mounted here. A
    // Mac mounts them under /Volumes; Linux under /media/<user>, /run/media/<user>
    // or /mnt. Empty: the mounted volumes are asked, in a guarded run of
    // `volumeLookupLimit` seconds, once per read and only when a bookmark names
    // a volume. Tests put their own list in place.
    std::function<std::vector<MountedVolume>()> mountedVolumes;
    double volumeLookupLimit = 10.0;

    LibraryReaderContext(bool strict, std::shared_ptr<CancelToken> cancel)
        : strict(strict), cancel(std::move(cancel)) {}

    static std::shared_ptr<LibraryReaderContext> make(bool strict, std::shared_ptr<CancelToken> cancel) {
        return std::make_shared<LibraryReaderContext>(strict, std::move(cancel));
    }
};

}  // namespace snapwarden
