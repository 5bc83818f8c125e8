/*
 * Checks ExportPlanner::plan, which turns a scanned library and ExportOptions into an ExportPlan:
 * the folders to create, the planned items with their file and sidecar paths, the skipped assets
 * with reasons, notes for the user, and an id. The tests build libraries with ScanResultBuilder
 * and read back where each asset lands. Album copies go under Albums following the folder tree,
 * and other assets go to year, Hidden, Recently Deleted or recovered folders. Names are made
 * unique by SafeNames::collisionKey and cut to fit a 640-byte path. The id is a SHA-256 over a
 * header line and one line per planned file, so it follows the time zone, the Unicode tables and
 * each planned difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include "photo-engine/export/ExportPlanHash.h"
#include "photo-engine/export/ExportPlanner.h"
#include "photo-engine/export/SafeNames.h"
#include "support/ScanResultBuilder.h"

using namespace snapwarden;
using testsupport::ScanResultBuilder;
using testsupport::utcDate;

namespace {

// A fixed zone keeps year folders, and so the id, the same on any machine.
ExportPlan planOf(const ScanResultBuilder& b, const ExportOptions& options = {}) {
    return ExportPlanner::plan(b.build(), options, "UTC");
}

// Every planned file and sidecar path of a plan, in order.
std::vector<std::string> allPaths(const ExportPlan& plan) {
    // Each item adds its files in order, then its sidecar.
    std::vector<std::string> out;
    for (const auto& item : plan.items) {
        for (const auto& f : item.files) out.push_back(f.relativePath);
        out.push_back(item.sidecarRelativePath);
    }
    return out;
}

// rfind(prefix, 0) == 0 is a prefix test, so the empty default matches the asset's first item and
// a prefix picks one of its copies.
const PlannedItem* itemOf(const ExportPlan& plan, std::int64_t pk, const std::string& folderPrefix = "") {
    for (const auto& item : plan.items)
        if (item.assetPK == pk && item.sidecarRelativePath.rfind(folderPrefix, 0) == 0) return &item;
    return nullptr;
}

// The first skip entry for the asset, or null when it was planned.
const SkippedItem* skippedOf(const ExportPlan& plan, std::int64_t pk) {
    for (const auto& s : plan.skipped)
        if (s.assetPK == pk) return &s;
    return nullptr;
}

// With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string lastOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

TEST(ExportPlanner, EmptyLibraryHashesTheHeaderAlone) {
    ScanResultBuilder b("Holiday");
    // With no items, the id is the hash of the header line alone: the name and five flags joined
    // by '|'.
    ExportPlan plan = planOf(b);
    EXPECT_EQ(plan.libraryName, "Holiday");
    EXPECT_TRUE(plan.items.empty());
    EXPECT_TRUE(plan.skipped.empty());
    EXPECT_TRUE(plan.folders.empty());
    EXPECT_TRUE(plan.notes.empty());
    EXPECT_EQ(plan.totalBytes(), 0);
    EXPECT_EQ(plan.assetCount(), 0);
    // Flags in the order includeHidden, includeTrashed, includeSmallerCopies, peopleAsKeywords, includeOutsideFiles.
    EXPECT_EQ(plan.id, ExportHash::sha256("Holiday|true|false|true|true|false\n"));
    // Two flags change two fields of the header, and so the hash.
    ExportOptions o;
    o.includeTrashed = true;
    o.peopleAsKeywords = false;
    EXPECT_EQ(planOf(b, o).id, ExportHash::sha256("Holiday|true|true|true|false|false\n"));
}

TEST(ExportPlanner, IdentifierLinesAreRelativePathSizeAndSourceName) {
    ScanResultBuilder b("Lib");
    b.livePhoto(1, "IMG_1.HEIC", utcDate(2021, 5, 1));
    b.album(10, "Trip", std::nullopt, {1});
    ExportPlan plan = planOf(b);
    ASSERT_EQ(plan.items.size(), 1u);
    const std::string uuid = ScanResultBuilder::uuidFor(1);
    // Each file line is the planned path, the size and the source's file name joined by \x01; the
    // builder gives the still 1000 bytes and the companion 3000, and no sidecar gets a line.
    const std::string expected = "Lib|true|false|true|true|false\n"
                                 "Albums/Trip/IMG_1.HEIC\x01" "1000\x01" + uuid + ".HEIC\n"
                                 "Albums/Trip/IMG_1.mov\x01" "3000\x01" + uuid + "_3.mov\n";
    EXPECT_EQ(plan.id, ExportHash::sha256(expected));
    // 64 hex digits, the length of a SHA-256 digest.
    EXPECT_EQ(plan.id.size(), 64u);
}

TEST(ExportPlanner, AlbumAndFolderTree) {
    ScanResultBuilder b;
    for (int pk = 1; pk <= 4; ++pk) b.photo(pk, "IMG_" + std::to_string(pk) + ".JPG", utcDate(2020, 1, pk));
    b.folder(100, "Travel");
    b.album(101, "Trip", 100, {1, 2});
    b.folder(102, "2019", 100);
    b.album(103, "Rome", 102, {3, 1});
    b.album(104, "Family", std::nullopt, {1});
    b.folder(105, "Empty folder");
    // Asset 1 is in Trip, Rome and Family, asset 4 is in no album, and folder 105 holds nothing.
    ExportPlan plan = planOf(b);

    // Sorted by path; an empty folder still gets its directory, and asset 4's date adds a year
    // folder under Not in any album.
    EXPECT_EQ(plan.folders, (std::vector<std::string>{"Albums/Empty folder", "Albums/Family", "Albums/Travel",
                                                      "Albums/Travel/2019", "Albums/Travel/2019/Rome",
                                                      "Albums/Travel/Trip", "Not in any album/2020"}));
    // Album items by folder path, then album order; then the special folders.
    std::vector<std::string> firstFiles;
    for (const auto& item : plan.items) firstFiles.push_back(item.files.at(0).relativePath);
    // Rome lists asset 3 before asset 1, and its items keep that order.
    EXPECT_EQ(firstFiles, (std::vector<std::string>{"Albums/Family/IMG_1.JPG", "Albums/Travel/2019/Rome/IMG_3.JPG",
                                                    "Albums/Travel/2019/Rome/IMG_1.JPG", "Albums/Travel/Trip/IMG_1.JPG",
                                                    "Albums/Travel/Trip/IMG_2.JPG", "Not in any album/2020/IMG_4.JPG"}));
    const PlannedItem* rome = itemOf(plan, 3);
    ASSERT_NE(rome, nullptr);
    EXPECT_EQ(rome->albumPath, "Travel / 2019 / Rome");
    EXPECT_EQ(rome->sidecarRelativePath, "Albums/Travel/2019/Rome/IMG_3.xmp");
    EXPECT_EQ(rome->assetUUID, ScanResultBuilder::uuidFor(3));
    EXPECT_EQ(itemOf(plan, 4)->albumPath, std::nullopt);
    // A photo in three albums: three copies, one photo.
    EXPECT_EQ(plan.assetCount(), 4);
    EXPECT_EQ(plan.items.size(), 6u);
    EXPECT_EQ(plan.totalBytes(), 6000);
    EXPECT_TRUE(plan.skipped.empty());
}

TEST(ExportPlanner, SiblingTitlesThatCollideGetCounters) {
    ScanResultBuilder b;
    b.photo(1, "a.jpg");
    b.album(10, "Trip", std::nullopt, {1});
    b.album(11, "TRIP", std::nullopt, {1});
    b.album(12, "\uFF54\uFF52\uFF49\uFF50", std::nullopt, {1});  // full-width "trip"
    b.album(13, "Trip", std::nullopt, {});
    b.album(14, "  ", std::nullopt, {});
    b.album(15, "Caf\u00E9", std::nullopt, {});
    b.album(16, "Cafe", std::nullopt, {});
    // Trip, TRIP, Trip and the full-width form share one collision key across case and width; the
    // first keeps its name and each later one takes the next counter. A blank title becomes
    // "Untitled Album", while Café and Cafe stay apart.
    ExportPlan plan = planOf(b);
    // Sorted by lower-case title, then uuid: Trip(10), TRIP(11), Trip(13), then the full-width one.
    EXPECT_EQ(plan.folders,
              (std::vector<std::string>{"Albums/Cafe", "Albums/Caf\u00E9", "Albums/TRIP (2)", "Albums/Trip",
                                        "Albums/Trip (3)", "Albums/Untitled Album", "Albums/\uFF54\uFF52\uFF49\uFF50 (4)"}));
}

TEST(ExportPlanner, PhotosInNoAlbumGoToSpecialFoldersInDateOrder) {
    ScanResultBuilder b;
    b.photo(1, "new.jpg", utcDate(2022, 3, 1));
    b.photo(2, "old.jpg", utcDate(1999, 12, 31, 23));
    b.photo(3, "undated.jpg");
    b.photo(4, "hidden.jpg", utcDate(2020, 1, 1)).isHidden = true;
    b.photo(5, "trashed.jpg", utcDate(2020, 1, 1)).isTrashed = true;
    b.photo(6, "recovered.jpg", utcDate(2020, 1, 1)).isRecoveredFile = true;
    b.asset(6).isHidden = true;  // a recovered file goes to its own folder whatever else it is
    b.photo(7, "trashed and hidden.jpg").isTrashed = true;
    b.asset(7).isHidden = true;
    ExportOptions o;
    o.includeTrashed = true;
    // Undated assets come first, then by date, with ties in pk order, as 4, 5 and 6 show; trashed
    // wins over hidden for asset 7, and includeTrashed lets 5 and 7 in.
    ExportPlan plan = planOf(b, o);
    std::vector<std::string> firstFiles;
    for (const auto& item : plan.items) firstFiles.push_back(item.files.at(0).relativePath);
    EXPECT_EQ(firstFiles, (std::vector<std::string>{"Not in any album/Unknown date/undated.jpg",
                                                    "Recently Deleted/trashed and hidden.jpg",
                                                    "Not in any album/1999/old.jpg", "Hidden/hidden.jpg",
                                                    "Recently Deleted/trashed.jpg",
                                                    "Recovered without details/recovered.jpg",
                                                    "Not in any album/2022/new.jpg"}));
    EXPECT_TRUE(plan.skipped.empty());
}

TEST(ExportPlanner, YearFoldersFollowTheTimeZone) {
    ScanResultBuilder b;
    // 23:30 UTC on 31 December 2020 is 00:30 on 1 January 2021 in Berlin (UTC+1) and 13:30 on 31
    // December in Honolulu (UTC-10).
    b.photo(1, "eve.jpg", utcDate(2020, 12, 31, 23, 30));
    ExportPlan utc = ExportPlanner::plan(b.build(), {}, "UTC");
    ExportPlan berlin = ExportPlanner::plan(b.build(), {}, "Europe/Berlin");
    ExportPlan hawaii = ExportPlanner::plan(b.build(), {}, "Pacific/Honolulu");
    EXPECT_EQ(utc.items.at(0).files.at(0).relativePath, "Not in any album/2020/eve.jpg");
    EXPECT_EQ(berlin.items.at(0).files.at(0).relativePath, "Not in any album/2021/eve.jpg");
    EXPECT_EQ(hawaii.items.at(0).files.at(0).relativePath, "Not in any album/2020/eve.jpg");
    EXPECT_NE(utc.id, berlin.id);
    // Honolulu plans the same paths as UTC, so the ids match: the header holds no zone, which
    // reaches the id only through the paths.
    EXPECT_EQ(utc.id, hawaii.id);
    // The current zone is the tests' (UTC).
    EXPECT_EQ(ExportPlanner::plan(b.build(), {}).id, utc.id);
}

TEST(ExportPlanner, PinnedIdentifierAcrossZonesAndUnicodeTables) {
    // U+0378 is unassigned and becomes "-"; U+1FA77 (Unicode 15) is kept by
    // the Unicode tables this build uses. A change of zone rules or of the
    // Unicode version shows up here as a changed identifier.
    ScanResultBuilder b("Pinned");
    b.photo(1, "a\u0378b\U0001FA77.jpg", utcDate(2020, 12, 31, 23, 30));
    b.album(10, "Trip \U0001FA77", std::nullopt, {1});
    b.photo(2, "eve.jpg", utcDate(2020, 12, 31, 23, 30));
    UVersionInfo unicode;
    u_getUnicodeVersion(unicode);
    char version[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(unicode, version);
    ExportPlan utc = ExportPlanner::plan(b.build(), {}, "UTC");
    ExportPlan tokyo = ExportPlanner::plan(b.build(), {}, "Asia/Tokyo");
    ASSERT_EQ(utc.items.size(), 2u);
    EXPECT_EQ(utc.items[0].files[0].relativePath, "Albums/Trip \U0001FA77/a-b\U0001FA77.jpg") << "Unicode " << version;
    // In Tokyo (UTC+9) the same instant is 08:30 on 1 January 2021.
    EXPECT_EQ(tokyo.items[1].files[0].relativePath, "Not in any album/2021/eve.jpg");
    // The ICU Unicode version goes into the failure message, so a changed table can be told apart
    // from a changed planner.
    EXPECT_EQ(utc.id, "450602af4343af4914622f429dbd6db6f208a7857e855acb01e0216d58632358") << "Unicode " << version;
    EXPECT_EQ(tokyo.id, "0ca9fc80346894df8bdd9b1d733006993ca7127ab087ce734416228ac0faac94") << "Unicode " << version;
}

TEST(ExportPlanner, SkippedPhotosAndTheirReasons) {
    using Status = OriginalEntry::Status;
    using Reason = OriginalEntry::MissingReason;
    ScanResultBuilder b;
    b.photo(1, "trashed.jpg").isTrashed = true;
    b.photo(2, "hidden.jpg").isHidden = true;
    b.photo(3, "small.jpg");
    b.smallerCopyOnly(3);
    b.photo(4, "outside.jpg");
    b.entry(4).isOutsideLibrary = true;
    b.photo(5, "cloud.jpg");
    b.missing(5, Status::missing, Reason::onlyInCloud);
    b.photo(6, "refused.jpg");
    b.missing(6, Status::missing, Reason::refusedLocation);
    b.entry(6).refusedPath = "/etc/passwd";
    b.photo(7, "recovered.jpg").isRecoveredFile = true;
    b.photo(8, "plain.jpg");
    b.photo(9, "no entry.jpg");
    b.noEntry(9);
    b.photo(10, "in album.jpg");
    b.folder(20, "Travel");
    b.album(21, "Trip", 20, {10, 5, 2, 2});
    b.album(22, "Other", std::nullopt, {5});

    // With these choices and the defaults, trashed, hidden, smaller-copy, outside, unfiled and
    // recovered assets are all left out, so only asset 10, which is in an album, is saved.
    ExportOptions o;
    o.includeHidden = false;
    o.includeSmallerCopies = false;
    o.includeUnfiled = false;
    o.includeRecoveredFiles = false;
    ExportPlan plan = planOf(b, o);
    // Missing originals use the entry's own status text, and a refused location adds its path
    // after a colon.
    const std::string cloudText = b.build().originals.entry(5)->statusText();
    const std::string refusedText = b.build().originals.entry(6)->statusText() + ": /etc/passwd";
    std::map<std::int64_t, std::string> expected = {
        {1, "In Recently Deleted, left out by your choice"},
        {2, "Hidden, left out by your choice"},
        {3, "Only a smaller copy here, left out by your choice"},
        {4, "Stored outside this library, left out unless you tick that in the export"},
        {5, cloudText},
        {6, refusedText},
        {7, "File without details, left out by your choice"},
        {8, "Left out by your choice"},
        {9, "Left out by your choice"},
    };
    // Assets 8 and 9 get the same reason, though 9 has no original entry.
    ASSERT_EQ(plan.skipped.size(), expected.size());
    std::int64_t previous = 0;
    for (const auto& s : plan.skipped) {
        // Skips come in ascending pk, the snapshot's order.
        EXPECT_GT(s.assetPK, previous) << "snapshot order";
        previous = s.assetPK;
        EXPECT_EQ(s.reason, expected.at(s.assetPK)) << s.assetPK;
    }
    // Asset 5 lists both of its albums, Trip before Other; asset 2, which Trip lists twice, names
    // it once.
    EXPECT_EQ(skippedOf(plan, 5)->albumPaths, (std::vector<std::string>{"Travel / Trip", "Other"}));
    EXPECT_EQ(skippedOf(plan, 2)->albumPaths, (std::vector<std::string>{"Travel / Trip"}));
    EXPECT_EQ(skippedOf(plan, 2)->name, "hidden.jpg");
    EXPECT_TRUE(skippedOf(plan, 8)->albumPaths.empty());
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].assetPK, 10);
    // The album folders are planned even where nothing in them is saved.
    EXPECT_EQ(plan.folders, (std::vector<std::string>{"Albums/Other", "Albums/Travel", "Albums/Travel/Trip"}));

    // A name falls back to the file name, as stored.
    b.asset(8).originalFileName = "";
    EXPECT_EQ(skippedOf(planOf(b, o), 8)->name, b.asset(8).fileName);
}

TEST(ExportPlanner, ChosenAlbumsOnly) {
    ScanResultBuilder b;
    b.photo(1, "one.jpg");
    b.photo(2, "two.jpg");
    b.photo(3, "hidden.jpg").isHidden = true;
    b.photo(4, "free.jpg");
    b.photo(5, "recovered.jpg").isRecoveredFile = true;
    b.folder(10, "Travel");
    b.album(11, "Trip", 10, {1, 3});
    b.album(12, "Home", std::nullopt, {2});
    b.smartAlbum(13, "Favourites");
    ExportOptions o;
    o.albumPKs = std::set<std::int64_t>{11, 10, 13, 999};  // a folder, a smart album and no album choose nothing
    ExportPlan plan = planOf(b, o);
    // Only album 11 is chosen, so Home gets no folder, and the recovered file is still planned in
    // its own folder.
    EXPECT_EQ(plan.folders, (std::vector<std::string>{"Albums/Travel", "Albums/Travel/Trip",
                                                      "Recovered without details"}));
    ASSERT_EQ(plan.items.size(), 3u);
    EXPECT_EQ(plan.items[0].sidecarRelativePath, "Albums/Travel/Trip/one.xmp");
    EXPECT_EQ(plan.items[1].sidecarRelativePath, "Albums/Travel/Trip/hidden.xmp");  // in its album, not in "Hidden"
    EXPECT_EQ(plan.items[2].sidecarRelativePath, "Recovered without details/recovered.xmp");
    EXPECT_EQ(skippedOf(plan, 2)->reason, "Not in the albums you chose");
    EXPECT_EQ(skippedOf(plan, 4)->reason, "Not in the albums you chose");

    // An empty set chooses no album: Travel still gets a directory, the hidden asset falls back to
    // Hidden, and the smart album's note appears.
    o.albumPKs = std::set<std::int64_t>{};
    plan = planOf(b, o);
    EXPECT_EQ(plan.folders, (std::vector<std::string>{"Albums/Travel", "Hidden", "Recovered without details"}));
    EXPECT_EQ(skippedOf(plan, 1)->reason, "Not in the albums you chose");
    // Asset 1 is in Trip, but with no album chosen its skip lists no album path.
    EXPECT_TRUE(skippedOf(plan, 1)->albumPaths.empty());
    EXPECT_NE(itemOf(plan, 3, "Hidden/"), nullptr);
    EXPECT_EQ(plan.notes, (std::vector<std::string>{
                              "Smart album \"Favourites\" is a rule, not a list of photos, and was not exported as a "
                              "folder."}));
}

TEST(ExportPlanner, HiddenAndTrashedPhotosInAlbums) {
    ScanResultBuilder b;
    b.photo(1, "hidden.jpg").isHidden = true;
    b.photo(2, "trashed.jpg").isTrashed = true;
    b.album(10, "Trip", std::nullopt, {1, 2});
    ExportOptions o;
    o.includeHidden = false;
    // Left out, each takes the reason of its own state, while the album folder is still planned.
    ExportPlan plan = planOf(b, o);
    EXPECT_TRUE(plan.items.empty());
    EXPECT_EQ(skippedOf(plan, 1)->reason, "Hidden, left out by your choice");
    EXPECT_EQ(skippedOf(plan, 2)->reason, "In Recently Deleted, left out by your choice");
    EXPECT_EQ(plan.folders, (std::vector<std::string>{"Albums/Trip"}));
    o.includeHidden = true;
    o.includeTrashed = true;
    plan = planOf(b, o);
    // Once included, both stay in the album folder instead of going to Hidden or Recently Deleted.
    EXPECT_EQ(allPaths(plan), (std::vector<std::string>{"Albums/Trip/hidden.jpg", "Albums/Trip/hidden.xmp",
                                                        "Albums/Trip/trashed.jpg", "Albums/Trip/trashed.xmp"}));
}

TEST(ExportPlanner, FileNamesAndExtensions) {
    using Status = OriginalEntry::Status;
    ScanResultBuilder b;
    b.photo(1, "IMG_0001.JPG");
    b.entry(1).file->path = "/lib/originals/1/x.jpeg";
    b.photo(2, "IMG_0002.HEIC");
    b.entry(2).file->path = "/lib/originals/2/x.jpeg";
    b.photo(3, "README");
    b.entry(3).file->path = "/lib/originals/3/x";
    b.photo(4, "notes.txt");
    b.photo(5, "archive.DAT");
    b.photo(6, "beach.jpg");
    b.smallerCopyOnly(6);
    b.photo(7, "clip.mov");
    b.entry(7).isStillOfVideo = true;
    b.entry(7).file->path = "/lib/originals/7/x.jpg";
    b.livePhoto(8, "IMG_1.HEIC");
    b.livePhoto(9, "IMG_1.HEIC");
    b.photo(10, "IMG_1.jpg");
    b.photo(11, "sidecar.xmp");
    b.photo(12, "con.jpg");
    b.photo(13, "  :  ");
    b.photo(14, "size.jpg");
    b.entry(14).status = Status::presentSizeDiffers;
    b.album(20, "All", std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    ExportPlan plan = planOf(b);
    // Fourteen albums' worth of single assets, one item each, in the album's order.
    ASSERT_EQ(plan.items.size(), 14u);
    std::vector<std::vector<std::string>> names;
    for (const auto& item : plan.items) {
        std::vector<std::string> n;
        for (const auto& f : item.files) n.push_back(lastOf(f.relativePath));
        n.push_back(lastOf(item.sidecarRelativePath));
        names.push_back(n);
    }
    // A name whose extension differs in type from the source takes the source's (HEIC to jpeg),
    // but JPG over a jpeg source is kept. A name of no photo or video type, or with no extension
    // and a source with none, gains .dat; so does a name ending in .xmp, which would otherwise
    // look like a sidecar. Smaller copies and stills of a video get a suffix. The second
    // IMG_1.HEIC takes (2), and IMG_1.jpg takes (3), since its sidecar would be IMG_1.xmp too.
    const std::vector<std::vector<std::string>> expected = {
        {"IMG_0001.JPG", "IMG_0001.xmp"},
        {"IMG_0002.jpeg", "IMG_0002.xmp"},
        {"README.dat", "README.xmp"},
        {"notes.txt.dat", "notes.xmp"},
        {"archive.DAT.dat", "archive.xmp"},
        {"beach (smaller copy).jpg", "beach (smaller copy).xmp"},
        {"clip (still picture only).jpg", "clip (still picture only).xmp"},
        {"IMG_1.HEIC", "IMG_1.mov", "IMG_1.xmp"},
        {"IMG_1 (2).HEIC", "IMG_1 (2).mov", "IMG_1 (2).xmp"},
        {"IMG_1 (3).jpg", "IMG_1 (3).xmp"},
        {"sidecar.xmp.dat", "sidecar.xmp"},
        {"_con.jpg", "_con.xmp"},
        {"-.dat", "-.xmp"},
        {"size.jpg", "size.xmp"},
    };
    EXPECT_EQ(names, expected);
    // The size-differs entry keeps its name and only sets the flag.
    EXPECT_TRUE(plan.items[5].isSmallerCopy);
    EXPECT_FALSE(plan.items[5].sizeDiffers);
    EXPECT_TRUE(plan.items[13].sizeDiffers);
    EXPECT_FALSE(plan.items[0].isSmallerCopy);
    EXPECT_EQ(plan.items[7].files[1].size, 3000);
    // The companion keeps its own size and the source path of companions[0].
    EXPECT_EQ(plan.items[7].files[1].source, b.build().originals.entry(8)->companions[0].path);
    // notes.txt, archive.DAT and sidecar.xmp, not README.
    EXPECT_EQ(plan.notes, (std::vector<std::string>{
                              "3 files are not of a photo or video type, so they were saved with .dat added to their "
                              "names."}));
}

TEST(ExportPlanner, NoTwoPlannedPathsCollide) {
    ScanResultBuilder b;
    std::vector<std::int64_t> pks;
    const std::vector<std::string> names = {"IMG_1.HEIC", "img_1.heic", "IMG_1.xmp", "IMG_1.MOV", "IMG_1 (2).HEIC",
                                            "ＩＭＧ_1.HEIC", "IMG_1", "IMG_1.jpg", "IMG_1.JPEG"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Nine assets built with livePhoto in one album, whose names differ only by case, width,
        // extension or a counter-like suffix.
        b.livePhoto(static_cast<std::int64_t>(i + 1), names[i]);
        pks.push_back(static_cast<std::int64_t>(i + 1));
    }
    b.album(100, "A", std::nullopt, pks);
    ExportPlan plan = planOf(b);
    std::set<std::string> keys;
    for (const auto& path : allPaths(plan))
        EXPECT_TRUE(keys.insert(SafeNames::collisionKey(path)).second) << path;
}

TEST(ExportPlanner, LongAndDeepAlbumPaths) {
    const std::string cjk300 = [] {
        std::string s;
        // 100 characters of 3 UTF-8 bytes each: 300 bytes.
        for (int i = 0; i < 100; ++i) s += "\u6F22";
        return s;
    }();
    // Folders of 180 bytes: "Albums/p.../q.../r..." is 549 bytes; a fourth
    // level passes 640 and is cut to 32 bytes (582); a fifth, cut, ends at 615.
    ScanResultBuilder b;
    b.photo(1, "a.jpg");
    b.album(9, cjk300, std::nullopt, {1});
    std::optional<std::int64_t> parentPK;
    std::string path = "Albums";
    for (int level = 0; level < 5; ++level) {
        const std::string title(180, static_cast<char>('p' + level));  // sorts after "Deep folders"
        b.folder(20 + level, title, parentPK);
        parentPK = 20 + level;
        // Mirrors the planner's rule: a component that would push the path past 640 is cut to 32
        // bytes, so each level adds 181 or 33 bytes with its slash.
        path += "/" + (path.size() + 181 > 640 ? title.substr(0, 32) : title);
        if (level == 3) {
            b.album(30, std::string(60, 'w'), parentPK, {1});  // 582 + 61 > 640: cut to 32
            b.album(31, "Short", parentPK, {1});
        }
    }
    ASSERT_EQ(path.size(), 615u);
    // At 615 bytes even a cut component reaches 648, past 640, so albums 32 and 33 and folder 34
    // move under the deep-folders fallback.
    b.album(32, "Lost in depth and far below the path limit", parentPK, {1});
    b.album(33, "Lost in depth and far below the path limit", parentPK, {1});
    b.folder(34, std::string(40, 'f'), parentPK);
    // The user's own "Deep folders" album keeps that name, so the fallback becomes "Deep folders
    // (2)".
    b.album(35, "Deep folders", std::nullopt, {});
    ExportPlan plan = planOf(b);

    std::set<std::string> folders(plan.folders.begin(), plan.folders.end());
    // The path without its last component: level 4, at 582 bytes.
    const std::string level4 = path.substr(0, path.rfind('/'));
    // 180 bytes is exactly 60 whole 3-byte characters.
    EXPECT_TRUE(folders.count("Albums/" + cjk300.substr(0, 180)));  // cut to 180 bytes between characters
    EXPECT_TRUE(folders.count(path));
    EXPECT_TRUE(folders.count(level4 + "/" + std::string(32, 'w')));
    EXPECT_TRUE(folders.count(level4 + "/Short"));
    // Cut to 32 bytes, the title ends in a space, which is dropped, leaving 31 bytes.
    const std::string lost = SafeNames::truncated("Lost in depth and far below the path limit", 32);
    EXPECT_EQ(lost, "Lost in depth and far below the");
    EXPECT_TRUE(folders.count("Albums/Deep folders"));  // the user's album keeps its name
    EXPECT_TRUE(folders.count("Albums/Deep folders (2)/" + lost));
    // The second album of the same cut title takes a counter.
    EXPECT_TRUE(folders.count("Albums/Deep folders (2)/" + lost + " (2)"));
    EXPECT_TRUE(folders.count("Albums/Deep folders (2)/" + std::string(32, 'f')));
    // No planned folder passes the 640-byte limit.
    for (const auto& f : plan.folders) EXPECT_LE(f.size(), 640u) << f;
    EXPECT_EQ(plan.notes, (std::vector<std::string>{"3 albums were nested too deep for a disk's path limit and are in "
                                                    "the \"Deep folders\" folder."}));
    EXPECT_EQ(itemOf(plan, 1, "Albums/Deep")->sidecarRelativePath, "Albums/Deep folders (2)/" + lost + "/a.xmp");
}

TEST(ExportPlanner, DamagedTreesAreLaidOutFromTheTop) {
    // A chain of 26 nested folders: the 26th is laid out by the second pass.
    ScanResultBuilder b;
    b.photo(1, "a.jpg");
    std::optional<std::int64_t> parent;
    for (int level = 1; level <= 26; ++level) {
        b.folder(100 + level, "L" + std::to_string(level), parent);
        parent = 100 + level;
    }
    b.album(200, "Bottom", parent, {1});
    // Two folders naming each other as parent.
    b.folder(300, "Ying", 301);
    b.folder(301, "Yang", 300);
    b.album(302, "Inside the loop", 300, {});
    // A damaged database can list an album twice: it is still one album.
    b.album(302, "Inside the loop", 300, {});
    ExportPlan plan = planOf(b);
    std::string path = "Albums";
    for (int level = 1; level <= 25; ++level) path += "/L" + std::to_string(level);
    std::set<std::string> folders(plan.folders.begin(), plan.folders.end());
    // The first pass places L1 to L25 in the chain; L26 is left for the second pass, which puts it
    // at the top.
    EXPECT_TRUE(folders.count(path));
    EXPECT_FALSE(folders.count(path + "/L26"));
    EXPECT_TRUE(folders.count("Albums/L26"));
    EXPECT_TRUE(folders.count("Albums/Bottom"));  // sorts before L26 in that pass
    EXPECT_TRUE(folders.count("Albums/Yang"));
    // Of the loop, Yang is placed at the top and Ying under it.
    EXPECT_TRUE(folders.count("Albums/Yang/Ying"));
    // The album listed twice becomes one folder.
    EXPECT_TRUE(folders.count("Albums/Inside the loop"));
    // L26, Bottom, Ying, Yang and the album in the loop.
    EXPECT_EQ(plan.notes, (std::vector<std::string>{
                              "5 albums or folders had a damaged place in the tree and were saved at the top level."}));
    std::string display;
    for (int level = 1; level <= 26; ++level) display += "L" + std::to_string(level) + " / ";
    // albumPath still shows the whole chain, though the files sit at the top.
    EXPECT_EQ(itemOf(plan, 1)->albumPath, display + "Bottom");
    EXPECT_EQ(itemOf(plan, 1)->sidecarRelativePath, "Albums/Bottom/a.xmp");
}

TEST(ExportPlanner, ParentsThatAreNotFoldersPutAlbumsAtTheTop) {
    ScanResultBuilder b;
    b.photo(1, "a.jpg");
    b.album(10, "Not a folder", std::nullopt, {});
    b.album(11, "Child of an album", 10, {1});
    b.folder(12, "Trashed folder").isTrashed = true;
    b.album(13, "Child of a trashed folder", 12, {1});
    b.album(14, "Unknown parent", 999, {1});
    b.album(15, "Trashed album", std::nullopt, {1}).isTrashed = true;
    b.album(16, "Lost entries", std::nullopt, {}).lostEntries = 3;
    ExportPlan plan = planOf(b);
    // The trashed album and the trashed folder get no folder; the children of an album, of a
    // trashed folder and of an unknown parent sit at the top level, with no note about a damaged
    // tree.
    EXPECT_EQ(plan.folders, (std::vector<std::string>{"Albums/Child of a trashed folder", "Albums/Child of an album",
                                                      "Albums/Lost entries", "Albums/Not a folder",
                                                      "Albums/Unknown parent"}));
    // lostEntries becomes a note naming the album and the count.
    EXPECT_EQ(plan.notes, (std::vector<std::string>{
                              "Album \"Lost entries\" had 3 entries whose photo record was lost in the damaged "
                              "database."}));
}

TEST(ExportPlanner, IdentifierIsStableAndFollowsEveryPlannedDifference) {
    auto library = [] {
        ScanResultBuilder b;
        b.livePhoto(1, "IMG_1.HEIC", utcDate(2020, 6, 1));
        b.photo(2, "IMG_2.JPG", utcDate(2021, 6, 1));
        b.photo(3, "IMG_3.JPG");
        b.album(10, "Trip", std::nullopt, {1, 2});
        return b;
    };
    const std::string base = planOf(library()).id;
    // Planning the same library again gives the same id.
    EXPECT_EQ(planOf(library()).id, base);
    EXPECT_EQ(ExportPlanner::plan(library().build(), {}, "UTC").id, base);

    auto changed = [&](auto change, ExportOptions o = {}) {
        ScanResultBuilder b = library();
        change(b);
        return planOf(b, o).id;
    };
    // Each change below reaches a planned path, size or source name, or the header, so the id
    // moves.
    EXPECT_NE(changed([](ScanResultBuilder& b) { b.entry(2).file->size = 1001; }), base);           // a size
    EXPECT_NE(changed([](ScanResultBuilder& b) { b.entry(1).companions[0].size = 1; }), base);      // a companion
    EXPECT_NE(changed([](ScanResultBuilder& b) { b.entry(2).file->path += "x"; }), base);           // a source name
    EXPECT_NE(changed([](ScanResultBuilder& b) { b.snapshot().albums[0].title = "Trip!"; }), base); // a folder
    // A new name changes the planned file name.
    EXPECT_NE(changed([](ScanResultBuilder& b) { b.asset(3).originalFileName = "IMG_4.JPG"; }), base);
    EXPECT_NE(changed([](ScanResultBuilder& b) { b.snapshot().name = "Other"; }), base);
    // A date moves asset 3 from Unknown date to a 2019 folder.
    EXPECT_NE(changed([](ScanResultBuilder& b) { b.asset(3).dateCreated = utcDate(2019, 1, 1); }), base);
    // The source's folder is not part of it: only its last component.
    EXPECT_EQ(changed([](ScanResultBuilder& b) { b.entry(2).file->path = "/elsewhere/" + lastOf(b.entry(2).file->path); }),
              base);
    auto with = [](auto set) {
        ExportOptions o;
        set(o);
        return o;
    };
    auto same = [](ScanResultBuilder&) {};
    // Each of the five header flags changes the id.
    EXPECT_NE(changed(same, with([](ExportOptions& o) { o.includeHidden = false; })), base);
    EXPECT_NE(changed(same, with([](ExportOptions& o) { o.includeTrashed = true; })), base);
    EXPECT_NE(changed(same, with([](ExportOptions& o) { o.includeSmallerCopies = false; })), base);
    EXPECT_NE(changed(same, with([](ExportOptions& o) { o.peopleAsKeywords = false; })), base);
    EXPECT_NE(changed(same, with([](ExportOptions& o) { o.includeOutsideFiles = true; })), base);
    // Not in the header: acts only through the items.
    EXPECT_NE(changed(same, with([](ExportOptions& o) { o.includeUnfiled = false; })), base);
    // No asset here is a recovered file, so leaving them out plans the same items.
    EXPECT_EQ(changed(same, with([](ExportOptions& o) { o.includeRecoveredFiles = false; })), base);
    // With album 10 chosen, asset 3 is left out either way, so turning includeUnfiled off gives
    // the same id.
    EXPECT_EQ(changed(same, with([](ExportOptions& o) { o.albumPKs = std::set<std::int64_t>{10}; })),
              changed(same, with([](ExportOptions& o) {
                          o.albumPKs = std::set<std::int64_t>{10};
                          o.includeUnfiled = false;
                      })));
}
