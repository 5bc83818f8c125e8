/*
 * Runs LibraryScanner.scan with its read step replaced by one that returns a prepared snapshot.
 * The originals check, and the notes and losses built from it, still run against files in a
 * temporary library. The tests cover the time limit of that check and the notes for files in the
 * originals folder that belong to no photo. They also cover how those files become recovered
 * photos when the snapshot reports damage, and how read errors and cancels end a scan.
 */
#include <gtest/gtest.h>

#include "photo-engine/reading/ReadError.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "support/ScanFixtures.h"
#include "support/TempDir.h"

using namespace snapwarden;
using testsupport::ScanLibrary;
using testsupport::TempDir;
using testsupport::uuidFor;
using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

namespace {

// The lambda copies the snapshot and ignores the path, cancel token and progress it is given. The
// 0.01 s slice keeps the inspector's waits short.
LibraryScanner scannerOf(const LibrarySnapshot& snapshot, double limit = 180) {
    LibraryScanner scanner(limit);
    scanner.inspector.timing.slice = 0.01;
    scanner.readStep = [snapshot](const std::filesystem::path&, std::shared_ptr<CancelToken>,
                                  const LibraryScanner::Progress&, double) { return snapshot; };
    return scanner;
}

}  // namespace

// Per these cases, the originals check gets at most 90 s, and a smaller overall limit passes
// through unchanged.
TEST(LibraryScannerTest, TheCheckGetsAtMostNinetySeconds) {
    EXPECT_EQ(LibraryScanner::originalsLimit(180), 90);
    EXPECT_EQ(LibraryScanner::originalsLimit(30), 30);
}

TEST(LibraryScannerTest, AnIntactLibraryNamesItsFilesOfNoPhoto) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    lib.photo(uuidFor(1));
    lib.file("originals/A/" + uuidFor(0xA) + ".jpeg", 3);
    auto result = scannerOf(lib.snapshot).scan(lib.path());
    EXPECT_EQ(result.snapshot.assets.size(), 1u);
    EXPECT_EQ(result.snapshot.notes,
              (std::vector<std::string>{"1 file in the originals folder belongs to no photo in the database. It may "
                                        "be left over from a deleted photo and is not exported."}));
    EXPECT_TRUE(result.originals.state.isComplete());

    lib.file("originals/A/" + uuidFor(0xB) + ".jpeg", 3);
    // The empty file is left out of the count, so the note says 2 files, in the plural.
    lib.file("originals/A/" + uuidFor(0xC) + ".jpeg", 0);  // empty ones are not mentioned
    result = scannerOf(lib.snapshot).scan(lib.path());
    EXPECT_EQ(result.snapshot.notes.back(),
              "2 files in the originals folder belong to no photo in the database. They may be left over from "
              "deleted photos and are not exported.");
}

