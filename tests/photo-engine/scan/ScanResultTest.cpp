/*
 * Tests LibraryScanResult's summary lines, snapshot counts and item rows on scans built by hand,
 * without reading any library. The fixture's add() appends photos with rising primary keys and
 * gives each one the same OriginalEntry, so a test makes a mix of statuses with a few calls. has()
 * rebuilds the summary from the current scan and options on every call, so a test can change
 * either between checks. The locale is pinned to en_US so that grouped counts come out as "1,234"
 * on every machine.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <algorithm>

#include "photo-engine/scan/CountText.h"
#include "photo-engine/scan/LibraryScanResult.h"
#include "support/ICULocale.h"
#include "support/ScanFixtures.h"

using namespace snapwarden;
using testsupport::uuidFor;
using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

namespace {

class ScanResultTest : public ::testing::Test {
protected:

    // Adds `n` photos whose entries are `e`.
    void add(int n, const OriginalEntry& e) {
        for (int i = 0; i < n; ++i) {
            // Keys come from one counter shared by all add() calls, so photos added in separate
            // calls never share a key and never overwrite each other's entry.
            const std::int64_t pk = next++;
            // The UUID is derived from the key, so every asset is distinct even though all of them
            // share the file name "a.jpg".
            scan.snapshot.assets.emplace_back(pk, uuidFor(static_cast<std::uint64_t>(pk)), "0", "a.jpg");
            scan.originals.entries[pk] = e;
        }
    }

    bool has(const std::string& line) const {
        // summaryLines takes the optional options as they stand, so a nullopt here tests the
        // summary as it reads before any export choice is made.
        const auto lines = scan.summaryLines(options);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Held by the fixture so the en_US locale covers every line and count the test builds.
    testsupport::ScopedICULocale locale{"en_US"};
    LibraryScanResult scan;
    // Starts as nullopt; tests set it only to check how the lines change with export choices.
    std::optional<ExportOptions> options;
    std::int64_t next = 1;
};

// The three lines an empty library still shows, in this order; SchemaDamageAndNotesCloseTheList
// shows that the first one loses "People names" when People cannot be read.
const std::string always11 =
    "Snapwarden does not write anything into Photos, so albums and People do not go back there through it. You get "
    "folders named after your albums, your original files and sidecar files with captions, keywords, People names, "
    "favourites and dates.";
const std::string always14 = "Edits made in Photos are not exported: you get the original file as it was imported.";
const std::string always16 = "Photos in an album are saved as files in its folder, without the album's order.";

}  // namespace

TEST_F(ScanResultTest, AnEmptyLibraryHasOnlyTheFixedLines) {
    // With no assets, albums, notes or state message, nothing comes before or after the fixed
    // lines.
    EXPECT_EQ(scan.summaryLines(), (std::vector<std::string>{always11, always14, always16}));
}

// 1234 present, 1500 smaller copies that are all stills of videos, and 1234 missing make a total
// of 3968. The first line counts only the present ones, as "1,234 of 3,968".
TEST_F(ScanResultTest, CountsAreGroupedWhereTheTextsSaySo) {
    OriginalEntry present = OriginalEntry::bare(Status::present);
    add(1234, present);
    OriginalEntry smaller = OriginalEntry::bare(Status::derivativeOnly, Reason::notFound);
    smaller.isStillOfVideo = true;
    add(1500, smaller);
    add(1234, OriginalEntry::bare(Status::missing, Reason::notFound));
    // Twelve shared albums with keys 100 to 111; the check below wants the plain "12".
    for (int i = 0; i < 12; ++i) scan.snapshot.albums.emplace_back(100 + i, std::nullopt, "S", Album::Kind::shared(), std::nullopt);
    const std::string n = groupedCount(1234);
    ASSERT_EQ(n, "1,234");
    EXPECT_TRUE(has(n + " of " + groupedCount(3968) +
                    " items have their original file in this copy. Only those can be saved at full quality."));
    EXPECT_TRUE(has(groupedCount(1500) +
                    " items only have a smaller copy here. The full originals cannot be got from this copy of the "
                    "library. The export saves the smaller copy and marks it."));
    // This line has "1500" ungrouped while the lines above group the same number, so grouping
    // depends on each text and not on the size of the number.
    EXPECT_TRUE(has("1500 of those are videos with only a still picture here. The videos themselves are not in this "
                    "copy."));
    EXPECT_TRUE(has(n + " items have no file here at all and cannot be saved. They are listed in the report so you "
                        "know what is gone."));
    EXPECT_TRUE(has("This library has 12 shared albums. They are not exported."));
    // Setting includeSmallerCopies to false keeps the start of the smaller-copy line and changes
    // only its ending, from "The export saves..." to "left out, as you chose".
    options = ExportOptions{};
    options->includeSmallerCopies = false;
    EXPECT_TRUE(has(groupedCount(1500) +
                    " items only have a smaller copy here. The full originals cannot be got from this copy of the "
                    "library. They were left out, as you chose."));
}

TEST_F(ScanResultTest, StateLinesSingularsAndOptions) {
    // An interrupted state puts its own text first and turns the count line into a "So far" line.
    scan.originals.state = OriginalsReport::State::interrupted("The check of the files was stopped before it finished.");
    OriginalEntry outside = OriginalEntry::bare(Status::referenced);
    outside.isOutsideLibrary = true;
    outside.partnerMissing = true;
    // One photo of each kind, five in all, so every line below uses the singular wording.
    add(1, outside);
    add(1, OriginalEntry::bare(Status::unchecked));
    add(1, OriginalEntry::bare(Status::missing, Reason::accessDenied));
    add(1, OriginalEntry::bare(Status::missing, Reason::onlyInCloud));
    OriginalEntry refused = OriginalEntry::bare(Status::missing, Reason::refusedLocation);
    add(1, refused);
    // Of the three missing entries, the access-denied and iCloud-only ones get their own lines.
    // The "no file here at all" line still counts one item, so that reason is split out too.
    const auto lines = scan.summaryLines();
    // The state lines have fixed positions at the top, so they are checked by index and the other
    // lines only by presence.
    EXPECT_EQ(lines[0], "The check of the files was stopped before it finished. The numbers below are not final.");
    // Only one of the five entries counts as seen with its original; the other four are put down
    // as unchecked rather than as gone.
    EXPECT_EQ(lines[1], "So far, 1 of 5 items were seen to have their original file in this copy. The rest were not "
                        "checked, so they may be there too.");
    EXPECT_TRUE(has("1 item has no file here at all and cannot be saved. It is listed in the report so you know what "
                    "is gone."));
    EXPECT_TRUE(has("1 item could not be read because macOS refused access. This is about permissions, not damage. "
                    "Check that Snapwarden has Full Disk Access in System Settings, then scan again."));
    EXPECT_TRUE(has("1 item was kept only in iCloud by Optimize Storage, so the original is not in this copy."));
    EXPECT_TRUE(has("1 item has lost a Live Photo video or a paired file: the photo is here, its partner is not."));
    // With no options at all, the outside-files line tells the user how to get those files saved.
    EXPECT_TRUE(has("1 item is stored outside this library, elsewhere on a disk. They are only saved if you tick that "
                    "in the export."));
    options = ExportOptions{};
    options->includeOutsideFiles = true;
    // Once includeOutsideFiles is true, the same line reports the files as saved.
    EXPECT_TRUE(has("1 item is stored outside this library, elsewhere on a disk. They were saved, as you chose."));
    // With refused folders named, the single-item refusal line is left to the state's note.
    scan.originals.deniedFolders = {"originals/0"};
    EXPECT_FALSE(has("1 item could not be read because macOS refused access. This is about permissions, not damage. "
                     "Check that Snapwarden has Full Disk Access in System Settings, then scan again."));
}

TEST_F(ScanResultTest, SchemaDamageAndNotesCloseTheList) {
    // Making People and captions unreadable changes the first fixed line, adds the "not read from
    // this source" line and adds one line per feature after the fixed lines.
    scan.snapshot.schema.unavailable = {SchemaSummary::Feature::people, SchemaSummary::Feature::captions};
    scan.snapshot.albums.emplace_back(1, std::nullopt, "Smart", Album::Kind::smart(), std::nullopt);
    // The smart album is trashed, yet the smart-albums line still appears below.
    scan.snapshot.albums.back().isTrashed = true;
    scan.snapshot.notes = {"A note."};
    auto lines = scan.summaryLines();
    // Order pinned: the fixed lines with schema and album notes in between, then the feature
    // lines, then the snapshot's notes last.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Snapwarden does not write anything into Photos, so albums and People do not go back there "
                         "through it. You get folders named after your albums, your original files and sidecar files "
                         "with captions, keywords, favourites and dates.",
                         "People names are not read from this source, so sidecar files and the report do not have them.",
                         "Smart albums are rules, not contents. They are named in the READ ME but not exported as "
                         "folders.",
                         always14, always16, "People names could not be read from this library.",
                         "Captions could not be read from this library.", "A note."}));
    // Once damage is found in the journals, the "Captions could not be read" line is no longer
    // given.
    scan.snapshot.damage.severity = DamageReport::Severity::fromJournals;
    lines = scan.summaryLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Captions could not be read from this library."), 0);
}

TEST_F(ScanResultTest, SnapshotCounts) {
    auto& assets = scan.snapshot.assets;
    assets.emplace_back(1, uuidFor(1), "0", "a");
    // Of a caption of one space and an empty caption, exactly one counts toward captionedCount.
    assets.back().caption = " ";
    assets.back().keywords = {"Caf\xC3\xA9", "sun"};
    assets.back().isFavorite = true;
    assets.emplace_back(2, uuidFor(2), "0", "b");
    assets.back().caption = "";
    // Four keywords count as three, so exactly one of the two look-alike pairs (composed and
    // decomposed Café, sun and Sun) is merged.
    assets.back().keywords = {"Cafe\xCC\x81", "Sun"};  // the first is the same keyword decomposed
    assets.back().isHidden = true;
    // One asset that is both hidden and trashed counts once in hiddenCount and once in
    // trashedCount.
    assets.back().isTrashed = true;
    scan.snapshot.albums.emplace_back(10, std::nullopt, "A", Album::Kind::album(), std::nullopt);
    scan.snapshot.albums.emplace_back(11, std::nullopt, "F", Album::Kind::folder(), std::nullopt);
    scan.snapshot.albums.emplace_back(12, std::nullopt, "T", Album::Kind::album(), std::nullopt);
    // A trashed album is not counted, so albumCount is 1 with only "A" left, and the folder is
    // counted apart.
    scan.snapshot.albums.back().isTrashed = true;
    EXPECT_EQ(scan.albumCount(), 1);
    EXPECT_EQ(scan.folderCount(), 1);
    EXPECT_EQ(scan.captionedCount(), 1);
    EXPECT_EQ(scan.keywordCount(), 3);
    EXPECT_EQ(scan.favouriteCount(), 1);
    EXPECT_EQ(scan.hiddenCount(), 1);
    EXPECT_EQ(scan.trashedCount(), 1);
}

TEST_F(ScanResultTest, ItemRows) {
    auto& assets = scan.snapshot.assets;
    auto addAsset = [&](std::int64_t pk, std::string uuid, std::optional<double> date) {
        assets.emplace_back(pk, std::move(uuid), "0", "file" + std::to_string(pk) + ".jpg");
        if (date) assets.back().dateCreated = platform::Date{*date};
    };
    // Dates and UUIDs are picked so the order needs the tie-break: pk 1 and 2 share date 50 and
    // differ only by UUID, pk 3 has no date.
    addAsset(1, "B", 50);
    addAsset(2, "A", 50);
    addAsset(3, "C", std::nullopt);
    addAsset(4, "D", 10);
    assets[0].originalFileName = "IMG_1.JPG";
    assets[1].originalFileName = "";
    scan.originals.entries[1] = OriginalEntry::bare(Status::present);
    OriginalEntry partner = OriginalEntry::bare(Status::present);
    partner.partnerMissing = true;
    scan.originals.entries[2] = partner;
    scan.originals.entries[4] = OriginalEntry::bare(Status::presentSizeDiffers);
    // pk 3 has no entry.
    scan.snapshot.albums.emplace_back(10, std::nullopt, "A", Album::Kind::album(), std::nullopt);
    // Album 10 lists pk 4 twice and pk 99, which is not in the snapshot.
    scan.snapshot.albums.back().assetPKs = {4, 99, 1, 4};
    scan.snapshot.albums.emplace_back(11, std::nullopt, "Smart", Album::Kind::smart(), std::nullopt);
    // pk 2 is placed only in a smart album.
    scan.snapshot.albums.back().assetPKs = {2};

    // Turns rows into their ids so that whole orderings can be compared at once.
    auto ids = [](const std::vector<ItemRow>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& row : rows) out.push_back(row.id);
        return out;
    };
    // The undated pk 3 comes first, then date 10 (pk 4), then the two dated 50, with UUID "A" (pk
    // 2) before "B" (pk 1).
    EXPECT_EQ(ids(scan.itemRows()), (std::vector<std::int64_t>{3, 4, 2, 1}));
    // An album's rows follow its own list: the duplicate 4 is kept and the unknown 99 is dropped.
    EXPECT_EQ(ids(scan.itemRows(10)), (std::vector<std::int64_t>{4, 1, 4}));
    EXPECT_TRUE(scan.itemRows(77).empty());
    // pk 2 counts as unfiled because its only album is a smart one; pk 3 is in no album at all.
    EXPECT_EQ(ids(scan.unfiledItemRows()), (std::vector<std::int64_t>{3, 2}));
    // The partner-missing pk 2 and the size-differs pk 4 are listed, but pk 3 with no entry is
    // not, even though its row below is not fine.
    EXPECT_EQ(ids(scan.missingOrLimitedItemRows()), (std::vector<std::int64_t>{2, 4}));

    const auto rows = scan.itemRows();
    EXPECT_EQ(rows[0].status, "Not checked");
    EXPECT_FALSE(rows[0].isFine);
    // pk 1 shows its originalFileName, while pk 2's empty one falls back to the stored name
    // "file2.jpg".
    EXPECT_EQ(rows[3].name, "IMG_1.JPG");
    EXPECT_TRUE(rows[3].isFine);
    EXPECT_EQ(rows[2].name, "file2.jpg");
    EXPECT_EQ(rows[2].status, "Original present, but its Live Photo video or paired file is not in this copy");
    EXPECT_EQ(rows[1].date, platform::Date{10});
}
