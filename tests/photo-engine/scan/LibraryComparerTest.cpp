/*
 * Checks LibraryComparer against scan results built in memory by the Library helper. Each test
 * fills a source and an other library with photos and albums, runs compare, and checks the
 * comparison's lists and counts, along with the cautions raised from damage and originals reports.
 * The helper gives every photo a present original, plus a name, date and size derived from its
 * UUID number, so photos made with the same number in both libraries match unless a test changes
 * one. matchKey, pathKey and the string forms of the change kinds are also checked on their own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "photo-engine/scan/LibraryComparer.h"
#include "support/ScanFixtures.h"

using namespace snapwarden;
using testsupport::uuidFor;
using Change = LibraryComparison::AssetChange;
using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

namespace {

// A scan result built in memory: photos with present originals, albums under the root.
struct Library {
    // The pair that compare reads: the snapshot's assets and albums, and the originals entries
    // keyed by asset pk.
    LibraryScanResult scan;

    // Every library starts with the root album, pk 1, which album() uses as the default parent.
    Library() { scan.snapshot.albums.emplace_back(1, std::nullopt, std::nullopt, Album::Kind::root(), std::nullopt); }

    // Builds a photo whose names, date and size follow from uuid and marks its original present.
    // For example, uuid 7 gives the original name IMG_7.JPG, date 1007 s and size 100. The
    // returned reference points into the assets vector, so it holds only until the next photo is
    // added to the same library.
    Asset& photo(std::int64_t pk, std::uint64_t uuid) {
        Asset asset(pk, uuidFor(uuid), "0", "file" + std::to_string(uuid) + ".jpg");
        asset.originalFileName = "IMG_" + std::to_string(uuid) + ".JPG";
        asset.dateCreated = platform::Date{1000.0 + static_cast<double>(uuid)};
        asset.originalFileSize = 100;
        scan.snapshot.assets.push_back(asset);
        scan.originals.entries[pk] = OriginalEntry::bare(Status::present);
        return scan.snapshot.assets.back();
    }
    // Adds an album holding the given asset pks, under the root by default. As with photo(), the
    // reference lasts only until the next album is added to the same library.
    Album& album(std::int64_t pk, const std::string& uuid, const std::string& title, std::vector<std::int64_t> photos,
                 std::int64_t parent = 1, Album::Kind kind = Album::Kind::album()) {
        scan.snapshot.albums.emplace_back(pk, uuid, title, kind, parent);
        scan.snapshot.albums.back().assetPKs = std::move(photos);
        return scan.snapshot.albums.back();
    }
};

}  // namespace

// Per these cases, matchKey joins three parts with '|': the lower-cased original name, the date in
// whole seconds cut toward zero (100.7 gives 100, -5.5 gives -5) and the size. It uses the file
// name when the original name is empty and writes '-' for a missing date or size.
TEST(LibraryComparerTest, MatchKeyAndPathKey) {
    Asset asset(1, "u", "0", "x.jpg");
    asset.originalFileName = "IMG_0001.JPG";
    asset.dateCreated = platform::Date{100.7};
    asset.originalFileSize = 2048;
    EXPECT_EQ(LibraryComparer::matchKey(asset), "img_0001.jpg|100|2048");
    asset.originalFileName = "";
    asset.dateCreated = platform::Date{-5.5};
    asset.originalFileSize.reset();
    EXPECT_EQ(LibraryComparer::matchKey(asset), "x.jpg|-5|-");
    asset.dateCreated.reset();
    EXPECT_EQ(LibraryComparer::matchKey(asset), "x.jpg|-|-");
    // pathKey joins the parts with the 0x1f byte and rewrites the bytes of a part into the form
    // shown.
    EXPECT_EQ(LibraryComparer::pathKey({"Trips", "Cafe\xCC\x81"}), "Trips\x1f" "Caf\xC3\xA9");
    EXPECT_EQ(nlohmann::json(Change::trashedInOther).dump(), "\"trashedInOther\"");
    // A string that names no change kind gives nullopt.
    EXPECT_EQ(assetChangeFromString("Title"), std::nullopt);
    EXPECT_EQ(LibraryComparison::allAssetChanges().size(), 9u);
}

// Photo pk 15, the fifth, is put in Recently Deleted. A library compared with itself still counts
// all five photos as the same, so being trashed on both sides is no difference.
TEST(LibraryComparerTest, ALibraryComparedWithItselfHasNoPhotoDifferences) {
    Library lib;
    for (int i = 1; i <= 5; ++i) lib.photo(10 + i, static_cast<std::uint64_t>(i));
    lib.scan.snapshot.assets[4].isTrashed = true;
    lib.album(100, "A1", "Trip", {11, 12, 15});
    lib.album(101, "A2", "Home", {13});
    auto result = LibraryComparer::compare(lib.scan, lib.scan);
    EXPECT_TRUE(result.missingAssetPKs.empty());
    EXPECT_TRUE(result.changedAssets.empty());
    EXPECT_EQ(result.sameAssetCount, 5);
    EXPECT_EQ(result.onlyInOtherAssetCount, 0);
    EXPECT_TRUE(result.cautions.empty());
    // The album with a photo in Recently Deleted is still listed as changed.
    ASSERT_EQ(result.changedAlbums.size(), 1u);
    // The last field, 1, follows from photo 15 of this album being in Recently Deleted. Album 101
    // has none and counts as the same, and the root album is in neither list.
    EXPECT_EQ(result.changedAlbums[0],
              (LibraryComparison::ChangedAlbum{100, "Trip", std::nullopt, std::nullopt, 0, 1}));
    EXPECT_EQ(result.sameAlbumCount, 1);
}

// Sets up one case of each kind in a pair of libraries, so every expected list below can be traced
// back to a block of setup here.
TEST(LibraryComparerTest, KnownDifferencesAreFoundExactly) {
    Library source;
    Library other;
    // Same photo in both.
    source.photo(1, 1);
    other.photo(101, 1);
    // Only in the source; one of them in Recently Deleted there.
    source.photo(2, 2);
    source.photo(3, 3).isTrashed = true;
    // Only in the other.
    other.photo(102, 50);
    // Matched through a UUID in other letter case, with changes.
    Asset& changed = source.photo(4, 0xABC);
    changed.caption = "Beach";
    changed.keywords = {"sun", "sea"};
    changed.people = {"Ann"};
    changed.title = "Day";
    Asset& theirs = other.photo(104, 0xABC);
    // The same UUID written in lower case still pairs this photo with source pk 4.
    theirs.uuid = "00000000-0000-0000-0000-000000000abc";
    theirs.keywords = {"sea", "sun", "sun"};  // same set
    theirs.people = {"Bob"};
    theirs.isFavorite = true;
    theirs.isTrashed = true;
    // A date 1.001 s later counts as a date change, while the exact 1.0 s gap of photo 5 below
    // does not.
    theirs.dateCreated = platform::Date{changed.dateCreated->seconds + 1.001};
    // The original missing on the other side shows up as originalMissingInOther among the changes.
    other.scan.originals.entries[104] = OriginalEntry::bare(Status::missing, Reason::notFound);
    // Dates exactly 1.0 s apart, and the other having the original only in iCloud: the same.
    Asset& close = source.photo(5, 5);
    other.photo(105, 5).dateCreated = platform::Date{close.dateCreated->seconds + 1.0};
    // An original held only as a derivative in iCloud on the other side is no change; it is
    // counted in originalInCloudInOtherCount instead.
    other.scan.originals.entries[105] = OriginalEntry::bare(Status::derivativeOnly, Reason::onlyInCloud);
    // Matched by fingerprint, and by name, date and size.
    source.photo(6, 6).fingerprint = "fp6";
    // The names differ (IMG_6.JPG against IMG_60.JPG), so only the shared fingerprint pairs 6 with
    // 106.
    Asset& byFingerprint = other.photo(106, 60);
    byFingerprint.fingerprint = "fp6";
    byFingerprint.dateCreated = platform::Date{1006.0};
    source.photo(7, 7);
    Asset& byKey = other.photo(107, 70);
    // The lower-cased name, the date 1007.9 cut to 1007 (as the source's 1007.0 is) and the equal
    // size 100 give the same matchKey. This is the one pair counted in matchedByNameAndDate.
    byKey.originalFileName = "img_7.jpg";
    byKey.dateCreated = platform::Date{1007.9};
    // No creation date: never matched by key.
    source.photo(8, 8).dateCreated.reset();
    Asset& undated = other.photo(108, 80);
    undated.originalFileName = "IMG_8.JPG";
    undated.dateCreated.reset();

    // Albums: the same, moved to the top level, renamed, emptied, a renamed
    // folder, one missing album and one missing folder.
    source.album(200, "F1", "Travel", {}, 1, Album::Kind::folder());
    other.album(300, "F1", "Journeys", {}, 1, Album::Kind::folder());
    source.album(201, "S1", "Same", {1});
    other.album(301, "S1", "Same", {101});
    source.album(202, "M1", "Moved", {1}, 200);
    other.album(302, "M1", "Moved", {101});
    source.album(203, "R1", "Old name", {});
    other.album(303, "R1", "New name", {});
    source.album(204, "E1", "Emptied", {1, 5, 2});
    other.album(304, "E1", "Emptied", {});
    source.album(205, "X1", "Gone", {});
    source.album(206, "X2", "Gone folder", {}, 1, Album::Kind::folder());
    other.album(305, "O1", "Theirs", {});
    // Matched by path when the UUID differs.
    source.album(207, "P1", "By path", {});
    // The UUIDs differ but the title and parent are the same, so the two albums are paired by path
    // and count as the same.
    other.album(307, "P2", "By path", {});

    auto r = LibraryComparer::compare(source.scan, other.scan);
    // Photo 3 is not missing: it is in Recently Deleted only here, so it is counted in
    // deletedHereOnlyCount.
    EXPECT_EQ(r.missingAssetPKs, (std::vector<std::int64_t>{2, 8}));
    EXPECT_EQ(r.deletedHereOnlyCount, 1);
    EXPECT_EQ(r.originalInCloudInOtherCount, 1);
    EXPECT_EQ(r.matchedByNameAndDate, 1);
    EXPECT_EQ(r.sameAssetCount, 4);  // 1, 5, 6, 7
    EXPECT_EQ(r.onlyInOtherAssetCount, 2);  // 50 and the undated one
    ASSERT_EQ(r.changedAssets.size(), 1u);
    // IMG_2748.JPG is the name photo() gives uuid 0xABC, which is 2748. Keywords are absent from
    // the changes because both sides hold the set {sea, sun}.
    EXPECT_EQ(r.changedAssets[0],
              (LibraryComparison::ChangedAsset{4, 104, "IMG_2748.JPG",
                                               {Change::caption, Change::people, Change::favourite, Change::title,
                                                Change::date, Change::trashedInOther, Change::originalMissingInOther}}));

    EXPECT_EQ(r.missingAlbumPKs, (std::vector<std::int64_t>{205}));
    EXPECT_EQ(r.missingFolderPKs, (std::vector<std::int64_t>{206}));
    using CA = LibraryComparison::ChangedAlbum;
    // Travel is renamed. Moved is shown by its source path "Travel / Moved", with an empty text
    // for its place at the top level in the other. Old name is renamed, and Emptied has 3 photos
    // absent in the other. S1 and the path-matched pair make the two same albums, and O1 is the
    // one album only in the other.
    EXPECT_EQ(r.changedAlbums, (std::vector<CA>{{200, "Travel", "Journeys", std::nullopt, 0, 0},
                                                {202, "Travel / Moved", std::nullopt, "", 0, 0},
                                                {203, "Old name", "New name", std::nullopt, 0, 0},
                                                {204, "Emptied", std::nullopt, std::nullopt, 3, 0}}));
    EXPECT_EQ(r.sameAlbumCount, 2);
    EXPECT_EQ(r.onlyInOtherAlbumCount, 1);
    EXPECT_TRUE(r.cautions.empty());
}

// Source pks 1 and 2 share UUID 1. Pk 1 pairs with 11 by UUID, and pk 2 finds 11 already taken
// even though its name, date and size match, so pk 2 is missing. People differ, but the other's
// schema lacks the people feature, so no change is reported.
TEST(LibraryComparerTest, GatesDuplicatesAndCautions) {
    Library source;
    Library other;
    source.photo(1, 1).people = {"Ann"};
    source.photo(2, 1).people = {"Ann"};  // the same UUID twice: the second goes on to the other passes
    other.photo(11, 1).people = {"Bob"};
    other.scan.snapshot.schema.unavailable = {SchemaSummary::Feature::people};
    auto r = LibraryComparer::compare(source.scan, other.scan);
    EXPECT_EQ(r.sameAssetCount, 1);
    EXPECT_TRUE(r.changedAssets.empty());
    EXPECT_EQ(r.missingAssetPKs, (std::vector<std::int64_t>{2}));

    // Both libraries were read from journals, yet only one caution is given.
    source.scan.snapshot.damage.severity = DamageReport::Severity::fromJournals;
    other.scan.snapshot.damage.severity = DamageReport::Severity::fromJournals;
    EXPECT_EQ(LibraryComparer::compare(source.scan, other.scan).cautions,
              (std::vector<std::string>{"This library was read from its change journals, so People names are not compared."}));

    // Salvaged damage, an unanswered disk and unreadable folders each add a caution, in the order
    // checked below.
    source.scan.snapshot.damage.severity = DamageReport::Severity::salvaged;
    source.scan.snapshot.damage.diskDidNotAnswer = true;
    other.scan.snapshot.damage.severity = DamageReport::Severity::salvaged;
    other.scan.originals.state = OriginalsReport::State::partlyUnreadable("x");
    EXPECT_EQ(LibraryComparer::compare(source.scan, other.scan).cautions,
              (std::vector<std::string>{
                  "The disk did not answer for the source library's database, so what is not read cannot show up "
                  "here as missing.",
                  "The library compared with is damaged, so some items may look missing that are only unreadable.",
                  "Some folders of a library could not be read, so file differences are incomplete."}));
    // An interrupted check on the source puts the unfinished-check caution last.
    source.scan.originals.state = OriginalsReport::State::interrupted("y");
    EXPECT_EQ(LibraryComparer::compare(source.scan, other.scan).cautions.back(),
              "A check of files did not finish, so file differences are incomplete.");

    // An empty other library.
    Library empty;
    // Against an empty library, both source photos are missing and nothing counts as only in the
    // other; the empty library's root album is not counted either.
    auto none = LibraryComparer::compare(source.scan, empty.scan);
    EXPECT_EQ(none.missingAssetPKs.size(), 2u);
    EXPECT_EQ(none.onlyInOtherAssetCount, 0);
    EXPECT_EQ(none.onlyInOtherAlbumCount, 0);
}
