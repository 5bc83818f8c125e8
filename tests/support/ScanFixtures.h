#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "photo-engine/reading/Asset.h"
#include "photo-engine/reading/LibrarySnapshot.h"

namespace testsupport {

// A library folder laid out the way the originals check walks it, with the
// snapshot that describes its photos: tests write files by library-relative
// path and add assets that name them.
class ScanLibrary {
public:
    explicit ScanLibrary(const std::filesystem::path& folder, const std::string& name = "Test");

    const std::filesystem::path& path() const { return snapshot.libraryURL; }

    // Writes `size` bytes at a library-relative path (creating folders).
    std::filesystem::path file(const std::string& relative, std::int64_t size);

    // Adds an asset with the next key (the reference stays valid: room for
    // `maxPhotos` is kept) whose directory is the UUID's first
    // character and whose file name is "<UUID>.<ext>"; the original is written
    // under "originals" with `size` bytes unless `size` is negative.
    snapwarden::Asset& photo(const std::string& uuid, std::int64_t size = 10, const std::string& ext = "jpeg");

    snapwarden::LibrarySnapshot snapshot;

    static constexpr std::size_t maxPhotos = 1024;

private:
    std::int64_t nextPK = 1;
};

// A canonical upper-case UUID made from a number: "00000000-0000-0000-0000-<n, 12 hex digits>".
std::string uuidFor(std::uint64_t n);

}  // namespace testsupport