// With damage, each file of no photo becomes an asset with a negative pk counting down from -1.
// The empty heic becomes -1, a photo with no modified date and a missing, empty-file original. The
// mov becomes video -2, and the B1 jpeg with its _3.mov forms one asset, -3, with one companion.
// The loss counts 2 files, leaving out the empty one, and no note is added.
TEST(LibraryScannerTest, ADamagedLibraryTurnsFilesOfNoPhotoIntoRecoveredPhotos) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    lib.snapshot.damage.severity = DamageReport::Severity::salvaged;
    lib.file("originals/A/" + uuidFor(0xA1) + ".heic", 0);
    lib.file("originals/A/" + uuidFor(0xA2) + ".mov", 40);
    lib.file("originals/B/" + uuidFor(0xB1) + ".jpeg", 30);
    lib.file("originals/B/" + uuidFor(0xB1) + "_3.mov", 20);
    auto result = scannerOf(lib.snapshot).scan(lib.path());
    const auto& assets = result.snapshot.assets;
    ASSERT_EQ(assets.size(), 3u);
    EXPECT_EQ(assets[0].pk, -1);
    EXPECT_EQ(assets[0].kind, Asset::Kind::photo);
    EXPECT_FALSE(assets[0].dateModified.has_value());
    EXPECT_EQ(result.originals.entries.at(-1), OriginalEntry::bare(Status::missing, Reason::emptyFile));
    EXPECT_EQ(assets[1].pk, -2);
    EXPECT_EQ(assets[1].kind, Asset::Kind::video);
    EXPECT_EQ(assets[1].fileName, uuidFor(0xA2) + ".mov");
    EXPECT_EQ(assets[1].directory, "A");
    EXPECT_TRUE(assets[1].dateModified.has_value());
    EXPECT_TRUE(assets[1].isRecoveredFile);
    EXPECT_EQ(assets[1].lostDetails.size(), 6u);
    const auto& third = result.originals.entries.at(-3);
    EXPECT_EQ(third.status, Status::present);
    EXPECT_EQ(third.companions.size(), 1u);
    ASSERT_EQ(result.snapshot.damage.losses.size(), 1u);
    EXPECT_EQ(result.snapshot.damage.losses[0].kind, DamageReport::Loss::Kind::photosWithoutDetails);
    EXPECT_EQ(result.snapshot.damage.losses[0].count, 2);
    EXPECT_EQ(result.snapshot.damage.losses[0].message,
              "2 files in the originals folder have lost their database record: the files are saved, without their "
              "album, name, caption or date.");
    EXPECT_TRUE(result.snapshot.notes.empty());

    // Only empty files: recovered photos, no loss line.
    ScanLibrary empties(dir.path() / "e");
    // A single empty file still becomes an asset, but it writes no loss line.
    empties.snapshot.damage.severity = DamageReport::Severity::databaseLost;
    empties.file("originals/0/" + uuidFor(5) + ".jpeg", 0);
    auto onlyEmpty = scannerOf(empties.snapshot).scan(empties.path());
    EXPECT_EQ(onlyEmpty.snapshot.assets.size(), 1u);
    EXPECT_TRUE(onlyEmpty.snapshot.damage.losses.empty());

    // One file keeps the plural wording.
    OriginalsReport report;
    report.unknownFiles.push_back({uuidFor(9), "9", {"/x/" + uuidFor(9) + ".jpg", 3}, {}, std::nullopt});
    LibrarySnapshot snapshot;
    snapshot.damage.severity = DamageReport::Severity::walLost;
    // addOriginalsNotes is called directly here, with a report and snapshot built by hand rather
    // than by a scan.
    LibraryScanner::addOriginalsNotes(snapshot, report);
    EXPECT_EQ(snapshot.damage.losses.at(0).message,
              "1 files in the originals folder have lost their database record: the files are saved, without their "
              "album, name, caption or date.");
}

TEST(LibraryScannerTest, ReadErrorsAndCancelsEndTheScan) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    lib.photo(uuidFor(1));
    // A scanner whose read step throws: the ReadError reaches the caller of scan.
    LibraryScanner failing;
    failing.readStep = [](const std::filesystem::path& p, std::shared_ptr<CancelToken>, const LibraryScanner::Progress&,
                          double) -> LibrarySnapshot { throw ReadError::notFound(p.native()); };
    EXPECT_THROW(failing.scan(lib.path()), ReadError);

    // A cancel that comes during the check ends the scan once the check returned.
    auto token = std::make_shared<CancelToken>();
    auto scanner = scannerOf(lib.snapshot);
    bool sawCheck = false;
    try {
        // The progress callback cancels as soon as the checkingFiles stage is reported. scan then
        // throws a cancelled ReadError instead of returning.
        scanner.scan(lib.path(), token, [&](const ScanProgress& p) {
            if (p.stage == ScanStage::checkingFiles) {
                sawCheck = true;
                token->cancel();
            }
        });
        // Reached only if scan returned despite the cancel.
        ADD_FAILURE() << "no error";
    } catch (const ReadError& error) {
        EXPECT_EQ(error.kind(), ReadError::Case::cancelled);
    }
    EXPECT_TRUE(sawCheck);
}
