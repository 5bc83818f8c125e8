/*
 * Builds a Photos-library folder on disk together with the in-memory snapshot that describes it,
 * writing placeholder originals of chosen sizes so each asset names a real file. uuidFor gives
 * predictable UUIDs from numbers.
 */
#include "support/ScanFixtures.h"

#include <stdexcept>

#include <fmt/format.h>

#include "support/TempDir.h"

namespace testsupport {

ScanLibrary::ScanLibrary(const std::filesystem::path& folder, const std::string& name)
    : snapshot(folder / (name + ".photoslibrary"), name) {
    std::filesystem::create_directories(snapshot.libraryURL / "originals");
    // Reserving room for maxPhotos keeps push_back from reallocating below the cap, which keeps
    // the Asset references photo() returns valid; the cap check in photo() holds that.
    snapshot.assets.reserve(maxPhotos);
}

std::filesystem::path ScanLibrary::file(const std::string& relative, std::int64_t size) {
    const auto target = snapshot.libraryURL / relative;
    // The file is `size` copies of 'x', e.g. size 10 writes "xxxxxxxxxx".
    writeFile(target, std::string(static_cast<std::size_t>(size), 'x'));
    return target;
}

snapwarden::Asset& ScanLibrary::photo(const std::string& uuid, std::int64_t size, const std::string& ext) {
    if (snapshot.assets.size() >= maxPhotos) throw std::length_error("ScanLibrary holds at most 1024 photos");
    // Keys start at 1 and rise by one per photo; e.g. uuid "ABC" with ext "jpeg" gives directory
    // "A" and file "originals/A/ABC.jpeg".
    snapwarden::Asset asset(nextPK++, uuid, uuid.substr(0, 1), uuid + "." + ext);
    // Only the "mov" extension marks a video; every other extension stays a photo.
    if (ext == "mov") asset.kind = snapwarden::Asset::Kind::video;
    if (size >= 0) file("originals/" + asset.directory + "/" + asset.fileName, size);
    snapshot.assets.push_back(std::move(asset));
    return snapshot.assets.back();
}

// Hex, upper case, zero-padded to 12 digits: 255 gives "00000000-0000-0000-0000-0000000000FF".
std::string uuidFor(std::uint64_t n) { return fmt::format("00000000-0000-0000-0000-{:012X}", n); }

}  // namespace testsupport
