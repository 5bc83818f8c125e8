#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "photo-engine/scan/LibraryScanResult.h"
#include "platform/Date.h"

namespace testsupport {

// Builds in-memory scan results for export tests: photos with their
// originals entries, albums and folders, without any library on disk.
// Photos get UUIDs made from their keys and an original found in the
// library's originals folder, unless a test changes the entry. References
// returned stay valid until the next photo or album is added.
class ScanResultBuilder {
public:
    explicit ScanResultBuilder(std::string libraryName = "Holiday");

    // A photo whose original is present: "<library>/originals/<digit>/<uuid>.<ext of name>".
    snapwarden::Asset& photo(std::int64_t pk, std::string fileName, std::optional<platform::Date> created = std::nullopt,
                             std::int64_t size = 1000);
    // A photo with a Live Photo video (".MOV") beside its original.
    snapwarden::Asset& livePhoto(std::int64_t pk, std::string fileName,
                                 std::optional<platform::Date> created = std::nullopt);
    // The photo's originals entry, to change.
    snapwarden::OriginalEntry& entry(std::int64_t pk);
    snapwarden::Asset& asset(std::int64_t pk);
    // The photo's original was not found: an entry without a file.
    void missing(std::int64_t pk, snapwarden::OriginalEntry::Status status = snapwarden::OriginalEntry::Status::missing,
                 std::optional<snapwarden::OriginalEntry::MissingReason> reason =
                     snapwarden::OriginalEntry::MissingReason::notFound);
    // Only Photos' smaller copy is there (a JPEG in resources/derivatives).
    void smallerCopyOnly(std::int64_t pk);
    // No originals entry at all.
    void noEntry(std::int64_t pk);

    snapwarden::Album& folder(std::int64_t pk, std::string title, std::optional<std::int64_t> parent = std::nullopt);
    snapwarden::Album& album(std::int64_t pk, std::string title, std::optional<std::int64_t> parent,
                             std::vector<std::int64_t> assetPKs);
    snapwarden::Album& smartAlbum(std::int64_t pk, std::string title);

    snapwarden::LibrarySnapshot& snapshot() { return result_.snapshot; }
    snapwarden::LibraryScanResult build() const { return result_; }

    static std::string uuidFor(std::int64_t pk);
    static std::string uuidFor(const std::string& albumPrefix, std::int64_t pk);

private:
    snapwarden::LibraryScanResult result_;
};

// A date from UTC calendar fields.
platform::Date utcDate(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

}  // namespace testsupport
