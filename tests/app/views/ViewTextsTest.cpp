// The texts and lists the views show, built without a window.
#include <gtest/gtest.h>

#include <QLocale>

#include "app/views/ViewTexts.h"
#include "photo-engine/disk/ByteText.h"
#include "photo-engine/reading/ReadError.h"
#include "support/ScanResultBuilder.h"

namespace {

using namespace snapwarden;
using namespace snapwarden::ViewTexts;
using testsupport::ScanResultBuilder;
using testsupport::utcDate;

// Makes a found library under /media/disk named name; the origin defaults to another volume.
FoundLibrary lib(const std::string& name, FoundLibrary::Origin origin = FoundLibrary::Origin::volume()) {
    FoundLibrary l;
    l.url = "/media/disk/" + name + ".photoslibrary";
    l.name = name;
    l.origin = origin;
    return l;
}

// countPhrase picks the singular only for 1 and leaves 12345 ungrouped; groupedCount and
// itemCountLine add thousands separators.
TEST(ViewTexts, CountPhrasesAndGrouping) {
    EXPECT_EQ(countPhrase(0, "item", "items"), "0 items");
    EXPECT_EQ(countPhrase(1, "item", "items"), "1 item");
    EXPECT_EQ(countPhrase(2, "item is", "items are"), "2 items are");
    EXPECT_EQ(countPhrase(12345, "item", "items"), "12345 items");
    EXPECT_EQ(groupedCount(12345), "12,345");
    EXPECT_EQ(itemCountLine(1), "1 item");
    EXPECT_EQ(itemCountLine(1234), "1,234 items");
    // A real date is checked only for being non-empty and containing its year.
    EXPECT_EQ(itemDateText(std::nullopt), "No date");
    EXPECT_FALSE(itemDateText(utcDate(2023, 1, 5, 15, 4)).isEmpty());
    EXPECT_TRUE(itemDateText(utcDate(2023, 1, 5, 15, 4)).contains("2023"));
}

// titleLess ignores case and compares runs of digits by value, so 10 follows 2.
TEST(ViewTexts, TitlesSortAsAFileManagerSortsThem) {
    QStringList titles{"Album 10", "album 2", "Album 1"};
    std::sort(titles.begin(), titles.end(), titleLess);
    EXPECT_EQ(titles, (QStringList{"Album 1", "album 2", "Album 10"}));
}

// Sections run chosen-by-you, other disks, Time Machine, this Mac, whatever the found order;
// inside a section the found order stays, Disk2 before Disk1, and empty sections are left out.
TEST(LibraryList, SectionsInFixedOrderWithTheFoundOrderInside) {
    const auto tm = FoundLibrary::Origin::timeMachine(utcDate(2024, 1, 1), "Backup of 1 Jan");
    const std::vector<FoundLibrary> found{lib("Home", FoundLibrary::Origin::home()), lib("TM", tm),
                                          lib("Disk2"), lib("Picked", FoundLibrary::Origin::picked()), lib("Disk1")};
    const auto sections = librarySections(found);
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].heading, "Chosen by you");
    EXPECT_EQ(sections[1].heading, "On other disks");
    EXPECT_EQ(sections[1].libraries[0].name, "Disk2");
    EXPECT_EQ(sections[1].libraries[1].name, "Disk1");
    EXPECT_EQ(sections[2].heading, "In Time Machine backups");
    EXPECT_EQ(sections[3].heading, "On this Mac");
    const auto onlyHome = librarySections({lib("Home", FoundLibrary::Origin::home())});
    ASSERT_EQ(onlyHome.size(), 1u);
    EXPECT_EQ(onlyHome[0].heading, "On this Mac");
}

