// The model driving the real engine over copies of the real sample libraries,
// placed in a home folder the finder searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../support/AppTestSupport.h"
#include "photo-engine/scan/LibraryComparer.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "support/TempDir.h"

namespace {

using namespace snapwarden;
using namespace apptest;
namespace fs = std::filesystem;

// Kept in sorted order, because the test sorts the names the finder reports and compares them with
// this list. Each entry is a folder name without its ".photoslibrary" extension.
const std::vector<std::string> sampleNames = {
    "Test-10.14.6", "Test-10.15.7", "Test-13.0.0", "Test-14.6.0", "Test-Empty-Library-Ventura-13-5"};

struct RealLibraries : ::testing::Test {
    std::unique_ptr<testsupport::TempDir> home;

    void SetUp() override {
        const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries";
        // On CI, missing sample data fails the test, because FAIL() returns from SetUp before the
        // skip. Elsewhere the test is skipped.
        if (!fs::is_directory(data)) {
            if (std::getenv("CI")) FAIL() << "sample libraries missing: " << data;
            GTEST_SKIP() << "no sample libraries";
        }
        home = std::make_unique<testsupport::TempDir>("home");
        // The libraries are copied into the temporary home's Pictures folder, so scans never touch
        // the shared originals.
        fs::create_directories(*home / "Pictures");
        for (const auto& name : sampleNames)
            testsupport::copyTree(data / (name + ".photoslibrary"), *home / "Pictures" / (name + ".photoslibrary"));
    }

    // The live engine, searching only the test's home folder.
    AppModel::Services services(Harness& h) {
        auto s = h.services();
        // Only the engine is swapped for the live one; every other service stays the harness's
        // own.
        s.engine = EngineGateway::live();
        return s;
    }
    AppEnvironment environment() {
        AppEnvironment env;
        const fs::path folder = home->path();
        // The folder is captured by value, so the finder callback does not read the fixture when
        // it runs.
        env.finder = [folder] {
            FinderOptions options;
            options.homeFolders = {folder};
            return options;
        };
        env.fullDiskAccess = [] { return true; };
        return env;
    }
};

TEST_F(RealLibraries, FindScanAndCompareThroughTheModel) {
    Harness h;
    // Set in the harness defaults before the model is built.
    h.defaults->set(DefaultsKey::onboardingDone, true);
    AppModel model(environment(), services(h));
    // The model starts finding on construction; nothing is checked until that first search ends.
    ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }, std::chrono::seconds(60)));

    std::vector<std::string> found;
    for (const auto& library : model.found().libraries) found.push_back(library.name);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, sampleNames);

    std::vector<FoundLibrary> scanned;
    // A copy of the list, since each scan and each return to the library list start a new search
    // that may replace model.found().
    const std::vector<FoundLibrary> libraries = model.found().libraries;
    for (const auto& library : libraries) {
        SCOPED_TRACE(library.name);
        model.startScan(library);
        ASSERT_TRUE(waitUntil([&] { return model.screen() != AppModel::Screen::scanning; }, std::chrono::seconds(120)));
        // A legacy library is refused: the model goes back to the library list with the error
        // "<name>: <legacy message>" and searches again, so the loop waits for that search before
        // the next library.
        if (library.format == LibraryFormat::legacy) {
            EXPECT_EQ(model.screen(), AppModel::Screen::sources);
            EXPECT_EQ(model.scanError(), library.name + ": " + ReadError::legacyLibrary().message());
            ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }, std::chrono::seconds(60)));
            continue;
        }
        // value_or("") prints the scan error only when there is one.
        ASSERT_EQ(model.screen(), AppModel::Screen::results) << model.scanError().value_or("");
        // What the engine's own scan gives.
        const LibraryScanResult direct = LibraryScanner(180).scan(library.url);
        // The model's scan must agree with a direct LibraryScanner scan of the same folder, field
        // by field.
        EXPECT_EQ(model.scan()->summaryLines(), direct.summaryLines());
        EXPECT_EQ(model.scan()->snapshot.assets.size(), direct.snapshot.assets.size());
        EXPECT_EQ(model.scan()->albumCount(), direct.albumCount());
        EXPECT_EQ(model.scan()->originals.entries.size(), direct.originals.entries.size());
        scanned.push_back(library);
        model.backToLibraries();
        ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }, std::chrono::seconds(60)));
    }
    // The comparison below needs two distinct modern libraries.
    ASSERT_GE(scanned.size(), 2u);
    EXPECT_EQ(model.activityUsers(), 0);
    // Only modern libraries announce "Scan finished.", so the count equals the number of
    // successful scans.
    EXPECT_EQ(h.announcer->texts.count(QStringLiteral("Scan finished.")), static_cast<int>(scanned.size()));

    // Compare the newest with the oldest modern library.
    const FoundLibrary source = scanned.back();
    const FoundLibrary other = scanned.front();
    model.startScan(source);
    // Waits for the results screen itself, because the source is a library known to scan without
    // error.
    ASSERT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }, std::chrono::seconds(120)));
    model.compare(other);
    ASSERT_TRUE(waitUntil([&] { return !model.isComparing(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(model.comparison()) << model.compareError().value_or("");
    // Both sides are scanned again directly, so the expected comparison does not depend on the
    // model's cached scans.
    const LibraryComparison direct =
        LibraryComparer::compare(LibraryScanner(180).scan(source.url), LibraryScanner(180).scan(other.url));
    EXPECT_EQ(model.comparison()->missingAssetPKs, direct.missingAssetPKs);
    EXPECT_EQ(model.comparison()->sameAssetCount, direct.sameAssetCount);
    EXPECT_EQ(model.comparison()->changedAlbums, direct.changedAlbums);
    EXPECT_EQ(h.announcer->texts.last(), QStringLiteral("Comparison finished."));
    EXPECT_EQ(model.activityUsers(), 0);
}

}  // namespace
