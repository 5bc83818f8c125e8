// The comparison of two scanned 100,000-photo libraries (target: under 0.5 s).
#include <cstdio>

#include "bench/BenchSupport.h"
#include "photo-engine/scan/LibraryComparer.h"
#include "support/ScanFixtures.h"

using namespace snapwarden;
using namespace benchsupport;

namespace {

// Builds a scanned library in which every number is offset by shift. Asset i gets primary key n +
// 10, where n = i + shift. With shift 500, i = 0 becomes n = 500, key 510 and file f500.jpg. Two
// libraries with shifts 0 and 500 therefore share keys 510 to 100009.
LibraryScanResult library(int photos, int shift) {
    LibraryScanResult scan;
    auto& s = scan.snapshot;
    // The root album has primary key 1 and no parent; the ten folders below hang under it.
    s.albums.emplace_back(1, std::nullopt, std::nullopt, Album::Kind::root(), std::nullopt);
    s.assets.reserve(static_cast<std::size_t>(photos));
    for (int i = 0; i < photos; ++i) {
        const int n = i + shift;
        Asset asset(n + 10, testsupport::uuidFor(static_cast<std::uint64_t>(n)), "0", "f" + std::to_string(n) + ".jpg");
        asset.originalFileName = "IMG_" + std::to_string(n) + ".JPG";
        asset.dateCreated = platform::Date{600'000'000.0 + n};
        asset.originalFileSize = 1000 + n;
        asset.keywords = {"k" + std::to_string(n % 50), "trip"};
        asset.people = {"P" + std::to_string(n % 30)};
        asset.caption = n % 7 == 0 ? std::optional<std::string>("caption " + std::to_string(n)) : std::nullopt;
        asset.fingerprint = "fp" + std::to_string(n);
        s.assets.push_back(std::move(asset));
        // Every asset in the library is marked present among the originals.
        scan.originals.entries[n + 10] = OriginalEntry::bare(OriginalEntry::Status::present);
    }
    // 1,000 albums of 100 photos under 10 folders.
    for (int f = 0; f < 10; ++f) s.albums.emplace_back(2 + f, "F" + std::to_string(f), "Folder " + std::to_string(f), Album::Kind::folder(), 1);
    for (int a = 0; a < 1000; ++a) {
        s.albums.emplace_back(100 + a, "A" + std::to_string(a), "Album " + std::to_string(a), Album::Kind::album(), 2 + a % 10);
        // For 100,000 photos, a * 100 + k runs from 0 to 99,999, so each photo lands in exactly
        // one album. For example, a = 3, k = 5 gives key 305 + 10 + shift.
        for (int k = 0; k < 100; ++k) s.albums.back().assetPKs.push_back((a * 100 + k) % photos + 10 + shift);
    }
    return scan;
}

}  // namespace

int main() {
    const int photos = 100'000;
    const LibraryScanResult source = library(photos, 0);
    LibraryScanResult other = library(photos, 500);  // 500 photos only here, 500 only there
    // Index 0 is hit by both loops, so it is both a favourite and renamed; other indices are hit
    // by one loop or neither.
    for (std::size_t i = 0; i < other.snapshot.assets.size(); i += 11) other.snapshot.assets[i].isFavorite = true;
    for (std::size_t i = 0; i < other.snapshot.assets.size(); i += 13) other.snapshot.assets[i].uuid += "x";  // by fingerprint

    LibraryComparison result;
    const double best = bestOf(3, [&] { result = LibraryComparer::compare(source, other); });
    std::printf("compare %d x %d photos: %.3f s (target < 0.5 s) missing=%zu changed=%zu same=%d albums changed=%zu\n",
                photos, photos, best, result.missingAssetPKs.size(), result.changedAssets.size(), result.sameAssetCount,
                result.changedAlbums.size());
    // Exits with 1 when the best round takes 0.5 s or more, so a script can treat the bench as
    // failed.
    return best < 0.5 ? 0 : 1;
}