// A bare library gives only its place; a full one joins place, volume summary, database size and
// last-changed date with three middle-dot separators.
TEST(LibraryList, FactsLine) {
    FoundLibrary bare = lib("Bare", FoundLibrary::Origin::home());
    EXPECT_EQ(factsLine(bare), "On this Mac");

    FoundLibrary full = lib("Full");
    VolumeInfo volume;
    volume.name = "Photos Disk";
    volume.fileSystem = VolumeInfo::FileSystem::apfs;
    volume.isEncrypted = true;
    full.volume = volume;
    full.databaseBytes = 2'000'000'000;
    full.databaseModified = utcDate(2024, 3, 9);
    const QString expected = QString::fromStdString(full.placeText()) + " \u00B7 " +
                             QString::fromStdString(volume.summaryText()) + " \u00B7 database " +
                             QString::fromStdString(ByteText::string(2'000'000'000)) + " \u00B7 last changed " +
                             shortDateText(utcDate(2024, 3, 9));
    EXPECT_EQ(factsLine(full), expected);
    EXPECT_EQ(factsLine(full).count(QStringLiteral(" \u00B7 ")), 3);
    EXPECT_TRUE(shortDateText(utcDate(2024, 3, 9)).contains("2024"));
}

// Each case pairs the expected row notes, as warning flag and text prefix, with whether Scan is
// offered: an access problem or a legacy format blocks scanning, while a library with no database
// can still be scanned, with an informational note when it has journals.
TEST(LibraryList, RowNotesAndScanButtonByFormat) {
    struct Case {
        const char* label;
        LibraryFormat format;
        bool journals;
        bool timeMachine;
        bool accessProblem;
        std::vector<std::pair<bool, QString>> notes;  // warning?, text prefix
        bool scan;
    };
    const QString legacy = QString::fromStdString(ReadError::legacyLibrary().message());
    const Case cases[] = {
        {"modern", LibraryFormat::modern, false, false, false, {}, true},
        {"modern refused", LibraryFormat::modern, false, false, true, {{true, "Refused."}}, false},
        {"legacy", LibraryFormat::legacy, false, false, false, {{true, legacy}}, false},
        {"no database, journals", LibraryFormat::noDatabase, true, false, false, {{false, "No database here."}}, true},
        {"no database, TM, no journals", LibraryFormat::noDatabase, false, true, false,
         {{true, "Only photo files were found in this backup"}}, true},
        {"no database elsewhere", LibraryFormat::noDatabase, false, false, false,
         {{true, "This library has no database file. Only its photo files can be saved."}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the Time Machine case gets a backup origin; the rest use another volume.
        FoundLibrary l = lib("L", c.timeMachine ? FoundLibrary::Origin::timeMachine(utcDate(2024, 1, 1), "Backup")
                                                : FoundLibrary::Origin::volume());
        l.format = c.format;
        l.hasJournals = c.journals;
        if (c.accessProblem) l.accessProblem = "Refused.";
        const auto notes = rowNotes(l);
        ASSERT_EQ(notes.size(), c.notes.size());
        for (std::size_t i = 0; i < notes.size(); ++i) {
            EXPECT_EQ(notes[i].isWarning, c.notes[i].first);
            EXPECT_TRUE(notes[i].text.startsWith(c.notes[i].second)) << notes[i].text.toStdString();
        }
        EXPECT_EQ(canScan(l), c.scan);
    }
}

// With no progress yet the first-stage sentence shows; the count text leaves 4000 ungrouped.
TEST(Scanning, StageSentencesAndCounts) {
    EXPECT_EQ(stageSentence(std::nullopt),
              "Copying the library's database to a private place. The library itself is not opened.");
    EXPECT_EQ(stageSentence(ScanProgress{ScanStage::checkingFiles, 0, 0, false}),
              "Checking which original files are there.");
    EXPECT_EQ(stageSentence(ScanProgress{ScanStage::salvaging, 0, 0, false}),
              "The database is damaged. Reading what can still be read; this can take a while.");
    EXPECT_EQ(progressCountText(ScanProgress{ScanStage::checkingFiles, 120, 4000, false}), "120 of 4000 items");
}

// Five photos: 1 present, 2 missing, 3 with only a smaller copy, 4 referenced and 5 not checked
// because its folder was unreadable.
TEST(Overview, RowsNotesAndLines) {
    ScanResultBuilder b("Holiday");
    for (int pk = 1; pk <= 5; ++pk) b.photo(pk, "IMG_" + std::to_string(pk) + ".JPG");
    b.missing(2);
    b.smallerCopyOnly(3);
    b.entry(4).status = OriginalEntry::Status::referenced;
    b.missing(5, OriginalEntry::Status::unchecked, OriginalEntry::MissingReason::folderUnreadable);
    LibraryScanResult scan = b.build();
    scan.snapshot.schema.photosVersionText = "Photos 8 (macOS 13)";

    const auto contents = contentsRows(scan);
    ASSERT_EQ(contents.size(), 9u);
    EXPECT_EQ(contents[0].title, "Photos and videos");
    EXPECT_EQ(contents[0].value, "5");
    // Row 3 reads 0 until the people feature is marked unavailable, then names the source as the
    // reason.
    EXPECT_EQ(contents[3].value, "0");
    scan.snapshot.schema.unavailable = {SchemaSummary::Feature::people};
    EXPECT_EQ(contentsRows(scan)[3].value, "Not read from this source");

    const auto originals = originalsRows(scan);
    ASSERT_EQ(originals.size(), 6u);
    EXPECT_EQ(originals[0].value, "2");  // present + referenced
    EXPECT_EQ(originals[2].value, "1");
    EXPECT_EQ(originals[3].value, "1");
    EXPECT_EQ(originals[4].title, "Not checked");
    EXPECT_EQ(originals[5].title, "Size of the files present");

    // No note by default; an interrupted check offers a rescan, a partly unreadable one only adds
    // that the rest can be saved, and a disk that did not answer brings the disk note.
    EXPECT_FALSE(checkNote(scan));
    EXPECT_FALSE(diskNote(scan));
    scan.originals.state = OriginalsReport::State::interrupted("The disk \"X\" was disconnected.");
    EXPECT_EQ(checkNote(scan)->text,
              "The disk \"X\" was disconnected. Connect the disk and scan again before relying on these numbers.");
    EXPECT_TRUE(checkNote(scan)->offersScanAgain);
    scan.originals.state = OriginalsReport::State::partlyUnreadable("Two folders could not be read.");
    EXPECT_EQ(checkNote(scan)->text, "Two folders could not be read. What was found can still be saved.");
    EXPECT_FALSE(checkNote(scan)->offersScanAgain);
    scan.snapshot.damage.diskDidNotAnswer = true;
    EXPECT_TRUE(diskNote(scan));

    // The advice comes last, and only for the severities that have one.
    const auto lines = summaryLinesWithAdvice(scan);
    // The default severity gets one advice sentence appended; salvaged gets none, leaving the
    // summary lines as they are.
    EXPECT_EQ(lines.size(), scan.summaryLines().size() + 1);
    EXPECT_EQ(lines.back(), *adviceSentence(scan));
    scan.snapshot.damage.severity = DamageReport::Severity::salvaged;
    EXPECT_EQ(summaryLinesWithAdvice(scan), scan.summaryLines());
}

// A trashed folder is dropped and its albums lifted to the top, unknown or album parents also give
// top-level albums, a blank title becomes Untitled Album, and the smart album is left out.
TEST(Albums, TreeShapeOrderCyclesAndDepth) {
    ScanResultBuilder b;
    b.photo(1, "a.jpg");
    b.folder(10, "Trips");
    b.album(11, "Album 10", 10, {1});
    b.album(12, "album 2", 10, {1});
    b.album(13, "Album 1", 10, {});
    b.album(20, "Under an album", 11, {});  // parent is an album: top level
    b.album(21, "Orphan", 999, {});         // unknown parent
    b.folder(30, "Bin");
    b.snapshot().albums.back().isTrashed = true;
    b.album(31, "In trashed folder", 30, {});
    b.album(32, "  ", std::nullopt, {});
    b.smartAlbum(40, "Smart");
    // Two folders naming each other.
    b.folder(50, "Cycle A", 51);
    b.folder(51, "Cycle B", 50);
    const auto tree = buildAlbumTree(b.snapshot());

    QStringList top;
    for (const auto& node : tree) top << node.title;
    // Top level sorted like the file manager, with the cycle's entry after the sorted ones.
    EXPECT_EQ(top, (QStringList{"In trashed folder", "Orphan", "Trips", "Under an album", "Untitled Album", "Cycle A"}));
    const auto& trips = tree[2];
    QStringList kids;
    for (const auto& node : trips.children) kids << node.title;
    EXPECT_EQ(kids, (QStringList{"Album 1", "album 2", "Album 10"}));
    // The cycle is cut after one step: Cycle B appears once, under Cycle A, with no children.
    ASSERT_EQ(tree[5].children.size(), 1u);
    EXPECT_EQ(tree[5].children[0].title, "Cycle B");
    EXPECT_TRUE(tree[5].children[0].children.empty());
}

// F0 to F29 each sit in the previous folder: the tree stops at depth 25 with F25, and the cut-off
// part starts again at the top level as F26 holding F27.
TEST(Albums, AChainOf30FoldersStopsAtDepth25) {
    ScanResultBuilder b;
    for (int i = 0; i < 30; ++i)
        b.folder(100 + i, "F" + std::to_string(i), i == 0 ? std::nullopt : std::optional<std::int64_t>(99 + i));
    const auto tree = buildAlbumTree(b.snapshot());
    ASSERT_EQ(tree.size(), 2u);
    int depth = 0;
    const AlbumNode* node = &tree[0];
    while (!node->children.empty()) {
        node = &node->children[0];
        ++depth;
    }
    EXPECT_EQ(depth, 25);
    EXPECT_EQ(node->title, "F25");
    EXPECT_EQ(tree[1].title, "F26");
    EXPECT_EQ(tree[1].children.size(), 1u);
}

// pk 1 is missing and listed twice, 2 has only a smaller copy, 3 has no originals entry and 4 is
// present; the expected 3 fixes how these are counted.
TEST(Albums, CountsWithoutOriginal) {
    ScanResultBuilder b;
    for (int pk = 1; pk <= 4; ++pk) b.photo(pk, "p.jpg");
    b.missing(1);
    b.smallerCopyOnly(2);
    b.noEntry(3);
    const Album& album = b.album(10, "A", std::nullopt, {1, 1, 2, 3, 4});
    EXPECT_EQ(withoutOriginalCount(album, b.build().originals), 3);
    // Both sentinel IDs sit at the bottom of the int64 range, next to each other.
    EXPECT_EQ(allItemsID, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(inNoAlbumID, allItemsID + 1);
}

// Dropped: Here, matching the scanned snapshot, a legacy one, one with an access problem and one
// with no database and no journals; the rest keep their found order.
TEST(Compare, OtherLibrariesAndMenuEntries) {
    ScanResultBuilder b("Here");
    FoundLibrary here = lib("Here");
    FoundLibrary legacy = lib("Old");
    legacy.format = LibraryFormat::legacy;
    FoundLibrary refused = lib("Refused");
    refused.accessProblem = "no";
    FoundLibrary bare = lib("Bare");
    bare.format = LibraryFormat::noDatabase;
    FoundLibrary journals = lib("Journals");
    journals.format = LibraryFormat::noDatabase;
    journals.hasJournals = true;
    const auto others = otherLibraries({here, legacy, refused, bare, journals, lib("Other")}, b.snapshot());
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].name, "Journals");
    // A menu entry is the name, a comma and the place text.
    EXPECT_EQ(compareMenuEntry(others[1]), "Other, " + QString::fromStdString(others[1].placeText()));
}

// Missing albums show their folder path, or Album when the pk is unknown; an empty title falls
// back to the file name, and unknown items read Item.
TEST(Compare, SectionsLimitsAndWords) {
    ScanResultBuilder b;
    b.photo(1, "IMG_1.JPG");
    Asset& unnamed = b.photo(2, "");
    unnamed.fileName = "stored.jpg";
    b.folder(10, "Trips");
    b.album(11, "Rome", 10, {});
    LibraryComparison c;
    c.missingAlbumPKs = {11, 777};
    c.missingFolderPKs = {10};
    // 2001 missing items: pk 1 and 2 exist, the rest are unknown.
    for (std::int64_t i = 0; i < 2001; ++i) c.missingAssetPKs.push_back(i < 2 ? i + 1 : 5000 + i);
    LibraryComparison::ChangedAlbum moved;
    moved.sourcePK = 11;
    moved.title = "Trips / Rome";
    moved.renamedFrom = "Roma";
    // An empty movedFrom means the album sits at the top level in the other library.
    moved.movedFrom = "";
    moved.photosMissingInOther = 1;
    moved.photosOnlyInOther = 3;
    c.changedAlbums = {moved};
    // One changed item with a caption change and trashed in the other library; the detail joins
    // both in that order.
    c.changedAssets = {{1, 9, "IMG_1.JPG",
                        {LibraryComparison::AssetChange::caption, LibraryComparison::AssetChange::trashedInOther}}};
    c.sameAssetCount = 1;
    c.sameAlbumCount = 0;
    c.onlyInOtherAssetCount = 2;
    c.originalInCloudInOtherCount = 1;
    c.matchedByNameAndDate = 1;

    const auto sections = compareSections(c, b.build());
    ASSERT_EQ(sections.size(), 5u);
    EXPECT_EQ(sections[0].header, "Albums missing there (2), folders missing there (1)");
    ASSERT_EQ(sections[0].rows.size(), 3u);
    EXPECT_EQ(sections[0].rows[0].text, "Trips / Rome");
    EXPECT_EQ(sections[0].rows[1].text, "Album");
    EXPECT_EQ(sections[0].rows[2].text, "Trips");
    EXPECT_EQ(sections[1].header, "Albums that differ (1)");
    EXPECT_EQ(sections[1].rows[0].detail,
              "called \"Roma\" there, at the top level there, 1 item missing there, 3 items only there");
    EXPECT_EQ(sections[2].header, "Items missing there (2001)");
    // Up to 2000 item rows are listed; past that a secondary line counts the rest, and at exactly
    // 2000 no such line is added.
    ASSERT_EQ(sections[2].rows.size(), 2001u);
    EXPECT_EQ(sections[2].rows[0].text, "IMG_1.JPG");
    EXPECT_EQ(sections[2].rows[1].text, "stored.jpg");
    EXPECT_EQ(sections[2].rows[2].text, "Item");
    EXPECT_EQ(sections[2].rows.back().text, "And 1 more.");
    EXPECT_TRUE(sections[2].rows.back().secondary);
    EXPECT_EQ(sections[3].rows[0].detail, "caption differs, in Recently Deleted there");
    EXPECT_EQ(sections[4].header, "The same in both");
    ASSERT_EQ(sections[4].rows.size(), 3u);
    EXPECT_EQ(sections[4].rows[0].text,
              "1 item and 0 albums and folders. 2 items are only in the other library.");
    EXPECT_EQ(sections[4].rows[1].text,
              "1 item has the original in iCloud there, not on its disk. Nothing is lost, so these do not count as "
              "differences.");
    EXPECT_EQ(sections[4].rows[2].text, "1 items could only be matched by name, date and size.");

    c.missingAssetPKs.resize(2000);
    EXPECT_EQ(compareSections(c, b.build())[2].rows.size(), 2000u);

    // An empty comparison still gives all five sections, with zero headers and one same-in-both
    // row.
    const auto empty = compareSections(LibraryComparison{}, b.build());
    EXPECT_EQ(empty[0].header, "Albums missing there (0), folders missing there (0)");
    EXPECT_EQ(empty[4].rows.size(), 1u);
    EXPECT_EQ(empty[4].rows[0].text, "0 items and 0 albums and folders. 0 items are only in the other library.");

    LibraryComparison::ChangedAlbum inFolder;
    inFolder.movedFrom = "Old / Trips";
    // A non-empty movedFrom is quoted as the folder path there.
    EXPECT_EQ(changedAlbumLine(inFolder), "in \"Old / Trips\" there");
}

}  // namespace
