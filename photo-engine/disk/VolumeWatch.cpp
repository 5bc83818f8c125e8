/*
 * Records at construction which mount holds a path, and compares that record with a fresh one when
 * asked. Both records are built by identify, so the defaulted == compares like with like.
 */
#include "photo-engine/disk/VolumeWatch.h"

#include <sys/statvfs.h>

#include <utility>

namespace snapwarden {

VolumeWatch::VolumeWatch(std::filesystem::path path) : path_(std::move(path)), identity_(identify(path_)) {}

std::optional<VolumeWatch::Identity> VolumeWatch::identify(const std::filesystem::path& path) {
    const auto mount = platform::mountIdentity(path);
    if (!mount) return std::nullopt;
    Identity identity{*mount, 0};
    // The fsid is read only when mount IDs can be recycled. Otherwise it stays 0 on both sides.
    if (!mount->uniqueID) {
        struct statvfs status {};
        if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
        identity.fsid = status.f_fsid;
    }
    return identity;
}

bool VolumeWatch::isStillThere() const {
    if (!identity_) return false;
    const auto now = identify(path_);
    return now && *now == *identity_;
}

}  // namespace snapwarden
