#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/disk/VolumeInfo.h"

namespace snapwarden {

// Looks at an export destination that the application asks about directly,
// each bounded in time so that a sleeping or vanished disk cannot freeze the
// screen that asks (the application passes 20 seconds).
namespace DiskLook {

// The volume of a destination and the space there for new files.
struct Destination {
    VolumeInfo volume;
    std::optional<std::int64_t> freeBytes;

    bool operator==(const Destination&) const = default;
};

// What the looks ask the disk; tests put hanging ones in their place.
struct Probes {
    std::function<std::optional<VolumeInfo>(const std::filesystem::path&)> volumeInfo;
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> freeBytes;
    std::function<FS::Kind(const std::filesystem::path&, bool followLinks)> kind;

    static Probes standard();
};

// The destination's volume facts and free space, or nothing when the facts
// cannot be read or the disk did not answer within `limit` seconds (the two
// are not told apart).
std::optional<Destination> destination(const std::filesystem::path& folder, double limit,
                                       const PatienceTiming& timing = {},
                                       const Probes& probes = Probes::standard());

// Whether the path, links followed, is a folder that answered within `limit`.
bool isReachableFolder(const std::filesystem::path& folder, double limit,
                       const PatienceTiming& timing = {}, const Probes& probes = Probes::standard());

}  // namespace DiskLook
}  // namespace snapwarden
