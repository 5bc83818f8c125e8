/*
 * Assembles a LibraryScanResult in memory: photo() adds an Asset to the snapshot and a present
 * originals entry under the same key, and missing, smallerCopyOnly and noEntry then replace or
 * erase that entry. Album calls append folders, albums and smart albums with UUIDs from their
 * keys. Paths are computed under a fixed "/media/disk" library URL and nothing is written to disk.
 * The result starts with a complete originals state, and build returns a copy, so the builder can
 * keep changing afterwards.
 */
#include "support/ScanResultBuilder.h"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace testsupport {

using namespace snapwarden;

ScanResultBuilder::ScanResultBuilder(std::string libraryName) {
    result_.snapshot = LibrarySnapshot("/media/disk/" + libraryName + ".photoslibrary", libraryName);
    result_.originals.state = OriginalsReport::State::complete();
}

// Decimal, zero-padded to 12 digits: pk 42 gives "0000A000-0000-4000-8000-000000000042".
std::string ScanResultBuilder::uuidFor(std::int64_t pk) { return fmt::format("0000A000-0000-4000-8000-{:012d}", pk); }

std::string ScanResultBuilder::uuidFor(const std::string& prefix, std::int64_t pk) {
    // The prefix replaces the first group, so a folder, an album and a smart album with the same
    // key still get different UUIDs.
    return fmt::format("{}-0000-4000-8000-{:012d}", prefix, pk);
}

Asset& ScanResultBuilder::photo(std::int64_t pk, std::string fileName, std::optional<platform::Date> created,
                                std::int64_t size) {
    const std::string uuid = uuidFor(pk);
    // The extension keeps its dot and case and is the last one only: "IMG_1.HEIC" gives ".HEIC",
    // "a.tar.gz" gives ".gz", and a name without a dot gives none.
    auto dot = fileName.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : fileName.substr(dot);
    // Every UUID from uuidFor(pk) starts with "0", so this directory is always "0".
    const std::string directory = uuid.substr(0, 1);
    Asset asset(pk, uuid, directory, uuid + ext);
    asset.originalFileName = std::move(fileName);
    asset.dateCreated = created;
    asset.originalFileSize = size;
    // Appending can reallocate the vector, which invalidates references to earlier assets.
    result_.snapshot.assets.push_back(asset);

    OriginalEntry e;
    e.status = OriginalEntry::Status::present;
    e.file = ResolvedFile{(result_.snapshot.libraryURL / "originals" / directory / (uuid + ext)).string(), size};
    // operator[] replaces any earlier entry under the same key.
    result_.originals.entries[pk] = e;
    return result_.snapshot.assets.back();
}

Asset& ScanResultBuilder::livePhoto(std::int64_t pk, std::string fileName, std::optional<platform::Date> created) {
    Asset& a = photo(pk, std::move(fileName), created);
    a.isLivePhoto = true;
    OriginalEntry& e = entry(pk);
    // The companion sits beside the original as "<uuid>_3.mov" with size 3000; the photo keeps the
    // default size 1000.
    e.companions.push_back(
        ResolvedFile{(result_.snapshot.libraryURL / "originals" / a.directory / (a.uuid + "_3.mov")).string(), 3000});
    // asset(pk) returns the first asset with this key, which is an earlier one when the key was
    // used before.
    return asset(pk);
}

OriginalEntry& ScanResultBuilder::entry(std::int64_t pk) {
    auto it = result_.originals.entries.find(pk);
    // Throws instead of creating an entry, so changing the entry of a key without one (after
    // noEntry, say) fails at once.
    if (it == result_.originals.entries.end()) throw std::out_of_range("no originals entry for that key");
    return it->second;
}

Asset& ScanResultBuilder::asset(std::int64_t pk) {
    for (auto& a : result_.snapshot.assets)
        if (a.pk == pk) return a;
    throw std::out_of_range("no asset with that key");
}

void ScanResultBuilder::missing(std::int64_t pk, OriginalEntry::Status status,
                                std::optional<OriginalEntry::MissingReason> reason) {
    // The whole entry is replaced, dropping its file and any companions.
    result_.originals.entries[pk] = OriginalEntry::bare(status, reason);
}

void ScanResultBuilder::smallerCopyOnly(std::int64_t pk) {
    const Asset& a = asset(pk);
    OriginalEntry e;
    e.status = OriginalEntry::Status::derivativeOnly;
    e.reason = OriginalEntry::MissingReason::notFound;
    // The entry is derivativeOnly with reason notFound and points to
    // "resources/derivatives/<dir>/<uuid>_1_105_c.jpeg" with size 200.
    e.file = ResolvedFile{
        (result_.snapshot.libraryURL / "resources/derivatives" / a.directory / (a.uuid + "_1_105_c.jpeg")).string(),
        200};
    result_.originals.entries[pk] = e;
}

// Erasing a key that has no entry does nothing.
void ScanResultBuilder::noEntry(std::int64_t pk) { result_.originals.entries.erase(pk); }

Album& ScanResultBuilder::folder(std::int64_t pk, std::string title, std::optional<std::int64_t> parent) {
    // emplace_back can reallocate, invalidating earlier Album references.
    result_.snapshot.albums.emplace_back(pk, uuidFor("F000000F", pk), std::move(title), Album::Kind::folder(), parent);
    return result_.snapshot.albums.back();
}

Album& ScanResultBuilder::album(std::int64_t pk, std::string title, std::optional<std::int64_t> parent,
                                std::vector<std::int64_t> assetPKs) {
    result_.snapshot.albums.emplace_back(pk, uuidFor("A000000A", pk), std::move(title), Album::Kind::album(), parent);
    result_.snapshot.albums.back().assetPKs = std::move(assetPKs);
    return result_.snapshot.albums.back();
}

Album& ScanResultBuilder::smartAlbum(std::int64_t pk, std::string title) {
    result_.snapshot.albums.emplace_back(pk, uuidFor("5000000E", pk), std::move(title), Album::Kind::smart(),
                                         std::nullopt);
    return result_.snapshot.albums.back();
}

// timegm reads the fields as UTC whatever TZ says and normalises out-of-range values;
// utcDate(2020, 1, 1) gives noon, Unix 1577836800 + 43200 = 1577880000.
platform::Date utcDate(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return platform::Date::fromUnix(static_cast<double>(timegm(&tm)));
}

}  // namespace testsupport
