/*
 * Builds a small photo library on disk for exporter tests and the helpers that run and check an
 * export. addPhoto registers each asset, dates it by its number and writes its original as seeded
 * random bytes, so a file's content depends only on that number and size. The constructor links
 * assets and albums in both directions and only then stores the albums in the snapshot. scan()
 * inspects the originals with short waits, and makeExporter pairs a scan with fast tuning.
 * treeContents and sha256OfFile read back what an export wrote.
 */
#include "support/ExporterFixtures.h"

#include <random>

#include "photo-engine/export/ExportPlanHash.h"
#include "photo-engine/scan/OriginalsInspector.h"
#include "support/TempDir.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace snapwarden;

namespace {

std::string bytesFor(std::uint64_t seed, std::int64_t size) {
    // Seeded by the asset number, so two assets of the same size still get different bytes.
    std::mt19937_64 random(seed);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (auto& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

Asset& addPhoto(ScanLibrary& lib, std::uint64_t n, std::int64_t size, const std::string& ext,
                const std::string& originalName) {
    Asset& asset = lib.photo(uuidFor(n), size, ext);
    asset.originalFileName = originalName;
    // Dates step one day per asset number: asset 3 is created at 600,259,200 and modified 100
    // seconds later.
    asset.dateCreated = platform::Date{600'000'000.0 + double(n) * 86'400.0};
    asset.dateModified = platform::Date{600'000'100.0 + double(n) * 86'400.0};
    asset.timeZoneOffset = 3600;
    // A negative size registers the asset but writes no original, which is how the missing photo
    // is made.
    if (size >= 0)
        writeFile(lib.path() / "originals" / asset.directory / asset.fileName, bytesFor(n, size));
    return asset;
}

}  // namespace

ExportLibrary::ExportLibrary(const fs::path& folder, int extraPhotos) : library(folder, "Holiday") {
    auto& snapshot = library.snapshot;
    // These albums are local copies. Asset pks are pushed into them below, and they reach the
    // snapshot only through the assignment at the end.
    Album trips(1, uuidFor(1001), std::string("Trips"), Album::Kind::folder(), std::nullopt);
    Album summer(2, uuidFor(1002), std::string("Summer"), Album::Kind::album(), std::int64_t(1));
    Album family(3, uuidFor(1003), std::string("Family"), Album::Kind::album(), std::nullopt);

    Asset& both = addPhoto(library, 1, 300'000, "jpeg", "IMG_0001.JPG");
    both.caption = "At the beach, \"finally\"";
    both.keywords = {"beach", "sun"};
    both.people = {"Ann", "Bo"};
    both.isFavorite = true;
    both.latitude = -33.8568;
    both.longitude = 151.2153;
    summer.assetPKs.push_back(both.pk);
    family.assetPKs.push_back(both.pk);
    // The album lists the asset and the asset lists albums 2 and 3. Both sides are set by hand, so
    // they must be kept in step.
    both.albumPKs = {2, 3};

    Asset& big = addPhoto(library, 2, 1'500'000, "heic", "IMG_0002.HEIC");
    summer.assetPKs.push_back(big.pk);
    big.albumPKs = {2};

    Asset& unfiled = addPhoto(library, 3, 50'000, "jpeg", "IMG_0003.JPG");
    unfiled.dateCreated = platform::Date{570'000'000.0};  // 2019

    Asset& hidden = addPhoto(library, 4, 20'000, "jpeg", "Secret.jpg");
    hidden.isHidden = true;

    // Shares its original name with asset 1 inside "Summer", so that album holds two files of the
    // same name.
    Asset& sameName = addPhoto(library, 5, 2'200'000, "jpeg", "IMG_0001.JPG");
    summer.assetPKs.push_back(sameName.pk);
    sameName.albumPKs = {2};

    Asset& video = addPhoto(library, 6, 700'000, "mov", "Clip.MOV");
    video.kind = Asset::Kind::video;
    family.assetPKs.push_back(video.pk);
    video.albumPKs = {3};

    Asset& undated = addPhoto(library, 7, 10'000, "jpeg", "Old.jpg");
    undated.dateCreated.reset();
    undated.dateModified.reset();

    Asset& missing = addPhoto(library, 8, -1, "jpeg", "Lost.jpg");
    family.assetPKs.push_back(missing.pk);
    missing.albumPKs = {3};

    // Extras are numbered from 100, apart from the fixed assets 1 to 8. Their sizes run 5,000,
    // 6,000, 7,000… bytes.
    for (int i = 0; i < extraPhotos; ++i) {
        Asset& extra = addPhoto(library, 100 + std::uint64_t(i), 5'000 + 1'000 * i, "jpeg",
                                "Extra_" + std::to_string(i) + ".jpg");
        family.assetPKs.push_back(extra.pk);
        extra.albumPKs = {3};
    }
    // This assignment replaces whatever albums the snapshot held before.
    snapshot.albums = {trips, summer, family};
}

LibraryScanResult ExportLibrary::scan() const {
    OriginalsInspector inspector;
    // fastPatience swaps in short waits so inspection does not slow the tests.
    inspector.timing = fastPatience();
    LibraryScanResult result;
    result.snapshot = library.snapshot;
    result.originals = inspector.inspect(library.snapshot);
    result.libraryFolder = LibraryScanResult::folderIdentity(library.path());
    return result;
}

PatienceTiming fastPatience() {
    PatienceTiming timing;
    timing.slice = 0.005;
    timing.silenceNotice = 0.5;
    return timing;
}

ExportTuning fastTuning() {
    ExportTuning tuning;
    tuning.volumeCheckLimit = 1.0;
    tuning.volumeWatchWindow = 0.2;
    tuning.volumeWatchPause = 0.05;
    tuning.patience = fastPatience();
    return tuning;
}

Exporter makeExporter(const LibraryScanResult& scan) {
    Exporter exporter;
    exporter.scan = scan;
    exporter.settings.stallTimeout = 20.0;
    exporter.tuning = fastTuning();
    return exporter;
}

std::map<std::string, std::string> treeContents(const fs::path& root, bool withHidden) {
    std::map<std::string, std::string> tree;
    if (!fs::is_directory(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        // rfind(prefix, 0) == 0 tests whether the path starts with the prefix.
        // disable_recursion_pending keeps the iterator out of a skipped folder, so its contents
        // are skipped too.
        if (!withHidden && relative.rfind(ExportFolderRecords::hiddenFolderName, 0) == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // symlink_status does not follow links, so a link is reported as <link> and is never read.
        const auto status = it->symlink_status();
        if (fs::is_symlink(status))
            tree[relative] = "<link>";
        else if (fs::is_directory(status))
            tree[relative] = "<dir>";
        else if (fs::is_regular_file(status))
            tree[relative] = readFile(it->path());
        else
            tree[relative] = "<other>";
    }
    return tree;
}

std::string sha256OfFile(const fs::path& path) { return ExportHash::sha256(readFile(path)); }

}  // namespace testsupport
